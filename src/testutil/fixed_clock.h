// A clock that tests move by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/time.h"

namespace kelbrin::testutil {

// Starts at a fixed moment in 2027 and moves only when told.
class FixedClock : public Clock {
 public:
  Time Now() const override { return Time::FromUnix(now_.load()); }
  void Set(int64_t unix) { now_ = unix; }
  void Advance(int64_t seconds) { now_ += seconds; }
  int64_t unix() const { return now_.load(); }

 private:
  std::atomic<int64_t> now_{1'800'000'000};
};

}  // namespace kelbrin::testutil
