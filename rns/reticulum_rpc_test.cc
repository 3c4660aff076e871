// The shared instance's RPC socket: the answers to every call the reference stack's tools
// (rnstatus, rnpath, rnprobe, rnid) make, checked against a Transport fed with a recorded
// announce, and the same calls made by Python's own multiprocessing client against a running
// shared instance, as the tools make them.
#include "rns/rpc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/known_destinations.h"
#include "rns/log.h"
#include "rns/msgpack.h"
#include "rns/reticulum.h"
#include "rns/testing/temp_dir.h"
#include "rns/testing/vectors.h"
#include "rns/transport.h"

namespace rns {
namespace {

using msgpack::Value;
using testing::TempDir;

// Each challenge is answered as Python's multiprocessing expects, under the key "key"; the test
// compares hex strings so that a failure shows readable bytes.
TEST(RpcChallengeTest, AnswersLegacyAndNamedDigestChallengesAsPythonDoes) {
  const std::string named = "{sha256}" + std::string(40, 'c');
  // A legacy (20-byte) challenge is answered with HMAC-MD5 even when it happens to look named.
  const std::string legacy_lookalike = "{sha256}" + std::string(12, 'r');
  // 10 + 40 = 50 bytes, so this one is named; the answer repeats the "{sha3_256}" prefix before
  // the digest.
  const std::string sha3 = "{sha3_256}" + std::string(40, 'c');
  struct Case {
    std::string challenge;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"The quick brown fox jumps over the lazy dog",
       unhex("80070713463e7749b90c2dc24911e275")},
      {named, "{sha256}" + crypto::hmac_sha256("key", named)},
      {legacy_lookalike, unhex("60ae743ecc57f0fde3d53c3c9ef4132d")},
      {sha3, "{sha3_256}" + unhex("05e4e7ebc337e7584717a533a6a0d84cea0133f6a23c2093e763c9f0805a099d")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(RpcServer::challenge_response("key", c.challenge)), hex(c.answer)) << c.challenge;
  }
}

// --- Calls as the reference's client builds them ---

Value call_of(std::vector<std::pair<std::string, Value>> fields) {
  // Keys stay in the given order, as the reference client's dicts serialise them; every key is a
  // msgpack str.
  Value::Map m;
  for (auto& [key, value] : fields) m.emplace_back(Value::str(key), std::move(value));
  return Value::map(std::move(m));
}
// The hash field defaults to destination_hash. The packet calls pass packet_hash and the blackhole
// checks pass identity_hash, the names the reference tools use.
Value get(const char* what) { return call_of({{"get", Value::str(what)}}); }
Value get(const char* what, const std::string& hash, const char* field = "destination_hash") {
  return call_of({{"get", Value::str(what)}, {field, Value::bin(hash)}});
}
Value drop(const char* what, const std::string& hash) {
  return call_of({{"drop", Value::str(what)}, {"destination_hash", Value::bin(hash)}});
}
// max_hops is a Value so that callers can send nil for no limit as well as an integer.
Value path_table_call(Value max_hops) {
  return call_of({{"get", Value::str("path_table")}, {"max_hops", std::move(max_hops)}});
}

// Requires every key to be a str. Order is kept, so the tests that use it check key order too.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.as_map()) keys.push_back(key.as_str());
  return keys;
}

// Every key rnstatus and rnpath read from an entry, with the msgpack type each must have.
void expect_interface_entry_shape(const Value& entry) {
  // ASSERT_* here only ends this helper; EXPECT_* lets every missing key be reported in one run.
  ASSERT_TRUE(entry.is_map());
  for (const char* key : {"name", "short_name", "type"}) {
    ASSERT_NE(entry.find(key), nullptr) << key;
    EXPECT_TRUE(entry.find(key)->is_str()) << key;
  }
  ASSERT_NE(entry.find("hash"), nullptr);
  // An interface hash is 32 bytes, the full hash rather than a truncated one.
  EXPECT_EQ(entry.find("hash")->as_bin().size(), 32u);
  for (const char* key : {"rxb", "txb", "rxs", "txs", "mode", "bitrate", "held_announces",
                          "gravity", "incoming_announce_frequency", "outgoing_announce_frequency",
                          "incoming_pr_frequency", "outgoing_pr_frequency"}) {
    ASSERT_NE(entry.find(key), nullptr) << key;
    EXPECT_TRUE(entry.find(key)->is_number()) << key;
  }
  for (const char* key : {"status", "burst_active", "pr_burst_active"}) {
    ASSERT_NE(entry.find(key), nullptr) << key;
    EXPECT_TRUE(entry.find(key)->is_bool()) << key;
  }
  for (const char* key : {"clients", "ifac_signature", "ifac_netname", "autoconnect_source",
                          "announce_rate_target"}) {
    // These keys only need to exist, since the reference tools read them even when they are nil.
    EXPECT_NE(entry.find(key), nullptr) << key;  // present, possibly nil
  }
}

