// HttpServer over real links: two stack instances in this process, joined by an in-process pipe
// (and once by loopback TCP); the client side is HttpClient or a bare link.
#include "plovix/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plovix/client.h"
#include "plovix/event.h"
#include "plovix/stream.h"
#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/known_destinations.h"
#include "rns/link.h"
#include "plovix/testing/streams.h"
#include "rns/testing/stacks.h"

namespace plovix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rns::testing::Medium;
using rns::testing::StackPair;
using rns::testing::TempDir;

constexpr double kConnectTimeout = 20;  // generous: sanitizer builds are slow

// Waits (bounded) until `condition` holds.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Captures standard output (the server's log lines) into a file that can be looked at while
// other threads still write. The file is read with pread(), never moving the offset that the
// writers share with it (a rewind between two writes would let the later line overwrite the
// earlier one), and it is opened for appending besides.
class StdoutCapture {
 public:
  StdoutCapture() : _saved(::dup(1)) {
    std::fflush(stdout);
    _file = std::tmpfile();
    ::fcntl(::fileno(_file), F_SETFL, ::fcntl(::fileno(_file), F_GETFL) | O_APPEND);
    ::dup2(::fileno(_file), 1);
  }
  ~StdoutCapture() { release(); }
  std::string text() {
    std::fflush(stdout);
    std::string content;
    char buffer[4096];
    for (ssize_t n; (n = ::pread(::fileno(_file), buffer, sizeof buffer,
                                 static_cast<off_t>(content.size()))) > 0;) {
      content.append(buffer, static_cast<size_t>(n));
    }
    return content;
  }
  // Waits (bounded) until the output holds `line` somewhere.
  bool wait_for(const std::string& piece) {
    return eventually([&] { return text().find(piece) != std::string::npos; });
  }
  // Gives standard output back (so that a failing assertion's message is seen) and returns
  // what was captured; later calls return the same text.
  std::string release() {
    if (_file == nullptr) return _released;
    _released = text();
    ::dup2(_saved, 1);
    ::close(_saved);
    std::fclose(_file);
    _file = nullptr;
    return _released;
  }

 private:
  int _saved;
  std::FILE* _file;
  std::string _released;
};

