/*
 * Writes a ZIP archive to a Writer sink in one pass. Begin emits a local header with the
 * data-descriptor flag and zero CRC and sizes. Write passes bytes through unchanged or through a
 * reused raw deflate stream. Finishing an entry, at the next Begin or at Close, appends a
 * descriptor with the real CRC and sizes. The Records kept in records_ let Close write the central
 * directory and end records, in ZIP64 form where values reach 32-bit limits. Output goes through
 * buffer_ while offset_ counts every emitted byte, and the first error stays in failed_ and is
 * returned by later calls.
 */
#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kelbrin::zip {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint16_t kTimestampTag = 0x5455;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint64_t kMax32 = 0xFFFFFFFF;  // this value itself marks a ZIP64 field
constexpr uint64_t kMax16 = 0xFFFF;
constexpr size_t kChunk = 64 * 1024;

void put16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, uint64_t v) {
  put32(s, v & 0xFFFFFFFF);
  put32(s, v >> 32);
}

struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// The time word packs hour, minute and seconds halved, so 59 s is stored as 29. The date word
// packs year minus 1980, month and day. Years past the seven-bit range are clamped to its last
// moment.
DosTime dosTime(const Time& t) {
  Time::Civil c = t.ToCivil();
  if (c.year < 1980) return {};
  if (c.year > 2107) c = {2107, 12, 31, 23, 59, 58};
  return {static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2)),
          static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day)};
}

// A negative size means the size is unknown, so ZIP64 is chosen. For deflate, growth padding is
// added: 4,294,000,000 bytes gains 1,310,614 and so needs ZIP64 although it is below 0xFFFFFFFF.
bool zip64Needed(const EntryHeader& h) {
  if (h.size < 0) return true;
  auto size = static_cast<uint64_t>(h.size);
  // Deflate may make incompressible data slightly longer.
  if (h.method == Method::kDeflate) size = size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
  return size >= kMax32;
}

}  // namespace

struct ArchiveWriter::Record {
  std::string name;
  uint16_t method;
  DosTime dos;
  std::optional<int32_t> unix_time;
  uint32_t mode;
  bool zip64_local;
  uint64_t offset;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t raw = 0;
};

struct ArchiveWriter::Deflater {
  z_stream z{};
  bool ready = false;
  std::unique_ptr<char[]> out = std::make_unique<char[]>(kChunk);
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

ArchiveWriter::ArchiveWriter(Writer& sink, size_t buffer_size, int level)
    : sink_(sink), buffer_size_(std::max<size_t>(buffer_size, 4096)), level_(level) {
  buffer_.reserve(buffer_size_);
}

ArchiveWriter::~ArchiveWriter() = default;

Result<void> ArchiveWriter::fail(Error err) {
  failed_ = err;
  return err;
}

// buffer_ is cleared whether or not the sink's write succeeded.
Result<void> ArchiveWriter::flush() {
  if (buffer_.empty()) return Ok();
  auto r = sink_.Write(buffer_);
  buffer_.clear();
  return r;
}

Result<void> ArchiveWriter::emit(std::string_view data) {
  // offset_ advances before any write, keeping it equal to the archive position used for header
  // offsets and packed sizes. With an empty buffer, a piece of at least buffer_size_ bytes goes
  // straight to the sink. Smaller pieces are copied into buffer_, which is flushed whenever it
  // fills.
  offset_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    if (buffer_.empty() && data.size() >= buffer_size_) return sink_.Write(data);
    size_t n = std::min(data.size(), buffer_size_ - buffer_.size());
    buffer_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buffer_.size() == buffer_size_) RETURN_IF_ERROR(flush());
  }
  return Ok();
}

