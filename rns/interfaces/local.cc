/*
 * Implements the local shared-instance link. LocalEndpoint turns an instance name or port into a
 * socket address. LocalServerInterface binds that address and wraps each accepted socket in a
 * spawned LocalClientInterface, which copies the server's handlers and stays in _clients until its
 * teardown hook forgets it. An initiating LocalClientInterface connects with connect(), and after
 * a failure or loss schedule_reconnect() retries after _reconnect_wait. Handlers run on each
 * interface's strand and capture a shared_ptr that keeps the interface alive, while incoming bytes
 * pass through an HDLC deframer and each completed frame is delivered.
 */
#include "rns/interfaces/local.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "rns/log.h"

namespace rns {

namespace {

using GenericSocket = asio::generic::stream_protocol::socket;

// Converts fractional seconds to the steady clock's tick type, so the 8.0 default becomes an 8 s
// duration; duration_cast truncates any part smaller than one tick.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

void set_local_mtu(Interface& iface) {
  iface.set_bitrate(LocalClientInterface::BITRATE);
}

}  // namespace

asio::generic::stream_protocol::endpoint LocalEndpoint::endpoint() const {
  if (unix) {
    // The leading NUL gives a Linux abstract socket name, so "default" becomes "\0rns/default"
    // with no trailing NUL; the NUL is built with std::string(1, '\0') because a string literal
    // would end at it.
    std::string path = std::string(1, '\0') + "rns/" + instance_name;
    return asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path));
  }
  // TCP shared instances always listen on loopback only.
  return asio::generic::stream_protocol::endpoint(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

std::string LocalEndpoint::label() const {
  return unix ? "rns/" + instance_name : std::to_string(port);
}

bool is_local_client_interface(const Interface& iface) {
  // Spawned clients are non-initiators, so this is true only on the server side of a connection.
  auto* local = dynamic_cast<const LocalClientInterface*>(&iface);
  return local != nullptr && !local->initiator();
}

bool is_shared_instance_connection(const Interface& iface) {
  auto* local = dynamic_cast<const LocalClientInterface*>(&iface);
  return local != nullptr && local->initiator();
}

// ---------------------------------------------------------------------------------------------
// LocalClientInterface

LocalClientInterface::LocalClientInterface(asio::io_context& io, LocalEndpoint where,
                                           double reconnect_wait)
    : StreamSocketInterface(io, "Local shared instance", true, GenericSocket(io)),
      _where(std::move(where)),
      _label(_where.label()),
      _reconnect_wait(reconnect_wait),
      _deframer(std::make_unique<hdlc::Deframer>(hdlc::Deframer::local(MAX_BUFFER))) {
  set_local_mtu(*this);
  set_autoconfigure_mtu(true);
  set_hw_mtu(HW_MTU);
}

// The Spawned tag and the friend declaration leave this constructor to LocalServerInterface;
// _where stays default-constructed because only initiators connect.
LocalClientInterface::LocalClientInterface(Spawned, asio::io_context& io, std::string label,
                                           GenericSocket socket)
    : StreamSocketInterface(io, "Local client", false, std::move(socket)),
      _label(std::move(label)),
      _reconnect_wait(RECONNECT_WAIT),
      _deframer(std::make_unique<hdlc::Deframer>(hdlc::Deframer::local(MAX_BUFFER))) {
  set_local_mtu(*this);
  set_autoconfigure_mtu(true);
  set_hw_mtu(HW_MTU);
}

LocalClientInterface::~LocalClientInterface() = default;

std::string LocalClientInterface::str() const { return "LocalInterface[" + _label + "]"; }

bool LocalClientInterface::probe(const LocalEndpoint& where) {
  asio::io_context io;
  GenericSocket socket(io);
  // result starts as timed_out, so an attempt still pending after run_for's two seconds counts as
  // failure.
  asio::error_code result = asio::error::timed_out;
  socket.async_connect(where.endpoint(), [&](const asio::error_code& ec) { result = ec; });
  io.run_for(std::chrono::seconds(2));
  return !result;
}

void LocalClientInterface::start() {
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  // Setup runs on the strand, serialized with the socket handlers; an interface already detached
  // does nothing.
  asio::dispatch(strand(), [self] {
    if (self->detached()) return;
    if (self->initiator()) {
      self->connect();
    } else {
      self->set_online(true);
      self->read();
    }
  });
}

void LocalClientInterface::connect() {
  // Taking a new generation makes the completion of any earlier attempt return early at the
  // generation check below.
  const uint64_t generation = next_generation();
  asio::error_code ignored;
  socket().close(ignored);
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  socket().async_connect(
      _where.endpoint(), asio::bind_executor(strand(), [self, generation](const asio::error_code& ec) {
        if (generation != self->generation() || self->detached()) return;
        if (ec) {
          log("Connection attempt for " + self->str() + " failed: " + ec.message(), LOG_DEBUG);
          self->schedule_reconnect();
          return;
        }
        // Only the second and later successful connects log "Reconnected".
        if (self->_ever_connected) log("Reconnected socket for " + self->str() + ".", LOG_INFO);
        self->_ever_connected = true;
        // A fresh deframer drops any partial frame left from the lost connection.
        self->_deframer = std::make_unique<hdlc::Deframer>(hdlc::Deframer::local(MAX_BUFFER));
        self->connection_up();
      }));
}

void LocalClientInterface::schedule_reconnect() {
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  // The wait is re-armed on every retry; a cancelled or failed wait (ec set) ends the retry chain.
  timer().expires_after(seconds(_reconnect_wait));
  timer().async_wait(asio::bind_executor(strand(), [self](const asio::error_code& ec) {
    if (ec || self->detached()) return;
    self->connect();
  }));
}

std::string LocalClientInterface::frame(std::string_view packet) const { return hdlc::frame(packet); }

void LocalClientInterface::on_bytes(std::string_view data) {
  // The deframer may call back zero or several times per chunk, once per complete frame;
  // MAX_BUFFER bounds an unfinished frame.
  _deframer->feed(data, [this](std::string frame) { deliver(std::move(frame)); });
}

void LocalClientInterface::on_connection_lost(Loss, const std::string& reason) {
  // Initiators keep the interface and retry; spawned clients have nowhere to reconnect to, so they
  // are torn down.
  if (initiator()) {
    log("Socket for " + str() + " was closed, attempting to reconnect...", LOG_WARNING);
    report(InterfaceEvent::DISCONNECTED);
    schedule_reconnect();
    return;
  }
  log("The local client " + str() + " disconnected (" + reason + ")", LOG_VERBOSE);
  tear_down();
}

// ---------------------------------------------------------------------------------------------
// LocalServerInterface

LocalServerInterface::LocalServerInterface(asio::io_context& io, LocalEndpoint where)
    : Interface(io, "Shared Instance"), _where(std::move(where)), _acceptor(io) {
  set_local_mtu(*this);
  set_autoconfigure_mtu(true);
  set_hw_mtu(LocalClientInterface::HW_MTU);
}

LocalServerInterface::~LocalServerInterface() = default;

std::string LocalServerInterface::str() const { return "Shared Instance[" + _where.label() + "]"; }

void LocalServerInterface::start() {
  auto endpoint = _where.endpoint();
  asio::error_code ec;
  _acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR is set only for the TCP variant.
  if (!ec && !_where.unix) _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) _acceptor.bind(endpoint, ec);
  if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Any failed step closes the acceptor and throws before set_online, for example when another
  // shared instance already holds the address.
  if (ec) {
    asio::error_code ignored;
    _acceptor.close(ignored);
    throw std::runtime_error("Could not bind " + str() + ": " + ec.message());
  }
  set_online(true);
  auto self = std::static_pointer_cast<LocalServerInterface>(shared_from_this());
  asio::dispatch(strand(), [self] { self->accept(); });
}