// Threads of this process, and those of them named `name`.
size_t thread_count(const std::string& name = "") {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (name.empty()) {
      ++count;
      continue;
    }
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Lines of `log` that contain `piece`.
size_t count_lines(const std::string& log, const std::string& piece) {
  std::istringstream lines(log);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(piece) != std::string::npos;
  return count;
}

// The response stream of a bare link: fed from the link's stream 0, ended when the link closes
// (so that a wait for an answer that never comes ends too).
std::shared_ptr<ResponseIO> response_on(const std::shared_ptr<rns::Link>& link) {
  auto response = std::make_shared<ResponseIO>();
  auto stream = std::make_shared<detail::IncomingStream>();
  stream->message = response;
  detail::open_reader(link->get_channel(), stream);
  link->set_link_closed_callback(
      [stream](const std::shared_ptr<rns::Link>&) { stream->message->end_input("link closed"); });
  return std::shared_ptr<ResponseIO>(stream, response.get());
}

// A server on the pair's second instance and clients on its first.
class ServerFixture {
 public:
  explicit ServerFixture(Medium medium = Medium::PIPE, double request_timeout = 60.0,
                         size_t max_links = HttpServer::kMaxLinks)
      : _pair(medium) {
    _server.emplace(8080, _dir.path() + "/server/identity", request_timeout, 30.0,
                    &_pair.second->transport(), max_links);
  }

  HttpServer& server() { return *_server; }
  // Destroys the server before the stacks; server() is not to be called after.
  void destroy_server() { _server.reset(); }
  StackPair& pair() { return _pair; }

  void start() {
    run(_server->start());
    ASSERT_TRUE(_pair.first->transport().await_path(hash(), kConnectTimeout));
  }

  std::string hash() const { return rns::unhex(_server->destination_hash().value()); }

  // A bare link to the server from the first instance, established; nullptr if it never was.
  std::shared_ptr<rns::Link> open_link() {
    rns::Transport& transport = _pair.first->transport();
    auto identity = transport.known_destinations()->recall(hash());
    if (!identity) return nullptr;
    auto destination = std::make_shared<rns::Destination>(
        identity, rns::Destination::OUT, rns::Destination::SINGLE, "HTTP",
        std::vector<std::string>{"8080"}, &transport);
    auto established = std::make_shared<Event>();
    auto link = rns::Link::create(
        destination, [established](const std::shared_ptr<rns::Link>&) { established->set(); },
        {}, &transport);
    return established->wait(kConnectTimeout) ? link : nullptr;
  }

  std::unique_ptr<HttpClient> client() {
    return std::make_unique<HttpClient>(HashBytes{hash()}, 8080, _dir.path() + "/client/identity",
                                        kConnectTimeout, 60.0, 30.0, &_pair.first->transport());
  }

  struct Answer {
    int status;
    std::string reason;
    HeaderMap headers;
    std::string body;
  };
  // One request on a link of its own.
  Answer fetch(std::string method, std::string path, Body body = {}, HeaderList headers = {}) {
    auto client = this->client();
    auto response = run(client->request(path, method, headers, body));
    Answer answer{response->status(), response->reason(), response->headers(),
                  read_body(*response)};
    run(client->close());
    return answer;
  }

 private:
  TempDir _dir;
  StackPair _pair;
  std::optional<HttpServer> _server;
};

TEST(HttpServerTest, DefaultHandlerAnswersAndLogsOverALink) {
  ServerFixture fixture;
  fixture.server().set_default_handler([](RequestIO&, Response& response) {
    response.set_status(200);
    response.set_body(std::string("Hello world!"));
  });
  fixture.start();

  StdoutCapture capture;
  auto answer = fixture.fetch("GET", "/anything");
  bool closed = capture.wait_for("Closed: ");
  std::string log = capture.release();
  ASSERT_TRUE(closed) << log;

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.reason, "OK");
  EXPECT_EQ(answer.body, "Hello world!");
  EXPECT_EQ(answer.headers.repr(), "{'content-length': ['12']}");

  std::istringstream lines(log);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 4u) << log;
  ASSERT_THAT(seen[0], HasSubstr("Connected: <"));
  std::string link = seen[0].substr(std::string("Connected: ").size());
  EXPECT_EQ(seen[1], link + " GET /anything");
  EXPECT_EQ(seen[2], link + " GET /anything 200");
  EXPECT_EQ(seen[3], "Closed: " + link);
}

TEST(HttpServerTest, RoutesPatternsAndErrorAnswers) {
  ServerFixture fixture;
  HttpServer& server = fixture.server();
  server.add_handler("/users/{id:int}", [](RequestIO&, Response& response, const Params& params) {
    response.set_body("user " + std::to_string(std::get<long long>(params.at("id"))));
  });
  server.add_handler("/users/{name}", [](RequestIO&, Response& response) {
    response.set_body(std::string("never: the int route comes first"));
  });
  server.add_handler("/users/me", [](RequestIO&, Response& response) {
    response.set_body(std::string("me"));
  });
  server.route("/items", "post")([](RequestIO& request, Response& response) {
    std::string body = read_body(request);
    response.set_status(201);
    response.set_body("got " + body);
  });
  server.add_handler("/boom", [](RequestIO&, Response&) { throw std::invalid_argument("boom"); });
  server.add_handler("/gen", [](RequestIO&, Response& response) -> Generator {
    int steps = 0;
    for (int i = 0; i < 3; ++i) {
      ++steps;
      co_yield i;
    }
    response.set_body(std::to_string(steps));
  });
  server.add_handler("/agen", [](RequestIO&, Response& response) -> AsyncGenerator {
    co_await sleep(0.001);
    co_yield 1;
    response.set_status(202);
  });
  fixture.start();

  struct Case {
    std::string method, path, body;
    int status;
    std::string reason, answer;
  };
  const std::vector<Case> cases = {
      {"GET", "/users/7", "", 200, "OK", "user 7"},
      {"GET", "/users/bob", "", 400, "Bad Request", "Bad Request"},
      {"GET", "/users/me", "", 200, "OK", "me"},
      {"POST", "/items", "abc", 201, "Created", "got abc"},
      {"GET", "/items", "", 404, "Not Found", "Not Found"},
      {"GET", "/boom", "", 500, "Internal Server Error", "boom"},
      {"GET", "/gen", "", 200, "OK", "3"},
      {"GET", "/agen", "", 202, "Accepted", ""},
  };
  ::testing::internal::CaptureStderr();  // the 500's error report
  StdoutCapture capture;
  for (const Case& c : cases) {
    Body body;
    if (!c.body.empty()) body = c.body;
    auto answer = fixture.fetch(c.method, c.path, body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.reason, c.reason) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.path;
  }
  const std::vector<std::string> lines = {" GET /users/bob 400\n", " GET /items 404\n",
                                          " GET /boom 500\n", " POST /items 201\n",
                                          " GET /agen 202\n", " GET /users/7 200\n"};
  // A status line is logged after the answer went out: the client may have read it first.
  for (const std::string& line : lines) capture.wait_for(line);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("boom"));
  std::string log = capture.release();
  for (const std::string& line : lines) EXPECT_THAT(log, HasSubstr(line));
}

