// HttpClient against an HttpServer over real links: two stack instances in this process,
// joined by an in-process pipe.
#include "plovix/client.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plovix/event.h"
#include "plovix/server.h"
#include "plovix/testing/futures.h"
#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/mutex.h"
#include "plovix/testing/streams.h"
#include "rns/testing/log_capture.h"
#include "rns/testing/stacks.h"

namespace plovix {
namespace {

using rns::testing::Medium;
using rns::testing::StackPair;
using rns::testing::TempDir;

constexpr double kConnectTimeout = 20;  // generous: sanitizer builds are slow

TEST(BytesFromHexTest, FollowsPythonsRules) {
  struct Case {
    std::string text, bytes;
  };
  for (const Case& c : std::vector<Case>{{"AB01", "\xab\x01"},
                                         {"ab01", "\xab\x01"},
                                         {"ab  01", "\xab\x01"},
                                         {"  ab01  ", "\xab\x01"},
                                         {"ab\t01", "\xab\x01"},
                                         {"", ""}}) {
    EXPECT_EQ(bytes_fromhex(c.text), c.bytes) << c.text;
  }
  struct Bad {
    std::string text;
    int position;
  };
  for (const Bad& c : std::vector<Bad>{{"a", 1}, {"zz", 0}, {"ab0", 3}, {"a b", 1}, {"abx1", 2}}) {
    try {
      bytes_fromhex(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "non-hexadecimal number found in fromhex() arg at position " +
                    std::to_string(c.position));
    }
  }
}

TEST(HttpClientTest, ConstructionReadsAndSendsNothing) {
  HttpClient text("AB01", 80);
  HttpClient lower("ab01", 80);
  HttpClient bytes(HashBytes{"\xab\x01"}, 80);
  EXPECT_EQ(text.destination_hash(), "\xab\x01");
  EXPECT_EQ(lower.destination_hash(), text.destination_hash());
  EXPECT_EQ(bytes.destination_hash(), text.destination_hash());
  EXPECT_EQ(HttpClient("ab01", 80, "").identity_path(), HttpClient::_default_identity_path());
  EXPECT_EQ(HttpClient("ab01", 80, "id").identity_path(), "id");
  EXPECT_FALSE(text.is_connected());
  EXPECT_THROW(HttpClient("xyz", 80), std::invalid_argument);

  try {
    run(text._send_request(Request("GET", URL{.path = "/"})));
    ADD_FAILURE();
  } catch (const TransportError& error) {
    EXPECT_STREQ(error.what(), "Not connected");
  }
}

// A server answering on the second instance, with echo routes that show what arrived.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture()
      : _pair(Medium::PIPE),
        _server(8080, _dir.path() + "/server", 60.0, 30.0, &_pair.second->transport()) {
    _server.add_handler("/host", [](RequestIO& request, Response& response) {
      response.set_body(request.url().host.value_or("<none>"));
    });
    _server.add_handler("/big", [](RequestIO&, Response& response) {
      std::string body(1 << 20, '\0');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
      response.set_body(std::move(body));
    });
    _server.set_default_handler([](RequestIO& request, Response& response) {
      response.set_body(request.method() + " " + request.url().path.value_or(""));
    });
    run(_server.start());
  }

  std::string hash() const { return rns::unhex(_server.destination_hash().value()); }

  std::unique_ptr<HttpClient> client(double connect_timeout = kConnectTimeout,
                                     double request_timeout = 60.0, double read_timeout = 30.0) {
    return std::make_unique<HttpClient>(HashBytes{hash()}, 8080, _dir.path() + "/client",
                                        connect_timeout, request_timeout, read_timeout,
                                        &_pair.first->transport());
  }

