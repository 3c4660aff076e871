#include "rns/rpc.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "rns/crypto.h"
#include "rns/log.h"
#include "rns/msgpack.h"

namespace rns {

namespace {

using Socket = asio::generic::stream_protocol::socket;

constexpr std::string_view kChallenge = "#CHALLENGE#";
constexpr std::string_view kWelcome = "#WELCOME#";
constexpr std::string_view kFailure = "#FAILURE#";
constexpr size_t kMessageLength = 20;
constexpr size_t kMaxMessage = 1 << 20;

std::string hmac(const char* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                sizeof(out), &length) == nullptr) {
    throw std::runtime_error(std::string("HMAC-") + digest + " is not available");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

// One message of Python's multiprocessing.connection: signed 32-bit length, or -1 and a
// 64-bit length, then the bytes.
asio::awaitable<std::string> read_message(Socket& socket) {
  unsigned char header[4];
  co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
  int64_t length = static_cast<int32_t>(uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                                        uint32_t{header[2]} << 8 | uint32_t{header[3]});
  if (length == -1) {
    unsigned char wide[8];
    co_await asio::async_read(socket, asio::buffer(wide), asio::use_awaitable);
    uint64_t n = 0;
    for (unsigned char b : wide) n = n << 8 | b;
    length = n > kMaxMessage ? -2 : static_cast<int64_t>(n);
  }
  if (length < 0 || static_cast<uint64_t>(length) > kMaxMessage) {
    throw std::runtime_error("bad RPC message length");
  }
  std::string body(static_cast<size_t>(length), '\0');
  co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

asio::awaitable<void> write_message(Socket& socket, std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  out += body;
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
}

std::string as_bytes(const msgpack::Value* value) {
  if (value == nullptr) return {};
  if (value->is_bin()) return value->as_bin();
  if (value->is_str()) return value->as_str();
  return {};
}

}  // namespace

asio::generic::stream_protocol::endpoint RpcServer::unix_address(const std::string& instance_name) {
  return asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(
      std::string(1, '\0') + "rns/" + instance_name + "/rpc"));
}

asio::generic::stream_protocol::endpoint RpcServer::tcp_address(uint16_t port) {
  return asio::generic::stream_protocol::endpoint(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

std::string RpcServer::challenge_response(std::string_view authkey, std::string_view challenge) {
  // "{name}payload": a named digest over the whole challenge, prefixed with its name.
  if (!challenge.empty() && challenge.front() == '{') {
    size_t end = challenge.find('}');
    if (end != std::string_view::npos && end > 1) {
      std::string name(challenge.substr(1, end - 1));
      return "{" + name + "}" + hmac(name.c_str(), authkey, challenge);
    }
  }
  return hmac("MD5", authkey, challenge);
}

RpcServer::RpcServer(asio::generic::stream_protocol::endpoint address, std::string authkey,
                     Handlers handlers)
    : _address(std::move(address)),
      _authkey(std::move(authkey)),
      _handlers(std::move(handlers)),
      _acceptor(_io) {}

RpcServer::~RpcServer() {
  _stopping = true;
  _io.stop();
  if (_thread.joinable()) _thread.join();
}

void RpcServer::start() {
  asio::error_code ec;
  _acceptor.open(_address.protocol(), ec);
  if (!ec && _address.protocol().family() != AF_UNIX) {
    _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) _acceptor.bind(_address, ec);
  if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    _acceptor.close(ignored);
    throw std::runtime_error("Could not bind the RPC socket: " + ec.message());
  }
  serve();
  _thread = std::thread([this] {
    for (;;) {
      try {
        _io.run();
        return;
      } catch (const std::exception& e) {
        log(std::string("Error on the RPC thread: ") + e.what(), LOG_ERROR);
      }
    }
  });
}

void RpcServer::serve() {
  _acceptor.async_accept([this](const asio::error_code& ec, Socket socket) {
    if (_stopping) return;
    if (!ec) {
      auto client = std::make_shared<Socket>(std::move(socket));
      asio::co_spawn(
          _io,
          [this, client]() -> asio::awaitable<void> {
            // A client that stalls is cut off.
            asio::steady_timer deadline(_io, std::chrono::seconds(CLIENT_TIMEOUT_SECONDS));
            deadline.async_wait([client](const asio::error_code& e) {
              if (!e) {
                asio::error_code ignored;
                client->close(ignored);
              }
            });
            try {
              co_await session(*client);
            } catch (const std::exception& e) {
              log(std::string("An error occurred while handling RPC call from local client: ") +
                      e.what(),
                  LOG_DEBUG);
            }
            deadline.cancel();
            asio::error_code ignored;
            client->close(ignored);
          },
          asio::detached);
    }
    serve();
  });
}

asio::awaitable<void> RpcServer::session(Socket& socket) {
  // Our challenge first, then the client's, as Python's Listener.accept does.
  const std::string challenge = crypto::random_bytes(kMessageLength);
  co_await write_message(socket, std::string(kChallenge) + challenge);
  const std::string answer = co_await read_message(socket);
  if (answer != challenge_response(_authkey, challenge)) {
    co_await write_message(socket, kFailure);
    throw std::runtime_error("RPC client failed authentication");
  }
  co_await write_message(socket, kWelcome);

  const std::string theirs = co_await read_message(socket);
  if (theirs.compare(0, kChallenge.size(), kChallenge) != 0) {
    throw std::runtime_error("RPC client sent no challenge");
  }
  co_await write_message(socket,
                         challenge_response(_authkey, std::string_view(theirs).substr(kChallenge.size())));
  if (co_await read_message(socket) != kWelcome) throw std::runtime_error("RPC client refused us");

  std::optional<msgpack::Value> call = msgpack::unpack(co_await read_message(socket));
  if (!call || !call->is_map()) throw std::runtime_error("RPC call is not a map");
  const std::string hash = as_bytes(call->find("destination_hash"));
  const msgpack::Value* get = call->find("get");
  const msgpack::Value* data = call->find("destination_data");
  std::optional<msgpack::Value> reply;
  if (get != nullptr && get->is_str() && get->as_str() == "first_hop_timeout" &&
      _handlers.first_hop_timeout) {
    reply = msgpack::Value::float64(_handlers.first_hop_timeout(hash));
  } else if (data != nullptr && data->is_str() && _handlers.destination_data) {
    reply = msgpack::Value::boolean(_handlers.destination_data(data->as_str(), hash));
  }
  if (!reply) {
    log("Unsupported RPC call from a local client", LOG_DEBUG);
    co_return;  // closed without a reply, as the reference does for calls it does not know
  }
  co_await write_message(socket, msgpack::pack(*reply));
}

}  // namespace rns