// Records nothing; just an interface the recorded announce arrives on.
class QuietInterface final : public Interface {
 public:
  // Sends nowhere and closes nothing; it only injects received bytes, so that the Transport
  // processes the announce as if it came off a medium.
  QuietInterface(asio::io_context& io, std::string name) : Interface(io, std::move(name)) {}
  std::string str() const override { return "QuietInterface[" + name() + "]"; }
  // Goes online at once, so "status" in the interface stats reads true.
  void start() override { set_online(true); }
  // deliver() hands the raw bytes to the receive handler that Transport installs in add_interface,
  // and it counts them in rxb.
  void receive(std::string raw) { deliver(std::move(raw)); }

 private:
  void process_outgoing(std::string) override {}
  void close_medium() override {}
};

// A Transport that has learnt one path from an announce the reference stack recorded.
class RpcResponderTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: the recorded step first, then the values taken
  // from it, then io, known, transport (which keeps &known) and the responder (which references
  // both). Reordering the declarations would build these from uninitialised members.
  RpcResponderTest()
      : step(testing::load_vectors("transport_endpoint.json")["steps"][0]),
        destination(testing::bytes_of(step["inbound"]["destination_hash"])),
        via(testing::bytes_of(step["path_table_entry"]["next_hop"])),
        hops(step["path_table_entry"]["hops"].get<int>()),
        transport(io, std::make_shared<Identity>(), &known, {}),
        iface(std::make_shared<QuietInterface>(io, "recorded")),
        responder(transport, known) {
    transport.add_interface(iface);
    // The recorded inbound announce, which should make the Transport learn a path to `destination`
    // through `via`, `hops` away.
    iface->receive(testing::bytes_of(step["inbound"]["raw"]));
    // Without this wait, has_path and the tables below could be read before the announce is
    // processed.
    transport.TEST_wait_idle();  // announces are handled off the receiving thread
  }

  const nlohmann::json step;
  const std::string destination;
  const std::string via;
  const int hops;
  asio::io_context io;
  KnownDestinations known;
  Transport transport;
  std::shared_ptr<QuietInterface> iface;
  RpcResponder responder;
};

TEST_F(RpcResponderTest, PathTableRowsHaveTheReferenceFieldsAndHonourMaxHops) {
  ASSERT_TRUE(transport.has_path(destination));
  // Nil max_hops means no limit, so the single learnt path is the only row.
  const Value table = responder.answer(path_table_call(Value::nil()));
  ASSERT_TRUE(table.is_array());
  ASSERT_EQ(table.as_array().size(), 1u);
  const Value& row = table.as_array()[0];
  // Exact keys in exact order, matching the rows the reference's path table call returns.
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"hash", "timestamp", "via", "hops", "expires",
                                                    "interface"}));
  const auto entry = transport.path_entry(destination);
  EXPECT_EQ(*row.find("hash"), Value::bin(destination));
  EXPECT_EQ(*row.find("via"), Value::bin(via));
  EXPECT_EQ(*row.find("hops"), Value::integer(hops));
  // Timestamps are sent as float64 and must equal the stored values, not be rounded.
  EXPECT_EQ(*row.find("timestamp"), Value::float64(entry->timestamp));
  EXPECT_EQ(*row.find("expires"), Value::float64(entry->expires));
  EXPECT_EQ(*row.find("interface"), Value::str("QuietInterface[recorded]"));

  EXPECT_EQ(responder.answer(path_table_call(Value::integer(hops))).as_array().size(), 1u);
  // A row is included when its hops are at most max_hops: with hops itself the row stays, and with
  // hops − 1 it goes.
  EXPECT_EQ(responder.answer(path_table_call(Value::integer(hops - 1))).as_array().size(), 0u);
}

