// plovix-client DESTINATION PORT METHOD PATH [--config DIR] [--identity PATH] [-v]
//               [-H NAME=VALUE]... [--body TEXT] [-r]
//
// Sends one request and prints the response: the status line, the header lines, an empty
// line and the body, streamed as it arrives. Exit status 0 below 400, 1 from 400 on or after
// an error, 2 on a usage error.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "plovix/async.h"
#include "plovix/client.h"
#include "plovix/http.h"
#include "plovix/text.h"
#include "rns/reticulum.h"
#include "tools/client_output.h"
#include "tools/tool_common.h"

namespace {

struct Arguments {
  std::string destination;
  int port = 0;
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> header;
  std::optional<std::string> body;
  bool response_code = false;
};

plovix::Task<int> fetch(const Arguments& args, const plovix::tools::StackOptions& options) {
  std::optional<std::string> body;
  if (args.body && !args.body->empty()) body = *args.body;
  plovix::HttpClient client(args.destination, args.port, options.identity);
  try {
    // request() connects only once the request has passed its checks; the scope closes the
    // link at the end.
    plovix::HttpClient::Scope scope(client);
    const std::string method = plovix::detail::ascii_upper(args.method);
    plovix::Body request_body;
    if (body) request_body = *body;
    auto response =
        co_await client.request(args.path, method, plovix::tools::header_map(args.header), request_body);
    co_return plovix::tools::output_response(*response, args.response_code, stdout, stderr);
  } catch (const plovix::TransportError& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    co_return 1;
  } catch (const plovix::tools::OutputError& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    co_return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("HTTP/1.1 client over Reticulum", "plovix-client");
  Arguments args;
  app.add_option("destination", args.destination, "Server destination hash")->required();
  plovix::tools::add_port(app, args.port, "Server port");
  app.add_option("method", args.method, "HTTP method")->required();
  app.add_option("path", args.path, "Request path")
      ->required()
      ->check([](const std::string& path) -> std::string {
        if (path.empty() || path.front() == '/') return "";
        return "the request path must start with \"/\": '" + path + "'";
      });
  plovix::tools::StackOptions options;
  options.add_to(app);
  app.add_option("-H,--header", args.header, "Add header (Format: <name>=<value>)")
      ->allow_extra_args(false);
  app.add_option("--body", args.body, "Request body")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-r,--response-code", args.response_code, "Print the response code and exit");
  if (auto status = plovix::tools::parse_command_line(app, argc, argv)) return *status;

  // The client never waits on the event loop (connect and reads block the thread), so a
  // KeyboardInterrupt would come only after the transfer: Ctrl-C ends the program at once.
  std::signal(SIGINT, [](int) { ::_exit(130); });
  plovix::tools::ignore_sigpipe();  // output that cannot be written ends the transfer as an error

  int status = 1;
  try {
    rns::set_log_stderr();  // the stack's own messages never mix with the program's output
    rns::Reticulum reticulum(options.config_path(), options.loglevel());
    status = plovix::run(fetch(args, options));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  std::fflush(stdout);
  return status;
}
