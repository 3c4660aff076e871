// Internal to rns (it includes Asio); not installed.
//
// The shared instance's control socket, which the reference stack's local clients and its tools
// (rnstatus, rnpath, rnprobe, rnid) call: RpcServer speaks the wire protocol, RpcResponder
// answers the calls from one instance's tables.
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
// Every call that decodes as a map gets a reply (nil for calls not served); a call that is not
// msgpack, or a client that fails the handshake or stalls, is closed without one.
//
// authkey: the configured rpc_key, else SHA-256 of the stored transport identity's private key.
// Socket: abstract AF_UNIX "\0rns/<instance name>/rpc", or TCP 127.0.0.1:<instance_control_port>.
//
//   RpcResponder responder(transport, known);
//   RpcServer rpc(RpcServer::unix_address("default"), authkey,
//                 [&](const msgpack::Value& call) { return responder.answer(call); });
//   rpc.start();   // throws std::runtime_error when the socket cannot be bound
#ifndef RNS_RPC_H_
#define RNS_RPC_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "rns/io_thread.h"
#include "rns/msgpack.h"

namespace rns {

class KnownDestinations;
class Transport;

// Thread safety: the server runs on a thread of its own, one call at a time; the handler is
// called there. start() and the destructor are called by the owner.
class RpcServer {
 public:
  // The reply to one decoded call.
  using Handler = std::function<msgpack::Value(const msgpack::Value& call)>;

  // Seconds a client may take for each step of a call before it is dropped.
  static constexpr int CLIENT_TIMEOUT_SECONDS = 5;

  static asio::generic::stream_protocol::endpoint unix_address(const std::string& instance_name);
  static asio::generic::stream_protocol::endpoint tcp_address(uint16_t port);

  // A server without a handler answers nil to every call.
  RpcServer(asio::generic::stream_protocol::endpoint address, std::string authkey,
            Handler handler);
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
  const Handler _handler;

  asio::io_context _io;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> _acceptor;
  std::atomic<bool> _stopping{false};
  std::optional<IoThread> _thread;  // from start()
};

// The answers of a shared instance, in the forms the reference's tools read (hashes as bin,
// names as str, times as float64 unix times, counts as int):
//   {"get": "interface_stats"}       {"interfaces": [per interface: name, short_name, hash,
//                                     type, status, mode, clients, bitrate, rxb, txb, rxs,
//                                     txs, ..., parent_interface_name/_hash when spawned],
//                                     "rxb", "txb", "rxs", "txs", "rss": nil}
//   {"get": "path_table", "max_hops": int | nil}
//                                    [{"hash", "timestamp", "via", "hops", "expires",
//                                      "interface"}], only paths of at most max_hops
//   {"get": "rate_table"}            [] (announce rates are not tracked here)
//   {"get": "next_hop", "destination_hash"}         bin16, nil when no path is known
//   {"get": "next_hop_if_name", "destination_hash"} the interface's name, "None" when unknown
//   {"get": "first_hop_timeout", "destination_hash"} float seconds
//   {"get": "link_count"}            links relayed for local clients (the link table)
//   {"get": "packet_rssi" | "packet_snr" | "packet_q"}  nil (no radio interfaces here)
//   {"get": "blackholed_identities"} {} ; {"get": "is_blackholed"} false
//   {"drop": "path", "destination_hash"}      true when a path was dropped
//   {"drop": "all_via", "destination_hash"}   how many paths through that next hop were dropped
//   {"drop": "announce_queues"}      nil (this stack queues no announces)
//   {"blackhole_identity": ...}      false: blackholing is not supported
//   {"unblackhole_identity": ...}    nil: the identity is not blackholed
//   {"destination_data": "used" | "retain" | "unretain", "destination_hash"}  bool
//   {"identity_data": "retain", "identity_hash"}  true when a known destination was retained
//   anything else                    nil
//
// Thread safety: answer() may be called from any thread; it uses only the thread-safe parts of
// Transport, KnownDestinations and the interfaces. Both must outlive the responder.
class RpcResponder {
 public:
  RpcResponder(Transport& transport, KnownDestinations& known);

  // The reply to one call (see the class comment).
  msgpack::Value answer(const msgpack::Value& call);

 private:
  msgpack::Value get(std::string_view what, const msgpack::Value& call);
  msgpack::Value drop(std::string_view what, const msgpack::Value& call);
  msgpack::Value interface_stats() const;
  msgpack::Value path_table(const msgpack::Value* max_hops) const;
  msgpack::Value next_hop(std::string_view destination_hash) const;
  msgpack::Value next_hop_if_name(std::string_view destination_hash) const;
  int64_t drop_all_via(std::string_view next_hop);

  Transport& _transport;
  KnownDestinations& _known;
};

}  // namespace rns

#endif  // RNS_RPC_H_
