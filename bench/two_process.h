// The benchmarks' side of a run with other processes: a child process with pipes, its CPU
// time, plovix-bench-peer started in one with an instance here connecting (TwoProcessSetup),
// and plovix-server with client processes of plovix-bench-peer "get" against it
// (ProgramsSetup).
//
// Thread safety: every class here is used by one thread.
#ifndef PLOVIX_BENCH_TWO_PROCESS_H_
#define PLOVIX_BENCH_TWO_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/peer.h"
#include "rns/reticulum.h"
#include "rns/testing/temp_dir.h"

extern char** environ;

namespace plovix::bench {

// A child process with its standard input on a pipe and one of its outputs read here: its
// standard output (standard error inherited), or its standard error (standard output to
// /dev/null, for a program that logs every request there). The destructor closes its input
// (the helper's signal to stop), waits up to 10 s and then kills it.
class ChildProcess {
 public:
  enum class Read { STDOUT, STDERR };

  explicit ChildProcess(const std::vector<std::string>& argv, Read read = Read::STDOUT) {
    // Close-on-exec, so that a later child does not inherit this one's pipe ends (its input
    // would then never end); the copies dup2 makes for the child are not.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (read == Read::STDOUT) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    _stdin = in[1];
    _output = out[0];
    if (rc != 0) {
      ::close(_stdin);
      ::close(_output);
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~ChildProcess() {
    ::close(_stdin);
    // A pidfd is readable once the process has ended: one poll() waits for the end or 10 s.
    // (<sys/pidfd.h> declares pidfd_open without C linkage, so C++ cannot link to it.)
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    int ready = -1;
    if (pidfd >= 0) {
      do ready = ::poll(&ended, 1, 10000);
      while (ready < 0 && errno == EINTR);
    }
    if (ready != 1) ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
    ::close(_output);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the child's output (without "\n"), nullopt after `timeout` seconds or at its end.
  std::optional<std::string> read_line(double timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout));
    for (;;) {
      size_t at = _pending.find('\n');
      if (at != std::string::npos) {
        std::string line = _pending.substr(0, at);
        _pending.erase(0, at + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{_output, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(_output, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      _pending.append(buffer, static_cast<size_t>(n));
    }
  }
  // The first line that starts with `prefix`, without it; lines before it are skipped.
  // Throws std::runtime_error when none comes within `timeout` seconds.
  std::string read_line_starting(const std::string& prefix, double timeout) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout));
    while (auto line = read_line(seconds_between(Clock::now(), deadline))) {
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    }
    throw std::runtime_error("no line \"" + prefix + "\" from the child process");
  }

  // Writes `line` and "\n" to the child's standard input.
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    if (::write(_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the child process");
    }
  }
  // Sends `signal` (SIGTERM to stop a program that ignores its input).
  void signal(int signal) { ::kill(_pid, signal); }

  // CPU time the child has used so far, user and system (Linux /proc/<pid>/stat, in clock
  // ticks of 10 ms; 0 elsewhere).
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end_of_name = stat.rfind(')');  // the program name may hold spaces
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 3 to 13 (state ... cmajflt) come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (!(fields >> utime >> stime)) return 0;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t _pid = -1;
  int _stdin = -1;
  int _output = -1;
  std::string _pending;
};

// The folder of the running program (helpers are built next to the benchmarks).
inline std::string program_dir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// plovix-bench-peer (next to this program) in a second process in `mode` ("stream" or "http"),
// listening on loopback, and an instance in this process whose config makes it a client of it;
// each has a temporary folder of its own. The destructor stops this instance before the peer,
// so links close first.
class TwoProcessSetup {
 public:
  // Throws std::runtime_error when the peer does not report "ready <hash>" within 30 s.
  explicit TwoProcessSetup(const std::string& mode) {
    uint16_t port = rns::testing::free_tcp_port();
    _peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        program_dir() + "/plovix-bench-peer", mode, "--port", std::to_string(port), "--dir",
        _peer_dir.path()});
    auto line = _peer->read_line(30);
    if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("peer did not start");
    _peer_hash_hex = line->substr(6);
    write_file(_own_dir.path() + "/config", tcp_config(false, port));
    _reticulum = std::make_unique<rns::Reticulum>(_own_dir.path(), rns::LOG_WARNING);
  }
  ~TwoProcessSetup() {
    _reticulum.reset();
    _peer.reset();
  }
  TwoProcessSetup(const TwoProcessSetup&) = delete;
  TwoProcessSetup& operator=(const TwoProcessSetup&) = delete;

