// An HTTP client over Reticulum, written as an application would write it with plovix.
//
//   plovix-example-client DESTINATION_HASH [CONFIG_DIR]
//
// Starts the Reticulum stack (with CONFIG_DIR, else the stack's default ~/.reticulum) and asks
// the example server at DESTINATION_HASH (port 8080) for /users/7 and /celsius/21.5, then
// posts 200,000 bytes to /echo and compares what comes back. Prints one line per request.
// Exit status: 0 when every answer is 200 and the echo is whole, 1 otherwise or on an error
// ("Error: ..." on standard error), 2 for a usage error.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "plovix/plovix.h"
#include "rns/log.h"
#include "rns/reticulum.h"

namespace {

// The whole response body. readall() returns what is buffered once anything is, which for a
// large body is only a part of it; read(n) waits for at least one byte and returns "" only
// once the body has ended.
std::string read_to_end(plovix::ResponseIO& response) {
  std::string body;
  for (std::string piece = response.read(65536); !piece.empty(); piece = response.read(65536)) {
    body += piece;
  }
  return body;
}

// The status and the whole body of a response.
struct Answer {
  int status;
  std::string body;
};

Answer answer_of(plovix::ResponseIO& response) {
  int status = response.status();
  return Answer{status, read_to_end(response)};
}

plovix::Task<bool> fetch_all(plovix::HttpClient& client) {
  // Connects now and closes the link when the scope ends. A server answers one request per
  // link, so every request after the first opens a fresh link of its own.
  auto scope = co_await client.scoped();

  auto user_response = co_await client.get("/users/7");
  Answer user = answer_of(*user_response);
  std::printf("GET /users/7: %d %s\n", user.status, user.body.c_str());

  auto temperature_response = co_await client.get("/celsius/21.5");
  Answer temperature = answer_of(*temperature_response);
  std::printf("GET /celsius/21.5: %d %s\n", temperature.status, temperature.body.c_str());

  std::string sent(200000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  auto echo_response = co_await client.post("/echo", sent);
  Answer echo = answer_of(*echo_response);
  bool whole = echo.body == sent;
  std::printf("POST /echo: %d, %zu bytes sent, %zu bytes back, %s\n", echo.status, sent.size(),
              echo.body.size(), whole ? "the same" : "not the same");

  co_return user.status == 200 && temperature.status == 200 && echo.status == 200 && whole;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: plovix-example-client DESTINATION_HASH [CONFIG_DIR]\n");
    return 2;
  }
  std::optional<std::string> config_dir;
  if (argc > 2) config_dir = argv[2];
  try {
    rns::Reticulum reticulum(config_dir, rns::LOG_WARNING);
    plovix::HttpClient client(argv[1], 8080);
    return plovix::run(fetch_all(client)) ? 0 : 1;
  } catch (const plovix::KeyboardInterrupt&) {
    return 130;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  }
}
