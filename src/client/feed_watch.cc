#include "client/feed_watch.h"

#include <tuple>
#include <utility>

#include "client/engine.h"

namespace kelbrin::client {

FeedWatch::FeedWatch(Engine& e, const Context& ctx) : e_(e) {
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
  thread_ = std::thread([this] { run(); });
}

FeedWatch::~FeedWatch() {
  cancel_();  // also ends a request in flight
  thread_.join();
}

void FeedWatch::Arm(int64_t generation) {
  std::scoped_lock lock(mu_);
  if (never_waits_) return;
  armed_ = generation;
  cv_.notify_all();
}

bool FeedWatch::TakeNews() {
  std::scoped_lock lock(mu_);
  return std::exchange(news_, false);
}

void FeedWatch::OnNews(std::function<void()> wake) {
  std::scoped_lock lock(mu_);
  wake_ = std::move(wake);
}

void FeedWatch::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!ctx_.Wait(cv_, lock, [&] { return armed_.has_value(); })) return;
    const int64_t past = *armed_;
    lock.unlock();
    auto got = e_.waitForChanges(ctx_, past, kFeedWait);
    lock.lock();
    if (ctx_.Done()) return;
    // Arm may have moved the generation meanwhile; the answer still tells
    // whether anything lies past the one asked for.
    if (!got) {
      armed_.reset();
    } else if (got->feed.Generation > past || !got->feed.Files.empty()) {
      armed_.reset();
      news_ = true;
      if (wake_) wake_();
    } else if (!got->held) {
      never_waits_ = true;
      armed_.reset();
    } else if (*got->held == 0) {
      armed_.reset();  // the server could not hold it now
    }
    // Otherwise the wait ended without news: ask again.
  }
}

}  // namespace kelbrin::client
