/*
 * Implements Time as whole Unix seconds plus a nanosecond remainder kept in [0, 1e9), with a
 * display offset that never changes the instant. Dates convert to and from day counts through
 * daysFromCivil and civilFromDays, which FromCivil and ToCivil use after shifting by the offset.
 * floorDiv rounds negative values down, so instants before 1970 and the year-1 zero time work. RFC
 * 3339 text is written from ToCivil fields and read back through FromCivil.
 */
#include "base/time.h"

#include <fmt/core.h>

#include <ctime>

namespace kelbrin {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so a leap day falls at the end of each shifted year; eras are
  // 400-year cycles of 146097 days. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
  // and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// C++ division truncates toward zero; this rounds down instead, so floorDiv(-1, 1000000000) is -1
// where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Parses exactly the digits of s as a number in [lo, hi].
bool parseUint(std::string_view s, int lo, int hi, int* out) {
  // Callers pass fixed-width slices of two or four bytes, which keeps v far from overflow; a sign
  // or a space fails the digit check.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return kelbrin::Now(); }
};

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset) {
  Time t;
  // FromUnix(0, -1) gives sec -1 and nsec 999999999; FromUnix(10, 1100000000) gives sec 11 and
  // nsec 100000000.
  t.sec_ = sec + floorDiv(nsec, kNanos);
  t.nsec_ = static_cast<int32_t>(nsec - floorDiv(nsec, kNanos) * kNanos);
  t.offset_ = offset;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns, 0);
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int64_t nsec, int32_t offset) {
  // Normalise the month first so the day count sees a valid month.
  int64_t m0 = month - 1;
  // Month 13 becomes January of the next year and month 0 becomes December of the previous one;
  // day, hour, minute and second then add linearly, so January 32 lands on February 1.
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  int64_t days = daysFromCivil(year, static_cast<int>(m0) + 1, 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  return FromUnix(secs, nsec, offset);
}

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Local() const { return In(LocalOffset(sec_)); }

Time Time::Add(std::chrono::nanoseconds d) const {
  return FromUnix(sec_, int64_t{nsec_} + d.count(), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * kNanos + (nsec_ - earlier.nsec_));
}

Time::Civil Time::ToCivil() const {
  // floorDiv keeps rem in [0, 86400): Unix -1 becomes day -1 with rem 86399, that is 1969-12-31
  // 23:59:59.
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

Time Now() { return Time::FromSystem(std::chrono::system_clock::now()).Local(); }

int32_t LocalOffset(int64_t unix_sec) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Result<std::string> FormatRFC3339Nano(const Time& t) {
  Time::Civil c = t.ToCivil();
  if (c.year < 0 || c.year > 9999) {
    return Errorf("time {}: year outside of range [0,9999]", c.year);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    // Trailing zeros are cut, so 120000000 prints as 12 and 1 as 000000001.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Offsets are written only to the minute: -19800 gives 330 minutes, written -05:30.
    int32_t mins = (off < 0 ? -off : off) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, mins / 60, mins % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  const std::string_view text = s;
  auto bad = [text] { return Errorf("parsing time \"{}\" as RFC 3339: invalid syntax", text); };
  if (s.size() < 19) return bad();
  int year, month, day, hour, minute, second;
  // The || chain runs left to right, so month is known to be 1..12 before daysIn indexes its
  // table; 2023-02-29 fails on the day count.
  if (!parseUint(s.substr(0, 4), 0, 9999, &year) || !parseUint(s.substr(5, 2), 1, 12, &month) ||
      !parseUint(s.substr(8, 2), 1, 31, &day) || day > daysIn(month, year) ||
      !parseUint(s.substr(11, 2), 0, 23, &hour) || !parseUint(s.substr(14, 2), 0, 59, &minute) ||
      !parseUint(s.substr(17, 2), 0, 59, &second) || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  s.remove_prefix(19);
  int64_t nsec = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int64_t scale = kNanos;
    // The first fraction digit is worth 1e8 ns. Once scale reaches 1 after nine digits, further
    // digits are consumed but ignored. A dot with no digit is left in s, and the zone check
    // rejects it.
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nsec += (s[n] - '0') * scale;
      }
      ++n;
    }
    s.remove_prefix(n);
  }
  int32_t offset = 0;
  if (s != "Z") {
    int oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' ||
        !parseUint(s.substr(1, 2), 0, 23, &oh) || !parseUint(s.substr(4, 2), 0, 59, &om)) {
      return bad();
    }
    // +05:30 gives 19800 and -05:30 gives -19800; +00:00 yields 0, the same as Z.
    offset = (oh * 60 + om) * 60 * (s[0] == '-' ? -1 : 1);
  }
  return Time::FromCivil(year, month, day, hour, minute, second, nsec, offset);
}

const Clock& SystemClock() {
  // Built on first use and shared; its Now returns local-zone time through the free Now.
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace kelbrin
