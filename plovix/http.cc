/*
 * Turns HTTP/1.1 messages into byte streams and back. On the incoming side, HttpParser calls
 * Callbacks, which decodes each part as ASCII, records the URL, status and headers, and sets the
 * Events that readers block on. CallbacksIO feeds bytes to the parser and holds the body in
 * _buffer, where RawIO-style reads take it; each read opens the body gate that on_body waits
 * behind. On the outgoing side, HttpSendTo keeps the headers in insertion order in a HeaderMap and
 * writes the start line, the headers and a body of fixed length or in chunks to a Writer. Request
 * and Response supply the start line.
 */
#include "plovix/http.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <limits>

#include "plovix/text.h"

namespace plovix {

namespace {

// String bodies are sent in slices of this size, and Reader bodies are read this many bytes at a
// time. With chunking, each slice becomes one chunk.
constexpr std::size_t kPieceSize = 4096;

// The code point that starts at text[i] (UTF-8) and its length; a byte that does not start a
// valid sequence stands for itself.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte sets the length: 0xf0 and up means 4, 0xe0 and up means 3, 0xc0 and up means 2,
  // and anything else means 1.
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  // A sequence cut short by the end of the text falls back to the lone lead byte.
  if (n == 1 || i + n > text.size()) return {b, 1};
  // Keeps the payload bits of the lead byte. For "é" (0xc3 0xa9), the mask 0x1f keeps 0x03, and
  // the loop gives (0x03 << 6) | 0x29 = 0xe9.
  std::uint32_t cp = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    // A missing continuation byte (not of the form 10xxxxxx) also falls back to the lone lead
    // byte.
    if ((c & 0xc0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, n};
}

// Checks that `data` is ASCII, as decoding it with "us-ascii" would.
void check_decodable(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    // The position reported is the byte offset of the first byte above 0x7f.
    if (c > 0x7f) {
      char msg[128];
      std::snprintf(msg, sizeof msg,
                    "'ascii' codec can't decode byte 0x%02x in position %zu: ordinal not in "
                    "range(128)",
                    c, i);
      throw UnicodeDecodeError(msg);
    }
  }
}

std::string decode(std::string_view data) {
  // The bytes come back unchanged; decoding only checks them.
  check_decodable(data);
  return std::string(data);
}

// Checks that UTF-8 `text` can be encoded as "us-ascii"; the error names the first run of
// characters that cannot, by character position.
void check_encodable(std::string_view text) {
  // `i` counts bytes and `position` counts characters. Within the leading ASCII run the two are
  // equal.
  std::size_t i = 0, position = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x7f) ++i, ++position;
  if (i == text.size()) return;
  const auto [first, first_len] = code_point_at(text, i);
  std::size_t end = position;
  // The run covers the consecutive non-ASCII code points, each counting as one character. In
  // "a€€b" the run starts at 1 and `end` becomes 3, so the message reads "position 1-2".
  for (std::size_t j = i; j < text.size() && static_cast<unsigned char>(text[j]) > 0x7f;) {
    j += code_point_at(text, j).second;
    ++end;
  }
  char msg[160];
  if (end - position == 1) {
    char shown[16];
    if (first < 0x100) {
      std::snprintf(shown, sizeof shown, "\\x%02x", static_cast<unsigned>(first));
    } else if (first < 0x10000) {
      std::snprintf(shown, sizeof shown, "\\u%04x", static_cast<unsigned>(first));
    } else {
      std::snprintf(shown, sizeof shown, "\\U%08x", static_cast<unsigned>(first));
    }
    std::snprintf(msg, sizeof msg,
                  "'ascii' codec can't encode character '%s' in position %zu: ordinal not in "
                  "range(128)",
                  shown, position);
  } else {
    std::snprintf(msg, sizeof msg,
                  "'ascii' codec can't encode characters in position %zu-%zu: ordinal not in "
                  "range(128)",
                  position, end - 1);
  }
  throw UnicodeEncodeError(msg);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing with 0x20 folds ASCII upper case onto lower case ('A' 0x41 becomes 'a' 0x61), so one
  // range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // An empty name is not a token.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// CR, LF and every other control character, except HTAB when `tab_ok`.
bool has_control(std::string_view text, bool tab_ok) {
  return std::any_of(text.begin(), text.end(), [tab_ok](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL (0x7f) counts as a control character too.
    return (c < 0x20 && !(tab_ok && c == '\t')) || c == 0x7f;
  });
}

// len() of a stream whose "content-length" is `text`: int() of the header value (decoded
// ASCII text), then the checks len() makes of that number.
std::size_t parse_length(const std::string& text) {
  const std::optional<detail::IntLiteral> literal = detail::parse_int(text);
  if (!literal) throw std::invalid_argument(detail::invalid_int_message(text));
  // "-0" passes, because a negative sign with magnitude 0 is zero.
  if (literal->negative && literal->magnitude != 0) {
    throw std::invalid_argument("__len__() should return >= 0");
  }
  // Values above PTRDIFF_MAX are rejected even though they would fit a size_t, for example 2^63 on
  // a 64-bit build.
  if (literal->overflow ||
      literal->magnitude > static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw std::invalid_argument("cannot fit 'int' into an index-sized integer");
  }
  return static_cast<std::size_t>(literal->magnitude);
}

std::string hex(std::size_t n) {
  // The buffer has room for two hex digits per byte plus one. to_chars writes lowercase digits
  // with no prefix and no terminator, so 4096 becomes "1000".
  char buf[2 * sizeof n + 1];
  const auto result = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, result.ptr);
}

}  // namespace