void LocalServerInterface::accept() {
  auto self = std::static_pointer_cast<LocalServerInterface>(shared_from_this());
  _acceptor.async_accept(
      asio::bind_executor(strand(), [self](const asio::error_code& ec, GenericSocket socket) {
        // Once close_medium has closed the acceptor, the pending accept completes and this returns
        // without re-arming, ending the loop.
        if (self->detached() || !self->_acceptor.is_open()) return;
        if (!ec) {
          // Built with new because the Spawned constructor is private; make_shared cannot reach
          // it.
          std::shared_ptr<LocalClientInterface> client(new LocalClientInterface(
              LocalClientInterface::Spawned{}, self->io(), self->_where.label(), std::move(socket)));
          client->set_in(self->in());
          client->set_out(self->out());
          client->set_inbound_handler(self->inbound_handler());
          client->set_event_handler(self->event_handler());
          client->set_parent(self);
          std::weak_ptr<LocalServerInterface> weak = self;
          // The hook holds the server weakly and the client by raw pointer, so neither the server
          // nor the client is kept alive through its own hook.
          client->set_teardown_hook([weak, c = client.get()] {
            if (auto server = weak.lock()) server->_clients.forget(*c);
          });
          self->_clients.add(client);
          if (self->_spawn) {
            // An exception from the spawn handler is logged, and the client is still started.
            try {
              self->_spawn(client);
            } catch (const std::exception& e) {
              log(std::string("Error while taking in a local client: ") + e.what(), LOG_ERROR);
            }
          }
          client->start();
          log("A local client connected to " + self->str(), LOG_VERBOSE);
        } else {
          log("Error accepting a local client on " + self->str() + ": " + ec.message(), LOG_DEBUG);
        }
        // Accepting re-arms after both success and error.
        self->accept();
      }));
}

void LocalServerInterface::close_medium() {
  asio::error_code ignored;
  _acceptor.close(ignored);
  // The acceptor is closed first so no new client arrives while take_all empties the set and each
  // client is detached.
  for (auto& client : _clients.take_all()) client->detach();
}

}  // namespace rns
