// plovix-bench-peer MODE --port PORT --dir DIR
//
// The second process of the two-process benchmarks: one Reticulum instance listening on
// 127.0.0.1:PORT (config written into DIR), serving either the stream protocol of
// bench/peer.h (MODE "stream") or the benchmark HTTP routes on HTTP/80 (MODE "http"). Prints
// "ready <destination hash>" on standard output once it serves, then runs until its standard
// input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "bench/peer.h"
#include "plovix/async.h"
#include "plovix/server.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "tools/tool_common.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Benchmark peer: a loopback Reticulum instance serving streams or HTTP",
               "plovix-bench-peer");
  std::string mode;
  int port = 0;
  std::string dir;
  app.add_option("mode", mode, "stream or http")->required()->check(CLI::IsMember({"stream", "http"}));
  app.add_option("--port", port, "TCP port to listen on (127.0.0.1)")->required();
  app.add_option("--dir", dir, "Folder for the config and identity")->required();
  if (auto status = plovix::tools::parse_command_line(app, argc, argv)) return *status;

  try {
    plovix::bench::write_file(dir + "/config",
                              plovix::bench::tcp_config(true, static_cast<uint16_t>(port)));
    rns::Reticulum reticulum(dir, rns::LOG_WARNING);
    if (mode == "stream") {
      plovix::bench::StreamService service(reticulum.transport());
      service.destination()->announce();
      announce_ready(service.destination()->hexhash());
      wait_for_stdin_end();
    } else {
      plovix::HttpServer server(80, dir + "/identity", 60.0, 30.0, &reticulum.transport());
      plovix::bench::add_bench_routes(server);
      plovix::run(server.start());
      announce_ready(server.destination_hash().value());
      wait_for_stdin_end();
      plovix::run(server.stop());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  }
  return 0;
}
