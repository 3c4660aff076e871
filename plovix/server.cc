#include "plovix/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "plovix/identity_file.h"
#include "plovix/stream.h"
#include "plovix/text.h"
#include "plovix/thread_cache.h"
#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/transport.h"

namespace plovix {
namespace {

// One log line on standard output, written whole so that lines of different threads never mix.
// A line that cannot be written (standard output closed, disk full) is dropped: the log must
// never stop the server. The first such failure is reported once on standard error.
rns::Mutex stdout_mutex;  // keeps each log line whole
bool log_failure_reported GUARDED_BY(stdout_mutex) = false;

void log_line(const std::string& line) {
  rns::MutexLock lock(stdout_mutex);
  errno = 0;
  bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                 std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (written) return;
  int error = errno;
  std::clearerr(stdout);  // the next line tries again
  if (!log_failure_reported) {
    log_failure_reported = true;
    std::fprintf(stderr, "Log output failed, log lines are dropped: %s\n",
                 error != 0 ? std::strerror(error) : "write error");
    std::fflush(stderr);
  }
}

// Sends one of the server's own answers (404, 400, 500) with its reason and a bytes body.
void send_answer(Writer& writer, int status, std::string body) {
  Response response(status);
  response.set_body(std::move(body));
  response.sendto(writer);
}

// Text from the peer in a log line is cut to this many characters, so that every line stays
// short whatever the peer sends.
constexpr std::size_t kMaxLoggedPeerText = 200;

// `text` as it goes into a log line: cut to kMaxLoggedPeerText characters, with a marker
// that gives the full size.
std::string logged(std::string_view text) {
  if (text.size() <= kMaxLoggedPeerText) return std::string(text);
  return std::string(text.substr(0, kMaxLoggedPeerText)) + "...[" +
         std::to_string(text.size()) + " bytes]";
}

std::string path_text(const std::optional<std::string>& path) {
  return path ? logged(*path) : "None";
}

// The reason phrases of the answers to requests that cannot be served.
std::string refusal_reason(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

// How long a refused link stays open for its answer to arrive: the stack does not tell when a
// stream's data has been delivered, so the link is given a few round trips (enough for a lost
// packet to be sent again once or twice), within these bounds, unless the peer closes it
// first.
constexpr double kRefusedLinkRoundTrips = 8;
constexpr double kRefusedLinkMinGrace = 0.25;  // seconds
constexpr double kRefusedLinkMaxGrace = 5.0;   // seconds

// Answers a request that cannot be served with `status` and closes the link once the answer
// had time to arrive (a peer that sent malformed bytes may send more of them; nothing more is
// read from it).
void refuse(const std::shared_ptr<rns::Link>& link, RequestIO& request_io, Writer& writer,
            int status) {
  request_io.close();
  const std::string reason = refusal_reason(status);
  Response response(status, reason);
  response.set_body(reason);
  try {
    response.sendto(writer);
  } catch (const std::exception&) {
    // The link went away first: there is no one to answer.
  }
  const double grace = std::clamp(link->rtt() * kRefusedLinkRoundTrips, kRefusedLinkMinGrace,
                                  kRefusedLinkMaxGrace);
  if (!link->wait_closed(grace)) link->teardown();
}

// True once the request's header block is complete (the parser publishes the method then).
bool head_complete(RequestIO& request_io) { return !request_io.parser().method().empty(); }

}  // namespace

struct HttpServer::Exchange {
  // The link owns its exchange (through its closed callback), so the exchange only looks at it.
  std::weak_ptr<rns::Link> link;
  std::string name;  // the link's printed form, for the log
  std::shared_ptr<RequestIO> request_io;
  std::shared_ptr<detail::IncomingStream> stream;
  std::shared_ptr<rns::RawChannelWriter> writer;

