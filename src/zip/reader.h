// A strict ZIP reader driven by the central directory, for archives made by
// this program's writer or by other common writers (folder entries by a
// trailing "/" or by mode, data descriptors, ZIP64). It reads the stored
// and deflate methods and checks every entry's length and CRC while its
// data is read. It refuses, as ErrFormat: a missing or inconsistent end
// record, entries whose local header differs from the central one (name,
// position), entries that overlap or are out of file order, encrypted
// entries and other methods. Names are given as their raw bytes; judging
// them is the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "platform/fs.h"

namespace kelbrin::zip {

// Every refusal of the archive's content: a malformed archive, an entry
// whose data does not match its CRC or declared length, a truncated file.
inline const ErrorKind ErrFormat{"zip: not a valid archive"};

struct Entry {
  std::string name;  // raw bytes as stored
  // Unix mode with type bits; for archives made elsewhere a folder
  // (040755) or a regular file (0100644) after the MS-DOS attributes.
  uint32_t mode = 0;
  uint16_t method = 0;
  uint64_t size = 0;         // declared uncompressed length
  uint64_t packed_size = 0;  // declared stored length
  uint32_t crc = 0;

  // A folder entry: the name ends in "/" or the mode says folder.
  bool IsDir() const;
  // A regular file that is not a folder entry.
  bool IsRegular() const;
};

class ArchiveReader : public Reader {
 public:
  // Reads the end records of the archive in file (which the reader owns).
  static Result<std::unique_ptr<ArchiveReader>> Open(std::unique_ptr<platform::ReadableFile> file);
  ~ArchiveReader() override;

  // Moves to the next entry in archive order and fills *entry; false after
  // the last one.
  Result<bool> Next(Entry* entry);
  // Reads the current entry's data; 0 at its end, once its length and CRC
  // have been checked.
  Result<size_t> Read(std::span<char> buf) override;

  uint64_t EntryCount() const { return count_; }

 private:
  struct Inflater;
  explicit ArchiveReader(std::unique_ptr<platform::ReadableFile> file);
  Result<void> readAt(uint64_t offset, std::span<char> buf);
  Result<size_t> readPacked(std::span<char> buf);

  std::unique_ptr<platform::ReadableFile> file_;
  uint64_t count_ = 0;
  uint64_t cd_offset_ = 0;
  uint64_t cd_end_ = 0;
  uint64_t next_record_ = 0;  // position of the next central record
  uint64_t index_ = 0;        // entries returned so far
  uint64_t min_local_ = 0;    // where the next entry's local header may start

  // Current entry.
  bool in_entry_ = false;
  bool done_ = false;
  Entry entry_;
  uint64_t data_pos_ = 0;  // file position of the remaining packed data
  uint64_t packed_left_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace kelbrin::zip
