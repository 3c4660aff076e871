// An HTTP server over Reticulum, written as an application would write it with plovix.
//
//   plovix-example-server [CONFIG_DIR]
//
// Starts the Reticulum stack (with CONFIG_DIR, else the stack's default ~/.reticulum), serves
// HTTP.8080 and prints its destination hash; answers until Ctrl-C or SIGTERM:
//
//   GET  /users/{id:int}           a JSON object for user `id`
//   GET  /celsius/{degrees:float}  a JSON object with the temperature in Fahrenheit too
//   POST /echo                     the request body, read to its end, sent back
//
// Any other request gets 404.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plovix/plovix.h"
#include "rns/log.h"
#include "rns/reticulum.h"

namespace {

// `text` as a JSON string: in quotes, with quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The shortest text that reads back as `value`.
std::string json_number(double value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The whole request body. read() returns what has arrived so far (waiting for at least one
// byte), and "" only once the body has ended.
std::string read_body(plovix::RequestIO& request) {
  std::string body;
  for (std::string piece = request.read(65536); !piece.empty(); piece = request.read(65536)) {
    body += piece;
  }
  return body;
}

void add_routes(plovix::HttpServer& server) {
  // Typed parameters: "/users/7" calls this with params["id"] == 7LL; "/users/x" is answered
  // 400 without calling it.
  server.add_handler("/users/{id:int}", [](plovix::RequestIO&, plovix::Response& response,
                                           const plovix::Params& params) {
    long long id = std::get<long long>(params.at("id"));
    response.set_header("content-type", "application/json");
    response.set_body("{\"id\": " + std::to_string(id) +
                      ", \"name\": " + json_string("user " + std::to_string(id)) + "}");
  });

  server.add_handler("/celsius/{degrees:float}", [](plovix::RequestIO&, plovix::Response& response,
                                                    const plovix::Params& params) {
    double celsius = std::get<double>(params.at("degrees"));
    response.set_header("content-type", "application/json");
    response.set_body("{\"celsius\": " + json_number(celsius) +
                      ", \"fahrenheit\": " + json_number(celsius * 9 / 5 + 32) + "}");
  });

  server.add_handler(
      "/echo",
      [](plovix::RequestIO& request, plovix::Response& response) {
        response.set_header("content-type", "application/octet-stream");
        response.set_body(read_body(request));
      },
      "POST");
}

// Starts the server, prints where to reach it, then serves until interrupted.
plovix::Task<void> serve(plovix::HttpServer& server) {
  co_await server.start();
  std::printf("Destination hash: %s\n", server.destination_hash()->c_str());
  std::fflush(stdout);
  try {
    for (;;) co_await plovix::sleep(1);
  } catch (const plovix::KeyboardInterrupt&) {
    // Ctrl-C or SIGTERM: stop below.
  }
  co_await server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> config_dir;
  if (argc > 1) config_dir = argv[1];
  try {
    rns::Reticulum reticulum(config_dir, rns::LOG_WARNING);
    plovix::HttpServer server(8080);
    add_routes(server);
    std::signal(SIGTERM, [](int) { plovix::interrupt_main(); });
    plovix::run(serve(server));
  } catch (const plovix::KeyboardInterrupt&) {
    return 130;  // interrupted while starting or stopping
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  }
  return 0;
}
