/*
 * Implements TCP stream interfaces in two roles. An initiating client resolves and connects on its
 * strand under a connect timeout, then sets keepalive options and builds an HDLC or KISS deframer.
 * After a failure or a lost connection it retries every reconnect_wait seconds, and once
 * max_reconnect_tries is exceeded it tears itself down. The server binds its acceptor in start()
 * and accepts in a loop, backing off with doubling waits after errors. Each accepted socket
 * becomes a spawned client that copies the server's settings and handlers and is torn down, not
 * reconnected, when its connection ends. Timer and resolver callbacks carry a generation number
 * and do nothing once it is no longer current.
 */
#include "rns/interfaces/tcp.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "rns/log.h"

namespace rns {

namespace {

// The reference's prettysize for byte counts ("20 B", "8.21 KB").
std::string prettysize(std::size_t bytes) {
  // Divides by 1000 for each unit step. For example, 8210 bytes is not below 1000, so num becomes
  // 8.21 at unit "K" and the result is "8.21 KB"; 20 bytes stays at the empty unit and prints with
  // no decimals as "20 B".
  double num = static_cast<double>(bytes);
  const char* units[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
  char buf[48];
  for (const char* unit : units) {
    if (num < 1000.0) {
      if (*unit == '\0') std::snprintf(buf, sizeof buf, "%.0f %sB", num, unit);
      else std::snprintf(buf, sizeof buf, "%.2f %sB", num, unit);
      return buf;
    }
    num /= 1000.0;
  }
  // Reached only when the value is still 1000 or more after the "Z" step.
  std::snprintf(buf, sizeof buf, "%.2fYB", num);
  return buf;
}

// A number of seconds as Python prints it ("5", "0.2").
std::string seconds_text(double seconds) {
  // Default stream formatting gives six significant digits and drops trailing zeros, so 5.0 prints
  // as "5" and 0.2 as "0.2".
  std::ostringstream out;
  out << seconds;
  return out.str();
}

std::string bracket_ipv6(const std::string& host) {
  // Any colon marks the host as IPv6, so "::1" becomes "[::1]" and the port suffix that follows is
  // not ambiguous.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::chrono::steady_clock::duration to_duration(double seconds) {
  // duration_cast truncates toward zero when converting fractional seconds to the clock's tick
  // count.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCPClientInterface

TCPClientInterface::TCPClientInterface(asio::io_context& io, std::string name, std::string target_host,
                                       uint16_t target_port, Options options)
    : StreamSocketInterface(io, std::move(name), true, asio::ip::tcp::socket(io)),
      _options(options),
      _target_host(std::move(target_host)),
      _target_port(target_port),
      _resolver(io) {
  if (_options.fixed_mtu) {
    // A fixed MTU is rejected below Packet::MTU. Without a fixed MTU, autoconfiguration starts
    // from HW_MTU and the bitrate guess.
    if (*_options.fixed_mtu < Packet::MTU) {
      throw std::invalid_argument("Configured MTU of " + std::to_string(*_options.fixed_mtu) + " bytes is too small");
    }
    set_fixed_mtu(true);
    set_hw_mtu(*_options.fixed_mtu);
    set_bitrate(BITRATE_GUESS);
  } else {
    set_autoconfigure_mtu(true);
    set_hw_mtu(HW_MTU);
    set_bitrate(BITRATE_GUESS);  // optimises the HW_MTU: 8192
  }
  set_ifac_size(DEFAULT_IFAC_SIZE);
}

TCPClientInterface::TCPClientInterface(Spawned, asio::io_context& io, std::string name, asio::ip::tcp::socket socket,
                                       std::string peer_ip, uint16_t peer_port, bool i2p_tunneled)
    : StreamSocketInterface(io, std::move(name), false, std::move(socket)),
      _options(spawned_options(i2p_tunneled)),
      _target_host(std::move(peer_ip)),
      _target_port(peer_port),
      _resolver(io) {
  set_autoconfigure_mtu(true);
  set_hw_mtu(HW_MTU);
  set_bitrate(BITRATE_GUESS);
  set_ifac_size(DEFAULT_IFAC_SIZE);
}

TCPClientInterface::~TCPClientInterface() = default;

std::string TCPClientInterface::str() const {
  return "TCPInterface[" + name() + "/" + bracket_ipv6(_target_host) + ":" + std::to_string(_target_port) + "]";
}

void TCPClientInterface::start() {
  // The shared pointer captured in the posted handler keeps the interface alive until the handler
  // has run.
  auto self = std::static_pointer_cast<TCPClientInterface>(shared_from_this());
  asio::post(strand(), [self] {
    if (self->detached()) return;
    if (self->initiator()) {
      self->connect(true);
    } else {
      // A spawned interface already holds a connected socket, so it only takes a generation, sets
      // options and starts reading. It builds an HDLC deframer only, because spawned_options never
      // enables KISS framing.
      self->next_generation();
      self->set_socket_options();
      self->_hdlc = std::make_unique<hdlc::Deframer>(
          hdlc::Deframer::tcp(self->hw_mtu().value_or(Packet::MTU), self->ifac_size()));
      self->read();
    }
  });
}

void TCPClientInterface::connect(bool initial) {
  // Each attempt takes a new generation. Handlers left over from earlier attempts or timers see a
  // different number and return without acting.
  const uint64_t generation = next_generation();
  if (initial) log("Establishing TCP connection for " + str() + "...", LOG_DEBUG);
  auto self = std::static_pointer_cast<TCPClientInterface>(shared_from_this());
  asio::error_code ignored;
  // Closes any socket left from a previous attempt so that async_connect starts from a fresh
  // socket.
  socket().close(ignored);

  // Shared by the timer handler and the resolve and connect handlers. When the timeout closes the
  // socket or cancels the resolver, the failure is then reported as "timed out" instead of the
  // abort message.
  auto timed_out = std::make_shared<bool>(false);
  timer().expires_after(to_duration(_options.connect_timeout));
  timer().async_wait(asio::bind_executor(strand(), [self, generation, timed_out](const asio::error_code& ec) {
    // Does nothing when the timer was cancelled, a newer attempt exists, or the connection already
    // came up.
    if (ec || generation != self->generation() || self->online()) return;
    *timed_out = true;
    asio::error_code ignore;
    self->_resolver.cancel();
    self->socket().close(ignore);
  }));

  _resolver.async_resolve(
      _target_host, std::to_string(_target_port),
      asio::bind_executor(strand(), [self, generation, initial, timed_out](
                                        const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (generation != self->generation() || self->detached()) return;
        if (ec) {
          self->on_connect_failed(initial, *timed_out ? "timed out" : ec.message());
          return;
        }
        asio::async_connect(
            self->socket(), results,
            asio::bind_executor(self->strand(), [self, generation, initial, timed_out](const asio::error_code& ec,
                                                                                        const asio::ip::tcp::endpoint&) {
              if (generation != self->generation() || self->detached()) return;
              if (ec) {
                self->on_connect_failed(initial, *timed_out ? "timed out" : ec.message());
              } else {
                self->on_connected(initial);
              }
            }));
      }));
}

void TCPClientInterface::on_connected(bool initial) {
  // Cancelling the timeout keeps it from closing the new connection. The deframers are rebuilt so
  // no partial frame from an earlier connection carries over; without an MTU they fall back to
  // Packet::MTU.
  timer().cancel();
  set_socket_options();
  _hdlc = std::make_unique<hdlc::Deframer>(hdlc::Deframer::tcp(hw_mtu().value_or(Packet::MTU), ifac_size()));
  _kiss = std::make_unique<kiss::Deframer>(hw_mtu().value_or(Packet::MTU));
  if (initial) log("TCP connection for " + str() + " established", LOG_VERBOSE);
  else log("Reconnected socket for " + str() + ".", LOG_INFO);
  connection_up();
}

void TCPClientInterface::on_connect_failed(bool initial, const std::string& reason) {
  timer().cancel();
  asio::error_code ignored;
  socket().close(ignored);
  if (initial) {
    log("Initial connection for " + str() + " could not be established: " + reason, LOG_ERROR);
    log("Leaving unconnected and retrying connection in " + seconds_text(_options.reconnect_wait) + " seconds.",
        LOG_ERROR);
    // The retry count restarts from zero after a failed first connection.
    _attempts = 0;
  } else {
    log("Connection attempt for " + str() + " failed: " + reason, LOG_DEBUG);
  }
  schedule_reconnect();
}

void TCPClientInterface::schedule_reconnect() {
  // Nothing is retried once the interface has been detached or torn down.
  if (detached() || torn_down()) return;
  // The new generation also invalidates the pending connect-timeout handler that shares this
  // timer.
  const uint64_t generation = next_generation();
  auto self = std::static_pointer_cast<TCPClientInterface>(shared_from_this());
  timer().expires_after(to_duration(_options.reconnect_wait));
  timer().async_wait(asio::bind_executor(strand(), [self, generation](const asio::error_code& ec) {
    if (ec || generation != self->generation() || self->detached()) return;
    ++self->_attempts;
    // Example with max_reconnect_tries 3: firings 1 to 3 each call connect, and the fourth firing
    // gives 4 > 3 and tears down. The count is reset only by an initial failure or a lost
    // connection, not by a successful reconnect.
    if (self->_options.max_reconnect_tries && self->_attempts > *self->_options.max_reconnect_tries) {
      log("Max reconnection attempts reached for " + self->str(), LOG_ERROR);
      self->teardown();
      return;
    }
    self->connect(false);
  }));
}

void TCPClientInterface::set_socket_options() {
  asio::error_code ignored;
  socket().set_option(asio::ip::tcp::no_delay(true), ignored);
#ifdef __linux__
  const int fd = socket().native_handle();
  const bool i2p = _options.i2p_tunneled;
  // TCP_USER_TIMEOUT takes milliseconds, so 24 seconds becomes 24000. The keepalive values below
  // are in seconds and a probe count.
  int user_timeout = (i2p ? I2P_USER_TIMEOUT : USER_TIMEOUT) * 1000;
  int one = 1;
  int idle = i2p ? I2P_PROBE_AFTER : TCP_PROBE_AFTER;
  int interval = i2p ? I2P_PROBE_INTERVAL : TCP_PROBE_INTERVAL;
  int probes = i2p ? I2P_PROBES : TCP_PROBES;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
  // Elsewhere only keepalive itself is enabled, and the system's probe timing applies.
  socket().set_option(asio::socket_base::keep_alive(true), ignored);
#endif
}

std::string TCPClientInterface::frame(std::string_view packet) const {
  // The same option selects the deframer in on_bytes, so both directions use one framing.
  return _options.kiss_framing ? kiss::frame(packet) : hdlc::frame(packet);
}

void TCPClientInterface::on_bytes(std::string_view data) {
  if (_options.kiss_framing) {
    // Empty KISS frames are skipped. The HDLC deframer reports rejected frames by size through the
    // third callback.
    _kiss->feed(data, [this](std::string frame) {
      if (!frame.empty()) deliver(std::move(frame));
    });
    return;
  }
  _hdlc->feed(
      data, [this](std::string frame) { deliver(std::move(frame)); },
      [this](std::size_t size) {
        // Checks the level first so the message string is built only when it will be logged.
        if (log_enabled(LOG_DEBUG)) {
          log("Invalid HDLC frame of " + prettysize(size) + " received on " + str() + ", dropping frame", LOG_DEBUG);
        }
      });
}

void TCPClientInterface::on_connection_lost(Loss loss, const std::string& reason) {
  if (loss == Loss::WRITE_FAILED) log("Exception occurred while transmitting via " + str() + ": " + reason, LOG_ERROR);
  const bool closed_by_peer = loss == Loss::PEER_CLOSED;
  // Initiators report the disconnect and retry with a fresh attempt count. Spawned connections
  // report it and are torn down for good.
  if (initiator()) {
    if (closed_by_peer) {
      log("The socket for " + str() + " was closed, attempting to reconnect...", LOG_WARNING);
    } else {
      log("An interface error occurred for " + str() + ", the contained exception was: " + reason, LOG_WARNING);
      log("Attempting to reconnect...", LOG_WARNING);
    }
    report(InterfaceEvent::DISCONNECTED);
    _attempts = 0;
    schedule_reconnect();
  } else {
    if (closed_by_peer) {
      log("The socket for remote client " + str() + " was closed.", LOG_DEBUG);
    } else {
      log("An interface error occurred for " + str() + ", the contained exception was: " + reason, LOG_WARNING);
    }
    report(InterfaceEvent::DISCONNECTED);
    teardown();
  }
}

void TCPClientInterface::teardown() {
  // Repeated calls do nothing after the first.
  if (torn_down()) return;
  // The "unrecoverable" message appears only for an initiator that has not been detached, which
  // here means it ran out of reconnection tries.
  if (initiator() && !detached()) {
    log("The interface " + str() +
            " experienced an unrecoverable error and is being torn down. Restart Reticulum to attempt to open this "
            "interface again.",
        LOG_ERROR);
  } else {
    log("The interface " + str() + " is being torn down.", LOG_VERBOSE);
  }
  tear_down();
}

void TCPClientInterface::close_medium() {
  StreamSocketInterface::close_medium();
  // Cancelling the resolver also ends a pending resolve, whose handler then returns on the
  // detached check.
  _resolver.cancel();
}

// ---------------------------------------------------------------------------------------------
// TCPServerInterface

TCPServerInterface::TCPServerInterface(asio::io_context& io, std::string name, std::string listen_ip,
                                       uint16_t listen_port, Options options)
    : Interface(io, std::move(name)),
      _listen_ip(std::move(listen_ip)),
      _options(std::move(options)),
      _bound_port(listen_port),
      _bound_ip(_listen_ip),
      _acceptor(io),
      _accept_timer(io) {
  set_autoconfigure_mtu(true);
  set_hw_mtu(TCPClientInterface::HW_MTU);
  set_bitrate(BITRATE_GUESS);  // optimises the HW_MTU: 8192
  set_ifac_size(DEFAULT_IFAC_SIZE);
}

TCPServerInterface::~TCPServerInterface() = default;

std::string TCPServerInterface::str() const {
  // The port is atomic because listen_port() and str() may read it from other threads while
  // start() stores the bound port.
  return "TCPServerInterface[" + name() + "/" + bracket_ipv6(_bound_ip) + ":" + std::to_string(_bound_port.load()) +
         "]";
}

asio::ip::tcp::endpoint TCPServerInterface::resolve_bind_endpoint() const {
  const uint16_t port = _bound_port.load();
  // With a device, takes the first IPv4 and the first IPv6 address listed for that kernel
  // interface. IPv6 wins when preferred or when there is no IPv4; for example, a device with both
  // and prefer_ipv6 false binds its IPv4 address.
  if (_options.device) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::runtime_error("cannot list kernel interfaces");
    std::optional<asio::ip::tcp::endpoint> v4, v6;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || *_options.device != a->ifa_name) continue;
      if (a->ifa_addr->sa_family == AF_INET && !v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        v4 = asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), port);
      } else if (a->ifa_addr->sa_family == AF_INET6 && !v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        // Keeps the scope id so that a link-local IPv6 address can be bound.
        v6 = asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, sin6->sin6_scope_id), port);
      }
    }
    ::freeifaddrs(list);
    if ((_options.prefer_ipv6 || !v4) && v6) return *v6;
    if (v4) return *v4;
    throw std::runtime_error("No addresses available on specified kernel interface \"" + *_options.device +
                             "\" for TCPServerInterface to bind to");
  }
  asio::ip::tcp::resolver resolver(io());
  auto results = resolver.resolve(_listen_ip, std::to_string(port));
  std::optional<asio::ip::tcp::endpoint> chosen;
  for (const auto& entry : results) {
    const auto& ep = entry.endpoint();
    if (!chosen) chosen = ep;
    if (_options.prefer_ipv6 ? ep.address().is_v6() : ep.address().is_v4()) {
      chosen = ep;
      break;
    }
  }
  if (!chosen) throw std::runtime_error("No suitable address for \"" + _listen_ip + "\"");
  return *chosen;
}

