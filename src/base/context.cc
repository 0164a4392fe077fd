/*
 * All copies of a Context share one State through a shared pointer: a stop source for cancellation
 * and an optional deadline. A child gets a fresh State that copies the parent's deadline and hooks
 * a callback onto the parent's stop token. Cancellation therefore flows down to children but never
 * up. Err checks cancellation first and then the clock.
 */
#include "base/context.h"

namespace kelbrin {

struct Context::State {
  std::stop_source source;
  std::optional<TimePoint> deadline;
  // Forwards the parent's cancellation to this context.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  // No cancel function holds the background state's source, so it never stops and it has no
  // deadline.
  static const Context background(std::make_shared<State>());
  return background;
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->deadline = parent.state_->deadline;
  std::stop_source source = state->source;
  // The callback lives in the child's State and stays registered while any copy of the child
  // exists; if the parent is already cancelled, the standard library runs it at once and the child
  // starts done.
  state->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent.StopToken(), std::function<void()>([source]() mutable { source.request_stop(); }));
  // The cancel function keeps its own copy of the stop source, so calling it stays valid after
  // every copy of the context is gone.
  return {Context(state), [source]() mutable { source.request_stop(); }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // Keeps the earlier deadline: a parent ending in 20 ms and a request for one hour leave 20 ms.
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Because this is checked first, a context that is both cancelled and past its deadline reports
  // ErrCanceled.
  if (state_->source.stop_requested()) return Error(ErrCanceled);
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Error(ErrDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::Sleep(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + d;
  bool early_deadline = state_->deadline && *state_->deadline < until;
  // The predicate is always false, so the wait ends only at the time limit or on a stop request;
  // Done() then tells which.
  cv.wait_until(lock, StopToken(), early_deadline ? *state_->deadline : until,
                [] { return false; });
  return !Done();
}

}  // namespace kelbrin
