/*
 * Tests for HttpParser, parse_url, bytes_repr and text_repr. Recorder is the sink: it turns each
 * event into one line of text, so each test compares a recorded list against an expected one,
 * whether the bytes were fed whole, one at a time or in fixed blocks. Error tests check the
 * exception's type and message, and that a failed parser reports the same failure again without
 * parsing. parse_with drives a kOneMessage parser under small HeadLimits and reduces the outcome
 * to one string, so limit cases fit in a table.
 */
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
  // A prefix of event text; an event starting with it is recorded first and then throws. Empty
  // never throws.
  std::string throw_on;  // an event name that throws

  void note(const std::string& e) {
    events.push_back(e);
    // rfind(throw_on, 0) == 0 is a starts-with test: with throw_on "header", "header
    // Host=example.org" matches and throws "sink: header Host=example.org".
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

// Covers a query and a fragment in the target, an empty header value, and a 4-byte Content-Length
// body.
const std::string kRequest =
    "POST /p?q=1#f HTTP/1.1\r\nHost: example.org\r\nX-Empty:\r\nContent-Length: 4\r\n\r\ntest";

// The fragment stays part of the reported url, and "X-Empty:" yields an empty value after "=".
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
  // One-byte feeds split every span, so this checks that the parser collects pieces before
  // reporting each url and field whole.
  for (char c : kRequest) split.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.events, kRequestEvents);
}

TEST(HttpParserTest, ReportsAChunkedResponseWithItsChunks) {
  Recorder r;
  HttpParser parser(HttpParser::kResponse, r);
  parser.feed("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The status code is published once the header block completes, before any body bytes arrive.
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
    // "Bad Header" has no colon. Only the shape of the error is checked: a non-empty reason and a
    // code starting with "HPE_".
    parser.feed("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
    FAIL() << "parsed";
  } catch (const HttpParserError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(e.code().rfind("HPE_", 0), 0u) << e.code();
  }
  EXPECT_TRUE(parser.done());
  const std::size_t seen = r.events.size();
  // The stored error is rethrown before llhttp runs, so the new bytes add no events.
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
  // Both passes must yield the sink's own runtime_error with the same text. The first comes from
  // the sink, the second is the stored exception rethrown.
  for (int i = 0; i < 2; ++i) {
    try {
      parser.feed(kRequest);
      FAIL() << "parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "sink: header Host=example.org");
    }
  }
  // Parsing stops at the event that threw: neither the later headers nor the body are reported.
  EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "url /p?q=1#f",
                                                "header Host=example.org"}));
}

TEST(HttpParserTest, OneMessageModeIgnoresWhatFollows) {
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  Recorder one;
  HttpParser single(HttpParser::kRequest, one, HttpParser::kOneMessage);
  single.feed(two);
  // After the one message the parser is done, so the rest of "two" and this garbage are ignored
  // without an error.
  single.feed("garbage");
  EXPECT_TRUE(single.done());
  EXPECT_EQ(one.events, (std::vector<std::string>{"begin", "url /a", "headers", "complete"}));

  Recorder many;
  HttpParser multi(HttpParser::kRequest, many);
  multi.feed(two);
  // Four events per request: begin, url, headers, complete. Index 5 is the second request's url.
  EXPECT_EQ(many.events.size(), 8u);
  EXPECT_EQ(many.events[5], "url /b");
}

TEST(HttpParserTest, OneFinalResponseSkipsInterimResponses) {
  Recorder r;
  HttpParser parser(HttpParser::kResponse, r, HttpParser::kOneMessage);
  parser.feed("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n");
  // Both interim responses are skipped whole, and status_code stays 0 because only a final head
  // publishes it.
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(parser.status_code(), 0);
  parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n");
  // The final head is held because it is not known to be final until its header block ends.
  EXPECT_TRUE(r.events.empty());  // the head is reported once it is known to be final
  parser.feed("\r\nok");
  EXPECT_EQ(parser.status_code(), 200);
  EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "status OK", "header Content-Length=2",
                                                "headers", "body ok", "complete"}));

  Recorder upgrade;  // 101 is final: what follows is another protocol
  HttpParser switching(HttpParser::kResponse, upgrade, HttpParser::kOneMessage);
  // 101 is not treated as interim. The upgrade ends parsing, so the parser is done right after
  // this head.
  switching.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n");
  EXPECT_EQ(switching.status_code(), 101);
  EXPECT_TRUE(switching.done());

  Recorder each;  // without kOneMessage every response is reported as it comes
  HttpParser messages(HttpParser::kResponse, each);
  // In kMessages mode nothing is held, so a 100 response is reported like any other message.
  messages.feed("HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(each.events, (std::vector<std::string>{"begin", "status Continue", "headers",
                                                   "complete"}));
}

