// The reference stack's configuration file: parser, the default file, and typed accessors.
//
//   rns::Config config = rns::Config::load(configdir + "/config");   // throws rns::ConfigError
//   rns::ReticulumConfig settings = rns::reticulum_config(config);
//   for (const auto& def : rns::interface_definitions(config)) {
//     if (!def.enabled) { rns::log("Skipping disabled interface \"" + def.name + "\"", rns::LOG_DEBUG); continue; }
//     ...
//   }
//
// The format is ConfigObj's, as the reference reads it:
//   [section]            a section; [[sub]] a subsection, [[[subsub]]] deeper; the number of
//                        brackets sets the depth and indentation is cosmetic
//   key = value          keys are case-sensitive; only '=' separates
//   # comment            whole-line, or after a value
//   a, b, c              an unquoted value with commas is a list; "a, b" in quotes is one string;
//                        "a," is a one-element list and "," an empty one
//   """...""" / '''...'''  triple quotes allow values over several lines
//   %(name)s             replaced by the value of name from the same section, its DEFAULT
//                        subsection, or the enclosing sections (looked up when read)
// Duplicate keys or sections, bad nesting and malformed lines are errors: the whole file is
// refused (the reference then exits).
//
// Booleans (as_bool, case-insensitive): yes/on/1/true and no/off/0/false; any other word is an
// error. Integers and floats read as Python's int() and float() read text.
//
// Thread safety: a Config is immutable after parsing; concurrent reads are safe.
#ifndef RNS_CONFIG_H_
#define RNS_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rns {

// A configuration that cannot be parsed, or a value of the wrong form. The message names the
// problem and, for parse errors, the line ("Duplicate keyword name at line 7.").
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value as written: one string, or a list of strings.
using ConfigValue = std::variant<std::string, std::vector<std::string>>;

class ConfigSection {
 public:
  ConfigSection(std::string name, int depth, const ConfigSection* parent);
  ConfigSection(const ConfigSection&) = delete;
  ConfigSection& operator=(const ConfigSection&) = delete;

  // The section's name (empty for the file's top level) and depth (0 for the top level).
  const std::string& name() const { return _name; }
  int depth() const { return _depth; }
  const ConfigSection* parent() const { return _parent; }

  // Value keys and subsection names, in file order.
  std::vector<std::string> keys() const;
  std::vector<std::string> section_names() const;
  // True if key names a value (has) or a subsection (has_section); contains is either, like
  // the reference's "key in section".
  bool has(std::string_view key) const;
  bool has_section(std::string_view name) const;
  bool contains(std::string_view key) const { return has(key) || has_section(key); }

  // The value of key with %(name)s replaced; nullopt when there is no such value. Throws
  // ConfigError for a missing or looping interpolation.
  std::optional<ConfigValue> value(std::string_view key) const;
  // The value as one string; nullopt when absent. Throws ConfigError when it is a list.
  std::optional<std::string> get(std::string_view key) const;
  // get() or fallback.
  std::string get_or(std::string_view key, std::string fallback) const;
  // Typed reads of a present value; throw ConfigError when the key is absent or the text is
  // not of the type (as_bool: "yes/on/1/true/no/off/0/false" in any case).
  bool as_bool(std::string_view key) const;
  long long as_int(std::string_view key) const;
  double as_float(std::string_view key) const;
  // A list as is; one string as a one-element list; absent: empty.
  std::vector<std::string> as_list(std::string_view key) const;
  // Optional forms: nullopt when the key is absent.
  std::optional<bool> bool_value(std::string_view key) const;
  std::optional<long long> int_value(std::string_view key) const;
  std::optional<double> float_value(std::string_view key) const;

  // The subsection called name, or nullptr.
  const ConfigSection* section(std::string_view name) const;

  // Used by the parser.
  void add_value(std::string key, ConfigValue value);
  ConfigSection& add_section(std::string name);

 private:
  struct Entry {
    std::string key;
    ConfigValue value;
  };
  const ConfigValue* raw(std::string_view key) const;
  std::string interpolate(const std::string& key, const std::string& text, int depth) const;
  const std::string* lookup_for_interpolation(const std::string& key, const ConfigSection** found) const;