  TempDir _dir;
  StackPair _pair;
  HttpServer _server;
};

// A path request makes the server sign an announce and the client check it: connect() asks
// once, whether a path is known or not. Counted where the server answers them; the pipe keeps
// order, so every request of a connect reached the server before its link came up (the answer
// itself is made on a packet thread: waited for before counting).
TEST(HttpClientPathTest, ConnectAsksForAPathOnce) {
  TempDir dir, client_dir, server_dir;
  rns::testing::write_config(client_dir.path(), rns::testing::config_text(""));
  rns::testing::write_config(server_dir.path(), rns::testing::config_text(""));
  rns::Reticulum client_stack(client_dir.path(), rns::LOG_WARNING);
  rns::Reticulum server_stack(server_dir.path(), rns::LOG_WARNING);
  HttpServer server(8080, dir.path() + "/server", 60.0, 30.0, &server_stack.transport());
  run(server.start());  // its announce reaches nobody: the two stacks are not joined yet
  rns::testing::connect_by_pipe(client_stack, server_stack, "Client", "Server");
  const std::string hash = rns::unhex(server.destination_hash().value());
  ASSERT_FALSE(client_stack.transport().has_path(hash));

  rns::testing::LogCapture log(rns::LOG_DEBUG);
  const std::string answered = "Answering path request for " + rns::prettyhexrep(hash);
  HttpClient client(HashBytes{hash}, 8080, dir.path() + "/client", kConnectTimeout, 60.0, 30.0,
                    &client_stack.transport());
  run(client.connect());
  server_stack.transport().TEST_wait_idle();
  EXPECT_EQ(log.count(answered), 1u) << "no path known: one request";
  run(client.connect());
  server_stack.transport().TEST_wait_idle();
  EXPECT_EQ(log.count(answered), 2u) << "path known: one more";
  run(client.close());
  run(server.stop());
}

TEST_F(ClientFixture, ShorthandsSendTheirMethods) {
  struct Case {
    std::string expected;
    std::function<Task<std::shared_ptr<ResponseIO>>(HttpClient&)> send;
  };
  std::vector<Case> cases = {
      {"GET /a", [](HttpClient& c) { return c.get("/a"); }},
      {"POST /b", [](HttpClient& c) { return c.post("/b", std::string("x")); }},
      {"PUT /c", [](HttpClient& c) { return c.put("/c"); }},
      {"DELETE /d", [](HttpClient& c) { return c.delete_("/d"); }},
      {"PATCH /e", [](HttpClient& c) { return c.request("/e", "patch"); }},
  };
  for (auto& c : cases) {
    auto client = this->client();
    auto response = run(c.send(*client));  // connects first: no link is held
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(read_body(*response), c.expected);
    EXPECT_TRUE(client->is_connected());
    run(client->close());
    EXPECT_FALSE(client->is_connected());
    run(client->close());  // harmless
  }
}

TEST_F(ClientFixture, HostHeaderChoosesTheUrlHost) {
  struct Case {
    HeaderList headers;
    std::string host;
  };
  const std::string hex = rns::hex(hash());
  for (const Case& c : std::vector<Case>{{{}, hex},
                                         {{{"host", "example.org"}}, "example.org"},
                                         {{{"Host", "Other"}}, hex}}) {
    auto client = this->client();
    auto response = run(client->get("/host", c.headers));
    EXPECT_EQ(read_body(*response), c.host);
  }
}

TEST_F(ClientFixture, StreamsALargeBodyIntact) {
  auto client = this->client();
  auto response = run(client->get("/big"));
  EXPECT_EQ(response->length(), 1u << 20);
  std::string body = read_body(*response);
  ASSERT_EQ(body.size(), 1u << 20);
  for (size_t i = 0; i < body.size(); ++i) {
    ASSERT_EQ(body[i], static_cast<char>(i * 7 + i / 251)) << i;
  }
}

TEST_F(ClientFixture, ScopeClosesTheLinkAndAReconnectWorks) {
  auto client = this->client();
  run([&]() -> Task<void> {
    auto scope = co_await client->scoped();
    EXPECT_TRUE(client->is_connected());
  }());
  EXPECT_FALSE(client->is_connected());
  auto response = run(client->get("/again"));
  EXPECT_EQ(read_body(*response), "GET /again");
}

TEST_F(ClientFixture, SecondConnectKeepsTheFirstLinkOpen) {
  auto client = this->client();
  run(client->connect());
  run(client->connect());
  EXPECT_EQ(_pair.first->transport().links().size(), 2u);
  run(client->close());
}

TEST_F(ClientFixture, ALinkClosedMidResponseReleasesItsReaders) {
  // Shared with the handler: the server joins its request thread only when the fixture ends,
  // after this body's locals are gone.
  auto handler_started = std::make_shared<Event>();
  auto release_handler = std::make_shared<Event>();
  _server.add_handler("/stall", [handler_started, release_handler](RequestIO&, Response&) {
    handler_started->set();
    release_handler->wait(kConnectTimeout);
  });
  auto client = this->client();
  auto response = run(client->get("/stall"));
  ASSERT_TRUE(handler_started->wait(kConnectTimeout));
  for (const auto& link : _pair.second->transport().links()) link->teardown();  // server side
  EXPECT_EQ(response->status(), 0);  // released, no status line ever came
  // Not an empty response: the read reports that the response never came.
  EXPECT_THROW(response->read(4096), IncompleteMessageError);
  EXPECT_TRUE(client->is_connected());  // the link is held until close()
  release_handler->set();
}

// Links of `transport` that have not closed.
size_t open_links(rns::Transport& transport) {
  size_t count = 0;
  for (const auto& link : transport.links()) count += link->status() != rns::Link::CLOSED;
  return count;
}

TEST_F(ClientFixture, EachRequestOfOneClientGetsItsAnswer) {
  auto client = this->client();
  rns::Transport& transport = _pair.first->transport();
  for (const char* path : {"/one", "/two", "/three"}) {
    auto response = run(client->get(path));
    // A second request on the first link would never be answered.
    ASSERT_TRUE(response->callbacks().wait_headers(kConnectTimeout)) << path;
    EXPECT_EQ(response->status(), 200) << path;
    EXPECT_EQ(read_body(*response), std::string("GET ") + path);
    // The link of an earlier, complete response goes as soon as the next request is made.
    EXPECT_TRUE(eventually([&] { return open_links(transport) == 1; })) << path;
  }
  run(client->close());
  EXPECT_TRUE(eventually([&] { return open_links(transport) == 0; }));
}

TEST_F(ClientFixture, AResponseStillBeingReadKeepsItsLinkPastTheNextRequest) {
  auto client = this->client();
  rns::Transport& transport = _pair.first->transport();
  auto big = run(client->get("/big"));  // read only later
  auto small = run(client->get("/small"));
  ASSERT_TRUE(small->callbacks().wait_headers(kConnectTimeout));
  EXPECT_EQ(read_body(*small), "GET /small");
  EXPECT_EQ(open_links(transport), 2u);

  std::string body = read_body(*big);
  ASSERT_EQ(body.size(), 1u << 20);
  for (size_t i = 0; i < body.size(); ++i) {
    ASSERT_EQ(body[i], static_cast<char>(i * 7 + i / 251)) << i;
  }
  big.reset();  // the replaced link goes with its last response
  EXPECT_TRUE(eventually([&] { return open_links(transport) == 1; }));

  // A response dropped unread lets its link go too, and releases the stack thread that was
  // delivering it.
  auto dropped = run(client->get("/big"));
  ASSERT_TRUE(dropped->callbacks().wait_headers(kConnectTimeout));
  auto next = run(client->get("/next"));
  dropped.reset();
  ASSERT_TRUE(next->callbacks().wait_headers(kConnectTimeout));
  EXPECT_EQ(read_body(*next), "GET /next");
  EXPECT_TRUE(eventually([&] { return open_links(transport) == 1; }));
}

TEST_F(ClientFixture, ARequestIsCheckedBeforeAnyLinkIsOpened) {
  struct Case {
    std::string path, method;
    HeaderList headers;
  };
  const std::vector<Case> cases = {
      {"nopath", "GET", {}},
      {"*", "OPTIONS", {}},
      {"/a b", "GET", {}},
      {"/a\r\nx: y", "GET", {}},
      {"/caf\xc3\xa9", "GET", {}},
      {"/", "GE T", {}},
      {"/", "G\x01T", {}},
      {"/", "G\xc3\x89T", {}},
      {"/", "GET", {{"bad name", "v"}}},
      {"/", "GET", {{"x", "a\r\nevil: 1"}}},
      {"/", "GET", {{"x", "\x7f"}}},
      {"/", "GET", {{"x", "caf\xc3\xa9"}}},
      {"/", "GET", {{"host", "a\nb"}}},
  };
  for (const Case& c : cases) {
    auto client = this->client();
    EXPECT_THROW(run(client->request(c.path, c.method, c.headers)), std::invalid_argument)
        << c.method << " " << c.path;
    EXPECT_FALSE(client->is_connected()) << c.method << " " << c.path;
  }
  EXPECT_TRUE(_pair.first->transport().links().empty());

  try {
    run(client()->get("nopath"));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid request target 'nopath': it must start with \"/\"");
  }
  // The empty path is sent as "/".
  EXPECT_EQ(read_body(*run(client()->get(""))), "GET /");
}