TEST_F(RpcResponderTest, NextHopAndItsInterfaceForKnownUnknownAndOwnDestinations) {
  auto own = Destination::create(std::make_shared<Identity>(), Destination::IN,
                                 Destination::SINGLE, "HTTP", {"8080"}, &transport);
  // Never announced, so there is no path: next_hop is nil and the interface name is "None".
  const std::string unknown(16, '\x42');
  struct Case {
    std::string hash;
    Value next_hop;
    Value interface_name;
  };
  const std::vector<Case> cases = {
      {destination, Value::bin(via), Value::str("QuietInterface[recorded]")},
      {unknown, Value::nil(), Value::str("None")},
      // No shared-instance socket on this transport: the reference's name of no interface.
      {own->hash(), Value::bin(transport.transport_id()), Value::str("None")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.hash));
    EXPECT_EQ(responder.answer(get("next_hop", c.hash)), c.next_hop);
    EXPECT_EQ(responder.answer(get("next_hop_if_name", c.hash)), c.interface_name);
    const Value timeout = responder.answer(get("first_hop_timeout", c.hash));
    ASSERT_TRUE(timeout.is_float());
    // The reply must be a msgpack float even when the timeout is a whole number, and it must equal
    // what path_info reports.
    EXPECT_EQ(timeout.as_double(), transport.path_info(c.hash).first_hop_timeout);
  }
}

TEST_F(RpcResponderTest, DroppingPathsExpiresThemAndCountsThem) {
  const std::string other(16, '\x07');
  // An unknown hash is not an error: drop path returns false and all_via counts 0.
  EXPECT_EQ(responder.answer(drop("path", other)), Value::boolean(false));
  EXPECT_EQ(responder.answer(drop("all_via", other)), Value::integer(0));
  EXPECT_EQ(responder.answer(drop("all_via", via)), Value::integer(1));
  // all_via does not erase matching paths; it expires them by setting their timestamp to 0, so the
  // entry is still there.
  EXPECT_EQ(transport.path_entry(destination)->timestamp, 0);  // expired, culled next pass
  // The entry survives until the next cull, so dropping it directly still finds it and returns
  // true.
  EXPECT_EQ(responder.answer(drop("path", destination)), Value::boolean(true));
}

