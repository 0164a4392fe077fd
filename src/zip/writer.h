// A ZIP writer that produces the archive while it is sent: it never seeks,
// so every entry is followed by a data descriptor with its CRC and sizes.
// Names are written as UTF-8 (flag bit 11). ZIP64 records are used where an
// entry, an offset or the entry count needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace kelbrin::zip {

enum class Method : uint16_t { kStored = 0, kDeflate = 8 };

struct EntryHeader {
  std::string name;  // "/" separated; a folder entry ends in "/"
  Method method = Method::kDeflate;
  // Written as MS-DOS date and time fields at the value's own offset
  // (clamped to 1980..2107) and, when it fits, exactly as Unix seconds in an
  // extended timestamp field.
  Time modified;
  uint32_t mode = 0100644;  // Unix mode with its type bits
  // The entry's length when known beforehand, else -1. An entry announced
  // below 4 GiB has no ZIP64 local field, and fails if it grows past that.
  int64_t size = -1;
};

class ArchiveWriter : public Writer {
 public:
  // Sends to sink through a buffer of buffer_size bytes (at least 4096),
  // deflating at level (1 fastest to 9 smallest; -1 zlib's default, 6).
  explicit ArchiveWriter(Writer& sink, size_t buffer_size = 64 * 1024, int level = -1);
  ~ArchiveWriter() override;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Ends the current entry, if any, and starts a new one.
  Result<void> Begin(const EntryHeader& header);
  // Appends to the current entry.
  Result<void> Write(std::string_view data) override;
  // Ends the last entry, writes the central directory and flushes the
  // buffer. The sink is not closed.
  Result<void> Close();

  // Bytes of archive produced so far, buffered ones included.
  int64_t Offset() const { return offset_; }

 private:
  struct Record;
  struct Deflater;

  Result<void> finishEntry();
  Result<void> emit(std::string_view data);
  Result<void> flush();
  Result<void> fail(Error err);

  Writer& sink_;
  size_t buffer_size_;
  int level_;
  std::string buffer_;
  int64_t offset_ = 0;
  std::vector<Record> records_;
  bool in_entry_ = false;
  bool closed_ = false;
  std::optional<Error> failed_;
  std::unique_ptr<Deflater> deflater_;
  // Current entry.
  uint32_t crc_ = 0;
  uint64_t raw_size_ = 0;
  uint64_t packed_start_ = 0;
};

// Whether content that begins with sample is worth deflating at level:
// false when the sample shrinks by less than a twentieth, as pictures,
// videos and archives do. Storing those costs a copy; deflating them costs
// far more and gains nothing.
bool Compressible(std::string_view sample, int level);

}  // namespace kelbrin::zip
