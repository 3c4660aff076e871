// The shared-instance socket: how programs on one machine share one Reticulum instance.
//
// The first program binds the local socket of its instance name and becomes the shared
// instance (LocalServerInterface, "Shared Instance[rns/default]"); each program that attaches
// later is a LocalClientInterface on both ends ("LocalInterface[rns/default]"). Frames are
// HDLC as on TCP (no IFAC, no KISS); frames of 19 bytes or less are ignored and there is no
// upper bound besides a buffer limit of this stack's own.
//
//   LocalEndpoint where = LocalEndpoint::unix_socket("default");   // \0rns/default
//   auto server = std::make_shared<LocalServerInterface>(io, where);
//   server->start();                           // throws std::runtime_error when in use
//   auto client = std::make_shared<LocalClientInterface>(io, where);
//   client->start();                           // connects; reconnects every 8 s when lost
//
// Sockets (Linux): an abstract AF_UNIX stream socket named "\0rns/<instance name>" (no
// trailing NUL), or TCP 127.0.0.1:<shared_instance_port> when the config asks for tcp.
// The write queue (bounded: write_queue_limit()), the batched write, the read loop and the
// teardown are the stream-socket base's (stream_socket.h), shared with the TCP interfaces.
//
// Thread safety: as Interface.
#ifndef RNS_INTERFACES_LOCAL_H_
#define RNS_INTERFACES_LOCAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "rns/interfaces/hdlc.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/stream_socket.h"

namespace rns {

// Where a shared instance listens.
struct LocalEndpoint {
  bool unix = true;
  std::string instance_name = "default";  // unix: the socket is \0rns/<instance_name>
  uint16_t port = 37428;                  // tcp: 127.0.0.1:<port>

  static LocalEndpoint unix_socket(std::string instance_name) {
    return LocalEndpoint{true, std::move(instance_name), 0};
  }
  static LocalEndpoint tcp(uint16_t port) { return LocalEndpoint{false, {}, port}; }

  // The socket address: "\0rns/<name>" or 127.0.0.1:<port>.
  asio::generic::stream_protocol::endpoint endpoint() const;
  // "rns/<name>" or the port number, as interface names show it.
  std::string label() const;
};

class LocalServerInterface;

// True for a shared instance's connection to one of its local clients (a LocalClientInterface
// spawned by a LocalServerInterface).
bool is_local_client_interface(const Interface& iface);
// True for a local client's own connection to its shared instance.
bool is_shared_instance_connection(const Interface& iface);

class LocalClientInterface final : public StreamSocketInterface<asio::generic::stream_protocol> {
 public:
  static constexpr std::size_t HW_MTU = 262144;
  static constexpr uint64_t BITRATE = 1'000'000'000;
  static constexpr double RECONNECT_WAIT = 8.0;
  // Bound of an unfinished frame (the reference has none).
  static constexpr std::size_t MAX_BUFFER = 4 * HW_MTU;

  // An initiator: the connection of a program to its shared instance. Reconnects every
  // `reconnect_wait` seconds after losing it (or failing to connect).
  LocalClientInterface(asio::io_context& io, LocalEndpoint where,
                       double reconnect_wait = RECONNECT_WAIT);
  ~LocalClientInterface() override;

  // "LocalInterface[rns/<name>]" or "LocalInterface[<port>]".
  std::string str() const override;
  // Initiators connect in the background; spawned ones start reading.
  void start() override;

  // One synchronous connection attempt with a short timeout, without creating an interface:
  // true when a shared instance accepts connections at `where`.
  static bool probe(const LocalEndpoint& where);

 private:
  friend class LocalServerInterface;
  struct Spawned {};
  LocalClientInterface(Spawned, asio::io_context& io, std::string label,
                       asio::generic::stream_protocol::socket socket);

  std::string frame(std::string_view packet) const override;
  void on_bytes(std::string_view data) override;
  void on_connection_lost(Loss loss, const std::string& reason) override;
  void connect();
  void schedule_reconnect();

  // Constant after construction.
  const LocalEndpoint _where;
  const std::string _label;
  const double _reconnect_wait;

  // Used only on the strand.
  bool _ever_connected = false;
  std::unique_ptr<hdlc::Deframer> _deframer;
};

class LocalServerInterface final : public Interface {
 public:
  using SpawnHandler = std::function<void(const std::shared_ptr<LocalClientInterface>& client)>;

  LocalServerInterface(asio::io_context& io, LocalEndpoint where);
  ~LocalServerInterface() override;

  // "Shared Instance[rns/<name>]" or "Shared Instance[<port>]".
  std::string str() const override;
  // Binds and listens. Throws std::runtime_error when the socket is in use (another shared
  // instance runs) or cannot be bound.
  void start() override;

  // Called on the I/O thread for each accepted client, before it reads; the client already
  // carries this server's handlers. Set before start().
  void set_spawn_handler(SpawnHandler handler) { _spawn = std::move(handler); }

  std::vector<std::shared_ptr<LocalClientInterface>> clients() const { return _clients.list(); }

 private:
  void process_outgoing(std::string) override {}
  void close_medium() override;
  void accept();

  // Constant after construction.
  const LocalEndpoint _where;

  // Used only on the strand.
  asio::basic_socket_acceptor<asio::generic::stream_protocol> _acceptor;
  SpawnHandler _spawn;

  // Any thread.
  SpawnedInterfaces<LocalClientInterface> _clients;
};

}  // namespace rns

#endif  // RNS_INTERFACES_LOCAL_H_
