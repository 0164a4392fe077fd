/*
 * Tests the path rules through tables of inputs and expected outcomes. The tables cover what
 * CleanPath accepts and how it normalises, which inputs it refuses with ErrInvalidPath, and which
 * elements are ignored or keep a path from being published. They also cover the special folder
 * tests and whether two names fold alike. Several cases pin down single Unicode characters that
 * case-insensitive matching treats differently from plain lower-casing.
 */
#include "protocol/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kelbrin::protocol {
namespace {

using namespace std::string_literals;

// Dots inside names, blank or hyphen elements and a literal U+FFFD are all accepted. Only "", "."
// and ".." are refused as elements.
TEST(CleanPathTest, AcceptsAndNormalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a", "a"},
      {"..a/b..", "..a/b.."},             // dots inside names are fine
      {"a\xCC\x8A.txt", "\xC3\xA5.txt"},  // a + combining ring -> å
      {"Projekter/\xC3\xA5r", "Projekter/\xC3\xA5r"},
      {"x/\xEF\xBF\xBD", "x/\xEF\xBF\xBD"},  // a literal U+FFFD is valid text
      {" /-", " /-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanPath(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CleanPathTest, RefusesWithTheSharedError) {
  // The "s" suffix keeps the embedded NUL. A plain literal would be cut at the NUL, turning "a\0b"
  // into the valid path "a".
  const std::string cases[] = {
      "",
      "a//b",
      "a/./b",
      "a/../b",
      "..",
      ".",
      "/a",
      "a/",
      "a\\b",
      "\\",
      "a\0b"s,
      "\0"s,
      "a/b/",
      "./a",
      "a/..",
      "\xFF",
      "a/\xC3",            // truncated sequence
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
  };
  // A trailing "/", as in "a/", fails as an empty last element. The last four cases fail the UTF-8
  // check before any normalisation.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    auto got = CleanPath(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), &ErrInvalidPath);
    // The message is the ErrInvalidPath text, the same for every refusal.
    EXPECT_EQ(got.error().message(), "invalid path");
  }
}

TEST(PathRulesTest, Ignored) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"docs/.git/config", true},
      {"Thumbs.DB", true},
      {"x/~$Rapport.docx", true},
      {".kelbrin-backup-1/a", true},
      {"a/.kelbrin-stage-x", true},
      {"a/.ds_store", true},
      {"DESKTOP.INI", true},
      {"web/Node_Modules/x.js", true},
      {"Thumb\xC5\xBF.db", true},    // long s folds to s
      {"\xE2\x84\xAA/x", false},     // Kelvin sign alone is not a name here
      {".Kelbrin-backup-1", false},  // the prefixes are case-sensitive
      {"gitlog", false},
      {".gitignore", false},
      {"a/b.txt", false},
      {"~x", false},
      {"desktop.in\xC4\xB1", false},  // dotless i does not fold to i
  };
  // Whole names match in any case, and the long s case shows this goes beyond ASCII. The prefixes
  // match only byte for byte, and the dotless i does not stand for "i".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Ignored(c.path), c.want);
  }
}

TEST(PathRulesTest, Publishable) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"_Kelbrin/avatars/x.png", false},
      {"_\xE2\x84\xAA"
       "elbrin/x",
       false},  // Kelvin sign folds to k
      {"Indsendt/a.pdf", false},
      {"a/INDSENDT", false},
      {"a/.hidden", false},
      {"a/Thumbs.db", false},
      {"a//b", false},
      {"", false},
      {"Projekter/plan.pdf", true},
      {"Indsendt2/a.pdf", true},
      {"Websites/x", true},
  };
  // An element equal to "Indsendt" in any case hides a path, but "Indsendt2" does not. "Websites"
  // is a special folder, yet its contents are still publishable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PublishablePath(c.path), c.want);
  }
}

// The extension comes from the last dot of the last element only, so ".quillo" counts and
// "a.quillo.bak" does not. InsideBundle needs a bundle folder above the last element.
TEST(PathRulesTest, SpecialFolders) {
  EXPECT_TRUE(IsQuilloPath("Sites/Home.QUILLO"));
  EXPECT_TRUE(IsQuilloPath("x.tar.quillo"));
  EXPECT_TRUE(IsQuilloPath(".quillo"));
  EXPECT_FALSE(IsQuilloPath("Sites/Home.quillo/index.html"));
  EXPECT_FALSE(IsQuilloPath("Sites/quillo"));
  EXPECT_FALSE(IsQuilloPath("a.quillo.bak"));

  EXPECT_TRUE(InsideBundle("Sites/Home.QUILLO/index.html"));
  EXPECT_TRUE(InsideBundle("a.quillo/b/c"));
  EXPECT_FALSE(InsideBundle("Sites/Home.quillo"));
  EXPECT_FALSE(InsideBundle("x.quillo"));
  EXPECT_FALSE(InsideBundle("a/quillo/b"));

  EXPECT_TRUE(IsWebsitePath("websites/a"));
  EXPECT_TRUE(IsWebsitePath("Websites"));
  EXPECT_FALSE(IsWebsitePath("Websites2/a"));
  EXPECT_FALSE(IsWebsitePath("a/Websites"));
  EXPECT_TRUE(IsLegacyWebsitePath("Website/x"));
  EXPECT_TRUE(IsLegacyWebsitePath("website"));
  EXPECT_FALSE(IsLegacyWebsitePath("Websites/x"));
}

TEST(PathRulesTest, FoldPath) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Rapport.txt", "rapport.TXT", true},
      {"Docs/Rapport.txt", "docs/rapport.txt", true},
      {"\xc3\x85rsrapport", "\xc3\xa5rsrapport", true},  // Å, å
      {"\xce\xa3\xce\xb1", "\xcf\x82\xce\xb1", true},    // Σα, ςα
      {"\xe2\x84\xaa", "k", true},                       // Kelvin sign
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},        // ß is no "ss" here
      {"\xc4\xb0", "i", false},  // dotted capital I
      {"\xc4\xb1", "I", false},  // dotless small i
      {"a.txt", "a.txt ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    // Equal folded forms stand for names a case-insensitive file system treats as one. "ß" stays
    // apart from "ss" because folding works one character at a time.
    EXPECT_EQ(FoldPath(c.a) == FoldPath(c.b), c.same);
  }
  // ASCII letters are lowered, and the invalid byte 0xFF passes through unchanged.
  EXPECT_EQ(FoldPath("\xc3\x85/B\xff"), "\xc3\xa5/b\xff");
}

}  // namespace
}  // namespace kelbrin::protocol
