/*
 * Splits a multipart body into parts. MultipartReader holds unread source bytes in buf_ between
 * start_ and end_, and fill() compacts and refills it. NextPart must be called first: it drains
 * any unread rest of the current part, consumes the opening or closing delimiter, and parses the
 * part headers. The returned part's Read goes through readPart, which yields body bytes up to the
 * next CRLF-dash-boundary. Any error is kept in err_ and returned by every later call.
 * ReadMultipartForm consumes all parts, keeping plain fields in memory and writing file fields to
 * temporary files owned by the form.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "http/errors.h"
#include "http/mediatype.h"
#include "platform/env.h"

namespace kelbrin::http {

// A value that fails to parse is reported as ErrNotMultipart, the same as a different media type.
Result<std::string> MultipartBoundary(std::string_view content_type) {
  if (content_type.empty()) return Error(ErrNotMultipart);
  auto mt = ParseMediaType(content_type);
  if (!mt || (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")) {
    return Error(ErrNotMultipart);
  }
  auto boundary = mt->params.find("boundary");
  if (boundary == mt->params.end() || boundary->second.empty()) return Error(ErrMissingBoundary);
  return boundary->second;
}
namespace {

constexpr size_t kBufferSize = 64 << 10;
constexpr size_t kMaxBoundary = 200;

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isLWSP(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isLWSP(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

}  // namespace

Result<size_t> MultipartPart::Read(std::span<char> buf) { return reader_->readPart(buf); }

MultipartReader::MultipartReader(Reader& src, std::string boundary, MultipartLimits limits)
    : src_(src),
      dash_boundary_("--" + boundary),
      nl_dash_boundary_("\r\n--" + boundary),
      limits_(std::move(limits)),
      buf_(kBufferSize) {
  // The error is only recorded here; the first NextPart or part read returns it, and so does every
  // later one.
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    err_ = Error(ErrMalformed, "multipart: invalid boundary");
  }
}

MultipartReader::~MultipartReader() = default;

// The buffer is compacted first, so free space is always at the end. Returns false at end of
// source. A full buffer returns true without reading, so callers must check for a full window
// themselves, as readLine does.
Result<bool> MultipartReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (src_eof_ || end_ == buf_.size()) return !src_eof_;
  ASSIGN_OR_RETURN(size_t n, src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
  if (n == 0) {
    src_eof_ = true;
    return false;
  }
  end_ += n;
  return true;
}

// The budget is shared across calls, and each line costs its length plus CRLF. With 10 left,
// "abcdefghi\r\n" costs 11 and fails. A window that holds no CRLF yet already exceeds the budget,
// or fills the whole buffer, fails early.
Result<std::string> MultipartReader::readLine(int64_t* budget) {
  for (;;) {
    std::string_view w = window();
    size_t nl = w.find("\r\n");
    if (nl != std::string_view::npos) {
      *budget -= static_cast<int64_t>(nl + 2);
      if (*budget < 0) return Error(ErrMultipartLimit, "multipart: part header too large");
      std::string line(w.substr(0, nl));
      start_ += nl + 2;
      return line;
    }
    if (static_cast<int64_t>(w.size()) > *budget || w.size() == buf_.size()) {
      return Error(ErrMultipartLimit, "multipart: part header too large");
    }
    ASSIGN_OR_RETURN(bool more, fill());
    if (!more) return Error(ErrUnexpectedEOF, "multipart: unexpected end of message");
  }
}

// Preamble lines before the first delimiter are skipped but charged to the same header budget. A
// closing "--boundary--" seen first means a message with no parts.
Result<void> MultipartReader::readFirstBoundary() {
  int64_t budget = limits_.max_part_header_bytes;
  for (;;) {
    ASSIGN_OR_RETURN(std::string line, readLine(&budget));
    std::string_view l = trimRight(line);
    if (l == dash_boundary_) return Ok();
    if (l.size() == dash_boundary_.size() + 2 &&
        l.substr(0, dash_boundary_.size()) == dash_boundary_ &&
        l.substr(dash_boundary_.size()) == "--") {
      done_ = true;
      return Ok();
    }
  }
}

Result<void> MultipartReader::readHeaders(MultipartPart& part) {
  int64_t budget = limits_.max_part_header_bytes;
  for (;;) {
    ASSIGN_OR_RETURN(std::string line, readLine(&budget));
    if (line.empty()) break;
    size_t colon = line.find(':');
    // Folded lines (a leading blank) are obsolete and refused with the rest.
    if (colon == std::string::npos || colon == 0 || isLWSP(line.front())) {
      return Error(ErrMalformed, "multipart: malformed part header");
    }
    std::string_view name = trimRight(std::string_view(line).substr(0, colon));
    part.header_.Add(name, trim(std::string_view(line).substr(colon + 1)));
  }
  // Only the first Content-Disposition value counts. If it does not parse or is not form-data, the
  // part keeps an empty form name. has_file_name_ tells filename="" apart from no filename at all.
  if (auto cd = part.header_.Find("Content-Disposition")) {
    auto mt = ParseMediaType(*cd);
    if (mt && mt->type == "form-data") {
      if (auto it = mt->params.find("name"); it != mt->params.end()) part.form_name_ = it->second;
      if (auto it = mt->params.find("filename"); it != mt->params.end()) {
        part.file_name_ = it->second;
        part.has_file_name_ = true;
      }
    }
  }
  return Ok();
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (err_) return *err_;
  auto fail = [&](Error e) -> Result<MultipartPart*> {
    err_ = e;
    return e;
  };
  if (done_) return static_cast<MultipartPart*>(nullptr);
  // Unread bytes of the previous part are pulled through readPart, so they still count toward the
  // byte limits and the source sits at the next delimiter.
  if (part_ && !part_done_) {
    char scratch[8192];
    for (;;) {
      auto n = readPart(scratch);
      if (!n) return n.error();
      if (*n == 0) break;
    }
  }
  if (!started_) {
    started_ = true;
    if (auto r = readFirstBoundary(); !r) return fail(r.error());
    if (done_) return static_cast<MultipartPart*>(nullptr);
  } else {
    // Just after a delimiter: "--" closes the message, else blanks and CRLF.
    while (window().size() < 2) {
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(Error(ErrUnexpectedEOF, "multipart: unexpected end of message"));
    }
    // readPart consumed the delimiter itself and left what follows. "--" there closes the message,
    // and later calls keep returning nullptr through done_.
    if (window().substr(0, 2) == "--") {
      done_ = true;
      return static_cast<MultipartPart*>(nullptr);
    }
    int64_t budget = limits_.max_part_header_bytes;
    auto line = readLine(&budget);
    if (!line) return fail(line.error());
    if (!trim(*line).empty()) return fail(Error(ErrMalformed, "multipart: malformed delimiter"));
  }
  // The count is checked before the headers are read, so the first part beyond max_parts fails
  // even if it is empty.
  if (++parts_ > limits_.max_parts) {
    return fail(Error(ErrMultipartLimit, "multipart: too many parts"));
  }
  // Replacing part_ destroys the previous MultipartPart, so a pointer returned earlier is invalid
  // after the next NextPart.
  part_.reset(new MultipartPart(this));
  if (auto r = readHeaders(*part_); !r) return fail(r.error());
  part_done_ = false;
  part_bytes_ = 0;
  return part_.get();
}

Result<size_t> MultipartReader::readPart(std::span<char> buf) {
  if (err_) return *err_;
  if (part_done_ || buf.empty()) return size_t{0};
  const size_t dl = nl_dash_boundary_.size();
  for (;;) {
    std::string_view w = window();
    size_t deliver = 0;
    bool need_more = false;
    size_t pos = w.find(nl_dash_boundary_);
    if (pos != std::string_view::npos) {
      // The delimiter counts only when followed by "--", a blank or a line end.
      int match;
      // match is 1 for a real delimiter and 0 when the bytes after it are not yet buffered. It is
      // -1 when what follows rules it out, for example "\r\n--bX". At end of source, a delimiter
      // ending the data is accepted, but one followed by a single dash is not.
      if (w.size() == pos + dl) {
        match = src_eof_ ? 1 : 0;
      } else {
        char c = w[pos + dl];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          match = 1;
        } else if (c == '-') {
          if (w.size() == pos + dl + 1) {
            match = src_eof_ ? -1 : 0;
          } else {
            match = w[pos + dl + 1] == '-' ? 1 : -1;
          }
        } else {
          match = -1;
        }
      }
      // Only a delimiter at the window start ends the part. Its trailing "--" or line end is left
      // for NextPart.
      if (match == 1 && pos == 0) {
        start_ += dl;
        part_done_ = true;
        return size_t{0};
      }
      // For a false match the bytes up to and including its first character are delivered, so the
      // next search starts past it. A true match further in delivers the data before it.
      if (match == -1) {
        deliver = pos + 1;
      } else if (pos > 0) {
        deliver = pos;
      } else {
        need_more = true;
      }
    } else {
      // The last dl-1 bytes may be the start of a delimiter: keep them.
      deliver = w.size() >= dl ? w.size() - (dl - 1) : 0;
      need_more = deliver == 0;
    }
    if (need_more) {
      if (src_eof_) {
        err_ = Error(ErrUnexpectedEOF, "multipart: unexpected end of message");
        return *err_;
      }
      auto more = fill();
      if (!more) {
        err_ = more.error();
        return *err_;
      }
      continue;
    }
    size_t n = std::min(deliver, buf.size());
    // A negative limit means no limit. Otherwise the chunk is cut to what remains. With
    // max_part_bytes 100, 95 used and 10 ready, 5 are returned, and the next read fails unless the
    // delimiter comes first. So a part of exactly the limit passes.
    if (limits_.max_part_bytes >= 0 &&
        part_bytes_ + static_cast<int64_t>(n) > limits_.max_part_bytes) {
      n = static_cast<size_t>(limits_.max_part_bytes - part_bytes_);
    }
    if (limits_.max_total_bytes >= 0 &&
        total_bytes_ + static_cast<int64_t>(n) > limits_.max_total_bytes) {
      n = static_cast<size_t>(limits_.max_total_bytes - total_bytes_);
    }
    if (n == 0) {
      err_ = Error(ErrBodyTooLarge, "multipart: part too large");
      return *err_;
    }
    std::memcpy(buf.data(), w.data(), n);
    start_ += n;
    part_bytes_ += static_cast<int64_t>(n);
    total_bytes_ += static_cast<int64_t>(n);
    return n;
  }
}

MultipartForm::~MultipartForm() {
  // Removal errors are ignored; every recorded path is attempted.
  for (const auto& f : files) (void)env_->Remove(f.path);
}

// Matches the field name exactly, including case, and returns the first such file.
const FilePart* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<std::unique_ptr<MultipartForm>> ReadMultipartForm(MultipartReader& reader,
                                                         const MultipartLimits& limits) {
  platform::Env* env = limits.env != nullptr ? limits.env : platform::Env::Default();
  auto form = std::make_unique<MultipartForm>(env);
  std::string dir = limits.temp_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  // Only plain field values are charged to max_memory; file contents go to disk and are not
  // counted.
  int64_t memory_left = limits.max_memory;
  std::vector<char> buf(64 << 10);
  for (;;) {
    ASSIGN_OR_RETURN(MultipartPart * part, reader.NextPart());
    if (part == nullptr) return form;
    // A part without a form name is skipped here; the next NextPart drains its bytes.
    if (part->FormName().empty()) continue;
    // A file field sent without a file (filename="") counts as a plain
    // field, so handlers see no file rather than an empty one.
    if (!part->HasFileName() || part->FileName().empty()) {
      std::string value;
      for (;;) {
        ASSIGN_OR_RETURN(size_t n, part->Read(buf));
        if (n == 0) break;
        memory_left -= static_cast<int64_t>(n);
        if (memory_left < 0) return Error(ErrBodyTooLarge, "multipart: message too large");
        value.append(buf.data(), n);
      }
      form->values.Add(part->FormName(), std::move(value));
      continue;
    }
    // If any step from here fails, returning the error destroys the form, and its destructor
    // removes the files created so far.
    ASSIGN_OR_RETURN(auto file, env->CreateTemp(dir, "multipart-", ""));
    FilePart fp;
    fp.field = part->FormName();
    fp.file_name = part->FileName();
    fp.header = part->Header();
    fp.path = file->Path();
    form->files.push_back(fp);  // from here on the form removes the file
    int64_t size = 0;
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, part->Read(buf));
      if (n == 0) break;
      RETURN_IF_ERROR(file->Append(std::string_view(buf.data(), n)));
      size += static_cast<int64_t>(n);
    }
    RETURN_IF_ERROR(file->Close());
    // The size is stored only after the file closes successfully.
    form->files.back().size = size;
  }
}

}  // namespace kelbrin::http
