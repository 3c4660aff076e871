/*
 * Implements the route-pattern matching and the Python-style conversions declared in routes.h.
 * Patterns and paths are both cut into non-empty segments by segments(). match_pattern compares
 * the segments position by position. extract_params pairs them, reparses each placeholder with
 * parse_param_spec and converts the path segment through convert_param into to_int, to_float,
 * to_bool or a copied string. Float text is checked against the grammar here and collected into a
 * plain number string for strtod in the C locale. The runners drain a Generator directly, or an
 * AsyncGenerator through await_in_sync on a fresh loop.
 */
#include "plovix/routes.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <locale.h>

#include "plovix/parser.h"
#include "plovix/text.h"

namespace plovix {
namespace {

using detail::ascii_iequals;
using detail::is_digit;
using detail::is_int_space;
using detail::is_str_space;
using detail::strip;
using detail::take_digits;

// The first byte must be '{' and the last '}', so "{}" counts but a lone "{" does not, and text
// outside the braces, as in "x{y}", makes the segment literal.
bool is_placeholder(std::string_view segment) {
  return !segment.empty() && segment.front() == '{' && segment.back() == '}';
}

// The non-empty pieces of `text` split at every "/".
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> result;
  // Each round takes the text before the next "/" and drops it with the slash; empty pieces from
  // leading, doubled or trailing slashes are skipped, so "//a//b/" gives {"a", "b"} and "/" gives
  // nothing.
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string_view piece = text.substr(0, slash);
    if (!piece.empty()) result.push_back(piece);
    // With no slash left, the last piece was the whole rest; without this break,
    // remove_prefix(npos + 1) would wrap to 0 and loop forever.
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return result;
}

// The "C" locale, so that strtod reads "." whatever the process locale is.
locale_t c_locale() {
  // Made once, on first use; newlocale yields null on failure, and to_float then falls back to
  // plain strtod.
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

[[noreturn]] void bad_float(std::string_view text) {
  throw std::invalid_argument("could not convert string to float: " + py_repr(text));
}

}  // namespace

std::string_view type_name(ParamType type) noexcept {
  switch (type) {
    case ParamType::kInt:
      return "int";
    case ParamType::kStr:
      return "str";
    case ParamType::kFloat:
      return "float";
    case ParamType::kBool:
      return "bool";
  }
  return "?";
}

std::string py_repr(std::string_view text) { return text_repr(text); }

long long to_int(std::string_view text) {
  const std::optional<detail::IntLiteral> literal = detail::parse_int(text);
  if (!literal) throw std::invalid_argument(detail::invalid_int_message(text));
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // A negative value may reach one above LLONG_MAX: "-9223372036854775808" has magnitude kMax + 1
  // and passes, while the same digits without "-" throw; a set overflow flag is refused whatever
  // the magnitude.
  if (literal->overflow || literal->magnitude > kMax + (literal->negative ? 1 : 0)) {
    throw std::invalid_argument("int() result out of 64-bit range: " + py_repr(text));
  }
  if (!literal->negative) return static_cast<long long>(literal->magnitude);
  // kMax + 1 cannot be negated as a long long, so the minimum is returned directly; every smaller
  // magnitude negates without overflow.
  if (literal->magnitude == kMax + 1) return std::numeric_limits<long long>::min();
  return -static_cast<long long>(literal->magnitude);
}

double to_float(std::string_view text) {
  // Only int whitespace is stripped, so "\x1c" or "\x1f", which str.strip would remove, leave
  // bytes that make the text invalid.
  std::string_view s = strip(text, is_int_space);
  std::string number;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    number.push_back(s.front());
    s.remove_prefix(1);
  }
  const bool negative = !number.empty() && number.front() == '-';
  // The words are compared whole and without regard to case after the sign, so "infinit" or
  // "infinityy" miss here and then fail the digit checks below.
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(s, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  bool int_digits = !s.empty() && is_digit(s.front());
  if (int_digits && !take_digits(s, number)) bad_float(text);
  bool frac_digits = false;
  if (!s.empty() && s.front() == '.') {
    number.push_back('.');
    s.remove_prefix(1);
    // Only a digit right after "." starts a fraction, so in "1._5" the "_5" is left over and
    // refused by the emptiness check.
    frac_digits = !s.empty() && is_digit(s.front());
    if (frac_digits && !take_digits(s, number)) bad_float(text);
  }
  // At least one mantissa digit is required; this refuses "", ".", "+", "e5" and "_1".
  if (!int_digits && !frac_digits) bad_float(text);
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    number.push_back('e');
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      number.push_back(s.front());
      s.remove_prefix(1);
    }
    if (!take_digits(s, number)) bad_float(text);
  }
  // Anything left over, such as the ".3" of "1.2.3" or " e5" of "1 e5", refuses the text.
  if (!s.empty()) bad_float(text);
  // `number` is now plain decimal syntax that strtod reads whole; it rounds correctly and
  // gives +-HUGE_VAL (inf) on overflow and the rounded (sub)normal or zero on underflow.
  char* end = nullptr;
  locale_t c = c_locale();
  // With the C locale "." is the decimal point; the plain strtod fallback depends on the process
  // locale.
  double value = c != nullptr ? ::strtod_l(number.c_str(), &end, c) : std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) bad_float(text);
  return value;
}

