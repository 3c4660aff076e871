// Interoperability with the reference stack (markqvist/Reticulum 1.4.2), which is not part of
// this repository: run with RNS_REFERENCE_DIR set to a folder holding its RNS package (e.g.
// `git archive 1.4.2 RNS | tar -x -C DIR`), and python3 with the cryptography package. Without
// it every test here is skipped.
//
// One reference node and one of ours, each way round, on loopback TCP and through a shared
// instance (ours serving a reference program, and a reference shared instance serving ours):
// the server announces HTTP.8080, the client finds the path, recalls the identity, opens a
// link and both send 16 KiB on stream 0, closing it after; each side checks what it got.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/buffer.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "rns/testing/stream_exchange.h"
#include "rns/testing/temp_dir.h"

// Passed to posix_spawnp so that the python3 child inherits this process's environment, including
// RNS_REFERENCE_DIR, which the script reads to find the reference package.
extern char** environ;

namespace rns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::free_tcp_port;
using testing::TempDir;

// Bytes each side sends on stream 0; it must match N in the script, since each side compares what
// it receives against a stream of exactly this length.
constexpr size_t kSize = 16 * 1024;

// The reference node: our own script, run by python3 against the reference package.
const char* const kPeerScript = R"PEER(import os, sys, time, threading
sys.path.insert(0, os.environ["RNS_REFERENCE_DIR"])
import RNS

role, configdir, port, workdir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
# A fifth argument names a shared instance to be or to join instead of a TCP interface.
shared_name = sys.argv[5] if len(sys.argv) > 5 else None
rpc_key = sys.argv[6] if len(sys.argv) > 6 else None
if shared_name:
    iface = ""
elif role == "server":
    iface = f"  [[Listener]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = {port}\n"
else:
    iface = f"  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n    target_port = {port}\n"
os.makedirs(configdir, exist_ok=True)
with open(os.path.join(configdir, "config"), "w") as f:
    sharing = f"  share_instance = Yes\n  instance_name = {shared_name}\n" if shared_name else "  share_instance = No\n"
    if rpc_key: sharing += f"  rpc_key = {rpc_key}\n"
    f.write("[reticulum]\n  enable_transport = False\n" + sharing + "\n[logging]\n  loglevel = 1\n\n[interfaces]\n" + iface)
RNS.Reticulum(configdir)
done = threading.Event()

def exchange(link, payload, on_done):
    channel = link.get_channel()
    received = bytearray()
    state = {}
    lock = threading.Lock()
    raw = RNS.RawChannelReader(0, channel)
    def ready(count):
        with lock:
            while True:
                d = raw._read(1 << 20)
                if not d: break
                received.extend(d)
            if raw._eof and not state.get("fin"):
                state["fin"] = True
                on_done(bytes(received))
    raw.add_ready_callback(ready)
    writer = RNS.Buffer.create_writer(0, channel)
    def write():
        writer.write(payload); writer.flush(); writer.close()
        state["written"] = True
    threading.Thread(target=write, daemon=True).start()
    return state

def expected(label, n):
    import hashlib
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256((label + str(i)).encode()).digest(); i += 1
    return out[:n]

N = 16 * 1024
result = {"ok": False}
if role == "server":
    identity = RNS.Identity()
    dest = RNS.Destination(identity, RNS.Destination.IN, RNS.Destination.SINGLE, "HTTP", "8080")
    def established(link):
        def finished(data):
            result["ok"] = data == expected("to server", N)
            done.set()
        result["state"] = exchange(link, expected("to client", N), finished)
    dest.set_link_established_callback(established)
    with open(os.path.join(workdir, "destination"), "w") as f: f.write(dest.hexhash)
    dest.announce()
    done.wait(60)
    # our own stream must reach the other end too before this process ends
    for _ in range(600):
        if result.get("state", {}).get("written"): break
        time.sleep(0.1)
    time.sleep(3)
else:
    h = bytes.fromhex(open(os.path.join(workdir, "destination")).read().strip())
    if not RNS.Transport.await_path(h, 20): print("no path"); sys.exit(3)
    identity = RNS.Identity.recall(h)
    out = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "HTTP", "8080")
    def established(link):
        def finished(data):
            result["ok"] = data == expected("to client", N)
            done.set()
        exchange(link, expected("to server", N), finished)
    link = RNS.Link(out, established_callback=established)
    done.wait(60)
    time.sleep(5)  # let our own stream reach the other end before closing
    link.teardown()
    time.sleep(1)
print("RESULT", "ok" if result["ok"] else "bad", flush=True)
os._exit(0 if result["ok"] else 1)
)PEER";

