/*
 * Helpers that drain a Reader, where a Read result of 0 means end of stream, plus two readers: one
 * over an owned string and one over a byte range of a shared file.
 */
#include "http/io.h"

#include <algorithm>
#include <cstring>

#include "http/errors.h"
#include "platform/fs.h"

namespace kelbrin::http {

Result<std::string> ReadAll(Reader& r, int64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    // Checked before appending, so a stream of exactly limit bytes succeeds; with limit 10, 8
    // bytes held and 3 more read, the call fails.
    if (static_cast<int64_t>(out.size() + n) > limit) return Error(ErrBodyTooLarge);
    out.append(buf, n);
  }
}

Result<void> Discard(Reader& r) {
  char buf[16384];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return Ok();
  }
}

Result<size_t> OwnedStringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FileRegionReader::Read(std::span<char> buf) {
  if (left_ <= 0 || buf.empty()) return size_t{0};
  // The seek happens once, on the first read. Later reads continue from the file's current
  // position, so nothing else may move that position in between.
  if (!positioned_) {
    RETURN_IF_ERROR(file_->Seek(offset_, platform::Whence::kStart));
    positioned_ = true;
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  ASSIGN_OR_RETURN(size_t n, file_->Read(buf.first(want)));
  if (n == 0) {
    return Error(ErrUnexpectedEOF, "read " + file_->Path() + ": file is shorter than expected");
  }
  left_ -= static_cast<int64_t>(n);
  return n;
}

}  // namespace kelbrin::http
