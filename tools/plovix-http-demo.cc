// plovix-http-demo: feeds sample HTTP/1.1 requests and responses through the message layer's
// parsers and streams, from a second thread, and prints what the main thread reads back.
//
// Eight demonstrations, one after another: the request and response parsers driven through a
// Callbacks bridge; the same bytes written into a RequestIO and a ResponseIO; and a Request and
// a Response sent with sendto() into such streams, with a bytes body (content-length framing)
// and with a byte-stream body (chunked framing). Values are printed in a host interpreter's
// printed form. Needs no network; takes no argument.
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "plovix/compat.h"
#include "plovix/http.h"
#include "plovix/parser.h"
#include "tools/tool_common.h"

namespace {

using plovix::bytes_repr;

constexpr std::string_view kHost = "example.org";

const std::vector<std::string> kRequestPieces = {
    "GET /?test=1#test HTTP/1.1\r\n", "Host: example.org\r\n", "Content-Length: 4\r\n", "\r\n",
    "test"};
const std::vector<std::string> kResponsePieces = {"HTTP/1.1 200 OK\r\n", "Content-Length: 13\r\n",
                                                  "\r\n", "Hello, World!"};

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

void print(std::string_view line) { std::cout << line << std::endl; }

// The feeding thread of one demonstration. An error in it runs `release` (so that the main
// thread's waits end) and is rethrown by join(). Like a daemon thread, it is left running
// when the main thread ends with an error.
class Feeder {
 public:
  Feeder(std::function<void()> feed, std::function<void()> release)
      : _thread([this, feed = std::move(feed), release = std::move(release)] {
          try {
            feed();
          } catch (...) {
            _error = std::current_exception();
            release();
          }
        }) {}
  ~Feeder() {
    if (_thread.joinable()) _thread.detach();
  }
  void join() {
    _thread.join();
    if (_error) std::rethrow_exception(_error);
  }

 private:
  std::exception_ptr _error;
  std::thread _thread;
};

plovix::URL sample_url() {
  return plovix::URL{.host = std::string(kHost), .path = "/", .query = "test=1", .fragment = "test"};
}

std::string url_text(const std::optional<plovix::URL>& url) { return url ? url->str() : "None"; }

std::string text_or_none(const std::optional<std::string>& text) { return text ? *text : "None"; }

// Demonstrations 1 and 2: a parser and its bridge, used directly.
void parser_demo(plovix::HttpParser::Type type) {
  const bool request = type == plovix::HttpParser::kRequest;
  plovix::BytesIO f;
  if (!request) print("HttpResponseParser()");
  plovix::Callbacks cb({.on_body = [&](std::string_view body) { f.write(body); }});
  plovix::HttpParser p(type, cb);
  Feeder thread(
      [&] {
        for (const std::string& piece : request ? kRequestPieces : kResponsePieces) {
          pause();
          p.feed(piece);
        }
      },
      [&] { cb.drain(); });
  if (request) {
    print("HttpRequestParser()");
    cb.wait_url();
    print(url_text(cb.url()));
  } else {
    cb.wait_status();
    print(text_or_none(cb.status()));
  }
  cb.wait_headers();
  print(cb.headers().repr());
  cb.wait();
  print(bytes_repr(f.getvalue()));
  thread.join();
}

// Prints what a consumer reads from a received request.
void print_request(plovix::RequestIO& request) {
  print(request.url().str());
  print(request.method());
  print(request.headers().repr());
  print(bytes_repr(request.readall()));
}

// Prints what a consumer reads from a received response.
void print_response(plovix::ResponseIO& response) {
  print(std::to_string(response.status()));
  print(response.reason());
  print(response.headers().repr());
  print(bytes_repr(response.readall()));
}

// Runs `feed` into a new stream of type IO from a feeding thread that closes the stream at
// the end, while the main thread prints what it reads.
template <class IO>
void stream_demo(std::string_view label, const std::function<void(IO&)>& feed,
                 void (*show)(IO&)) {
  print(label);
  IO stream;
  Feeder thread(
      [&] {
        feed(stream);
        stream.close();
      },
      [&] { stream.close(); });
  show(stream);
  stream.close();
  thread.join();
}

template <class IO>
std::function<void(IO&)> write_pieces(const std::vector<std::string>& pieces) {
  return [&pieces](IO& stream) {
    for (const std::string& piece : pieces) {
      pause();
      stream.write(piece);
    }
  };
}

template <class IO, class Message>
std::function<void(IO&)> send(std::function<Message()> make) {
  return [make](IO& stream) {
    pause();
    make().sendto(stream);
  };
}

void run() {
  using plovix::Request;
  using plovix::RequestIO;
  using plovix::Response;
  using plovix::ResponseIO;

  parser_demo(plovix::HttpParser::kRequest);
  parser_demo(plovix::HttpParser::kResponse);
  stream_demo<RequestIO>("Request()", write_pieces<RequestIO>(kRequestPieces), print_request);
  stream_demo<ResponseIO>("Response()", write_pieces<ResponseIO>(kResponsePieces),
                          print_response);
  stream_demo<RequestIO>("Request()", send<RequestIO, Request>([] {
                           return Request("GET", sample_url(), {}, std::string("test"));
                         }),
                         print_request);
  stream_demo<RequestIO>("Request() # chunked", send<RequestIO, Request>([] {
                           return Request("GET", sample_url(), {},
                                          std::make_shared<plovix::BytesIO>("test"));
                         }),
                         print_request);
  stream_demo<ResponseIO>("Response()", send<ResponseIO, Response>([] {
                            return Response(200, std::nullopt, {}, std::string("test"));
                          }),
                          print_response);
  stream_demo<ResponseIO>("Response() # chunked", send<ResponseIO, Response>([] {
                            return Response(200, std::nullopt, {},
                                            std::make_shared<plovix::BytesIO>("test"));
                          }),
                          print_response);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Feeds sample HTTP/1.1 messages through the plovix message layer and prints what it "
      "parsed."};
  if (auto status = plovix::tools::parse_command_line(app, argc, argv)) return *status;
  plovix::tools::ignore_sigpipe();  // output that cannot be written is reported, below
  try {
    run();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    std::_Exit(1);  // leaves a feeding thread that is still running, as a daemon thread
  }
  if (!std::cout.flush()) {
    std::cerr << "Error: Could not write to standard output" << std::endl;
    return 1;
  }
  return 0;
}
