/*
 * Tests colour parsing and the 4.5:1 contrast rule, then runs a table of style sheets against
 * their normal form or exact error message. It checks the length grammar and the byte limit at
 * both edges. It then round-trips both files through a temporary data directory, showing that
 * refused saves leave the old file in place and that broken files fall back to the defaults.
 */
#include "identity/share_theme.h"

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace kelbrin::identity {
namespace {

TEST(ShareTheme, ColoursAndContrast) {
  EXPECT_EQ(hexColor("#ABCdef"), 0xabcdefu);
  // Covers too short, missing '#', a non-hex digit, a trailing space and empty input.
  for (const char* bad : {"#fff", "abcdef0", "#abcdeg", "#abcdef ", ""}) {
    EXPECT_FALSE(hexColor(bad)) << bad;
  }
  struct Case {
    const char* primary;
    const char* accent;
    bool valid;
  };
  const Case cases[] = {
      {"#000030", "#00d3ff", true},                                 // the default, about 20.1:1
      {"#767676", "#00d3ff", true},                                 // about 4.54:1
      {"#777777", "#00d3ff", false},                                // about 4.48:1
      {"#ABCDEF", "#00d3ff", false}, {"#1A2B3C", "#FFFFFF", true},  // any accent, even white
      {"#fff", "#00d3ff", false},    {"#000030", "white", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidShareTheme(c.primary, c.accent), c.valid) << c.primary << " " << c.accent;
  }
}

TEST(ShareTheme, NormalizesTheStyleSheetOrRefusesItWhole) {
  struct Case {
    std::string in;
    std::string out;  // the normal form, or the error
  };
  const Case cases[] = {
      {".card img { height: 190px; object-fit: cover; }",
       ".card img{height:190px;object-fit:cover;}"},
      {"header strong{color:#ABCDEF}", "header strong{color:#abcdef;}"},
      {"h1 {\n  color: #112233;\n}\nfooter{gap:0}\n", "h1{color:#112233;}footer{gap:0;}"},
      {"main{padding:1.5rem;;max-width:100%;font-size:9999px}",
       "main{padding:1.5rem;max-width:100%;font-size:9999px;}"},
      {"", ""},
      {" \n\t ", ""},
      {"header  strong{color:#ABCDEF}", "unsupported CSS selector"},
      {"h1,h2{color:#000000}", "unsupported CSS selector"},
      {"/* note */ main{color:#000000}", "unsupported CSS selector"},
      {"@media print{main{color:#000000}}", "invalid CSS rule"},
      {"main{color:#000000}}", "invalid CSS rule"},
      {"{color:#000000}", "invalid CSS rule"},
      {"main{color:#000000", "invalid CSS rule"},
      {"main{}", "empty CSS rule"},
      {"main{;;}", "empty CSS rule"},
      {"main{color}", "invalid CSS declaration"},
      {"main{Color:#000000}", "unsupported CSS property"},
      {"main{background:url(x)}", "unsupported CSS property"},
      {"main{color:red}", "invalid CSS color"},
      {"main{color:#000000 !important}", "invalid CSS color"},
      {"main{object-fit:fill}", "invalid object fit"},
      {"main{padding:4px 8px}", "invalid CSS length"},
      {"main{font-size:\"1rem\"}", "invalid CSS length"},
      {std::string(4097, ' '), "CSS is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    auto got = NormalizeShareCSS(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.out);
  }
  // "9rem" passes the 1 to 9999 branch, and "1.5rem" passes the single-decimal branch.
  for (const char* length : {"190px", "100%", "1.5rem", "0", "9rem", "1rem"}) {
    EXPECT_TRUE(NormalizeShareCSS(std::string("main{gap:") + length + "}")) << length;
  }
  // Covers a leading zero, too many decimals, upper-case units, a sign, an unknown unit, a
  // keyword, five digits, a decimal with px, a leading "0." and a unit with no number.
  for (const char* length : {"0px", "01px", "1.25rem", "10PX", "-4px", "2em", "auto", "10000px",
                             "1.5px", "0.5rem", "px"}) {
    EXPECT_EQ(NormalizeShareCSS(std::string("main{gap:") + length + "}").error().message(),
              "invalid CSS length")
        << length;
  }
  // A valid text one byte too long is still too long.
  std::string rule = "main{color:#000000;}";
  std::string text = rule + std::string(4097 - rule.size(), ' ');
  EXPECT_EQ(NormalizeShareCSS(text).error().message(), "CSS is too long");
  EXPECT_TRUE(NormalizeShareCSS(text.substr(0, 4096)));
}

TEST(ShareTheme, FilesFallBackToTheDefaults) {
  testutil::TempDir tmp;
  const std::string data = tmp.Join("data");
  platform::Env& env = *platform::Env::Default();
  const ShareTheme fallback{kDefaultPrimary, kDefaultAccent};
  // No file exists yet, so the defaults come back.
  EXPECT_EQ(ShareThemeFor(env, data), fallback);
  ASSERT_TRUE(SaveShareTheme(env, data, "#1A2B3C", "#FFFFFF"));
  EXPECT_EQ(ShareThemeFor(env, data), (ShareTheme{"#1a2b3c", "#ffffff"}));
  EXPECT_EQ(SaveShareTheme(env, data, "#777777", "#ffffff").error().message(),
            "invalid share theme");
  EXPECT_EQ(ShareThemeFor(env, data), (ShareTheme{"#1a2b3c", "#ffffff"}));
  // Three broken files: a low-contrast primary, JSON that does not parse, and a valid theme pushed
  // past the 1024-byte read limit.
  for (const std::string& broken :
       {std::string("{\"primary\":\"#777777\",\"accent\":\"#ffffff\"}"), std::string("{"),
        "{\"primary\":\"#1a2b3c\",\"accent\":\"#ffffff\"}" + std::string(1024, ' ')}) {
    tmp.WriteFile("data/share-theme.json", broken);
    EXPECT_EQ(ShareThemeFor(env, data), fallback) << broken.substr(0, 50);
  }
  ASSERT_TRUE(ResetShareTheme(env, data));
  // The second reset finds no file, which still counts as success.
  ASSERT_TRUE(ResetShareTheme(env, data));
  EXPECT_EQ(ShareThemeFor(env, data), fallback);

  EXPECT_EQ(ShareCSSFor(env, data), "");
  ASSERT_TRUE(SaveShareCSS(env, data, "h1 { color: #ABCDEF }"));
  EXPECT_EQ(testutil::ReadFile(tmp.Join("data/share-style.css")), "h1{color:#abcdef;}");
  EXPECT_EQ(ShareCSSFor(env, data), "h1{color:#abcdef;}");
  EXPECT_EQ(SaveShareCSS(env, data, "h1{}").error().message(), "empty CSS rule");
  EXPECT_EQ(ShareCSSFor(env, data), "h1{color:#abcdef;}");
  // Edited by hand into something the grammar refuses: no style sheet.
  tmp.WriteFile("data/share-style.css", "h1{color:#abcdef;}</style><script>");
  EXPECT_EQ(ShareCSSFor(env, data), "");
  // White space alone normalises to "", and the saved file is empty.
  ASSERT_TRUE(SaveShareCSS(env, data, "  \n"));
  EXPECT_EQ(testutil::ReadFile(tmp.Join("data/share-style.css")), "");
  ASSERT_TRUE(ResetShareCSS(env, data));
  ASSERT_TRUE(ResetShareCSS(env, data));
}

}  // namespace
}  // namespace kelbrin::identity