// A segment produced by segments() is never empty, so a bool parameter from extract_params is
// always true.
bool to_bool(std::string_view text) noexcept { return !text.empty(); }

ParamValue convert_param(ParamType type, std::string_view text) {
  switch (type) {
    case ParamType::kInt:
      return to_int(text);
    case ParamType::kFloat:
      return to_float(text);
    case ParamType::kBool:
      return to_bool(text);
    case ParamType::kStr:
      break;
  }
  return std::string(text);
}

std::pair<std::string, ParamType> parse_param_spec(std::string_view param) {
  std::string_view stripped = strip(param, is_str_space);
  if (!(stripped.starts_with('{') && stripped.ends_with('}'))) {  // so at least 2 characters
    throw std::invalid_argument("Invalid parameter specification: " + std::string(stripped));
  }
  std::string_view inner = stripped.substr(1, stripped.size() - 2);
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos) {
    return {std::string(strip(inner, is_str_space)), ParamType::kStr};
  }
  // Only the type is stripped; the name before the first colon keeps its spaces, so "{ name :int}"
  // yields " name ", and "{a:b:c}" fails with type "b:c".
  std::string_view type = strip(inner.substr(colon + 1), is_str_space);
  for (ParamType t : {ParamType::kInt, ParamType::kStr, ParamType::kFloat, ParamType::kBool}) {
    if (type == type_name(t)) return {std::string(inner.substr(0, colon)), t};
  }
  throw std::invalid_argument("Unknown type: " + std::string(type));
}

namespace detail {

ParamSpec _parse_path_params(std::string_view pattern) {
  ParamSpec specs;
  for (std::string_view piece : segments(pattern)) {
    if (is_placeholder(piece)) specs.push_back(parse_param_spec(piece));
  }
  return specs;
}

// params must not be empty; a std::map begins at its smallest key, so with "x" and "y" the message
// names 'x'.
void throw_unexpected_parameter(const Params& params) {
  throw std::invalid_argument("handler() got an unexpected keyword argument '" +
                              params.begin()->first + "'");
}

}  // namespace detail

bool match_pattern(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> want = segments(pattern);
  std::vector<std::string_view> have = segments(path);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != have[i] && !is_placeholder(want[i])) return false;
  }
  return true;
}

Params extract_params(std::string_view pattern, std::string_view path,
                      [[maybe_unused]] const ParamSpec& param_specs) {
  std::vector<std::string_view> want = segments(pattern);
  std::vector<std::string_view> have = segments(path);
  Params params;
  // The loop stops at the shorter list and never compares literal segments, so "/a/{x}" with
  // "/b/1" still yields x = "1".
  for (size_t i = 0; i < want.size() && i < have.size(); ++i) {
    if (!is_placeholder(want[i])) continue;
    // Parsed outside the try, so an unknown type name propagates as is, with no nested cause.
    auto [name, type] = parse_param_spec(want[i]);
    try {
      params.insert_or_assign(name, convert_param(type, have[i]));
    } catch (const std::invalid_argument&) {
      std::throw_with_nested(std::invalid_argument("Invalid value for parameter " + name + ": " +
                                                   std::string(have[i])));
    }
  }
  return params;
}

void consume_generator(Generator gen) {
  while (gen.next()) {
  }
}

void consume_async_generator(AsyncGenerator gen) {
  // A lambda rather than a free function: see the compiler notes in async.h.
  auto fn = [](AsyncGenerator gen) -> Task<void> {
    for (;;) {
      bool more = co_await gen.next();
      if (!more) break;
    }
  };
  await_in_sync(fn(std::move(gen)));
}

}  // namespace plovix