  // The destination hash the peer printed, in hex.
  const std::string& peer_hash_hex() const { return _peer_hash_hex; }
  // The folder of this process's instance.
  const std::string& own_dir() const { return _own_dir.path(); }
  rns::Transport& transport() { return _reticulum->transport(); }

 private:
  rns::testing::TempDir _peer_dir;
  rns::testing::TempDir _own_dir;
  std::unique_ptr<ChildProcess> _peer;
  std::unique_ptr<rns::Reticulum> _reticulum;
  std::string _peer_hash_hex;
};

// What one client process (plovix-bench-peer get) reported: its first small GET, the
// process's first connect with the path request, and the GETs of its run.
struct ClientReport {
  SmallGetTiming first;
  std::vector<SmallGetTiming> gets;
};

// plovix-server (next to this program) on HTTP/80 in a process of its own, listening on
// loopback, and client processes of plovix-bench-peer "get" against it, each with an instance
// and a folder of its own. The destructor stops the clients, then the server.
class ProgramsSetup {
 public:
  // Throws std::runtime_error when the server does not print its destination hash in 30 s.
  ProgramsSetup() : _port(rns::testing::free_tcp_port()) {
    write_file(_server_dir.path() + "/config", tcp_config(true, _port));
    _server = std::make_unique<ChildProcess>(
        std::vector<std::string>{program_dir() + "/plovix-server", "80", "--config",
                                 _server_dir.path(), "--identity",
                                 _server_dir.path() + "/identity"},
        ChildProcess::Read::STDERR);
    _server_hash_hex = _server->read_line_starting("Destination hash: ", 30);
  }
  ~ProgramsSetup() {
    _clients.clear();
    _server->signal(SIGTERM);
  }
  ProgramsSetup(const ProgramsSetup&) = delete;
  ProgramsSetup& operator=(const ProgramsSetup&) = delete;

  // Starts a client process that makes one small GET (its first connect, path request
  // included) and waits for that GET's figures, so that processes started one after the
  // other never overlap in their first GET; returns them. The process then waits for
  // run_clients(), where `clients` threads of it make `requests` GETs each.
  SmallGetTiming start_client(int clients, int requests) {
    _client_dirs.push_back(std::make_unique<rns::testing::TempDir>());
    _clients.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        program_dir() + "/plovix-bench-peer", "get", "--port", std::to_string(_port), "--dir",
        _client_dirs.back()->path(), "--hash", _server_hash_hex, "--clients",
        std::to_string(clients), "--requests", std::to_string(requests)}));
    _reports.push_back({parse_timing(_clients.back()->read_line_starting("first ", 60)), {}});
    return _reports.back().first;
  }

  // Lets every client process started since the last call make its GETs at once; returns the
  // seconds from that start to the last process's last answer. Throws std::runtime_error when
  // a GET failed or a process did not end its run within kWaitSeconds.
  double run_clients() {
    const size_t from = _ran;
    _ran = _clients.size();
    auto start = Clock::now();
    for (size_t i = from; i < _clients.size(); ++i) _clients[i]->write_line("go");
    for (size_t i = from; i < _clients.size(); ++i) {
      for (;;) {
        std::string line = _clients[i]->read_line_starting("", kWaitSeconds);
        if (line.rfind("get ", 0) == 0) {
          _reports[i].gets.push_back(parse_timing(line.substr(4)));
        } else if (line.rfind("done ", 0) == 0) {
          if (line != "done 0") throw std::runtime_error("GETs failed: " + line.substr(5));
          break;
        }
      }
    }
    return seconds_between(start, Clock::now());
  }

  const std::vector<ClientReport>& reports() const { return _reports; }
  double server_cpu_seconds() const { return _server->cpu_seconds(); }

 private:
  // "<connect seconds> <request seconds>"
  static SmallGetTiming parse_timing(const std::string& text) {
    SmallGetTiming timing;
    std::istringstream in(text);
    if (!(in >> timing.connect >> timing.request)) {
      throw std::runtime_error("bad figures from a client: " + text);
    }
    return timing;
  }

  rns::testing::TempDir _server_dir;
  const uint16_t _port;
  std::unique_ptr<ChildProcess> _server;
  std::string _server_hash_hex;
  std::vector<std::unique_ptr<rns::testing::TempDir>> _client_dirs;
  std::vector<std::unique_ptr<ChildProcess>> _clients;
  std::vector<ClientReport> _reports;
  size_t _ran = 0;  // client processes that made their run
};

}  // namespace plovix::bench

#endif  // PLOVIX_BENCH_TWO_PROCESS_H_