// A peer on the second instance that answers the first bytes of each link's stream 0 with
// fixed bytes, and then ends its stream (EOF) or not, as the test says.
class RawPeerFixture : public ::testing::Test {
 protected:
  RawPeerFixture() : _pair(Medium::PIPE) {
    _destination = rns::Destination::create(std::make_shared<rns::Identity>(),
                                            rns::Destination::IN, rns::Destination::SINGLE,
                                            "HTTP", {"8080"}, &_pair.second->transport());
    _destination->set_link_established_callback([this](std::shared_ptr<rns::Link> link) {
      auto channel = link->get_channel();
      auto writer = rns::Buffer::create_writer(0, channel);
      rns::MutexLock lock(_mutex);
      // Each link takes the reply set for it when it came up, and answers once: a late block
      // of an earlier case's link must not take (or use up) the answer meant for a later one.
      auto answered = std::make_shared<bool>(false);
      auto reader = rns::Buffer::create_reader(
          0, channel,
          [this, writer, answered, reply = _reply, end_stream = _end_stream](std::size_t ready) {
            {
              rns::MutexLock lock(_mutex);
              if (ready == 0 || *answered) return;
              *answered = true;
            }
            writer->write(reply);
            writer->flush();
            if (end_stream) writer->close();
          });
      _held.push_back({link, reader, writer});
    });
    _destination->accepts_links(true);
    _destination->announce();
  }

