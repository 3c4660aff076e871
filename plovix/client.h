// HTTP/1.1 client over RNS.
//
// HttpClient speaks to one server destination, given by its destination hash and port: it
// finds a path, recalls the server's identity, opens a link and writes a request on buffered
// stream 0 of that link. A server answers one request per link, so a request on a link that
// has carried one already opens a fresh link first. A request returns a ResponseIO at once;
// its status, headers and body fill as the response arrives.
//
// Links and responses: the client holds its current link; each returned response holds the
// link it arrives on. A link replaced by a fresh one is torn down as soon as its response is
// complete or dropped, so a response is never cut while its caller still reads it.
//
//   plovix::HttpClient client("b99425e335ed140f72bebdbebcd4db9b", 8080);
//   auto body = plovix::run([&]() -> plovix::Task<std::string> {
//     auto scope = co_await client.scoped();          // connects; closes when it ends
//     auto response = co_await client.get("/");
//     co_return response->readall();
//   }());
//
// The asynchronous operations never suspend on the event loop: connect() blocks the calling
// thread for its two waits (a path, then the link, each at most connect_timeout seconds);
// request() blocks while the request is written. Reads of a returned response block the
// reading thread. The status line must arrive within request_timeout seconds of the written
// request, and after it no wait for further response bytes may last read_timeout seconds (a
// transfer that keeps moving never times out, nor does one held back by a reader that does
// not read); otherwise the response fails and its reads throw TransportError "Timeout waiting
// for response" or "Timeout reading response" once they have drained what arrived.
//
// Thread safety: one client is used by one thread at a time. The stack's threads feed the
// returned responses.
#ifndef PLOVIX_CLIENT_H_
#define PLOVIX_CLIENT_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "plovix/async.h"
#include "plovix/http.h"

namespace rns {
class Identity;
class Link;
class Transport;
}  // namespace rns

namespace plovix {

namespace detail {
class ClientLink;
}  // namespace detail

// Exception raised for transport errors. The client raises it with one of these messages:
// "Timeout waiting for path to server", "Could not recall server identity",
// "Connection timeout", "Not connected"; the reads of a response with "Timeout waiting for
// response" and "Timeout reading response".
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A destination hash given as bytes rather than as hexadecimal text.
struct HashBytes {
  std::string bytes;
};

// HTTP/1.1 client using RNS for transport.
class HttpClient {
 public:
  // `destination_hash` is hexadecimal text: two digits per byte, either case, ASCII
  // whitespace between byte pairs skipped; anything else throws std::invalid_argument
  // ("non-hexadecimal number found in fromhex() arg at position N"). Its length is not
  // checked. An empty or absent `identity_path` means $HOME/.plovix/identity. `transport`
  // chooses the Reticulum instance; nullptr means the process's default one.
  // Nothing is read and nothing is sent.
  HttpClient(std::string_view destination_hash, int port,
             std::optional<std::string> identity_path = std::nullopt,
             double connect_timeout = 30.0, double request_timeout = 60.0,
             double read_timeout = 30.0, rns::Transport* transport = nullptr);
  // The same with the hash as bytes, stored unchanged.
  HttpClient(HashBytes destination_hash, int port,
             std::optional<std::string> identity_path = std::nullopt,
             double connect_timeout = 30.0, double request_timeout = 60.0,
             double read_timeout = 30.0, rns::Transport* transport = nullptr);
  // Tears down the link if one is held.
  ~HttpClient();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Get default identity path.
  static std::string _default_identity_path();
  // Load existing identity or create new one: only once, at the first call; later calls give
  // the identity held since.
  std::shared_ptr<rns::Identity> _load_or_create_identity();

  // Connect to the server: sends one path request and, when no path is known, waits for one;
  // recalls the server's identity, opens a link and waits for it. Throws TransportError
  // "Timeout waiting for path to server", "Could not recall server identity" or "Connection
  // timeout" (the link torn down). A link held already is replaced, not torn down.
  Task<void> connect();

  // Send an HTTP request. The whole request is checked first, before any link is opened:
  // a `path` that is neither empty (sent as "/") nor starts with "/", a method that is not an
  // HTTP token, text outside ASCII or a control character in the method, the path or a header
  // throw std::invalid_argument (UnicodeEncodeError for non-ASCII) and nothing is sent.
  // Then connects when no link is held, or when the link held has carried a request already
  // or has closed (that link is torn down once its response is complete or dropped). The
  // "host" header of `headers` (exactly that lower-case name) becomes the URL's host, else
  // the destination hash in lower-case hex. Returns the response stream as soon as the
  // request is written; dropping it ends its stream. Throws TransportError "Not connected"
  // when no link could be had, and what connect() throws.
  Task<std::shared_ptr<ResponseIO>> request(std::string path, std::string method = "GET",
                                            HeaderList headers = {}, Body body = {});
  // Send request and wait for response: writes `request` on a fresh stream-0 writer of the
  // link held, with a fresh reader feeding the returned ResponseIO, and closes the writer.
  // The link then counts as used.
  Task<std::shared_ptr<ResponseIO>> _send_request(Request request);

  // Send GET request.
  Task<std::shared_ptr<ResponseIO>> get(std::string path, HeaderList headers = {});
  // Send POST request.
  Task<std::shared_ptr<ResponseIO>> post(std::string path, Body body = {},
                                         HeaderList headers = {});
  // Send PUT request.
  Task<std::shared_ptr<ResponseIO>> put(std::string path, Body body = {},
                                        HeaderList headers = {});
  // Send DELETE request.
  Task<std::shared_ptr<ResponseIO>> delete_(std::string path, HeaderList headers = {});

  // Close the connection: tears the link down, if one is held. Responses already returned
  // are not touched (what reached them stays readable).
  Task<void> close();

  // Check if client is connected: a link is held (whether it is still open is not asked).
  bool is_connected() const { return _link != nullptr; }

  const std::string& destination_hash() const { return _destination_hash; }
  int port() const { return _port; }
  const std::string& identity_path() const { return _identity_path; }
  double connect_timeout() const { return _connect_timeout; }
  double request_timeout() const { return _request_timeout; }
  double read_timeout() const { return _read_timeout; }

  // The asynchronous context: `auto scope = co_await client.scoped();` connects (always, also
  // with a link held) and closes the client when the scope ends, by an exception too.
  class Scope {
   public:
    explicit Scope(HttpClient& client) : _client(&client) {}
    Scope(Scope&& other) noexcept : _client(std::exchange(other._client, nullptr)) {}
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
      if (_client) _client->close_link();
    }
    HttpClient& client() const { return *_client; }

   private:
    HttpClient* _client;
  };
  Task<Scope> scoped();

 private:
  rns::Transport* transport() const;
  void close_link();
  // Lets go of the link held: torn down now if its response is complete or gone, else once
  // the response is complete or dropped.
  void retire_link();

  // Constant after construction.
  const std::string _destination_hash;
  const int _port;
  const std::string _identity_path;
  const double _connect_timeout;
  const double _request_timeout;
  const double _read_timeout;
  rns::Transport* const _transport;

  std::shared_ptr<rns::Identity> _identity;
  // The current link, shared with the responses that arrive on it.
  std::shared_ptr<detail::ClientLink> _link;
};

// Python's bytes.fromhex(): two hex digits per byte, either case, ASCII whitespace allowed
// between byte pairs. Throws std::invalid_argument
// "non-hexadecimal number found in fromhex() arg at position N".
std::string bytes_fromhex(std::string_view text);

}  // namespace plovix

#endif  // PLOVIX_CLIENT_H_
