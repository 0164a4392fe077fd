/*
 * Tests pinGate against a fake clock that moves only when told. It covers the count and window of
 * wrong PINs, checks that parallel guesses cannot exceed the allowance, and checks the life of
 * unlocks.
 */
#include "server/pin_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bcrypt/bcrypt.h"
#include "platform/env.h"

namespace kelbrin::server {
namespace {

class FakeClock : public Clock {
 public:
  Time Now() const override { return Time::FromUnix(now_.load()); }
  void Advance(std::chrono::seconds d) { now_ += d.count(); }

 private:
  // Atomic because the parallel test's threads read the clock concurrently.
  std::atomic<int64_t> now_{1'800'000'000};
};

class PinGateTest : public ::testing::Test {
 protected:
  // A cheap hash: the cost does not change the rules.
  const std::string hash_ = *bcrypt::Hash(*platform::Env::Default(), "1234", 4);
  FakeClock clock_;
  pinGate gate_{&clock_};
};

TEST_F(PinGateTest, TwentyWrongPINsPerWindowThenNone) {
  for (const char* wrong : {"1235", "12a4", "123", "12345", ""}) {
    EXPECT_EQ(gate_.Try("link", hash_, wrong), pinGate::verdict::kWrong) << wrong;
  }
  // Five tries are used above, so i from 5 to 19 brings the window's count to exactly kPINTries.
  for (int i = 5; i < kPINTries; ++i)
    EXPECT_EQ(gate_.Try("link", hash_, "0000"), pinGate::verdict::kWrong);
  // The 21st try is refused, the right PIN too; other links are untouched.
  EXPECT_EQ(gate_.Try("link", hash_, "1234"), pinGate::verdict::kTooMany);
  EXPECT_EQ(gate_.Try("receive:link", hash_, "1234"), pinGate::verdict::kRight);
  clock_.Advance(kPINWindow);
  // At exactly until the window still holds, since Try resets only when now is strictly after it.
  // The refused try adds nothing to the count.
  EXPECT_EQ(gate_.Try("link", hash_, "1234"), pinGate::verdict::kTooMany)
      << "the window ends after";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(gate_.Try("link", hash_, "1234"), pinGate::verdict::kRight);
  // A right PIN starts the count afresh.
  for (int i = 0; i < kPINTries; ++i)
    EXPECT_EQ(gate_.Try("link", hash_, "9999"), pinGate::verdict::kWrong);
  EXPECT_EQ(gate_.Try("link", hash_, "9999"), pinGate::verdict::kTooMany);
}

// Guesses in parallel are counted before they are compared.
TEST_F(PinGateTest, ParallelGuessesGetExactlyTheAllowance) {
  std::atomic<int> wrong{0}, refused{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 100; ++i) {
    guessers.emplace_back([&] {
      auto v = gate_.Try("link", hash_, "0000");
      (v == pinGate::verdict::kWrong ? wrong : refused)++;
    });
  }
  for (auto& t : guessers) t.join();
  // The count is reserved under the lock, so of 100 concurrent wrong guesses exactly 20 are
  // compared and 80 refused.
  EXPECT_EQ(wrong.load(), kPINTries);
  EXPECT_EQ(refused.load(), 100 - kPINTries);
}

TEST_F(PinGateTest, UnlocksLastADayAndEndedOnesGo) {
  EXPECT_FALSE(gate_.Unlocked("link", "u1"));
  gate_.AddUnlock("link", "u1");
  EXPECT_TRUE(gate_.Unlocked("link", "u1"));
  EXPECT_FALSE(gate_.Unlocked("review:link", "u1"));
  EXPECT_FALSE(gate_.Unlocked("link", ""));
  // u1 ends at T+86400. At T+86399 it is still live, and AddUnlock's sweep keeps it.
  clock_.Advance(kUnlockLife - std::chrono::seconds(1));
  gate_.AddUnlock("link", "u2");
  EXPECT_TRUE(gate_.Unlocked("link", "u1"));
  clock_.Advance(std::chrono::seconds(1));
  // Its end now equals the clock, and Unlocked needs the end to be strictly after now.
  EXPECT_FALSE(gate_.Unlocked("link", "u1"));
  EXPECT_TRUE(gate_.Unlocked("link", "u2"));
}

}  // namespace
}  // namespace kelbrin::server
