/*
 * Tests for plovix's HTTP layer: the text form of URL, the ordered HeaderMap, the Callbacks bridge
 * that an HttpParser drives, the incoming RequestIO and ResponseIO streams, and the outgoing
 * Request and Response sendto path. A parser sets the bridge's events in step as it parses, so
 * waits that other threads make return at each stage, and body pieces are held at a gate until a
 * wait or a drain opens it. Many tests feed on one thread through spawn and read on another, using
 * blocked() and finish() to check that a call is still waiting and then to collect its result.
 * close(), fail() and end_input() are what release a waiting reader or writer early.
 */
#include "plovix/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plovix/testing/futures.h"
#include "plovix/testing/streams.h"

namespace plovix {
namespace {

using namespace std::chrono_literals;

// Runs f on its own thread with std::launch::async. The future's destructor then waits for that
// thread, so a call that never returns hangs the test at scope exit instead of outliving it.
template <class F>
auto spawn(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

// Records every call made on it: "w:<bytes>" per write, "flush" per flush.
struct RecordingWriter : Writer {
  // One entry per call, in call order. Writes get the prefix "w:", so an empty write still shows
  // up as the entry "w:".
  std::vector<std::string> calls;
  std::size_t write(std::string_view data) override {
    calls.push_back("w:" + std::string(data));
    return data.size();
  }
  void flush() override { calls.push_back("flush"); }
  // Joins the payloads of the write entries only, skipping the "flush" entries, to give the exact
  // bytes put on the wire; rfind(prefix, 0) == 0 is a prefix test.
  std::string bytes() const {
    std::string all;
    for (const auto& c : calls) {
      if (c.rfind("w:", 0) == 0) all += c.substr(2);
    }
    return all;
  }
};

// A reader that yields the given pieces, then "" for ever.
struct PieceReader : Reader {
  // The size passed to read() is ignored: each piece comes back whole and in order, and the empty
  // string after the last one is the end that sendto stops at.
  explicit PieceReader(std::vector<std::string> pieces) : pieces(std::move(pieces)) {}
  std::vector<std::string> pieces;
  std::size_t next = 0;
  std::string read(std::ptrdiff_t) override {
    // Once next has passed the last piece the reader stays spent, which is why a second sendto of
    // the same reader body sends an empty chunked body.
    return next < pieces.size() ? pieces[next++] : std::string();
  }
};

// Returned as a shared_ptr<Reader> so it can be handed over as a Body.
std::shared_ptr<Reader> reader_of(std::vector<std::string> pieces) {
  return std::make_shared<PieceReader>(std::move(pieces));
}

// ---------------------------------------------------------------- URL and HeaderMap

TEST(URLTest, TextForm) {
  const struct {
    URL url;
    std::string text;
  } cases[] = {
      {URL{}, ""},
      {URL{"x", "h", 81, "/p", "a=1", "f", "u"}, "x://u@h:81/p?a=1#f"},
      {URL{.path = "/p", .query = ""}, "/p?"},
      {URL{.host = "h", .path = "p"}, "hp"},
      {URL{.port = 81}, ":81"},
      {URL{.schema = "", .userinfo = ""}, "://@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url.str(), c.text);
    // bytes() is expected to give the same text as str() for every ASCII case.
    EXPECT_EQ(c.url.bytes(), c.text);
  }
  // A non-ASCII path comes back from bytes() with its UTF-8 bytes unchanged.
  const URL utf8{.path = "/caf\xc3\xa9"};
  EXPECT_EQ(utf8.bytes(), "/caf\xc3\xa9");
  std::ostringstream out;
  // operator<< writes the same text as str().
  out << URL{.host = "h", .path = "/"};
  EXPECT_EQ(out.str(), "h/");
}

// A name keeps the position it had when first inserted, even when more values are appended to it
// later. erase() compares names exactly, so "B" does not match "b", and operator[] on an absent
// name appends it at the end with an empty list.
TEST(HeaderMapTest, KeepsOrderOfFirstEntry) {
  HeaderMap m;
  m["b"].push_back("1");
  m["a"].push_back("2");
  m["b"].push_back("3");
  EXPECT_EQ(m.repr(), "{'b': ['1', '3'], 'a': ['2']}");
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("B"));
  m["b"];
  EXPECT_EQ(m.repr(), "{'a': ['2'], 'b': []}");
  EXPECT_EQ(HeaderMap().repr(), "{}");
}

TEST(HeaderMapTest, IndexFollowsErasesAndRepeatedNames) {
  // A name repeated in the initializer list is merged into its first position, so "a" ends up with
  // ['1', '3'] ahead of "b".
  HeaderMap m{{"a", {"1"}}, {"b", {"2"}}, {"a", {"3"}}, {"c", {}}};
  EXPECT_EQ(m.repr(), "{'a': ['1', '3'], 'b': ['2'], 'c': []}");
  // After each erase, find() and operator[] must still reach the right entries: "c" is still
  // found, and "a", added again, goes to the end.
  EXPECT_TRUE(m.erase("a"));
  ASSERT_NE(m.find("c"), nullptr);
  m["c"].push_back("4");
  m["a"].push_back("5");
  EXPECT_EQ(m.repr(), "{'b': ['2'], 'c': ['4'], 'a': ['5']}");
  EXPECT_TRUE(m.erase("b"));
  EXPECT_EQ(*m.find("a"), HeaderMap::Values{"5"});
  EXPECT_EQ(m.find("b"), nullptr);
  const HeaderMap copy = m;
  // A copy compares equal and its lookups work on their own.
  EXPECT_EQ(copy, m);
  EXPECT_EQ(*copy.find("c"), HeaderMap::Values{"4"});
  // Equality depends on entry order as well as content.
  EXPECT_NE(copy, (HeaderMap{{"a", {"5"}}, {"c", {"4"}}}));  // same names, other order
}

// ---------------------------------------------------------------- Callbacks

// A bridge driven by a parser, fed from the test thread unless said otherwise.
struct Bridge {
  // cb is declared before parser and so is built first; the parser keeps a reference to it, which
  // would point at an unbuilt object if the two members were swapped.
  explicit Bridge(HttpParser::Type type, Callbacks::Handlers handlers = {})
      : cb(std::move(handlers)), parser(type, cb) {}
  Callbacks cb;
  HttpParser parser;
};

TEST(CallbacksTest, RecordsTheTargetAndTheHostAsSoonAsItArrives) {
  Bridge b(HttpParser::kRequest);
  // ready_event is set as soon as the start line arrives.
  b.parser.feed("GET /a?b=1#c HTTP/1.1\r\n");
  EXPECT_TRUE(b.cb.ready_event().is_set());
  EXPECT_FALSE(b.cb.url_event().is_set());  // a target alone does not complete the URL
  // The Host value only counts once the next line has begun, so the trailing "X" is what completes
  // the URL; header_event still waits for the blank line.
  b.parser.feed("Host: h:81\r\nX");  // a value ends where the next line begins
  EXPECT_TRUE(b.cb.url_event().is_set());
  EXPECT_FALSE(b.cb.header_event().is_set());
  const URL url = b.cb.url().value();
  // The Host value, port included, becomes url.host; path, query and fragment are split out of the
  // target.
  EXPECT_EQ(url, (URL{.host = "h:81", .path = "/a", .query = "b=1", .fragment = "c"}));
  EXPECT_EQ(url.str(), "h:81/a?b=1#c");
  // "X" and "-Y" arrive in separate feeds and are joined into one lowercased name. The second Host
  // replaces url.host, while headers keep both values.
  b.parser.feed("-Y: 1\r\nHost: second\r\n\r\n");
  EXPECT_EQ(b.cb.url()->host, "second");
  EXPECT_EQ(b.cb.headers().repr(), "{'host': ['h:81', 'second'], 'x-y': ['1']}");
  EXPECT_TRUE(b.cb.message_event().is_set());
}

TEST(CallbacksTest, RecordsHeadersLowerCasedInArrivalOrder) {
  // Names are lowercased and repeated names merged in arrival order.
  Bridge b(HttpParser::kRequest);
  b.parser.feed(
      "GET / HTTP/1.1\r\nContent-Length: 0\r\nAccept: a\r\nACCEPT: b\r\nX-Sp:  v  \r\n\r\n");
  // x-sp is compared against its own recorded value, so this test makes no claim about trimming
  // the spaces around "v".
  EXPECT_EQ(b.cb.headers(), (HeaderMap{{"content-length", {"0"}},
                                       {"accept", {"a", "b"}},
                                       {"x-sp", {b.cb.headers()["x-sp"].front()}}}));
}

TEST(CallbacksTest, ResponseWithAHostFieldHasNoURL) {
  std::vector<std::string> seen;
  // User handlers are called in wire order. on_status receives the reason phrase, not the code,
  // and on_header receives the name already lowercased.
  Bridge b(HttpParser::kResponse,
           {.on_header = [&](const std::string& n, const std::string& v) {
              seen.push_back(n + "=" + v);
            },
            .on_status = [&](const std::string& s) { seen.push_back("status " + s); }});
  b.parser.feed("HTTP/1.1 200 Fine\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  // Only requests build a URL, so a Host field in a response leaves url() empty.
  EXPECT_FALSE(b.cb.url().has_value());
  EXPECT_EQ(b.cb.status(), "Fine");
  EXPECT_EQ(seen, (std::vector<std::string>{"status Fine", "host=h", "content-length=0"}));
  EXPECT_TRUE(b.cb.message_event().is_set());
}

TEST(CallbacksTest, RequestWithoutHostCompletesItsURLOnlyAtTheEnd) {
  std::string body;
  Bridge b(HttpParser::kRequest, {.on_body = [&](std::string_view p) { body += p; }});
  // The second feed is held at the body gate until the test thread calls wait().
  auto feeder = spawn([&] {
    b.parser.feed("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab");
    b.parser.feed("c");
  });
  EXPECT_TRUE(b.cb.wait_headers(5.0));
  // With no Host field, the URL is completed only at the end of the message, so it is not ready
  // while the body is still arriving.
  EXPECT_FALSE(b.cb.wait_url(0.2));  // during the body
  EXPECT_TRUE(b.cb.wait(5.0));       // opens the gate
  finish(feeder);
  EXPECT_TRUE(b.cb.wait_url(0));
  EXPECT_EQ(body, "abc");
  // size() counts the body bytes that went through the bridge: 2 + 1 = 3.
  EXPECT_EQ(b.cb.size(), 3u);
  EXPECT_EQ(b.cb.url()->str(), "/x");
}

TEST(CallbacksTest, BodyGateHoldsTheFeederUntilWaitOrDrain) {
  std::string body;
  Bridge b(HttpParser::kRequest, {.on_body = [&](std::string_view p) { body += p; }});
  // The feeder stops at the body gate because nothing has opened it yet.
  auto feeder = spawn([&] { b.parser.feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\ntest"); });
  EXPECT_TRUE(blocked(feeder));
  EXPECT_TRUE(b.cb.header_event().is_set());
  // wait() opens the gate, the feed finishes, and the body reaches on_body.
  EXPECT_TRUE(b.cb.wait());
  finish(feeder);
  EXPECT_EQ(body, "test");

  std::string dropped;
  Bridge d(HttpParser::kRequest, {.on_body = [&](std::string_view p) { dropped += p; }});
  auto held = spawn([&] { d.parser.feed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\ntest"); });
  EXPECT_TRUE(blocked(held));
  // drain() opens the gate as well, but the body then goes to nobody and is only counted in
  // size().
  d.cb.drain();
  finish(held);
  EXPECT_EQ(dropped, "");  // counted, delivered to no one
  EXPECT_EQ(d.cb.size(), 4u);
}

TEST(CallbacksTest, WaitsTimeOutBeforeAnyMessage) {
  // A fresh bridge has had no message begin, so every wait with a timeout returns false.
  Callbacks cb;
  EXPECT_FALSE(cb.wait_headers(0.05));
  EXPECT_FALSE(cb.wait(0.01));
  EXPECT_FALSE(cb.body_event().is_set());  // wait() opened no gate: it never got ready
  EXPECT_FALSE(cb.wait_chunk(0));
  EXPECT_FALSE(cb.wait_status(0));
  EXPECT_FALSE(cb.wait_url(0));
  EXPECT_FALSE(cb.wait_ready(0));
}

TEST(CallbacksTest, AFurtherMessageBlocksWaitsAgainButKeepsRecordedValues) {
  Bridge b(HttpParser::kRequest);
  b.parser.feed("GET /1 HTTP/1.1\r\nA: 1\r\n\r\n");
  // Once a whole message has been parsed, every wait returns at once with a zero timeout.
  for (auto wait : {&Callbacks::wait_ready, &Callbacks::wait, &Callbacks::wait_headers,
                    &Callbacks::wait_chunk, &Callbacks::wait_status, &Callbacks::wait_url}) {
    EXPECT_TRUE((b.cb.*wait)(0));
  }
  // A second start line blocks wait_headers again while headers() still holds the first message's
  // map until new fields come in; the URL takes the new target at once.
  b.parser.feed("GET /2 HTTP/1.1\r\n");
  EXPECT_TRUE(b.cb.wait_ready(0));
  EXPECT_FALSE(b.cb.wait_headers(0.01));
  EXPECT_EQ(b.cb.headers().repr(), "{'a': ['1']}");
  EXPECT_EQ(b.cb.url()->path, "/2");
}

TEST(CallbacksTest, WaitChunkFollowsTheChunks) {
  std::string body;
  Bridge b(HttpParser::kResponse, {.on_body = [&](std::string_view p) { body += p; }});
  b.parser.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Setting body_event by hand opens the gate, so the body pieces go straight to on_body without
  // any reader.
  b.cb.body_event().set();  // let body pieces through without a reader
  EXPECT_FALSE(b.cb.wait_chunk(0.01));  // no chunk has completed yet
  b.parser.feed("4\r\ntest\r\n");
  // wait_chunk is released between two chunks and held again while a chunk is only partly read.
  EXPECT_TRUE(b.cb.wait_chunk(0));  // between two chunks
  b.parser.feed("2\r\nab");
  EXPECT_FALSE(b.cb.wait_chunk(0.01));  // inside a chunk
  b.parser.feed("\r\n0\r\n\r\n");
  EXPECT_TRUE(b.cb.wait_chunk(0));
  EXPECT_EQ(body, "testab");

  // A message with no chunks releases wait_chunk when the message ends.
  Bridge plain(HttpParser::kResponse);
  plain.parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(plain.cb.wait_chunk(0));  // released by the end of the message
}

TEST(CallbacksTest, NonAsciiFailsWithTheDecodeErrorAndKeepsTheName) {
  Bridge b(HttpParser::kRequest);
  b.parser.feed("GET / HTTP/1.1\r\nX: ok\r\n");
  try {
    // The position in the message, 3, is the offset of the first non-ASCII byte within the value
    // "caf\xc3\xa9".
    b.parser.feed("X: caf\xc3\xa9\r\n\r\n");
    FAIL() << "decoded";
  } catch (const UnicodeDecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "'ascii' codec can't decode byte 0xc3 in position 3: ordinal not in range(128)");
  }
  // The field that failed to decode is not recorded; the earlier one stays.
  EXPECT_EQ(b.cb.headers().repr(), "{'x': ['ok']}");

  Bridge target(HttpParser::kRequest);
  // A non-ASCII byte in the target leaves no URL, and one in the reason leaves no status and an
  // unset status_event.
  EXPECT_THROW(target.parser.feed("GET /\xff HTTP/1.1\r\n"), UnicodeDecodeError);
  EXPECT_FALSE(target.cb.url().has_value());

  Bridge reason(HttpParser::kResponse);
  EXPECT_THROW(reason.parser.feed("HTTP/1.1 200 \xc3\xa9\r\n"), UnicodeDecodeError);
  EXPECT_FALSE(reason.cb.status().has_value());
  EXPECT_FALSE(reason.cb.status_event().is_set());
}

TEST(CallbacksTest, UserCallbackErrorsStopTheRestOfTheirEvent) {
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  // A throw from on_message_begin comes out of feed(), and ready_event is left unset, so the user
  // handler runs before the bridge sets its event.
  Bridge begin(HttpParser::kRequest, {.on_message_begin = [] { throw Boom(); }});
  EXPECT_THROW(begin.parser.feed("GET / HTTP/1.1\r\n"), Boom);
  EXPECT_FALSE(begin.cb.ready_event().is_set());

  Bridge header(HttpParser::kRequest,
                {.on_header = [](const std::string&, const std::string&) { throw Boom(); }});
  // For a header the field is recorded before the user handler runs, but the throw skips the step
  // that copies Host into the URL, leaving url() present with no host.
  EXPECT_THROW(header.parser.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), Boom);
  EXPECT_EQ(header.cb.headers().repr(), "{'host': ['h']}");  // recorded
  EXPECT_FALSE(header.cb.url_event().is_set());               // host step skipped
  EXPECT_EQ(header.cb.url()->host, std::nullopt);
}

TEST(CallbacksTest, DrainOnAFreshBridgeReleasesEveryWait) {
  Callbacks cb;
  // Draining twice is harmless. A drained bridge releases every wait without having recorded
  // anything.
  cb.drain();
  cb.drain();
  EXPECT_TRUE(cb.wait_ready() && cb.wait() && cb.wait_headers() && cb.wait_chunk() &&
              cb.wait_status() && cb.wait_url());
  EXPECT_FALSE(cb.url().has_value());
  EXPECT_FALSE(cb.status().has_value());
  EXPECT_TRUE(cb.headers().empty());
}

TEST(CallbacksTest, ADrainedBridgeNeverHoldsTheFeederAgain) {
  std::string body;
  Bridge b(HttpParser::kRequest, {.on_body = [&](std::string_view p) { body += p; }});
  // Once drained, the bridge keeps its gate open for every later message, for both a sized and a
  // chunked body.
  b.cb.drain();
  // A further message after the drain: its events stay set and its body passes.
  auto feeder = spawn([&] {
    b.parser.feed("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    b.parser.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nyo\r\n");
  });
  finish(feeder);
  EXPECT_TRUE(b.cb.wait_headers(0) && b.cb.wait_chunk(0) && b.cb.wait(0));
  EXPECT_EQ(body, "");
  // Neither body reaches on_body, but both are counted: 2 + 2 = 4.
  EXPECT_EQ(b.cb.size(), 4u);
}

// ---------------------------------------------------------------- incoming streams

const std::string kRequestHead = "POST /up?x=1 HTTP/1.1\r\nHost: example.org\r\n";

TEST(CallbacksIOTest, ReadWaitsForTheMessageThenForBody) {
  RequestIO request;
  // read(0) waits for the message to begin, then returns "" without waiting for any body.
  auto reader = spawn([&] { return request.read(0); });
  EXPECT_TRUE(blocked(reader));
  request.write(kRequestHead);
  EXPECT_EQ(finish(reader), "");  // read(0) returns once the message has begun
  // Larger reads block until body bytes arrive and return "" only at the end of the message.
  auto body = spawn([&] {
    std::string all;
    for (std::string p; !(p = request.read(4096)).empty();) all += p;
    return all;
  });
  EXPECT_TRUE(blocked(body));
  request.write("Content-Length: 100\r\n\r\n");
  const std::string data(100, 'z');
  // Pieces of 10, 45 and 45 bytes add up to the 100 announced by Content-Length.
  request.write(data.substr(0, 10));
  request.write(data.substr(10, 45));
  request.write(data.substr(55));
  EXPECT_EQ(finish(body), data);
  EXPECT_EQ(request.read(), "");
  EXPECT_EQ(request.length(), 100u);
}

TEST(CallbacksIOTest, AMessageWithoutBodyReadsEmpty) {
  // A request with no framing header and one with Content-Length: 0 both read as an empty body of
  // length 0.
  for (const std::string head : {"GET / HTTP/1.1\r\n\r\n", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
    RequestIO request;
    request.write(head);
    EXPECT_EQ(request.read(10), "");
    EXPECT_EQ(request.readall(), "");
    EXPECT_EQ(request.length(), 0u);
  }
}

TEST(CallbacksIOTest, ABodyNobodyReadsHoldsTheWrite) {
  ResponseIO response;
  response.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  // A body write blocks until the consumer reads those bytes, then reports every byte as taken.
  auto w = spawn([&] { return response.write("test"); });
  EXPECT_TRUE(blocked(w));
  EXPECT_EQ(response.read(), "test");
  EXPECT_EQ(finish(w), 4u);

  ResponseIO closed;
  closed.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
  auto held = spawn([&] { return closed.write("testtest"); });
  EXPECT_TRUE(blocked(held));
  // close() releases the blocked write: its 8 bytes are counted and dropped, the gate stays open,
  // and later writes are accepted without being parsed.
  closed.close();
  EXPECT_EQ(finish(held), 8u);
  EXPECT_EQ(closed.callbacks().size(), 8u);  // counted and dropped
  EXPECT_EQ(closed.read(), "");
  EXPECT_TRUE(closed.callbacks().body_event().is_set());  // the gate stays open
  EXPECT_EQ(closed.write("more"), 4u);                    // not parsed
}

TEST(CallbacksIOTest, LengthIsKnownFromTheHeaderOrAtTheEnd) {
  ResponseIO sized;
  sized.write("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n");
  // With Content-Length, length() is known as soon as the header block is done.
  EXPECT_EQ(sized.length(), 13u);  // before any body byte

  ResponseIO chunked;
  chunked.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A chunked body has no size until it ends, and length() refuses before then.
  try {
    chunked.length();
    FAIL() << "sized";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unable to determine size");
  }
  auto feeder = spawn([&] { chunked.write("5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"); });
  std::string all;
  for (std::string p; !(p = chunked.read(3)).empty();) all += p;
  finish(feeder);
  EXPECT_EQ(all, "helloabc");
  // At the end, the length is the sum of the chunks: 5 + 3 = 8.
  EXPECT_EQ(chunked.length(), 8u);
}

// Calling the callbacks directly passes values the parser would refuse. length() then parses them
// the way Python int() does: " +1_000 " gives 1000, while "1__0", "0x10" and "" are refused, and
// "-3" fails the non-negative check.
TEST(CallbacksIOTest, ContentLengthThatIsNotDecimalIsAValueError) {
  // The parser refuses such a header itself; a bridge fed directly records it as given.
  const struct {
    std::string value;
    std::string error;  // empty: valid
    std::size_t length;
  } cases[] = {
      {"abc", "invalid literal for int() with base 10: 'abc'", 0},
      {"0x10", "invalid literal for int() with base 10: '0x10'", 0},
      {"", "invalid literal for int() with base 10: ''", 0},
      {"1__0", "invalid literal for int() with base 10: '1__0'", 0},
      {"-3", "__len__() should return >= 0", 0},
      {" +1_000 ", "", 1000},
  };
  for (const auto& c : cases) {
    ResponseIO response;
    Callbacks& cb = response.callbacks();
    // The bridge is driven by hand in the same order a parser would use: begin, one header, end of
    // the header block.
    cb.on_message_begin();
    cb.on_header("Content-Length", c.value);
    cb.on_headers_complete();
    if (c.error.empty()) {
      EXPECT_EQ(response.length(), c.length);
      continue;
    }
    try {
      response.length();
      ADD_FAILURE() << c.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(CallbacksIOTest, StartLineAccessorsWaitForTheHeaderBlock) {
  RequestIO request;
  // method(), url() and headers() all wait for the end of the header block, not just the start
  // line.
  auto method = spawn([&] { return request.method(); });
  auto url = spawn([&] { return request.url(); });
  auto headers = spawn([&] { return request.headers(); });
  request.write(kRequestHead);
  EXPECT_TRUE(blocked(method));
  request.write("accept: a\r\nAccept: b\r\n\r\n");
  EXPECT_EQ(finish(method), "POST");
  // The URL takes its host from the Host field, and the two accept fields are merged under one
  // name.
  EXPECT_EQ(finish(url).str(), "example.org/up?x=1");
  EXPECT_EQ(finish(headers).repr(), "{'host': ['example.org'], 'accept': ['a', 'b']}");

  RequestIO hostless;
  hostless.write("GET /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(hostless.url(), URL{.path = "/p"});  // released by the end of the header block

  ResponseIO response;
  auto status = spawn([&] { return response.status(); });
  auto reason = spawn([&] { return response.reason(); });
  // status() and reason() likewise wait for the blank line that ends the header block.
  response.write("HTTP/1.1 201 Made It\r\n");
  EXPECT_TRUE(blocked(status));
  response.write("\r\n");
  EXPECT_EQ(finish(status), 201);
  EXPECT_EQ(finish(reason), "Made It");
}

TEST(CallbacksIOTest, CloseReleasesEveryWait) {
  RequestIO request;
  auto method = spawn([&] { return request.method(); });
  auto read = spawn([&] { return request.read(); });
  auto length = spawn([&] { return request.length(); });
  EXPECT_TRUE(blocked(method));
  // close() releases every waiter with an empty default: "" for method and read, 0 for length, an
  // empty URL. A second close does nothing.
  request.close();
  request.close();
  EXPECT_EQ(finish(method), "");
  EXPECT_EQ(finish(read), "");
  EXPECT_EQ(finish(length), 0u);  // the message counts as ended with no body
  EXPECT_EQ(request.url(), URL{});
  EXPECT_TRUE(request.closed());

  ResponseIO response;
  response.close();
  // A closed response with no status line reports status 0 and an empty reason.
  EXPECT_EQ(response.status(), 0);
  EXPECT_EQ(response.reason(), "");
}

TEST(CallbacksIOTest, ReadAfterCloseDrainsTheRing) {
  ResponseIO response;
  response.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  auto feeder = spawn([&] { return response.write("0123456789"); });
  EXPECT_EQ(response.read(4), "0123");  // the piece passes the gate whole
  // The whole 10-byte piece is taken from the feeder even though the read asked for only 4.
  EXPECT_EQ(finish(feeder), 10u);
  // Bytes already buffered are still handed out after close(), here in pieces of 3.
  response.close();
  std::string rest;
  for (std::string p; !(p = response.read(3)).empty();) rest += p;
  EXPECT_EQ(rest, "456789");
  EXPECT_TRUE(response.callbacks().body_event().is_set());
}

TEST(CallbacksIOTest, MalformedBytesThrowCloseAndReleaseTheConsumer) {
  RequestIO request;
  auto method = spawn([&] { return request.method(); });
  auto read = spawn([&] { return request.read(); });
  request.write("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(blocked(method));
  // Malformed bytes throw from write(), close the stream and record a 400 parse failure. A waiting
  // method() gets "", and a pending read gets IncompleteMessageError instead of a normal end.
  EXPECT_THROW(request.write("Bad Header\r\n\r\n"), HttpParserError);
  EXPECT_TRUE(request.closed());
  EXPECT_EQ(finish(method), "");  // the start line never completed its header block
  // The message is incomplete: the read reports it rather than a normal end.
  EXPECT_THROW(finish(read), IncompleteMessageError);
  ASSERT_TRUE(request.parse_failure().has_value());
  EXPECT_EQ(request.parse_failure()->status, 400);
  // 18 is the full length of the input: a closed stream reports every byte as taken.
  EXPECT_EQ(request.write("GET / HTTP/1.1\r\n\r\n"), 18u);  // a closed stream parses nothing

  ResponseIO response;
  auto status = spawn([&] { return response.status(); });
  // A decode error in a header value closes the stream the same way, and status() gives 0.
  EXPECT_THROW(response.write("HTTP/1.1 200 OK\r\nX: \xe2\x82\xac\r\n\r\n"), UnicodeDecodeError);
  EXPECT_TRUE(response.closed());
  EXPECT_EQ(finish(status), 0);
}

TEST(CallbacksIOTest, AnIncompleteMessageFailsItsReadsOnceTheyReachTheEnd) {
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string wire;
    std::string cause;  // empty: the input does not end
    // read_body_or_error is expected to give the body read in pieces of 3, then "|" and the error
    // text if the message failed. The chunked case reports bytes received with no total, and "zz"
    // fails through the parser's own error with no end_input call.
    std::string result;
  } cases[] = {
      {sized + "0123456789", "stream ended",
       "0123456789|error: Incomplete message: stream ended after 10 of 100 body bytes"},
      {sized + "0123456789", "link closed",
       "0123456789|error: Incomplete message: link closed after 10 of 100 body bytes"},
      {chunked + "5\r\nhello\r\n", "stream ended",
       "hello|error: Incomplete message: stream ended after 5 body bytes"},
      {chunked + "5\r\nhello\r\nzz\r\n", "",
       "hello|error: Incomplete message: Invalid character in chunk size"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "stream ended",
       "|error: Incomplete message: stream ended before the end of the header block"},
      {"", "link closed", "|error: Incomplete message: link closed before the message began"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "stream ended",
       "|error: Incomplete message: stream ended before the end of the header block"},
      // Complete messages are not touched by the end of the input.
      {sized + std::string(100, 'x'), "stream ended", std::string(100, 'x')},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "stream ended", "until the end"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "",
       "ok"},
  };
  for (const auto& c : cases) {
    ResponseIO response;
    auto feeder = spawn([&] {
      try {
        // The parser's error is caught here so the feeder finishes; the reader sees it only as the
        // failed end.
        response.write(c.wire);
      } catch (const HttpParserError&) {
      }
      if (!c.cause.empty()) response.end_input(c.cause);
    });
    EXPECT_EQ(read_body_or_error(response, 3), c.result) << c.wire;
    finish(feeder);
    // bar is the index of '|', or the result's length when there is none. The first case gives bar
    // 10, so a second read must give only its "|error: ..." part, while a complete message must
    // give "".
    const std::size_t bar = std::min(c.result.find('|'), c.result.size());
    EXPECT_EQ(read_body_or_error(response, 3), c.result.substr(bar))
        << "a failed end stays failed: " << c.wire;
  }
}

TEST(CallbacksIOTest, InterimResponsesAreSkipped) {
  ResponseIO response;
  // A 100 Continue is not the response: status() waits through it, and its X-Interim field is not
  // kept in headers().
  response.write("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n");
  auto status = spawn([&] { return response.status(); });
  EXPECT_TRUE(blocked(status));  // an interim response is not the response
  auto feeder = spawn([&] { response.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  EXPECT_EQ(finish(status), 200);
  EXPECT_EQ(response.reason(), "OK");
  EXPECT_EQ(response.headers().repr(), "{'content-length': ['2']}");
  EXPECT_EQ(response.read(), "ok");
  finish(feeder);
  EXPECT_EQ(response.read(), "");
  EXPECT_TRUE(response.complete());
}

TEST(CallbacksIOTest, EveryReadReportsTheFailureAfterTheBufferedBytes) {
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  using Read = std::function<bool(CallbacksIO&)>;  // true: returned the end
  // Each way of reading must first return the buffered bytes, then rethrow the first failure
  // passed to fail().
  const std::vector<std::pair<std::string, Read>> reads = {
      {"read", [](CallbacksIO& s) { return s.read(10).empty(); }},
      {"readall", [](CallbacksIO& s) { return s.readall().empty(); }},
      {"readline", [](CallbacksIO& s) { return s.readline().empty(); }},
      {"readlines", [](CallbacksIO& s) { return s.readlines().empty(); }},
      {"readinto", [](CallbacksIO& s) { char b[4]; return s.readinto(b) == 0; }},
      {"length", [](CallbacksIO& s) { return s.length() == 0; }},
  };
  for (const auto& [name, read] : reads) {
    ResponseIO response;
    response.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    auto feeder = spawn([&] { return response.write("2\r\nab\r\n"); });
    // "b" came in the same piece as "a" and stays buffered.
    EXPECT_EQ(response.read(1), "a");  // the piece passes the gate whole: "b" stays buffered
    finish(feeder);
    response.fail(std::make_exception_ptr(Failure("timed out")));
    response.fail(std::make_exception_ptr(Failure("later")));  // the first failure stays
    // length() skips the buffered byte and throws at once.
    if (name != "length") EXPECT_EQ(response.read(1), "b") << name;  // buffered bytes first
    try {
      read(response);
      ADD_FAILURE() << name << " returned";
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), "timed out") << name;
    }
    EXPECT_TRUE(response.closed());
    // A failure from fail() closes the stream but is not a parse failure.
    EXPECT_FALSE(response.parse_failure().has_value());
  }
}

TEST(CallbacksIOTest, TheConsumerClosingIsNotAFailure) {
  ResponseIO closed;
  closed.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  // After the consumer has closed, a later end_input or fail is ignored and failure() stays null.
  closed.close();
  closed.end_input("link closed");
  closed.fail(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_EQ(closed.read(), "");
  EXPECT_EQ(closed.failure(), nullptr);

  ResponseIO done;
  done.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  auto feeder = spawn([&] { return done.write("ok"); });
  EXPECT_EQ(done.read(), "ok");
  finish(feeder);
  // A message that has already completed is not turned into a failure by a later fail().
  done.fail(std::make_exception_ptr(std::runtime_error("late")));  // it completed first
  EXPECT_EQ(done.read(), "");
  EXPECT_TRUE(done.complete());
}

TEST(CallbacksIOTest, HeadLimitsFailTheStreamWithTheAnswerToGive) {
  const struct {
    std::string wire;
    int status;
    std::string reason;
  } cases[] = {
      {"GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n", 414,
       "Request line longer than 32 bytes"},
      {"GET / HTTP/1.1\r\nX: " + std::string(80, 'v') + "\r\n\r\n", 431,
       "Header block larger than 64 bytes"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "Invalid header token"},
      {"GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", 400,
       "'ascii' codec can't decode byte 0xc3 in position 3: ordinal not in range(128)"},
  };
  for (const auto& c : cases) {
    // start_line and header_block cap the head. Going over them fails with 414 or 431 and that
    // reason; a bad token or a decode error fails with 400. The reason becomes the error that
    // reads report.
    RequestIO request(HeadLimits{.start_line = 32, .header_block = 64});
    EXPECT_ANY_THROW(request.write(c.wire));
    EXPECT_EQ(request.method(), "");
    ASSERT_TRUE(request.parse_failure().has_value()) << c.wire;
    EXPECT_EQ(request.parse_failure()->status, c.status);
    EXPECT_EQ(request.parse_failure()->reason, c.reason);
    EXPECT_EQ(read_body_or_error(request, 3), "|error: Incomplete message: " + c.reason);
  }
}

TEST(CallbacksIOTest, FeedNeverWaitsAndTheRoomCallbackFeedsTheRest) {
  // A feeder that only ever feeds what there is room for, on the reading thread once a read
  // freed room: here the whole input is a string, and a line longer than the ring.
  const std::string line(150000, 'l');
  // The body is one 150001-byte line ending in "\n", longer than the ring buffer, so readline must
  // collect it across several refills.
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(line.size() + 1) + "\r\n\r\n" + line + "\n";
  ResponseIO response;
  std::size_t fed = 0;
  int callbacks = 0;
  auto pump = [&] {
    // Feeds only as much as room() allows, so feed() never has to wait.
    while (fed < wire.size() && response.room() > 0) {
      const std::size_t n = std::min(response.room(), wire.size() - fed);
      response.feed(std::string_view(wire).substr(fed, n));
      fed += n;
    }
  };
  // The room callback runs after a read frees space and feeds the next part of the input.
  response.set_room_callback([&] {
    ++callbacks;
    pump();
  });
  pump();  // on this thread, with nobody reading: it must not wait
  // After the first pump the ring is full and room() is 0, with input still left over.
  EXPECT_EQ(response.buffer().available(), response.buffer().capacity());
  EXPECT_EQ(response.room(), 0u);
  EXPECT_LT(fed, wire.size());
  EXPECT_EQ(response.readline(), line + "\n");  // the callback refills the ring meanwhile
  EXPECT_GE(callbacks, 2);
  EXPECT_EQ(fed, wire.size());
  EXPECT_TRUE(response.complete());
  // A complete message takes no more input, and room() reports the largest size_t.
  EXPECT_EQ(response.room(), std::numeric_limits<std::size_t>::max());  // takes no more
  EXPECT_EQ(response.read(), "");

  ResponseIO bad;  // malformed bytes fail the stream without a throw
  // feed() does not throw on malformed bytes; it closes the stream, and the read then reports the
  // incomplete message.
  bad.feed("HTTP/1.1 200 OK\r\nBad Header\r\n\r\n");
  EXPECT_TRUE(bad.closed());
  EXPECT_THROW(bad.read(), IncompleteMessageError);
}

TEST(CallbacksIOTest, BytesAfterTheMessageAreNotParsed) {
  RequestIO request;
  // Only the first message is parsed: the second request's Host never reaches headers() or the
  // URL.
  request.write("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: b\r\n\r\nnot http at all");
  EXPECT_EQ(request.url().path, "/a");
  EXPECT_TRUE(request.headers().empty());
}

TEST(CallbacksIOTest, LineReading) {
  ResponseIO response;
  // Content-Length 12 covers "one\ntwo\nthre"; readlines gives the last line without its newline.
  response.write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
  auto feeder = spawn([&] { response.write("one\ntwo\nthre"); });
  EXPECT_EQ(response.readline(), "one\n");
  EXPECT_EQ(response.readlines(), (std::vector<std::string>{"two\n", "thre"}));
  finish(feeder);
  char buf[4];
  // readinto returns 0 at the end of the body.
  EXPECT_EQ(response.readinto(buf), 0u);
}

TEST(CallbacksIOTest, HeadersCopyIsConsistentWhileTrailersArrive) {
  // Trailer fields are appended by the feeding thread while the consumer reads the map.
  ResponseIO response;
  response.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto feeder = spawn([&] {
    response.write("1\r\nx\r\n0\r\n");
    for (int i = 0; i < 200; ++i) response.write("T" + std::to_string(i) + ": v\r\n");
    response.write("\r\n");
  });
  std::size_t last = 0;
  for (std::string p; !(p = response.read()).empty();) {
    const HeaderMap h = response.headers();
    // Each headers() call returns a consistent copy, so the field count never drops while trailers
    // are appended.
    EXPECT_GE(h.size(), last);
    last = h.size();
  }
  finish(feeder);
  // 201 is transfer-encoding plus the 200 trailer fields T0 to T199.
  EXPECT_EQ(response.headers().size(), 201u);
}

TEST(CallbacksIOTest, StressRandomBlocksAndReads) {
  // A chunked body in chunks and blocks of random sizes, read in pieces of random sizes.
  std::mt19937 rng(3);
  std::string body(300000, '\0');
  // The body bytes are random and include NUL, CR and LF, so only the chunk framing can delimit
  // them.
  for (char& c : body) c = static_cast<char>(rng());
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + rng() % 9000);
    char size_line[32];
    // The chunk size line is in hex, as chunked coding requires.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    wire += size_line + body.substr(at, n) + "\r\n";
    at += n;
  }
  wire += "0\r\n\r\n";
  ResponseIO response;
  std::thread feeder([&] {
    std::mt19937 r(5);
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + r() % 5000);
      response.write(std::string_view(wire).substr(at, n));
      response.flush();
      at += n;
    }
  });
  std::string received;
  for (;;) {
    // Read sizes run from -50 to 6949. A read of size 0 returns "" without meaning the end, so
    // only an empty result from a non-zero size stops the loop.
    const auto size = static_cast<std::ptrdiff_t>(rng() % 7000) - 50;
    std::string p = response.read(size);
    if (size != 0 && p.empty()) break;
    received += p;
  }
  feeder.join();
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing both 300000-byte strings.
  EXPECT_TRUE(received == body);
  EXPECT_EQ(response.length(), body.size());
}

TEST(CallbacksIOTest, CloseAtAnyPointReleasesBothSides) {
  // The consumer reads a random amount, then closes; the feeder must always finish.
  std::mt19937 rng(9);
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" +
                           std::string(200000, 'c');
  for (int round = 0; round < 40; ++round) {
    ResponseIO response;
    // A random block size, so the close can come at any point in the feed.
    const std::size_t block = 1 + rng() % 20000;
    auto feeder = spawn([&] {
      for (std::size_t at = 0; at < wire.size(); at += block) {
        response.write(std::string_view(wire).substr(at, block));
      }
    });
    // want can go past the 200000-byte body, in which case reading stops at the end of the
    // message.
    std::size_t want = rng() % 250000, got = 0;
    while (got < want) {
      const std::string p = response.read(1 + rng() % 30000);
      if (p.empty()) break;
      got += p.size();
    }
    // close() must release a write blocked on the gate, or finish() would hang.
    response.close();
    finish(feeder);
    // Whatever was already buffered can still be drained after the close.
    while (!response.read(65536).empty()) {
    }
    EXPECT_EQ(response.callbacks().size() <= 200000, true);
  }
}

// ---------------------------------------------------------------- outgoing messages

std::vector<std::string> expected_calls(std::initializer_list<std::string> calls) {
  return std::vector<std::string>(calls);
}

TEST(HttpSendToTest, ResponseWithBytesBody) {
  // The three head lines are written one by one, then a flush, the body, a flush, and finally an
  // empty write and a flush. Content-Length is 9 for "Not Found".
  Response response(404, std::nullopt, {}, std::string("Not Found"));
  RecordingWriter w;
  response.sendto(w);
  EXPECT_EQ(w.calls, expected_calls({"w:HTTP/1.1 404 Not Found\r\n", "w:content-length: 9\r\n",
                                     "w:\r\n", "flush", "w:Not Found", "flush", "w:", "flush"}));
}

TEST(HttpSendToTest, ResponseWithoutBodyIsChunked) {
  Response response(200);
  RecordingWriter w;
  response.sendto(w);
  // With no body the message is chunked and carries only the terminator "0\r\n\r\n".
  EXPECT_EQ(w.calls,
            expected_calls({"w:HTTP/1.1 200 OK\r\n", "w:transfer-encoding: chunked\r\n", "w:\r\n",
                            "flush", "w:0\r\n\r\n", "w:", "flush"}));
  // The transfer-encoding field added for sending stays in the message's headers.
  EXPECT_EQ(response.headers().repr(), "{'transfer-encoding': ['chunked']}");
}

TEST(HttpSendToTest, Reasons) {
  Response changed(200);
  // 410 is not in the reason table, so it gets "Unknown". A reason given at construction or with
  // set_reason survives set_status, while an empty given reason counts as none, so 500 gets
  // "Internal Server Error".
  changed.set_status(410);
  EXPECT_EQ(changed.statusline(), "HTTP/1.1 410 Unknown\r\n");
  changed.set_status(404);
  EXPECT_EQ(changed.statusline(), "HTTP/1.1 404 Not Found\r\n");
  Response given(200, "Fine");
  given.set_status(404);
  EXPECT_EQ(given.statusline(), "HTTP/1.1 404 Fine\r\n");
  Response empty_given(200, "");
  empty_given.set_status(500);
  EXPECT_EQ(empty_given.reason(), "Internal Server Error");
  Response set_later(200);
  set_later.set_reason("Gone Away");
  set_later.set_status(410);
  EXPECT_EQ(set_later.statusline(), "HTTP/1.1 410 Gone Away\r\n");
  EXPECT_EQ(Response(418).reason(), "Unknown");
  EXPECT_EQ(Response(200, "").reason(), "OK");
  EXPECT_EQ(Response(200, "Fine").statusline(), "HTTP/1.1 200 Fine\r\n");
  const std::pair<int, std::string> table[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [status, reason] : table) EXPECT_EQ(Response::reason_text(status), reason);
  for (int status : {0, 203, 205, 206, 303, 307, 308, 429, 999}) {
    EXPECT_EQ(Response::reason_text(status), "Unknown") << status;
  }
}

TEST(HttpSendToTest, ReaderBodyIsChunkCodedPieceByPiece) {
  Response response(200, std::nullopt, {}, reader_of({std::string(4096, 'a'), "0123456789"}));
  RecordingWriter w;
  response.sendto(w);
  // Each reader piece goes out as one chunk with its size in hex: 4096 is "1000" and 10 is "a".
  // The terminator is followed by a flush, with no flush between chunks.
  EXPECT_EQ(w.calls,
            expected_calls({"w:HTTP/1.1 200 OK\r\n", "w:transfer-encoding: chunked\r\n", "w:\r\n",
                            "flush", "w:1000\r\n" + std::string(4096, 'a') + "\r\n",
                            "w:a\r\n0123456789\r\n", "w:0\r\n\r\n", "flush", "w:", "flush"}));
}

// A 4097-byte body is written as 4096 bytes and then 1, giving 9 calls: three head lines, flush,
// two pieces, flush, empty write, flush.
TEST(HttpSendToTest, BytesBodyGoesOutInPiecesOf4096) {
  Response response(200, std::nullopt, {}, std::string(4097, 'x'));
  RecordingWriter w;
  response.sendto(w);
  EXPECT_EQ(w.calls[1], "w:content-length: 4097\r\n");
  EXPECT_EQ(w.calls[4], "w:" + std::string(4096, 'x'));
  EXPECT_EQ(w.calls[5], "w:x");
  EXPECT_EQ(w.calls.size(), 9u);

  Response empty(200, std::nullopt, {}, std::string());
  RecordingWriter e;
  empty.sendto(e);
  // An empty bytes body writes no piece at all, so the two flushes come back to back.
  EXPECT_EQ(e.calls, expected_calls({"w:HTTP/1.1 200 OK\r\n", "w:content-length: 0\r\n", "w:\r\n",
                                     "flush", "flush", "w:", "flush"}));
}

TEST(HttpSendToTest, RequestLineAndHost) {
  const URL url{.host = "example.org", .path = "/", .query = "test=1", .fragment = "test"};
  Request request("get", url);
  RecordingWriter w;
  request.sendto(w);
  // The method is uppercased and the fragment is not sent. A host field is added from the URL's
  // host, and a request with no body is chunked.
  EXPECT_EQ(w.calls, expected_calls({"w:GET /?test=1 HTTP/1.1\r\n", "w:host: example.org\r\n",
                                     "w:transfer-encoding: chunked\r\n", "w:\r\n", "flush",
                                     "w:0\r\n\r\n", "w:", "flush"}));

  Request with_body("post", url, {}, std::string("test"));
  EXPECT_EQ(with_body.headers().repr(), "{'content-length': ['4'], 'host': ['example.org']}");
  RecordingWriter b;
  with_body.sendto(b);
  // Sending does not change the headers: content-length stays ahead of host.
  EXPECT_EQ(with_body.headers().repr(), "{'content-length': ['4'], 'host': ['example.org']}");

  Request replaced("GET", URL{.host = "h", .port = 8080}, {{"a", "1"}, {"host", "x"}, {"b", "2"}});
  // A given host field is replaced at its own position by the URL's host, without the port.
  EXPECT_EQ(replaced.headers().repr(), "{'a': ['1'], 'host': ['h'], 'b': ['2']}");
  EXPECT_EQ(replaced.statusline(), "GET / HTTP/1.1\r\n");  // no path and no query: "/"
  // The start line follows later changes to the URL, but the host field keeps the value set at
  // construction.
  replaced.url().path = "/p";
  replaced.url().host = "other";
  EXPECT_EQ(replaced.statusline(), "GET /p HTTP/1.1\r\n");
  EXPECT_EQ(replaced.get_header("host"), "h");
  // "/" is used only when both path and query are absent; a query alone gives "?q".
  EXPECT_EQ(Request("GET", URL{.query = "q"}).statusline(), "GET ?q HTTP/1.1\r\n");
}

TEST(HttpSendToTest, TransferEncodingNameAndCase) {
  Response upper(200, std::nullopt, {{"transfer-encoding", "Chunked"}}, std::string(5000, 'b'));
  RecordingWriter w;
  upper.sendto(w);
  // The value "Chunked" is matched without regard to case: no content-length is added, and the
  // 5000-byte body goes out as chunks of 4096 and 904 (0x388).
  EXPECT_FALSE(upper.headers().contains("content-length"));
  EXPECT_EQ(w.calls[1], "w:transfer-encoding: Chunked\r\n");
  EXPECT_EQ(w.calls[4], "w:1000\r\n" + std::string(4096, 'b') + "\r\n");
  EXPECT_EQ(w.calls[5], "w:388\r\n" + std::string(904, 'b') + "\r\n");
  EXPECT_EQ(w.calls[6], "w:0\r\n\r\n");

  Response other_name(200, std::nullopt, {{"Transfer-Encoding", "chunked"}}, std::string("x"));
  RecordingWriter o;
  other_name.sendto(o);
  // The name "Transfer-Encoding" is not taken for the lowercase field, so a content-length is
  // added and the body is written plain.
  EXPECT_EQ(o.calls[1], "w:Transfer-Encoding: chunked\r\n");
  EXPECT_EQ(o.calls[2], "w:content-length: 1\r\n");
  EXPECT_EQ(o.calls[5], "w:x");

  Response gzip(200, std::nullopt, {{"transfer-encoding", "gzip, chunked"}});
  RecordingWriter g;
  gzip.sendto(g);
  EXPECT_EQ(gzip.get_header("transfer-encoding"), "chunked");  // replaced by rule d
}

TEST(HttpSendToTest, ContentLengthStaysWhenTheBodyBecomesAReader) {
  Response response(200);
  response.set_body(std::string("abc"));
  response.set_body(reader_of({"12345", "678"}));
  RecordingWriter w;
  response.sendto(w);
  // The content-length set for the bytes body stays when the body becomes a reader, and with it in
  // place the reader's pieces are written as they are, without chunk framing.
  EXPECT_EQ(w.bytes(), "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n12345678");

  Response given(200, std::nullopt, {{"content-length", "8"}}, reader_of({"1234", "5678"}));
  RecordingWriter g;
  given.sendto(g);
  EXPECT_EQ(g.bytes(), "HTTP/1.1 200 OK\r\ncontent-length: 8\r\n\r\n12345678");
}

TEST(HttpSendToTest, HeaderOperations) {
  HttpSendTo message;
  message.add_header("X", "1");
  message.add_header("X", "2");
  message.add_header("Y", "3");
  // Header names are matched exactly here, so "x" does not find "X".
  EXPECT_EQ(message.get_headers("X"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(message.get_headers("x").empty());
  EXPECT_EQ(message.get_header("absent"), std::nullopt);
  EXPECT_EQ(message.get_header("Y"), "3");
  // get_header gives nullopt for a missing name and throws when a name has more than one value.
  try {
    message.get_header("X");
    FAIL() << "one value";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Header X has more than one value");
  }
  // set_header replaces every value of the name, and headers() gives direct access to the map.
  message.set_header("X", "9");
  EXPECT_EQ(message.headers().repr(), "{'X': ['9'], 'Y': ['3']}");
  message.headers()["Y"].push_back("4");
  EXPECT_EQ(message.get_headers("Y").size(), 2u);

  Response response(200);
  // header() appends like add_header, and transfer-encoding is added after the given fields.
  response.header("a", "1");
  response.header("a", "2");
  response.set_header("b", "3");
  RecordingWriter w;
  response.sendto(w);
  EXPECT_EQ(w.bytes().substr(0, 60),
            std::string("HTTP/1.1 200 OK\r\na: 1\r\na: 2\r\nb: 3\r\ntransfer-encoding: chunked\r\n")
                .substr(0, 60));
}

TEST(HttpSendToTest, PlainMessageHasNoStartLine) {
  HttpSendTo message(std::string("x"), {{"h", "v"}});
  // A plain HttpSendTo has no start line: both statusline() and sendto throw logic_error, and
  // nothing is written.
  EXPECT_THROW(message.statusline(), std::logic_error);
  RecordingWriter w;
  EXPECT_THROW(message.sendto(w), std::logic_error);
  EXPECT_TRUE(w.calls.empty());
}

TEST(HttpSendToTest, SendingTwice) {
  Response bytes(200, std::nullopt, {}, std::string("same"));
  RecordingWriter first, second;
  bytes.sendto(first);
  bytes.sendto(second);
  // Sending a bytes body twice writes the same calls.
  EXPECT_EQ(first.calls, second.calls);

  Response reader(200, std::nullopt, {}, reader_of({"once"}));
  RecordingWriter a, b;
  reader.sendto(a);
  reader.sendto(b);
  // A reader body is used up by the first send, so the second one sends only the chunk terminator.
  EXPECT_EQ(b.bytes(), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n");
}

TEST(HttpSendToTest, StatusesWithoutBodyHaveNoFraming) {
  // For 1xx, 204 and 304, the content-length field and the body are dropped; only the other fields
  // and the blank line go out, and the last call is a flush.
  for (int status : {100, 101, 199, 204, 304}) {
    Response response(status, std::nullopt, {{"content-length", "4"}, {"x", "y"}},
                      std::string("body"));
    RecordingWriter w;
    response.sendto(w);
    EXPECT_EQ(w.bytes(), response.statusline() + "x: y\r\n\r\n") << status;
    EXPECT_EQ(w.calls.back(), "flush");
  }
  Response not_modified(304);
  RecordingWriter w;
  not_modified.sendto(w);
  EXPECT_EQ(w.bytes(), "HTTP/1.1 304 Not Modified\r\n\r\n");
  // A peer reads it as one whole message.
  ResponseIO peer;
  // A peer's ResponseIO takes these bytes as one whole message.
  peer.write(w.bytes());
  EXPECT_EQ(peer.status(), 304);
  EXPECT_TRUE(peer.callbacks().message_event().is_set());
}

TEST(HttpSendToTest, InjectionIsRefusedBeforeAnythingIsWritten) {
  const struct {
    std::string what;
    // Each change puts a character that sendto must refuse into the method, target, header name or
    // value: CR, LF, space, NUL, DEL, BEL, a colon, or an empty name or method.
    std::function<void(Request&)> change;
  } cases[] = {
      {"method CR LF", [](Request& r) { r.set_method("GET\r\nX: y"); }},
      {"method space", [](Request& r) { r.set_method("G T"); }},
      {"method empty", [](Request& r) { r.set_method(""); }},
      {"target LF", [](Request& r) { r.url().path = "/a\nb"; }},
      {"target space", [](Request& r) { r.url().query = "a b"; }},
      {"target NUL", [](Request& r) { r.url().path = std::string("/\0", 2); }},
      {"name CR", [](Request& r) { r.add_header("X\r\nEvil", "1"); }},
      {"name colon", [](Request& r) { r.add_header("X:", "1"); }},
      {"name empty", [](Request& r) { r.add_header("", "1"); }},
      {"value LF", [](Request& r) { r.add_header("X", "1\nEvil: 2"); }},
      {"value CR", [](Request& r) { r.add_header("X", "1\r"); }},
      {"value DEL", [](Request& r) { r.headers()["X"].push_back("\x7f"); }},
      {"value BEL", [](Request& r) { r.set_header("host", "h\a"); }},
  };
  for (const auto& c : cases) {
    Request request("GET", URL{.host = "h", .path = "/"});
    c.change(request);
    RecordingWriter w;
    // The check must come before the first write, so the writer stays empty.
    EXPECT_THROW(request.sendto(w), std::invalid_argument) << c.what;
    EXPECT_TRUE(w.calls.empty()) << c.what;
  }
  Response reason(200, "OK\r\nX: y");
  RecordingWriter w;
  EXPECT_THROW(reason.sendto(w), std::invalid_argument);
  EXPECT_TRUE(w.calls.empty());

  // HTAB, unlike the other control characters, is written as given.
  Request tab("GET", URL{.path = "/"}, {{"X", "a\tb"}});  // HTAB is allowed in a value
  RecordingWriter t;
  tab.sendto(t);
  EXPECT_EQ(t.calls[1], "w:X: a\tb\r\n");
}

TEST(HttpSendToTest, NonAsciiIsAnEncodeError) {
  const struct {
    std::string what;
    std::function<void(Request&)> change;
    std::string error;
  } cases[] = {
      {"path", [](Request& r) { r.url().path = "/caf\xc3\xa9"; },
       "'ascii' codec can't encode character '\\xe9' in position 4: ordinal not in range(128)"},
      {"value", [](Request& r) { r.add_header("X", "\xe2\x82\xac\xe2\x82\xac!"); },
       "'ascii' codec can't encode characters in position 0-1: ordinal not in range(128)"},
      {"name", [](Request& r) { r.add_header("\xf0\x9f\x98\x80", "1"); },
       "'ascii' codec can't encode character '\\U0001f600' in position 0: ordinal not in "
       "range(128)"},
      {"method", [](Request& r) { r.set_method("G\xe2\x82\xac"); },
       "'ascii' codec can't encode character '\\u20ac' in position 1: ordinal not in range(128)"},
  };
  for (const auto& c : cases) {
    Request request("GET", URL{.path = "/"});
    c.change(request);
    RecordingWriter w;
    try {
      request.sendto(w);
      ADD_FAILURE() << c.what;
    } catch (const UnicodeEncodeError& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
    // Encoding errors are raised before anything is written.
    EXPECT_TRUE(w.calls.empty()) << c.what;
  }
}

TEST(HttpSendToTest, AnIncomingStreamIsASizedBody) {
  auto incoming = std::make_shared<ResponseIO>();
  incoming->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  auto feeder = spawn([&] { incoming->write("hello"); });
  // An incoming stream used as a body gives its content-length from length(), and its bytes are
  // read from the stream as the feeder writes them.
  Request forward("PUT", URL{.path = "/f"}, {}, incoming);
  RecordingWriter w;
  forward.sendto(w);
  finish(feeder);
  EXPECT_EQ(w.bytes(), "PUT /f HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello");

  auto unknown = std::make_shared<ResponseIO>();
  unknown->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A chunked incoming stream has no size yet, so sendto refuses before writing anything.
  Request cannot("PUT", URL{.path = "/f"}, {}, unknown);
  RecordingWriter nothing;
  try {
    cannot.sendto(nothing);
    FAIL() << "sent";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unable to determine size");
  }
  EXPECT_TRUE(nothing.calls.empty());
}

TEST(HttpSendToTest, RoundTripThroughTheParsingSide) {
  // Both framings, sent from one thread into a stream that another thread reads.
  const std::string body(20000, 'q');
  for (bool chunked : {false, true}) {
    RequestIO received;
    auto sender = spawn([&] {
      // Both framings are tried: a reader body goes out chunked, a bytes body with content-length.
      Body b = chunked ? Body(reader_of({body.substr(0, 7000), body.substr(7000)})) : Body(body);
      Request("post", URL{.host = "h", .path = "/r", .query = "k=v"}, {{"X-A", "1"}}, b)
          .sendto(received);
      // close() ends the input, so the reading loop below ends too.
      received.close();
    });
    EXPECT_EQ(received.method(), "POST");
    // The URL's host comes from the host field sent, and its path and query from the start line.
    EXPECT_EQ(received.url().str(), "h/r?k=v");
    std::string got;
    for (std::string p; !(p = received.read(1000)).empty();) got += p;
    finish(sender);
    EXPECT_EQ(got, body);
    // The length matches the body in both framings, for the chunked one once the message has
    // ended.
    EXPECT_EQ(received.length(), body.size());
    EXPECT_EQ(received.headers().find("x-a")->front(), "1");
  }
}

}  // namespace
}  // namespace plovix