// ---- HeaderMap ----

HeaderMap::HeaderMap(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) {
    // Entries that share a name merge into one, with their values appended in order.
    Values& values = (*this)[entry.first];
    values.insert(values.end(), entry.second.begin(), entry.second.end());
  }
}

const HeaderMap::Values* HeaderMap::find(std::string_view name) const {
  // _index maps a name to its position in _entries, which keeps the headers in insertion order.
  const auto it = _index.find(name);
  return it == _index.end() ? nullptr : &_entries[it->second].second;
}

HeaderMap::Values* HeaderMap::find(std::string_view name) {
  const auto it = _index.find(name);
  return it == _index.end() ? nullptr : &_entries[it->second].second;
}

HeaderMap::Values& HeaderMap::operator[](std::string_view name) {
  // The index entry records the position the new entry is about to take. If emplace_back throws,
  // that index entry is removed so the two containers stay in step.
  const auto [it, inserted] = _index.try_emplace(std::string(name), _entries.size());
  if (!inserted) return _entries[it->second].second;
  try {
    return _entries.emplace_back(std::string(name), Values{}).second;
  } catch (...) {
    _index.erase(it);
    throw;
  }
}

bool HeaderMap::erase(std::string_view name) {
  const auto it = _index.find(name);
  if (it == _index.end()) return false;
  const std::size_t position = it->second;
  _index.erase(it);
  // Erasing shifts every later entry down by one, so the loop rewrites their positions. Erasing
  // "b" from [a, b, c] moves "c" to position 1.
  _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(position));
  for (std::size_t i = position; i < _entries.size(); ++i) {
    _index.find(_entries[i].first)->second = i;
  }
  return true;
}

std::string HeaderMap::repr() const {
  std::string out = "{";
  for (const Entry& e : _entries) {
    // Any size above one means an entry already follows the "{", so a separator is needed.
    if (out.size() > 1) out += ", ";
    out += text_repr(e.first);
    out += ": [";
    for (std::size_t i = 0; i < e.second.size(); ++i) {
      if (i) out += ", ";
      out += text_repr(e.second[i]);
    }
    out += "]";
  }
  return out + "}";
}

// ---- URL ----