void TCPServerInterface::start() {
  try {
    auto endpoint = resolve_bind_endpoint();
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen();
    if (_options.device) _bound_ip = endpoint.address().to_string();
    // With listen port 0 the system picks the port, and it is recorded here for listen_port() and
    // str().
    _bound_port = _acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    asio::error_code ignored;
    // Closes a partly opened acceptor so that a failed start leaves no socket open. The rethrown
    // message names the configured port, because _bound_port was not updated.
    _acceptor.close(ignored);
    throw std::runtime_error("Could not bind TCP listener for " + str() + ": " + e.what());
  }
  set_online(true);
  auto self = std::static_pointer_cast<TCPServerInterface>(shared_from_this());
  // Accepting runs on the strand, like every other use of the acceptor.
  asio::post(strand(), [self] {
    if (!self->detached()) self->accept();
  });
}

void TCPServerInterface::accept() {
  auto self = std::static_pointer_cast<TCPServerInterface>(shared_from_this());
  _acceptor.async_accept(asio::bind_executor(strand(), [self](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // close_medium closes the acceptor, so a closed acceptor ends the loop.
    if (self->detached() || !self->_acceptor.is_open()) return;
    if (ec) {
      // Accepting again at once would fail again at once while the cause lasts (no file
      // descriptor left), spinning the I/O thread and flooding the log.
      self->accept_later(ec);
      return;
    }
    // A successful accept resets the back-off, and only one accept is outstanding at a time.
    self->_accept_retry = 0;
    self->on_accept(std::move(socket));
    self->accept();
  }));
}

