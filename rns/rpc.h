// RpcServer: the shared instance's control socket, which the reference stack's local clients
// call (first-hop timeouts, "destination used" marks).
//
// The reference serves it with Python's multiprocessing.connection, so the wire is:
//   message   = length (4 bytes, big-endian, signed; -1 then 8 bytes for huge ones) || bytes
//   handshake = mutual HMAC challenge: the server sends "#CHALLENGE#" + 20 random bytes, the
//               client answers HMAC-MD5(authkey, those bytes), the server says "#WELCOME#" (or
//               "#FAILURE#" and closes); then the same with the roles swapped. A challenge that
//               names a digest ("#CHALLENGE#{sha256}...", Python 3.12) is answered with
//               "{sha256}" + HMAC-SHA256(authkey, everything after "#CHALLENGE#").
//   call      = one msgpack map, e.g. {"get": "first_hop_timeout", "destination_hash": bin16}
//   reply     = one msgpack value, then the server closes the connection.
// Supported calls: get first_hop_timeout (float), destination_data used / retain / unretain
// (bool). Anything else is closed without a reply, as the reference does for calls it does
// not know.
//
// authkey: the configured rpc_key, else SHA-256 of the stored transport identity's private key.
// Socket: abstract AF_UNIX "\0rns/<instance name>/rpc", or TCP 127.0.0.1:<instance_control_port>.
//
//   RpcServer rpc(RpcServer::unix_address("default"), authkey, handlers);
//   rpc.start();   // throws std::runtime_error when the socket cannot be bound
//
// Thread safety: the server runs on a thread of its own, one call at a time; the handlers are
// called there. start() and the destructor are called by the owner.
#ifndef RNS_RPC_H_
#define RNS_RPC_H_

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio.hpp>

namespace rns {

class RpcServer {
 public:
  struct Handlers {
    // Seconds a packet may take to reach the first hop towards the destination.
    std::function<double(std::string_view destination_hash)> first_hop_timeout;
    // "used", "retain" or "unretain" for a known destination; the reply.
    std::function<bool(std::string_view operation, std::string_view destination_hash)>
        destination_data;
  };

  // Seconds a client may take for each step of a call before it is dropped.
  static constexpr int CLIENT_TIMEOUT_SECONDS = 5;

  static asio::generic::stream_protocol::endpoint unix_address(const std::string& instance_name);
  static asio::generic::stream_protocol::endpoint tcp_address(uint16_t port);

  RpcServer(asio::generic::stream_protocol::endpoint address, std::string authkey,
            Handlers handlers);
  // Stops accepting and joins the thread.
  ~RpcServer();

  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Binds, listens and starts serving. Throws std::runtime_error when the socket is taken.
  void start();

  // The answer to a challenge (the bytes after "#CHALLENGE#"), as Python computes it.
  static std::string challenge_response(std::string_view authkey, std::string_view challenge);

 private:
  void serve();
  asio::awaitable<void> session(asio::generic::stream_protocol::socket& socket);

  const asio::generic::stream_protocol::endpoint _address;
  const std::string _authkey;
  const Handlers _handlers;

  asio::io_context _io;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> _acceptor;
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};

}  // namespace rns

#endif  // RNS_RPC_H_
