// The two programs as a user runs them: real processes, loopback TCP between two stack
// instances, a temporary HOME each.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rns/testing/stacks.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rns::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A descriptor that turns readable once process `pid` has ended. A system call: Debian 12's
// <sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link to it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string program(const std::string& name) { return std::string(PLOVIX_BINARY_DIR) + "/" + name; }

// A child process with its standard output and error captured.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& home) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("RNS_CONFIG_PATH");
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    _out = out[0];
    _err = err[0];
    // Readable once the process has ended, so one poll() waits for output and for the end.
    _pidfd = open_pidfd(_pid);
    if (_pidfd < 0) throw std::runtime_error("pidfd_open failed");
  }
  ~Process() {
    if (!_status) {
      ::kill(_pid, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    for (int fd : {_out, _err, _pidfd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Collects output until the process ends or `limit` passes; the exit status or nullopt.
  // Once it ended, the output it left in the pipes is collected too.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!_status) {
      if (Clock::now() > deadline) return std::nullopt;
      pump(deadline);
    }
    while ((_out >= 0 || _err >= 0) && pump(Clock::now())) {
    }
    return _status;
  }
  // Collects output until `text` appears on standard error or `limit` passes; false also once
  // the process has ended and all its output is read.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (_stderr.find(text) == std::string::npos) {
      if (Clock::now() > deadline || (_status && _out < 0 && _err < 0)) return false;
      pump(deadline);
    }
    return true;
  }
  void signal(int number) { ::kill(_pid, number); }
  // Closes our end of the process's standard output: its writes fail from now on (EPIPE, or
  // SIGPIPE for a process that does not ignore it).
  void close_stdout() {
    ::close(_out);
    _out = -1;
  }
  const std::string& out() const { return _stdout; }
  const std::string& err() const { return _stderr; }

 private:
  // Waits until output arrives, a pipe ends or the process ends, or `deadline` passes, and
  // takes what came: appends output, closes a pipe at its end, reaps the process. False when
  // nothing came.
  bool pump(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll() skips a closed (-1) descriptor.
    pollfd fds[3] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}, {_pidfd, POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    read_pipe(fds[0], _out, _stdout);
    read_pipe(fds[1], _err, _stderr);
    if (fds[2].revents & POLLIN) {
      int status = 0;
      if (::waitpid(_pid, &status, 0) == _pid) {
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::close(_pidfd);
      _pidfd = -1;
    }
    return true;
  }
  static void read_pipe(const pollfd& polled, int& fd, std::string& to) {
    if (!(polled.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      to.append(buffer, n);
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t _pid;
  int _out, _err;
  int _pidfd = -1;
  std::string _stdout, _stderr;
  std::optional<int> _status;
};

std::string config(const std::string& interfaces) {
  return rns::testing::config_text(interfaces);
}

// A server program on loopback TCP and the config a client needs to reach it.
class ServerProgram {
 public:
  ServerProgram() {
    std::string port = std::to_string(rns::testing::free_tcp_port());
    std::filesystem::create_directories(_server_config.path());
    rns::testing::write_config(
        _server_config.path(),
        config("  [[Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
               "    listen_ip = 127.0.0.1\n    listen_port = " + port + "\n"));
    rns::testing::write_config(
        _client_config.path(),
        config("  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n"
               "    target_host = 127.0.0.1\n    target_port = " + port + "\n"));
    _process.emplace(std::vector<std::string>{program("plovix-server"), "8080", "--config",
                                              _server_config.path()},
                     _server_home.path());
  }

  Process& process() { return *_process; }
  const std::string& client_config() const { return _client_config.path(); }
  const std::string& client_home() const { return _client_home.path(); }

  // The destination hash from the second start-up line.
  std::string destination_hash() {
    EXPECT_TRUE(_process->wait_for_stderr("Destination hash: ", std::chrono::seconds(30)));
    EXPECT_TRUE(_process->wait_for_stderr("\n", std::chrono::seconds(5)));
    const std::string& err = _process->err();
    size_t at = err.find("Destination hash: ");
    if (at == std::string::npos) return "";
    size_t start = at + std::strlen("Destination hash: ");
    while (err.find('\n', start) == std::string::npos) _process->wait_for_stderr("\n", std::chrono::seconds(1));
    return err.substr(start, err.find('\n', start) - start);
  }

  Process client(std::vector<std::string> args) {
    std::vector<std::string> argv = {program("plovix-client")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--config", _client_config.path()});
    return Process(argv, _client_home.path());
  }

 private:
  TempDir _server_home, _server_config, _client_home, _client_config;
  std::optional<Process> _process;
};

TEST(CliTest, ClientFetchesTheGreetingAndServerStopsOnSigint) {
  ServerProgram server;
  std::string hash = server.destination_hash();
  ASSERT_EQ(hash.size(), 32u) << server.process().err();
  EXPECT_THAT(server.process().err(), HasSubstr("Server listening on HTTP.8080\n"));

  Process client = server.client({hash, "8080", "GET", "/"});
  ASSERT_EQ(client.wait(std::chrono::seconds(60)), 0) << client.err();
  EXPECT_EQ(client.out(), "HTTP/1.1 200 OK\ncontent-length: 12\n\nHello world!");

  Process code = server.client({hash, "8080", "post", "/x", "-r", "--body", "data",
                                "-H", "a=b=c", "-H", "ignored"});
  ASSERT_EQ(code.wait(std::chrono::seconds(60)), 0) << code.err();
  EXPECT_EQ(code.out(), "200");

  server.process().signal(SIGINT);
  EXPECT_EQ(server.process().wait(std::chrono::seconds(30)), 0) << server.process().err();
  EXPECT_THAT(server.process().out(), HasSubstr(" GET / 200\n"));
  EXPECT_THAT(server.process().out(), HasSubstr(" POST /x 200\n"));
}

TEST(CliTest, DefaultConfigurationSharesOneInstance) {
  // One HOME, no --config: the server becomes the shared instance of ~/.reticulum (writing
  // the default config), the client attaches to it as a local client.
  TempDir home;
  Process server({program("plovix-server"), "8080"}, home.path());
  ASSERT_TRUE(server.wait_for_stderr("Destination hash: ", std::chrono::seconds(30)))
      << server.err();
  ASSERT_TRUE(server.wait_for_stderr("\n", std::chrono::seconds(5)));
  std::string err = server.err();
  size_t start = err.find("Destination hash: ") + std::strlen("Destination hash: ");
  while (err.find('\n', start) == std::string::npos) {
    server.wait_for_stderr("\n", std::chrono::seconds(1));
    err = server.err();
  }
  std::string hash = err.substr(start, err.find('\n', start) - start);
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/.reticulum/config"));
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/.plovix/identity"));

  Process client({program("plovix-client"), hash, "8080", "GET", "/"}, home.path());
  ASSERT_EQ(client.wait(std::chrono::seconds(60)), 0) << client.err() << server.err();
  EXPECT_EQ(client.out(), "HTTP/1.1 200 OK\ncontent-length: 12\n\nHello world!");

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(30)), 0) << server.err();
}

TEST(CliTest, ServerStopsOnSigterm) {
  ServerProgram server;
  ASSERT_EQ(server.destination_hash().size(), 32u);
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(std::chrono::seconds(30)), 0) << server.process().err();
}

TEST(CliTest, ServerWhoseStandardOutputIsGoneKeepsServing) {
  ServerProgram server;
  std::string hash = server.destination_hash();
  ASSERT_EQ(hash.size(), 32u) << server.process().err();
  server.process().close_stdout();  // as `plovix-server 8080 | head -n 0` would

  for (int i = 0; i < 2; ++i) {
    Process client = server.client({hash, "8080", "GET", "/"});
    ASSERT_EQ(client.wait(std::chrono::seconds(60)), 0) << client.err() << server.process().err();
    EXPECT_EQ(client.out(), "HTTP/1.1 200 OK\ncontent-length: 12\n\nHello world!");
  }
  EXPECT_TRUE(server.process().wait_for_stderr(
      "Log output failed, log lines are dropped: Broken pipe\n", std::chrono::seconds(30)))
      << server.process().err();
  server.process().signal(SIGINT);
  EXPECT_EQ(server.process().wait(std::chrono::seconds(30)), 0) << server.process().err();
}

TEST(CliTest, ClientWhoseStandardOutputIsGoneFails) {
  ServerProgram server;
  std::string hash = server.destination_hash();
  ASSERT_EQ(hash.size(), 32u) << server.process().err();
  Process client = server.client({hash, "8080", "GET", "/"});
  client.close_stdout();
  EXPECT_EQ(client.wait(std::chrono::seconds(60)), 1) << client.err();
  EXPECT_EQ(client.err(), "Error: Could not write the response: Broken pipe\n");
}

TEST(CliTest, EveryUsageErrorOfEveryProgramExitsTwo) {
  TempDir home;
  const std::vector<std::vector<std::string>> cases = {
      {"plovix-http-demo", "extra"},
      {"plovix-http-demo", "--bogus"},
      {"plovix-server"},
      {"plovix-server", "8080", "extra"},
      {"plovix-server", "--bogus", "8080"},
      {"plovix-server", "8080", "--config"},
      {"plovix-client", "ab01", "8080", "GET", "/", "extra"},
      {"plovix-bench-peer", "stream"},
      {"plovix-bench-peer", "other", "--port", "1", "--dir", "x"},
      {"rns-probe", "other"},
      {"rns-probe", "run", "extra"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = args;
    argv[0] = program(args[0]);
    Process usage(argv, home.path());
    std::string line = ::testing::PrintToString(args);
    EXPECT_EQ(usage.wait(std::chrono::seconds(30)), 2) << line << usage.err();
    EXPECT_THAT(usage.err(), HasSubstr(args[0] + ": error: ")) << line;
    EXPECT_EQ(usage.out(), "") << line;
  }
  Process help({program("plovix-http-demo"), "--help"}, home.path());
  EXPECT_EQ(help.wait(std::chrono::seconds(30)), 0);
  EXPECT_THAT(help.out(), HasSubstr("Feeds sample HTTP/1.1 messages"));
}

// An identity or a configuration that is not a regular file ends a program at start with one
// clear error and status 1, and is left as it was.
TEST(CliTest, IdentityOrConfigThatIsNotAFileEndsTheProgram) {
  TempDir home, config_dir, files;
  rns::testing::write_config(config_dir.path(), config(""));
  const std::string fifo = files.path() + "/fifo";
  const std::string folder = files.path() + "/folder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder + "/config");  // a config "file" that is a folder

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string not_file = ": not a regular file (left unchanged)\n";
  const std::string config_error =
      "Could not read the configuration at " + folder + "/config: Is a directory\n";
  const std::vector<Case> cases = {
      {{"plovix-server", "8080", "--config", config_dir.path(), "--identity", fifo},
       "Error: Could not load identity from " + fifo + not_file},
      {{"plovix-server", "8080", "--config", config_dir.path(), "--identity", folder},
       "Error: Could not load identity from " + folder + not_file},
      {{"plovix-server", "8080", "--config", config_dir.path(), "--identity", "/dev/null"},
       "Error: Could not load identity from /dev/null" + not_file},
      {{"plovix-server", "8080", "--config", folder}, "Error: " + config_error},
      // The client reports errors other than transport errors without the "Error: " prefix.
      {{"plovix-client", std::string(32, 'a'), "8080", "GET", "/", "--config", config_dir.path(),
        "--identity", fifo},
       "Could not load identity from " + fifo + not_file},
      {{"plovix-client", std::string(32, 'a'), "8080", "GET", "/", "--config", folder},
       config_error},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv[0] = program(c.args[0]);
    Process run(argv, home.path());
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 1) << line << run.err();
    EXPECT_THAT(run.err(), ::testing::EndsWith(c.error)) << line;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(folder + "/config"));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.plovix"));
}

TEST(CliTest, ClientErrorsAndExitStatuses) {
  TempDir home, config_dir;
  rns::testing::write_config(config_dir.path(), config(""));
  auto client = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {program("plovix-client")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, home.path());
  };

  // Usage errors: nothing starts.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ab01", "8080"}, {"ab01", "port", "GET", "/"}, {"ab01", "8080", "GET", "/", "--bogus"},
           {"ab01", "8080", "GET", "nopath"}}) {
    Process usage = client(args);
    EXPECT_EQ(usage.wait(std::chrono::seconds(30)), 2) << usage.err();
    EXPECT_THAT(usage.err(), HasSubstr("Usage: "));
    EXPECT_THAT(usage.err(), Not(HasSubstr("Error: ")));
  }
  Process no_slash = client({"ab01", "8080", "GET", "nopath"});
  no_slash.wait(std::chrono::seconds(30));
  EXPECT_THAT(no_slash.err(),
              HasSubstr("plovix-client: error: path: the request path must start with \"/\": 'nopath'"));

  // A request that cannot be sent is refused before any path is looked for (nobody would
  // answer here: the path wait would run 30 s first).
  Process bad_header = client({std::string(32, 'a'), "8080", "GET", "/", "-H", "x=a\nb",
                               "--config", config_dir.path()});
  EXPECT_EQ(bad_header.wait(std::chrono::seconds(20)), 1) << bad_header.err();
  EXPECT_THAT(bad_header.err(), HasSubstr("Invalid header value 'a\\nb' for header 'x'"));
  Process help = client({"--help"});
  EXPECT_EQ(help.wait(std::chrono::seconds(30)), 0);
  EXPECT_THAT(help.out(), HasSubstr("Add header (Format: <name>=<value>)"));

  // A destination that is not hex: status 1 without an "Error: " line.
  Process bad = client({"not-hex", "8080", "GET", "/", "--config", config_dir.path()});
  EXPECT_EQ(bad.wait(std::chrono::seconds(30)), 1);
  EXPECT_THAT(bad.err(), HasSubstr("non-hexadecimal number found in fromhex() arg"));
  EXPECT_THAT(bad.err(), Not(HasSubstr("Error: ")));

  // Nobody announces this destination: the path wait (30 s) runs out.
  Process lost = client({std::string(32, 'a'), "8080", "GET", "/", "--config", config_dir.path()});
  EXPECT_EQ(lost.wait(std::chrono::seconds(90)), 1);
  EXPECT_EQ(lost.err(), "Error: Timeout waiting for path to server\n");
  EXPECT_EQ(lost.out(), "");
}

}  // namespace