  ~RawPeerFixture() override {
    _destination->set_link_established_callback({});
    _destination->accepts_links(false);
    _destination->deregister();
    tear_down_links();
    rns::MutexLock lock(_mutex);
    for (Held& held : _held) held.reader->close();
  }

  // The next link is answered with `reply`, then its stream is ended when `end_stream`.
  void answer(std::string reply, bool end_stream) {
    rns::MutexLock lock(_mutex);
    _reply = std::move(reply);
    _end_stream = end_stream;
  }

  void tear_down_links() {
    std::vector<std::shared_ptr<rns::Link>> links;
    {
      rns::MutexLock lock(_mutex);
      for (const Held& held : _held) links.push_back(held.link);
    }
    for (const auto& link : links) link->teardown();
  }

  std::unique_ptr<HttpClient> client() {
    return std::make_unique<HttpClient>(HashBytes{_destination->hash()}, 8080,
                                        _dir.path() + "/client", kConnectTimeout, 60.0, 30.0,
                                        &_pair.first->transport());
  }

  struct Held {
    std::shared_ptr<rns::Link> link;
    std::shared_ptr<rns::RawChannelReader> reader;
    std::shared_ptr<rns::RawChannelWriter> writer;
  };

  TempDir _dir;
  StackPair _pair;
  std::shared_ptr<rns::Destination> _destination;
  rns::Mutex _mutex;  // guards the fields below
  std::string _reply GUARDED_BY(_mutex);
  bool _end_stream GUARDED_BY(_mutex) = false;
  std::vector<Held> _held GUARDED_BY(_mutex);
};

TEST_F(RawPeerFixture, AResponseCutShortIsAnErrorNotAnEnd) {
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  const struct {
    std::string reply;
    bool end_stream;
    int status;
    std::string body;
  } cases[] = {
      {sized, true, 200,
       "0123456789|error: Incomplete message: stream ended after 10 of 100 body bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", false,
       200, "hello|error: Incomplete message: Invalid character in chunk size"},
      {"HTTP/1.1 100 Continue\r\n\r\n", true, 0,
       "|error: Incomplete message: stream ended before the end of the header block"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       200, "ok"},
      {"HTTP/1.1 200 OK\r\n\r\nruns until the end of the stream", true, 200,
       "runs until the end of the stream"},
  };
  for (const auto& c : cases) {
    answer(c.reply, c.end_stream);
    auto client = this->client();
    auto response = run(client->get("/"));
    EXPECT_EQ(response->status(), c.status) << c.reply;
    EXPECT_EQ(read_body_or_error(*response), c.body) << c.reply;
    run(client->close());
  }
}

