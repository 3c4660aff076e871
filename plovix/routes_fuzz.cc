// libFuzzer target: route patterns and the int()/float() conversions on arbitrary text.
// The input is "pattern\npath". Nothing may crash or throw anything but std::invalid_argument,
// and these must hold:
//   - every pattern fits itself;
//   - a text that to_int() reads, to_float() reads too, as the same number (correctly
//     rounded), and the decimal form of the value reads back to the same value;
//   - the parameters extract_params() gives are named by the pattern's placeholders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "plovix/routes.h"

namespace {

void check_conversions(std::string_view text) {
  long long value = 0;
  try {
    value = plovix::to_int(text);
  } catch (const std::invalid_argument&) {
    try {
      (void)plovix::to_float(text);
    } catch (const std::invalid_argument&) {
    }
    return;
  }
  if (plovix::to_int(std::to_string(value)) != value) std::abort();
  if (plovix::to_float(text) != static_cast<double>(value)) std::abort();
}

void check_patterns(std::string_view pattern, std::string_view path) {
  if (!plovix::match_pattern(pattern, pattern)) std::abort();
  (void)plovix::match_pattern(pattern, path);
  std::set<std::string> names;
  bool specs_ok = true;
  try {
    for (const auto& [name, type] : plovix::detail::_parse_path_params(pattern)) names.insert(name);
  } catch (const std::invalid_argument&) {
    specs_ok = false;
  }
  try {
    plovix::Params params = plovix::extract_params(pattern, path, {});
    if (specs_ok) {
      for (const auto& [name, value] : params) {
        if (!names.contains(name)) std::abort();
      }
    }
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view pattern = input.substr(0, newline);
  std::string_view path = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  check_conversions(pattern);
  check_conversions(path);
  check_patterns(pattern, path);
  try {
    (void)plovix::parse_param_spec(pattern);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