std::string URL::str() const {
  std::string out;
  if (schema) out += *schema + "://";
  if (userinfo) out += *userinfo + "@";
  if (host) out += *host;
  if (port) out += ":" + std::to_string(*port);
  if (path) out += *path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::ostream& operator<<(std::ostream& out, const URL& url) { return out << url.str(); }

// ---- Callbacks ----

Callbacks::Callbacks() : Callbacks(Handlers{}) {}

Callbacks::Callbacks(Handlers handlers)
    : _handlers(std::make_shared<const Handlers>(std::move(handlers))) {}

std::shared_ptr<const Callbacks::Handlers> Callbacks::handlers() const {
  rns::MutexLock lock(_mutex);
  return _handlers;
}

void Callbacks::clear_unless_drained(std::initializer_list<Event*> events) {
  rns::MutexLock lock(_mutex);
  // After drain() the events stay set, so no waiter is blocked again.
  if (_drained) return;
  for (Event* e : events) e->clear();
}

void Callbacks::on_message_begin() {
  // A new message clears every per-message event but not the ready event, which is then set once
  // the handler has run.
  clear_unless_drained(
      {&_status_event, &_url_event, &_header_event, &_chunk_event, &_body_event, &_message_event});
  if (auto h = handlers(); h->on_message_begin) h->on_message_begin();
  _ready_event.set();
}

void Callbacks::on_url(std::string_view target) {
  // Each part is decoded as ASCII, so a non-ASCII target throws UnicodeDecodeError before anything
  // is recorded.
  const ParsedURL parts = parse_url(target);
  auto text = [](const std::optional<std::string>& part) -> std::optional<std::string> {
    if (!part) return std::nullopt;
    return decode(*part);
  };
  URL url{.schema = text(parts.schema),
          .host = text(parts.host),
          .port = parts.port ? std::optional<int>(*parts.port) : std::nullopt,
          .path = text(parts.path),
          .query = text(parts.query),
          .fragment = text(parts.fragment),
          .userinfo = text(parts.userinfo)};
  {
    rns::MutexLock lock(_mutex);
    _url = url;
  }
  if (auto h = handlers(); h->on_url) h->on_url(url);
}

void Callbacks::on_header(std::string_view raw_name, std::string_view raw_value) {
  const std::string name = detail::ascii_lower(decode(raw_name));
  HeaderMap::Values* values;
  {
    rns::MutexLock lock(_mutex);
    // operator[] may insert a new name, so it runs under the lock that headers() copies under.
    values = &_headers[name];
  }
  // Only this thread enters names, so `values` stays valid until the next header.
  const std::string value = decode(raw_value);
  {
    rns::MutexLock lock(_mutex);
    values->push_back(value);
  }
  if (auto h = handlers(); h->on_header) h->on_header(name, value);
  // A Host header replaces the host taken from the target, but only once a URL has been recorded.
  // The URL event is set here, or else only at completion or drain, so wait_url returns once the
  // host is final.
  if (name == "host") {
    bool recorded;
    {
      rns::MutexLock lock(_mutex);
      recorded = _url.has_value();
      if (recorded) _url->host = value;
    }
    if (recorded) _url_event.set();
  }
}

void Callbacks::on_headers_complete() {
  if (auto h = handlers(); h->on_headers_complete) h->on_headers_complete();
  _header_event.set();
}

void Callbacks::on_body(std::string_view body) {
  // Unless ungated by feed(), each body callback blocks until a reader, wait(), completion or
  // drain opens the body gate. This holds back a parser fed through write() until someone reads.
  if (!_feed_ungated) _body_event.wait();
  if (auto h = handlers(); h->on_body) h->on_body(body);
  // The count is bumped only after the handler took the bytes; length() reports it once the
  // message is complete.
  _size.fetch_add(body.size(), std::memory_order_acq_rel);
}

void Callbacks::on_message_complete() {
  if (auto h = handlers(); h->on_message_complete) h->on_message_complete();
  // Completion sets every per-message event so that any waiter, whichever thing it waits for,
  // returns.
  _status_event.set();
  _url_event.set();
  _header_event.set();
  _chunk_event.set();
  _body_event.set();
  _message_event.set();
}

void Callbacks::on_chunk_header() {
  if (auto h = handlers(); h->on_chunk_header) h->on_chunk_header();
  // Clearing after the handler makes wait_chunk wait for this chunk's completion.
  clear_unless_drained({&_chunk_event});
}

void Callbacks::on_chunk_complete() {
  if (auto h = handlers(); h->on_chunk_complete) h->on_chunk_complete();
  _chunk_event.set();
}

void Callbacks::on_status(std::string_view raw_status) {
  const std::string status = decode(raw_status);
  {
    rns::MutexLock lock(_mutex);
    _status = status;
  }
  if (auto h = handlers(); h->on_status) h->on_status(status);
  _status_event.set();
}

bool Callbacks::wait_ready(std::optional<double> timeout) { return _ready_event.wait(timeout); }

bool Callbacks::wait(std::optional<double> timeout) {
  if (!wait_ready(timeout)) return false;
  // Opens the body gate so the parser can reach the end of the message while this thread waits.
  // The timeout applies to each of the two waits separately.
  _body_event.set();
  return _message_event.wait(timeout);
}

bool Callbacks::wait_headers(std::optional<double> timeout) {
  // Each of these waits for the message to begin and then for its own event, with the timeout
  // applied to each wait.
  return wait_ready(timeout) && _header_event.wait(timeout);
}

bool Callbacks::wait_chunk(std::optional<double> timeout) {
  return wait_ready(timeout) && _chunk_event.wait(timeout);
}

bool Callbacks::wait_status(std::optional<double> timeout) {
  return wait_ready(timeout) && _status_event.wait(timeout);
}

bool Callbacks::wait_url(std::optional<double> timeout) {
  return wait_ready(timeout) && _url_event.wait(timeout);
}

void Callbacks::drain() {
  {
    rns::MutexLock lock(_mutex);
    // Setting _drained and then every event releases all present and future waiters for good.
    _drained = true;
    _handlers = std::make_shared<const Handlers>();
  }
  _ready_event.set();
  _message_event.set();
  _body_event.set();
  _header_event.set();
  _chunk_event.set();
  _status_event.set();
  _url_event.set();
}

std::optional<URL> Callbacks::url() const {
  rns::MutexLock lock(_mutex);
  // Returns a copy taken under the lock, never a reference into shared state.
  return _url;
}

std::optional<std::string> Callbacks::status() const {
  rns::MutexLock lock(_mutex);
  return _status;
}

HeaderMap Callbacks::headers() const {
  rns::MutexLock lock(_mutex);
  return _headers;
}

// ---- CallbacksIO ----

CallbacksIO::CallbacksIO(HttpParser::Type parser_type, HeadLimits limits)
    : _callbacks({.on_body = [this](std::string_view data) { _on_body(data); },
                  .on_message_complete = [this] { _on_message_complete(); }}),
      _parser(parser_type, _callbacks, HttpParser::kOneMessage, limits) {}

// Closing drains the callbacks, which releases any thread blocked in on_body or a wait.
CallbacksIO::~CallbacksIO() { close(); }

void CallbacksIO::close() {
  {
    rns::MutexLock lock(_end_mutex);
    // _closed before the drain: a read that ends after this sees it and leaves the gate open.
    _closed.store(true, std::memory_order_release);
  }
  _callbacks.drain();
  _buffer.close();
}

void CallbacksIO::_on_message_complete() {
  {
    rns::MutexLock lock(_end_mutex);
    // Completion and failure exclude each other: whichever takes _end_mutex first wins.
    if (_failure) return;  // the failure was decided first
    _complete = true;
  }
  // Closing _buffer marks the end of the body for readers.
  _buffer.close();
}

void CallbacksIO::end_failed(std::exception_ptr error, std::optional<ParseFailure> parse_failure) {
  assert(error != nullptr);
  {
    rns::MutexLock lock(_end_mutex);
    // Nothing is recorded after completion or close. The draining and the buffer close then happen
    // outside the lock.
    if (_complete || _closed.load(std::memory_order_relaxed)) return;
    _failure = std::move(error);
    _parse_failure = std::move(parse_failure);
    _closed.store(true, std::memory_order_release);
  }
  _callbacks.drain();
  _buffer.close();
}

void CallbacksIO::fail(std::exception_ptr error) { end_failed(std::move(error), std::nullopt); }

void CallbacksIO::fail_parse(std::exception_ptr error) {
  ParseFailure failure;
  // Maps the parser's error to a status: StartLineTooLongError gives 414 and
  // HeaderBlockTooLargeError gives 431, so both must be caught before std::exception. Every other
  // error gives 400. Readers see an IncompleteMessageError with the same reason.
  try {
    std::rethrow_exception(error);
  } catch (const StartLineTooLongError& e) {
    failure = {414, e.what()};
  } catch (const HeaderBlockTooLargeError& e) {
    failure = {431, e.what()};
  } catch (const std::exception& e) {
    failure = {400, e.what()};
  } catch (...) {
    failure = {400, "unknown error"};
  }
  auto incomplete =
      std::make_exception_ptr(IncompleteMessageError("Incomplete message: " + failure.reason));
  end_failed(std::move(incomplete), std::move(failure));
}

IncompleteMessageError CallbacksIO::incomplete_error(std::string_view cause) {
  // With 10 body bytes received and a Content-Length of 100, the cause "closed" gives "Incomplete
  // message: closed after 10 of 100 body bytes".
  std::string text = "Incomplete message: " + std::string(cause);
  if (!_received.load(std::memory_order_acquire)) {
    return IncompleteMessageError(text + " before the message began");
  }
  if (!_callbacks.header_event().is_set() || !_callbacks.ready_event().is_set()) {
    return IncompleteMessageError(text + " before the end of the header block");
  }
  text += " after " + std::to_string(_callbacks.size());
  const HeaderMap map = _callbacks.headers();
  if (const auto* values = map.find("content-length"); values && !values->empty()) {
    text += " of " + values->front();
  }
  return IncompleteMessageError(text + " body bytes");
}

void CallbacksIO::end_input(std::string_view cause) {
  if (closed()) return;
  try {
    // finish() may complete the message, which sets _complete through the callback. Its exceptions
    // are dropped because the check below reports any message that is still unfinished.
    _parser.finish();
  } catch (...) {
    // Input that ends inside a message: described below as what arrived of it.
  }
  if (complete()) return;
  fail(std::make_exception_ptr(incomplete_error(cause)));
}

bool CallbacksIO::complete() const {
  rns::MutexLock lock(_end_mutex);
  return _complete;
}

std::exception_ptr CallbacksIO::failure() const {
  rns::MutexLock lock(_end_mutex);
  return _failure;
}

std::optional<ParseFailure> CallbacksIO::parse_failure() const {
  rns::MutexLock lock(_end_mutex);
  return _parse_failure;
}

void CallbacksIO::throw_if_failed() const {
  if (std::exception_ptr error = failure()) std::rethrow_exception(error);
}

std::size_t CallbacksIO::write(std::string_view data) {
  // After close, input is dropped but reported as taken.
  if (closed()) return data.size();
  // _received lets incomplete_error tell "no bytes at all" apart from a message cut short.
  if (!data.empty()) _received.store(true, std::memory_order_release);
  try {
    _parser.feed(data);
  } catch (...) {
    // The error is recorded so that blocked readers are released with it, and is then also
    // rethrown to the writer.
    fail_parse(std::current_exception());
    throw;
  }
  return data.size();
}

void CallbacksIO::_on_body(std::string_view data) {
  if (!_feeding) {
    // On the write() path the body goes into the ring through write.
    _buffer.write(data);
    return;
  }
  // Never more body than the room the feeder was given (see room()).
  [[maybe_unused]] const std::size_t stored = _buffer.write_some(data);
  assert(stored == data.size());
}

std::size_t CallbacksIO::room() const {
  // Once closed or parsed to the end, feed() stores no more body, so room is unlimited.
  if (closed() || _parser.done()) return std::numeric_limits<std::size_t>::max();
  return _buffer.room();
}

void CallbacksIO::feed(std::string_view data) {
  if (closed()) return;
  assert(data.size() <= room());
  if (!data.empty()) _received.store(true, std::memory_order_release);
  // Ungating lets on_body run without a reader opening the gate. Unlike write(), parse errors are
  // only recorded here, not rethrown.
  _feeding = true;
  _callbacks.set_feed_ungated(true);
  try {
    _parser.feed(data);
  } catch (...) {
    fail_parse(std::current_exception());
  }
  _callbacks.set_feed_ungated(false);
  _feeding = false;
}

void CallbacksIO::set_room_callback(std::function<void()> callback) {
  _buffer.set_room_callback(std::move(callback));
}

template <class Op>
auto CallbacksIO::gated(Op&& op) {
  // Waits for the message to begin, then opens the body gate for the length of one buffer
  // operation. If the stream was closed meanwhile, the gate is reopened, so on_body is never left
  // blocked after close.
  _callbacks.wait_ready();
  _callbacks.body_event().set();
  auto result = op();
  _callbacks.body_event().clear();
  if (closed()) _callbacks.body_event().set();
  return result;
}

std::string CallbacksIO::read(std::ptrdiff_t size) {
  std::string piece = gated([&] { return _buffer.read(size); });
  // An empty piece for a nonzero size means the end. A recorded failure is thrown there; otherwise
  // "" means the message ended normally.
  if (piece.empty() && size != 0) throw_if_failed();
  return piece;
}

// read(-1) takes everything in one gated read.
std::string CallbacksIO::readall() { return read(-1); }

std::string CallbacksIO::readline(std::ptrdiff_t size) {
  std::string line = gated([&] { return _buffer.readline(size); });
  if (line.empty() && size != 0) throw_if_failed();
  return line;
}

std::vector<std::string> CallbacksIO::readlines(std::ptrdiff_t hint) {
  std::vector<std::string> lines = gated([&] { return _buffer.readlines(hint); });
  // Lines stop at the hint or at the end of the ring; only the end counts.
  if (_buffer.closed() && _buffer.available() == 0) throw_if_failed();
  return lines;
}

std::size_t CallbacksIO::readinto(std::span<char> buffer) {
  const std::size_t n = gated([&] { return _buffer.readinto(buffer); });
  // An empty buffer has nothing to read into, so its 0 is not taken as the end.
  if (n == 0 && !buffer.empty()) throw_if_failed();
  return n;
}

void CallbacksIO::flush() { _buffer.flush(); }

HeaderMap CallbacksIO::headers() {
  // Waits for the header block; after a drain it returns whatever headers were recorded.
  _callbacks.wait_headers();
  return _callbacks.headers();
}

std::size_t CallbacksIO::length() {
  // Uses the first Content-Length value: "12" gives 12 and "-0" gives 0, while "abc" or a negative
  // value throws invalid_argument. Without that header, a complete message reports the body bytes
  // counted so far.
  const HeaderMap map = headers();
  if (const auto* values = map.find("content-length"); values && !values->empty()) {
    return parse_length(values->front());
  }
  throw_if_failed();
  if (_callbacks.message_event().is_set()) return _callbacks.size();
  throw std::invalid_argument("Unable to determine size");
}

URL RequestIO::url() {
  // Waiting for the headers means a Host header has already replaced the target's host.
  callbacks().wait_headers();
  return callbacks().url().value_or(URL{});
}

std::string RequestIO::method() {
  callbacks().wait_headers();
  return parser().method();
}

int ResponseIO::status() {
  callbacks().wait_headers();
  return parser().status_code();
}

std::string ResponseIO::reason() {
  callbacks().wait_headers();
  return callbacks().status().value_or("");
}

// ---- HttpSendTo ----

HttpSendTo::HttpSendTo(Body body, const HeaderList& headers) {
  // Headers are applied in order, and each set replaces the values before it, so for a repeated
  // name only the last value is kept.
  for (const auto& [name, value] : headers) set_header(name, value);
  set_body(std::move(body));
}

void HttpSendTo::set_body(Body body) {
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    // A string body fixes Content-Length at once: "hello" sets "5".
    set_header("content-length", std::to_string(bytes->size()));
  }
  _body = std::move(body);
}

void HttpSendTo::add_header(std::string_view name, std::string_view value) {
  // Appends a value, where set_header replaces them all.
  _headers[name].emplace_back(value);
}

void HttpSendTo::set_header(std::string_view name, std::string_view value) {
  _headers[name] = {std::string(value)};
}

std::vector<std::string> HttpSendTo::get_headers(std::string_view name) const {
  if (const auto* values = _headers.find(name)) return *values;
  return {};
}

std::optional<std::string> HttpSendTo::get_header(std::string_view name) const {
  const auto* values = _headers.find(name);
  if (!values || values->empty()) return std::nullopt;
  // A name with several values has no single value, so it throws instead of choosing one.
  if (values->size() > 1) {
    throw std::invalid_argument("Header " + std::string(name) + " has more than one value");
  }
  return values->front();
}

// The base class has no start line, so check() and sendto() throw unless a subclass overrides
// this.
std::string HttpSendTo::statusline() const { throw std::logic_error(""); }

void HttpSendTo::check() const {
  statusline();
  check_headers();
}

void HttpSendTo::check_headers() const {
  for (const auto& [name, values] : _headers) {
    check_encodable(name);
    // Both the name and every value must be ASCII. Names must be tokens, and values may hold no
    // control characters other than tab.
    if (!is_token(name)) throw std::invalid_argument("Invalid header name " + text_repr(name));
    for (const std::string& value : values) {
      check_encodable(value);
      if (has_control(value, /*tab_ok=*/true)) {
        throw std::invalid_argument("Invalid header value " + text_repr(value) +
                                    " for header " + text_repr(name));
      }
    }
  }
}

