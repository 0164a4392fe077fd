// Time: an instant with nanosecond precision and the UTC offset it is shown
// in, wide enough for the zero time (January 1 of year 1, UTC) that wire
// records use for "never". RFC 3339 text in both directions.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin {

class Time {
 public:
  // The zero time.
  constexpr Time() = default;

  // sec and nsec since 1970-01-01 UTC (nsec is normalised into [0, 1e9)),
  // shown at offset seconds east of UTC.
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // A civil date and time read at offset seconds east of UTC; fields out of
  // range are normalised.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int64_t nsec, int32_t offset = 0);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // Nanoseconds since 1970; only meaningful within about 292 years of it.
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The same instant shown in UTC, at another offset, or in the local zone.
  Time UTC() const { return In(0); }
  Time In(int32_t offset) const;
  Time Local() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and same offset.
  bool operator==(const Time&) const = default;

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  // The wall-clock fields at this value's offset.
  Civil ToCivil() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The current time in the local zone.
Time Now();
// Seconds east of UTC of the local zone at the given instant.
int32_t LocalOffset(int64_t unix_sec);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// value's own zone: "Z" at offset 0, else +hh:mm. Fails for years outside
// 0..9999, which RFC 3339 cannot write.
Result<std::string> FormatRFC3339Nano(const Time& t);

// Strict RFC 3339: "2006-01-02T15:04:05", an optional fraction of any length
// (digits past the ninth are dropped), then "Z" or ±hh:mm. The result keeps
// the text's offset.
Result<Time> ParseRFC3339(std::string_view text);

// The source of "now"; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
const Clock& SystemClock();

}  // namespace kelbrin
