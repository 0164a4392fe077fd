#include "protocol/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelbrin::protocol {
namespace {

TEST(SanitizePersonTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Anne--Marie  !! ", "Anne-Marie"},
      {"***", "unknown"},
      {"", "unknown"},
      {" - - ", "unknown"},
      {"Jens Ole", "Jens Ole"},
      {"Jens - Ole", "Jens Ole"},  // "-" after the blank is dropped
      {"S\xC3\xB8ren \xC3\x86"
       "bl\xC3\xB8",
       "S\xC3\xB8ren \xC3\x86"
       "bl\xC3\xB8"},
      {"\xE5\xB1\xB1\xE7\x94\xB0 42", "\xE5\xB1\xB1\xE7\x94\xB0 42"},  // CJK letters, digits
      {"a!b", "ab"},  // dropped characters leave the mark alone
      {"a !b", "a b"},
      {"a\xFF"
       "b",
       "ab"},                    // invalid byte dropped
      {"x\ty", "xy"},            // only the blank separates
      {"\xD9\xA3", "\xD9\xA3"},  // Arabic-Indic digit three
      {"\xC2\xB2", "unknown"},   // superscript two is not a decimal digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizePerson(c.in), c.want);
  }
}

TEST(SanitizePersonTest, CutsAtFortyCharacters) {
  EXPECT_EQ(SanitizePerson(std::string(50, 'a')), std::string(40, 'a'));
  // A separator at the cut is trimmed again.
  EXPECT_EQ(SanitizePerson(std::string(39, 'a') + " bbb"), std::string(39, 'a'));
  // Forty two-byte letters keep all their bytes.
  std::string ae;
  for (int i = 0; i < 45; ++i) ae += "\xC3\xA6";
  EXPECT_EQ(SanitizePerson(ae), ae.substr(0, 80));
}

TEST(ConflictNameTest, Table) {
  Time t = Time::FromCivil(2025, 3, 7, 9, 5, 59, 0, 3600);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"docs/rapport.pdf", "docs/rapport - Anne 2025-03-07 0905.pdf"},
      {".env", " - Anne 2025-03-07 0905.env"},
      {"README", "README - Anne 2025-03-07 0905"},
      {"a.b/README", "a.b/README - Anne 2025-03-07 0905"},
      {"x/arkiv.tar.gz", "x/arkiv.tar - Anne 2025-03-07 0905.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ConflictName(c.path, "Anne", t), c.want);
  }
}

TEST(ConflictNameTest, UsesTheTimesOwnZone) {
  // 23:30 UTC on the 6th is 00:30 on the 7th at +01:00.
  Time utc = Time::FromCivil(2025, 3, 6, 23, 30, 0, 0, 0);
  EXPECT_EQ(ConflictName("a.txt", "Bo", utc), "a - Bo 2025-03-06 2330.txt");
  EXPECT_EQ(ConflictName("a.txt", "Bo", utc.In(3600)), "a - Bo 2025-03-07 0030.txt");
}

TEST(ConflictNameTest, NumbersTakenNames) {
  Time t = Time::FromCivil(2025, 3, 7, 9, 5, 0, 0);
  std::set<std::string> taken = {"docs/rapport - Anne 2025-03-07 0905.pdf"};
  ExistsFn exists = [&](const std::string& p) { return taken.count(p) > 0; };
  EXPECT_EQ(ConflictName("docs/rapport.pdf", "Anne", t, exists),
            "docs/rapport - Anne 2025-03-07 0905 2.pdf");
  taken.insert("docs/rapport - Anne 2025-03-07 0905 2.pdf");
  taken.insert("docs/rapport - Anne 2025-03-07 0905 3.pdf");
  EXPECT_EQ(ConflictName("docs/rapport.pdf", "Anne", t, exists),
            "docs/rapport - Anne 2025-03-07 0905 4.pdf");
  EXPECT_EQ(ConflictName("x", "***", t), "x - unknown 2025-03-07 0905");
}

}  // namespace
}  // namespace kelbrin::protocol
