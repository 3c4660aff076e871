/*
 * Checks the configuration parser and its typed readers against JSON vectors from load_vectors and
 * against hand-written cases. Most tests parse text with Config::parse, then either turn the
 * section tree into JSON with to_json and compare it with a vector, or read settings through
 * reticulum_config and interface_definitions. Error tests compare the exact ConfigError message,
 * line number included. The load test builds a real file, a directory and a FIFO in a temporary
 * directory, and also names a missing path.
 */
#include "rns/config.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/testing/temp_dir.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using nlohmann::json;
using testing::load_vectors;

// A section as JSON in the vectors' form: values as strings or arrays, subsections as objects.
json to_json(const ConfigSection& s) {
  // nlohmann's object keeps its keys sorted, so file order does not affect the comparison. A value
  // key and a subsection can never share a name here, because the parser refuses that as a
  // duplicate section.
  json out = json::object();
  for (const auto& key : s.keys()) {
    // keys() lists only value keys, so value() finds each one and the dereference holds. value()
    // also applies %(name)s interpolation, so the JSON holds the interpolated text.
    auto v = *s.value(key);
    if (auto* text = std::get_if<std::string>(&v)) out[key] = *text;
    else out[key] = std::get<std::vector<std::string>>(v);
  }
  // Recursion follows the subsection tree to any depth.
  for (const auto& name : s.section_names()) out[name] = to_json(*s.section(name));
  return out;
}

TEST(ConfigTest, DefaultConfigParsesToTheReferenceDefault) {
  auto expected = load_vectors("config.json")["default_config_parsed"];
  Config config = Config::parse(default_config_text());
  EXPECT_EQ(to_json(config.root()), expected);
  // The optional keys are there, commented out.
  std::string text = default_config_text();
  // Comments are dropped by parsing, so the commented-out keys can only be checked in the raw
  // text. Each line must appear exactly, including the "# " prefix.
  for (const char* line : {"# shared_instance_port = 37428", "# instance_control_port = 37429",
                           "# shared_instance_type = tcp", "# discover_interfaces = No",
                           "# panic_on_interface_error = No"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto defs = interface_definitions(config);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "Default Interface");
  EXPECT_EQ(defs[0].type, "AutoInterface");
  EXPECT_TRUE(defs[0].enabled);
  auto settings = reticulum_config(config);
  EXPECT_EQ(settings.loglevel, 4);
  EXPECT_TRUE(settings.share_instance);
  EXPECT_FALSE(settings.enable_transport);
}

// [[UDP]] starts at column 0 but still falls under [interfaces]: depth comes from the bracket
// count, not from indentation. It also uses "enabled = on", while TCP Client enables itself with
// "interface_enabled = True".
constexpr const char* kSample = R"(# a loopback test configuration
[reticulum]
  enable_transport = no
  share_instance = Yes      # inline comment
  instance_name = plovix_test
  shared_instance_type = tcp
  shared_instance_port = 40428
  instance_control_port = 40429

[logging]
  loglevel = 5

[interfaces]
  [[TCP Server]]
    type = TCPServerInterface
    enabled = yes
    listen_ip = 127.0.0.1
    listen_port = 4242

  [[TCP Client]]
    type = TCPClientInterface
    interface_enabled = True
    target_host = 127.0.0.1
    target_port = 4242

[[UDP]]
type = UDPInterface
enabled = on
listen_ip = 127.0.0.1
listen_port = 4243
forward_ip = 127.0.0.1
forward_port = 4244
)";

TEST(ConfigTest, SampleConfigParsesToTheReferenceResult) {
  auto expected = load_vectors("config.json")["sample_config_parsed"];
  Config config = Config::parse(kSample);
  EXPECT_EQ(to_json(config.root()), expected);

  auto s = reticulum_config(config);
  EXPECT_FALSE(s.enable_transport);
  EXPECT_TRUE(s.share_instance);
  EXPECT_EQ(s.instance_name, "plovix_test");
  EXPECT_EQ(s.shared_instance_type, "tcp");
  EXPECT_EQ(s.shared_instance_port, 40428);
  EXPECT_EQ(s.instance_control_port, 40429);
  EXPECT_EQ(s.loglevel, 5);

  auto defs = interface_definitions(config);
  // Three interfaces, the unindented UDP included, in file order.
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "TCP Server");
  EXPECT_EQ(defs[1].name, "TCP Client");
  EXPECT_EQ(defs[2].name, "UDP");
  EXPECT_EQ(defs[1].type, "TCPClientInterface");
  for (const auto& d : defs) EXPECT_TRUE(d.enabled) << d.name;
  // Values are stored as text: as_int converts "4242" to a number, while get returns "4244"
  // unchanged.
  EXPECT_EQ(defs[0].section->as_int("listen_port"), 4242);
  EXPECT_EQ(defs[2].section->get("forward_port"), "4244");
}

