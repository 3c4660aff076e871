// Byte-level text rules of a host interpreter, for the places where plovix reads or writes text
// as that interpreter would: whitespace, ASCII letter case, hex digits and int() of decimal text.
//
// Two whitespace sets, because the interpreter has two:
//   is_int_space   " \t\n\v\f\r": what int() and float() skip around a number, what the byte
//                  methods (bytes.isspace(), bytes.strip(), bytes.fromhex()) treat as space;
//   is_str_space   the above and \x1c-\x1f: what str.isspace() and str.strip() treat as space.
// So int("12\x1c") fails although "12\x1c".strip() is "12". Bytes above 0x7F are never space,
// digit or letter here: every caller reads bytes or 7-bit ASCII text (a UTF-8 sequence such as
// U+00A0 is not taken for a space).
//
//   strip(" {id} \x1c", is_str_space)   -> "{id}"
//   parse_int(" -1_000\n")              -> IntLiteral{.negative = true, .magnitude = 1000}
//   parse_int("12\x1c")                 -> nullopt
//   ascii_lower("Content-Length")       -> "content-length"
//
// Thread safety: stateless functions; any thread, any time.
#ifndef PLOVIX_TEXT_H_
#define PLOVIX_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace plovix::detail {

// " \t\n\v\f\r": bytes.isspace(); what int() and float() skip around a number.
constexpr bool is_int_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// str.isspace() of an ASCII character: is_int_space and the separators \x1c-\x1f.
constexpr bool is_str_space(char c) { return is_int_space(c) || (c >= '\x1c' && c <= '\x1f'); }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` without the leading and trailing bytes for which `space` is true.
std::string_view strip(std::string_view text, bool (*space)(char));

// ASCII case mapping: only A-Z and a-z change; every other byte stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal but for the letter case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hex digit (0-9, a-f, A-F), else -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Consumes a run of decimal digits with single "_" between two digits from the front of `s`,
// appending the digits (without the "_") to `out`. Returns false when `s` does not start with
// a digit or an "_" is not followed by a digit (then `s` and `out` are partly consumed).
[[nodiscard]] bool take_digits(std::string_view& s, std::string& out);

// A decimal integer literal as int() reads it.
struct IntLiteral {
  bool negative = false;
  // The absolute value, or ULLONG_MAX with `overflow` set when it does not fit.
  unsigned long long magnitude = 0;
  bool overflow = false;
};

// int(text) in base 10 for bytes or ASCII text: is_int_space bytes around it are skipped, then
// an optional "+" or "-", then digits with single "_" between two digits (leading zeros
// allowed). nullopt for anything else, \x1c-\x1f around the digits included.
[[nodiscard]] std::optional<IntLiteral> parse_int(std::string_view text);

// The message int() fails with on `text`: "invalid literal for int() with base 10: " and the
// text's repr, cut at 200 characters as the interpreter cuts it.
std::string invalid_int_message(std::string_view text);

}  // namespace plovix::detail

#endif  // PLOVIX_TEXT_H_
