// Files opened for reading at any offset: what file serving and streaming
// uploads read from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "base/time.h"

namespace kelbrin::platform {

struct FileInfo {
  int64_t size = 0;
  Time mod_time;
  bool regular = false;
  bool directory = false;
};

// A file open for reading. Reads at explicit offsets, so one object may be
// read by one thread at a time without a shared position. The destructor
// closes it.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to buf.size() bytes at offset; 0 means end of file.
  virtual Result<size_t> ReadAt(int64_t offset, std::span<char> buf) = 0;
  // Facts about the open file (not the path, which may have changed since).
  virtual Result<FileInfo> Stat() = 0;
  virtual const std::string& Path() const = 0;
};

// Opens path for reading, following links. Fails with ErrNotExist,
// ErrPermission or another OS error.
Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(const std::string& path);

}  // namespace kelbrin::platform
