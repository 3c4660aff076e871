// TCP interfaces with HDLC framing (or KISS), as the reference stack's TCPClientInterface and
// TCPServerInterface.
//
//   auto server = std::make_shared<rns::TCPServerInterface>(io, "Srv", "127.0.0.1", 4242);
//   server->set_inbound_handler(on_packet);          // inherited by every connection
//   server->set_spawn_handler([&](const std::shared_ptr<rns::TCPClientInterface>& c) {
//     transport.add_interface(c);                     // on the I/O thread, before c reads
//   });
//   server->start();                                  // binds now; throws if it cannot
//
//   auto client = std::make_shared<rns::TCPClientInterface>(io, "Peer", "127.0.0.1", 4242);
//   client->set_inbound_handler(on_packet);
//   client->start();                                  // connects in the background
//   client->wait_online(5.0);                         // the reference connects synchronously
//
// A client that initiated its connection reconnects after a failure or a close, every
// reconnect_wait seconds (5 s, as the reference), until max_reconnect_tries (none by default)
// is used up; then it is torn down (InterfaceEvent::TORN_DOWN). Connections accepted by a
// server are spawned client interfaces ("TCPInterface[Client on <name>/<ip>:<port>]") that
// never reconnect and are torn down when the peer closes.
//
// Sockets get TCP_NODELAY and, on Linux, TCP_USER_TIMEOUT 24 s, SO_KEEPALIVE, TCP_KEEPIDLE 5 s,
// TCP_KEEPINTVL 2 s, TCP_KEEPCNT 12 (45/10/9/5 for i2p_tunneled), as the reference sets them.
// A received frame is delivered when 19 < size <= HW_MTU + ifac_size (8192 + 16); garbage is
// dropped and the connection keeps working. The write queue (at most write_queue_limit() bytes;
// frames past it are dropped whole), the batched write (at most MAX_WRITE_BATCH bytes and one
// frame per write), the read loop and the teardown are the stream-socket base's
// (stream_socket.h), shared with the shared-instance interfaces.
//
// Thread safety: as Interface. spawned_interfaces() and clients() may be called from any thread.
#ifndef RNS_INTERFACES_TCP_H_
#define RNS_INTERFACES_TCP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/interfaces/hdlc.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/stream_socket.h"

namespace rns {

class TCPServerInterface;

class TCPClientInterface final : public StreamSocketInterface<asio::ip::tcp> {
 public:
  static constexpr uint64_t BITRATE_GUESS = 10'000'000;
  static constexpr std::size_t DEFAULT_IFAC_SIZE = 16;
  // The HW_MTU before it is optimised from the bitrate (the reference's TCPInterface.HW_MTU).
  static constexpr std::size_t HW_MTU = 262144;
  static constexpr double RECONNECT_WAIT = 5.0;
  static constexpr double INITIAL_CONNECT_TIMEOUT = 5.0;
  // TCP_USER_TIMEOUT in seconds (named apart from the socket option's macro).
  static constexpr int USER_TIMEOUT = 24;
  static constexpr int TCP_PROBE_AFTER = 5;
  static constexpr int TCP_PROBE_INTERVAL = 2;
  static constexpr int TCP_PROBES = 12;
  static constexpr int I2P_USER_TIMEOUT = 45;
  static constexpr int I2P_PROBE_AFTER = 10;
  static constexpr int I2P_PROBE_INTERVAL = 9;
  static constexpr int I2P_PROBES = 5;

  struct Options {
    bool kiss_framing = false;
    bool i2p_tunneled = false;
    // Reconnection attempts before the interface is torn down; none: retry for ever.
    std::optional<int> max_reconnect_tries;
    // A fixed HW_MTU (>= 500) instead of MTU autoconfiguration.
    std::optional<std::size_t> fixed_mtu;
    // Seconds between reconnection attempts, and the connect timeout. The reference's values;
    // tests may shorten them.
    double reconnect_wait = RECONNECT_WAIT;
    double connect_timeout = INITIAL_CONNECT_TIMEOUT;
  };

  // An initiating client for target_host:target_port. Throws std::invalid_argument when
  // options.fixed_mtu is below 500 ("Configured MTU of <n> bytes is too small").
  TCPClientInterface(asio::io_context& io, std::string name, std::string target_host, uint16_t target_port,
                     Options options);
  TCPClientInterface(asio::io_context& io, std::string name, std::string target_host, uint16_t target_port)
      : TCPClientInterface(io, std::move(name), std::move(target_host), target_port, Options{}) {}
  ~TCPClientInterface() override;

  // "TCPInterface[<name>/<host>:<port>]"; an IPv6 host is shown in brackets.
  std::string str() const override;
  // Initiators connect (in the background); spawned interfaces start reading.
  void start() override;

  bool kiss_framing() const { return _options.kiss_framing; }
  const std::string& target_host() const { return _target_host; }
  uint16_t target_port() const { return _target_port; }

