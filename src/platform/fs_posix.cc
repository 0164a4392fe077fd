/*
 * Implements the POSIX file layer: directory handles that each own one descriptor and resolve
 * every name relative to it with the *at calls, read-only files around a descriptor, and
 * path-based entry points that open the first handle or act on a whole path. A handle's path only
 * serves error messages and the paths of children, while every lookup goes through the descriptor,
 * so a handle keeps naming the folder it opened even after the path above it moves. Handle calls
 * check that each name is a single element and open with O_NOFOLLOW or inspect with
 * AT_SYMLINK_NOFOLLOW. Errno values become Errors through OsError, and link and wrong-type errors
 * are folded into ErrUnexpectedType.
 */
#include "platform/fs_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::platform::posix {
namespace {

// Puts exactly one '/' between the two parts: with dir "a/" or "a" and name "b", both give "a/b",
// and an empty dir gives "/b".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Trailing slashes are stripped before taking what follows the last '/': "/x/y//" gives "y";
// "name" gives "name" because npos plus 1 wraps to 0; "///" gives "/"; and "" stays "".
std::string lastElement(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  std::string trimmed = path.substr(0, end + 1);
  return trimmed.substr(trimmed.find_last_of('/') + 1);
}

// Anything that is not a file, folder or link keeps the default kOther, for example a FIFO or a
// device.
FileInfo infoOf(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  }
  info.mode = st.st_mode;
  info.size = st.st_size;
  // The zone offset is looked up for the modification second itself, not for the current time.
  info.modified =
      Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, LocalOffset(st.st_mtim.tv_sec));
  // Seconds times 1e9 plus nanoseconds: a ctime of 2 s and 5 ns gives 2000000005.
  info.changed_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  info.inode = st.st_ino;
  info.device = st.st_dev;
  return info;
}

// The error for an errno that an O_NOFOLLOW / O_DIRECTORY open gives when the
// item is a link or of the wrong type.
Error openError(std::string_view op, const std::string& path, int e) {
  // ELOOP is what O_NOFOLLOW gives on a final link, ENOTDIR what O_DIRECTORY gives on something
  // that is not a folder, and EISDIR what a write open gives on a folder; all three become
  // ErrUnexpectedType, and the errno is kept in the detail.
  if (e == ELOOP || e == ENOTDIR || e == EISDIR) {
    return Error::WithDetail(&ErrUnexpectedType,
                             std::string(op) + " " + path + ": " + ErrUnexpectedType.text(),
                             std::make_shared<OsErrorDetail>(e));
  }
  return OsError(op, path, e);
}

Error typeError(std::string_view op, const std::string& path) {
  // Used where the open itself succeeded but fstat showed the wrong type, so there is no errno to
  // attach.
  return Error(ErrUnexpectedType, std::string(op) + " " + path + ": " + ErrUnexpectedType.text());
}

// A single element: not empty, no "/", not "." or "..".
Result<void> checkName(std::string_view op, const std::string& dir, std::string_view name) {
  // An embedded NUL is refused as well, because the C string would end there and name a different
  // item.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return OsError(op, join(dir, name), EINVAL);
  }
  return Ok();
}

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The file owns its descriptor and closes it when it is destroyed.
  ~PosixReadableFile() override { ::close(fd_); }

  Result<size_t> Read(std::span<char> buf) override {
    // A read interrupted by a signal before any byte arrives is retried; a result of 0 means end
    // of file and is passed on as is.
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return OsError("read", path_, errno);
    }
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, offset, w);
    if (pos < 0) return OsError("seek", path_, errno);
    return static_cast<int64_t>(pos);
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return OsError("stat", path_, errno);
    // The name comes from the path the file was opened by, while every other field describes the
    // open descriptor.
    return infoOf(st, lastElement(path_));
  }

  const std::string& Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens a regular file for reading relative to dirfd. O_NONBLOCK keeps a
// FIFO from blocking the open; it is refused right after.
Result<std::unique_ptr<ReadableFile>> openRegular(int dirfd, const char* name, int extra_flags,
                                                  const std::string& path) {
  // extra_flags carries O_NOFOLLOW from directory handles; OpenRead passes 0, so a link at its
  // path is followed.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return openError("open", path, errno);
  // The file is wrapped before the checks, so any early return below closes the descriptor through
  // the destructor.
  auto file = std::make_unique<PosixReadableFile>(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return OsError("stat", path, errno);
  // Folders, FIFOs and devices are refused only after opening; thanks to O_NONBLOCK the FIFO open
  // has already returned without a writer.
  if (!S_ISREG(st.st_mode)) return typeError("open", path);
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode is cleared so the descriptor behaves like a normal blocking one from here
  // on.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return OsError("fcntl", path, errno);
  }
  return std::unique_ptr<ReadableFile>(std::move(file));
}