TEST(HttpServerTest, LinkClosedBeforeAnyRequestEndsItsThreadQuietly) {
  ServerFixture fixture;
  fixture.server().set_default_handler([](RequestIO&, Response&) {});
  fixture.start();

  StdoutCapture capture;
  {
    auto link = fixture.open_link();
    ASSERT_TRUE(link);
    link->teardown();
  }
  bool closed = capture.wait_for("Closed: <");
  std::string log = capture.release();
  ASSERT_TRUE(closed) << log;
  EXPECT_THAT(log, HasSubstr("Connected: <"));
  EXPECT_THAT(log, Not(HasSubstr(" GET ")));
}

TEST(HttpServerTest, MalformedRequestLeavesTheServerServing) {
  ServerFixture fixture;
  fixture.server().set_default_handler([](RequestIO&, Response& response) {
    response.set_body(std::string("fine"));
  });
  fixture.start();

  ::testing::internal::CaptureStderr();
  {
    auto link = fixture.open_link();
    ASSERT_TRUE(link);
    auto writer = rns::Buffer::create_writer(0, link->get_channel());
    writer->write("NOT HTTP AT ALL\r\n\x01\x02\r\n\r\n");
    writer->close();
    auto answer = fixture.fetch("GET", "/after");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "fine");
    link->teardown();
  }
  ::testing::internal::GetCapturedStderr();
}

// What came back on a bare link after it sent raw bytes.
struct RawAnswer {
  int status = 0;
  std::string body;
  bool closed = false;  // the link closed (by the server: the test never closes it)
};

RawAnswer send_raw(ServerFixture& fixture, const std::string& bytes) {
  RawAnswer answer;
  auto link = fixture.open_link();
  if (!link) return answer;
  auto channel = link->get_channel();
  auto response = std::make_shared<ResponseIO>();
  auto stream = std::make_shared<detail::IncomingStream>();
  stream->message = response;
  detail::open_reader(channel, stream);
  auto writer = rns::Buffer::create_writer(0, channel);
  try {
    writer->write(bytes);
    writer->flush();
  } catch (const std::exception&) {
    // The server may close the link before it has taken everything.
  }
  answer.status = response->status();
  try {
    answer.body = read_body(*response);
  } catch (const IncompleteMessageError& e) {
    answer.body = e.what();
  }
  answer.closed = eventually([&] { return link->status() == rns::Link::CLOSED; });
  link->teardown();
  return answer;
}

TEST(HttpServerTest, MalformedRequestsAreAnsweredAndTheirLinksClosed) {
  ServerFixture fixture;
  bool handled = false;
  fixture.server().set_default_handler([&](RequestIO&, Response& response) {
    handled = true;
    response.set_body(std::string("fine"));
  });
  fixture.start();
  const struct {
    std::string bytes;
    int status;
    std::string body;
    std::string log;  // what the log line shows after the link
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400, "Bad Request", " BAD REQUEST 400 ("},
      {"GET nopath HTTP/1.1\r\n\r\n", 400, "Bad Request", " 400"},
      {"GET http://h/p HTTP/1.1\r\n\r\n", 400, "Bad Request", " GET /p 400"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "Bad Request",
       " BAD REQUEST 400 (Invalid header token)"},
      {"GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", 400, "Bad Request", " BAD REQUEST 400 ('ascii"},
      {"GET /" + std::string(kMaxRequestLine, 'a') + " HTTP/1.1\r\n\r\n", 414, "URI Too Long",
       " BAD REQUEST 414 (Request line longer than 8192 bytes)"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBlock, 'v') + "\r\n\r\n", 431,
       "Request Header Fields Too Large", " BAD REQUEST 431 (Header block larger than 65536 bytes)"},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    const RawAnswer answer = send_raw(fixture, c.bytes);
    const bool logged = capture.wait_for(c.log);
    const std::string log = capture.release();
    const std::string shown = c.bytes.substr(0, 40);
    EXPECT_EQ(answer.status, c.status) << shown;
    EXPECT_EQ(answer.body, c.body) << shown;
    EXPECT_TRUE(answer.closed) << shown;
    EXPECT_TRUE(logged) << shown << "\n" << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 300u) << line;
  }
  EXPECT_FALSE(handled);
  EXPECT_EQ(fixture.fetch("GET", "/after").body, "fine");  // the server goes on serving
}