// Must yield the same bytes as the script's expected() for the same label, or every comparison
// fails. With 32-byte digests, as the script's sha256 gives, i runs from 0 to 511 and fills
// exactly 16384 bytes, so substr trims nothing; it only cuts when the size is not a multiple of
// the digest length.
std::string expected(const std::string& label) {
  std::string out;
  for (int i = 0; out.size() < kSize; ++i) out += crypto::full_hash(label + std::to_string(i));
  return out.substr(0, kSize);
}

// Owns one python3 child running the peer script and ensures the child is killed and reaped when
// the test ends, including after a failed assertion.
class Python {
 public:
  // argv holds pointers into argv_text, which stays alive for the posix_spawnp call. posix_spawnp
  // looks python3 up on PATH; when spawning fails, _pid stays -1, so wait() returns -1 at once and
  // the destructor does nothing.
  Python(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv_text = {"python3", script};
    for (auto& a : args) argv_text.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&_pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) _pid = -1;
  }
  // Also covers a child still running after wait() timed out. SIGKILL ends it without cleanup, and
  // waitpid reaps it so no zombie is left behind.
  ~Python() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  // Exit status, or -1 after the timeout.
  int wait(std::chrono::seconds timeout) {
    // Polls with WNOHANG every 20 ms rather than blocking, so that the deadline can be honoured.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_pid > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        // A child ended by a signal maps to 128 plus the signal number, as a shell reports it, so
        // it can never be mistaken for the script's 0 (ok) or 1 (bad). Clearing _pid first keeps
        // the destructor from signalling a reaped pid.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // On timeout _pid is kept, so the destructor still kills the child.
    return -1;
  }

 private:
  pid_t _pid = -1;
};

using End = testing::StreamExchange;

// Each test runs in its own TempDir holding the script, both config folders and the "destination"
// file through which the two programs pass the server's hash.
class ReferenceInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well, so no test runs without the reference
    // package.
    if (std::getenv("RNS_REFERENCE_DIR") == nullptr) GTEST_SKIP() << "RNS_REFERENCE_DIR not set";
    script = dir.path() + "/peer.py";
    std::ofstream(script) << kPeerScript;
    // A fresh free port for the loopback TCP tests; the shared-instance tests pass "0" instead,
    // which the script ignores once a shared name is given.
    port = free_tcp_port();
  }

  // `shared`: the name of a shared instance to be or to join (then no interfaces are used).
  void write_config(const std::string& configdir, const std::string& interface,
                    const std::string& shared = "") {
    // Mirrors the config the script writes for the reference node. enable_transport = No keeps
    // both sides plain endpoints.
    fs::create_directories(configdir);
    // The two programs keep separate config folders, so they share the RPC key by config.
    std::string sharing = shared.empty() ? "  share_instance = No\n"
                                         : "  share_instance = Yes\n  instance_name = " + shared +
                                               "\n  rpc_key = " + rpc_key + "\n";
    // The interface text is appended under [interfaces] as given. It is empty for shared
    // instances, where the instance's own socket is the only link between the programs.
    std::ofstream(configdir + "/config")
        << "[reticulum]\n  enable_transport = No\n" << sharing
        << "\n[logging]\n  loglevel = 2\n\n[interfaces]\n" << interface;
  }

  // Waits up to 1500 × 20 ms = 30 s for the file that the server side writes. The reference server
  // writes it only after RNS.Reticulum() returns, so its listener or shared instance is already up
  // when this returns. The file holds the hash in hex, and the bytes are returned.
  std::string wait_for_destination() {
    const std::string hash_file = dir.path() + "/destination";
    for (int i = 0; i < 1500 && !fs::exists(hash_file); ++i) std::this_thread::sleep_for(20ms);
    std::string hex_hash;
    std::ifstream(hash_file) >> hex_hash;
    return unhex(hex_hash);
  }

  // Our client side of the exchange, once `hash` is reachable through `ours`.
  void run_client(Reticulum& ours, const std::string& hash, Python& peer) {
    // ASSERT_* in a void helper only returns from the helper; the caller's test still fails. The
    // path must come from the peer's announce within 20 s, and that announce also stores the
    // identity recalled next.
    ASSERT_TRUE(ours.transport().await_path(hash, 20));
    auto identity = ours.known_destinations().recall(hash);
    ASSERT_TRUE(identity);
    // An OUT destination built from the recalled identity with the same aspects (HTTP, 8080) as
    // the peer's, so that its hash matches the announced one.
    auto destination = std::make_shared<Destination>(identity, Destination::OUT,
                                                     Destination::SINGLE, "HTTP",
                                                     std::vector<std::string>{"8080"},
                                                     &ours.transport());
    // Declared before the link so that it is already in place when the established callback calls
    // attach().
    End end(expected("to server"));
    auto link = Link::create(destination, [&](const std::shared_ptr<Link>& l) { end.attach(l); },
                             {}, &ours.transport());
    // Our side is done once the peer has closed its stream; the size in the message shows how far
    // a stalled transfer got.
    ASSERT_TRUE(end.wait_eof()) << end.received().size() << " bytes so far";
    EXPECT_TRUE(end.received() == expected("to client"));
    // The script exits 0 only when what it received equals expected("to server"), so this checks
    // the direction we sent.
    EXPECT_EQ(peer.wait(60s), 0);  // it checked what we sent
    // Torn down only after the peer has finished, so that closing the link cannot cut the peer's
    // check short.
    link->teardown();
  }

  // Our server side: announces, then exchanges with the peer's client.
  void run_server(Reticulum& ours, const std::vector<std::string>& client_args) {
    // A fresh identity each run gives a new destination hash, so a path left over from another run
    // cannot match.
    auto server = Destination::create(std::make_shared<Identity>(), Destination::IN,
                                      Destination::SINGLE, "HTTP", {"8080"}, &ours.transport());
    End end(expected("to client"));
    server->set_link_established_callback([&](std::shared_ptr<Link> link) { end.attach(link); });
    // Written before the client script starts, because the client reads this file as soon as it
    // runs, and it exits with code 3 if no path arrives within 20 s.
    std::ofstream(dir.path() + "/destination") << server->hexhash() << "\n";
    Python client(script, client_args);
    // The peer's writer closes its stream after flushing, and that close is what ends this wait.
    ASSERT_TRUE(end.wait_eof());
    EXPECT_TRUE(end.received() == expected("to server"));
    // Waiting for the client's exit before returning keeps `server` and `end` alive while the
    // reference client finishes its own check.
    EXPECT_EQ(client.wait(60s), 0);  // it checked what we sent
  }

  TempDir dir;
  std::string script;
  uint16_t port = 0;
  const std::string rpc_key = hex(crypto::random_bytes(32));
};

