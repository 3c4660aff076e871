#include "plovix/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace plovix::detail {
namespace {

// What the host interpreter (python3) does with each byte, taken from it once; the tests
// compare the helpers with these tables on every byte 0x00-0xFF. Text tables cover the ASCII
// characters only: the callers never read a byte above 0x7F as a character (bytes, or text
// checked to be ASCII).

// int(bytes): '1' where int(b + b"7" + b) == 7, the byte is skipped around a number.
constexpr std::string_view kIntSpaceBytes =
    "00000000011111000000000000000000"  // 0x00-0x1f
    "10000000000000000000000000000000"  // 0x20-0x3f
    "00000000000000000000000000000000"  // 0x40-0x5f
    "00000000000000000000000000000000"  // 0x60-0x7f
    "00000000000000000000000000000000"  // 0x80-0x9f
    "00000000000000000000000000000000"  // 0xa0-0xbf
    "00000000000000000000000000000000"  // 0xc0-0xdf
    "00000000000000000000000000000000";  // 0xe0-0xff

// int(str), ASCII characters: '1' where int(c + "7" + c) == 7.
constexpr std::string_view kIntSpaceText =
    "00000000011111000000000000000000"  // 0x00-0x1f
    "10000000000000000000000000000000"  // 0x20-0x3f
    "00000000000000000000000000000000"  // 0x40-0x5f
    "00000000000000000000000000000000";  // 0x60-0x7f

// bytes.strip(): '1' where (b + b"x" + b).strip() == b"x".
constexpr std::string_view kStripBytes =
    "00000000011111000000000000000000"  // 0x00-0x1f
    "10000000000000000000000000000000"  // 0x20-0x3f
    "00000000000000000000000000000000"  // 0x40-0x5f
    "00000000000000000000000000000000"  // 0x60-0x7f
    "00000000000000000000000000000000"  // 0x80-0x9f
    "00000000000000000000000000000000"  // 0xa0-0xbf
    "00000000000000000000000000000000"  // 0xc0-0xdf
    "00000000000000000000000000000000";  // 0xe0-0xff

// str.strip(), ASCII characters: '1' where (c + "x" + c).strip() == "x".
constexpr std::string_view kStripText =
    "00000000011111000000000000001111"  // 0x00-0x1f
    "10000000000000000000000000000000"  // 0x20-0x3f
    "00000000000000000000000000000000"  // 0x40-0x5f
    "00000000000000000000000000000000";  // 0x60-0x7f

// int(bytes([b])): the value, '-' where it fails.
constexpr std::string_view kIntDigit =
    "--------------------------------"  // 0x00-0x1f
    "----------------0123456789------"  // 0x20-0x3f
    "--------------------------------"  // 0x40-0x5f
    "--------------------------------"  // 0x60-0x7f
    "--------------------------------"  // 0x80-0x9f
    "--------------------------------"  // 0xa0-0xbf
    "--------------------------------"  // 0xc0-0xdf
    "--------------------------------";  // 0xe0-0xff

// bytes.fromhex(): '1' where bytes.fromhex(c + "00") == b"\0", the character is skipped.
constexpr std::string_view kFromhexSpace =
    "00000000011111000000000000000000"  // 0x00-0x1f
    "10000000000000000000000000000000"  // 0x20-0x3f
    "00000000000000000000000000000000"  // 0x40-0x5f
    "00000000000000000000000000000000"  // 0x60-0x7f
    "00000000000000000000000000000000"  // 0x80-0x9f
    "00000000000000000000000000000000"  // 0xa0-0xbf
    "00000000000000000000000000000000"  // 0xc0-0xdf
    "00000000000000000000000000000000";  // 0xe0-0xff

// bytes.fromhex(c + "0"): the digit's value as a hex digit, '-' where it fails.
constexpr std::string_view kHexDigit =
    "--------------------------------"  // 0x00-0x1f
    "----------------0123456789------"  // 0x20-0x3f
    "-abcdef-------------------------"  // 0x40-0x5f
    "-abcdef-------------------------"  // 0x60-0x7f
    "--------------------------------"  // 0x80-0x9f
    "--------------------------------"  // 0xa0-0xbf
    "--------------------------------"  // 0xc0-0xdf
    "--------------------------------";  // 0xe0-0xff

// bytes.lower(): 'v' where the byte becomes b + 32, '.' where it stays.
constexpr std::string_view kLower =
    "................................"  // 0x00-0x1f
    "................................"  // 0x20-0x3f
    ".vvvvvvvvvvvvvvvvvvvvvvvvvv....."  // 0x40-0x5f
    "................................"  // 0x60-0x7f
    "................................"  // 0x80-0x9f
    "................................"  // 0xa0-0xbf
    "................................"  // 0xc0-0xdf
    "................................";  // 0xe0-0xff

// bytes.upper(): '^' where the byte becomes b - 32, '.' where it stays.
constexpr std::string_view kUpper =
    "................................"  // 0x00-0x1f
    "................................"  // 0x20-0x3f
    "................................"  // 0x40-0x5f
    ".^^^^^^^^^^^^^^^^^^^^^^^^^^....."  // 0x60-0x7f
    "................................"  // 0x80-0x9f
    "................................"  // 0xa0-0xbf
    "................................"  // 0xc0-0xdf
    "................................";  // 0xe0-0xff

char byte(std::size_t b) { return static_cast<char>(static_cast<unsigned char>(b)); }

TEST(TextTest, SpaceSetsAgreeWithTheInterpreterOnEveryByte) {
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(is_int_space(byte(b)), kIntSpaceBytes[b] == '1');
    EXPECT_EQ(is_int_space(byte(b)), kStripBytes[b] == '1');
    EXPECT_EQ(is_int_space(byte(b)), kFromhexSpace[b] == '1');
    if (b < 128) {
      EXPECT_EQ(is_int_space(byte(b)), kIntSpaceText[b] == '1');
      EXPECT_EQ(is_str_space(byte(b)), kStripText[b] == '1');
    } else {
      EXPECT_FALSE(is_str_space(byte(b)));
    }
  }
}

