/*
 * Checks that each byte becomes two lowercase hex digits, zero bytes included, and that
 * AppendHexByte extends the string it is given.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(std::string_view("")), "");
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  const uint8_t key[] = {0x0b, 0x29, 0x29, 0x6e};
  EXPECT_EQ(HexEncode(key), "0b29296e");
  std::string escape = "\\u00";
  AppendHexByte(escape, 0x3c);
  EXPECT_EQ(escape, "\\u003c");
}

}  // namespace
}  // namespace tw
