#include "plovix/client.h"

#include <utility>

#include "plovix/event.h"
#include "plovix/identity_file.h"
#include "plovix/stream.h"
#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/known_destinations.h"
#include "rns/link.h"
#include "rns/transport.h"

namespace plovix {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string bytes_fromhex(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    if (i >= text.size()) break;
    int high = hex_digit(text[i]);
    int low = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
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
  stack->path_request(_destination_hash);
  if (!stack->knows_path(_destination_hash) &&
      !stack->wait_for_path(_destination_hash, _connect_timeout)) {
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
  _link = rns::Link::create(
      destination, [connected](const std::shared_ptr<rns::Link>&) { connected->set(); },
      [link_streams](const std::shared_ptr<rns::Link>&) { link_streams->close_all(); }, stack);
  _link_streams = link_streams;
  if (!connected->wait(_connect_timeout)) {
    close_link();
    throw TransportError("Connection timeout");
  }
  co_return;
}

Task<std::shared_ptr<ResponseIO>> HttpClient::request(std::string path, std::string method,
                                                      HeaderList headers, Body body) {
  if (!_link) co_await connect();
  if (!_link) throw TransportError("Not connected");
  std::optional<std::string> host;
  for (const auto& [name, value] : headers) {
    if (name == "host") host = value;  // the last one, as a map keeps it
  }
  if (!host) host = rns::hex(_destination_hash);
  URL url{.host = *host, .path = std::move(path)};
  Request request(method, std::move(url), headers, std::move(body));
  co_return co_await _send_request(std::move(request));
}

Task<std::shared_ptr<ResponseIO>> HttpClient::_send_request(Request request) {
  if (!_link) throw TransportError("Not connected");
  std::shared_ptr<rns::Channel> channel = _link->get_channel();
  detail::StreamWriter writer(rns::Buffer::create_writer(0, channel));
  auto response_io = std::make_shared<ResponseIO>();
  auto stream = std::make_shared<detail::IncomingStream>();
  stream->message = response_io;
  detail::open_reader(channel, stream);
  _link_streams->add(stream);
  request.sendto(writer);
  writer.close();
  // The caller's handle owns the whole incoming stream: its reader delivers for as long as
  // the response is held.
  co_return std::shared_ptr<ResponseIO>(stream, response_io.get());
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
  if (auto link_streams = std::exchange(_link_streams, nullptr)) link_streams->forget_all();
  if (std::shared_ptr<rns::Link> link = std::exchange(_link, nullptr)) link->teardown();
}

Task<HttpClient::Scope> HttpClient::scoped() {
  co_await connect();
  co_return Scope(*this);
}

}  // namespace plovix