// Calls for state this stack does not keep, and malformed calls, get what the reference returns
// with nothing to report. Malformed ones — a missing or non-bin hash, an unknown verb, a top level
// that is not a map — all get nil rather than an error.
TEST_F(RpcResponderTest, CallsWithoutStateHereGetTheReferencesEmptyAnswers) {
  const std::string hash(16, '\x05');
  struct Case {
    const char* what;
    Value call;
    Value reply;
  };
  const std::vector<Case> cases = {
      {"rate table", get("rate_table"), Value::array({})},
      {"link count", get("link_count"), Value::integer(0)},
      {"rssi", get("packet_rssi", std::string(32, 'p'), "packet_hash"), Value::nil()},
      {"snr", get("packet_snr", std::string(32, 'p'), "packet_hash"), Value::nil()},
      {"q", get("packet_q", std::string(32, 'p'), "packet_hash"), Value::nil()},
      {"blackhole list", get("blackholed_identities"), Value::map({})},
      {"is blackholed", get("is_blackholed", hash, "identity_hash"), Value::boolean(false)},
      {"blackhole", call_of({{"blackhole_identity", Value::bin(hash)}, {"until", Value::nil()},
                             {"reason", Value::nil()}}),
       Value::boolean(false)},
      {"unblackhole", call_of({{"unblackhole_identity", Value::bin(hash)}}), Value::nil()},
      {"announce queues", call_of({{"drop", Value::str("announce_queues")}}), Value::nil()},
      {"unknown get", get("everything"), Value::nil()},
      {"unknown verb", call_of({{"set", Value::str("path_table")}}), Value::nil()},
      {"hash missing", get("next_hop"), Value::nil()},
      {"hash not bin", call_of({{"get", Value::str("next_hop")},
                                {"destination_hash", Value::integer(3)}}),
       Value::nil()},
      {"not a map", Value::array({Value::str("get")}), Value::nil()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(responder.answer(c.call), c.reply) << c.what;
  }
}

TEST_F(RpcResponderTest, RetainingAnIdentityRetainsItsKnownDestinations) {
  // The identity hash is derived below as the truncated hash of the public key stored for the
  // announced destination.
  const std::string public_key = known.entry(destination)->public_key;
  auto retain = [](const std::string& identity_hash) {
    return call_of({{"identity_data", Value::str("retain")},
                    {"identity_hash", Value::bin(identity_hash)}});
  };
  // An identity with no known destination is answered false and leaves last_used untouched.
  EXPECT_EQ(responder.answer(retain(std::string(16, '\x01'))), Value::boolean(false));
  EXPECT_NE(known.entry(destination)->last_used, KnownDestinations::RETAINED);
  // Retaining marks each known destination of that identity with the RETAINED sentinel in
  // last_used.
  EXPECT_EQ(responder.answer(retain(crypto::truncated_hash(public_key))), Value::boolean(true));
  EXPECT_EQ(known.entry(destination)->last_used, KnownDestinations::RETAINED);
}

TEST_F(RpcResponderTest, InterfaceStatsDescribeEveryInterfaceAndTheTotals) {
  const Value stats = responder.answer(get("interface_stats"));
  ASSERT_TRUE(stats.is_map());
  // Top-level keys in the reference's order: the per-interface list followed by the totals.
  EXPECT_EQ(keys_of(stats),
            (std::vector<std::string>{"interfaces", "rxb", "txb", "rxs", "txs", "rss"}));
  const Value::Array& interfaces = stats.find("interfaces")->as_array();
  ASSERT_EQ(interfaces.size(), 1u);
  expect_interface_entry_shape(interfaces[0]);
  const Value& entry = interfaces[0];
  EXPECT_EQ(*entry.find("name"), Value::str("QuietInterface[recorded]"));
  EXPECT_EQ(*entry.find("short_name"), Value::str("recorded"));
  EXPECT_EQ(*entry.find("hash"), Value::bin(iface->get_hash()));
  EXPECT_EQ(*entry.find("status"), Value::boolean(true));
  EXPECT_EQ(*entry.find("mode"), Value::integer(Interface::MODE_FULL));
  // nil because this interface has no spawned clients; a LocalServerInterface reports a count
  // instead.
  EXPECT_EQ(*entry.find("clients"), Value::nil());
  EXPECT_EQ(*entry.find("rxb"), Value::integer(static_cast<int64_t>(iface->rxb())));
  // Non-zero only because the recorded announce was received, which keeps the equality checks from
  // passing on zeros alone.
  EXPECT_GT(iface->rxb(), 0u);
  // With one interface, the total rxb equals that interface's rxb.
  EXPECT_EQ(*stats.find("rxb"), Value::integer(static_cast<int64_t>(iface->rxb())));
}

// --- Over the socket, with Python's own client ---

// Runs python3 with a multiprocessing client that makes each call on a connection of its own,
// as the reference does; returns one line per call (the reply in hex, "closed" when the server
// hung up, or the exception's name), or nullopt without python3.
std::optional<std::vector<std::string>> python_calls(const std::string& instance,
                                                     const std::string& key,
                                                     const std::vector<Value>& calls) {
  // command -v reports whether python3 is on PATH without running it; a missing python3 becomes
  // nullopt, so callers can skip instead of failing.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  const std::string script =
      "import sys\n"
      "from multiprocessing.connection import Client\n"
      "for call in sys.argv[3:]:\n"
      "    try:\n"
      "        c = Client('\\0rns/' + sys.argv[1] + '/rpc', family='AF_UNIX',"
      " authkey=bytes.fromhex(sys.argv[2]))\n"
      "        c.send_bytes(bytes.fromhex(call))\n"
      "        print(c.recv_bytes().hex())\n"
      "    except EOFError:\n"
      "        print('closed')\n"
      "    except Exception as e:\n"
      "        print(type(e).__name__)\n";
  // The script goes through an environment variable so that the shell never has to quote it. The
  // key and the calls are hex and the name carries no spaces, so they pass as plain words.
  std::string command = "python3 -c \"$RPC_SCRIPT\" " + instance + " " + hex(key);
  for (const Value& call : calls) command += " " + hex(msgpack::pack(call));
  // stderr is merged in, so a traceback shows up in the lines the test compares.
  command += " 2>&1";
  // popen runs the command through a shell that inherits this process's environment, so the
  // variable must be set first; it stays set afterwards.
  setenv("RPC_SCRIPT", script.c_str(), 1);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // Only lines ending in a newline are kept; a trailing fragment without one is dropped. fgets may
  // split a long line across buffers, but the pieces are joined in `out` first.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

// Bad hex or bad msgpack becomes a str carrying the raw line, so a type check fails with that text
// in its message instead of crashing.
Value decoded(const std::string& hex_reply) {
  std::optional<std::string> bytes = from_hex(hex_reply);
  if (!bytes) return Value::str("not a reply: " + hex_reply);
  std::optional<Value> value = msgpack::unpack(*bytes);
  return value ? *value : Value::str("not msgpack: " + hex_reply);
}

// A shared instance with one loopback TCP listener, and a program attached to it, as rnstatus
// or rnpath would be.
struct SharedInstance {
  // Both configs name the same instance, key and listener port. The first Reticulum binds the
  // socket and opens the listener; the second finds the socket taken and attaches as a local
  // client, opening no interfaces, so the shared port never clashes.
  explicit SharedInstance(const std::string& name) : port(testing::free_tcp_port()) {
    for (const auto* dir : {&shared_dir, &client_dir}) {
      std::ofstream(dir->path() + "/config")
          << "[reticulum]\n  enable_transport = No\n  share_instance = Yes\n  instance_name = "
          << name << "\n  rpc_key = " << hex(key)
          << "\n\n[logging]\n  loglevel = 2\n\n[interfaces]\n  [[Listener]]\n"
             "    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = "
          << port << "\n";
    }
    shared = std::make_unique<Reticulum>(shared_dir.path(), LOG_WARNING);
    client = std::make_unique<Reticulum>(client_dir.path(), LOG_WARNING);
    // The client is connected; its connection on the shared side may still be on its way.
    for (int i = 0; i < 500 && shared->interfaces().size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Declared first so that it is set in the initialiser list before the body writes it into both
  // configs.
  const uint16_t port;
  const std::string key = crypto::random_bytes(32);
  TempDir shared_dir;
  TempDir client_dir;
  // Destroyed in reverse order: client before shared, and both before the TempDirs they use are
  // removed.
  std::unique_ptr<Reticulum> shared;
  std::unique_ptr<Reticulum> client;
};

TEST(RpcServerTest, AnswersEveryCallOfTheReferenceToolsToPythonClients) {
  const std::string name = "plovix-rpc-" + hex(crypto::random_bytes(6));
  SharedInstance instance(name);
  ASSERT_TRUE(instance.shared->is_shared_instance());
  ASSERT_TRUE(instance.client->is_connected_to_shared_instance());
  const std::string hash(16, '\x33');
  const std::string packet_hash(32, '\x44');
  struct Case {
    const char* tool;
    Value call;
    Value::Type reply_type;
  };
  const std::vector<Case> cases = {
      {"rnstatus", get("interface_stats"), Value::Type::MAP},
      {"rnstatus -l", get("link_count"), Value::Type::INT},
      {"rnpath -t", path_table_call(Value::nil()), Value::Type::ARRAY},
      {"rnpath -t -m", path_table_call(Value::integer(2)), Value::Type::ARRAY},
      {"rnpath -r", get("rate_table"), Value::Type::ARRAY},
      {"rnpath HASH", get("next_hop", hash), Value::Type::NIL},
      {"rnpath HASH", get("next_hop_if_name", hash), Value::Type::STR},
      {"rnprobe", get("first_hop_timeout", hash), Value::Type::FLOAT},
      {"rnprobe", get("packet_rssi", packet_hash, "packet_hash"), Value::Type::NIL},
      {"rnprobe", get("packet_snr", packet_hash, "packet_hash"), Value::Type::NIL},
      {"rnprobe", get("packet_q", packet_hash, "packet_hash"), Value::Type::NIL},
      {"rnpath -d", drop("path", hash), Value::Type::BOOL},
      {"rnpath -x", drop("all_via", hash), Value::Type::INT},
      {"rnpath -D", call_of({{"drop", Value::str("announce_queues")}}), Value::Type::NIL},
      {"rnpath -b", get("blackholed_identities"), Value::Type::MAP},
      {"rnpath -B", call_of({{"blackhole_identity", Value::bin(hash)},
                             {"until", Value::nil()}, {"reason", Value::nil()}}),
       Value::Type::BOOL},
      {"rnpath -U", call_of({{"unblackhole_identity", Value::bin(hash)}}), Value::Type::NIL},
      {"rnid -R", call_of({{"identity_data", Value::str("retain")},
                           {"identity_hash", Value::bin(hash)}}),
       Value::Type::BOOL},
      {"Identity.recall", call_of({{"destination_data", Value::str("used")},
                                   {"destination_hash", Value::bin(hash)}}),
       Value::Type::BOOL},
      {"a call no tool makes", get("everything"), Value::Type::NIL},
  };
  std::vector<Value> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  // One new connection per call, as the tools make them; each call gets exactly one line back.
  auto replies = python_calls(name, instance.key, calls);
  if (!replies) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(replies->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].tool) + ": " + (*replies)[i]);
    // Only the reply type is checked here, since the values depend on timing and on state in the
    // running instance.
    EXPECT_EQ(decoded((*replies)[i]).type(), cases[i].reply_type);
  }

  // rnstatus's view: the listener and the shared-instance socket serving one program.
  const Value stats = decoded((*replies)[0]);
  std::vector<std::string> names;
  for (const Value& entry : stats.find("interfaces")->as_array()) {
    expect_interface_entry_shape(entry);
    names.push_back(entry.find("name")->as_str());
    if (entry.find("type")->as_str() == "LocalServerInterface") {
      // One program is attached, the second Reticulum, so the shared socket reports one client.
      EXPECT_EQ(*entry.find("clients"), Value::integer(1));
    }
    if (entry.find("type")->as_str() == "LocalClientInterface") {
      EXPECT_EQ(*entry.find("parent_interface_name"), Value::str("Shared Instance[rns/" + name + "]"));
    }
  }
  // The order of interfaces reported: the shared-instance socket, then the configured listener,
  // then the connection serving the attached program.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Shared Instance[rns/" + name + "]",
                       "TCPServerInterface[Listener/127.0.0.1:" + std::to_string(instance.port) + "]",
                       "LocalInterface[rns/" + name + "]"}));
}

