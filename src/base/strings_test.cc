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

}  // namespace
}  // namespace kelbrin
