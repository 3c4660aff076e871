#include "plovix/client.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "plovix/event.h"
#include "plovix/identity_file.h"
#include "plovix/stream.h"
#include "plovix/text.h"
#include "plovix/watchdog.h"
#include "rns/mutex.h"
#include "rns/thread_annotations.h"
#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/known_destinations.h"
#include "rns/link.h"
#include "rns/transport.h"

namespace plovix {

namespace detail {

// One link of a client and the response stream it carries (a server answers one request per
// link). Held by the client while it is the client's link, and by the response handed out on
// it. A link the client lets go of with a response still arriving is torn down when the last
// holder (that response) lets go.
//
// Thread safety: the client's thread calls the methods; the destructor runs on whichever
// thread drops the last holder, after the client has let go.
class ClientLink {
 public:
  ClientLink(std::shared_ptr<rns::Link> link, std::shared_ptr<LinkStreams> streams)
      : _link(std::move(link)), _streams(std::move(streams)) {}
  ~ClientLink() {
    if (_retired) _link->teardown();
  }
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  const std::shared_ptr<rns::Link>& link() const { return _link; }

  // True once a request went out on the link or the link has closed: the next request needs
  // a fresh link.
  bool spent() const { return _response_sent || _link->status() == rns::Link::CLOSED; }

  // The response of the request just written arrives on `stream`; it is ended when the link
  // closes, unless the client closed the link on purpose.
  void add_response(const std::shared_ptr<IncomingStream>& stream) {
    _streams->add(stream);
    _response = stream;
    _response_sent = true;
  }

  // Tears the link down now; what reached its responses stays readable.
  void close() {
    _streams->forget_all();
    _link->teardown();
  }

  // The client lets go of the link: a response that is complete (or gone) needs it no more,
  // so it goes now; otherwise when the response lets go.
  void retire() {
    std::shared_ptr<IncomingStream> response = _response.lock();
    if (!response || finished(*response->message)) {
      close();
    } else {
      _retired = true;
    }
  }

 private:
  // The whole message has been parsed into the stream (or the stream has ended).
  static bool finished(CallbacksIO& message) {
    return message.closed() || message.callbacks().message_event().is_set();
  }

  const std::shared_ptr<rns::Link> _link;
  const std::shared_ptr<LinkStreams> _streams;
  std::weak_ptr<IncomingStream> _response;
  bool _response_sent = false;
  bool _retired = false;  // set before the client lets go; read by the destructor
};

}  // namespace detail

namespace {

// The response time-outs of every client in the process. Its thread is a daemon thread, never
// joined: a response may outlive its client, and its time-out with it.
Watchdog& response_watchdog() {
  static Watchdog* const watchdog = new Watchdog;
  return *watchdog;
}

// The time-outs of one response: until its status line arrives, the request time-out counted
// from the written request; after it, the read time-out, counted afresh from the last progress
// (bytes arriving, or a read taking bytes from the ring). A time-out runs only while the
// response waits for the peer: nothing is held for the reader, nor held back by the stack for
// want of room (a reader that does not read is not the peer's silence), and the message has
// not ended. When one expires, the response fails with TransportError, which its reads rethrow
// once they have drained what arrived.
//
// Thread safety: all methods are thread-safe.
class ResponseTimer : public std::enable_shared_from_this<ResponseTimer> {
 public:
  ResponseTimer(std::weak_ptr<detail::IncomingStream> stream, double request_timeout,
                double read_timeout)
      : _stream(std::move(stream)), _request_timeout(request_timeout), _read_timeout(read_timeout) {}
  ~ResponseTimer() { response_watchdog().cancel(_id); }
  ResponseTimer(const ResponseTimer&) = delete;
  ResponseTimer& operator=(const ResponseTimer&) = delete;

  // The request has been written: the wait for the response begins.
  void start() EXCLUDES(_mutex) {
    std::shared_ptr<detail::IncomingStream> stream = _stream.lock();
    if (!stream) return;
    rns::MutexLock stream_lock(stream->mutex);
    {
      rns::MutexLock lock(_mutex);
      _response_deadline = Watchdog::after(_request_timeout);
    }
    update(*stream);
  }