  const std::string _name;
  const int _depth;
  const ConfigSection* const _parent;
  std::vector<Entry> _values;
  std::vector<std::unique_ptr<ConfigSection>> _sections;
};

class Config {
 public:
  // Parses text (UTF-8; a leading byte-order mark is skipped). Throws ConfigError.
  static Config parse(std::string_view text);
  // Reads and parses the file at path. Throws ConfigError when it cannot be parsed, and
  // "Could not read the configuration at PATH: REASON" when it cannot be read or is not a
  // regular file (a directory, a FIFO: never opened then).
  static Config load(const std::string& path);

  const ConfigSection& root() const { return *_root; }
  // A top-level section, or nullptr.
  const ConfigSection* section(std::string_view name) const { return _root->section(name); }

 private:
  Config();
  std::unique_ptr<ConfigSection> _root;  // never null
};

// The config file this stack writes when none exists. It sets what the reference's default
// sets ([reticulum] enable_transport = False, share_instance = Yes, instance_name = default;
// [logging] loglevel = 4; [[Default Interface]] type = AutoInterface, enabled = Yes) and
// lists the same optional keys commented out.
std::string default_config_text();

// The [reticulum] and [logging] settings this stack uses, with the reference's defaults.
struct ReticulumConfig {
  bool share_instance = true;
  std::string instance_name = "default";
  // "tcp" or "unix" when configured (case-insensitive); other words are ignored.
  std::optional<std::string> shared_instance_type;
  uint16_t shared_instance_port = 37428;
  uint16_t instance_control_port = 37429;
  // The RPC key bytes when rpc_key holds valid hex (otherwise an error is logged).
  std::optional<std::string> rpc_key;
  bool enable_transport = false;
  bool static_transport_identity = false;
  bool link_mtu_discovery = true;
  bool use_implicit_proof = true;
  bool panic_on_interface_error = false;
  // [logging] loglevel, clamped to 0..8; nullopt when absent (the stack then uses NOTICE).
  std::optional<int> loglevel;
  bool logtimestamps = true;
};
// Reads the settings; throws ConfigError for a value of the wrong form.
ReticulumConfig reticulum_config(const Config& config);

// One [[subsection]] of [interfaces], with the settings common to every interface type
// resolved as the reference resolves them.
struct InterfaceDefinition {
  std::string name;
  std::string type;   // empty when not given
  bool enabled = false;  // "enabled" or "interface_enabled" is true
  // All of the interface's keys, for the type-specific ones; points into the Config, which
  // must outlive it.
  const ConfigSection* section = nullptr;

  uint8_t mode = 0x01;            // Interface::MODE_*, from interface_mode or mode
  bool outgoing = true;           // false with "outgoing = no"
  std::optional<uint64_t> bitrate;      // configured bitrate, when >= 5
  std::optional<std::size_t> ifac_size; // bytes, when ifac_size (bits) is >= 8
  std::optional<std::string> network_name;  // network_name / networkname, when not empty
  std::optional<std::string> passphrase;    // passphrase / pass_phrase, when not empty
  double announce_cap = 0.02;     // a fraction; announce_cap is given in percent (0 < x <= 100)
  std::optional<long long> announce_rate_target;
  std::optional<long long> announce_rate_grace;
  std::optional<long long> announce_rate_penalty;
  bool ingress_control = true;
};
// The interfaces in file order. Throws ConfigError for a value of the wrong form (e.g.
// "enabled = maybe").
std::vector<InterfaceDefinition> interface_definitions(const Config& config);

// Python's int() and float() of text: surrounding whitespace, a sign, single '_' between
// digits; float also takes inf, nan and exponents. nullopt when the text is not a number
// (or an int does not fit in 64 bits).
std::optional<long long> parse_python_int(std::string_view text);
std::optional<double> parse_python_float(std::string_view text);

}  // namespace rns

#endif  // RNS_CONFIG_H_