// The configurations the live captures ran with.
TEST(ConfigTest, ParsesTheLiveCaptureConfigurations) {
  auto live = load_vectors("shared_instance_live.json");
  Config c = Config::parse(live["C_real_tcp_client_interface"]["config"].get<std::string>());
  auto defs = interface_definitions(c);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "Fake Server");
  EXPECT_EQ(defs[0].type, "TCPClientInterface");
  EXPECT_EQ(defs[0].section->get("target_host"), "127.0.0.1");
  EXPECT_EQ(defs[0].section->as_int("target_port"), 45081);
  EXPECT_FALSE(reticulum_config(c).share_instance);
  EXPECT_EQ(reticulum_config(c).loglevel, 6);

  Config a = Config::parse(live["A_real_shared_instance_fake_clients"]["config"].get<std::string>());
  EXPECT_EQ(reticulum_config(a).instance_name, "plovixvec6780A");
  // The file has no [interfaces] subsections, so the list is empty rather than an error.
  EXPECT_TRUE(interface_definitions(a).empty());
}

TEST(ConfigTest, BooleanWordsAsTheReference) {
  auto v = load_vectors("config.json");
  for (const auto& [word, expected] : v["as_bool"].items()) {
    Config c = Config::parse("k = " + word + "\n");
    EXPECT_EQ(c.root().as_bool("k"), expected.get<bool>()) << word;
  }
  // The vector records that the reference raises ValueError for a word it does not know. This
  // stack raises ConfigError with the message checked below.
  EXPECT_EQ(v["as_bool_invalid_word"], "ValueError");
  Config c = Config::parse("k = maybe\n");
  try {
    (void)c.root().as_bool("k");
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Value \"maybe\" is neither True nor False");
  }
  // Matching is case-insensitive, so "OFF" reads as false.
  EXPECT_EQ(Config::parse("k = OFF\n").root().as_bool("k"), false);
}

TEST(ConfigTest, ValueForms) {
  auto v = load_vectors("config.json")["list_values"];
  for (const auto& [line, expected] : v.items()) {
    Config c = Config::parse(line + "\n");
    json got = to_json(c.root());
    // Each line must produce exactly one root entry.
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got.begin().value(), expected) << line;
  }
  struct Case {
    const char* line;
    json expected;
  };
  // A trailing comma makes a list ("a," is one element, "," none), and quotes keep commas and '#'
  // inside one string. Only the first '=' separates the key, so "a = b" is the value. An empty
  // value, quoted or not, is the empty string.
  const Case cases[] = {
      {"k = a,", json::array({"a"})},
      {"k = ,", json::array()},
      {"k = a, b,", json::array({"a", "b"})},
      {"k =", ""},
      {"k = \"\"", ""},
      {"k = value   # comment", "value"},
      {"k = 'x # y'  # real comment", "x # y"},
      {"k = 'it, is'", "it, is"},
      {"k = a b c", "a b c"},
      {"\"quoted key\" = 1", "1"},
      {"k=v", "v"},
      {"k = a = b", "a = b"},
      {"k = \"\"\"one line\"\"\"", "one line"},
  };
  for (const Case& c : cases) {
    Config config = Config::parse(std::string(c.line) + "\n");
    json got = to_json(config.root());
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got.begin().value(), c.expected) << c.line;
  }
  // The triple-quoted value keeps its inner newlines and indentation, the comment after the
  // closing quotes is ignored, and parsing resumes normally on the next line.
  Config multi = Config::parse("k = '''first\n  second\nthird'''  # c\nafter = 1\n");
  EXPECT_EQ(multi.root().get("k"), "first\n  second\nthird");
  EXPECT_EQ(multi.root().get("after"), "1");
  EXPECT_EQ(multi.root().as_list("after"), std::vector<std::string>{"1"});
  // get() refuses a list, whereas as_list would return it.
  EXPECT_THROW((void)Config::parse("k = a, b\n").root().get("k"), ConfigError);
}

TEST(ConfigTest, InterpolatesFromSectionDefaultAndParents) {
  // Parsing succeeds despite the looping and missing references below: interpolation is resolved
  // only when a value is read.
  Config c = Config::parse(R"(home = /top
[s]
  base = /srv
  path = %(base)s/data
  up = %(home)s/x
  [[DEFAULT]]
    d = from-default
  [[sub]]
    p = %(base)s-%(d)s
    loop = %(loop)s
    missing = %(nothing)s
    plain = 100%
)");
  const ConfigSection& s = *c.section("s");
  EXPECT_EQ(s.get("path"), "/srv/data");
  EXPECT_EQ(s.get("up"), "/top/x");
  const ConfigSection& sub = *s.section("sub");
  // sub has no base or d of its own. base comes from the enclosing section s, and d from s's
  // DEFAULT subsection.
  EXPECT_EQ(sub.get("p"), "/srv-from-default");
  // A '%' that is not followed by "(name)s" is left as written.
  EXPECT_EQ(sub.get("plain"), "100%");
  EXPECT_THROW((void)sub.get("loop"), ConfigError);
  EXPECT_THROW((void)sub.get("missing"), ConfigError);
}