TEST(HttpServerTest, LogLinesShowAtMost200CharactersOfTheTarget) {
  ServerFixture fixture;
  fixture.start();
  StdoutCapture capture;
  const std::string path = "/" + std::string(7000, 'p');
  EXPECT_EQ(fixture.fetch("GET", path).status, 404);
  const bool logged = capture.wait_for(" 404\n");
  const std::string log = capture.release();
  ASSERT_TRUE(logged) << log.substr(0, 1000);
  EXPECT_THAT(log, HasSubstr(" GET /" + std::string(199, 'p') + "...[7001 bytes]\n"));
  EXPECT_THAT(log, HasSubstr(" GET /" + std::string(199, 'p') + "...[7001 bytes] 404\n"));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 300u);
}

TEST(HttpServerTest, DefaultHandlerGivenAPlaceholderSegmentFails) {
  ServerFixture fixture;
  fixture.server().set_default_handler([](RequestIO&, Response&) {});
  fixture.start();
  ::testing::internal::CaptureStderr();
  auto answer = fixture.fetch("GET", "/a/{x}");
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "handler() got an unexpected keyword argument 'x'");
  EXPECT_EQ(fixture.fetch("GET", "/a/{x:int}").status, 400);
}

TEST(HttpServerTest, PeerClosingMidBodyReleasesTheHandler) {
  ServerFixture fixture;
  Event handler_done;
  std::string received;
  std::string error;
  fixture.server().set_default_handler([&](RequestIO& request, Response&) {
    // What arrived is read; then the read reports that the body was cut short.
    try {
      for (std::string piece; !(piece = request.read(4096)).empty();) received += piece;
    } catch (const IncompleteMessageError& e) {
      error = e.what();
    }
    handler_done.set();
  });
  fixture.start();
  StdoutCapture capture;
  {
    auto link = fixture.open_link();
    ASSERT_TRUE(link);
    auto writer = rns::Buffer::create_writer(0, link->get_channel());
    writer->write("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n0123456789");
    writer->flush();
    ASSERT_TRUE(capture.wait_for(" POST /upload\n"));
    link->teardown();
  }
  ASSERT_TRUE(handler_done.wait(kConnectTimeout));
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(error, "Incomplete message: link closed after 10 of 1000 body bytes");
  ASSERT_TRUE(capture.wait_for("Closed: "));
  // The server goes on serving.
  fixture.server().set_default_handler([](RequestIO&, Response& r) { r.set_body(std::string("ok")); });
  EXPECT_EQ(fixture.fetch("GET", "/").body, "ok");
}

