/*
 * Checks all three text forms on four bytes, including 0x00 and 0xff, and that parsing accepts
 * mixed case but rejects odd lengths and non-hex characters.
 */
#include "rns/hex.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace rns {
namespace {

TEST(HexTest, TextForms) {
  const std::string bytes("\x01\xab\x00\xff", 4);
  EXPECT_EQ(hex(bytes), "01ab00ff");
  EXPECT_EQ(hexrep(bytes), "01:ab:00:ff");
  EXPECT_EQ(prettyhexrep(bytes), "<01ab00ff>");
  EXPECT_EQ(hex(""), "");
}

TEST(HexTest, ParsesBothCasesAndRejectsBadText) {
  EXPECT_EQ(from_hex("01AbfF"), std::string("\x01\xab\xff"));
  for (const char* bad : {"0", "0g", "zz", "123"}) EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_THROW(unhex("xy"), std::invalid_argument);
}

}  // namespace
}  // namespace rns
