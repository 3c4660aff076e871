/*
 * Implements the byte-level text helpers: trimming with a caller-chosen space predicate, ASCII
 * case mapping, case-blind comparison and int() parsing, where parse_int strips, takes one sign,
 * lets take_digits collect the digits, then builds the value, saturating on overflow.
 */
#include "plovix/text.h"

#include <limits>

#include "plovix/parser.h"

namespace plovix::detail {

std::string_view strip(std::string_view text, bool (*space)(char)) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool take_digits(std::string_view& s, std::string& out) {
  if (s.empty() || !is_digit(s.front())) return false;
  while (!s.empty()) {
    if (is_digit(s.front())) {
      out.push_back(s.front());
      s.remove_prefix(1);
    } else if (s.front() == '_') {
      // A "_" counts only with a digit right after it, so "1__2" and "1_" fail here.
      if (s.size() < 2 || !is_digit(s[1])) return false;
      s.remove_prefix(1);
    } else {
      break;
    }
  }
  return true;
}

std::optional<IntLiteral> parse_int(std::string_view text) {
  std::string_view s = strip(text, is_int_space);
  IntLiteral literal;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    literal.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  // Anything left after the digits, such as "\x1c" in "12\x1c", rejects the text.
  if (!take_digits(s, digits) || !s.empty()) return std::nullopt;
  constexpr unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
  for (const char d : digits) {
    const auto digit = static_cast<unsigned long long>(d - '0');
    // Tests magnitude * 10 + digit > kMax without overflowing: at 1844674407370955161 with digit
    // 6, (kMax - 6) / 10 is 1844674407370955160, so it saturates; digit 5 still fits, giving kMax.
    if (literal.magnitude > (kMax - digit) / 10) {
      literal.magnitude = kMax;
      literal.overflow = true;
      break;
    }
    literal.magnitude = literal.magnitude * 10 + digit;
  }
  return literal;
}

std::string invalid_int_message(std::string_view text) {
  std::string repr = text_repr(text);
  // The repr is cut to 200 bytes with no ellipsis.
  if (repr.size() > 200) repr.resize(200);
  return "invalid literal for int() with base 10: " + repr;
}

}  // namespace plovix::detail