TEST(ConfigTest, RefusesMalformedFiles) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Line numbers count from 1; the unclosed multiline value reports the last line it reached. A
  // value key x clashing with a later [[x]] counts as a duplicate section. Jumping from depth 1 to
  // 3 is "too nested". An empty element between commas is refused, unlike a trailing comma.
  const Case cases[] = {
      {"[a]\nk = 1\nk = 2\n", "Duplicate keyword name at line 3."},
      {"[a]\n[a]\n", "Duplicate section name at line 2."},
      {"[a]\nx = 1\n[[x]]\n", "Duplicate section name at line 3."},
      {"[a]\n[[[deep]]]\n", "Section too nested at line 2."},
      {"[[a]\n", "Cannot compute the section depth at line 1."},
      {"[a]\njust words\n", "Invalid line ('just words') (matched as neither section nor keyword) at line 2."},
      {"k = '''never closed\nmore\n", "Parse error in multiline value at line 2."},
      {"k = \"unbalanced\n", "Parse error in value at line 1."},
      {"k = a, , b\n", "Parse error in value at line 1."},
  };
  for (const Case& c : cases) {
    try {
      (void)Config::parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(ConfigTest, LoadRefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "/folder";
  const std::string fifo = dir.path() + "/fifo";
  const std::string file = dir.path() + "/config";
  std::filesystem::create_directory(folder);
  // Opening a FIFO for reading blocks until a writer appears, so load must reject it from its file
  // type without opening it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // load reads it.
  std::ofstream(file) << "[reticulum]\n  share_instance = No\n";
  EXPECT_TRUE(Config::load(file).section("reticulum")->has("share_instance"));
  // The directory and missing-file reasons are the system's error text. The FIFO reason comes from
  // load's own regular-file check.
  const std::pair<std::string, std::string> cases[] = {
      {folder, "Is a directory"},
      {fifo, "not a regular file"},
      {dir.path() + "/missing", "No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    try {
      (void)Config::load(path);
      ADD_FAILURE() << "loaded: " << path;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not read the configuration at " + path + ": " + reason);
    }
  }
}

TEST(ConfigTest, SectionDepthFollowsBrackets) {
  // [[d]] after [[[c]]] climbs back to depth 2 under a, and [e] returns to the top level.
  Config c = Config::parse("[a]\n[[b]]\n[[[c]]]\nk = 1\n[[d]]\nk = 2\n[e]\nk = 3\n");
  EXPECT_EQ(c.section("a")->section("b")->section("c")->get("k"), "1");
  EXPECT_EQ(c.section("a")->section("d")->get("k"), "2");
  EXPECT_EQ(c.section("e")->get("k"), "3");
  EXPECT_EQ(c.section("a")->section("b")->section("c")->depth(), 3);
}

TEST(ConfigTest, ReticulumSettingsDefaultsAndEdges) {
  // Empty text gives every default, with loglevel left unset.
  auto d = reticulum_config(Config::parse(""));
  EXPECT_TRUE(d.share_instance);
  EXPECT_EQ(d.instance_name, "default");
  EXPECT_FALSE(d.shared_instance_type);
  EXPECT_EQ(d.shared_instance_port, 37428);
  EXPECT_EQ(d.instance_control_port, 37429);
  EXPECT_FALSE(d.loglevel);
  EXPECT_TRUE(d.logtimestamps);
  EXPECT_TRUE(d.link_mtu_discovery);
  EXPECT_TRUE(d.use_implicit_proof);

  // Unknown shared_instance_type and non-hex rpc_key values are dropped rather than thrown. "no"
  // leaves link_mtu_discovery true, and loglevel 12 is clamped to 8.
  auto s = reticulum_config(Config::parse(
      "[reticulum]\nshared_instance_type = UDP\nrpc_key = zz\nlink_mtu_discovery = no\n"
      "[logging]\nloglevel = 12\nlogtimestamps = no\n"));
  EXPECT_FALSE(s.shared_instance_type);
  EXPECT_FALSE(s.rpc_key);
  EXPECT_TRUE(s.link_mtu_discovery) << "no has no effect";
  EXPECT_EQ(s.loglevel, 8);
  EXPECT_FALSE(s.logtimestamps);
  // The hex "00ff" decodes to two bytes, the first a NUL, so the expected string is built with an
  // explicit length.
  EXPECT_EQ(reticulum_config(Config::parse("[reticulum]\nrpc_key = 00ff\n")).rpc_key, std::string("\x00\xff", 2));
  EXPECT_EQ(reticulum_config(Config::parse("[reticulum]\nshared_instance_type = TCP\n")).shared_instance_type, "tcp");
  EXPECT_THROW(reticulum_config(Config::parse("[reticulum]\nshare_instance = perhaps\n")), ConfigError);
  // 70000 exceeds the 16-bit port range (up to 65535), so it throws instead of wrapping.
  EXPECT_THROW(reticulum_config(Config::parse("[reticulum]\nshared_instance_port = 70000\n")), ConfigError);
}

TEST(ConfigTest, InterfaceCommonSettings) {
  // In ap, interface_enabled takes precedence: "enabled = not-read" would throw if read (compare
  // the last check), yet enabled comes out true. Its ifac_size of 64 bits becomes 8 bytes, bitrate
  // 3 is under 5 and dropped, and the empty passphrase gives no value. In gw, ifac_size 4 is under
  // 8 and dropped, and announce_cap 10 percent becomes 0.1.
  Config c = Config::parse(R"([interfaces]
  [[off]]
    type = UDPInterface
    enabled = no
  [[ap]]
    type = TCPClientInterface
    interface_enabled = yes
    enabled = not-read
    interface_mode = AP
    ifac_size = 64
    bitrate = 3
    outgoing = False
    networkname = net
    passphrase =
  [[gw]]
    type = TCPServerInterface
    mode = gw
    ifac_size = 4
    bitrate = 1000000
    announce_cap = 10
    announce_rate_target = 60
)");
  auto defs = interface_definitions(c);
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_FALSE(defs[0].enabled);
  EXPECT_TRUE(defs[1].enabled);
  EXPECT_EQ(defs[1].mode, 0x03);
  EXPECT_EQ(defs[1].ifac_size, 8u);
  EXPECT_FALSE(defs[1].bitrate);
  EXPECT_FALSE(defs[1].outgoing);
  EXPECT_EQ(defs[1].network_name, "net");
  EXPECT_FALSE(defs[1].passphrase);
  // gw has neither enabled key, so it stays disabled.
  EXPECT_FALSE(defs[2].enabled);
  EXPECT_EQ(defs[2].mode, 0x06);
  EXPECT_FALSE(defs[2].ifac_size);
  EXPECT_EQ(defs[2].bitrate, 1000000u);
  EXPECT_DOUBLE_EQ(defs[2].announce_cap, 0.1);
  EXPECT_EQ(defs[2].announce_rate_target, 60);
  // With announce_rate_target set, an absent grace and penalty read as 0, not as unset.
  EXPECT_EQ(defs[2].announce_rate_grace, 0);
  EXPECT_EQ(defs[2].announce_rate_penalty, 0);
  EXPECT_TRUE(defs[2].outgoing);
  EXPECT_THROW(interface_definitions(Config::parse("[interfaces]\n[[x]]\nenabled = maybe\n")), ConfigError);
}

TEST(ConfigTest, NumbersReadAsPython) {
  // Leading zeros are accepted. Doubled, leading or trailing underscores, a hex prefix, a fraction
  // and the empty string all fail. 9223372036854775807 is the largest value that fits in 64 bits,
  // and one more overflows to nullopt.
  struct IntCase { const char* text; std::optional<long long> value; };
  const IntCase ints[] = {{"42", 42},       {" -7 ", -7},  {"+3", 3},         {"1_000", 1000}, {"007", 7},
                          {"1__0", {}},      {"_1", {}},    {"1_", {}},        {"0x10", {}},    {"", {}},
                          {"4.0", {}},       {"9223372036854775807", 9223372036854775807LL},
                          {"9223372036854775808", {}}};
  for (const auto& c : ints) EXPECT_EQ(parse_python_int(c.text), c.value) << c.text;
  struct FloatCase { const char* text; std::optional<double> value; };
  // A lone "." or an exponent without digits ("1e") is not a number, while ".5" and "5." are.
  const FloatCase floats[] = {{"1.5", 1.5}, {" 2 ", 2.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
                              {"-2.5E-1", -0.25}, {"1_0.5", 10.5}, {"abc", {}}, {"1e", {}}, {"", {}}, {".", {}}};
  for (const auto& c : floats) EXPECT_EQ(parse_python_float(c.text), c.value) << c.text;
  // NaN never compares equal to itself, so inf and nan are checked by classification instead of
  // EXPECT_EQ.
  EXPECT_TRUE(std::isinf(*parse_python_float("-inf")));
  EXPECT_TRUE(std::isnan(*parse_python_float("NaN")));
}

}  // namespace
}  // namespace rns
