// The HTTP/1.1 parser boundary: an incremental request or response parser fed with bytes,
// reporting what it parses to a C++ event sink, and request-target splitting.
//
// This is the only place that knows the C parser (llhttp) and the URL splitter
// (http_parser_parse_url); nothing else includes their headers.
//
//   struct Printer : plovix::ParserEvents { void on_url(std::string_view u) override {...} };
//   Printer sink;
//   plovix::HttpParser parser(plovix::HttpParser::kRequest, sink);
//   parser.feed("GET /a HTTP/1.1\r\n");
//   parser.feed("Host: h\r\n\r\n");        // on_message_begin, on_url, on_header, ...
//
// Thread safety: feed() is called by one thread at a time (the feeding thread); the sink runs
// in that thread. method() and status_code() may be read from any thread.
#ifndef PLOVIX_PARSER_H_
#define PLOVIX_PARSER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plovix {

// What a parser reports, in wire order, for each message. Spans are borrowed for the duration
// of the call only. A method that throws stops the parser: feed() rethrows that exception.
class ParserEvents {
 public:
  virtual ~ParserEvents() = default;
  // First event of every message.
  virtual void on_message_begin() {}
  // Request parser: the whole request target, once, before the first header.
  virtual void on_url(std::string_view /*url*/) {}
  // Response parser: the whole reason phrase, once, before the first header.
  virtual void on_status(std::string_view /*status*/) {}
  // Once per field (also trailer fields), with its whole name and its whole value.
  virtual void on_header(std::string_view /*name*/, std::string_view /*value*/) {}
  // After the last field of the header block.
  virtual void on_headers_complete() {}
  // The body in order, in pieces of any size; chunk data without its framing.
  virtual void on_body(std::string_view /*body*/) {}
  // At the start and at the end of each chunk.
  virtual void on_chunk_header() {}
  virtual void on_chunk_complete() {}
  // Last event of every message.
  virtual void on_message_complete() {}
};

// Malformed HTTP/1.1 input. what() is the parser's reason, e.g. "Invalid method encountered".
class HttpParserError : public std::runtime_error {
 public:
  HttpParserError(const std::string& reason, std::string code)
      : std::runtime_error(reason), _code(std::move(code)) {}
  // The parser's error name, e.g. "HPE_INVALID_METHOD".
  const std::string& code() const { return _code; }

 private:
  std::string _code;
};

// The head of a message is bounded: a start line (request line or status line) of at most
// kMaxRequestLine bytes and a header block of at most kMaxHeaderBlock bytes by default.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
inline constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

// The bounds a parser applies to the head of each message.
//
// start_line: bytes of the request line or status line, its CRLF included.
// header_block: bytes of the header fields (name, value, ": " and CRLF of each, and the empty
// line that ends the block). The trailer fields of a chunked body count towards the same
// bound, and so do the interim (1xx) responses skipped before a final response.
struct HeadLimits {
  std::size_t start_line = kMaxRequestLine;
  std::size_t header_block = kMaxHeaderBlock;
};

// A start line longer than HeadLimits::start_line, e.g. "Request line longer than 8192 bytes"
// or "Status line longer than 8192 bytes". A server answers it with 414.
class StartLineTooLongError : public HttpParserError {
 public:
  using HttpParserError::HttpParserError;
};

// A header block larger than HeadLimits::header_block, e.g. "Header block larger than 65536
// bytes". A server answers it with 431.
class HeaderBlockTooLargeError : public HttpParserError {
 public:
  using HttpParserError::HttpParserError;
};

// A request target that cannot be split: what() is "invalid url " and the target's printed
// form, e.g. "invalid url b'http://['".
class HttpParserInvalidURLError : public HttpParserError {
 public:
  using HttpParserError::HttpParserError;
};

class HttpParser {
 public:
  enum Type { kRequest, kResponse };
  // kMessages: parse message after message, as long as bytes come.
  // kOneMessage: parse one message; bytes after its end are ignored, now and in later feeds.
  //   A response parser parses one final response: an interim response (1xx other than 101)
  //   before it is skipped whole (the sink hears nothing of it), and the sink hears the head
  //   of the final response only once its header block is complete.
  enum Mode { kMessages, kOneMessage };

  // REQUIRES: `events` outlives the parser.
  HttpParser(Type type, ParserEvents& events, Mode mode = kMessages, HeadLimits limits = {});
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  // Parses `data` at once, keeping state between calls, so a message may arrive split
  // anywhere. Calls the sink for each event, in this thread, in wire order, and returns when
  // every byte is handled. Throws HttpParserError for bytes that are not valid HTTP/1.1, or
  // the exception a sink method threw. After a failure every later feed() throws the same
  // error again without parsing. An upgrade (CONNECT, or "Upgrade" accepted) ends parsing:
  // the bytes after that header block are not HTTP and are ignored. End of input is never
  // reported here: a message ends by its own framing, or at finish().
  // A start line or header block over the parser's HeadLimits throws StartLineTooLongError or
  // HeaderBlockTooLargeError.
  void feed(std::string_view data);

  // Reports the end of the input. A message whose body runs to the end of the input (a
  // response with neither "content-length" nor chunked framing) completes here
  // (on_message_complete). The end of the input anywhere but between messages throws
  // HttpParserError ("Invalid EOF state", code "HPE_INVALID_EOF_STATE"); at a message boundary
  // it does nothing. Afterwards the parser is done. A parser that failed rethrows its error.
  void finish();

  // The method of the last request whose header block was complete ("GET"), or "" before.
  std::string method() const;
  // The status code of the last (final, in kOneMessage mode) response whose header block was
  // complete, or 0 before.
  int status_code() const { return _status_code.load(std::memory_order_acquire); }

  // True once the parser has stopped: after an error, an upgrade, or (kOneMessage) the end of
  // the message.
  bool done() const { return _done; }

 private:
  struct Impl;
  friend struct Impl;

  // Stops the parser with the error for llhttp's `err` (or the one a sink method threw) and
  // throws it.
  [[noreturn]] void fail(int err);

  const std::unique_ptr<Impl> _impl;
  // Published by the feeding thread just before on_headers_complete; read anywhere.
  std::atomic<int> _method{-1};
  std::atomic<int> _status_code{0};
  bool _done = false;              // feeding thread only
  std::size_t _head_bytes = 0;     // feeding thread only: bytes fed while the head is open
  std::exception_ptr _error;       // feeding thread only: the failure feed() reports
};

// A request target split into its parts. Each part is raw bytes, absent when the target does
// not have it.
struct ParsedURL {
  std::optional<std::string> schema;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::optional<std::string> userinfo;
};

// Splits a request target ("/a?b#c", "http://u@h:81/p"). Throws HttpParserInvalidURLError
// when the target cannot be split.
ParsedURL parse_url(std::string_view url);

// The printed form of bytes as a host interpreter shows them: b'abc', b'\r\n', b"it's",
// b'\x00\xff'.
std::string bytes_repr(std::string_view data);

// The printed form of (UTF-8) text as a host interpreter shows it: 'abc', 'a\r\n', "it's";
// characters outside ASCII are kept as they are.
std::string text_repr(std::string_view text);

}  // namespace plovix

#endif  // PLOVIX_PARSER_H_
