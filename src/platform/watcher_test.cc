/*
 * Exercises the platform watcher against a real temporary directory: each test builds a fresh
 * watcher on it, changes files, and polls with collectUntil for the expected event. The tests
 * cover the event kinds within one directory, that subdirectories need their own Add, how Wait
 * ends on a timeout, a cancellation, a deadline and Close, and that a filled kernel queue comes
 * out as kOverflow.
 */
#include "platform/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"

namespace kelbrin::platform {
namespace {

using std::chrono::steady_clock;
using Events = std::vector<WatchEvent>;

bool contains(const Events& events, const WatchEvent& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

// Collects events until want has been seen (true) or 10 seconds passed.
bool collectUntil(Watcher& w, const WatchEvent& want, Events* seen) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(10);
  while (!contains(*seen, want)) {
    // Any outcome other than kReady, such as a timeout at give_up or a closed watcher, means the
    // event did not come; errors are drained and dropped so they cannot keep Wait returning
    // kReady.
    if (w.Wait(Context::Background(), give_up) != WaitOutcome::kReady) return false;
    while (auto e = w.TakeEvent()) seen->push_back(*e);
    while (w.TakeError()) {
    }
  }
  return true;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = NewWatcher();
    ASSERT_TRUE(w) << w.error().message();
    w_ = std::move(*w);
    ASSERT_TRUE(w_->Add(dir_));
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  testutil::TempDir tmp_;
  // dir_ is set after tmp_ because members are built in declaration order.
  const std::string dir_ = tmp_.path();
  std::unique_ptr<Watcher> w_;
};

TEST_F(WatcherTest, ReportsChangesInAWatchedDirectory) {
  // The steps run in order on one shared seen list; "rename to" does nothing itself because the
  // rename in the step before produces both halves of the move.
  const struct {
    const char* what;
    std::function<void()> act;
    WatchEvent want;
  } steps[] = {
      {"create", [&] { tmp_.WriteFile("a.txt", ""); }, {path("a.txt"), WatchKind::kCreate}},
      {"write",
       [&] { std::ofstream(path("a.txt"), std::ios::app) << "more"; },
       {path("a.txt"), WatchKind::kWrite}},
      {"chmod", [&] { ::chmod(path("a.txt").c_str(), 0600); }, {path("a.txt"), WatchKind::kChmod}},
      {"rename away",
       [&] { std::rename(path("a.txt").c_str(), path("b.txt").c_str()); },
       {path("a.txt"), WatchKind::kRename}},
      {"rename to", [] {}, {path("b.txt"), WatchKind::kCreate}},
      {"remove", [&] { std::remove(path("b.txt").c_str()); }, {path("b.txt"), WatchKind::kRemove}},
  };
  Events seen;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_TRUE(collectUntil(*w_, step.want, &seen));
  }
}

TEST_F(WatcherTest, SubdirectoriesNeedTheirOwnWatch) {
  std::filesystem::create_directory(path("sub"));
  Events seen;
  ASSERT_TRUE(collectUntil(*w_, {path("sub"), WatchKind::kCreate}, &seen));

  // Unwatched: the marker written afterwards arrives, the file in sub does not.
  tmp_.WriteFile("sub/early.txt", "x");
  // The marker's event shows that writes up to that point have arrived; early.txt gives none
  // because sub is not watched yet.
  tmp_.WriteFile("marker1", "x");
  ASSERT_TRUE(collectUntil(*w_, {path("marker1"), WatchKind::kCreate}, &seen));
  EXPECT_FALSE(contains(seen, {path("sub/early.txt"), WatchKind::kCreate}));

  ASSERT_TRUE(w_->Add(path("sub")));
  ASSERT_TRUE(w_->Add(path("sub")));  // again: harmless
  tmp_.WriteFile("sub/late.txt", "x");
  EXPECT_TRUE(collectUntil(*w_, {path("sub/late.txt"), WatchKind::kCreate}, &seen));

  EXPECT_FALSE(w_->Add(path("marker1")));  // not a directory
  EXPECT_FALSE(w_->Add(path("missing")));
}

TEST_F(WatcherTest, WaitEndsOnTimeoutCancellationAndClose) {
  EXPECT_EQ(w_->Wait(Context::Background(), steady_clock::now() + std::chrono::milliseconds(20)),
            WaitOutcome::kTimeout);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // The canceller fires after 50 ms while until lies an hour ahead, so only the stop callback can
  // end this Wait.
  EXPECT_EQ(w_->Wait(ctx, steady_clock::now() + std::chrono::hours(1)), WaitOutcome::kCanceled);
  canceller.join();

  auto [short_ctx, stop] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // Here the context's own 20 ms deadline ends the wait, which Wait also reports as kCanceled.
  EXPECT_EQ(w_->Wait(short_ctx, steady_clock::now() + std::chrono::hours(1)),
            WaitOutcome::kCanceled);
  stop();

  // The file written just before Close checks that queued items are dropped: TakeEvent finds
  // nothing afterwards.
  tmp_.WriteFile("queued", "x");
  ASSERT_TRUE(w_->Close());
  EXPECT_EQ(w_->Wait(Context::Background(), steady_clock::now() + std::chrono::hours(1)),
            WaitOutcome::kClosed);
  EXPECT_FALSE(w_->TakeEvent());
  EXPECT_FALSE(w_->Add(dir_));
}

TEST_F(WatcherTest, FullQueueIsReportedAsOverflow) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  // The test is skipped when the limit cannot be read, or when more than 200 000 writes would be
  // needed.
  if (!(limit_file >> limit) || limit <= 0 || limit > 200000) {
    GTEST_SKIP() << "queue limit unknown or too large to fill cheaply";
  }
  // Alternating writes to two files are not merged by the kernel.
  int a = ::open(path("a").c_str(), O_CREAT | O_WRONLY, 0644);
  int b = ::open(path("b").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Nothing drains the kernel queue during the loop, so limit + 1 unmerged writes, e.g. 16385 for
  // a limit of 16384, exceed it.
  for (long i = 0; i <= limit; ++i) {
    ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  Events seen;
  EXPECT_TRUE(collectUntil(*w_, {"", WatchKind::kOverflow}, &seen));
}

}  // namespace
}  // namespace kelbrin::platform
