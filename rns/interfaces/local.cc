#include "rns/interfaces/local.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "rns/log.h"

namespace rns {

namespace {

using GenericSocket = asio::generic::stream_protocol::socket;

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
    std::string path = std::string(1, '\0') + "rns/" + instance_name;
    return asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path));
  }
  return asio::generic::stream_protocol::endpoint(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

std::string LocalEndpoint::label() const {
  return unix ? "rns/" + instance_name : std::to_string(port);
}

bool is_local_client_interface(const Interface& iface) {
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
    : Interface(io, "Local shared instance"),
      _where(std::move(where)),
      _label(_where.label()),
      _initiator(true),
      _reconnect_wait(reconnect_wait),
      _socket(io),
      _timer(io),
      _deframer(std::make_unique<hdlc::Deframer>(hdlc::Deframer::local(MAX_BUFFER))) {
  set_local_mtu(*this);
  set_autoconfigure_mtu(true);
  set_hw_mtu(HW_MTU);
}

LocalClientInterface::LocalClientInterface(Spawned, asio::io_context& io, std::string label,
                                           GenericSocket socket)
    : Interface(io, "Local client"),
      _label(std::move(label)),
      _initiator(false),
      _reconnect_wait(RECONNECT_WAIT),
      _socket(std::move(socket)),
      _timer(io),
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
  asio::error_code result = asio::error::timed_out;
  socket.async_connect(where.endpoint(), [&](const asio::error_code& ec) { result = ec; });
  io.run_for(std::chrono::seconds(2));
  return !result;
}

void LocalClientInterface::start() {
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  asio::dispatch(strand(), [self] {
    if (self->detached()) return;
    if (self->_initiator) {
      self->connect();
    } else {
      self->set_online(true);
      self->read();
    }
  });
}

void LocalClientInterface::connect() {
  const uint64_t generation = ++_generation;
  asio::error_code ignored;
  _socket.close(ignored);
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  _socket.async_connect(
      _where.endpoint(), asio::bind_executor(strand(), [self, generation](const asio::error_code& ec) {
        if (generation != self->_generation || self->detached()) return;
        if (ec) {
          log("Connection attempt for " + self->str() + " failed: " + ec.message(), LOG_DEBUG);
          self->schedule_reconnect();
          return;
        }
        if (self->_ever_connected) log("Reconnected socket for " + self->str() + ".", LOG_INFO);
        self->_ever_connected = true;
        self->_deframer = std::make_unique<hdlc::Deframer>(hdlc::Deframer::local(MAX_BUFFER));
        self->set_online(true);
        self->report(InterfaceEvent::CONNECTED);
        self->read();
      }));
}

void LocalClientInterface::schedule_reconnect() {
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  _timer.expires_after(seconds(_reconnect_wait));
  _timer.async_wait(asio::bind_executor(strand(), [self](const asio::error_code& ec) {
    if (ec || self->detached()) return;
    self->connect();
  }));
}

void LocalClientInterface::read() {
  const uint64_t generation = _generation;
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  _socket.async_read_some(
      asio::buffer(_read_buffer),
      asio::bind_executor(strand(), [self, generation](const asio::error_code& ec, std::size_t n) {
        if (generation != self->_generation || self->detached()) return;
        if (ec) {
          self->connection_lost(generation, ec.message());
          return;
        }
        self->_deframer->feed(std::string_view(self->_read_buffer.data(), n),
                             [&](std::string frame) { self->deliver(std::move(frame)); });
        if (generation == self->_generation && !self->detached()) self->read();
      }));
}

void LocalClientInterface::process_outgoing(std::string raw) {
  _write_queue.push_back(hdlc::frame(raw));
  if (!_writing) write_next();
}

void LocalClientInterface::write_next() {
  if (_write_queue.empty()) {
    _writing = false;
    return;
  }
  _writing = true;
  auto buffer = std::make_shared<std::string>(std::move(_write_queue.front()));
  _write_queue.pop_front();
  while (!_write_queue.empty() && buffer->size() < (1u << 20)) {
    *buffer += _write_queue.front();
    _write_queue.pop_front();
  }
  const uint64_t generation = _generation;
  auto self = std::static_pointer_cast<LocalClientInterface>(shared_from_this());
  asio::async_write(
      _socket, asio::buffer(*buffer),
      asio::bind_executor(strand(), [self, buffer, generation](const asio::error_code& ec,
                                                               std::size_t n) {
        if (generation != self->_generation || self->detached()) return;
        if (ec) {
          self->connection_lost(generation, ec.message());
          return;
        }
        self->count_tx(n);
        self->write_next();
      }));
}

void LocalClientInterface::connection_lost(uint64_t generation, const std::string& reason) {
  if (generation != _generation || detached() || _torn_down) return;
  ++_generation;
  asio::error_code ignored;
  _socket.close(ignored);
  _write_queue.clear();
  _writing = false;
  set_online(false);
  if (_initiator) {
    log("Socket for " + str() + " was closed, attempting to reconnect...", LOG_WARNING);
    report(InterfaceEvent::DISCONNECTED);
    schedule_reconnect();
    return;
  }
  log("The local client " + str() + " disconnected (" + reason + ")", LOG_VERBOSE);
  _torn_down = true;
  report(InterfaceEvent::TORN_DOWN);
  if (_on_teardown) {
    auto hook = std::move(_on_teardown);
    _on_teardown = nullptr;
    hook(*this);
  }
}

void LocalClientInterface::close_medium() {
  ++_generation;
  asio::error_code ignored;
  _timer.cancel();
  _socket.close(ignored);
  _write_queue.clear();
  _writing = false;
  _on_teardown = nullptr;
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
  if (!ec && !_where.unix) _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) _acceptor.bind(endpoint, ec);
  if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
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
        if (self->detached() || !self->_acceptor.is_open()) return;
        if (!ec) {
          std::shared_ptr<LocalClientInterface> client(new LocalClientInterface(
              LocalClientInterface::Spawned{}, self->io(), self->_where.label(), std::move(socket)));
          client->set_in(self->in());
          client->set_out(self->out());
          client->set_inbound_handler(self->inbound_handler());
          client->set_event_handler(self->event_handler());
          client->set_parent(self);
          std::weak_ptr<LocalServerInterface> weak = self;
          client->_on_teardown = [weak](LocalClientInterface& c) {
            if (auto server = weak.lock()) server->forget(c);
          };
          {
            std::lock_guard lock(self->_mutex);
            self->_clients.push_back(client);
          }
          if (self->_spawn) {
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
        self->accept();
      }));
}

void LocalServerInterface::forget(LocalClientInterface& client) {
  std::lock_guard lock(_mutex);
  std::erase_if(_clients, [&](const auto& c) { return c.get() == &client; });
}

std::vector<std::shared_ptr<LocalClientInterface>> LocalServerInterface::clients() const {
  std::lock_guard lock(_mutex);
  return _clients;
}

void LocalServerInterface::close_medium() {
  asio::error_code ignored;
  _acceptor.close(ignored);
  std::vector<std::shared_ptr<LocalClientInterface>> clients;
  {
    std::lock_guard lock(_mutex);
    clients.swap(_clients);
  }
  for (auto& client : clients) client->detach();
}

}  // namespace rns
