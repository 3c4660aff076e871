// The HTTP/1.1 message layer: URLs, the parser event bridge, incoming message streams and
// outgoing messages with their wire serialisation.
//
// Incoming side. Bytes received from a peer are written into a RequestIO or ResponseIO by one
// thread (the feeding thread); each write parses them at once in that thread. Another thread
// (the consuming thread) reads the start line, the headers and the body, each accessor waiting
// until the parser has delivered what it returns. The body travels through the ring, a 64 KiB
// PipeIO, and moves only while the consumer reads, so a consumer that does not read holds the
// sender back.
//
//   plovix::ResponseIO response;
//   std::thread feeder([&] { response.write(bytes_from_peer); response.close(); });
//   int status = response.status();          // waits for the header block
//   for (std::string piece; !(piece = response.read(4096)).empty();) use(piece);
//   feeder.join();
//
// Outgoing side. A Request or Response is built, changed freely, then written with sendto()
// into any Writer, with "content-length" or chunked framing:
//
//   plovix::Response response(404, std::nullopt, {}, std::string("Not Found"));
//   response.sendto(writer);   // "HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n\r\nNot Found"
//
// Texts parsed from the wire and written to it are 7-bit ASCII: a byte above 0x7F fails with
// UnicodeDecodeError when parsed and UnicodeEncodeError when sent (both std::invalid_argument).
//
// Glossary: one name per concept, used in every comment of plovix.
//   the ring        the PipeIO (plovix/pipe.h), a fixed-size ring buffer, that carries the
//                   body of an incoming message from the feeding thread to the consuming one.
//                   CallbacksIO::buffer() returns it: `buffer` is the package's name of that
//                   field and stays. Otherwise "buffer" in plovix means rns::Buffer, the
//                   stack's stream layer over a link's channel, never the ring.
//   the body gate   the Event Callbacks::body_event() (the package's name): the feeding
//                   thread waits at it with every body piece until a read lets it through.
//   status          two names the package fixes: Callbacks::status() is the reason phrase
//                   of a response's status line (text, "OK"), while ResponseIO::status() and
//                   Response::status() are the status code (200); ResponseIO::reason() is
//                   the reason phrase of the stream.
//   feeding thread  the one thread at a time that writes received bytes into a stream and so
//                   runs its parser; the consuming thread reads the message from it.
//   stream lock     the lock of one link's incoming stream (plovix/stream.h) that keeps its
//                   blocks in order; it is taken before the ring's lock.
#ifndef PLOVIX_HTTP_H_
#define PLOVIX_HTTP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "plovix/compat.h"
#include "plovix/event.h"
#include "plovix/parser.h"
#include "plovix/pipe.h"
#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace plovix {

// Bytes that are not valid in the message layer's encoding ("us-ascii"), e.g.
// "'ascii' codec can't decode byte 0xc3 in position 5: ordinal not in range(128)".
class UnicodeDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Text that the message layer's encoding cannot write, e.g.
// "'ascii' codec can't encode character '\xe9' in position 1: ordinal not in range(128)".
class UnicodeEncodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An ordered map from header name to the list of that name's values. Names keep the order of
// their first entry; values keep the order in which they were added. Lookups compare names
// exactly (case-sensitively). An index beside the ordered entries makes each lookup and each
// new name O(1) on average, so a head of n header lines costs O(n) however many distinct names
// it has; erase() is O(entries), as it renumbers the names after the one removed.
//
// A name must not be changed through an iterator (the index would not follow it); values may.
//
// Thread safety: as a std::vector; const members may run concurrently.
class HeaderMap {
 public:
  using Values = std::vector<std::string>;
  using Entry = std::pair<std::string, Values>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  HeaderMap() = default;
  // Entries in order; a name given again adds its values to its first entry.
  HeaderMap(std::initializer_list<Entry> entries);

  // The values of `name`, or nullptr when the name is absent.
  const Values* find(std::string_view name) const;
  Values* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The values of `name`; an absent name is first entered at the end with no values.
  Values& operator[](std::string_view name);
  // Removes `name` with its values; returns whether it was present.
  bool erase(std::string_view name);

  iterator begin() { return _entries.begin(); }
  iterator end() { return _entries.end(); }
  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  // Same names with the same values in the same order.
  bool operator==(const HeaderMap& other) const { return _entries == other._entries; }

  // The printed form a host interpreter gives such a map:
  // {'host': ['example.org'], 'content-length': ['4']}.
  std::string repr() const;

 private:
  // Hashes and compares std::string and std::string_view alike, so a lookup by view copies
  // nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::vector<Entry> _entries;
  // Each name of _entries -> its position there.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> _index;
};

// A URL split into its seven parts; each part is absent unless given. A URL neither checks
// nor normalises what it holds. Build it by name: URL{.host = "h", .path = "/p"}.
//
// Thread safety: a plain value.
struct URL {
  std::optional<std::string> schema{};    // without "://"
  std::optional<std::string> host{};      // for a received request: its last "host" header
  std::optional<int> port{};
  std::optional<std::string> path{};
  std::optional<std::string> query{};     // without the "?"
  std::optional<std::string> fragment{};  // without the "#"
  std::optional<std::string> userinfo{};  // without the "@"

  // The present parts in order, each with its separator: schema "://", userinfo "@", host,
  // ":" port, path, "?" query, "#" fragment. An empty part counts as present; nothing else
  // is added (host "h" and path "p" give "hp"). URL{} gives "".
  std::string str() const;
  // The text form's bytes (UTF-8, as the text is held).
  std::string bytes() const { return str(); }

  bool operator==(const URL&) const = default;
};

std::ostream& operator<<(std::ostream& out, const URL& url);

// The parser event bridge: the ParserEvents sink of one parser. It records the request's URL,
// the reason phrase, the header map and the number of body bytes; passes each event on to an
// optional user callback; and reports progress through seven events that other threads wait
// on. One of them, body_event(), is the body gate: the feeding thread waits at it with every
// body piece until a reader (or wait(), or drain()) opens it, so body bytes move only while
// someone reads.
//
//   plovix::Callbacks cb({.on_body = [&](std::string_view piece) { body += piece; }});
//   plovix::HttpParser parser(plovix::HttpParser::kRequest, cb);
//   // feeding thread: parser.feed(...)
//   cb.wait_url();  std::cout << *cb.url();  cb.wait();   // opens the gate, waits for the end
//
// Events, cleared at each message begin (except ready) and set by:
//   ready_event    on_message_begin (its last step), drain
//   message_event  on_message_complete (its last step), drain
//   body_event     wait, a stream's read, on_message_complete, drain
//   header_event   on_headers_complete, on_message_complete, drain
//   chunk_event    on_chunk_complete, on_message_complete, drain (cleared by on_chunk_header)
//   status_event   on_status, on_message_complete, drain
//   url_event      on_header of a "host" field while a URL is recorded, on_message_complete,
//                  drain
// Each recorded value is complete before the event that publishes it is set.
//
// Thread safety: the on_* methods run in the feeding thread only (inside HttpParser::feed);
// everything else may be called from any thread at any time. Recorded values are returned as
// copies taken under a lock. A user callback is taken indivisibly: drain() on another thread
// either lets a use of it happen whole or skips it. Once drained, a bridge stays drained: a
// further message clears no event, so no wait and no feeding thread is held by it.
class Callbacks : public ParserEvents {
 public:
  // The user callbacks, each optional; give them by name:
  //   Callbacks({.on_body = ..., .on_message_complete = ...}).
  // They run in the feeding thread; an exception thrown by one stops the parser and leaves
  // HttpParser::feed(); the steps after it in that event are not done.
  struct Handlers {
    std::function<void()> on_message_begin{};
    std::function<void(const URL& url)> on_url{};
    std::function<void(const std::string& name, const std::string& value)> on_header{};
    std::function<void()> on_headers_complete{};
    std::function<void(std::string_view body)> on_body{};
    std::function<void()> on_message_complete{};
    std::function<void()> on_chunk_header{};
    std::function<void()> on_chunk_complete{};
    std::function<void(const std::string& status)> on_status{};
  };

  Callbacks();
  explicit Callbacks(Handlers handlers);
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Parser-facing (feeding thread only). Texts are checked to be ASCII; a failure throws
  // UnicodeDecodeError and changes nothing more (a header whose value fails leaves its
  // lower-cased name entered with the values it had).
  void on_message_begin() override;
  // Splits the target (throws HttpParserInvalidURLError) and records it as url().
  void on_url(std::string_view url) override;
  // Appends the value to the lower-cased name, as received (no trimming, no splitting). For a
  // "host" field while a URL is recorded, sets its host to the value and sets url_event.
  void on_header(std::string_view name, std::string_view value) override;
  void on_headers_complete() override;
  // Waits (without a time-out) at the body gate, unless the feeding thread has opened it for
  // its own feeds (set_feed_ungated), then passes the piece to the user callback and counts
  // it in size(). A piece released by drain() reaches no callback; it is counted.
  void on_body(std::string_view body) override;

  // Feeding thread only: while set, body pieces do not wait at the body gate (a feeder that
  // bounds what it feeds by other means, and must never wait).
  void set_feed_ungated(bool ungated) { _feed_ungated = ungated; }
  void on_message_complete() override;
  void on_chunk_header() override;
  void on_chunk_complete() override;
  // Records the reason phrase as status().
  void on_status(std::string_view status) override;

  // Waits, from any thread. `timeout` is in seconds (none: no limit); each returns true when
  // what it waits for has happened, false when the time ran out. All but wait_ready() first
  // wait for ready_event and then, with the same timeout, for their own event, so they may
  // last up to twice `timeout`. wait() also opens the body gate (for good) before its second
  // wait, and waits for the end of the message.
  bool wait_ready(std::optional<double> timeout = std::nullopt);
  bool wait(std::optional<double> timeout = std::nullopt);
  bool wait_headers(std::optional<double> timeout = std::nullopt);
  bool wait_chunk(std::optional<double> timeout = std::nullopt);
  bool wait_status(std::optional<double> timeout = std::nullopt);
  bool wait_url(std::optional<double> timeout = std::nullopt);

  // Drops every user callback, then sets all seven events: every wait returns at once from
  // then on, a feeding thread held at the body gate goes on. Any thread, any number of times.
  void drain() EXCLUDES(_mutex);

  // Recorded values; they carry over from one message to the next on the same bridge.
  std::optional<URL> url() const EXCLUDES(_mutex);
  std::optional<std::string> status() const EXCLUDES(_mutex);  // the reason phrase
  HeaderMap headers() const EXCLUDES(_mutex);  // lower-cased names
  std::uint64_t size() const { return _size.load(std::memory_order_acquire); }
  // The encoding of every recorded text: "us-ascii".
  const std::string& encoding() const { return _encoding; }

  Event& ready_event() { return _ready_event; }
  Event& message_event() { return _message_event; }
  Event& body_event() { return _body_event; }
  Event& header_event() { return _header_event; }
  Event& chunk_event() { return _chunk_event; }
  Event& status_event() { return _status_event; }
  Event& url_event() { return _url_event; }

 private:
  // The current user callbacks; drain() replaces them with an empty set.
  std::shared_ptr<const Handlers> handlers() const EXCLUDES(_mutex);
  // Clears `event` unless the bridge is drained; a drain cannot slip in between.
  void clear_unless_drained(std::initializer_list<Event*> events) EXCLUDES(_mutex);

  const std::string _encoding = "us-ascii";
  Event _ready_event, _message_event, _body_event, _header_event, _chunk_event, _status_event,
      _url_event;
  std::atomic<std::uint64_t> _size{0};
  bool _feed_ungated = false;  // feeding thread only

  // Guards the recorded values and the user callbacks against readers on other threads; held
  // while clear_unless_drained() takes the events' own locks, never the other way round.
  mutable rns::Mutex _mutex ACQUIRED_BEFORE(
      _ready_event.mutex(), _message_event.mutex(), _body_event.mutex(), _header_event.mutex(),
      _chunk_event.mutex(), _status_event.mutex(), _url_event.mutex());
  std::shared_ptr<const Handlers> _handlers GUARDED_BY(_mutex);
  std::optional<URL> _url GUARDED_BY(_mutex);
  std::optional<std::string> _status GUARDED_BY(_mutex);
  HeaderMap _headers GUARDED_BY(_mutex);
  bool _drained GUARDED_BY(_mutex) = false;
};

// A message whose input ended before the message did. what() says how, e.g.
// "Incomplete message: stream ended after 10 of 100 body bytes",
// "Incomplete message: link closed before the end of the header block",
// "Incomplete message: Invalid character in chunk size" (malformed bytes).
class IncompleteMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why the head of an incoming message could not be parsed, as a server answers it.
struct ParseFailure {
  // 414: the start line is over its limit; 431: the header block is over its limit; 400:
  // anything else (malformed bytes, a target that cannot be split, text that is not ASCII).
  int status = 400;
  // The parser's reason, e.g. "Invalid method encountered". It may quote the peer's bytes
  // (a target that cannot be split): cut it before it goes into a log line.
  std::string reason;
};

// An incoming HTTP/1.1 message as a readable byte stream. Bytes written into it are parsed at
// once in the writing thread; another thread reads the start line, the headers, the length and
// the body, each once the parser has delivered it. A stream carries one message: bytes after
// its end are not parsed. A response stream carries the final response: interim responses
// (1xx other than 101) before it are skipped.
//
// Feeding: write() parses in the calling thread and blocks while a body piece waits at the
// body gate or for room in the ring. A feeder that must never wait (a stack thread shared by
// many links) uses feed() instead: it feeds at most room() bytes at a time, and feeds again
// when the room callback tells it that a read freed room.
//
// Reads: each waits until the message has begun, then opens the body gate for its duration,
// so body bytes given to write() flow only while a read is in progress. read(n) returns as
// soon as the ring holds at least one body byte (at most n); read() without a size and
// readall() return what the ring holds at that moment; an empty result of a read that asked for at least one byte means
// the end of the message, or of a stream its consumer closed.
//
// How a stream ends, the first of these to happen deciding:
//   complete   the message ended by its own framing (or, for a body that runs to the end of
//              the input, at end_input()): reads drain the body, then return "";
//   closed     the consumer called close(): reads drain the ring, then return "";
//   failed     the input ended before the message did (end_input() too early, fail(),
//              malformed bytes): reads drain the ring, then throw the failure
//              (IncompleteMessageError, or the error given to fail()).
//
// Locks: the feeder may hold its stream lock while it feeds (the order is declared on
// IncomingStream, plovix/stream.h); the stream's own locks (the ring's, the bridge's,
// _end_mutex) are each held only briefly, never while waiting for another thread; close() and
// fail() take neither the feeder's lock nor any lock a waiting write() holds.
//
// Thread safety: write(), feed(), room() and end_input() are called by one thread at a time
// (the feeding thread, which may change between calls under a lock of the caller's); the reads
// by one consuming thread at a time; close(), fail(), flush(), set_room_callback() and the
// accessors from any thread at any time, also while write() waits inside the stream.
// Destroying the stream requires that no thread is inside it any more.
class CallbacksIO : public RawIO, public Sized {
 public:
  // `limits` bound the head of the message (see HeadLimits).
  explicit CallbacksIO(HttpParser::Type parser_type, HeadLimits limits = {});
  // Closes the stream.
  ~CallbacksIO() override;
  CallbacksIO(const CallbacksIO&) = delete;
  CallbacksIO& operator=(const CallbacksIO&) = delete;

  // The consumer ends the stream: parses nothing more, drains the bridge (ending every wait
  // and releasing a write held at the body gate, whose remaining body bytes are counted and
  // dropped) and closes the ring (readers drain what it holds, then get ""). Not a failure; a
  // stream that already ended keeps its end (a failed one still throws). Any number of calls;
  // never waits.
  void close() override;

  // Parses `data` in this thread and returns data.size(); returns at once on a stream that
  // ended. Blocks while a body piece waits at the body gate or for room in the ring. Malformed
  // bytes (HttpParserError and its limit errors) or a decode failure (UnicodeDecodeError): fails
  // the stream (see parse_failure()), then rethrows.
  std::size_t write(std::string_view data) override;

  // Feeding thread: how many input bytes feed() takes now without waiting: the free room of
  // the ring (a message's body is never longer than the bytes that carry it), or SIZE_MAX once
  // the stream stores nothing more (it ended, or its message is complete).
  std::size_t room() const;
  // Feeding thread: parses `data` like write(), but never waits: body pieces skip the body
  // gate and go into the ring at once. Malformed bytes fail the stream as write() does, and
  // are not thrown. REQUIRES: data.size() <= room().
  void feed(std::string_view data);
  // Installs `callback`, run on the consuming thread each time a read took bytes from the
  // ring (also in the middle of a readline that waits for more), outside the stream's locks:
  // the owner of a non-blocking feeder feeds again from there. It must not read from this
  // stream. An empty callback removes it.
  void set_room_callback(std::function<void()> callback);

  // Feeding thread: the input has ended (the peer's stream ended, the link closed). Completes a
  // message whose body runs to the end of the input; any other unfinished message fails with
  // IncompleteMessageError(incomplete_error(cause)). Does nothing on a stream that ended.
  void end_input(std::string_view cause) EXCLUDES(_end_mutex);
  // Any thread: ends the input as failed with `error` (e.g. a time-out), unless the stream has
  // ended already: parses nothing more, releases every wait and closes the ring; reads drain
  // the ring, then rethrow `error`. Never waits. REQUIRES: error != nullptr.
  void fail(std::exception_ptr error) EXCLUDES(_end_mutex);
  // The error end_input(cause) would record now: cause is "stream ended", "link closed", ...
  // e.g. "Incomplete message: link closed after 10 of 100 body bytes".
  IncompleteMessageError incomplete_error(std::string_view cause);

  // The reads throw the failure once they have drained the ring.
  std::string read(std::ptrdiff_t size = -1) override;
  // What one read(-1) returns: what the ring holds once it holds anything.
  std::string readall() override;
  std::string readline(std::ptrdiff_t size = -1) override;
  std::vector<std::string> readlines(std::ptrdiff_t hint = -1) override;
  // One read of at most buffer.size() bytes into `buffer`; returns the count.
  std::size_t readinto(std::span<char> buffer) override;
  // Wakes a reader when the ring holds bytes or is closed.
  void flush() override;

  // Waits for the header block; returns a consistent copy of the header map (lower-cased names,
  // values in arrival order).
  HeaderMap headers();
  // Waits for the header block. The first "content-length" value as a number, even while the
  // body still arrives; else, once the message is complete (or the stream closed), the number
  // of body bytes delivered; else throws std::invalid_argument("Unable to determine size").
  // A content-length that is not a decimal number throws std::invalid_argument. A stream that
  // failed without a "content-length" throws its failure.
  std::size_t length() override;

  // True once the stream takes no more input: after close() or a failure.
  bool closed() const { return _closed.load(std::memory_order_acquire); }
  // True once the message ended by its framing.
  bool complete() const EXCLUDES(_end_mutex);
  // The error the stream failed with, or nullptr.
  std::exception_ptr failure() const EXCLUDES(_end_mutex);
  // Set when the stream failed on malformed bytes, with the answer a server gives them.
  std::optional<ParseFailure> parse_failure() const EXCLUDES(_end_mutex);

  const std::string& encoding() const { return _encoding; }
  Callbacks& callbacks() { return _callbacks; }
  // The ring.
  PipeIO& buffer() { return _buffer; }
  HttpParser& parser() { return _parser; }

 private:
  void _on_body(std::string_view data);
  void _on_message_complete() EXCLUDES(_end_mutex);
  // Ends the input as failed (see fail()), recording `parse_failure` with it.
  void end_failed(std::exception_ptr error,
                  std::optional<ParseFailure> parse_failure) EXCLUDES(_end_mutex);
  // Fails the stream on the parse error `error` (the exception write() caught).
  void fail_parse(std::exception_ptr error) EXCLUDES(_end_mutex);
  // Runs a ring read with the body gate open (after waiting for the message to begin).
  template <class Op>
  auto gated(Op&& op);
  // Throws the failure, if any. Called by a read that found the end of the ring.
  void throw_if_failed() const EXCLUDES(_end_mutex);

  PipeIO _buffer;  // the ring
  Callbacks _callbacks;
  HttpParser _parser;
  const std::string _encoding = "us-ascii";
  std::atomic<bool> _closed{false};    // false -> true once
  std::atomic<bool> _received{false};  // a first byte was written
  bool _feeding = false;                 // feeding thread only: inside feed()

  // Decides how the stream ended: the first of complete, closed and failed wins.
  mutable rns::Mutex _end_mutex;
  bool _complete GUARDED_BY(_end_mutex) = false;
  std::exception_ptr _failure GUARDED_BY(_end_mutex);
  std::optional<ParseFailure> _parse_failure GUARDED_BY(_end_mutex);
};

// An incoming request: a CallbacksIO over the request parser.
class RequestIO final : public CallbacksIO {
 public:
  explicit RequestIO(HeadLimits limits = {}) : CallbacksIO(HttpParser::kRequest, limits) {}
  // Waits for the header block. The request target split into its parts, with host replaced
  // by the last "host" header when there was one. URL{} when the stream ended before a target.
  URL url();
  // Waits for the header block. The method ("GET"); "" when the stream ended before it.
  std::string method();
};

// An incoming response: a CallbacksIO over the response parser. Interim responses (1xx other
// than 101) are skipped: what it reports is the final response.
class ResponseIO final : public CallbacksIO {
 public:
  explicit ResponseIO(HeadLimits limits = {}) : CallbacksIO(HttpParser::kResponse, limits) {}
  // Waits for the header block. The status code; 0 when the stream ended before it.
  int status();
  // Waits for the header block. The reason phrase; "" when there was none.
  std::string reason();
};

// An outgoing message body: none, bytes, or a reader of bytes (read(n) until it returns "").
// A reader that is also Sized (an incoming message stream) is sent with its length.
using Body = std::variant<std::monostate, std::string, std::shared_ptr<Reader>>;

// Headers given to a constructor: name and one value each, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An outgoing HTTP/1.1 message: a header store, a body and sendto().
//
// Header store: names exactly as given (case-sensitive), in order of first entry, each with
// its values in order. The names the layer enters itself are lower case ("content-length",
// "transfer-encoding", "host") and it looks up only those.
//
// Thread safety: none; a message must not be changed by one thread while another sends it.
class HttpSendTo {
 public:
  // Enters each of `headers` with set_header, in order, then sets the body with set_body.
  explicit HttpSendTo(Body body = {}, const HeaderList& headers = {});
  virtual ~HttpSendTo() = default;
  HttpSendTo(const HttpSendTo&) = default;
  HttpSendTo& operator=(const HttpSendTo&) = default;

  // The header store, to read or change directly.
  HeaderMap& headers() { return _headers; }
  const HeaderMap& headers() const { return _headers; }
  // The encoding of the start line and the header lines: "us-ascii".
  const std::string& encoding() const { return _encoding; }

  const Body& body() const { return _body; }
  // Bytes: "content-length" first becomes their length (replacing its values in place, or
  // entered at the end), then they are stored. A reader or none: only stored; a
  // "content-length" already in the store stays and is sent.
  void set_body(Body body);

  // Appends `value` to `name`'s values (an absent name is entered at the end).
  void add_header(std::string_view name, std::string_view value);
  // `name`'s values become exactly {value}; a present name keeps its place.
  void set_header(std::string_view name, std::string_view value);
  // A copy of `name`'s values; empty for an absent name. Change them through headers().
  std::vector<std::string> get_headers(std::string_view name) const;
  // The one value of `name`, none when it has no value; throws std::invalid_argument
  // "Header NAME has more than one value" when it has several.
  std::optional<std::string> get_header(std::string_view name) const;

  // The start line with its "\r\n", computed from the current fields. Throws
  // std::logic_error on a plain HttpSendTo (which therefore cannot be sent).
  virtual std::string statusline() const;

