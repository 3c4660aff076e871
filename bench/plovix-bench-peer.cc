// plovix-bench-peer MODE --port PORT --dir DIR [--hash HASH --clients C --requests N]
//
// The other process of the multi-process benchmarks (not a shipped program: built with them
// and never installed). One Reticulum instance with its config written into DIR:
// - MODE "stream" or "http": listening on 127.0.0.1:PORT, serving the stream protocol of
//   bench/peer.h or the benchmark HTTP routes on HTTP/80. Prints "ready <destination hash>"
//   once it serves, then runs until its standard input ends.
// - MODE "get": a client of 127.0.0.1:PORT making small GETs of HTTP/80 at the destination
//   HASH, each on a link of its own, with the client identity DIR/identity (made at start when
//   missing). The process's first GET comes at once and prints
//   "first <connect seconds> <request seconds>"; after a line on standard input, C threads make
//   N GETs each and then print "get <connect seconds> <request seconds>" per GET and
//   "done <failed GETs>". Runs until its standard input ends. The stack logs to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/peer.h"
#include "plovix/async.h"
#include "plovix/client.h"
#include "plovix/identity_file.h"
#include "plovix/server.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "tools/tool_common.h"

namespace {

using plovix::bench::SmallGetTiming;

// Blocks until standard input ends.
void wait_for_stdin_end() {
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

// Announces readiness, then sends standard output (the server's log lines) to /dev/null so
// that a parent that reads only the first line never blocks this process.
void announce_ready(const std::string& hash) {
  std::printf("ready %s\n", hash.c_str());
  std::fflush(stdout);
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
}

void print_timing(const char* label, const SmallGetTiming& timing) {
  std::printf("%s %.9f %.9f\n", label, timing.connect, timing.request);
}

// The "get" mode: see the top of this file.
void run_gets(rns::Transport& transport, const std::string& dir, const std::string& hash,
              int clients, int requests) {
  // The client's identity file exists before the first GET, as it does for a program run
  // before on the same machine: making it (a new key pair and a synced write, once per
  // installation) is not part of a process's first connect, and the reference's client makes
  // none. Each GET's client still loads it at its connect.
  plovix::load_or_create_identity(dir + "/identity");
  auto client = [&] {
    return std::make_unique<plovix::HttpClient>(hash, 80, dir + "/identity",
                                                plovix::bench::kWaitSeconds,
                                                plovix::bench::kWaitSeconds,
                                                plovix::bench::kWaitSeconds, &transport);
  };
  print_timing("first", plovix::bench::small_get(client()));
  std::fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return;

  std::vector<std::vector<SmallGetTiming>> timings(static_cast<size_t>(clients));
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (auto& own : timings) {
    threads.emplace_back([&] {
      for (int i = 0; i < requests; ++i) {
        try {
          own.push_back(plovix::bench::small_get(client()));
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& own : timings) {
    for (const SmallGetTiming& timing : own) print_timing("get", timing);
  }
  std::printf("done %d\n", failed.load());
  std::fflush(stdout);
  wait_for_stdin_end();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Benchmark peer: a loopback Reticulum instance serving streams or HTTP, or "
               "making small GETs",
               "plovix-bench-peer");
  std::string mode;
  int port = 0;
  std::string dir;
  std::string hash;
  int clients = 1;
  int requests = 0;
  app.add_option("mode", mode, "stream, http or get")
      ->required()
      ->check(CLI::IsMember({"stream", "http", "get"}));
  app.add_option("--port", port, "TCP port on 127.0.0.1 to listen on, or to connect to")
      ->required();
  app.add_option("--dir", dir, "Folder for the config and identity")->required();
  app.add_option("--hash", hash, "get: destination hash of the server");
  app.add_option("--clients", clients, "get: threads making GETs at once")
      ->check(CLI::PositiveNumber);
  app.add_option("--requests", requests, "get: GETs per thread")->check(CLI::NonNegativeNumber);
  if (auto status = plovix::tools::parse_command_line(app, argc, argv)) return *status;
  if (mode == "get" && hash.empty()) {
    std::fprintf(stderr, "plovix-bench-peer: error: get needs --hash\n");
    return 2;
  }

  try {
    plovix::bench::write_file(dir + "/config",
                              plovix::bench::tcp_config(mode != "get", static_cast<uint16_t>(port)));
    if (mode == "get") rns::set_log_stderr();  // standard output carries the figures
    rns::Reticulum reticulum(dir, rns::LOG_WARNING);
    if (mode == "stream") {
      plovix::bench::StreamService service(reticulum.transport());
      service.destination()->announce();
      announce_ready(service.destination()->hexhash());
      wait_for_stdin_end();
    } else if (mode == "http") {
      plovix::HttpServer server(80, dir + "/identity", 60.0, 30.0, &reticulum.transport());
      plovix::bench::add_bench_routes(server);
      plovix::run(server.start());
      announce_ready(server.destination_hash().value());
      wait_for_stdin_end();
      plovix::run(server.stop());
    } else {
      run_gets(reticulum.transport(), dir, hash, clients, requests);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  }
  return 0;
}
