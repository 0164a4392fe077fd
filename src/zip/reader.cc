/*
 * Reads a ZIP archive through its central directory. Open finds the end record, and the ZIP64 end
 * record when a locator sits before it, then keeps the directory's bounds and entry count. Each
 * Next call parses one central record, resolves its ZIP64 values, checks the matching local header
 * and that entries lie in file order, then readies the entry's data. Read returns stored bytes or
 * inflates them through a reused zlib stream, and checks the length and CRC against the central
 * record when the data ends. Next must come before Read for each entry.
 */
#include "zip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelbrin::zip {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kLocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;
constexpr size_t kMaxComment = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr size_t kInBuffer = 64 * 1024;

uint16_t get16(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t get32(const char* p) {
  return static_cast<uint32_t>(get16(p)) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}
uint64_t get64(const char* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

Error formatError(std::string_view what) {
  return Error(ErrFormat, std::string("zip: ") + std::string(what));
}

// a + b <= limit without overflow.
bool fits(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

// When the creator (high byte of made_by) is 3 or 19 and the upper 16 bits of the external
// attributes are set, those bits are the Unix mode, and the regular-file type is added if no type
// bits are present. Otherwise the MS-DOS directory bit 0x10 picks the mode. A trailing slash
// forces the folder type and keeps the permissions: mode 0100644 with name "a/" gives 040644.
uint32_t modeOf(uint16_t made_by, uint32_t external, const std::string& name) {
  uint32_t mode = 0;
  int creator = made_by >> 8;
  if ((creator == 3 || creator == 19) && (external >> 16) != 0) {  // Unix, macOS
    mode = external >> 16;
    if ((mode & 0170000) == 0) mode |= 0100000;
  } else {
    mode = (external & 0x10) ? 0040755 : 0100644;
  }
  if (!name.empty() && name.back() == '/') mode = 0040000 | (mode & 07777);
  return mode;
}

}  // namespace

bool Entry::IsDir() const {
  return (!name.empty() && name.back() == '/') || (mode & 0170000) == 0040000;
}

bool Entry::IsRegular() const { return !IsDir() && (mode & 0170000) == 0100000; }

// ready records that inflateInit2 succeeded, so the destructor ends only a stream that was set up.
// ended marks Z_STREAM_END for the current entry.
struct ArchiveReader::Inflater {
  z_stream z{};
  bool ready = false;
  bool ended = false;
  std::unique_ptr<char[]> in = std::make_unique<char[]>(kInBuffer);
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

ArchiveReader::ArchiveReader(std::unique_ptr<platform::ReadableFile> file)
    : file_(std::move(file)) {}
ArchiveReader::~ArchiveReader() = default;

// Loops because Read may return fewer bytes than asked. A zero-byte read means the file ended
// early.
Result<void> ArchiveReader::readAt(uint64_t offset, std::span<char> buf) {
  RETURN_IF_ERROR(file_->Seek(static_cast<int64_t>(offset), platform::Whence::kStart));
  while (!buf.empty()) {
    ASSIGN_OR_RETURN(size_t n, file_->Read(buf));
    if (n == 0) return formatError("unexpected end of file");
    buf = buf.subspan(n);
  }
  return Ok();
}

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(
    std::unique_ptr<platform::ReadableFile> file) {
  std::unique_ptr<ArchiveReader> r(new ArchiveReader(std::move(file)));
  ASSIGN_OR_RETURN(int64_t file_size, r->file_->Seek(0, platform::Whence::kEnd));
  auto size = static_cast<uint64_t>(file_size);
  if (size < kEndLen) return formatError("no end record");

  // The end record is the last signature that leaves exactly room for its
  // comment before the end of the file.
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEndLen + kMaxComment));
  std::vector<char> tail(tail_len);
  RETURN_IF_ERROR(r->readAt(size - tail_len, tail));
  size_t at = std::string::npos;
  // Scans backward from the last place a 22-byte record fits, so the latest candidate wins. A
  // candidate counts only if its comment length, at offset 20, reaches exactly the end of the
  // file: with no comment the match is at tail_len - 22.
  for (size_t i = tail_len - kEndLen + 1; i-- > 0;) {
    if (get32(&tail[i]) == kEndSig && i + kEndLen + get16(&tail[i + 20]) == tail_len) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return formatError("no end record");
  const char* end = &tail[at];
  const uint64_t end_pos = size - tail_len + at;
  if (get16(end + 4) != 0 || get16(end + 6) != 0) return formatError("multi-disk archive");
  uint64_t count = get16(end + 10);
  uint64_t cd_size = get32(end + 12);
  uint64_t cd_offset = get32(end + 16);
  uint64_t cd_limit = end_pos;  // the directory ends where the end records begin

  // The 20-byte locator must sit right before the end record. Its field at 4 is a disk number,
  // which must be 0. Its field at 8 is the ZIP64 record's offset, and the whole 56-byte record
  // must fit before the locator.
  if (end_pos >= kLocatorLen) {
    char loc[kLocatorLen];
    RETURN_IF_ERROR(r->readAt(end_pos - kLocatorLen, loc));
    if (get32(loc) == kLocator64Sig) {
      uint64_t end64_pos = get64(loc + 8);
      if (get32(loc + 4) != 0 || !fits(end64_pos, kEnd64Len, end_pos - kLocatorLen)) {
        return formatError("bad ZIP64 locator");
      }
      char e64[kEnd64Len];
      RETURN_IF_ERROR(r->readAt(end64_pos, e64));
      // Both disk numbers (16, 20) must be 0, and the per-disk count (24) must equal the total
      // count (32).
      if (get32(e64) != kEnd64Sig || get32(e64 + 16) != 0 || get32(e64 + 20) != 0 ||
          get64(e64 + 24) != get64(e64 + 32)) {
        return formatError("bad ZIP64 end record");
      }
      count = get64(e64 + 32);
      cd_size = get64(e64 + 40);
      cd_offset = get64(e64 + 48);
      cd_limit = end64_pos;
    }
  }
  if (get16(end + 8) != get16(end + 10)) return formatError("multi-disk archive");
  if (!fits(cd_offset, cd_size, cd_limit)) return formatError("central directory out of bounds");
  // Every central record takes at least 46 bytes, so the directory size bounds the count: 460
  // bytes allow at most 10 entries.
  if (count > cd_size / kCentralLen) return formatError("entry count too large");
  r->count_ = count;
  r->cd_offset_ = cd_offset;
  r->cd_end_ = cd_offset + cd_size;
  r->next_record_ = cd_offset;
  return r;
}

// Clearing in_entry_ first means any failure below leaves no entry for Read.
Result<bool> ArchiveReader::Next(Entry* out) {
  in_entry_ = false;
  // After the declared count, the records must end exactly at the directory's end.
  if (index_ == count_) {
    if (next_record_ != cd_end_) return formatError("central directory size mismatch");
    return false;
  }
  if (!fits(next_record_, kCentralLen, cd_end_)) return formatError("truncated central directory");
  char h[kCentralLen];
  RETURN_IF_ERROR(readAt(next_record_, h));
  if (get32(h) != kCentralSig) return formatError("bad central directory record");
  const uint16_t made_by = get16(h + 4);
  const uint16_t flags = get16(h + 8);
  Entry e;
  e.method = get16(h + 10);
  e.crc = get32(h + 16);
  e.packed_size = get32(h + 20);
  e.size = get32(h + 24);
  const size_t name_len = get16(h + 28), extra_len = get16(h + 30), comment_len = get16(h + 32);
  const uint32_t external = get32(h + 38);
  uint64_t local = get32(h + 42);
  const uint64_t record_len = kCentralLen + name_len + extra_len + comment_len;
  if (!fits(next_record_, record_len, cd_end_)) return formatError("truncated central directory");
  std::vector<char> var(name_len + extra_len);
  RETURN_IF_ERROR(readAt(next_record_ + kCentralLen, var));
  e.name.assign(var.data(), name_len);

  // ZIP64 values replace, in this order, the fields that hold 0xFFFFFFFF.
  bool need_size = e.size == kMax32, need_packed = e.packed_size == kMax32,
       need_local = local == kMax32;
  // Walks the extra field as tag, length and payload, and fewer than four remaining bytes end the
  // walk. The ZIP64 field (tag 1) holds only the values whose 32-bit field was 0xFFFFFFFF, in the
  // order size, packed size, local offset. If only the local offset is 0xFFFFFFFF, the first 8
  // bytes are that offset. After one ZIP64 field is applied, later ones change nothing.
  for (size_t p = name_len; p + 4 <= var.size();) {
    uint16_t tag = get16(&var[p]), len = get16(&var[p + 2]);
    if (p + 4 + len > var.size()) return formatError("bad extra field");
    if (tag == 0x0001) {
      const char* f = &var[p + 4];
      size_t left = len;
      auto take = [&](bool needed, uint64_t& field) {
        if (!needed) return true;
        if (left < 8) return false;
        field = get64(f);
        f += 8;
        left -= 8;
        return true;
      };
      if (!take(need_size, e.size) || !take(need_packed, e.packed_size) ||
          !take(need_local, local)) {
        return formatError("bad ZIP64 field");
      }
      need_size = need_packed = need_local = false;
    }
    p += 4 + len;
  }
  if (need_size || need_packed || need_local) return formatError("missing ZIP64 field");
  if (flags & 0x1) return formatError("encrypted entry");
  if (e.method != 0 && e.method != 8) return formatError("unsupported compression method");
  if (e.method == 0 && e.packed_size != e.size) return formatError("stored entry size mismatch");
  e.mode = modeOf(made_by, external, e.name);

  // The local header must sit after the previous entry and name the same.
  if (local < min_local_ || !fits(local, kLocalLen, cd_offset_)) {
    return formatError("entry out of place");
  }
  char lh[kLocalLen];
  RETURN_IF_ERROR(readAt(local, lh));
  if (get32(lh) != kLocalSig) return formatError("bad local header");
  // Only the name and extra lengths (26, 28) are read from the local header. Its own CRC and sizes
  // are left aside because a data descriptor may follow the data.
  const size_t local_name_len = get16(lh + 26), local_extra_len = get16(lh + 28);
  if (local_name_len != name_len) return formatError("local and central names differ");
  const uint64_t data = local + kLocalLen + local_name_len + local_extra_len;
  if (!fits(data, e.packed_size, cd_offset_)) return formatError("entry data out of bounds");
  std::vector<char> local_name(local_name_len);
  RETURN_IF_ERROR(readAt(local + kLocalLen, local_name));
  if (std::memcmp(local_name.data(), e.name.data(), name_len) != 0) {
    return formatError("local and central names differ");
  }

  next_record_ += record_len;
  ++index_;
  min_local_ = data + e.packed_size;
  entry_ = e;
  data_pos_ = data;
  packed_left_ = e.packed_size;
  produced_ = 0;
  crc_ = crc32_z(0, nullptr, 0);
  done_ = false;
  in_entry_ = true;
  // Raw deflate uses negative window bits, with no zlib header. The stream is created once and
  // reset for later entries, and avail_in 0 makes the first Read fill the input buffer.
  if (e.method == 8) {
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    int rc =
        inflater_->ready ? inflateReset(&inflater_->z) : inflateInit2(&inflater_->z, -MAX_WBITS);
    if (rc != Z_OK) return Errorf("zip: inflate init: {}", rc);
    inflater_->ready = true;
    inflater_->ended = false;
    inflater_->z.avail_in = 0;
  }
  *out = std::move(e);
  return true;
}

// Seeks to data_pos_ on every call, so the position does not depend on earlier reads of the file.
// Returns 0 once packed_left_ is used up.
Result<size_t> ArchiveReader::readPacked(std::span<char> buf) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), packed_left_));
  if (want == 0) return size_t{0};
  RETURN_IF_ERROR(file_->Seek(static_cast<int64_t>(data_pos_), platform::Whence::kStart));
  ASSIGN_OR_RETURN(size_t n, file_->Read(buf.first(want)));
  if (n == 0) return formatError("unexpected end of file");
  data_pos_ += n;
  packed_left_ -= n;
  return n;
}

