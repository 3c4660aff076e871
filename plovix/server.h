// HTTP/1.1 server over RNS.
//
// HttpServer owns an inbound Reticulum destination named "HTTP" with the port as its one
// aspect, accepts links to it and answers one HTTP/1.1 request per link: the request arrives
// on buffered stream 0 of the link's channel, is routed by method and path to a handler, and
// the handler's response goes back on stream 0 of the same link.
//
//   plovix::HttpServer server(8080);
//   server.add_handler("/users/{id:int}", [](plovix::RequestIO&, plovix::Response& response,
//                                            const plovix::Params& params) {
//     response.set_body("user " + std::to_string(std::get<long long>(params.at("id"))));
//   });
//   plovix::run(server.start());
//   std::cout << server.destination_hash().value() << "\n";
//
// Routes: an exact (method, path) key wins; otherwise the first registered pattern of the
// request's method that fits; otherwise the default handler; otherwise 404. A parameter that
// does not convert is answered 400, a handler that throws 500 with the error's text as body.
//
// Log lines on standard output, one per event: "Connected: <link>", "Closed: <link>",
// "<link> METHOD PATH" when a request was read, and the same followed by " <status>" after
// the answer (404, 400 and 500 included).
//
// Bounds: at most `max_links` links are open at once (kMaxLinks by default); a link beyond
// them is torn down at once and logged as "Refused: <link>: ...". A link whose request head is
// not complete `request_timeout` seconds after it was established is answered 408 Request
// Timeout (when nothing was sent on it), logged as "Request timeout: <link>" and torn down.
//
// Threads: the stack's callback threads run on_link_established, the link-closed handler and
// the stream-ready callback (which feeds the request parser). A link gets a request thread,
// running handle_request, when its request head is complete or its stream has ended or failed:
// an idle link, or one whose head is still arriving, holds no thread. Request threads are
// reused: one that has answered its link waits a while (ThreadCache::kIdleTimeout seconds) for
// the next link, and at most ThreadCache::kMaxIdleThreads wait so; every running request still
// has a thread to itself. A thread that cannot be started refuses its link ("Refused: <link>:
// ..."). A handler that returns a generator gets one sender thread more. One watchdog thread
// keeps the request time-outs. Request threads are joined when the server is destroyed:
// streams still waiting for a request are closed first, so that only handlers still at work
// are waited for, and idle request threads end at once.
//
// Thread safety: register routes and the default handler before start(); start(), stop() and
// the accessors are called from one thread. The stack's threads and the request threads only
// read the route table.
#ifndef PLOVIX_SERVER_H_
#define PLOVIX_SERVER_H_

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "plovix/async.h"
#include "plovix/http.h"
#include "plovix/routes.h"
#include "plovix/watchdog.h"

#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace rns {
class Destination;
class Identity;
class Link;
class RawChannelReader;
class RawChannelWriter;
class Transport;
}  // namespace rns

namespace plovix {

namespace detail {
class ThreadCache;
}  // namespace detail

// HTTP/1.1 server using RNS for transport.
class HttpServer {
 public:
  // The default bound of concurrent links.
  static constexpr std::size_t kMaxLinks = 1024;

  // A route match: the handler, its parameter specification and the pattern its parameters
  // are extracted with.
  using HandlerMatch = std::tuple<HandlerType, ParamSpec, std::string>;

  // Does no work. An empty or absent `identity_path` means _default_identity_path().
  // `transport` chooses the Reticulum instance; nullptr means the process's default instance,
  // looked up at start(). `request_timeout` bounds, in seconds, the time from a link's
  // establishment to its complete request head; `max_links` the links open at once.
  // REQUIRES: max_links >= 1.
  explicit HttpServer(int port, std::optional<std::string> identity_path = std::nullopt,
                      double request_timeout = 60.0, double read_timeout = 30.0,
                      rns::Transport* transport = nullptr, std::size_t max_links = kMaxLinks);
  // Closes the request streams of links still waiting for a request, then joins every request
  // thread. Links themselves stay as they are.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Get default identity path: $HOME/.plovix/identity.
  static std::string _default_identity_path();

  // Load existing identity or create new one. A file that exists but holds no identity throws
  // std::runtime_error and is left as it is; a new identity's file gets mode 0600 and a
  // directory created for it mode 0700.
  std::shared_ptr<rns::Identity> _load_or_create_identity();

  // Decorator to register a handler for a path and method:
  //   auto handler = server.route("/api/data")([](RequestIO&, Response& r) { r.set_body("OK"); });
  //   server.route("/api/data", "POST")(other_handler);
  // The decorator registers its argument and returns it unchanged. A bad placeholder throws
  // std::invalid_argument and registers nothing.
  auto route(std::string path, std::string method = "GET") {
    return [this, path = std::move(path), method = std::move(method)](auto handler) {
      add_handler(path, handler, method);
      return handler;
    };
  }

  // Add a handler for a path and method. The method is upper-cased, the path kept as given;
  // registering a key again replaces its handler and keeps its place in the order.
  // `handler` is anything make_handler() accepts.
  template <typename F>
  void add_handler(const std::string& path, F handler, const std::string& method = "GET") {
    add_route(path, make_handler(std::move(handler)), method);
  }