  // The stream made progress: (re)starts the time-out that applies now, or stops it.
  void update(detail::IncomingStream& stream) REQUIRES(stream.mutex) EXCLUDES(_mutex) {
    CallbacksIO& message = *stream.message;
    const bool ended = message.closed() || message.complete();
    const bool held = (stream.reader && stream.reader->available() > 0) ||
                      message.buffer().available() > 0;
    const bool status_seen = message.callbacks().status_event().is_set();
    rns::MutexLock lock(_mutex);
    response_watchdog().cancel(std::exchange(_id, 0));
    if (ended || held || !_response_deadline) return;  // or still writing the request
    const char* what = status_seen ? "Timeout reading response" : "Timeout waiting for response";
    _id = response_watchdog().schedule(
        status_seen ? Watchdog::after(_read_timeout) : *_response_deadline,
        [weak = weak_from_this(), what] {
          if (auto timer = weak.lock()) timer->expire(what);
        });
  }

 private:
  void expire(const char* what) {
    if (std::shared_ptr<detail::IncomingStream> stream = _stream.lock()) {
      stream->message->fail(std::make_exception_ptr(TransportError(what)));
    }
  }

  const std::weak_ptr<detail::IncomingStream> _stream;  // the stream owns its timer
  const double _request_timeout;
  const double _read_timeout;
  // Guards the fields below; taken after the stream lock (update() runs under it).
  rns::Mutex _mutex;
  std::optional<Watchdog::Clock::time_point> _response_deadline GUARDED_BY(_mutex);
  Watchdog::Id _id GUARDED_BY(_mutex) = 0;  // the pending time-out, 0 when none
};

// What a response handed to a caller holds: its incoming stream and the link it arrives on.
// Dropping it ends the stream, which releases a stack thread that waits to deliver more of a
// body nobody will read, and then lets go of the link.
class ResponseHold {
 public:
  ResponseHold(std::shared_ptr<detail::IncomingStream> stream,
               std::shared_ptr<detail::ClientLink> link)
      : _stream(std::move(stream)), _link(std::move(link)) {}
  ~ResponseHold() { _stream->message->close(); }  // before the members let go of the link
  ResponseHold(const ResponseHold&) = delete;
  ResponseHold& operator=(const ResponseHold&) = delete;

 private:
  const std::shared_ptr<detail::IncomingStream> _stream;
  const std::shared_ptr<detail::ClientLink> _link;
};

// A request path the request line can carry: the empty path (sent as "/") or one starting
// with "/". The rest of the request is checked by Request::check().
void check_path(const std::string& path) {
  if (!path.empty() && path.front() != '/') {
    throw std::invalid_argument("Invalid request target " + text_repr(path) +
                                ": it must start with \"/\"");
  }
}

}  // namespace

std::string bytes_fromhex(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && detail::is_int_space(text[i])) ++i;
    if (i >= text.size()) break;
    int high = detail::hex_digit(text[i]);
    int low = i + 1 < text.size() ? detail::hex_digit(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      size_t position = high < 0 ? i : i + 1;
      throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " +
                                  std::to_string(position));
    }
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return out;
}

HttpClient::HttpClient(std::string_view destination_hash, int port,
                       std::optional<std::string> identity_path, double connect_timeout,
                       double request_timeout, double read_timeout, rns::Transport* transport)
    : HttpClient(HashBytes{bytes_fromhex(destination_hash)}, port, std::move(identity_path),
                 connect_timeout, request_timeout, read_timeout, transport) {}

HttpClient::HttpClient(HashBytes destination_hash, int port,
                       std::optional<std::string> identity_path, double connect_timeout,
                       double request_timeout, double read_timeout, rns::Transport* transport)
    : _destination_hash(std::move(destination_hash.bytes)),
      _port(port),
      _identity_path(identity_path && !identity_path->empty() ? *identity_path
                                                              : _default_identity_path()),
      _connect_timeout(connect_timeout),
      _request_timeout(request_timeout),
      _read_timeout(read_timeout),
      _transport(transport) {}

HttpClient::~HttpClient() { close_link(); }

std::string HttpClient::_default_identity_path() { return default_identity_path(); }

std::shared_ptr<rns::Identity> HttpClient::_load_or_create_identity() {
  if (!_identity) _identity = load_or_create_identity(_identity_path);
  return _identity;
}

rns::Transport* HttpClient::transport() const {
  rns::Transport* transport = _transport ? _transport : rns::Transport::default_instance();
  if (transport == nullptr) throw std::runtime_error("Reticulum is not running");
  return transport;
}

