#include "plovix/parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace plovix {
namespace {

// Records every event as one line of text.
struct Recorder : ParserEvents {
  std::vector<std::string> events;
  std::string throw_on;  // an event name that throws

  void note(const std::string& e) {
    events.push_back(e);
    if (!throw_on.empty() && e.rfind(throw_on, 0) == 0) throw std::runtime_error("sink: " + e);
  }
  void on_message_begin() override { note("begin"); }
  void on_url(std::string_view u) override { note("url " + std::string(u)); }
  void on_status(std::string_view s) override { note("status " + std::string(s)); }
  void on_header(std::string_view n, std::string_view v) override {
    note("header " + std::string(n) + "=" + std::string(v));
  }
  void on_headers_complete() override { note("headers"); }
  void on_body(std::string_view b) override {
    // Pieces may come split anywhere: merge adjacent body events.
    if (!events.empty() && events.back().rfind("body ", 0) == 0) {
      events.back() += std::string(b);
    } else {
      note("body " + std::string(b));
    }
  }
  void on_chunk_header() override { note("chunk"); }
  void on_chunk_complete() override { note("chunk done"); }
  void on_message_complete() override { note("complete"); }
};

const std::string kRequest =
    "POST /p?q=1#f HTTP/1.1\r\nHost: example.org\r\nX-Empty:\r\nContent-Length: 4\r\n\r\ntest";

const std::vector<std::string> kRequestEvents = {
    "begin", "url /p?q=1#f", "header Host=example.org", "header X-Empty=",
    "header Content-Length=4", "headers", "body test", "complete"};

TEST(HttpParserTest, ReportsARequestInWireOrderWhateverTheSplit) {
  Recorder whole;
  HttpParser parser(HttpParser::kRequest, whole);
  EXPECT_EQ(parser.method(), "");
  parser.feed(kRequest);
  EXPECT_EQ(whole.events, kRequestEvents);
  EXPECT_EQ(parser.method(), "POST");

  Recorder bytewise;
  HttpParser split(HttpParser::kRequest, bytewise);
  for (char c : kRequest) split.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.events, kRequestEvents);
}

TEST(HttpParserTest, ReportsAChunkedResponseWithItsChunks) {
  Recorder r;
  HttpParser parser(HttpParser::kResponse, r);
  parser.feed("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(parser.status_code(), 404);
  parser.feed("4\r\ntest\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "begin", "status Not Found", "header Transfer-Encoding=chunked",
                          "headers", "chunk", "body test", "chunk done", "chunk", "body abc",
                          "chunk done", "chunk", "chunk done", "complete"}));
}

TEST(HttpParserTest, MalformedInputThrowsAndStaysFailed) {
  Recorder r;
  HttpParser parser(HttpParser::kRequest, r);
  try {
    parser.feed("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
    FAIL() << "parsed";
  } catch (const HttpParserError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(e.code().rfind("HPE_", 0), 0u) << e.code();
  }
  EXPECT_TRUE(parser.done());
  const std::size_t seen = r.events.size();
  EXPECT_THROW(parser.feed("GET / HTTP/1.1\r\n\r\n"), HttpParserError);
  EXPECT_EQ(r.events.size(), seen);  // nothing parsed after the failure
}

TEST(HttpParserTest, TableOfMalformedMessages) {
  const struct {
    HttpParser::Type type;
    std::string bytes;
  } cases[] = {
      {HttpParser::kRequest, "G@T / HTTP/1.1\r\n\r\n"},
      {HttpParser::kRequest, "GET / HTTP/9.9\r\n\r\n"},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {HttpParser::kResponse, "HTTP/1.1 2000 OK\r\n\r\n"},
      {HttpParser::kResponse, "FTP/1.1 200 OK\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Recorder r;
    HttpParser parser(c.type, r);
    EXPECT_THROW(parser.feed(c.bytes), HttpParserError) << c.bytes;
  }
}

TEST(HttpParserTest, SinkExceptionLeavesFeedAndIsReportedAgain) {
  Recorder r;
  r.throw_on = "header";
  HttpParser parser(HttpParser::kRequest, r);
  for (int i = 0; i < 2; ++i) {
    try {
      parser.feed(kRequest);
      FAIL() << "parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "sink: header Host=example.org");
    }
  }
  EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "url /p?q=1#f",
                                                "header Host=example.org"}));
}

