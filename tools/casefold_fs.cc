// casefold_fs BACKING MOUNTPOINT: mounts BACKING at MOUNTPOINT as a folder
// that does not tell names apart by letter case, the way the usual file
// systems of other desktop systems behave. A name is looked up by its
// case-folded form; an existing item keeps the spelling it was created
// with, also when another spelling replaces it, and a rename between two
// spellings of one item only changes its spelling.
//
// For tests: it runs in the foreground on one thread and ends, unmounting,
// on SIGTERM, SIGINT or SIGHUP, and when the process that started it ends.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/paths.h"

namespace {

std::string g_backing;

// The backing path of a mounted path: each element is the existing item
// whose name folds to the same form, or the element as given once nothing
// matches (everything below is then missing too).
std::string resolve(std::string_view path) {
  std::string out = g_backing;
  bool missing = false;
  while (!path.empty()) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) break;
    const size_t end = path.find('/');
    const std::string name(path.substr(0, end));
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    std::string found = name;
    if (!missing) {
      struct stat st;
      if (::lstat((out + "/" + name).c_str(), &st) != 0) {
        missing = true;
        const std::string folded = kelbrin::protocol::FoldPath(name);
        if (DIR* d = ::opendir(out.c_str())) {
          while (const dirent* e = ::readdir(d)) {
            if (kelbrin::protocol::FoldPath(e->d_name) == folded) {
              found = e->d_name;
              missing = false;
              break;
            }
          }
          ::closedir(d);
        }
      }
    }
    out += "/" + found;
  }
  return out;
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string lastOf(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

int fail() { return -errno; }

void* onInit(fuse_conn_info*, fuse_config* cfg) {
  // Nothing is cached in the kernel: another spelling must reach the same
  // item at once, and a removed item must not linger under a hidden name.
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int onGetattr(const char* path, struct stat* st, fuse_file_info*) {
  return ::lstat(resolve(path).c_str(), st) == 0 ? 0 : fail();
}

int onReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  DIR* d = ::opendir(resolve(path).c_str());
  if (d == nullptr) return fail();
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags{}) != 0) break;
  }
  ::closedir(d);
  return 0;
}

int onMkdir(const char* path, mode_t mode) {
  return ::mkdir(resolve(path).c_str(), mode) == 0 ? 0 : fail();
}

int onUnlink(const char* path) { return ::unlink(resolve(path).c_str()) == 0 ? 0 : fail(); }

int onRmdir(const char* path) { return ::rmdir(resolve(path).c_str()) == 0 ? 0 : fail(); }

int onRename(const char* from, const char* to, unsigned int flags) {
  const std::string source = resolve(from);
  std::string target = resolve(to);
  // Two spellings of one item: the item takes the new spelling.
  if (target == source) target = parentOf(target) + "/" + lastOf(to);
  return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags) == 0 ? 0 : fail();
}

int onChmod(const char* path, mode_t mode, fuse_file_info*) {
  return ::chmod(resolve(path).c_str(), mode) == 0 ? 0 : fail();
}

int onTruncate(const char* path, off_t size, fuse_file_info* fi) {
  const int r = fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size)
                              : ::truncate(resolve(path).c_str(), size);
  return r == 0 ? 0 : fail();
}

int onUtimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return ::utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int onCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(resolve(path).c_str(), fi->flags | O_CLOEXEC, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int onOpen(const char* path, fuse_file_info* fi) {
  const int fd = ::open(resolve(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int onRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int onWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int onRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int onFsync(const char*, int data_only, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int onStatfs(const char*, struct statvfs* out) {
  return ::statvfs(g_backing.c_str(), out) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: casefold_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  // A test that dies must not leave a mount behind: its end ends this
  // process, which then unmounts.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;
  char* backing = ::realpath(argv[1], nullptr);
  if (backing == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  g_backing = backing;
  std::free(backing);

  fuse_operations ops{};
  ops.init = onInit;
  ops.getattr = onGetattr;
  ops.readdir = onReaddir;
  ops.mkdir = onMkdir;
  ops.unlink = onUnlink;
  ops.rmdir = onRmdir;
  ops.rename = onRename;
  ops.chmod = onChmod;
  ops.truncate = onTruncate;
  ops.utimens = onUtimens;
  ops.create = onCreate;
  ops.open = onOpen;
  ops.read = onRead;
  ops.write = onWrite;
  ops.release = onRelease;
  ops.fsync = onFsync;
  ops.statfs = onStatfs;

  char arg0[] = "casefold_fs";
  char* fuse_argv[] = {arg0, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) return 1;
  int status = 1;
  if (fuse_mount(fs, argv[2]) == 0) {
    if (fuse_set_signal_handlers(fuse_get_session(fs)) == 0) {
      status = fuse_loop(fs) == 0 ? 0 : 1;
      fuse_remove_signal_handlers(fuse_get_session(fs));
    }
    fuse_unmount(fs);
  }
  fuse_destroy(fs);
  return status;
}