TEST(TextTest, StripRemovesOnlyItsSpacesFromBothEnds) {
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string text = std::string(2, byte(b)) + "x" + byte(b);
    EXPECT_EQ(strip(text, is_int_space) == "x", kStripBytes[b] == '1');
    if (b < 128) {
      EXPECT_EQ(strip(text, is_str_space) == "x", kStripText[b] == '1');
    }
  }
  EXPECT_EQ(strip(" \x1c a b\x1f\t", is_str_space), "a b");
  EXPECT_EQ(strip(" \x1c a b\x1f\t", is_int_space), "\x1c a b\x1f");
  EXPECT_EQ(strip(" \t ", is_int_space), "");
  EXPECT_EQ(strip("", is_str_space), "");
}

TEST(TextTest, IntOfOneByteAndAroundADigitAgreesWithTheInterpreterOnEveryByte) {
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string alone(1, byte(b));
    const std::optional<IntLiteral> single = parse_int(alone);
    if (kIntDigit[b] == '-') {
      EXPECT_FALSE(single.has_value());
    } else {
      ASSERT_TRUE(single.has_value());
      EXPECT_EQ(single->magnitude, static_cast<unsigned long long>(kIntDigit[b] - '0'));
    }
    // Skipped around a number exactly when the interpreter skips it; a digit makes another
    // number and counts as not skipped.
    const std::optional<IntLiteral> around = parse_int(alone + "7" + alone);
    EXPECT_EQ(around.has_value() && around->magnitude == 7 && !around->negative,
              kIntSpaceBytes[b] == '1');
  }
}

