// Context: cancellation plus an optional deadline, passed first to every
// operation that may block. Copies share state; a child ends when its parent
// does. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace kelbrin {

inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();
  // A child that also ends when the returned function is called.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(); nullopt before.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;
  // Requested on cancellation (not on the deadline: compare Deadline() for that).
  std::stop_token StopToken() const;

  // Sleeps for d; false when the context ended first.
  bool Sleep(std::chrono::nanoseconds d) const;

  // Waits on cv until pred() holds (true) or the context ends (false).
  // REQUIRES: lock holds the mutex that guards pred's state.
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    auto stop = StopToken();
    if (auto deadline = Deadline()) return cv.wait_until(lock, stop, *deadline, pred);
    return cv.wait(lock, stop, pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelbrin
