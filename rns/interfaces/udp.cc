/*
 * Implements a UDP interface over IPv4 with separate listening and sending sockets. start()
 * resolves synchronously. It binds the listener only when a listen port was given, and opens a
 * broadcast-enabled send socket only when both a forward address and a forward port are set. A
 * receive loop on the strand then delivers each datagram whole. Outgoing packets go to the single
 * forward endpoint and are dropped when none is configured.
 */
#include "rns/interfaces/udp.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "rns/log.h"

namespace rns {

UDPInterface::UDPInterface(asio::io_context& io, std::string name, std::optional<std::string> listen_ip,
                           std::optional<uint16_t> listen_port, std::optional<std::string> forward_ip,
                           std::optional<uint16_t> forward_port)
    : Interface(io, std::move(name)),
      _listen_ip(listen_port ? std::move(listen_ip) : std::nullopt),
      _forward_ip(std::move(forward_ip)),
      _forward_port(forward_port),
      _bound_port(listen_port.value_or(0)),
      _listen_socket(io),
      _send_socket(io) {
  set_hw_mtu(HW_MTU);
  set_bitrate(BITRATE_GUESS);
  set_ifac_size(DEFAULT_IFAC_SIZE);
}

UDPInterface::~UDPInterface() = default;

std::string UDPInterface::str() const {
  return "UDPInterface[" + name() + "/" + _listen_ip.value_or("None") + ":" +
         (_listen_ip ? std::to_string(_bound_port.load()) : std::string("None")) + "]";
}

void UDPInterface::start() {
  try {
    if (_listen_ip) {
      asio::ip::udp::resolver resolver(io());
      // Only IPv4 results are asked for, and the first one is used. A port of 0 lets the system
      // choose, and the bound port is read back below.
      auto results = resolver.resolve(asio::ip::udp::v4(), *_listen_ip, std::to_string(_bound_port.load()));
      auto endpoint = results.begin()->endpoint();
      _listen_socket.open(endpoint.protocol());
      _listen_socket.set_option(asio::socket_base::reuse_address(true));
      _listen_socket.bind(endpoint);
      _bound_port = _listen_socket.local_endpoint().port();
    }
    if (_forward_ip && _forward_port) {
      asio::ip::udp::resolver resolver(io());
      auto results = resolver.resolve(asio::ip::udp::v4(), *_forward_ip, std::to_string(*_forward_port));
      _forward_endpoint = results.begin()->endpoint();
      _send_socket.open(asio::ip::udp::v4());
      _send_socket.set_option(asio::socket_base::broadcast(true));
    }
  } catch (const std::exception& e) {
    asio::error_code ignored;
    _listen_socket.close(ignored);
    _send_socket.close(ignored);
    throw std::runtime_error("Could not open UDP sockets for " + str() + ": " + e.what());
  }
  set_online(true);
  if (_listen_ip) {
    auto self = std::static_pointer_cast<UDPInterface>(shared_from_this());
    asio::post(strand(), [self] {
      if (!self->detached()) self->receive();
    });
  }
}

void UDPInterface::receive() {
  auto self = std::static_pointer_cast<UDPInterface>(shared_from_this());
  _listen_socket.async_receive_from(
      asio::buffer(_receive_buffer), _sender,
      asio::bind_executor(strand(), [self](const asio::error_code& ec, std::size_t n) {
        if (self->detached() || !self->_listen_socket.is_open()) return;
        if (ec) {
          // An aborted receive ends the loop. Other errors are logged, and receiving continues.
          if (ec == asio::error::operation_aborted) return;
          log("Error while receiving on " + self->str() + ": " + ec.message(), LOG_ERROR);
        } else if (n > 0) {
          // Each datagram is copied out of the shared buffer before the next receive reuses it;
          // empty datagrams are skipped.
          self->deliver(std::string(self->_receive_buffer.data(), n));
        }
        self->receive();
      }));
}

void UDPInterface::process_outgoing(std::string raw) {
  if (!_forward_endpoint) return;
  // The handler holds the shared buffer, so the bytes stay alive until the send completes.
  auto buffer = std::make_shared<std::string>(std::move(raw));
  auto self = std::static_pointer_cast<UDPInterface>(shared_from_this());
  _send_socket.async_send_to(
      asio::buffer(*buffer), *_forward_endpoint,
      asio::bind_executor(strand(), [self, buffer](const asio::error_code& ec, std::size_t n) {
        if (ec) {
          if (ec != asio::error::operation_aborted) {
            log("Could not transmit on " + self->str() + ". The contained exception was: " + ec.message(), LOG_ERROR);
          }
          return;
        }
        // Only bytes from a completed send are counted.
        self->count_tx(n);
      }));
}

void UDPInterface::close_medium() {
  asio::error_code ignored;
  _listen_socket.close(ignored);
  _send_socket.close(ignored);
}

}  // namespace rns
