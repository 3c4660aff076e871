// Programs sharing one instance, here three instances in one process: the first binds the
// shared-instance socket, the others attach to it as local clients and reach each other's
// destinations through it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rns/buffer.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "rns/transport.h"
#include "rns/testing/stream_exchange.h"
#include "rns/testing/temp_dir.h"

// The parent's environment, copied into each child except for the `HOME` and `RNS_SHARED_ROLE`
// entries, which the child gets with new values.
extern char** environ;

namespace rns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A config directory for an instance of the shared instance `name` without interfaces.
void write_shared_config(const std::string& dir, const std::string& name) {
  // With `share_instance` on and an empty `[interfaces]` section, an instance's only interface is
  // its tie to the shared instance. Every directory written with the same `name` meets at one
  // socket.
  std::ofstream(dir + "/config") << "[reticulum]\n  enable_transport = No\n  share_instance = Yes\n"
                                    "  instance_name = "
                                 << name << "\n\n[logging]\n  loglevel = 2\n\n[interfaces]\n";
}

// Both ends of a stream-0 exchange over one link.
using Exchange = testing::StreamExchange;

TEST(ReticulumSharedTest, LocalClientsReachEachOtherThroughTheSharedInstance) {
  // A fresh random suffix per run, so tests running at the same time on one machine never attach
  // to each other's shared instance.
  const std::string name = "plovix-test-" + hex(crypto::random_bytes(6));
  TempDir shared_dir;
  TempDir server_dir;
  TempDir client_dir;
  // All three directories use the same instance name, so whichever instance starts first binds the
  // socket.
  for (const auto* dir : {&shared_dir, &server_dir, &client_dir}) {
    write_shared_config(dir->path(), name);
  }
  // The ends outlive the instances, whose link callbacks reach them until they shut down.
  const std::string to_server = crypto::random_bytes(64 * 1024);
  const std::string to_client = crypto::random_bytes(64 * 1024);
  // Each end sends the bytes it is given, so `server_end` sends `to_client` and checks that it
  // receives `to_server`.
  Exchange server_end(to_client);
  Exchange client_end(to_server);
  // Construction order decides the roles: `shared` binds the socket, and the two later instances
  // attach to it. Destruction runs in reverse, so the clients go before `shared`.
  Reticulum shared(shared_dir.path(), LOG_WARNING);
  Reticulum server_rns(server_dir.path(), LOG_WARNING);
  Reticulum client_rns(client_dir.path(), LOG_WARNING);
  ASSERT_TRUE(shared.is_shared_instance());
  ASSERT_TRUE(server_rns.is_connected_to_shared_instance());
  ASSERT_TRUE(client_rns.is_connected_to_shared_instance());

  auto identity = std::make_shared<Identity>();
  auto server = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                    {"8080"}, &server_rns.transport());
  // The closed callback is set before `attach` starts the writer, so a close that comes at any
  // later point still reaches `server_end`.
  server->set_link_established_callback([&](std::shared_ptr<Link> link) {
    link->set_link_closed_callback([&](const std::shared_ptr<Link>&) { server_end.closed(); });
    server_end.attach(link);
  });
  server->announce();

  // The announce leaves `server_rns` and reaches `client_rns` only by way of the shared instance.
  ASSERT_TRUE(client_rns.transport().await_path(server->hash(), 10));
  auto recalled = client_rns.known_destinations().recall(server->hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->hash(), identity->hash());

  auto peer = std::make_shared<Destination>(recalled, Destination::OUT, Destination::SINGLE,
                                            "HTTP", std::vector<std::string>{"8080"},
                                            &client_rns.transport());
  // The established callback attaches `client_end`, which starts writing `to_server` at once. The
  // closed callback counts the later teardown.
  auto link = Link::create(
      peer, [&](const std::shared_ptr<Link>& l) { client_end.attach(l); },
      [&](const std::shared_ptr<Link>&) { client_end.closed(); }, &client_rns.transport());
  // EOF on both ends means each side has read the other's whole 64 KiB stream.
  ASSERT_TRUE(client_end.wait_eof());
  ASSERT_TRUE(server_end.wait_eof());
  EXPECT_TRUE(server_end.received() == to_server);
  EXPECT_TRUE(client_end.received() == to_client);
  // The client tears the link down, and both closed callbacks must then fire.
  link->teardown();
  EXPECT_TRUE(client_end.wait_closed());
  EXPECT_TRUE(server_end.wait_closed());
}

