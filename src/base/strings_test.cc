/*
 * Checks the string helpers: trimming of ASCII and multi-byte spaces while a non-space letter
 * survives, ASCII-only case folding, rejection of bad UTF-8, and the escapes Quote emits.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace kelbrin {
namespace {

TEST(Strings, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace(" \t code \r\n"), "code");
  EXPECT_EQ(TrimSpace("\u00a0\u3000code\u2029\u0085"), "code");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\u00e9"), "\u00e9") << "a letter that shares a lead byte stays";
}

TEST(Strings, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Bearer", "bEARER"));
  EXPECT_FALSE(EqualFoldASCII("Bearer", "Bearer "));
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9"));
}

TEST(Strings, ValidUTF8) {
  EXPECT_TRUE(ValidUTF8("plain \u00e6\u00f8\u00e5 \U0001F600"));
  // Each string breaks one rule: an impossible lead byte, truncation, an overlong form, a
  // surrogate, and a value past U+10FFFF.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
}

TEST(Strings, Quote) {
  EXPECT_EQ(Quote("quillo"), "\"quillo\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("\u00f8\xff"), "\"\u00f8\\xff\"");
}

}  // namespace
}  // namespace kelbrin
