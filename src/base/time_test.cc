/*
 * Tests Time by round trips: each case is formatted, compared with the expected text and parsed
 * back. operator== then demands the same instant and the same offset. Further checks cover the
 * 0..9999 year limit, strict parsing, and carries between nanoseconds and seconds.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace kelbrin {
namespace {

TEST(Time, FormatsInItsOwnZone) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::FromUnix(1700000000, 1, 2 * 3600), "2023-11-15T00:13:20.000000001+02:00"},
      {Time::FromUnix(1700000000, 0, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = FormatRFC3339Nano(c.t);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
    auto back = ParseRFC3339(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
  EXPECT_FALSE(FormatRFC3339Nano(Time::FromCivil(10000, 1, 1, 0, 0, 0, 0)));
  // 48 hours before 0001-01-01 is 0000-12-30, still inside the range; the year -1 on the next line
  // is not.
  EXPECT_TRUE(FormatRFC3339Nano(Time().Add(std::chrono::hours(-48))));  // year 0
  EXPECT_FALSE(FormatRFC3339Nano(Time::FromCivil(-1, 12, 31, 0, 0, 0, 0)));
}

TEST(Time, ParsesStrictly) {
  // Thirteen fraction digits: only the first nine are kept, giving 123456789 ns.
  auto long_fraction = ParseRFC3339("2023-11-14T22:13:20.1234567891234Z");
  ASSERT_TRUE(long_fraction);
  EXPECT_EQ(long_fraction->Nanosecond(), 123456789);
  EXPECT_TRUE(ParseRFC3339("2023-11-14T22:13:20+00:00")->Equal(Time::FromUnix(1700000000)));

  for (const char* bad :
       {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14t22:13:20Z",
        "2023-11-14T22:13:20z", "2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z",
        "2023-11-14T24:00:00Z", "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20+0200", "2023-11-14T22:13:20+24:00", "+2023-11-14T22:13:20Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ArithmeticAndCivil) {
  Time t = Time::FromUnix(10, 900000000);
  Time later = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(later.Unix(), 11);
  EXPECT_EQ(later.Nanosecond(), 100000000);
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(200));
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(t.In(3600).Equal(t));
  EXPECT_FALSE(t.In(3600) == t);
  // One second before the epoch lands in the previous year, which exercises floorDiv on negative
  // values.
  auto c = Time::FromUnix(-1).ToCivil();
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.hour, 23);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

}  // namespace
}  // namespace kelbrin
