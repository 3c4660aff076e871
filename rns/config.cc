/*
 * Parses INI-style configuration text into a tree of ConfigSections and reads typed settings out
 * of it. Config::parse splits the text into lines and matches each against fixed regular
 * expressions as either a section header, whose bracket count sets its nesting, or a key = value
 * line; a value can be a string, a comma list or a triple-quoted block that takes the following
 * lines. Each section keeps its keys and subsections in file order, and each subsection points
 * back to its parent. References of the form %(name)s are resolved only when a value is read, by
 * searching outward through the enclosing sections, and the as_ and _value accessors convert with
 * int, float and bool rules shaped after Python's. reticulum_config and interface_definitions read
 * the known keys of the parsed tree into plain structs.
 */
#include "rns/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "rns/atomic_file.h"
#include "rns/hex.h"
#include "rns/log.h"

namespace rns {

namespace {

// Lines longer than 64 KiB are refused before any regular expression runs on them.
constexpr std::size_t kMaxLine = 64 * 1024;

// The C-locale whitespace set, tested directly so the result does not depend on the current
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The regular expressions of the reference's config parser (ConfigObj 5.0.9), in ECMAScript
// form. Its "empty value" alternative is only allowed when not preceded by a comma; dropping that
// condition changes no outcome, since such a match is discarded later either way.
struct Patterns {
  // Captures the indentation, the key (quoted, or unquoted and not beginning with a quote or '='),
  // and everything after the first '=' that follows the key.
  std::regex keyword{R"re(^(\s*)((?:".*?")|(?:'.*?')|(?:[^'"=].*?))\s*=\s*(.*)$)re"};
  // Group 2 is the run of opening brackets and group 4 the run of closing ones; Config::parse
  // compares their bracket counts to get the depth.
  std::regex section{R"re(^(\s*)((?:\[\s*)+)((?:"\s*\S.*?\s*")|(?:'\s*\S.*?\s*')|(?:[^'"\s].*?))((?:\s*\])+)\s*(#.*)?$)re"};
  // Group 1 is the run of items that each end in a comma, group 2 the optional last item, and
  // group 3 a lone comma, which stands for an empty list.
  std::regex value{
      R"re(^(?:(?:((?:(?:(?:".*?")|(?:'.*?')|(?:[^'",#][^,#]*?))\s*,\s*)*)((?:".*?")|(?:'.*?')|(?:[^'",#\s][^,]*?)|(?:))?)|(,))\s*(#.*)?$)re"};
  // Applied repeatedly over group 1 of the value pattern, each match yields one item without its
  // trailing comma.
  std::regex list_item{R"re(((?:".*?")|(?:'.*?')|(?:[^'",#]?.*?))\s*,\s*)re"};
  std::regex single_line_single{R"re(^'''(.*?)'''\s*(#.*)?$)re"};
  std::regex single_line_double{R"re(^"""(.*?)"""\s*(#.*)?$)re"};
  std::regex multi_line_single{R"re(^(.*?)'''\s*(#.*)?$)re"};
  std::regex multi_line_double{R"re(^(.*?)"""\s*(#.*)?$)re"};
};

const Patterns& patterns() {
  // Built once on first use, so every later parse reuses the same compiled expressions.
  static const Patterns p;
  return p;
}

struct ParseFailure {
  std::string text;
};

// Drops one pair of matching outer quotes; a lone quote character becomes an empty string, and an
// empty value is an error.
std::string unquote(const std::string& value) {
  if (value.empty()) throw ParseFailure{"Parse error in value"};
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  if (value.size() == 1 && (value[0] == '"' || value[0] == '\'')) return "";
  return value;
}

ConfigValue handle_value(const std::string& value) {
  std::smatch m;
  if (!std::regex_match(value, m, patterns().value)) throw ParseFailure{"Parse error in value"};
  const bool has_list = m[1].matched;
  const std::string list_values = m[1].str();
  const bool has_single = m[2].matched;
  std::string single = m[2].str();
  const bool empty_list = m[3].matched;
  // A list part that matched without text, with no single value after it, is rejected.
  if (has_list && list_values.empty() && !has_single) throw ParseFailure{"Parse error in value"};
  if (empty_list) return std::vector<std::string>{};
  std::optional<std::string> last;
  if (has_single) {
    // With items before it, an empty last part means the line ended in a comma, as in "a, b,"
    // which gives ["a", "b"].
    if (!list_values.empty() && single.empty()) {
      last.reset();  // a trailing comma
    } else {
      // An empty value on its own is unquoted as "" so that "key =" gives an empty string.
      last = unquote(single.empty() ? std::string("\"\"") : single);
    }
  }
  // Without list items the value is a plain string: "x" gives "x", while "a, b" goes on below and
  // gives ["a", "b"].
  if (list_values.empty()) return last.value_or("");
  std::vector<std::string> items;
  for (std::sregex_iterator it(list_values.begin(), list_values.end(), patterns().list_item), end; it != end; ++it) {
    items.push_back(unquote((*it)[1].str()));
  }
  if (last) items.push_back(*last);
  return items;
}

// A value in triple quotes, possibly over several lines; advances index past the closing line.
std::string multiline(const std::string& value, const std::vector<std::string>& lines, std::size_t& index) {
  // The first three characters are the opening triple quote, and the same kind must close the
  // value.
  const std::string quote = value.substr(0, 3);
  const bool single = quote == "'''";
  const std::regex& one_line = single ? patterns().single_line_single : patterns().single_line_double;
  const std::regex& last_line = single ? patterns().multi_line_single : patterns().multi_line_double;
  std::smatch m;
  if (std::regex_match(value, m, one_line)) return m[1].str();
  std::string result = value.substr(3);
  // A closing quote on the first line with anything other than a comment after it is an error.
  if (result.find(quote) != std::string::npos) throw ParseFailure{"Parse error in multiline value"};
  std::string line;
  for (;;) {
    // Running out of lines before the closing quote is an error.
    if (index + 1 >= lines.size()) throw ParseFailure{"Parse error in multiline value"};
    line = lines[++index];
    // The line breaks are kept: 'a = """x', 'y', 'z"""' gives "x\ny\nz", and index is left on the
    // "z" line.
    result += '\n';
    if (line.find(quote) == std::string::npos) {
      result += line;
    } else {
      break;
    }
  }
  // The closing line may carry only whitespace and a comment after the quote.
  if (!std::regex_match(line, m, last_line)) throw ParseFailure{"Parse error in multiline value"};
  return result + m[1].str();
}

bool bool_of(const std::string& text) {
  std::string word = lower(text);
  if (word == "yes" || word == "on" || word == "1" || word == "true") return true;
  if (word == "no" || word == "off" || word == "0" || word == "false") return false;
  // Matching is case-insensitive, so "Yes", "ON" and "False" are accepted; any other word throws.
  throw ConfigError("Value \"" + text + "\" is neither True nor False");
}

// Removes the '_' of a digit group; false when one is not between two digits.
bool strip_underscores(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Each '_' needs a digit on both sides: "1_000" gives "1000", while "_1", "1_" and "1__0"
      // are refused.
      if (i == 0 || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        return false;
      }
      continue;
    }
    out += s[i];
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<long long> parse_python_int(std::string_view text) {
  // Whitespace around the number is allowed, and one sign may come before the digits.
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string digits;
  if (!strip_underscores(s, digits) || digits.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Refuses any value that would overflow unsigned long long before the next digit is added.
    if (value > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  const auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // The negative range reaches one further than the positive, so "-9223372036854775808" gives
    // LLONG_MIN without negating an out-of-range positive.
    if (value > max + 1) return std::nullopt;
    return value == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  }
  if (value > max) return std::nullopt;
  return static_cast<long long>(value);
}

std::optional<double> parse_python_float(std::string_view text) {
  std::string_view s = strip(text);
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string word = lower(body);
  // "inf", "infinity" and "nan" are matched case-insensitively after the sign and before any
  // underscore handling.
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  std::string clean;
  if (!strip_underscores(body, clean) || clean.empty()) return std::nullopt;
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0, mantissa_digits = 0;
  while (i < clean.size() && std::isdigit(static_cast<unsigned char>(clean[i]))) ++i, ++mantissa_digits;
  if (i < clean.size() && clean[i] == '.') {
    ++i;
    while (i < clean.size() && std::isdigit(static_cast<unsigned char>(clean[i]))) ++i, ++mantissa_digits;
  }
  // Either side of the point may be empty but not both: ".5" and "5." parse, "." does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < clean.size() && (clean[i] == 'e' || clean[i] == 'E')) {
    ++i;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < clean.size() && std::isdigit(static_cast<unsigned char>(clean[i]))) ++i, ++exp_digits;
    // An 'e' must be followed by at least one digit, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing characters of any kind make the whole text invalid.
  if (i != clean.size()) return std::nullopt;
  std::istringstream in(clean);
  // The classic locale keeps '.' as the decimal point whatever the global locale is.
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  if (in.fail() && !std::isinf(value)) {
    // Out of range: Python gives inf (or 0 for underflow).
    value = clean.find_first_of("eE") != std::string::npos && clean.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
  }
  return negative ? -value : value;
}

// ---------------------------------------------------------------------------------------------
// ConfigSection

ConfigSection::ConfigSection(std::string name, int depth, const ConfigSection* parent)
    : _name(std::move(name)), _depth(depth), _parent(parent) {}

std::vector<std::string> ConfigSection::keys() const {
  std::vector<std::string> out;
  // Keys come out in the order they were added.
  for (const auto& e : _values) out.push_back(e.key);
  return out;
}

std::vector<std::string> ConfigSection::section_names() const {
  std::vector<std::string> out;
  for (const auto& s : _sections) out.push_back(s->name());
  return out;
}

// A linear search that returns the first entry with this key, without interpolation.
const ConfigValue* ConfigSection::raw(std::string_view key) const {
  for (const auto& e : _values) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

bool ConfigSection::has(std::string_view key) const { return raw(key) != nullptr; }
bool ConfigSection::has_section(std::string_view name) const { return section(name) != nullptr; }

const ConfigSection* ConfigSection::section(std::string_view name) const {
  for (const auto& s : _sections) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

void ConfigSection::add_value(std::string key, ConfigValue value) {
  _values.push_back(Entry{std::move(key), std::move(value)});
}

ConfigSection& ConfigSection::add_section(std::string name) {
  // Subsections are held through unique_ptr, so pointers to them stay valid while the vector
  // grows, for as long as the Config lives.
  _sections.push_back(std::make_unique<ConfigSection>(std::move(name), _depth + 1, this));
  return *_sections.back();
}

// Looks key up for %(key)s: this section, its DEFAULT subsection, then each enclosing section
// and its DEFAULT subsection.
const std::string* ConfigSection::lookup_for_interpolation(const std::string& key, const ConfigSection** found) const {
  for (const ConfigSection* s = this; s != nullptr; s = s->_parent) {
    const ConfigSection* candidates[] = {s, s->section("DEFAULT")};
    for (const ConfigSection* c : candidates) {
      if (c == nullptr) continue;
      // The first section in the search order that has the key decides, even if a section further
      // out also has it.
      if (const ConfigValue* v = c->raw(key)) {
        if (const auto* text = std::get_if<std::string>(v)) {
          *found = c;
          return text;
        }
        // Only strings can be substituted; finding a list under the name throws instead of
        // searching further out.
        throw ConfigError("Cannot interpolate the list value \"" + key + "\"");
      }
    }
  }
  return nullptr;
}

std::string ConfigSection::interpolate(const std::string& key, const std::string& text, int depth) const {
  if (text.find('%') == std::string::npos) return text;
  // Each nested reference adds one level, so a value that refers back to itself throws after 32
  // levels.
  if (depth > 32) throw ConfigError("interpolation loop detected in value \"" + key + "\".");
  std::string value = text;
  std::size_t search = 0;
  for (;;) {
    std::size_t start = value.find("%(", search);
    if (start == std::string::npos) break;
    std::size_t close = value.find(')', start + 2);
    if (close == std::string::npos) break;
    // A "%(" whose closing ')' is not followed by 's' is left as it is, and the scan resumes one
    // character further on.
    if (close + 1 >= value.size() || value[close + 1] != 's') {
      search = start + 1;
      continue;
    }
    std::string name = value.substr(start + 2, close - start - 2);
    const ConfigSection* where = nullptr;
    const std::string* found = lookup_for_interpolation(name, &where);
    if (found == nullptr) throw ConfigError("missing option \"" + name + "\" in interpolation.");
    // The substituted text is resolved from this section again, not from the section where the
    // name was found.
    std::string replacement = interpolate(name, *found, depth + 1);
    value = value.substr(0, start) + replacement + value.substr(close + 2);
    // The scan resumes after the inserted text; with b = "y", the value "%(b)s/x" becomes "y/x".
    search = start + replacement.size();
  }
  return value;
}

std::optional<ConfigValue> ConfigSection::value(std::string_view key) const {
  const ConfigValue* v = raw(key);
  if (v == nullptr) return std::nullopt;
  std::string k(key);
  if (const auto* text = std::get_if<std::string>(v)) return ConfigValue(interpolate(k, *text, 0));
  std::vector<std::string> items;
  // Each list item is interpolated on its own.
  for (const auto& item : std::get<std::vector<std::string>>(*v)) items.push_back(interpolate(k, item, 0));
  return ConfigValue(std::move(items));
}

std::optional<std::string> ConfigSection::get(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*v)) return std::move(*text);
  // Asking for a string where the value is a list throws.
  throw ConfigError("The value of \"" + std::string(key) + "\" is a list");
}

std::string ConfigSection::get_or(std::string_view key, std::string fallback) const {
  auto v = get(key);
  return v ? *v : std::move(fallback);
}

bool ConfigSection::as_bool(std::string_view key) const {
  auto v = get(key);
  if (!v) throw ConfigError("No value for \"" + std::string(key) + "\"");
  return bool_of(*v);
}

long long ConfigSection::as_int(std::string_view key) const {
  auto v = get(key);
  if (!v) throw ConfigError("No value for \"" + std::string(key) + "\"");
  auto n = parse_python_int(*v);
  if (!n) throw ConfigError("invalid literal for int() with base 10: '" + *v + "'");
  return *n;
}

double ConfigSection::as_float(std::string_view key) const {
  auto v = get(key);
  if (!v) throw ConfigError("No value for \"" + std::string(key) + "\"");
  auto n = parse_python_float(*v);
  if (!n) throw ConfigError("could not convert string to float: '" + *v + "'");
  return *n;
}

std::vector<std::string> ConfigSection::as_list(std::string_view key) const {
  auto v = value(key);
  if (!v) return {};
  // A single string becomes a one-item list; a missing key gives an empty list.
  if (auto* text = std::get_if<std::string>(&*v)) return {std::move(*text)};
  return std::get<std::vector<std::string>>(std::move(*v));
}

std::optional<bool> ConfigSection::bool_value(std::string_view key) const {
  // Only a missing key gives nullopt; a present value that does not convert still throws.
  if (!has(key)) return std::nullopt;
  return as_bool(key);
}

std::optional<long long> ConfigSection::int_value(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return as_int(key);
}

std::optional<double> ConfigSection::float_value(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return as_float(key);
}

// ---------------------------------------------------------------------------------------------
// Config

Config::Config() : _root(std::make_unique<ConfigSection>("", 0, nullptr)) {}

Config Config::parse(std::string_view text) {
  // Drops a UTF-8 byte order mark at the start.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> lines;
  // The "<=" makes text that ends in a newline produce one trailing empty line, removed below;
  // "a=1\n" gives just ["a=1"].
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    // Lines ending in CRLF lose the '\r', so the patterns see the same text as for LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  Config config;
  ConfigSection* current = config._root.get();
  const Patterns& p = patterns();
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    std::string_view sline = strip(line);
    // Blank lines and comment lines are skipped before the length check.
    if (sline.empty() || sline.front() == '#') continue;
    auto fail = [&](const std::string& what) {
      // index is captured by reference, so after a multiline value the reported line is the last
      // one read.
      return ConfigError(what + " at line " + std::to_string(index + 1) + ".");
    };
    if (line.size() > kMaxLine) throw fail("Line too long");
    try {
      std::smatch m;
      if (std::regex_match(line, m, p.section)) {
        const std::string open = m[2].str(), close = m[4].str();
        const int depth = static_cast<int>(std::count(open.begin(), open.end(), '['));
        if (depth != static_cast<int>(std::count(close.begin(), close.end(), ']'))) {
          throw ParseFailure{"Cannot compute the section depth"};
        }
        ConfigSection* parent;
        // A shallower header walks up from the current section: after "[a]" and "[[b]]", "[c]"
        // (depth 1) climbs from b to a and is added to a's parent, the root.
        if (depth < current->depth()) {
          ConfigSection* s = current;
          while (depth < s->depth()) s = const_cast<ConfigSection*>(s->parent());
          if (s->depth() != depth || s->parent() == nullptr) throw ParseFailure{"Cannot compute nesting level"};
          parent = const_cast<ConfigSection*>(s->parent());
        } else if (depth == current->depth()) {
          // A header at the current depth is added as a sibling of the current section.
          parent = const_cast<ConfigSection*>(current->parent());
        } else if (depth == current->depth() + 1) {
          parent = current;
        } else {
          // A header may go at most one level deeper than the current section, so "[a]" followed
          // by "[[[b]]]" fails.
          throw ParseFailure{"Section too nested"};
        }
        std::string name = unquote(m[3].str());
        // A name the parent already contains is refused.
        if (parent->contains(name)) throw ParseFailure{"Duplicate section name"};
        current = &parent->add_section(std::move(name));
        continue;
      }
      if (!std::regex_match(line, m, p.keyword)) {
        throw ParseFailure{"Invalid line ('" + line + "') (matched as neither section nor keyword)"};
      }
      std::string value_text = m[3].str();
      std::string key = unquote(m[2].str());
      ConfigValue value;
      // A value that starts with three quotes may run over several lines; multiline moves index
      // past them.
      if (value_text.rfind("\"\"\"", 0) == 0 || value_text.rfind("'''", 0) == 0) {
        value = multiline(value_text, lines, index);
      } else {
        value = handle_value(value_text);
      }
      if (current->contains(key)) throw ParseFailure{"Duplicate keyword name"};
      current->add_value(std::move(key), std::move(value));
    } catch (const ParseFailure& failure) {
      throw fail(failure.text);
    } catch (const std::regex_error&) {
      throw fail("Line too complex");
    }
  }
  return config;
}

Config Config::load(const std::string& path) {
  // A directory opened as a stream reads as an empty file, which would parse as a config of
  // defaults: read_file refuses it, and anything else that is not a regular file.
  std::string why;
  // No size limit; on failure read_file fills in why.
  std::optional<std::string> text = read_file(path, std::numeric_limits<size_t>::max(), &why);
  if (!text) throw ConfigError("Could not read the configuration at " + path + ": " + why);
  return parse(*text);
}

// ---------------------------------------------------------------------------------------------

std::string default_config_text() {
  // A config that Config::parse accepts, with [reticulum] and [logging] settings and one
  // subsection under [interfaces]; most options are present only as comments.
  return R"(# Reticulum configuration, written because no configuration existed.
# Only the essential settings are active below; edit this file to add
# interfaces or change settings, then restart the programs using it.


[reticulum]

# Transport: route traffic, pass announces and answer path requests
# for other peers. Suited to stationary, always-on systems only.

enable_transport = False


# The first program to start the stack becomes the shared instance:
# it opens the configured interfaces, and later programs on the same
# system reach the network through it over a local socket.

share_instance = Yes


# Separate shared instances on one system need different names
# (used for the local domain socket where the platform has them).

instance_name = default


# Where domain sockets are not available, instances are told apart by
# their TCP ports instead:

# shared_instance_port = 37428
# instance_control_port = 37429


# Use TCP for the shared instance even where domain sockets exist:

# shared_instance_type = tcp


# Collect interface information that transport instances publish:

# discover_interfaces = No


# Exit at once when an interface fails beyond recovery (for example
# when its device disappears):

# panic_on_interface_error = No


# Filter announces with blackhole lists published by these identities:

# blackhole_sources = 521c87a83afb8f29e4455e77930b973b


[logging]
# Log levels, 0 to 8:
#   0 critical   1 error     2 warning   3 notice   4 info (default)
#   5 verbose    6 debug     7 pathing   8 extreme

loglevel = 4


# The interfaces the stack communicates over. Each [[subsection]] is
# one interface, named by its header.

[interfaces]

  # Finds other Reticulum nodes on the local network segments over
  # link-local IPv6 multicast; needs no routers or DHCP.

  [[Default Interface]]
    type = AutoInterface
    enabled = Yes
)";
}

ReticulumConfig reticulum_config(const Config& config) {
  ReticulumConfig out;
  if (const ConfigSection* logging = config.section("logging")) {
    // Out-of-range levels are clamped to 0 to 8: 12 becomes 8 and -1 becomes 0.
    if (auto level = logging->int_value("loglevel")) out.loglevel = static_cast<int>(std::clamp<long long>(*level, 0, 8));
    if (auto stamps = logging->bool_value("logtimestamps")) out.logtimestamps = *stamps;
  }
  const ConfigSection* r = config.section("reticulum");
  if (r == nullptr) return out;
  auto port = [&](std::string_view key, uint16_t fallback) -> uint16_t {
    auto v = r->int_value(key);
    if (!v) return fallback;
    // A port outside 0 to 65535 throws; a missing key keeps the default.
    if (*v < 0 || *v > 65535) throw ConfigError("Invalid port for \"" + std::string(key) + "\"");
    return static_cast<uint16_t>(*v);
  };
  if (auto v = r->bool_value("share_instance")) out.share_instance = *v;
  if (auto v = r->get("instance_name")) out.instance_name = *v;
  if (auto v = r->get("shared_instance_type")) {
    std::string type = lower(*v);
    // Other type names are ignored, so the default stays.
    if (type == "tcp" || type == "unix") out.shared_instance_type = type;
  }
  out.shared_instance_port = port("shared_instance_port", out.shared_instance_port);
  out.instance_control_port = port("instance_control_port", out.instance_control_port);
  if (auto v = r->get("rpc_key")) {
    // Invalid hex leaves rpc_key empty, and the error is logged instead of thrown.
    out.rpc_key = from_hex(*v);
    if (!out.rpc_key) log("Invalid shared instance RPC key specified, falling back to default key", LOG_ERROR);
  }
  if (auto v = r->bool_value("enable_transport")) out.enable_transport = *v;
  if (auto v = r->bool_value("static_transport_identity")) out.static_transport_identity = *v;
  // Only "yes" changes anything: the default is on already.
  if (auto v = r->bool_value("link_mtu_discovery"); v && *v) out.link_mtu_discovery = true;
  if (auto v = r->bool_value("use_implicit_proof")) out.use_implicit_proof = *v;
  if (auto v = r->bool_value("panic_on_interface_error")) out.panic_on_interface_error = *v;
  return out;
}

namespace {

uint8_t mode_of(const std::string& word) {
  const std::string w = lower(word);
  if (w == "access_point" || w == "accesspoint" || w == "ap") return 0x03;
  if (w == "pointtopoint" || w == "ptp") return 0x02;
  if (w == "roaming") return 0x04;
  if (w == "boundary") return 0x05;
  if (w == "gateway" || w == "gw") return 0x06;
  if (w == "internal") return 0x07;
  // Unknown words map to the same value as "full" instead of failing.
  return 0x01;  // "full" and anything unknown
}

}  // namespace

std::vector<InterfaceDefinition> interface_definitions(const Config& config) {
  std::vector<InterfaceDefinition> out;
  const ConfigSection* interfaces = config.section("interfaces");
  if (interfaces == nullptr) return out;
  for (const auto& name : interfaces->section_names()) {
    // section_names lists only subsections that exist, so the lookup cannot return null here; the
    // pointer stored in d.section stays valid only while config lives.
    const ConfigSection& c = *interfaces->section(name);
    InterfaceDefinition d;
    d.name = name;
    d.section = &c;
    d.type = c.get_or("type", "");
    // interface_mode takes precedence when both keys are present.
    if (c.has("interface_mode")) d.mode = mode_of(*c.get("interface_mode"));
    else if (c.has("mode")) d.mode = mode_of(*c.get("mode"));
    // The size is given in bits and stored in bytes: 128 becomes 16; values below 8 are ignored.
    if (auto v = c.int_value("ifac_size"); v && *v >= 8) d.ifac_size = static_cast<std::size_t>(*v / 8);
    if (auto v = c.get("networkname"); v && !v->empty()) d.network_name = *v;
    // When both spellings are present, network_name wins because it is read last; passphrase and
    // pass_phrase work the same way.
    if (auto v = c.get("network_name"); v && !v->empty()) d.network_name = *v;
    if (auto v = c.get("passphrase"); v && !v->empty()) d.passphrase = *v;
    if (auto v = c.get("pass_phrase"); v && !v->empty()) d.passphrase = *v;
    if (auto v = c.bool_value("ingress_control")) d.ingress_control = *v;
    if (auto v = c.int_value("bitrate"); v && *v >= 5) d.bitrate = static_cast<uint64_t>(*v);
    if (auto v = c.int_value("announce_rate_target"); v && *v > 0) d.announce_rate_target = *v;
    if (auto v = c.int_value("announce_rate_grace"); v && *v >= 0) d.announce_rate_grace = *v;
    if (auto v = c.int_value("announce_rate_penalty"); v && *v >= 0) d.announce_rate_penalty = *v;
    // With a target set, a missing grace or penalty is set to 0 instead of staying unset.
    if (d.announce_rate_target && !d.announce_rate_grace) d.announce_rate_grace = 0;
    if (d.announce_rate_target && !d.announce_rate_penalty) d.announce_rate_penalty = 0;
    // A percentage in (0, 100] becomes a fraction: 50 becomes 0.5; other values are ignored.
    if (auto v = c.float_value("announce_cap"); v && *v > 0 && *v <= 100) d.announce_cap = *v / 100.0;
    // Only an explicit false changes the setting.
    if (auto v = c.bool_value("outgoing"); v && !*v) d.outgoing = false;
    // The interface is enabled if either key is true; an unparsable word in either key throws.
    d.enabled = (c.has("interface_enabled") && c.as_bool("interface_enabled")) ||
                (c.has("enabled") && c.as_bool("enabled"));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace rns
