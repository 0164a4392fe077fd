// File-system change notification for the sync loop. A watcher watches
// single directories (their direct entries, not their subdirectories);
// callers add each directory they care about.
//
// Events and errors wait in two queues inside the watcher. The sync loop
// waits for either queue together with its own timers and its context
// (Wait), then drains both (TakeEvent, TakeError). Not safe for concurrent
// use: one thread owns a watcher.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace kelbrin::platform {

enum class WatchKind {
  kCreate,  // an entry appeared (made, or moved in from elsewhere)
  kWrite,   // a file's content changed
  kRemove,  // an entry was deleted, or the watched directory itself
  kRename,  // an entry was moved away from this name
  kChmod,   // permissions, times or other attributes changed
  // Events were lost because the queue was full; path is empty. Anything
  // in any watched directory may have changed.
  kOverflow,
};

struct WatchEvent {
  std::string path;  // the watched directory joined with the entry's name
  WatchKind kind = WatchKind::kWrite;
  bool operator==(const WatchEvent&) const = default;
};

enum class WaitOutcome {
  kReady,     // an event or an error waits in a queue
  kTimeout,   // until passed first
  kCanceled,  // the context ended first
  kClosed,    // the watcher was closed: no event will come again
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts watching the directory's entries; adding a watched directory
  // again is harmless. A path that is not a directory is refused.
  virtual Result<void> Add(const std::string& dir) = 0;
  // Stops all watches and ends event delivery; queued items are dropped.
  virtual Result<void> Close() = 0;

  // Waits until an event or error is queued, until passes, or ctx ends
  // (also at its deadline), whichever comes first.
  virtual WaitOutcome Wait(const Context& ctx, std::chrono::steady_clock::time_point until) = 0;
  // The oldest queued event or error, if any; neither blocks.
  virtual std::optional<WatchEvent> TakeEvent() = 0;
  virtual std::optional<Error> TakeError() = 0;
};

// The platform's watcher, or an error when the system gives none (limits
// reached, no support).
Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace kelbrin::platform