void HttpSendTo::sendto(Writer& stream) {
  // Everything that can fail on the message itself is decided before the first write.
  const std::string start_line = statusline();
  check_headers();

  Reader* reader = nullptr;
  std::string_view bytes;
  const bool has_bytes = std::holds_alternative<std::string>(_body);
  if (has_bytes) bytes = std::get<std::string>(_body);
  if (const auto* r = std::get_if<std::shared_ptr<Reader>>(&_body)) reader = r->get();
  const bool has_body = has_bytes || reader != nullptr;

  bool chunked = false;
  // Bodyless statuses drop both length headers, and the body is not sent.
  if (bodyless()) {
    _headers.erase("content-length");
    _headers.erase("transfer-encoding");
  } else {
    const auto* te = _headers.find("transfer-encoding");
    // Only the first Transfer-Encoding value counts, compared case-insensitively.
    const std::string transfer_encoding = te && !te->empty() ? detail::ascii_lower(te->front()) : "";
    // A Reader that is also Sized supplies its Content-Length up front.
    auto* sized = dynamic_cast<Sized*>(reader);
    if (transfer_encoding == "chunked") {
      _headers.erase("content-length");
      chunked = true;
    } else if (sized) {
      set_header("content-length", std::to_string(sized->length()));
    } else if (!_headers.contains("content-length")) {
      set_header("transfer-encoding", "chunked");
      chunked = true;
    }
  }

  stream.write(start_line);
  std::string line;
  // Header lines go out in insertion order, with one line for each value.
  for (const auto& [name, values] : _headers) {
    for (const std::string& value : values) {
      line.assign(name).append(": ").append(value).append("\r\n");
      stream.write(line);
    }
  }
  stream.write("\r\n");
  stream.flush();

  if (!bodyless()) {
    std::string frame;
    auto send_piece = [&](std::string_view piece) {
      if (!chunked) {
        stream.write(piece);
        return;
      }
      // Each piece becomes one chunk: "hello" is sent as "5\r\nhello\r\n".
      frame.assign(hex(piece.size())).append("\r\n").append(piece).append("\r\n");
      stream.write(frame);
    };
    if (has_bytes) {
      for (std::size_t at = 0; at < bytes.size(); at += kPieceSize) {
        send_piece(bytes.substr(at, kPieceSize));
      }
    } else if (reader) {
      for (;;) {
        const std::string piece = reader->read(kPieceSize);
        if (piece.empty()) break;
        send_piece(piece);
      }
    }
    // The zero-size chunk ends a chunked body, with no trailers.
    if (chunked) stream.write("0\r\n\r\n");
    if (has_body) stream.flush();
  }
  stream.write("");
  stream.flush();
}

