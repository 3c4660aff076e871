// What the command-line programs share: the stack options, their rules and the command line's
// usage errors.
#ifndef PLOVIX_TOOLS_TOOL_COMMON_H_
#define PLOVIX_TOOLS_TOOL_COMMON_H_

#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "plovix/async.h"
#include "plovix/routes.h"
#include "rns/log.h"

namespace plovix::tools {

// The options both programs take, with the same texts.
struct StackOptions {
  std::optional<std::string> config;
  std::optional<std::string> identity;
  bool verbose = false;

  void add_to(CLI::App& app) {
    // A repeated option keeps its last value, as the usual argument parsers do.
    app.add_option("--config", config, "RNS config directory")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--identity", identity, "Identity file path")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-v,--verbose", verbose, "Enable verbose logging");
  }

  // --config when given (the empty text too), else $RNS_CONFIG_PATH when set (also empty),
  // else none.
  std::optional<std::string> config_path() const {
    if (config) return config;
    if (const char* env = std::getenv("RNS_CONFIG_PATH")) return std::string(env);
    return std::nullopt;
  }

  int loglevel() const { return verbose ? rns::LOG_VERBOSE : rns::LOG_WARNING; }
};

// Adds the required positional `port`: decimal text with Python's int() rules (surrounding
// spaces, a sign, single "_" between digits); anything else, base prefixes included, is a
// usage error.
inline void add_port(CLI::App& app, int& port, const std::string& help) {
  app.add_option_function<std::string>(
         "port",
         [&port](const std::string& text) {
           long long value = 0;
           try {
             value = plovix::to_int(text);
           } catch (const std::invalid_argument&) {
             throw CLI::ValidationError("port", "invalid int value: '" + text + "'");
           }
           if (value < INT_MIN || value > INT_MAX) {
             throw CLI::ValidationError("port", "out of range: '" + text + "'");
           }
           port = static_cast<int>(value);
         },
         help)
      ->type_name("INT")
      ->required();
}

// Parses the command line; on a usage error (whatever CLI11's own code for it) prints the
// message and the usage to standard error and returns 2, on --help prints the help and returns
// 0, otherwise returns nullopt. Every program parses through here, so that each usage error of
// each program exits 2.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << CLI::Formatter().make_usage(&app, app.get_name());
    std::cerr << app.get_name() << ": error: " << error.what() << "\n";
    return 2;
  }
  return std::nullopt;
}

// A reader that goes away (`plovix-server 8080 | head -n 2`) must not kill the program: with
// SIGPIPE ignored a write to it fails with EPIPE instead, and each writer decides what that means.
inline void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// SIGTERM ends the server as Ctrl-C does: the event loop raises KeyboardInterrupt at the main
// task's await (also when SIGINT itself is ignored, as for a program started with nohup).
inline void stop_on_sigterm() {
  std::signal(SIGTERM, [](int) { plovix::interrupt_main(); });
}

}  // namespace plovix::tools

#endif  // PLOVIX_TOOLS_TOOL_COMMON_H_
