// UDPInterface: one packet per datagram, no framing, as the reference stack's UDPInterface.
//
//   auto udp = std::make_shared<rns::UDPInterface>(io, "UDP", "127.0.0.1", 4243, "127.0.0.1", 4244);
//   udp->set_inbound_handler(on_packet);
//   udp->start();   // binds listen_ip:listen_port now; throws if it cannot
//
// It receives on listen_ip:listen_port (datagrams of up to 8192 bytes) and sends each packet to
// forward_ip:forward_port from a socket of its own with SO_BROADCAST set (a broadcast address
// works). Either side may be absent. HW_MTU 1064 without MTU autoconfiguration, so links over
// UDP stay at MTU 500. Bitrate guess 10 Mbit/s.
//
// Thread safety: as Interface.
#ifndef RNS_INTERFACES_UDP_H_
#define RNS_INTERFACES_UDP_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "rns/interfaces/interface.h"

namespace rns {

class UDPInterface final : public Interface {
 public:
  static constexpr uint64_t BITRATE_GUESS = 10'000'000;
  static constexpr std::size_t DEFAULT_IFAC_SIZE = 16;
  static constexpr std::size_t HW_MTU = 1064;
  static constexpr std::size_t RECEIVE_BUFFER = 8192;

  // listen_port 0 picks a free port (see listen_port()).
  UDPInterface(asio::io_context& io, std::string name, std::optional<std::string> listen_ip,
               std::optional<uint16_t> listen_port, std::optional<std::string> forward_ip,
               std::optional<uint16_t> forward_port);
  ~UDPInterface() override;

  // "UDPInterface[<name>/<listen ip>:<listen port>]" (the bound port once started).
  std::string str() const override;
  // Binds the listening socket and opens the sending one; throws std::runtime_error on failure.
  void start() override;

  uint16_t listen_port() const { return _bound_port.load(); }

 private:
  void process_outgoing(std::string raw) override;
  void close_medium() override;
  void receive();

  // Constant after construction.
  const std::optional<std::string> _listen_ip;
  const std::optional<std::string> _forward_ip;
  const std::optional<uint16_t> _forward_port;
  std::atomic<uint16_t> _bound_port;
  // Used only on the strand (and by start()).
  asio::ip::udp::socket _listen_socket;
  asio::ip::udp::socket _send_socket;
  std::optional<asio::ip::udp::endpoint> _forward_endpoint;
  asio::ip::udp::endpoint _sender;
  std::array<char, RECEIVE_BUFFER> _receive_buffer{};
};

}  // namespace rns

#endif  // RNS_INTERFACES_UDP_H_