TEST_F(ReferenceInteropTest, OurClientTalksToAReferenceServer) {
  // The reference node listens on `port`; our Reticulum connects to it as a TCP client.
  Python server(script, {"server", dir.path() + "/reference", std::to_string(port), dir.path()});
  const std::string hash = wait_for_destination();
  write_config(dir.path() + "/ours", "  [[Uplink]]\n    type = TCPClientInterface\n"
                                     "    enabled = yes\n    target_host = 127.0.0.1\n"
                                     "    target_port = " + std::to_string(port) + "\n");
  // The constructor gives the initiating TCP client up to 5 s to connect before returning.
  Reticulum ours(dir.path() + "/ours", LOG_WARNING);
  run_client(ours, hash, server);
}

TEST_F(ReferenceInteropTest, ReferenceClientTalksToOurServer) {
  // Our Reticulum listens on `port` and has bound it before the reference client script starts.
  write_config(dir.path() + "/ours", "  [[Listener]]\n    type = TCPServerInterface\n"
                                     "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                                     "    listen_port = " + std::to_string(port) + "\n");
  Reticulum ours(dir.path() + "/ours", LOG_WARNING);
  run_server(ours, {"client", dir.path() + "/reference", std::to_string(port), dir.path()});
}

TEST_F(ReferenceInteropTest, OurLocalClientUsesAReferenceSharedInstance) {
  // A random suffix keeps concurrent runs from meeting on the same abstract socket name.
  const std::string name = "plovix-interop-" + hex(crypto::random_bytes(6));
  // The reference program becomes the shared instance under `name`, using the same rpc_key as our
  // config.
  Python server(script, {"server", dir.path() + "/reference", "0", dir.path(), name, rpc_key});
  const std::string hash = wait_for_destination();
  write_config(dir.path() + "/ours", "", name);
  Reticulum ours(dir.path() + "/ours", LOG_WARNING);
  // Without this, the exchange could pass through a standalone instance and the test would prove
  // nothing about the shared-instance path.
  ASSERT_TRUE(ours.is_connected_to_shared_instance());
  run_client(ours, hash, server);
}

TEST_F(ReferenceInteropTest, ReferenceLocalClientUsesOurSharedInstance) {
  const std::string name = "plovix-interop-" + hex(crypto::random_bytes(6));
  write_config(dir.path() + "/ours", "", name);
  Reticulum ours(dir.path() + "/ours", LOG_WARNING);
  // The reference client must attach to our socket; being the shared instance means we bound it
  // first.
  ASSERT_TRUE(ours.is_shared_instance());
  run_server(ours, {"client", dir.path() + "/reference", "0", dir.path(), name, rpc_key});
}

}  // namespace
}  // namespace rns
