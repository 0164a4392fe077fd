#include "base/base64.h"

#include <gtest/gtest.h>

namespace kelbrin {
namespace {

// Lengths 0 to 299 cover every remainder modulo three, and the size bound is checked at each one.
TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, data);
    EXPECT_LE(back->size(), Base64DecodedBound(Base64Encode(data).size()));
    data += static_cast<char>(i * 7);
  }
  EXPECT_EQ(Base64Encode("Website"), "V2Vic2l0ZQ==");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

// Each input breaks one canonical rule: a length that is not a multiple of four, '=' out of place,
// white space, non-zero unused bits, trailing data or the other alphabet's '-' and '_'.
TEST(Base64, RefusesAllButTheCanonicalForm) {
  for (std::string bad :
       {"V2Vic2l0ZQ", "V2Vic2l0ZQ=", "V2Vic2l0Z===", "V2Vi\nc2l0ZQ==", "V2Vic2l0ZR==",
        "V2Vic2l0ZQ==AAAA", "=AAA", "AA=A", "-_8=", "V2V c2l0", "A==="}) {
    SCOPED_TRACE(bad);
    auto got = Base64Decode(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrBase64));
  }
  // Empty text is the encoding of no bytes.
  EXPECT_EQ(*Base64Decode(""), "");
}

}  // namespace
}  // namespace kelbrin