TEST(HttpParserTest, FinishCompletesABodyThatRunsToTheEndOfTheInput) {
  Recorder r;
  HttpParser parser(HttpParser::kResponse, r, HttpParser::kOneMessage);
  // With neither Content-Length nor chunked framing the body runs to the end of the input, so
  // "complete" waits for finish().
  parser.feed("HTTP/1.1 200 OK\r\n\r\nall of it");
  EXPECT_NE(r.events.back(), "complete");
  parser.finish();
  EXPECT_EQ(r.events.back(), "complete");
  EXPECT_TRUE(parser.done());
  // The parser is already done, so a second finish() returns without calling llhttp.
  parser.finish();  // once done, nothing more

  const struct {
    HttpParser::Type type;
    std::string bytes;
    bool fails;
  } cases[] = {
      {HttpParser::kRequest, "", false},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\n\r\n", false},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\n", true},
      {HttpParser::kRequest, "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", true},
      {HttpParser::kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", true},
      {HttpParser::kResponse, "HTTP/1.1 100 Continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    Recorder events;
    HttpParser one(c.type, events, HttpParser::kOneMessage);
    one.feed(c.bytes);
    if (c.fails) {
      EXPECT_THROW(one.finish(), HttpParserError) << c.bytes;
    } else {
      EXPECT_NO_THROW(one.finish()) << c.bytes;
    }
    // Only the complete GET may leave "complete" last. The lone interim response records nothing
    // at all.
    EXPECT_TRUE(events.events.empty() || events.events.back() != "complete" ||
                c.bytes.find("GET / HTTP/1.1\r\n\r\n") == 0)
        << c.bytes;
  }
}

// Feeds `bytes` in blocks of `block` bytes; returns the error's type name or "ok".
template <class Limits>
std::string parse_with(HttpParser::Type type, const std::string& bytes, Limits limits,
                       std::size_t block) {
  Recorder r;
  HttpParser parser(type, r, HttpParser::kOneMessage, limits);
  try {
    for (std::size_t at = 0; at < bytes.size(); at += block) {
      parser.feed(std::string_view(bytes).substr(at, block));
    }
  } catch (const StartLineTooLongError& e) {
    return std::string("line: ") + e.what();
  } catch (const HeaderBlockTooLargeError& e) {
    return std::string("block: ") + e.what();
  }
  // With no error, the last recorded event shows how far parsing got.
  return r.events.empty() ? "nothing" : r.events.back();
}

TEST(HttpParserTest, HeadLimits) {
  const HeadLimits small{.start_line = 32, .header_block = 64};
  const std::string line_error = "line: Request line longer than 32 bytes";
  const std::string block_error = "block: Header block larger than 64 bytes";
  // "GET /" + 15 bytes + "x HTTP/1.1\r\n" is 32 bytes.
  const std::string target_15(15, 'a'), target_16(16, 'a');
  // One field line "N: V\r\n" costs name + value + 4; the block ends with 2 more.
  const std::string value_57(57, 'v'), value_58(58, 'v');  // with "X" and the framing: 64, 65
  const struct {
    HttpParser::Type type;
    std::string bytes;
    std::string result;
  } cases[] = {
      {HttpParser::kRequest, "GET /" + target_15 + "x HTTP/1.1\r\n\r\n", "complete"},
      {HttpParser::kRequest, "GET /" + target_16 + "x HTTP/1.1\r\n\r\n", line_error},
      {HttpParser::kRequest, "GET /" + std::string(100000, 'a'), line_error},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nX: " + value_57 + "\r\n\r\n", "complete"},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nX: " + value_58 + "\r\n\r\n", block_error},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nX: " + std::string(100000, 'v'), block_error},
      {HttpParser::kRequest, "GET / HTTP/1.1\r\nX:" + std::string(200, ' '), block_error},
      {HttpParser::kResponse, "HTTP/1.1 200 " + std::string(17, 'r') + "\r\n\r\n", "headers"},
      {HttpParser::kResponse, "HTTP/1.1 200 " + std::string(18, 'r') + "\r\n\r\n",
       "line: Status line longer than 32 bytes"},
      // Trailers count towards the header block.
      {HttpParser::kResponse,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(30, 't') +
           "\r\n\r\n",
       block_error},
      // So do interim responses, so that their number is bounded.
      {HttpParser::kResponse, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       block_error},
      {HttpParser::kResponse, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 OK\r\n\r\n", "complete"},
  };
  for (const auto& c : cases) {
    // Blocks of 1, of 7 and the whole input must give the same result, so the limits do not depend
    // on where reads split.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      EXPECT_EQ(parse_with(c.type, c.bytes, small, block), c.result)
          << c.bytes.substr(0, 80) << " in blocks of " << block;
    }
  }
  EXPECT_EQ(kMaxRequestLine, 8192u);
  EXPECT_EQ(kMaxHeaderBlock, 65536u);
  const std::string big_target(kMaxRequestLine, 'a');
  // Default limits: 3 + 8193 + 3 + 9 exceeds 8192, fed 4096 bytes at a time.
  EXPECT_EQ(parse_with(HttpParser::kRequest, "GET /" + big_target + " HTTP/1.1\r\n\r\n",
                       HeadLimits{}, 4096),
            "line: Request line longer than 8192 bytes");
}

