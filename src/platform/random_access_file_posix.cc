/*
 * Implements the reader on POSIX descriptors: OpenRandomAccessFile opens the path read-only and
 * hands the descriptor to a private class that owns it. That class reads with pread, so no shared
 * file position is touched, and stats through fstat, so the facts describe the open file rather
 * than whatever now sits at the path.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/random_access_file.h"

namespace kelbrin::platform {
namespace {

class PosixRandomAccessFile : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixRandomAccessFile() override { ::close(fd_); }

  Result<size_t> ReadAt(int64_t offset, std::span<char> buf) override {
    for (;;) {
      // A read interrupted by a signal is retried; a short count is returned as it is.
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return OsError("read", path_, errno);
    }
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return OsError("stat", path_, errno);
    FileInfo info;
    info.size = st.st_size;
    info.mod_time = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    return info;
  }

  const std::string& Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<RandomAccessFile>> OpenRandomAccessFile(const std::string& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started later by exec; EINTR repeats the
    // open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  return std::unique_ptr<RandomAccessFile>(std::make_unique<PosixRandomAccessFile>(fd, path));
}

}  // namespace kelbrin::platform
