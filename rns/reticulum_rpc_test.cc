// The shared instance's RPC socket, called by Python's own multiprocessing client as the
// reference stack's local clients call it.
#include "rns/rpc.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/msgpack.h"

namespace rns {
namespace {

TEST(RpcChallengeTest, AnswersLegacyAndNamedDigestChallenges) {
  EXPECT_EQ(hex(RpcServer::challenge_response("key", "The quick brown fox jumps over the lazy dog")),
            "80070713463e7749b90c2dc24911e275");
  const std::string named = "{sha256}" + std::string(40, 'c');
  EXPECT_EQ(RpcServer::challenge_response("key", named),
            "{sha256}" + crypto::hmac_sha256("key", named));
}

// Runs python3 with a multiprocessing client; returns its output, or nullopt without python3.
std::optional<std::string> python_call(const std::string& instance, const std::string& key,
                                       const std::string& call) {
  if (std::system("python3 -c 'import multiprocessing.connection' >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  const std::string script =
      "import sys\n"
      "from multiprocessing.connection import Client\n"
      "try:\n"
      "    c = Client('\\0rns/' + sys.argv[1] + '/rpc', family='AF_UNIX',"
      " authkey=bytes.fromhex(sys.argv[2]))\n"
      "    c.send_bytes(bytes.fromhex(sys.argv[3]))\n"
      "    print(c.recv_bytes().hex())\n"
      "except EOFError:\n"
      "    print('closed')\n"
      "except Exception as e:\n"
      "    print(type(e).__name__)\n";
  const std::string command = "python3 -c \"$RPC_SCRIPT\" " + instance + " " + hex(key) + " " +
                              hex(call) + " 2>&1";
  setenv("RPC_SCRIPT", script.c_str(), 1);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(RpcServerTest, ServesFirstHopTimeoutsAndDestinationMarksToPythonClients) {
  const std::string instance = "plovix-rpc-" + hex(crypto::random_bytes(6));
  const std::string key = crypto::full_hash("transport identity");
  const std::string known(16, '\x11');
  std::mutex asked_mutex;  // the handlers run on the server's thread
  std::string asked;
  RpcServer::Handlers handlers;
  handlers.first_hop_timeout = [&](std::string_view hash) {
    std::lock_guard lock(asked_mutex);
    asked = std::string(hash);
    return 6.0008;
  };
  handlers.destination_data = [&](std::string_view operation, std::string_view hash) {
    return operation == "used" && hash == known;
  };
  RpcServer server(RpcServer::unix_address(instance), key, handlers);
  server.start();

  using msgpack::Value;
  auto call = [](const char* verb, const char* what, const std::string& hash) {
    return msgpack::pack(Value::map({{Value::str(verb), Value::str(what)},
                                     {Value::str("destination_hash"), Value::bin(hash)}}));
  };
  auto out = python_call(instance, key, call("get", "first_hop_timeout", known));
  if (!out) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(*out, hex(msgpack::pack(Value::float64(6.0008))));
  {
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(asked, known);
  }

  EXPECT_EQ(*python_call(instance, key, call("destination_data", "used", known)),
            hex(msgpack::pack(Value::boolean(true))));
  EXPECT_EQ(*python_call(instance, key, call("destination_data", "used", std::string(16, 'x'))),
            hex(msgpack::pack(Value::boolean(false))));
  // Calls it does not serve are closed without a reply; a wrong key is refused.
  EXPECT_EQ(*python_call(instance, key, call("get", "path_table", known)), "closed");
  EXPECT_EQ(*python_call(instance, crypto::full_hash("wrong"), call("get", "link_count", known)),
            "AuthenticationError");
}

TEST(RpcServerTest, SecondServerOnTheSameSocketIsRefused) {
  const std::string instance = "plovix-rpc-" + hex(crypto::random_bytes(6));
  RpcServer first(RpcServer::unix_address(instance), "k", {});
  first.start();
  RpcServer second(RpcServer::unix_address(instance), "k", {});
  EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace rns
