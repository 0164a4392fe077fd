// The change feed held open while the sync loop waits: one request waits
// on the server for news past the generation the last turn read, so a
// change committed there starts a turn here at once rather than at the
// next tick of the clock. Servers that do not wait (they answer at once
// without saying how long they held the answer) are asked only once; any
// failure leaves the feed to the clock until the next turn arms the watch
// again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace kelbrin::client {

struct Engine;

// How long each waiting request asks the server to hold its answer.
inline constexpr std::chrono::seconds kFeedWait{25};

// Owned by the sync loop's thread; its own thread sends the requests
// (through Engine::waitForChanges, which any thread may call) and touches
// nothing else of the engine.
class FeedWatch {
 public:
  // Starts the asking thread, which ends with ctx or with the watch.
  FeedWatch(Engine& e, const Context& ctx);
  ~FeedWatch();
  FeedWatch(const FeedWatch&) = delete;
  FeedWatch& operator=(const FeedWatch&) = delete;

  // Asks for news past generation from now on (the generation the last
  // turn read). Does nothing once the server showed that it never waits.
  void Arm(int64_t generation);
  // True once news came since the last call; clears it.
  bool TakeNews();
  // wake runs (on the asking thread) when news comes; an empty function
  // clears it.
  void OnNews(std::function<void()> wake);

 private:
  void run();

  Engine& e_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int64_t> armed_;  // guarded by mu_: the generation asked past
  bool news_ = false;             // guarded by mu_
  bool never_waits_ = false;      // guarded by mu_
  std::function<void()> wake_;    // guarded by mu_
  std::thread thread_;
};

}  // namespace kelbrin::client