Task<void> HttpClient::connect() {
  _load_or_create_identity();  // kept, but never presented to the server
  rns::Transport* stack = transport();
  // Every connect asks once for a fresh path, so that a server that moved is found again
  // (each request costs the server an announce to sign and us one to check, so once only).
  // With no path known, the wait sends that request itself, and more only if the answer is
  // late; with one known, the link need not wait for the answer.
  if (stack->has_path(_destination_hash)) {
    stack->request_path(_destination_hash);
  } else if (!stack->await_path(_destination_hash, _connect_timeout)) {
    throw TransportError("Timeout waiting for path to server");
  }
  std::shared_ptr<rns::Identity> server_identity =
      stack->known_destinations()->recall(_destination_hash);
  if (!server_identity) throw TransportError("Could not recall server identity");

  auto destination =
      std::make_shared<rns::Destination>(server_identity, rns::Destination::OUT,
                                         rns::Destination::SINGLE, "HTTP",
                                         std::vector<std::string>{std::to_string(_port)}, stack);
  auto connected = std::make_shared<Event>();
  auto link_streams = std::make_shared<detail::LinkStreams>();
  // A response still arriving when the link closes can never complete: its readers are
  // released instead of waiting for good. The link itself stays held until close().
  std::shared_ptr<rns::Link> link = rns::Link::create(
      destination, [connected](const std::shared_ptr<rns::Link>&) { connected->set(); },
      [link_streams](const std::shared_ptr<rns::Link>&) { link_streams->close_all(); }, stack);
  _link = std::make_shared<detail::ClientLink>(std::move(link), std::move(link_streams));
  if (!connected->wait(_connect_timeout)) {
    close_link();
    throw TransportError("Connection timeout");
  }
  co_return;
}

Task<std::shared_ptr<ResponseIO>> HttpClient::request(std::string path, std::string method,
                                                      HeaderList headers, Body body) {
  std::optional<std::string> host;
  for (const auto& [name, value] : headers) {
    if (name == "host") host = value;  // the last one, as a map keeps it
  }
  if (!host) host = rns::hex(_destination_hash);
  check_path(path);
  URL url{.host = *host, .path = std::move(path)};
  Request request(method, std::move(url), headers, std::move(body));
  request.check();  // a request that cannot be sent costs no link

  if (_link && _link->spent()) retire_link();
  if (!_link) co_await connect();
  if (!_link) throw TransportError("Not connected");
  co_return co_await _send_request(std::move(request));
}

Task<std::shared_ptr<ResponseIO>> HttpClient::_send_request(Request request) {
  if (!_link) throw TransportError("Not connected");
  std::shared_ptr<rns::Channel> channel = _link->link()->get_channel();
  detail::StreamWriter writer(rns::Buffer::create_writer(0, channel));
  auto response_io = std::make_shared<ResponseIO>();
  auto stream = std::make_shared<detail::IncomingStream>();
  stream->message = response_io;
  auto timer = std::make_shared<ResponseTimer>(stream, _request_timeout, _read_timeout);
  stream->after_feed = [timer](detail::IncomingStream& fed) REQUIRES(fed.mutex) {
    timer->update(fed);
  };
  detail::open_reader(channel, stream);
  _link->add_response(stream);
  // The caller's handle owns the whole incoming stream (its reader delivers for as long as
  // the response is held) and keeps the link it arrives on.
  auto hold = std::make_shared<ResponseHold>(stream, _link);
  request.sendto(writer);
  writer.close();
  timer->start();
  co_return std::shared_ptr<ResponseIO>(std::move(hold), response_io.get());
}

Task<std::shared_ptr<ResponseIO>> HttpClient::get(std::string path, HeaderList headers) {
  co_return co_await request(std::move(path), "GET", std::move(headers));
}

Task<std::shared_ptr<ResponseIO>> HttpClient::post(std::string path, Body body,
                                                   HeaderList headers) {
  co_return co_await request(std::move(path), "POST", std::move(headers), std::move(body));
}

Task<std::shared_ptr<ResponseIO>> HttpClient::put(std::string path, Body body,
                                                  HeaderList headers) {
  co_return co_await request(std::move(path), "PUT", std::move(headers), std::move(body));
}

Task<std::shared_ptr<ResponseIO>> HttpClient::delete_(std::string path, HeaderList headers) {
  co_return co_await request(std::move(path), "DELETE", std::move(headers));
}

Task<void> HttpClient::close() {
  close_link();
  co_return;
}

void HttpClient::close_link() {
  // Responses returned earlier stay as they are: what reached them can still be read.
  if (std::shared_ptr<detail::ClientLink> link = std::exchange(_link, nullptr)) link->close();
}

void HttpClient::retire_link() {
  if (std::shared_ptr<detail::ClientLink> link = std::exchange(_link, nullptr)) link->retire();
}

Task<HttpClient::Scope> HttpClient::scoped() {
  co_await connect();
  co_return Scope(*this);
}

}  // namespace plovix