Result<size_t> ArchiveReader::Read(std::span<char> buf) {
  if (!in_entry_) return Error::New("zip: read outside an entry");
  if (done_ || buf.empty()) return size_t{0};
  size_t n = 0;
  if (entry_.method == 0) {
    ASSIGN_OR_RETURN(n, readPacked(buf));
  } else {
    z_stream& z = inflater_->z;
    // Loops until inflate produces output or the stream ends, refilling input when it runs dry. A
    // zero-byte refill before the stream's end is truncation.
    while (n == 0 && !inflater_->ended) {
      if (z.avail_in == 0) {
        ASSIGN_OR_RETURN(size_t got, readPacked(std::span(inflater_->in.get(), kInBuffer)));
        if (got == 0) return formatError("truncated deflate data");
        z.next_in = reinterpret_cast<Bytef*>(inflater_->in.get());
        z.avail_in = static_cast<uInt>(got);
      }
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      int rc = inflate(&z, Z_NO_FLUSH);
      n = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - buf.data());
      if (rc == Z_STREAM_END) {
        inflater_->ended = true;
        // The stream must end exactly at the entry's last packed byte. Leftover buffered input or
        // unread packed data is refused.
        if (z.avail_in != 0 || packed_left_ != 0) return formatError("data after deflate stream");
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && n > 0)) {
        return formatError("bad deflate data");
      }
    }
  }
  // Checked before counting: with size 100 and 90 already produced, a read of 11 fails.
  if (n > entry_.size - produced_) return formatError("entry longer than declared");
  produced_ += n;
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), n);
  // A zero count means the data has ended. done_ makes later calls return 0 without repeating the
  // size and CRC checks.
  if (n > 0) return n;
  // The end of this entry's data.
  done_ = true;
  if (produced_ != entry_.size) return formatError("entry shorter than declared");
  if (crc_ != entry_.crc) return formatError("checksum error");
  return size_t{0};
}

}  // namespace kelbrin::zip