TEST(HttpServerTest, IdleLinksHoldNoRequestThread) {
  ServerFixture fixture;
  fixture.server().set_default_handler([](RequestIO&, Response& r) { r.set_body(std::string("ok")); });
  fixture.start();
  constexpr size_t kLinks = 8;
  // The stack's own threads for a link (if any) come with the first one; count after it.
  StdoutCapture capture;
  std::vector<std::shared_ptr<rns::Link>> links;
  links.push_back(fixture.open_link());
  ASSERT_TRUE(capture.wait_for("Connected: "));
  const size_t before = thread_count();
  for (size_t i = 1; i < kLinks; ++i) links.push_back(fixture.open_link());
  for (const auto& link : links) ASSERT_TRUE(link);
  bool all = eventually([&] { return count_lines(capture.text(), "Connected: ") == kLinks; });
  const size_t after = thread_count();
  const size_t request_threads = thread_count("http-request");
  std::string log = capture.release();
  ASSERT_TRUE(all) << log;
  EXPECT_EQ(request_threads, 0u);
  // Whatever the stack spends per link end (both ends are in this process: at most a thread
  // each), the server adds nothing for an idle link: a thread each would make it three.
  EXPECT_LT(after - before, 3 * (kLinks - 1)) << before << " -> " << after;
  EXPECT_EQ(fixture.server().link_count(), kLinks);

  // A request on one of them gets its thread and its answer.
  auto writer = rns::Buffer::create_writer(0, links[3]->get_channel());
  auto response = response_on(links[3]);
  writer->write("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  writer->flush();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_body(*response), "ok");
  for (const auto& link : links) link->teardown();
  EXPECT_TRUE(eventually([&] { return fixture.server().link_count() == 0; }));
}

TEST(HttpServerTest, NoRequestThreadOutlivesTheServer) {
  Event reading;
  ServerFixture fixture;
  fixture.server().set_default_handler([](RequestIO&, Response& r) { r.set_body(std::string("ok")); });
  fixture.server().add_handler(
      "/upload",
      [&](RequestIO& request, Response&) {
        reading.set();
        try {
          while (!request.read(4096).empty()) {
          }
        } catch (const std::exception&) {
          // Released by the server's destruction: what the read says is not the point here.
        }
      },
      "POST");
  fixture.start();
  // Request threads that answered wait for the next request...
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fixture.fetch("GET", "/").body, "ok");
  // ...and one handler waits for a body that does not come.
  auto link = fixture.open_link();
  ASSERT_TRUE(link);
  auto writer = rns::Buffer::create_writer(0, link->get_channel());
  writer->write("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n0123456789");
  writer->flush();
  ASSERT_TRUE(reading.wait(kConnectTimeout));
  EXPECT_GE(thread_count("http-request"), 1u);

  fixture.destroy_server();  // releases the waiting handler and ends the idle threads
  EXPECT_TRUE(eventually([] { return thread_count("http-request") == 0; }));
  link->teardown();
}

TEST(HttpServerTest, LinksBeyondTheLimitAreRefused) {
  ServerFixture fixture(Medium::PIPE, 60.0, /*max_links=*/2);
  fixture.server().set_default_handler([](RequestIO&, Response& r) { r.set_body(std::string("ok")); });
  fixture.start();
  StdoutCapture capture;
  auto first = fixture.open_link();
  auto second = fixture.open_link();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return fixture.server().link_count() == 2; }));
  auto third = fixture.open_link();  // established, then torn down by the server
  bool refused = third && eventually([&] { return third->status() == rns::Link::CLOSED; });
  bool logged = capture.wait_for(" links are open already\n");
  EXPECT_EQ(fixture.server().link_count(), 2u);

  // A closed link makes room again.
  first->teardown();
  bool room = eventually([&] { return fixture.server().link_count() == 1; });
  auto answer = fixture.fetch("GET", "/");
  std::string log = capture.release();
  ASSERT_TRUE(refused) << log;
  ASSERT_TRUE(logged) << log;
  ASSERT_TRUE(room) << log;
  EXPECT_EQ(answer.body, "ok");
  EXPECT_EQ(count_lines(log, "Refused: "), 1u) << log;
  EXPECT_EQ(count_lines(log, "Refused: " + third->str() + ": 2 links are open already"), 1u)
      << log;
  EXPECT_EQ(count_lines(log, "Connected: " + third->str()), 0u) << log;
  second->teardown();
}

TEST(HttpServerTest, ARequestHeadThatDoesNotArriveInTimeIsAnswered408) {
  ServerFixture fixture(Medium::PIPE, /*request_timeout=*/0.3);
  Event handler_entered, release_handler;
  fixture.server().set_default_handler([&](RequestIO&, Response& r) {
    handler_entered.set();
    release_handler.wait(kConnectTimeout);
    r.set_body(std::string("late but fine"));
  });
  fixture.start();
  struct Case {
    std::string sent;  // the request's first bytes, never completed
  };
  for (const Case& c : std::vector<Case>{{""}, {"GET / HTTP/1.1\r\nhost: x\r\n"}, {"G"}}) {
    StdoutCapture capture;
    auto link = fixture.open_link();
    ASSERT_TRUE(link);
    auto response = response_on(link);
    auto writer = rns::Buffer::create_writer(0, link->get_channel());
    if (!c.sent.empty()) {
      writer->write(c.sent);
      writer->flush();
    }
    int status = response->status();
    std::string body = read_body(*response);
    bool closed = eventually([&] { return link->status() == rns::Link::CLOSED; });
    std::string log = capture.release();
    EXPECT_EQ(status, 408) << c.sent << log;
    EXPECT_EQ(body, "Request Timeout") << c.sent;
    EXPECT_TRUE(closed) << c.sent;
    EXPECT_EQ(count_lines(log, "Request timeout: " + link->str()), 1u) << log;
    EXPECT_EQ(count_lines(log, " GET "), 0u) << log;
  }
  EXPECT_TRUE(eventually([&] { return fixture.server().link_count() == 0; }));

  // A complete head ends the time-out: a handler may take longer than it.
  StdoutCapture capture;
  auto client = fixture.client();
  auto response = run(client->get("/slow"));
  ASSERT_TRUE(handler_entered.wait(kConnectTimeout));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the time-out
  release_handler.set();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_body(*response), "late but fine");
  std::string log = capture.release();
  EXPECT_EQ(count_lines(log, "Request timeout: "), 0u) << log;
}