TEST(HttpParserTest, UpgradeStopsParsing) {
  Recorder r;
  HttpParser parser(HttpParser::kRequest, r);
  // The bytes after the CONNECT head are not HTTP. They cause no error because parsing has
  // stopped.
  parser.feed("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01 not http");
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(r.events.back(), "complete");
}

TEST(HttpParserTest, ObsTextInAHeaderValueIsPassedOn) {
  Recorder r;
  HttpParser parser(HttpParser::kRequest, r);
  // Non-ASCII bytes in a value are passed on unchanged.
  parser.feed("GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n");
  EXPECT_EQ(r.events[2], "header X=caf\xc3\xa9");
}

TEST(ParseUrlTest, SplitsTargetsIntoTheirParts) {
  ParsedURL p = parse_url("/a?b=1#c");
  EXPECT_EQ(p.path, "/a");
  EXPECT_EQ(p.query, "b=1");
  EXPECT_EQ(p.fragment, "c");
  // An origin-form target has only path, query and fragment.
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
  // A 70001-byte target is expected to be refused.
  EXPECT_THROW(parse_url(std::string(70000, 'a').insert(0, "/")), HttpParserInvalidURLError);
}

TEST(ReprTest, PrintsBytesAndTextAsTheHostDoes) {
  EXPECT_EQ(bytes_repr("test"), "b'test'");
  EXPECT_EQ(bytes_repr(""), "b''");
  EXPECT_EQ(bytes_repr("a\r\n\t\\"), "b'a\\r\\n\\t\\\\'");
  EXPECT_EQ(bytes_repr(std::string("\x00\x7f\xff", 3)), "b'\\x00\\x7f\\xff'");
  // A single quote inside with no double quote switches the delimiters to double quotes. With both
  // present, single quotes are used and the inner one is escaped.
  EXPECT_EQ(bytes_repr("it's"), "b\"it's\"");
  EXPECT_EQ(bytes_repr("it's \"x\""), "b'it\\'s \"x\"'");
  EXPECT_EQ(text_repr("host"), "'host'");
  // Non-ASCII characters are kept as they are, while the newline is escaped.
  EXPECT_EQ(text_repr("caf\xc3\xa9\n"), "'caf\xc3\xa9\\n'");
}

}  // namespace
}  // namespace plovix
