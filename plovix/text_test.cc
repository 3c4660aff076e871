#include "plovix/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace plovix::detail {
namespace {

// What the host interpreter (python3) does with each byte, taken from it once. Each set lists
// the bytes that have the property; every other byte of 0x00-0xFF lacks it. The tests compare
// the helpers with these sets on every byte. Text sets cover the ASCII characters only: the
// callers never read a byte above 0x7F as a character (bytes, or text checked to be ASCII).

// int(bytes): skipped around a number, int(b + b"7" + b) == 7. python3 gives the same set for
// bytes.strip(), for what bytes.fromhex() skips, and for int() of the ASCII characters of a str.
constexpr std::string_view kIntSpace = "\t\n\v\f\r ";
// str.strip() of the ASCII characters: (c + "x" + c).strip() == "x".
constexpr std::string_view kStrSpace = "\t\n\v\f\r\x1c\x1d\x1e\x1f ";
// int(bytes([b])) succeeds for these only; the value is the position.
constexpr std::string_view kIntDigits = "0123456789";
// bytes.fromhex(chr(b) + "0") succeeds for these only; the value is the position, less 6 for
// the upper-case letters.
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
// bytes.lower() changes exactly kUpperLetters, each to b + 32; bytes.upper() changes exactly
// kLowerLetters, each to b - 32.
constexpr std::string_view kUpperLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";

char byte(std::size_t b) { return static_cast<char>(static_cast<unsigned char>(b)); }

bool in(std::string_view set, std::size_t b) { return set.find(byte(b)) != std::string_view::npos; }

TEST(TextTest, SpaceSetsAgreeWithTheInterpreterOnEveryByte) {
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(is_int_space(byte(b)), in(kIntSpace, b));
    EXPECT_EQ(is_str_space(byte(b)), in(kStrSpace, b));
  }
}

TEST(TextTest, StripRemovesOnlyItsSpacesFromBothEnds) {
  for (std::size_t b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string text = std::string(2, byte(b)) + "x" + byte(b);
    EXPECT_EQ(strip(text, is_int_space) == "x", in(kIntSpace, b));
    EXPECT_EQ(strip(text, is_str_space) == "x", in(kStrSpace, b));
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
    const std::size_t digit = kIntDigits.find(byte(b));
    if (digit == std::string_view::npos) {
      EXPECT_FALSE(single.has_value());
    } else {
      ASSERT_TRUE(single.has_value());
      EXPECT_EQ(single->magnitude, digit);
    }
    // Skipped around a number exactly when the interpreter skips it; a digit makes another
    // number and counts as not skipped.
    const std::optional<IntLiteral> around = parse_int(alone + "7" + alone);
    EXPECT_EQ(around.has_value() && around->magnitude == 7 && !around->negative,
              in(kIntSpace, b));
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
    EXPECT_EQ(ascii_lower(c), in(kUpperLetters, b) ? byte(b + 32) : c);
    EXPECT_EQ(ascii_upper(c), in(kLowerLetters, b) ? byte(b - 32) : c);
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
    const std::size_t at = kHexDigits.find(byte(b));
    const int expected =
        at == std::string_view::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
    EXPECT_EQ(hex_digit(byte(b)), expected);
  }
  EXPECT_EQ(hex_digit('F'), 15);
  EXPECT_EQ(hex_digit('a'), 10);
}

}  // namespace
}  // namespace plovix::detail