// ---- Request ----

Request::Request(std::string_view method, URL url, const HeaderList& headers, Body body)
    : HttpSendTo(std::move(body), headers),
      _method(detail::ascii_upper(method)),
      _url(std::move(url)) {
  // Set after the base constructor, the URL's host overrides any Host header passed in.
  if (_url.host) set_header("host", *_url.host);
}

std::string Request::statusline() const {
  // The target is only the path and query: path "/a" with query "b=1" gives "/a?b=1", and an empty
  // target becomes "/".
  std::string target = URL{.path = _url.path, .query = _url.query}.str();
  if (target.empty()) target = "/";
  check_encodable(_method);
  check_encodable(target);
  if (!is_token(_method)) throw std::invalid_argument("Invalid method " + text_repr(_method));
  // A space or control character would split the request line, so either one is rejected.
  if (has_control(target, false) || target.find(' ') != std::string::npos) {
    throw std::invalid_argument("Invalid request target " + text_repr(target));
  }
  return _method + " " + target + " HTTP/1.1\r\n";
}

// ---- Response ----

std::string_view Response::reason_text(int status) {
  // Codes not listed here give "Unknown".
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

Response::Response(int status, std::optional<std::string> reason, const HeaderList& headers,
                   Body body)
    : HttpSendTo(std::move(body), headers),
      _status(status),
      _reason_given(reason && !reason->empty()),
      _reason(_reason_given ? std::move(*reason) : std::string(reason_text(status))) {}

std::string Response::statusline() const {
  check_encodable(_reason);
  // The reason phrase may hold tabs but no other control characters, so it cannot break the status
  // line.
  if (has_control(_reason, /*tab_ok=*/true)) {
    throw std::invalid_argument("Invalid reason phrase " + text_repr(_reason));
  }
  return "HTTP/1.1 " + std::to_string(_status) + " " + _reason + "\r\n";
}

bool Response::bodyless() const {
  // 1xx, 204 and 304 responses never carry a body.
  return (_status >= 100 && _status < 200) || _status == 204 || _status == 304;
}

}  // namespace plovix
