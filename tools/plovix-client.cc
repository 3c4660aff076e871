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
#include <cctype>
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
#include "rns/reticulum.h"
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

// -H entries: cut at the first "="; entries without one are skipped; a repeated name keeps
// its first place and takes the last value.
plovix::HeaderList header_map(const std::vector<std::string>& entries) {
  plovix::HeaderList headers;
  for (const std::string& entry : entries) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    std::string value = entry.substr(equals + 1);
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& header) { return header.first == name; });
    if (it != headers.end()) {
      it->second = value;
    } else {
      headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return headers;
}

void write_stdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// Prints the response; returns its status code. A stream that ended before a status line
// (the server dropped the request, the link went away) is an error, not a response.
int print_response(plovix::ResponseIO& response, bool code_only) {
  int status = response.status();
  if (status == 0) throw std::runtime_error("The response ended before its status line");
  if (code_only) {
    write_stdout(std::to_string(status));
    // No body is read: closing the stream releases a stack thread that would wait to deliver it.
    response.close();
    return status;
  }
  write_stdout("HTTP/1.1 " + std::to_string(status) + " " + response.reason() + "\n");
  for (const auto& [name, values] : response.headers()) {
    for (const std::string& value : values) write_stdout(name + ": " + value + "\n");
  }
  write_stdout("\n");
  std::fflush(stdout);
  for (std::string piece = response.read(4096); !piece.empty(); piece = response.read(4096)) {
    write_stdout(piece);
    std::fflush(stdout);
  }
  return status;
}

plovix::Task<int> fetch(const Arguments& args, const plovix::tools::StackOptions& options) {
  std::optional<std::string> body;
  if (args.body && !args.body->empty()) body = *args.body;
  plovix::HttpClient client(args.destination, args.port, options.identity);
  try {
    auto scope = co_await client.scoped();
    std::string method = args.method;
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    plovix::Body request_body;
    if (body) request_body = *body;
    auto response =
        co_await client.request(args.path, method, header_map(args.header), request_body);
    int status = print_response(*response, args.response_code);
    co_return status < 400 ? 0 : 1;
  } catch (const plovix::TransportError& error) {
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
  app.add_option("path", args.path, "Request path")->required();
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