// Owns one descriptor opened with O_DIRECTORY; no call resolves names through path_.
class PosixDirectory : public Directory {
 public:
  PosixDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }

  const std::string& Path() const override { return path_; }

  Result<std::vector<FileInfo>> List() override {
    std::vector<FileInfo> out;
    RETURN_IF_ERROR(eachEntry([&](const struct dirent& d) -> Result<void> {
      struct stat st;
      // Each entry is inspected without following links, so a link is listed as kSymlink; an entry
      // that vanishes between readdir and this call makes the whole List fail.
      if (::fstatat(fd_, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return OsError("lstat", join(path_, d.d_name), errno);
      }
      out.push_back(infoOf(st, std::string(d.d_name)));
      return Ok();
    }));
    // Names compare byte by byte, so "B" sorts before "a".
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return out;
  }

  Result<std::vector<std::string>> ListDirectories() override {
    std::vector<std::string> out;
    RETURN_IF_ERROR(eachEntry([&](const struct dirent& d) -> Result<void> {
      // d_type gives the type without a lookup; a link to a folder reports DT_LNK and is left out.
      bool is_dir = d.d_type == DT_DIR;
      // File systems that report DT_UNKNOWN cost one fstatat for each such entry.
      if (d.d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd_, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return OsError("lstat", join(path_, d.d_name), errno);
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir) out.emplace_back(d.d_name);
      return Ok();
    }));
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<std::unique_ptr<Directory>> OpenDir(std::string_view name) override {
    RETURN_IF_ERROR(checkName("open", path_, name));
    std::string n(name);
    // A link fails with ELOOP and a non-folder with ENOTDIR; openError turns both into
    // ErrUnexpectedType.
    int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return openError("open", join(path_, name), errno);
    return std::unique_ptr<Directory>(new PosixDirectory(fd, join(path_, name)));
  }

  Result<std::unique_ptr<Directory>> MakeDir(std::string_view name, uint32_t mode) override {
    RETURN_IF_ERROR(checkName("mkdir", path_, name));
    std::string n(name);
    // EEXIST is let through so an existing folder is simply opened, with its mode unchanged; if
    // the existing item is a file or link, the OpenDir that follows refuses it.
    if (::mkdirat(fd_, n.c_str(), mode) != 0 && errno != EEXIST) {
      return OsError("mkdir", join(path_, name), errno);
    }
    return OpenDir(name);
  }

  Result<std::unique_ptr<ReadableFile>> OpenFile(std::string_view name) override {
    RETURN_IF_ERROR(checkName("open", path_, name));
    std::string n(name);
    return openRegular(fd_, n.c_str(), O_NOFOLLOW, join(path_, name));
  }

  Result<std::unique_ptr<WritableFile>> CreateFile(std::string_view name, uint32_t mode) override {
    RETURN_IF_ERROR(checkName("create", path_, name));
    std::string n(name);
    std::string path = join(path_, name);
    // Not O_TRUNC yet: a FIFO or device found here must not be touched.
    int fd =
        ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    // O_NONBLOCK lets a FIFO open return at once; without it, the open would wait for a reader.
    if (fd < 0) {
      // ENXIO: a FIFO without a reader.
      if (errno == ENXIO) return typeError("create", path);
      return openError("create", path, errno);
    }
    // Wrapped first, so every return below closes the descriptor.
    auto file = NewWritableFile(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return OsError("stat", path, errno);
    // The type check comes before ftruncate, so only a regular file is ever emptied.
    if (!S_ISREG(st.st_mode)) return typeError("create", path);
    if (::ftruncate(fd, 0) != 0) return OsError("truncate", path, errno);
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode is cleared before the file is handed out for writing.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return OsError("fcntl", path, errno);
    }
    return file;
  }

  Result<FileInfo> Lstat(std::string_view name) override {
    RETURN_IF_ERROR(checkName("lstat", path_, name));
    std::string n(name);
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return OsError("lstat", join(path_, name), errno);
    }
    return infoOf(st, n);
  }

  Result<void> Rename(std::string_view name, Directory& to, std::string_view to_name) override {
    RETURN_IF_ERROR(checkName("rename", path_, name));
    RETURN_IF_ERROR(checkName("rename", to.Path(), to_name));
    // renameat needs the target's descriptor, so a wrapper is unwrapped through Base; any other
    // kind of handle fails with EXDEV.
    auto* dest = dynamic_cast<PosixDirectory*>(&to.Base());
    if (dest == nullptr) return OsError("rename", join(path_, name), EXDEV);
    std::string from(name), target(to_name);
    // renameat replaces a file or empty folder at the target and moves a link as the link itself.
    if (::renameat(fd_, from.c_str(), dest->fd_, target.c_str()) != 0) {
      return OsError("rename", join(path_, name) + " " + join(dest->path_, to_name), errno);
    }
    return Ok();
  }

  Result<void> Remove(std::string_view name) override {
    RETURN_IF_ERROR(checkName("remove", path_, name));
    std::string n(name);
    // A plain unlinkat removes files and links; a folder fails with EISDIR or EPERM depending on
    // the system, and only then is it retried as a folder.
    if (::unlinkat(fd_, n.c_str(), 0) == 0) return Ok();
    int e = errno;
    if (e == EISDIR || e == EPERM) {
      if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0) return Ok();
      // If the retry finds no folder, the first errno explains the failure and is kept; a
      // non-empty folder reports the retry's own errno instead.
      if (errno != ENOTDIR) e = errno;
    }
    return OsError("remove", join(path_, name), e);
  }

 private:
  // Calls f for every entry but "." and "..", in the order the system lists
  // them; stops at f's first error.
  template <typename F>
  Result<void> eachEntry(F f) {
    // fdopendir takes over its descriptor, so give it a copy.
    int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The copy is opened through ".", so it refers to the same folder even if its path has since
    // moved.
    if (copy < 0) return OsError("open", path_, errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      int e = errno;
      ::close(copy);
      return OsError("opendir", path_, e);
    }
    Result<void> out = Ok();
    for (;;) {
      // readdir returns null both at the end and on error, and only a cleared errno tells the two
      // apart.
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) out = OsError("readdir", path_, errno);
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      // The dirent is valid only until the next readdir, so f must copy whatever it keeps.
      out = f(*d);
      if (!out) break;
    }
    ::closedir(dir);
    return out;
  }

  int fd_;
  std::string path_;
};