void TCPServerInterface::accept_later(const asio::error_code& error) {
  // With default options the waits run 0.1, 0.2, 0.4, 0.8, 1.6 and then stay at 3.2 seconds.
  _accept_retry = _accept_retry == 0 ? _options.accept_retry_first
                                     : std::min(2 * _accept_retry, _options.accept_retry_last);
  const auto now = std::chrono::steady_clock::now();
  // Within one interval of the last logged failure, failures are only counted. The next logged
  // message reports how many were skipped, then the count restarts.
  if (_accept_error_logged && now - *_accept_error_logged < to_duration(ACCEPT_ERROR_LOG_INTERVAL)) {
    ++_accept_errors_unlogged;
  } else {
    std::string unlogged;
    if (_accept_errors_unlogged > 0) {
      unlogged = " (" + std::to_string(_accept_errors_unlogged) + " more since the last report)";
    }
    log("Error while accepting a connection on " + str() + ": " + error.message() + unlogged +
            ", retrying in " + seconds_text(_accept_retry) + " s",
        LOG_ERROR);
    _accept_error_logged = now;
    _accept_errors_unlogged = 0;
  }
  auto self = std::static_pointer_cast<TCPServerInterface>(shared_from_this());
  _accept_timer.expires_after(to_duration(_accept_retry));
  _accept_timer.async_wait(asio::bind_executor(strand(), [self](const asio::error_code& ec) {
    if (ec || self->detached() || !self->_acceptor.is_open()) return;
    self->accept();
  }));
}

