// Channel<T>: a bounded queue between threads whose waits honour a Context.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace kelbrin {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Waits for room, then enqueues; false when ctx ended first (v is dropped).
  bool Put(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Enqueues when there is room now; false (v dropped) when the queue is full.
  bool TryPut(T v) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for an item; nullopt when ctx ended first.
  std::optional<T> Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked();
  }

  // An item if one is waiting.
  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

 private:
  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace kelbrin