TEST(ReticulumSharedTest, ClientReattachesWhenTheSharedInstanceComesBack) {
  const std::string name = "plovix-test-" + hex(crypto::random_bytes(6));
  TempDir shared_dir;
  TempDir client_dir;
  write_shared_config(shared_dir.path(), name);
  write_shared_config(client_dir.path(), name);
  // Held by pointer so it can be destroyed and rebuilt while `client` stays up.
  auto shared = std::make_unique<Reticulum>(shared_dir.path(), LOG_CRITICAL);
  Reticulum client(client_dir.path(), LOG_CRITICAL);
  ASSERT_TRUE(client.is_connected_to_shared_instance());
  // The config lists no interfaces, so the single entry is the connection to the shared instance.
  ASSERT_EQ(client.interfaces().size(), 1u);
  auto connection = client.interfaces()[0];
  ASSERT_TRUE(connection->wait_online(10));

  // Destroying the shared instance drops the connection. The loop polls every 10 ms for up to 10 s
  // until the client notices.
  shared.reset();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connection->online() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(connection->online());

  // Same directory and instance name as before, so it binds the same socket, and the waiting
  // client can find it again.
  shared = std::make_unique<Reticulum>(shared_dir.path(), LOG_CRITICAL);
  ASSERT_TRUE(shared->is_shared_instance());
  EXPECT_TRUE(connection->wait_online(30));  // the client retries every 8 s
}


// --- Three processes sharing the default config directory of one HOME ---
//
// The parent test starts this executable three times with RNS_SHARED_ROLE set; each child
// runs only ReticulumSharedProcessTest.Child, which plays its role and reports through files
// in HOME and its exit status.

