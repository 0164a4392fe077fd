/*
 * Checks that cancellation reaches children only, that deadlines end sleeps and are inherited, and
 * that a cancel from another thread wakes a sleeper. It also checks that a one-place Channel
 * blocks and hands items over under a context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"

namespace kelbrin {
namespace {

using std::chrono::milliseconds;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // Cancelling the child requests stop only on the child's own source, so the parent stays live.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());

  auto [child2, cancel_child2] = Context::WithCancel(parent);
  cancel_parent();
  ASSERT_TRUE(child2.Done());
  EXPECT_TRUE(Is(*child2.Err(), ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(10)));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // A child never outlives its parent's deadline.
  auto [child, cancel_child] =
      Context::WithDeadline(ctx, std::chrono::steady_clock::now() + std::chrono::hours(1));
  // The child keeps the parent's expired 20 ms deadline instead of the later one it asked for.
  EXPECT_TRUE(child.Done());
}

TEST(Context, CancelWakesSleeperOnOtherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    cancel();
  });
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(30)));
  t.join();
  // Background never ends, so a short sleep runs to its end and reports true.
  EXPECT_TRUE(Context::Background().Sleep(milliseconds(1)));
}

TEST(Channel, OnePlaceHandOver) {
  Channel<std::string> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(ch.Put(ctx, "first"));
  // Full: a second put waits until the context ends.
  auto [short_ctx, c2] = Context::WithTimeout(ctx, milliseconds(10));
  // The channel is still full, so this Put waits until the 10 ms timeout ends short_ctx.
  EXPECT_FALSE(ch.Put(short_ctx, "second"));
  // This Put blocks until the main thread takes "first" and frees the single place.
  std::thread producer([&, ctx = ctx] { EXPECT_TRUE(ch.Put(ctx, "third")); });
  EXPECT_EQ(ch.Take(ctx), "first");
  EXPECT_EQ(ch.Take(ctx), "third");
  producer.join();
  EXPECT_EQ(ch.TryTake(), std::nullopt);
  cancel();
  // With the queue empty and the context cancelled, Take returns nullopt without blocking.
  EXPECT_EQ(ch.Take(ctx), std::nullopt);
}

}  // namespace
}  // namespace kelbrin
