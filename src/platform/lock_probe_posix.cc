#include <sys/stat.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/lock_probe.h"

namespace kelbrin::platform {

Result<void> ExclusiveOpen(const std::string& path, bool /*directory*/) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return OsError("open", path, errno);
  return {};
}

// Opens on this system never exclude other programs, so nothing counts as
// locked: a file being written by someone else is caught instead by the
// content checks before and after every transfer.
bool PathLocked(const std::string& /*path*/) { return false; }

bool RenameLocked(const Error& /*err*/) { return false; }

}  // namespace kelbrin::platform
