/*
 * Implements Env on POSIX system calls, with Linux-only calls where they exist. OsError turns an
 * errno into an Error whose message names the operation and path and whose kind lets callers test
 * for missing, existing or forbidden targets; the methods report system failures through it.
 * PosixWritableFile owns a descriptor and is the writable file handed out by CreateTemp,
 * OpenAppend and CreateExclusive, while reading, listing and recursive removal go to the posix
 * helpers. Default hands out one PosixEnv for the whole process.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hex.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/fs_posix.h"

namespace kelbrin::platform {

// Op "open", path "a/b" and ENOENT give "open a/b: " plus the strerror text, with kind
// ErrNotExist. An errno outside the switch leaves the kind null, and the errno itself is kept in
// the detail in every case.
Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ").append(std::strerror(errnum));
  const ErrorKind* kind = nullptr;
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      kind = &ErrNotExist;
      break;
    case EEXIST:
    case ENOTEMPTY:
      kind = &ErrExist;
      break;
    case EACCES:
    case EPERM:
      kind = &ErrPermission;
      break;
  }
  return Error::WithDetail(kind, std::move(message), std::make_shared<OsErrorDetail>(errnum));
}

namespace {

// Opens the directory dir and flushes through it with sync (fsync for the
// directory itself, syncfs for its whole file system).
Result<void> syncThrough(const std::string& dir, int (*sync)(int)) {
  // An empty dir stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  int rc = sync(fd);
  // errno is saved before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return OsError("sync", dir, e);
  return Ok();
}

// Owns fd_ from construction. fd_ is -1 once Close has run, so the destructor and a second Close
// do nothing.
class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> Append(std::string_view data) override {
    // write may take fewer bytes than asked; the loop retries with the rest and restarts on EINTR.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<void> Chmod(uint32_t mode) override {
    if (::fchmod(fd_, mode) != 0) return OsError("chmod", path_, errno);
    return Ok();
  }

  Result<void> Sync() override {
    if (::fsync(fd_) != 0) return OsError("sync", path_, errno);
    return Ok();
  }

  void StartWriteback() override {
#if defined(__linux__)
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

  Result<void> Close() override {
    int fd = fd_;
    // fd_ is cleared before close so the descriptor is never closed twice, even when close reports
    // an error.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return OsError("close", path_, errno);
    return Ok();
  }

  const std::string& Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

namespace posix {
std::unique_ptr<WritableFile> NewWritableFile(int fd, std::string path) {
  return std::make_unique<PosixWritableFile>(fd, std::move(path));
}
}  // namespace posix

namespace {

// An empty variable counts as unset, and a relative value is refused. Without the variable the
// result is $HOME plus home_suffix: /home/u with /.config gives /home/u/.config.
Result<std::string> envDir(const char* var, const char* home_suffix) {
  if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
    if (v[0] != '/') return Errorf("path in ${} is relative", var);
    return std::string(v);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Errorf("neither ${} nor $HOME are defined", var);
  return std::string(home) + home_suffix;
}

class PosixEnv : public Env {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", path, errno);
    return readAll(fd, path);
  }

  Result<std::string> ReadRegularFile(const std::string& path, int64_t max_size) override {
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      // O_NOFOLLOW makes open fail with ELOOP when the last element is a symbolic link, which is
      // reported as ErrUnexpectedType.
      if (errno == ELOOP)
        return Error(ErrUnexpectedType, "open " + path + ": " + ErrUnexpectedType.text());
      return OsError("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return OsError("stat", path, e);
    }
    // Directories, devices and FIFOs are refused here by what the open descriptor refers to.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error(ErrUnexpectedType, path + ": " + ErrUnexpectedType.text());
    }
    if (st.st_size > max_size) {
      ::close(fd);
      return Error(ErrTooLarge, path + ": " + ErrTooLarge.text());
    }
    // readAll closes fd on success and on failure alike, so no close follows.
    ASSIGN_OR_RETURN(std::string data, readAll(fd, path));
    // The file may have grown since the check.
    if (static_cast<int64_t>(data.size()) > max_size) {
      return Error(ErrTooLarge, path + ": " + ErrTooLarge.text());
    }
    return data;
  }

 private:
  // Reads fd to its end and closes it.
  static Result<std::string> readAll(int fd, const std::string& path) {
    std::string out;
    char buf[65536];
    for (;;) {
      // Reads 64 KiB at a time until read returns 0; EINTR retries, and any other error closes fd
      // before returning.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return OsError("read", path, e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

 public:
  Result<void> MkdirAll(const std::string& path, uint32_t mode) override {
    // An empty path fails like a missing one.
    if (path.empty()) return OsError("mkdir", path, ENOENT);
    struct stat st;
    // stat follows links, so a link to a directory is accepted; anything else already there gives
    // ENOTDIR.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Ok();
      return OsError("mkdir", path, ENOTDIR);
    }
    // Parents come first: "a/b/c" ensures "a/b", which ensures "a", and the mkdir calls then run
    // outward to the leaf. slash > 0 keeps "/x" from recursing into an empty path.
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
      RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), mode));
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      int e = errno;
      // Lost a race with another creator, or "dir/." forms: fine if it is a directory now.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
      return OsError("mkdir", path, e);
    }
    return Ok();
  }

  Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                   std::string_view suffix) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      // 6 random bytes give 12 hex digits. A name collision (EEXIST) tries a new name, up to 100
      // times, and any other error ends the loop at once.
      ASSIGN_OR_RETURN(std::string random, RandomHex(*this, 6));
      std::string path = (dir.empty() ? std::string(".") : dir) + "/";
      path.append(prefix).append(random).append(suffix);
      // O_EXCL makes open fail rather than reuse an existing name.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return posix::NewWritableFile(fd, path);
      if (errno != EEXIST) return OsError("open", path, errno);
    }
    return Errorf("create temporary file in {}: too many attempts", dir);
  }

  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                   uint32_t mode) override {
    // O_APPEND places every write at the current end of the file; mode applies only when the file
    // is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return OsError("open", path, errno);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path));
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return OsError("rename", from + " " + to, errno);
    }
    return Ok();
  }

  Result<void> RenameNoReplace(const std::string& from, const std::string& to) override {
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the move.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Ok();
    }
    // File systems without the flag answer EINVAL, kernels without the
    // call ENOSYS.
    if (errno != EINVAL && errno != ENOSYS) return OsError("rename", from + " " + to, errno);
    struct stat st;
    // lstat makes even a dangling symbolic link at to count as present; OsError turns the EEXIST
    // into ErrExist.
    if (::lstat(to.c_str(), &st) == 0) return OsError("rename", from + " " + to, EEXIST);
    return Rename(from, to);
  }

  Result<void> Link(const std::string& from, const std::string& to) override {
    // With flags 0, a symbolic link at from is linked itself, not its target.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
      return OsError("link", from + " " + to, errno);
    }
    return Ok();
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        uint32_t mode) override {
    // O_EXCL with O_NOFOLLOW fails with EEXIST for anything at path, a symbolic link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return OsError("create", path, errno);
    return posix::NewWritableFile(fd, path);
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Ok();
    int e = errno;
    // unlink on a directory fails with EISDIR on Linux and EPERM under POSIX, so rmdir is tried
    // next. When rmdir answers ENOTDIR, path was no directory, and the unlink error is reported
    // instead.
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
      if (errno != ENOTDIR) e = errno;
    }
    return OsError("remove", path, e);
  }

  Result<void> Chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return OsError("chmod", path, errno);
    return Ok();
  }
  Result<void> SyncDir(const std::string& dir) override { return syncThrough(dir, ::fsync); }

  Result<void> SyncFileSystem(const std::string& dir) override {
#if defined(__linux__)
    return syncThrough(dir, ::syncfs);
#else
    ::sync();  // reports no error
    // Without syncfs, sync flushes every file system and cannot fail, so this branch always
    // returns success.
    return Ok();
#endif
  }

  Result<void> RandomBytes(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // getrandom may fill fewer bytes than asked or be interrupted; the loop continues from done
      // until out is full.
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("getrandom", "", errno);
      }
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

  Result<int64_t> FreeSpace(const std::string& path) override {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return OsError("statvfs", path, errno);
    // Blocks free to unprivileged users times the fragment size: 1000 × 4096 gives 4096000. The
    // product is clamped to INT64_MAX to fit the signed result.
    const uint64_t bytes = uint64_t{st.f_bavail} * st.f_frsize;
    return static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
  }

  Result<FileInfo> Lstat(const std::string& path) override { return posix::Lstat(path); }

  Result<void> Truncate(const std::string& path, int64_t size) override {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
      return OsError("truncate", path, errno);
    }
    return Ok();
  }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    return posix::OpenRead(path);
  }
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    return posix::OpenDirectory(path);
  }
  Result<void> RemoveAll(const std::string& path) override { return posix::RemoveAll(path); }

  Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      ASSIGN_OR_RETURN(std::string random, RandomHex(*this, 6));
      std::string path = (dir.empty() ? std::string(".") : dir) + "/";
      path.append(prefix).append(random);
      // umask still narrows mode 0700. On EEXIST another random name is tried, up to 100 times.
      if (::mkdir(path.c_str(), 0700) == 0) return path;
      if (errno != EEXIST) return OsError("mkdir", path, errno);
    }
    return Errorf("create temporary directory in {}: too many attempts", dir);
  }

  Result<std::string> RealPath(const std::string& path) override {
    // With a null buffer, realpath allocates the result with malloc, and it is freed after the
    // copy.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return OsError("realpath", path, errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  Result<std::string> UserConfigDir() override { return envDir("XDG_CONFIG_HOME", "/.config"); }
  Result<std::string> UserCacheDir() override { return envDir("XDG_CACHE_HOME", "/.cache"); }

  Result<std::string> UserHomeDir() override {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Error::New("$HOME is not defined");
    return std::string(home);
  }

  Result<std::string> Hostname() override {
    char buf[256];
    if (::gethostname(buf, sizeof buf) != 0) return OsError("gethostname", "", errno);
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
  }

  // isatty returns 1 only for a terminal; the null device gives 0.
  bool StdinIsTerminal() override { return ::isatty(0) == 1; }
};

}  // namespace

Env* Env::Default() {
  // Allocated on first use and never freed, so the pointer stays valid during static destruction.
  // The function-local static makes that first initialization thread-safe.
  static PosixEnv* env = new PosixEnv;
  return env;
}

}  // namespace kelbrin::platform