void TCPServerInterface::on_accept(asio::ip::tcp::socket socket) {
  log("Accepting incoming TCP connection", LOG_VERBOSE);
  asio::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // The accepted socket is dropped, and the loop still continues because accept() is called after
  // on_accept returns.
  if (ec) return;  // the peer is gone already
  std::string peer_ip = peer.address().to_string();
  // The constructor is private and reachable through friendship, so the object is created with new
  // rather than std::make_shared.
  std::shared_ptr<TCPClientInterface> spawned(new TCPClientInterface(TCPClientInterface::Spawned{}, io(),
                                                                     "Client on " + name(), std::move(socket), peer_ip,
                                                                     peer.port(), _options.i2p_tunneled));
  // The spawned client inherits the server's direction flags, mode, bitrate, MTU, IFAC size and
  // handlers before anyone else sees it.
  spawned->set_in(in());
  spawned->set_out(out());
  spawned->set_mode(mode());
  spawned->set_bitrate(bitrate());
  spawned->set_hw_mtu(hw_mtu());
  spawned->set_ifac_size(ifac_size());
  spawned->set_inbound_handler(inbound_handler());
  spawned->set_event_handler(event_handler());
  spawned->set_parent(shared_from_this());
  std::weak_ptr<TCPServerInterface> weak_self = std::static_pointer_cast<TCPServerInterface>(shared_from_this());
  // The hook holds the server weakly so clients do not keep it alive, and removes the client from
  // the live list when it is torn down.
  spawned->set_teardown_hook([weak_self, client = spawned.get()] {
    if (auto server = weak_self.lock()) server->_spawned.forget(*client);
  });
  spawned->set_online(true);
  log("Spawned new TCPClient Interface: " + spawned->str(), LOG_VERBOSE);
  _spawned.add(spawned);
  // An exception thrown by the spawn handler is logged, and the connection is still started.
  if (_spawn) {
    try {
      _spawn(spawned);
    } catch (const std::exception& e) {
      log("Exception in the spawn handler of " + str() + ": " + e.what(), LOG_ERROR);
    }
  }
  // Started last so the spawn handler runs before the client reads anything.
  spawned->start();
}

void TCPServerInterface::close_medium() {
  log("Detaching " + str(), LOG_DEBUG);
  asio::error_code ignored;
  _acceptor.close(ignored);
  _accept_timer.cancel();
  // take_all empties the list before each client is detached.
  for (auto& s : _spawned.take_all()) s->detach();
}

}  // namespace rns
