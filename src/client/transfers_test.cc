/*
 * Checks Transfers only through Add and Settle. With three lanes and twelve transfers whose
 * earlier work sleeps longer, the finish steps still come out as 0 to 11, and the peak of
 * concurrent work stays between 2 and 3. With two lanes, a failing first finish step makes the
 * third Add return that error without starting its work, and leaving scope waits for the two
 * running tasks.
 */
#include "client/transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kelbrin::client {
namespace {

using namespace std::chrono_literals;

TEST(TransfersTest, FinishStepsRunInOrderWithAtMostLanesOfWorkAtOnce) {
  std::atomic<int> running{0}, most{0};
  std::vector<int> finished;
  {
    Transfers t(3);
    for (int i = 0; i < 12; ++i) {
      auto work = [&, i] {
        const int now = ++running;
        // Raises most to now with a compare-exchange loop. On failure seen is reloaded, and the
        // loop stops once most is at least now.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Earlier work takes longer, so later work is done first.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (12 - i)));
        --running;
      };
      auto finish = [&, i]() -> Result<void> {
        finished.push_back(i);
        return {};
      };
      ASSERT_TRUE(t.Add(work, finish));
    }
    ASSERT_TRUE(t.Settle());
  }
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "work overlapped";
}

TEST(TransfersTest, FailedFinishStepStopsAndLaterWorkIsWaitedFor) {
  std::atomic<int> started{0}, ended{0};
  std::vector<int> finished;
  {
    Transfers t(2);
    auto work = [&] {
      ++started;
      std::this_thread::sleep_for(20ms);
      ++ended;
    };
    auto finish = [&](int i, bool ok) {
      return [&, i, ok]() -> Result<void> {
        finished.push_back(i);
        if (!ok) return Error::New("refused");
        return {};
      };
    };
    ASSERT_TRUE(t.Add(work, finish(0, false)));
    ASSERT_TRUE(t.Add(work, finish(1, true)));
    // Two open transfers equal lanes_, so Add runs finishOldest. That waits for work 0 and gets
    // its error before any third task is queued.
    auto third = t.Add(work, finish(2, true));  // both lanes busy: waits for the first
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "refused");
    EXPECT_EQ(started.load(), 2) << "no work starts after a failure";
  }
  EXPECT_EQ(ended.load(), 2) << "running work ends before the transfers go";
  EXPECT_EQ(finished, std::vector<int>{0});
}

}  // namespace
}  // namespace kelbrin::client