// Removes name under dirfd and everything below it without following links: files and links go
// with the first unlink, and only a real folder is opened with O_NOFOLLOW and emptied entry by
// entry before it is removed. An item already gone counts as removed, so a missing path is not an
// error.
Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int e = errno;
  if (e == ENOENT) return Ok();
  if (e != EISDIR && e != EPERM) return OsError("remove", path, e);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OsError("remove", path, e);
  // The handle owns fd and closes it at the end of the scope, also after an error return.
  PosixDirectory dir(fd, path);
  ASSIGN_OR_RETURN(auto entries, dir.List());
  for (const auto& entry : entries) {
    // Recursing through fd rather than the path keeps every child inside the folder that was
    // opened.
    RETURN_IF_ERROR(removeAllAt(fd, entry.name, join(path, entry.name)));
  }
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return OsError("remove", path, errno);
  }
  return Ok();
}

}  // namespace

// A path-based lstat: a final link is not followed, but links in the earlier elements of the path
// are.
Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
  return infoOf(st, lastElement(path));
}

Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) {
  // AT_FDCWD resolves the path as open would; with no extra flags a final link is followed, and
  // only the regular-file check applies.
  return openRegular(AT_FDCWD, path.c_str(), 0, path);
}

Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) {
  // O_NOFOLLOW refuses a final link, so a link to a folder never becomes a handle.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return openError("open", path, errno);
  return std::unique_ptr<Directory>(new PosixDirectory(fd, path));
}

Result<void> RemoveAll(const std::string& path) {
  // An empty path counts as nothing to remove.
  if (path.empty()) return Ok();
  return removeAllAt(AT_FDCWD, path, path);
}

}  // namespace kelbrin::platform::posix

namespace kelbrin::platform {

// Fallback for handles without a cheaper listing: it keeps the kDirectory entries of List, which
// are already sorted and never include links.
Result<std::vector<std::string>> Directory::ListDirectories() {
  ASSIGN_OR_RETURN(auto entries, List());
  std::vector<std::string> out;
  for (auto& e : entries) {
    if (e.type == FileType::kDirectory) out.push_back(std::move(e.name));
  }
  return out;
}

Result<std::string> PathAbs(std::string_view path) {
  // An absolute path is only cleaned; any other path is joined onto the current directory.
  if (!path.empty() && path[0] == '/') return PathClean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return OsError("getwd", "", errno);
  return PathJoin({buf, path});
}

}  // namespace kelbrin::platform