TEST(TextTest, IntLiteralsFollowTheInterpreter) {
  struct Case {
    std::string_view text;
    std::optional<IntLiteral> expected;  // nullopt: int() fails
  };
  constexpr unsigned long long kMax = ~0ULL;
  const Case cases[] = {
      {"0", IntLiteral{false, 0}},
      {"7", IntLiteral{false, 7}},
      {"-0", IntLiteral{true, 0}},
      {"+0", IntLiteral{false, 0}},
      {"007", IntLiteral{false, 7}},
      {"1_000", IntLiteral{false, 1000}},
      {" +12 ", IntLiteral{false, 12}},
      {"\t-3\n", IntLiteral{true, 3}},
      {"\v9\f", IntLiteral{false, 9}},
      {"\r5\r", IntLiteral{false, 5}},
      {"9223372036854775807", IntLiteral{false, 9223372036854775807ULL}},
      {"-9223372036854775808", IntLiteral{true, 9223372036854775808ULL}},
      {"18446744073709551615", IntLiteral{false, kMax}},
      {"18446744073709551616", IntLiteral{false, kMax, true}},
      {"-99_999_999_999_999_999_999_999", IntLiteral{true, kMax, true}},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"- 1", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"12\x1c", std::nullopt},
      {"\x1f" "12", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {std::string_view("5\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<IntLiteral> got = parse_int(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->negative, c.expected->negative);
    EXPECT_EQ(got->magnitude, c.expected->magnitude);
    EXPECT_EQ(got->overflow, c.expected->overflow);
  }
}

TEST(TextTest, InvalidIntMessageCutsTheReprAt200Characters) {
  EXPECT_EQ(invalid_int_message("12\x1c"), "invalid literal for int() with base 10: '12\\x1c'");
  const std::string long_text(300, 'x');
  EXPECT_EQ(invalid_int_message(long_text),
            "invalid literal for int() with base 10: '" + std::string(199, 'x'));
}

TEST(TextTest, TakeDigitsStopsAtTheFirstNonDigitAndRefusesAStrayUnderscore) {
  std::string_view s = "1_2_3.5";
  std::string out;
  EXPECT_TRUE(take_digits(s, out));
  EXPECT_EQ(out, "123");
  EXPECT_EQ(s, ".5");
  for (std::string_view bad : {"", "_1", "1__2", "1_", "1_.", "x"}) {
    std::string_view rest = bad;
    std::string digits;
    EXPECT_FALSE(take_digits(rest, digits)) << bad;
  }
}

TEST(TextTest, CaseMappingAgreesWithTheInterpreterOnEveryByte) {
  std::string all;
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = byte(b);
    all.push_back(c);
    EXPECT_EQ(ascii_lower(c), kLower[b] == 'v' ? byte(b + 32) : c);
    EXPECT_EQ(ascii_upper(c), kUpper[b] == '^' ? byte(b - 32) : c);
    EXPECT_TRUE(ascii_iequals(std::string(1, c), std::string(1, ascii_upper(c))));
    EXPECT_TRUE(ascii_iequals(std::string(1, c), std::string(1, ascii_lower(c))));
  }
  const std::string lower = ascii_lower(all), upper = ascii_upper(all);
  ASSERT_EQ(lower.size(), 256u);
  ASSERT_EQ(upper.size(), 256u);
  for (std::size_t b = 0; b < 256; ++b) {
    EXPECT_EQ(lower[b], ascii_lower(all[b]));
    EXPECT_EQ(upper[b], ascii_upper(all[b]));
  }
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("chunked", "chunke"));
  EXPECT_FALSE(ascii_iequals("\xc9", "\xe9"));  // Latin-1 letters have no case here
  EXPECT_FALSE(ascii_iequals("@", "`"));         // 0x40 and 0x60 differ by 32 but are no letters
}

TEST(TextTest, HexDigitsAgreeWithFromhexOnEveryByte) {
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const int expected = kHexDigit[b] == '-' ? -1 : detail::hex_digit(kHexDigit[b]);
    EXPECT_EQ(hex_digit(byte(b)), expected);
  }
  EXPECT_EQ(hex_digit('F'), 15);
  EXPECT_EQ(hex_digit('a'), 10);
}

}  // namespace
}  // namespace plovix::detail
