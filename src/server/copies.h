// Copies of stored files made by the server for backups and for published
// share links. Internal to the server library.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::server {

enum class Flush { kNo, kYes };

// A new file at to (mode; it must not exist, and is never reached through
// a link) with the content of from, flushed to disk when flush says so;
// removed again when the copy fails.
Result<void> copyFile(platform::Env& env, const std::string& from, const std::string& to,
                      uint32_t mode, Flush flush);

// Makes to the same file as from: a hard link, else copyFile.
Result<void> linkOrCopy(platform::Env& env, const std::string& from, const std::string& to,
                        uint32_t mode, Flush flush);

}  // namespace kelbrin::server
