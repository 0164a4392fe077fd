// File-system items seen without following links, files open for reading,
// and directory handles that never leave their directory: every name they
// take is one element, and no symbolic link is followed through them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace kelbrin::platform {

class WritableFile;

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// What an inspection without following links saw.
struct FileInfo {
  std::string name;  // the last element of the path
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // the full mode: type bits and permissions
  int64_t size = 0;
  Time modified;  // shown in the local zone
  // Identity of the item's current content, for caches that must notice
  // any change: change time in nanoseconds since 1970, inode and device.
  int64_t changed_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// A file open for reading. Not safe for concurrent use.
class ReadableFile : public Reader {
 public:
  // Moves the read position; gives the new position.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The open file's own information (name is the last element of Path).
  virtual Result<FileInfo> Stat() = 0;
  virtual const std::string& Path() const = 0;
};

// An open directory. Names passed to it are single elements (no "/"); an
// item that is a symbolic link, or of the wrong type for the call, fails
// with ErrUnexpectedType (platform/errors.h) and is never followed.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual const std::string& Path() const = 0;
  // The entries other than "." and "..", sorted by name in byte order.
  virtual Result<std::vector<FileInfo>> List() = 0;
  // The names of the sub-directories (not links to them), sorted; cheaper
  // than List where the system tells entry types without a lookup each.
  virtual Result<std::vector<std::string>> ListDirectories();
  virtual Result<std::unique_ptr<Directory>> OpenDir(std::string_view name) = 0;
  // Creates the sub-directory with mode (before umask) when it is missing,
  // then opens it; an existing directory is fine.
  virtual Result<std::unique_ptr<Directory>> MakeDir(std::string_view name, uint32_t mode) = 0;
  // Opens a regular file for reading.
  virtual Result<std::unique_ptr<ReadableFile>> OpenFile(std::string_view name) = 0;
  // Creates a regular file with mode (before umask), or truncates the
  // existing one, and opens it for writing.
  virtual Result<std::unique_ptr<WritableFile>> CreateFile(std::string_view name,
                                                           uint32_t mode) = 0;
  // Inspects the item without following a link (this call alone gives
  // links as kSymlink rather than failing).
  virtual Result<FileInfo> Lstat(std::string_view name) = 0;
  // Moves the item (a link as the link itself) to to_name in the directory
  // to, replacing a file or empty directory there. Both names stay within
  // their handles whatever happens to the paths above them meanwhile.
  virtual Result<void> Rename(std::string_view name, Directory& to, std::string_view to_name) = 0;
  // Removes a file, a link or an empty directory.
  virtual Result<void> Remove(std::string_view name) = 0;
  // The directory that does the work: itself, or the one a wrapper wraps.
  virtual Directory& Base() { return *this; }
};

}  // namespace kelbrin::platform