TEST(HttpParserTest, OneMessageModeIgnoresWhatFollows) {
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  Recorder one;
  HttpParser single(HttpParser::kRequest, one, HttpParser::kOneMessage);
  single.feed(two);
  single.feed("garbage");
  EXPECT_TRUE(single.done());
  EXPECT_EQ(one.events, (std::vector<std::string>{"begin", "url /a", "headers", "complete"}));

  Recorder many;
  HttpParser multi(HttpParser::kRequest, many);
  multi.feed(two);
  EXPECT_EQ(many.events.size(), 8u);
  EXPECT_EQ(many.events[5], "url /b");
}

TEST(HttpParserTest, UpgradeStopsParsing) {
  Recorder r;
  HttpParser parser(HttpParser::kRequest, r);
  parser.feed("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01 not http");
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(r.events.back(), "complete");
}

TEST(HttpParserTest, ObsTextInAHeaderValueIsPassedOn) {
  Recorder r;
  HttpParser parser(HttpParser::kRequest, r);
  parser.feed("GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n");
  EXPECT_EQ(r.events[2], "header X=caf\xc3\xa9");
}

TEST(ParseUrlTest, SplitsTargetsIntoTheirParts) {
  ParsedURL p = parse_url("/a?b=1#c");
  EXPECT_EQ(p.path, "/a");
  EXPECT_EQ(p.query, "b=1");
  EXPECT_EQ(p.fragment, "c");
  EXPECT_FALSE(p.schema || p.host || p.port || p.userinfo);

  p = parse_url("http://u@h:81/p?q#f");
  EXPECT_EQ(p.schema, "http");
  EXPECT_EQ(p.userinfo, "u");
  EXPECT_EQ(p.host, "h");
  EXPECT_EQ(p.port, 81);
  EXPECT_EQ(p.path, "/p");
  EXPECT_EQ(p.query, "q");
  EXPECT_EQ(p.fragment, "f");

  p = parse_url("/?");
  EXPECT_EQ(p.path, "/");
  EXPECT_FALSE(p.query);  // the splitter reports no query for a bare "?"
}

TEST(ParseUrlTest, RejectsWhatItCannotSplit) {
  try {
    parse_url("http://[");
    FAIL() << "split";
  } catch (const HttpParserInvalidURLError& e) {
    EXPECT_STREQ(e.what(), "invalid url b'http://['");
  }
  EXPECT_THROW(parse_url(""), HttpParserInvalidURLError);
  EXPECT_THROW(parse_url(std::string(70000, 'a').insert(0, "/")), HttpParserInvalidURLError);
}

TEST(ReprTest, PrintsBytesAndTextAsTheHostDoes) {
  EXPECT_EQ(bytes_repr("test"), "b'test'");
  EXPECT_EQ(bytes_repr(""), "b''");
  EXPECT_EQ(bytes_repr("a\r\n\t\\"), "b'a\\r\\n\\t\\\\'");
  EXPECT_EQ(bytes_repr(std::string("\x00\x7f\xff", 3)), "b'\\x00\\x7f\\xff'");
  EXPECT_EQ(bytes_repr("it's"), "b\"it's\"");
  EXPECT_EQ(bytes_repr("it's \"x\""), "b'it\\'s \"x\"'");
  EXPECT_EQ(text_repr("host"), "'host'");
  EXPECT_EQ(text_repr("caf\xc3\xa9\n"), "'caf\xc3\xa9\\n'");
}

}  // namespace
}  // namespace plovix
