// plovix-server PORT [--config DIR] [--identity PATH] [-v]
//
// Answers every request on HTTP/PORT with "Hello world!" until Ctrl-C or SIGTERM.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "plovix/async.h"
#include "plovix/http.h"
#include "plovix/server.h"
#include "rns/reticulum.h"
#include "tools/tool_common.h"

namespace {

plovix::Task<void> serve(plovix::HttpServer& server) {
  co_await server.start();
  std::fprintf(stderr, "Server listening on HTTP.%d\n", server.port());
  std::fflush(stderr);
  std::fprintf(stderr, "Destination hash: %s\n", server.destination_hash().value_or("").c_str());
  std::fflush(stderr);

  std::exception_ptr held;
  try {
    while (server.is_running()) co_await plovix::sleep(1);
  } catch (const plovix::KeyboardInterrupt&) {
    // Ctrl-C: a normal end.
  } catch (...) {
    held = std::current_exception();
  }
  co_await server.stop();
  if (held) std::rethrow_exception(held);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("HTTP/1.1 server over Reticulum", "plovix-server");
  int port = 0;
  plovix::tools::add_port(app, port, "Port number");
  plovix::tools::StackOptions options;
  options.add_to(app);
  if (auto status = plovix::tools::parse_command_line(app, argc, argv)) return *status;

  try {
    rns::set_log_stderr();  // the stack's own messages never mix with the program's output
    rns::Reticulum reticulum(options.config_path(), options.loglevel());
    plovix::HttpServer server(port, options.identity);
    server.set_default_handler([](plovix::RequestIO&, plovix::Response& response) {
      response.set_status(200);
      response.set_body(std::string("Hello world!"));
    });
    plovix::tools::stop_on_sigterm();
    plovix::tools::ignore_sigpipe();
    plovix::run(serve(server));
  } catch (const plovix::KeyboardInterrupt&) {
    return 130;  // interrupted outside the serving loop (while starting or stopping)
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  }
  return 0;
}
