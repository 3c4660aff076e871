// Three programs on one machine sharing one Reticulum instance: each is an rns-probe process
// with the same configuration directory in a temporary HOME. The first becomes the shared
// instance, the second announces a destination, the third finds the path, recalls the
// identity and exchanges 64 KiB each way over a link on stream 0. Then the shared instance is
// killed and started again: both clients reattach and the exchange works again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A descriptor that turns readable once process `pid` has ended. A system call: Debian 12's
// <sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link to it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
using TempHome = rns::testing::TempDir;

// One rns-probe process with its standard output on a pipe (standard error goes to a file
// beside the config, for a failing run). Killed (SIGKILL) and reaped when destroyed.
class Probe {
 public:
  Probe(const std::string& home, const std::vector<std::string>& args, const std::string& log_name) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string log_path = home + "/" + log_name + ".log";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argv_strings{std::string(PLOVIX_BINARY_DIR) + "/rns-probe"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment of the test, with HOME replaced: the default config dir is
    // $HOME/.reticulum.
    std::vector<std::string> env_strings{"HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("HOME=", 0) != 0) env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    _fd = fds[0];
    if (rc != 0) {
      close(_fd);
      throw std::runtime_error("cannot start " + argv_strings[0]);
    }
  }
  ~Probe() {
    kill_now();
    close(_fd);
  }

  // The next output line starting with `prefix` (earlier other lines are skipped), or nullopt
  // when the process ends or `seconds` pass first.
  std::optional<std::string> wait_line(const std::string& prefix, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      for (size_t nl; (nl = _buffer.find('\n')) != std::string::npos;) {
        std::string line = _buffer.substr(0, nl);
        _buffer.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;  // the process closed its output
      _buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits up to `seconds` for the process to end; its exit status, or nullopt.
  std::optional<int> wait_exit(double seconds) {
    if (_pid <= 0) return std::nullopt;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Readable once the process has ended.
    int pidfd = open_pidfd(_pid);
    if (pidfd < 0) return std::nullopt;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{pidfd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready > 0 || left <= 0) break;
    }
    close(pidfd);
    int status = 0;
    if (waitpid(_pid, &status, WNOHANG) != _pid) return std::nullopt;
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void kill_now() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
  }

  // SIGTERM, then SIGKILL if it has not ended after `seconds`.
  void stop(double seconds) {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    if (!wait_exit(seconds)) kill_now();
  }

 private:
  pid_t _pid = -1;
  int _fd = -1;
  std::string _buffer;
};

// $HOME/.reticulum/config for a shared instance of its own name, without interfaces.
void write_config(const std::string& home, const std::string& instance_name) {
  fs::create_directories(home + "/.reticulum");
  std::ofstream(home + "/.reticulum/config") << "[reticulum]\n  enable_transport = No\n  share_instance = Yes\n"
                                                "  instance_name = "
                                             << instance_name << "\n\n[logging]\n  loglevel = 6\n\n[interfaces]\n";
}

// Runs one connector to `destination` and expects the whole exchange.
void expect_exchange(const std::string& home, const std::string& destination, const std::string& log_name) {
  Probe connector(home, {"connect", "--destination", destination, "--timeout", "40", "--loglevel", "6"}, log_name);
  EXPECT_EQ(connector.wait_line("ROLE", 20), "ROLE client");
  EXPECT_EQ(connector.wait_line("EXCHANGE", 120), "EXCHANGE OK 65536");
  EXPECT_EQ(connector.wait_exit(60), 0);
}

TEST(LocalInstancesTest, ThreeProgramsShareOneInstanceAndClientsReattachAfterARestart) {
  TempHome home;
  write_config(home.path(), "plovix-probe-" + rns::hex(rns::crypto::random_bytes(6)));

  auto shared = std::make_unique<Probe>(home.path(), std::vector<std::string>{"run", "--loglevel", "6"}, "shared");
  ASSERT_EQ(shared->wait_line("ROLE", 20), "ROLE shared");

  Probe announcer(home.path(),
                  {"announce", "--identity", home.path() + "/announcer_identity", "--loglevel", "6"}, "announcer");
  ASSERT_EQ(announcer.wait_line("ROLE", 20), "ROLE client");
  std::optional<std::string> line = announcer.wait_line("DESTINATION ", 20);
  ASSERT_TRUE(line);
  const std::string destination = line->substr(std::string("DESTINATION ").size());
  ASSERT_EQ(destination.size(), 32u);

  expect_exchange(home.path(), destination, "connector1");
  EXPECT_EQ(announcer.wait_line("EXCHANGE", 60), "EXCHANGE OK 65536");

  // The shared instance dies without a goodbye; a new one takes the socket, the announcer
  // reconnects (every 8 s) and the next program finds it again.
  shared->kill_now();
  shared = std::make_unique<Probe>(home.path(), std::vector<std::string>{"run", "--loglevel", "6"}, "shared2");
  ASSERT_EQ(shared->wait_line("ROLE", 20), "ROLE shared");
  expect_exchange(home.path(), destination, "connector2");
  EXPECT_EQ(announcer.wait_line("EXCHANGE", 60), "EXCHANGE OK 65536");

  announcer.stop(10);
  shared->stop(10);
  // Only the shared instance writes the known destinations.
  EXPECT_TRUE(fs::exists(home.path() + "/.reticulum/storage/known_destinations"));
}

}  // namespace