  // Set a default handler for all requests (replacing an earlier one).
  template <typename F>
  void set_default_handler(F handler) {
    _default_handler = make_handler(std::move(handler));
  }

  // Start the HTTP server: loads or creates the identity, makes and registers the destination,
  // accepts links and announces once. Never suspends; errors propagate.
  Task<void> start();
  // Stop the HTTP server: refuses new links. Established links go on being served.
  Task<void> stop();

  // Handle incoming link (called by the stack on the link's callback thread): refuses it
  // beyond max_links, else logs it, opens its request stream and starts its request time-out.
  void on_link_established(const std::shared_ptr<rns::Link>& link);
  // Handle incoming data on reader: a count of 0 closes the reader and the request stream;
  // otherwise reads `ready` bytes and feeds them to the request stream, which may block.
  // REQUIRES: the caller holds the stream lock of `request_io`.
  void on_reader_ready(std::size_t ready, rns::RawChannelReader& reader, RequestIO& request_io);
  // Handle link close.
  void on_link_closed(const std::shared_ptr<rns::Link>& link);

  // Find handler for request. Returns nullopt if no handler found. Waits for the header block.
  std::optional<HandlerMatch> get_handler(RequestIO& request_io);

  // Handle incoming HTTP request (the link's request thread): dispatches, answers on `writer`
  // and logs. A handler's exception is answered 500 and then reported on standard error.
  void handle_request(const std::shared_ptr<rns::Link>& link, RequestIO& request_io,
                      Writer& writer);

  // Get the server port.
  int port() const { return _port; }
  // Get the server destination hash as hex string; nullopt before the first start().
  std::optional<std::string> destination_hash() const;
  // Check if server is running.
  bool is_running() const { return _running.load(); }

  const std::string& identity_path() const { return _identity_path; }
  double request_timeout() const { return _request_timeout; }
  double read_timeout() const { return _read_timeout; }
  std::size_t max_links() const { return _max_links; }
  // Links established and not closed yet (refused ones not counted).
  std::size_t link_count() const EXCLUDES(_links_mutex);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    HandlerType handler;
    ParamSpec param_specs;
  };
  // Lets the destination's link-established callback reach this server only while it lives:
  // the destructor closes the gate and waits for callbacks already inside.
  struct CallbackGate {
    rns::Mutex mutex;  // guards the fields below
    rns::CondVar idle;  // signalled when a callback leaves the server
    HttpServer* server GUARDED_BY(mutex) = nullptr;  // nullptr once closed
    int active GUARDED_BY(mutex) = 0;                // callbacks inside the server
  };

  // One established link: its request stream, its response writer and where it stands.
  struct Exchange;

  // Runs `action(server)` while the server behind `gate` lives; does nothing once it is gone.
  template <typename F>
  static void with_server(const std::shared_ptr<CallbackGate>& gate, F&& action);

  void add_route(const std::string& path, HandlerType handler, const std::string& method);
  rns::Transport* transport() const;
  // Starts the request thread of `exchange` unless it has one (or was answered already);
  // a thread that cannot be started refuses the link.
  void dispatch(const std::shared_ptr<Exchange>& exchange);
  // The request head is complete (or the stream ended): its time-out ends.
  void head_arrived(Exchange& exchange);
  // The watchdog's action when a request head did not arrive in time: fails the request
  // stream, and the request thread answers 408.
  void request_timed_out(const std::shared_ptr<Exchange>& exchange);
  // The link closed: it no longer counts, its time-out ends.
  void forget(Exchange& exchange) EXCLUDES(_links_mutex);
  // Hands `exchange` to a request thread; a thread that cannot be started refuses the link.
  void start_request_thread(const std::shared_ptr<Exchange>& exchange) EXCLUDES(_requests_mutex);
  // The request thread's work: handle_request, or the 408 answer of a request timed out.
  void serve_request(const std::shared_ptr<rns::Link>& link, Exchange& exchange);

  // Constant after construction.
  const int _port;
  const std::string _identity_path;
  const double _request_timeout;
  const double _read_timeout;
  rns::Transport* const _transport;
  const std::size_t _max_links;

  const std::shared_ptr<CallbackGate> _gate = std::make_shared<CallbackGate>();

  // Set by start() and stop() on the caller's thread.
  std::shared_ptr<rns::Destination> _destination;
  std::atomic<bool> _running = false;  // read by is_running() from any thread

  // Registered before start(); only read afterwards, so no lock.
  std::vector<Route> _handlers;
  HandlerType _default_handler;

  // Keeps the request time-outs; reset first thing in the destructor, so that no action runs
  // on a server being destroyed.
  std::unique_ptr<Watchdog> _watchdog = std::make_unique<Watchdog>();

  mutable rns::Mutex _links_mutex;  // guards _link_count
  std::size_t _link_count GUARDED_BY(_links_mutex) = 0;

  // Runs the requests; reset in the destructor, after the request streams are closed.
  std::unique_ptr<detail::ThreadCache> _request_threads;

  // Guards _requests; never held together with _links_mutex or an exchange's lock.
  rns::Mutex _requests_mutex;
  // The request streams of the requests handed to a request thread and not done yet, for the
  // destructor to close.
  std::list<std::weak_ptr<RequestIO>> _requests GUARDED_BY(_requests_mutex);
};

}  // namespace plovix

#endif  // PLOVIX_SERVER_H_
