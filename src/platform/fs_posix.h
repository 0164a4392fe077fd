// POSIX pieces of the file layer shared by env_posix.cc and fs_posix.cc.
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"

namespace kelbrin::platform::posix {

// Takes ownership of an open descriptor.
std::unique_ptr<WritableFile> NewWritableFile(int fd, std::string path);

Result<FileInfo> Lstat(const std::string& path);
Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path);
Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path);
Result<void> RemoveAll(const std::string& path);

}  // namespace kelbrin::platform::posix