TEST_F(RawPeerFixture, ALinkClosedHalfWayThroughTheBodyIsAnError) {
  answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false);
  auto client = this->client();
  auto response = run(client->get("/"));
  EXPECT_EQ(response->read(10), "0123456789");
  tear_down_links();
  EXPECT_EQ(read_body_or_error(*response),
            "|error: Incomplete message: link closed after 10 of 100 body bytes");
}

// A response body that gives one piece, then waits (bounded) for `release` before it ends.
class StallingBody : public Reader {
 public:
  explicit StallingBody(std::shared_ptr<Event> release) : _release(std::move(release)) {}
  std::string read(std::ptrdiff_t) override {
    if (_pieces++ == 0) return "first piece";
    _release->wait(kConnectTimeout);
    return "";
  }

 private:
  std::shared_ptr<Event> _release;
  int _pieces = 0;
};

// The TransportError a read of `response` ends with, or "" when it ends without one.
std::string read_error(ResponseIO& response) {
  try {
    read_body(response);
  } catch (const TransportError& error) {
    return error.what();
  }
  return "";
}

TEST_F(ClientFixture, ASilentServerEndsTheResponseWithATimeout) {
  auto release = std::make_shared<Event>();
  _server.add_handler("/no-answer", [release](RequestIO&, Response&) { release->wait(kConnectTimeout); });
  _server.add_handler("/half-answer", [release](RequestIO&, Response& response) {
    response.set_body(std::make_shared<StallingBody>(release));
  });
  auto client = this->client(kConnectTimeout, /*request_timeout=*/0.3, /*read_timeout=*/0.3);

  auto silent = run(client->get("/no-answer"));
  EXPECT_EQ(silent->status(), 0);
  EXPECT_EQ(read_error(*silent), "Timeout waiting for response");

  auto half = run(client->get("/half-answer"));
  EXPECT_EQ(half->status(), 200);  // the head went out; the body stalls
  EXPECT_EQ(read_error(*half), "Timeout reading response");
  release->set();
}

TEST_F(ClientFixture, ATransferThatKeepsMovingOrIsHeldByItsReaderDoesNotTimeOut) {
  // The time-outs leave room for a loaded machine's pauses within a moving transfer.
  auto client = this->client(kConnectTimeout, /*request_timeout=*/1.5, /*read_timeout=*/1.5);
  auto response = run(client->get("/big"));
  ASSERT_TRUE(response->callbacks().wait_headers(kConnectTimeout));
  // The reader holds the transfer back for longer than the read time-out: not the peer's
  // silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string body = read_body(*response);
  ASSERT_EQ(body.size(), 1u << 20);
  for (size_t i = 0; i < body.size(); ++i) {
    ASSERT_EQ(body[i], static_cast<char>(i * 7 + i / 251)) << i;
  }
}

TEST_F(ClientFixture, TransportErrorsCarryTheirMessages) {
  // No path: a destination nobody announces.
  HttpClient lost(HashBytes{std::string(16, '\x42')}, 8080, _dir.path() + "/client", 0.3, 60.0,
                  30.0, &_pair.first->transport());
  try {
    run(lost.connect());
    ADD_FAILURE();
  } catch (const TransportError& error) {
    EXPECT_STREQ(error.what(), "Timeout waiting for path to server");
  }
  EXPECT_FALSE(lost.is_connected());

  // A server that refuses links: the link wait runs out and the link is dropped.
  run(_server.stop());
  auto refused = client(1.0);
  try {
    run(refused->connect());
    ADD_FAILURE();
  } catch (const TransportError& error) {
    EXPECT_STREQ(error.what(), "Connection timeout");
  }
  EXPECT_FALSE(refused->is_connected());
}

}  // namespace
}  // namespace plovix
