// File-system change notification for the sync loop. A watcher watches
// single directories (their direct entries, not their subdirectories);
// callers add each directory they care about.
#pragma once

#include <string>

#include "base/result.h"

namespace kelbrin::platform {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts watching the directory's entries; adding a watched directory
  // again is harmless.
  virtual Result<void> Add(const std::string& dir) = 0;
  // Stops all watches and ends event delivery.
  virtual Result<void> Close() = 0;
};

}  // namespace kelbrin::platform