TEST(HttpServerTest, AnswersOverLoopbackTcp) {
  ServerFixture fixture(Medium::TCP);
  fixture.server().set_default_handler([](RequestIO&, Response& response) {
    response.set_body(std::string("Hello world!"));
  });
  fixture.start();
  auto answer = fixture.fetch("GET", "/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Hello world!");
}

TEST(HttpServerTest, StateBeforeAndAfterStartAndStop) {
  TempDir dir;
  StackPair pair(Medium::PIPE);
  HttpServer server(80, dir.path() + "/a/b/identity", 60.0, 30.0, &pair.second->transport());
  EXPECT_EQ(server.port(), 80);
  EXPECT_FALSE(server.destination_hash());
  EXPECT_FALSE(server.is_running());
  run(server.stop());  // before start: only the flag
  EXPECT_FALSE(server.is_running());

  run(server.start());
  EXPECT_TRUE(server.is_running());
  ASSERT_TRUE(server.destination_hash());
  EXPECT_EQ(server.destination_hash()->size(), 32u);

  struct stat file {};
  ASSERT_EQ(::stat((dir.path() + "/a/b/identity").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600);
  struct stat directory {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700);

  // A second start loads the same identity and replaces the destination on the same stack.
  std::string first_hash = *server.destination_hash();
  run(server.stop());
  EXPECT_FALSE(server.is_running());
  run(server.start());
  EXPECT_TRUE(server.is_running());
  EXPECT_EQ(server.destination_hash(), first_hash);
}

TEST(HttpServerTest, ADestroyedServerLetsGoOfItsDestination) {
  TempDir dir;
  StackPair pair(Medium::PIPE);
  std::string path = dir.path() + "/identity";
  std::optional<std::string> first_hash;
  {
    HttpServer server(80, path, 60.0, 30.0, &pair.second->transport());
    run(server.start());
    first_hash = server.destination_hash();
  }
  HttpServer again(80, path, 60.0, 30.0, &pair.second->transport());
  run(again.start());  // would be refused as a duplicate registration
  EXPECT_EQ(again.destination_hash(), first_hash);
}

TEST(HttpServerTest, UnreadableIdentityFileStopsStartAndIsKept) {
  TempDir dir;
  StackPair pair(Medium::PIPE);
  std::string path = dir.path() + "/identity";
  std::ofstream(path) << "not an identity";
  HttpServer server(80, path, 60.0, 30.0, &pair.second->transport());
  EXPECT_THROW(run(server.start()), std::runtime_error);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not an identity");
  EXPECT_FALSE(server.is_running());
}

TEST(HttpServerTest, DefaultIdentityPathAndRegistration) {
  EXPECT_EQ(HttpServer(80).identity_path(), HttpServer::_default_identity_path());
  EXPECT_EQ(HttpServer(80, "").identity_path(), HttpServer::_default_identity_path());
  EXPECT_THAT(HttpServer::_default_identity_path(), ::testing::EndsWith("/.plovix/identity"));

  HttpServer server(80);
  auto handler = [](RequestIO&, Response&) {};
  auto returned = server.route("/x")(handler);
  static_assert(std::is_same_v<decltype(returned), decltype(handler)>);
  EXPECT_THROW(server.add_handler("/x/{id:long}", handler), std::invalid_argument);
  EXPECT_THROW(server.route("/x/{a:}")(handler), std::invalid_argument);  // "Unknown type: "
}

}  // namespace
}  // namespace plovix