TEST(RpcServerTest, AClientWithTheWrongKeyIsRefused) {
  const std::string instance = "plovix-rpc-" + hex(crypto::random_bytes(6));
  const std::string key = crypto::full_hash("transport identity");
  // With a nullptr handler the server still authenticates connections but answers every call with
  // nil.
  RpcServer server(RpcServer::unix_address(instance), key, nullptr);
  server.start();
  auto replies = python_calls(instance, crypto::full_hash("wrong"), {get("link_count")});
  if (!replies) GTEST_SKIP() << "python3 is not available";
  // multiprocessing raises AuthenticationError on the client when the key does not match, and the
  // script prints the exception's name.
  EXPECT_EQ(*replies, std::vector<std::string>{"AuthenticationError"});
  // The right key gets an answer, nil from a server without a handler.
  EXPECT_EQ(*python_calls(instance, key, {get("link_count")}),
            std::vector<std::string>{hex(msgpack::pack(Value::nil()))});
}

// Both servers use the same abstract Unix address, so the second cannot bind while the first is
// alive.
TEST(RpcServerTest, SecondServerOnTheSameSocketIsRefused) {
  const std::string instance = "plovix-rpc-" + hex(crypto::random_bytes(6));
  RpcServer first(RpcServer::unix_address(instance), "k", nullptr);
  first.start();
  RpcServer second(RpcServer::unix_address(instance), "k", nullptr);
  EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace rns
