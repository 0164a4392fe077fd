/*
 * Formats times as IMF-fixdate and parses the three HTTP date forms. Each parser walks its form
 * with a Scanner, stops at the first mismatch, and hands the fields to build, which checks ranges
 * and rejects impossible days. ParseHTTPDate tries the forms in a fixed order and returns the
 * first success. The parsers read the weekday name but do not check it against the date.
 */
#include "http/date.h"

#include <fmt/core.h>

#include <array>

namespace kelbrin::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step fails softly so a form can be abandoned.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Compares a prefix and consumes it only on a match, so a failed step leaves the cursor where it
  // was.
  bool Lit(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly n digits (a leading blank counts as zero when blank_ok).
  bool Digits(size_t n, int* out, bool blank_ok = false) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c == ' ' && blank_ok && i == 0) continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// month is zero-based, as indexed in kMonths; second may be 60 to allow a leap second. Digits
// never yield negatives, so only the upper bounds are checked for the time.
std::optional<Time> build(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  Time t = Time::FromCivil(year, month + 1, day, hour, minute, second, 0, 0);
  if (t.ToCivil().day != day) return std::nullopt;  // e.g. 31 Feb
  return t;
}

std::optional<Time> parseIMF(std::string_view text) {
  Scanner s(text);
  int wd, day, month, year, h, m, sec;
  if (s.Name(kDays, &wd) && s.Lit(", ") && s.Digits(2, &day) && s.Lit(" ") &&
      s.Name(kMonths, &month) && s.Lit(" ") && s.Digits(4, &year) && s.Lit(" ") &&
      s.Digits(2, &h) && s.Lit(":") && s.Digits(2, &m) && s.Lit(":") && s.Digits(2, &sec) &&
      s.Lit(" GMT") && s.Done()) {
    return build(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

std::optional<Time> parseRFC850(std::string_view text) {
  Scanner s(text);
  int wd, day, month, year, h, m, sec;
  if (s.Name(kLongDays, &wd) && s.Lit(", ") && s.Digits(2, &day) && s.Lit("-") &&
      s.Name(kMonths, &month) && s.Lit("-") && s.Digits(2, &year) && s.Lit(" ") &&
      s.Digits(2, &h) && s.Lit(":") && s.Digits(2, &m) && s.Lit(":") && s.Digits(2, &sec) &&
      s.Lit(" GMT") && s.Done()) {
    // Two-digit years 69-99 become 1969-1999 and 00-68 become 2000-2068; for example, "06" gives
    // 2006.
    return build(year >= 69 ? 1900 + year : 2000 + year, month, day, h, m, sec);
  }
  return std::nullopt;
}

std::optional<Time> parseAsctime(std::string_view text) {
  Scanner s(text);
  int wd, day, month, year, h, m, sec;
  if (s.Name(kDays, &wd) && s.Lit(" ") && s.Name(kMonths, &month) && s.Lit(" ") &&
      s.Digits(2, &day, true) && s.Lit(" ") && s.Digits(2, &h) && s.Lit(":") && s.Digits(2, &m) &&
      s.Lit(":") && s.Digits(2, &sec) && s.Lit(" ") && s.Digits(4, &year) && s.Done()) {
    return build(year, month, day, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace

std::string FormatHTTPDate(const Time& t) {
  Time u = t.UTC();
  Time::Civil c = u.ToCivil();
  // Floors toward minus infinity for times before 1970: Unix -1 gives (-1-86399)/86400 = -1, and
  // ((-1 % 7) + 7 + 4) % 7 = 3, which is "Wed".
  int64_t days = u.Unix() >= 0 ? u.Unix() / 86400 : (u.Unix() - 86399) / 86400;
  int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::optional<Time> ParseHTTPDate(std::string_view text) {
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

}  // namespace kelbrin::http