  // Writes the whole message to `stream`: the start line, one line per header value, an empty
  // line, then the body, each body piece (read(4096)) as soon as it is read. Framing, decided
  // in this order: a first "transfer-encoding" value of "chunked" (any case) -> chunked, and
  // "content-length" is removed; a Sized reader body -> "content-length" becomes its length;
  // a "content-length" in the store -> by length, as it is; otherwise "transfer-encoding"
  // becomes "chunked". A chunked body ends with "0\r\n\r\n" (no extensions, no trailers). The
  // stream is flushed after the header block, after the body and at the end (after one write
  // of zero bytes). The store keeps the framing changes. A response with status 1xx, 204 or
  // 304 goes out with no "content-length" or "transfer-encoding" and no body (they are
  // removed from the store), since its message ends at the empty line.
  //
  // Before anything is written it checks the start line and every header: a character
  // outside ASCII throws UnicodeEncodeError; CR, LF or another control character (HTAB is
  // allowed in header values and the reason phrase), or a method or header name that is not an
  // HTTP token, or a space in the request target, throws std::invalid_argument. So does the
  // length of a Sized body ("Unable to determine size"). Errors of the stream's write and
  // flush and of the body's read pass through; what was written stays written.
  void sendto(Writer& stream);

  // The checks sendto() makes before its first write, on their own: throws what sendto() would
  // throw for the start line or a header (UnicodeEncodeError, std::invalid_argument); writes
  // and changes nothing. The body is not looked at.
  void check() const;

 protected:
  // True for a message whose HTTP/1.1 framing ends at the empty line (no body).
  virtual bool bodyless() const { return false; }

 private:
  // Every header name is a token and every value free of control characters (HTAB allowed),
  // all of them ASCII; throws as sendto() documents.
  void check_headers() const;

  HeaderMap _headers;
  std::string _encoding = "us-ascii";
  Body _body;
};

// An outgoing request.
class Request : public HttpSendTo {
 public:
  // `method` is upper-cased. When url.host is present, "host" gets it as its one value
  // (replacing a "host" of `headers` in place, else entered after the others); later changes
  // of the URL do not change that header. The port never goes into "host".
  Request(std::string_view method, URL url, const HeaderList& headers = {}, Body body = {});

  const std::string& method() const { return _method; }
  void set_method(std::string method) { _method = std::move(method); }
  URL& url() { return _url; }
  const URL& url() const { return _url; }
  void set_url(URL url) { _url = std::move(url); }

  // "METHOD TARGET HTTP/1.1\r\n". TARGET is the path followed by "?" and the query when there
  // is one; scheme, user info, host, port and fragment never appear; nothing is escaped.
  // A URL with neither path nor query gives the target "/".
  std::string statusline() const override;

 private:
  std::string _method;
  URL _url;
};

// An outgoing response.
class Response : public HttpSendTo {
 public:
  // Return default reason phrase for status code ("Unknown" for codes not in the table).
  static std::string_view reason_text(int status);

  // An empty or absent `reason` becomes reason_text(status) and follows later set_status()
  // calls; a non-empty `reason` here or any set_reason() is kept whatever the status.
  explicit Response(int status, std::optional<std::string> reason = std::nullopt,
                    const HeaderList& headers = {}, Body body = {});

  int status() const { return _status; }
  void set_status(int status) {
    _status = status;
    if (!_reason_given) _reason = std::string(reason_text(status));
  }
  const std::string& reason() const { return _reason; }
  void set_reason(std::string reason) {
    _reason = std::move(reason);
    _reason_given = true;
  }
  // The same as add_header.
  void header(std::string_view name, std::string_view value) { add_header(name, value); }

  // "HTTP/1.1 STATUS REASON\r\n".
  std::string statusline() const override;

 protected:
  // 1xx, 204 and 304.
  bool bodyless() const override;

 private:
  int _status;
  bool _reason_given;  // _reason came from the caller, not from reason_text(_status)
  std::string _reason;
};

}  // namespace plovix

#endif  // PLOVIX_HTTP_H_
