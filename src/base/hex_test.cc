/*
 * Checks lower-case encoding, decoding of either case, refusal of odd lengths and non-hex digits,
 * and IsLowerHex's exact length and case rules.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace kelbrin {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  auto decoded = HexDecode("00ABff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_TRUE(IsLowerHex("00abff", 6));
  EXPECT_FALSE(IsLowerHex("00ABff", 6));
  EXPECT_FALSE(IsLowerHex("00abff", 8));
}

}  // namespace
}  // namespace kelbrin