std::string read_text(const std::string& path) {
  // Only the first line is read. `touch` ends its text with a newline, so `getline` returns the
  // text alone. A missing file gives an empty string.
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Polls every 20 ms and returns false once `timeout` has passed without the file appearing.
bool wait_for_file(const std::string& path, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The file is written under a `.tmp` name and renamed into place, so a process polling with
// `wait_for_file` never sees a half-written file.
void touch(const std::string& path, const std::string& text = "") {
  std::ofstream out(path + ".tmp");
  out << text << "\n";
  out.close();
  fs::rename(path + ".tmp", path);
}

// The bytes each side sends: fixed, so the other process can check them.
std::string payload(const std::string& label) {
  // Hashes of `label` followed by 0, 1, 2, … are joined until the text reaches 64 KiB. The last
  // hash may overshoot, so the result is cut to exactly 64 KiB. The same label gives the same
  // bytes in every process.
  std::string out;
  for (int i = 0; out.size() < 64 * 1024; ++i) {
    out += crypto::full_hash(label + std::to_string(i));
  }
  return out.substr(0, 64 * 1024);
}

class Child {
 public:
  // The new `HOME` and role come first, and the parent's old entries for both are skipped. The
  // child therefore sees only the new values. `env_text` must outlive `posix_spawn`, because
  // `envp` points into its strings.
  Child(const std::string& role, const std::string& home) {
    std::vector<std::string> env_text = {"RNS_SHARED_ROLE=" + role, "HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("RNS_SHARED_ROLE=", 0) == 0) continue;
      env_text.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The running test binary, started again with a filter so that only the `Child` test runs in
    // it.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ReticulumSharedProcessTest.Child";
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    // On failure `_pid` stays -1, so `started()` returns false and `kill()` does nothing.
    if (posix_spawn(&_pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      _pid = -1;
    }
  }
  // No child outlives its `Child` object, even when an assertion ends the test early.
  ~Child() { kill(); }
  // The exit status, or -1 when it did not end within the timeout (it is then killed).
  int wait(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_pid > 0) {
      int status = 0;
      // `WNOHANG` makes `waitpid` return at once, so the loop can check the deadline every 20 ms.
      pid_t done = waitpid(_pid, &status, WNOHANG);
      if (done == _pid) {
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    kill();
    return -1;
  }
  void kill() {
    // `waitpid` reaps the killed child, and resetting `_pid` makes any later call a no-op.
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
  }
  bool started() const { return _pid > 0; }

 private:
  pid_t _pid = -1;
};

TEST(ReticulumSharedProcessTest, ThreeProgramsOnOneMachineFindEachOtherAndReattach) {
  TempDir home;
  // The children pass no config path, so they use `.reticulum` under the `HOME` they are given.
  const std::string configdir = home.path() + "/.reticulum";
  fs::create_directories(configdir);
  write_shared_config(configdir, "plovix-test-" + hex(crypto::random_bytes(6)));

  // Held by pointer so the shared child can be killed and replaced later in the test.
  auto shared = std::make_unique<Child>("shared", home.path());
  ASSERT_TRUE(shared->started());
  // Starting in this order makes the announcer a local client. The requester starts only once the
  // announcer has published its destination hash.
  ASSERT_TRUE(wait_for_file(home.path() + "/shared.ready", 30s));
  Child announcer("announcer", home.path());
  ASSERT_TRUE(wait_for_file(home.path() + "/destination", 30s));
  Child requester("requester", home.path());
  // A zero exit status means every assertion in the requester passed.
  EXPECT_EQ(requester.wait(90s), 0);
  ASSERT_TRUE(wait_for_file(home.path() + "/announcer.exchanged", 30s));

  // The shared instance dies and comes back: the announcer attaches again.
  shared->kill();
  ASSERT_TRUE(wait_for_file(home.path() + "/announcer.lost", 30s));
  // The old `shared.ready` is removed, so the wait below sees the file written by the new child
  // rather than the stale one.
  fs::remove(home.path() + "/shared.ready");
  shared = std::make_unique<Child>("shared", home.path());
  ASSERT_TRUE(wait_for_file(home.path() + "/shared.ready", 30s));
  EXPECT_TRUE(wait_for_file(home.path() + "/announcer.reattached", 60s));
  // Releases the announcer from its final wait. The shared child is killed by its destructor.
  touch(home.path() + "/finish");
  EXPECT_EQ(announcer.wait(30s), 0);
}

TEST(ReticulumSharedProcessTest, Child) {
  const char* role_env = std::getenv("RNS_SHARED_ROLE");
  // When this test is run directly rather than spawned by the parent, there is no role, and it
  // does nothing.
  if (role_env == nullptr) GTEST_SKIP() << "run by ThreeProgramsOnOneMachine...";
  const std::string role = role_env;
  const std::string home = std::getenv("HOME");
  // `std::nullopt` selects the default config directory under the child's `HOME`.
  Reticulum reticulum(std::nullopt, LOG_CRITICAL);  // ~/.reticulum of the temporary HOME

  if (role == "shared") {
    ASSERT_TRUE(reticulum.is_shared_instance());
    touch(home + "/shared.ready");
    // The result is ignored: the parent kills this process, or the wait times out.
    wait_for_file(home + "/finish", 300s);  // normally killed before
    return;
  }
  ASSERT_TRUE(reticulum.is_connected_to_shared_instance());
  // `at` throws if the instance has no interfaces, so the test fails rather than reading past the
  // end.
  auto connection = reticulum.interfaces().at(0);

  if (role == "announcer") {
    auto identity = std::make_shared<Identity>();
    auto server = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                      {"8080"});
    Exchange end(payload("to client"));
    server->set_link_established_callback([&](std::shared_ptr<Link> link) { end.attach(link); });
    server->announce();
    // Written as hex text. The requester reads the first line back and unhexes it.
    touch(home + "/destination", hex(server->hash()));
    ASSERT_TRUE(end.wait_eof());
    EXPECT_TRUE(end.received() == payload("to server"));
    touch(home + "/announcer.exchanged");
    // Polls every 20 ms for up to 30 s while the parent kills the shared instance.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (connection->online() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(connection->online());
    touch(home + "/announcer.lost");
    ASSERT_TRUE(connection->wait_online(60));
    touch(home + "/announcer.reattached");
    wait_for_file(home + "/finish", 60s);
    return;
  }

  if (role == "requester") {
    const std::string hash = unhex(read_text(home + "/destination"));
    // The only Reticulum in this process, so it is the default transport.
    ASSERT_TRUE(Transport::default_instance()->await_path(hash, 20));
    auto identity = Identity::recall(hash);
    ASSERT_TRUE(identity);
    EXPECT_EQ(Destination::hash_for(identity, "HTTP", {"8080"}), hash);
    auto peer = std::make_shared<Destination>(identity, Destination::OUT, Destination::SINGLE,
                                              "HTTP", std::vector<std::string>{"8080"});
    Exchange end(payload("to server"));
    // No closed callback here: the process ends right after the teardown.
    auto link = Link::create(peer, [&](const std::shared_ptr<Link>& l) { end.attach(l); });
    ASSERT_TRUE(end.wait_eof());
    EXPECT_TRUE(end.received() == payload("to client"));
    // Our own stream may still be in flight: close only once the other side has it all.
    EXPECT_TRUE(wait_for_file(home + "/announcer.exchanged", 60s));
    link->teardown();
  }
}

}  // namespace
}  // namespace rns
