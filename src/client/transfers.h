// Transfers of one turn that overlap: many small files cost one round trip
// after another when sent strictly in turn, so their network and disk
// waits run beside the engine's thread while everything that changes the
// engine's record stays on that thread, in path order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kelbrin::client {

// Each transfer has work, run on one of at most `lanes` threads of its own,
// and a finish step, run on the caller's thread once the work is done and
// every transfer added before it has finished. Threads start with the
// first transfers that need them. Not safe for use by several threads.
class Transfers {
 public:
  // REQUIRES: lanes >= 1.
  explicit Transfers(size_t lanes);
  // Waits for work still running; finish steps that did not run are
  // dropped with it.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Runs the finish steps whose turn has come and whose work is done,
  // waiting for the oldest while every lane is busy, then starts work. The
  // first finish step that fails stops it: its error is returned and work
  // is not started.
  Result<void> Add(std::function<void()> work, std::function<Result<void>()> finish);
  // Waits for every transfer and runs the finish steps in order; stops at
  // the first that fails.
  Result<void> Settle();

 private:
  struct Item {
    std::future<void> done;
    std::function<Result<void>()> finish;
  };
  // Finishes the oldest transfer, waiting for its work.
  Result<void> finishOldest();
  void lane();

  const size_t lanes_;
  std::deque<Item> order_;  // transfers not yet finished, oldest first
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;  // guarded by mu_
  bool closing_ = false;                          // guarded by mu_
};

}  // namespace kelbrin::client
