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

// The whole response body. readall() returns only what is buffered at the moment it is called,
// which for a large body is a part of it; read() waits for at least one byte and returns ""
// only once the body has ended.
std::string read_to_end(plovix::ResponseIO& response) {
  std::string body;
  for (std::string piece = response.read(65536); !piece.empty(); piece = response.read(65536)) {
    body += piece;
  }
  return body;
}

struct Answer {
  int status;
  std::string body;
};

// One request on a link of its own, since the server answers one request per link: connects,
// sends the request, reads the whole answer and closes the link.
plovix::Task<Answer> fetch(plovix::HttpClient& client, std::string method, std::string path,
                           plovix::Body body = {}) {
  auto scope = co_await client.scoped();
  auto response = co_await client.request(std::move(path), std::move(method), {}, std::move(body));
  int status = response->status();
  co_return Answer{status, read_to_end(*response)};
}

plovix::Task<bool> fetch_all(plovix::HttpClient& client) {
  Answer user = co_await fetch(client, "GET", "/users/7");
  std::printf("GET /users/7: %d %s\n", user.status, user.body.c_str());

  Answer temperature = co_await fetch(client, "GET", "/celsius/21.5");
  std::printf("GET /celsius/21.5: %d %s\n", temperature.status, temperature.body.c_str());

  std::string sent(200000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  Answer echo = co_await fetch(client, "POST", "/echo", sent);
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