Result<void> ArchiveWriter::Begin(const EntryHeader& h) {
  if (failed_) return *failed_;
  if (closed_) return fail(Error::New("zip: archive is closed"));
  if (in_entry_) {
    if (auto r = finishEntry(); !r) return fail(r.error());
  }
  if (h.name.size() > kMax16) return fail(Errorf("zip: name too long: {} bytes", h.name.size()));

  Record rec;
  rec.name = h.name;
  rec.method = static_cast<uint16_t>(h.method);
  rec.dos = dosTime(h.modified);
  // The extended timestamp holds a signed 32-bit time, so times outside that range keep only the
  // DOS time.
  int64_t unix = h.modified.Unix();
  if (unix >= std::numeric_limits<int32_t>::min() && unix <= std::numeric_limits<int32_t>::max()) {
    rec.unix_time = static_cast<int32_t>(unix);
  }
  rec.mode = h.mode;
  rec.zip64_local = zip64Needed(h);
  rec.offset = static_cast<uint64_t>(offset_);

  std::string extra;
  // A ZIP64 local header gets 0xFFFFFFFF sizes and a 16-byte ZIP64 field of zero placeholders,
  // because the real sizes come in the descriptor.
  if (rec.zip64_local) {
    put16(extra, kZip64Tag);
    put16(extra, 16);
    put64(extra, 0);
    put64(extra, 0);
  }
  if (rec.unix_time) {
    put16(extra, kTimestampTag);
    put16(extra, 5);
    extra.push_back(1);  // modification time present
    put32(extra, static_cast<uint32_t>(*rec.unix_time));
  }
  std::string local;
  put32(local, kLocalSig);
  put16(local, rec.zip64_local ? kVersion45 : kVersion20);
  // Bit 3 puts CRC and sizes in a descriptor after the data, and bit 11 marks the name as UTF-8.
  put16(local, kFlagDescriptor | kFlagUTF8);
  put16(local, rec.method);
  put16(local, rec.dos.time);
  put16(local, rec.dos.date);
  put32(local, 0);  // CRC, in the descriptor
  put32(local, rec.zip64_local ? kMax32 : 0);
  put32(local, rec.zip64_local ? kMax32 : 0);
  put16(local, rec.name.size());
  put16(local, extra.size());
  local += rec.name;
  local += extra;
  if (auto r = emit(local); !r) return fail(r.error());

  if (h.method == Method::kDeflate) {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    int rc = deflater_->ready ? deflateReset(&deflater_->z)
                              : deflateInit2(&deflater_->z, level_, Z_DEFLATED, -MAX_WBITS, 8,
                                             Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(Errorf("zip: deflate init: {}", rc));
    deflater_->ready = true;
  }
  // From here on records_.back() is the current entry. packed_start_ marks where its data begins,
  // so the packed size is the offset difference when the entry is finished.
  records_.push_back(std::move(rec));
  crc_ = crc32_z(0, nullptr, 0);
  raw_size_ = 0;
  packed_start_ = static_cast<uint64_t>(offset_);
  in_entry_ = true;
  return Ok();
}

Result<void> ArchiveWriter::Write(std::string_view data) {
  if (failed_) return *failed_;
  if (!in_entry_) return fail(Error::New("zip: write outside an entry"));
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
  raw_size_ += data.size();
  if (records_.back().method == static_cast<uint16_t>(Method::kStored)) {
    if (auto r = emit(data); !r) return fail(r.error());
    return Ok();
  }
  z_stream& z = deflater_->z;
  while (!data.empty()) {
    // avail_in is a uInt, so input is fed at most 1 GiB at a time.
    size_t piece = std::min<size_t>(data.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(piece);
    // Repeats while deflate fills all 64 KiB of output. A partly filled buffer means the piece has
    // been consumed.
    do {
      z.next_out = reinterpret_cast<Bytef*>(deflater_->out.get());
      z.avail_out = kChunk;
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return fail(Error::New("zip: deflate failed"));
      if (auto r = emit(std::string_view(deflater_->out.get(), kChunk - z.avail_out)); !r) {
        return fail(r.error());
      }
    } while (z.avail_out == 0);
    data.remove_prefix(piece);
  }
  return Ok();
}

Result<void> ArchiveWriter::finishEntry() {
  in_entry_ = false;
  Record& rec = records_.back();
  if (rec.method == static_cast<uint16_t>(Method::kDeflate)) {
    z_stream& z = deflater_->z;
    z.next_in = nullptr;
    z.avail_in = 0;
    int rc;
    // Calls Z_FINISH until Z_STREAM_END, emitting each chunk of the remaining output.
    do {
      z.next_out = reinterpret_cast<Bytef*>(deflater_->out.get());
      z.avail_out = kChunk;
      rc = deflate(&z, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return Error::New("zip: deflate failed");
      RETURN_IF_ERROR(emit(std::string_view(deflater_->out.get(), kChunk - z.avail_out)));
    } while (rc != Z_STREAM_END);
  }
  rec.crc = crc_;
  rec.raw = raw_size_;
  rec.packed = static_cast<uint64_t>(offset_) - packed_start_;
  // An entry announced small has a 32-bit descriptor, so a size reaching 0xFFFFFFFF is refused.
  if (!rec.zip64_local && (rec.raw >= kMax32 || rec.packed >= kMax32)) {
    return Errorf("zip: entry {} passed 4 GiB but was announced smaller", rec.name);
  }
  std::string desc;
  put32(desc, kDescriptorSig);
  put32(desc, rec.crc);
  if (rec.zip64_local) {
    put64(desc, rec.packed);
    put64(desc, rec.raw);
  } else {
    put32(desc, rec.packed);
    put32(desc, rec.raw);
  }
  return emit(desc);
}

Result<void> ArchiveWriter::Close() {
  if (failed_) return *failed_;
  if (closed_) return Ok();
  if (in_entry_) {
    if (auto r = finishEntry(); !r) return fail(r.error());
  }
  const uint64_t cd_start = static_cast<uint64_t>(offset_);
  for (const Record& rec : records_) {
    std::string extra;
    std::string big;
    // Only values at or above 0xFFFFFFFF go into the ZIP64 field, in the order raw size, packed
    // size, offset. This matches the 0xFFFFFFFF fields written below, so an entry with only a
    // large offset gets one 8-byte value.
    if (rec.raw >= kMax32) put64(big, rec.raw);
    if (rec.packed >= kMax32) put64(big, rec.packed);
    if (rec.offset >= kMax32) put64(big, rec.offset);
    if (!big.empty()) {
      put16(extra, kZip64Tag);
      put16(extra, big.size());
      extra += big;
    }
    if (rec.unix_time) {
      put16(extra, kTimestampTag);
      put16(extra, 5);
      extra.push_back(1);
      put32(extra, static_cast<uint32_t>(*rec.unix_time));
    }
    uint16_t version = rec.zip64_local || !big.empty() ? kVersion45 : kVersion20;
    bool dir = (rec.mode & 0170000) == 0040000;
    std::string cd;
    put32(cd, kCentralSig);
    put16(cd, kMadeByUnix | version);
    put16(cd, version);
    put16(cd, kFlagDescriptor | kFlagUTF8);
    put16(cd, rec.method);
    put16(cd, rec.dos.time);
    put16(cd, rec.dos.date);
    put32(cd, rec.crc);
    put32(cd, std::min(rec.packed, kMax32));
    put32(cd, std::min(rec.raw, kMax32));
    put16(cd, rec.name.size());
    put16(cd, extra.size());
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    // The Unix mode goes in the upper 16 bits, plus the MS-DOS directory bit 0x10 for folders.
    put32(cd, (static_cast<uint64_t>(rec.mode) << 16) | (dir ? 0x10 : 0));
    put32(cd, std::min(rec.offset, kMax32));
    cd += rec.name;
    cd += extra;
    if (auto r = emit(cd); !r) return fail(r.error());
  }
  const uint64_t cd_end = static_cast<uint64_t>(offset_);
  const uint64_t cd_size = cd_end - cd_start;
  const uint64_t count = records_.size();
  std::string end;
  // Written when any classic field would overflow. The size field, 44, counts the bytes after
  // itself. The locator gives disk 0, the ZIP64 record's offset cd_end, and one disk in total.
  if (count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
    put32(end, kEnd64Sig);
    put64(end, 44);
    put16(end, kMadeByUnix | kVersion45);
    put16(end, kVersion45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cd_size);
    put64(end, cd_start);
    put32(end, kLocator64Sig);
    put32(end, 0);
    put64(end, cd_end);
    put32(end, 1);
  }
  // The classic record always follows, and its clamped values send readers to the ZIP64 record.
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, std::min(count, kMax16));
  put16(end, std::min(count, kMax16));
  put32(end, std::min(cd_size, kMax32));
  put32(end, std::min(cd_start, kMax32));
  put16(end, 0);
  if (auto r = emit(end); !r) return fail(r.error());
  // closed_ makes a second Close return Ok without writing.
  if (auto r = flush(); !r) return fail(r.error());
  closed_ = true;
  return Ok();
}

// Reports whether zlib at this level shrinks the sample by more than a twentieth: a 1000-byte
// sample must pack to under 950 bytes. An empty sample or a compression failure gives true.
bool Compressible(std::string_view sample, int level) {
  if (sample.empty()) return true;
  uLongf packed = compressBound(static_cast<uLong>(sample.size()));
  std::string out(packed, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &packed,
                reinterpret_cast<const Bytef*>(sample.data()), static_cast<uLong>(sample.size()),
                level) != Z_OK) {
    return true;
  }
  return packed < sample.size() - sample.size() / 20;
}

}  // namespace kelbrin::zip