  // Guards where the exchange stands; the watchdog's lock is taken inside it.
  rns::Mutex mutex;
  bool dispatched GUARDED_BY(mutex) = false;  // a request thread took it, or it was answered 408
  bool timed_out GUARDED_BY(mutex) = false;   // the request head did not arrive in time
  bool closed GUARDED_BY(mutex) = false;      // the link closed
  Watchdog::Id deadline GUARDED_BY(mutex) = 0;  // the pending request time-out; 0 when none
};

template <typename F>
void HttpServer::with_server(const std::shared_ptr<CallbackGate>& gate, F&& action) {
  HttpServer* server;
  {
    rns::MutexLock lock(gate->mutex);
    server = gate->server;
    if (server == nullptr) return;  // the server is being destroyed
    ++gate->active;
  }
  struct Leave {
    CallbackGate& gate;
    ~Leave() {
      rns::MutexLock lock(gate.mutex);
      --gate.active;
      gate.idle.notify_all();
    }
  } leave{*gate};
  action(*server);
}

HttpServer::HttpServer(int port, std::optional<std::string> identity_path,
                       double request_timeout, double read_timeout, rns::Transport* transport,
                       std::size_t max_links)
    : _port(port),
      _identity_path(identity_path && !identity_path->empty() ? *identity_path
                                                              : _default_identity_path()),
      _request_timeout(request_timeout),
      _read_timeout(read_timeout),
      _transport(transport),
      _max_links(max_links),
      _request_threads(std::make_unique<detail::ThreadCache>("http-request")) {
  assert(max_links >= 1);
  _gate->server = this;
}

HttpServer::~HttpServer() {
  if (_destination) {
    _destination->set_link_established_callback({});
    _destination->accepts_links(false);
    _destination->deregister();
  }
  {
    // A link-established callback may be running on a stack thread right now.
    rns::MutexLock lock(_gate->mutex);
    _gate->server = nullptr;
    while (_gate->active != 0) _gate->idle.wait(_gate->mutex);
  }
  _watchdog.reset();  // an action in progress finishes; no other runs
  std::list<std::weak_ptr<RequestIO>> requests;
  {
    rns::MutexLock lock(_requests_mutex);
    requests = _requests;
  }
  for (const std::weak_ptr<RequestIO>& weak : requests) {
    // Releases a thread still waiting for its request; one inside a handler finishes it.
    if (auto request_io = weak.lock()) request_io->close();
  }
  _request_threads.reset();  // waits for every request task, then joins every thread
}

std::string HttpServer::_default_identity_path() { return default_identity_path(); }

std::shared_ptr<rns::Identity> HttpServer::_load_or_create_identity() {
  return load_or_create_identity(_identity_path);
}

void HttpServer::add_route(const std::string& path, HandlerType handler,
                           const std::string& method) {
  ParamSpec param_specs = detail::_parse_path_params(path);  // throws before anything changes
  std::string key_method = detail::ascii_upper(method);
  for (Route& route : _handlers) {
    if (route.method == key_method && route.pattern == path) {
      route.handler = std::move(handler);
      route.param_specs = std::move(param_specs);
      return;
    }
  }
  _handlers.push_back(Route{key_method, path, std::move(handler), std::move(param_specs)});
}

rns::Transport* HttpServer::transport() const {
  rns::Transport* transport = _transport ? _transport : rns::Transport::default_instance();
  if (transport == nullptr) throw std::runtime_error("Reticulum is not running");
  return transport;
}

Task<void> HttpServer::start() {
  std::shared_ptr<rns::Identity> identity = _load_or_create_identity();
  if (_destination) {
    // A new start replaces the destination: the stack must let go of the old one first.
    _destination->set_link_established_callback({});
    _destination->accepts_links(false);
    _destination->deregister();
  }
  _destination = rns::Destination::create(identity, rns::Destination::IN,
                                          rns::Destination::SINGLE, "HTTP",
                                          {std::to_string(_port)}, transport());
  _running = true;
  _destination->set_link_established_callback([gate = _gate](std::shared_ptr<rns::Link> link) {
    with_server(gate, [&](HttpServer& server) { server.on_link_established(link); });
  });
  _destination->accepts_links(true);
  _destination->announce();
  co_return;
}

Task<void> HttpServer::stop() {
  _running = false;
  if (_destination) _destination->accepts_links(false);
  co_return;
}

std::optional<std::string> HttpServer::destination_hash() const {
  if (!_destination) return std::nullopt;
  return _destination->hexhash();
}

std::size_t HttpServer::link_count() const {
  rns::MutexLock lock(_links_mutex);
  return _link_count;
}

void HttpServer::on_link_established(const std::shared_ptr<rns::Link>& link) {
  {
    rns::MutexLock lock(_links_mutex);
    if (_link_count < _max_links) {
      ++_link_count;
    } else {
      link->teardown();
      log_line("Refused: " + link->str() + ": " + std::to_string(_max_links) +
               " links are open already");
      return;
    }
  }
  log_line("Connected: " + link->str());
  auto exchange = std::make_shared<Exchange>();
  exchange->link = link;
  exchange->name = link->str();
  exchange->request_io = std::make_shared<RequestIO>();
  exchange->stream = std::make_shared<detail::IncomingStream>();
  exchange->stream->message = exchange->request_io;
  // The stream belongs to the exchange: its observers hold the exchange only weakly.
  std::weak_ptr<Exchange> weak = exchange;
  exchange->stream->after_feed = [gate = _gate, weak](detail::IncomingStream&) {
    // A complete head, or a stream that ended or failed (a malformed head is answered), gets
    // its request thread; until then the link holds none.
    auto exchange = weak.lock();
    if (!exchange) return;
    RequestIO& request_io = *exchange->request_io;
    if (!head_complete(request_io) && !request_io.closed()) return;
    with_server(gate, [&](HttpServer& server) {
      server.head_arrived(*exchange);
      server.dispatch(exchange);
    });
  };
  std::shared_ptr<rns::Channel> channel = link->get_channel();
  detail::open_reader(channel, exchange->stream);
  exchange->writer = rns::Buffer::create_writer(0, channel);
  {
    rns::MutexLock lock(exchange->mutex);
    exchange->deadline =
        _watchdog->schedule(Watchdog::after(_request_timeout), [this, weak] {
          if (auto exchange = weak.lock()) request_timed_out(exchange);
        });
  }
  // The closed handler reaches this server only through the gate: the server may be gone by
  // then. It holds the exchange, with the incoming stream and the writer, for as long as the
  // link keeps it: the response stream is never ended by the server (a writer that goes away
  // would send its end).
  link->set_link_closed_callback([gate = _gate, exchange](const std::shared_ptr<rns::Link>& closed) {
    log_line("Closed: " + closed->str());
    // First, so that the end of the input below starts no request thread for this link.
    with_server(gate, [&](HttpServer& server) { server.forget(*exchange); });
    detail::end_stream_input(*exchange->stream, "link closed");
  });
}

void HttpServer::on_reader_ready(std::size_t ready, rns::RawChannelReader& reader,
                                 RequestIO& request_io) {
  detail::feed_block(ready, reader, request_io);
}

void HttpServer::on_link_closed(const std::shared_ptr<rns::Link>& link) {
  log_line("Closed: " + link->str());
}

void HttpServer::dispatch(const std::shared_ptr<Exchange>& exchange) {
  {
    rns::MutexLock lock(exchange->mutex);
    if (exchange->dispatched || exchange->closed) return;
    exchange->dispatched = true;
  }
  start_request_thread(exchange);
}

void HttpServer::head_arrived(Exchange& exchange) {
  rns::MutexLock lock(exchange.mutex);
  if (exchange.deadline == 0) return;
  _watchdog->cancel(exchange.deadline);
  exchange.deadline = 0;
}

void HttpServer::request_timed_out(const std::shared_ptr<Exchange>& exchange) {
  {
    rns::MutexLock lock(exchange->mutex);
    if (exchange->deadline == 0 || exchange->closed) return;
    exchange->deadline = 0;
    // The head may have completed just now, its observer not having run yet.
    if (head_complete(*exchange->request_io)) return;
    exchange->timed_out = true;
  }
  // Ends a wait for the head; the request thread (started now if the link sent nothing)
  // finds no request and answers the time-out. Nothing here blocks the watchdog.
  exchange->request_io->fail(std::make_exception_ptr(std::runtime_error("Request timeout")));
  dispatch(exchange);
}

void HttpServer::forget(Exchange& exchange) {
  {
    rns::MutexLock lock(exchange.mutex);
    exchange.closed = true;
    if (exchange.deadline != 0) {
      _watchdog->cancel(exchange.deadline);
      exchange.deadline = 0;
    }
  }
  rns::MutexLock lock(_links_mutex);
  --_link_count;
}

void HttpServer::start_request_thread(const std::shared_ptr<Exchange>& exchange) {
  std::shared_ptr<rns::Link> link = exchange->link.lock();
  if (!link) return;  // closed: nobody to answer
  std::list<std::weak_ptr<RequestIO>>::iterator request;
  {
    rns::MutexLock lock(_requests_mutex);
    request = _requests.insert(_requests.end(), exchange->request_io);
  }
  try {
    _request_threads->run([this, link, exchange, request] {
      serve_request(link, *exchange);
      rns::MutexLock lock(_requests_mutex);
      _requests.erase(request);
    });
  } catch (const std::system_error& error) {
    {
      rns::MutexLock lock(_requests_mutex);
      _requests.erase(request);
    }
    // Out of threads: this link is refused, and its later blocks go to a closed stream.
    exchange->request_io->close();
    link->teardown();
    log_line("Refused: " + exchange->name + ": cannot start a request thread: " + error.what());
  }
}

void HttpServer::serve_request(const std::shared_ptr<rns::Link>& link, Exchange& exchange) {
  detail::StreamWriter stream_writer(exchange.writer);
  try {
    handle_request(link, *exchange.request_io, stream_writer);
  } catch (...) {
    detail::report_thread_error("request " + link->str(), std::current_exception());
  }
  bool timed_out;
  {
    rns::MutexLock lock(exchange.mutex);
    timed_out = exchange.timed_out;
  }
  // A head that completed in the same instant was answered by handle_request.
  if (timed_out && !head_complete(*exchange.request_io)) {
    log_line("Request timeout: " + exchange.name);
    refuse(link, *exchange.request_io, stream_writer, 408);
  }
}

std::optional<HttpServer::HandlerMatch> HttpServer::get_handler(RequestIO& request_io) {
  std::string method = request_io.method();
  std::optional<std::string> path = request_io.url().path;
  if (!path) return std::nullopt;
  for (const Route& route : _handlers) {
    if (route.method == method && route.pattern == *path) {
      return HandlerMatch{route.handler, route.param_specs, *path};
    }
  }
  for (const Route& route : _handlers) {
    if (route.method == method && match_pattern(route.pattern, *path)) {
      return HandlerMatch{route.handler, route.param_specs, route.pattern};
    }
  }
  if (_default_handler) return HandlerMatch{_default_handler, ParamSpec{}, *path};
  return std::nullopt;
}

void HttpServer::handle_request(const std::shared_ptr<rns::Link>& link, RequestIO& request_io,
                                Writer& writer) {
  std::string method = request_io.method();
  const URL url = request_io.url();
  std::optional<std::string> path = url.path;
  if (method.empty()) {
    // The head never completed. Malformed or over a limit: answered. Otherwise the link or the
    // stream ended first, and there is no one to answer and nothing to log.
    if (std::optional<ParseFailure> failure = request_io.parse_failure()) {
      log_line(link->str() + " BAD REQUEST " + std::to_string(failure->status) + " (" +
               logged(failure->reason) + ")");
      refuse(link, request_io, writer, failure->status);
    }
    return;
  }

  const std::string prefix = link->str() + " " + method + " " + path_text(path);
  log_line(prefix);
  // Only a target in origin form ("/path?query") names a route.
  if (url.schema || !path || path->empty() || path->front() != '/') {
    log_line(prefix + " 400");
    refuse(link, request_io, writer, 400);
    return;
  }

  std::optional<HandlerMatch> match = get_handler(request_io);
  if (!match) {
    request_io.close();
    send_answer(writer, 404, "Not Found");
    log_line(prefix + " 404");
    return;
  }
  auto& [handler, param_specs, pattern] = *match;
  Response response(200);

  Params params;
  try {
    params = extract_params(pattern, *path, param_specs);
  } catch (const std::invalid_argument&) {
    request_io.close();
    send_answer(writer, 400, "Bad Request");
    log_line(prefix + " 400");
    return;
  }

  try {
    HandlerResult result = handler(request_io, response, params);
    request_io.close();
    if (std::holds_alternative<std::monostate>(result)) {
      response.sendto(writer);
    } else {
      // The generator runs to its end before the response goes out, from a thread of its own.
      std::thread sendto_thread;
      if (auto* async_gen = std::get_if<AsyncGenerator>(&result)) {
        consume_async_generator(std::move(*async_gen));
      } else {
        consume_generator(std::move(std::get<Generator>(result)));
      }
      sendto_thread = std::thread([&response, &writer, &link] {
        try {
          response.sendto(writer);
        } catch (...) {
          detail::report_thread_error("sendto " + link->str(), std::current_exception());
        }
      });
      sendto_thread.join();
    }
    log_line(prefix + " " + std::to_string(response.status()));
  } catch (const std::exception& error) {
    if (std::optional<ParseFailure> failure = request_io.parse_failure()) {
      // The handler failed on a malformed body: the peer's fault, answered as such.
      log_line(prefix + " " + std::to_string(failure->status));
      refuse(link, request_io, writer, failure->status);
      return;
    }
    request_io.close();
    send_answer(writer, 500, error.what());
    log_line(prefix + " 500");
    throw;
  }
}

}  // namespace plovix