 private:
  friend class TCPServerInterface;
  struct Spawned {};
  // A connection accepted by a server (see TCPServerInterface).
  TCPClientInterface(Spawned, asio::io_context& io, std::string name, asio::ip::tcp::socket socket,
                     std::string peer_ip, uint16_t peer_port, bool i2p_tunneled);
  static Options spawned_options(bool i2p_tunneled) {
    Options options;
    options.i2p_tunneled = i2p_tunneled;
    return options;
  }

  std::string frame(std::string_view packet) const override;
  void on_bytes(std::string_view data) override;
  void on_connection_lost(Loss loss, const std::string& reason) override;
  void close_medium() override;

  void connect(bool initial);
  void on_connected(bool initial);
  void on_connect_failed(bool initial, const std::string& reason);
  void schedule_reconnect();
  void teardown();
  void set_socket_options();

  // Constant after construction.
  const Options _options;
  const std::string _target_host;
  const uint16_t _target_port;

  // Used only on the strand.
  asio::ip::tcp::resolver _resolver;
  int _attempts = 0;
  std::unique_ptr<hdlc::Deframer> _hdlc;
  std::unique_ptr<kiss::Deframer> _kiss;
};

class TCPServerInterface final : public Interface {
 public:
  static constexpr uint64_t BITRATE_GUESS = 10'000'000;
  static constexpr std::size_t DEFAULT_IFAC_SIZE = 16;
  // Seconds to wait before accepting again after a failed accept (the process is out of file
  // descriptors, say): the first wait, doubled after each further failure up to the last.
  static constexpr double ACCEPT_RETRY_FIRST = 0.1;
  static constexpr double ACCEPT_RETRY_LAST = 3.2;
  // Failed accepts are logged at most once in this many seconds.
  static constexpr double ACCEPT_ERROR_LOG_INTERVAL = 1.0;

  struct Options {
    bool i2p_tunneled = false;
    bool prefer_ipv6 = false;
    // Bind to the first address of this kernel interface instead of listen_ip.
    std::optional<std::string> device;
    // Back-off after failed accepts; a successful accept starts again from the first wait.
    // Tests may shorten them.
    double accept_retry_first = ACCEPT_RETRY_FIRST;
    double accept_retry_last = ACCEPT_RETRY_LAST;
  };
  using SpawnHandler = std::function<void(const std::shared_ptr<TCPClientInterface>& spawned)>;

  // listen_ip is resolved at start(); listen_port 0 picks a free port (see listen_port()).
  TCPServerInterface(asio::io_context& io, std::string name, std::string listen_ip, uint16_t listen_port,
                     Options options);
  TCPServerInterface(asio::io_context& io, std::string name, std::string listen_ip, uint16_t listen_port)
      : TCPServerInterface(io, std::move(name), std::move(listen_ip), listen_port, Options{}) {}
  ~TCPServerInterface() override;

  // "TCPServerInterface[<name>/<ip>:<port>]" (the bound port once started).
  std::string str() const override;
  // Binds (with address reuse) and listens; throws std::runtime_error when it cannot.
  void start() override;

  // Called on the I/O thread for every accepted connection, before it reads. The spawned
  // interface has already taken over this server's handlers, bitrate, HW_MTU, IFAC size, mode
  // and IN/OUT; the handler may replace its handlers. Set before start().
  void set_spawn_handler(SpawnHandler handler) { _spawn = std::move(handler); }

  // The bound port (the configured one until start()).
  uint16_t listen_port() const { return _bound_port.load(); }
  const std::string& listen_ip() const { return _listen_ip; }
  // The live connections.
  std::vector<std::shared_ptr<TCPClientInterface>> spawned_interfaces() const { return _spawned.list(); }
  std::size_t clients() const { return _spawned.size(); }

 private:
  void process_outgoing(std::string) override {}  // the listener itself sends nothing
  void close_medium() override;
  void accept();
  void on_accept(asio::ip::tcp::socket socket);
  // After a failed accept: logs it (rate-limited) and accepts again after the back-off wait.
  void accept_later(const asio::error_code& error);
  asio::ip::tcp::endpoint resolve_bind_endpoint() const;

  // Constant after construction.
  const std::string _listen_ip;
  const Options _options;
  // Set by start().
  std::atomic<uint16_t> _bound_port;
  std::string _bound_ip;
  // Used only on the strand.
  asio::ip::tcp::acceptor _acceptor;
  SpawnHandler _spawn;
  asio::steady_timer _accept_timer;
  double _accept_retry = 0;  // the last back-off wait; 0 after a successful accept
  std::optional<std::chrono::steady_clock::time_point> _accept_error_logged;  // when last logged
  std::size_t _accept_errors_unlogged = 0;  // failures since then that were not logged

  // Any thread.
  SpawnedInterfaces<TCPClientInterface> _spawned;
};

}  // namespace rns

#endif  // RNS_INTERFACES_TCP_H_
