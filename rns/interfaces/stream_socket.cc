#include "rns/interfaces/stream_socket.h"

#include <memory>
#include <string>
#include <utility>

#include "rns/log.h"

namespace rns {

namespace {

// Raises a high-water mark that only one thread writes.
void raise_mark(std::atomic<std::size_t>& mark, std::size_t value) {
  if (value > mark.load(std::memory_order_relaxed)) mark.store(value, std::memory_order_relaxed);
}

}  // namespace

template <class Protocol>
StreamSocketInterface<Protocol>::StreamSocketInterface(asio::io_context& io, std::string name, bool initiator,
                                                       Socket socket)
    : Interface(io, std::move(name)), _initiator(initiator), _socket(std::move(socket)), _timer(io) {}

template <class Protocol>
StreamSocketInterface<Protocol>::~StreamSocketInterface() = default;

template <class Protocol>
void StreamSocketInterface<Protocol>::connection_up() {
  clear_write_queue();
  set_online(true);
  report(InterfaceEvent::CONNECTED);
  read();
}

template <class Protocol>
void StreamSocketInterface<Protocol>::read() {
  const uint64_t generation = _generation;
  auto self = std::static_pointer_cast<StreamSocketInterface>(shared_from_this());
  _socket.async_read_some(
      asio::buffer(_read_buffer),
      asio::bind_executor(strand(), [self, generation](const asio::error_code& ec, std::size_t n) {
        if (generation != self->_generation || self->detached()) return;
        if (ec) {
          self->connection_lost(generation, ec == asio::error::eof ? Loss::PEER_CLOSED : Loss::READ_FAILED,
                                ec.message());
          return;
        }
        self->on_bytes(std::string_view(self->_read_buffer.data(), n));
        if (generation == self->_generation && !self->detached()) self->read();
      }));
}

template <class Protocol>
void StreamSocketInterface<Protocol>::process_outgoing(std::string raw) {
  std::string framed = frame(raw);
  const std::size_t queued = _queued_bytes.load(std::memory_order_relaxed) + framed.size();
  if (queued > _write_queue_limit) {
    drop_frame();
    return;
  }
  _queued_bytes.store(queued, std::memory_order_relaxed);
  raise_mark(_largest_queue, queued);
  _write_queue.push_back(std::move(framed));
  if (!_writing) write_next();
}

template <class Protocol>
void StreamSocketInterface<Protocol>::drop_frame() {
  _dropped_frames.fetch_add(1, std::memory_order_relaxed);
  if (_dropping) return;
  _dropping = true;
  log("Interface " + str() + " has " + std::to_string(_queued_bytes.load(std::memory_order_relaxed)) +
          " bytes queued for writing (limit " + std::to_string(_write_queue_limit) +
          "): dropping outgoing frames until the queue drains",
      LOG_NOTICE);
}

template <class Protocol>
void StreamSocketInterface<Protocol>::write_next() {
  if (_write_queue.empty()) {
    // Everything queued has been written: the next drop starts a new episode.
    _writing = false;
    _dropping = false;
    return;
  }
  _writing = true;
  // What is queued goes out in one write, up to the batch bound; the buffer lives as long as
  // the operation.
  auto buffer = std::make_shared<std::string>(std::move(_write_queue.front()));
  _write_queue.pop_front();
  while (!_write_queue.empty() && buffer->size() < MAX_WRITE_BATCH) {
    *buffer += _write_queue.front();
    _write_queue.pop_front();
  }
  raise_mark(_largest_batch, buffer->size());
  const uint64_t generation = _generation;
  auto self = std::static_pointer_cast<StreamSocketInterface>(shared_from_this());
  asio::async_write(_socket, asio::buffer(*buffer),
                    asio::bind_executor(strand(), [self, buffer, generation](const asio::error_code& ec, std::size_t n) {
                      if (generation != self->_generation || self->detached()) return;
                      if (ec) {
                        self->connection_lost(generation, Loss::WRITE_FAILED, ec.message());
                        return;
                      }
                      self->count_tx(n);
                      self->_queued_bytes.store(
                          self->_queued_bytes.load(std::memory_order_relaxed) - buffer->size(),
                          std::memory_order_relaxed);
                      self->write_next();
                    }));
}

template <class Protocol>
void StreamSocketInterface<Protocol>::connection_lost(uint64_t generation, Loss loss, const std::string& reason) {
  if (generation != _generation || detached() || _torn_down) return;
  ++_generation;
  close_socket();
  clear_write_queue();
  set_online(false);
  on_connection_lost(loss, reason);
}

template <class Protocol>
void StreamSocketInterface<Protocol>::tear_down() {
  if (_torn_down) return;
  _torn_down = true;
  set_online(false);
  ++_generation;
  _timer.cancel();
  close_socket();
  clear_write_queue();
  report(InterfaceEvent::TORN_DOWN);
  if (_on_teardown) {
    auto hook = std::move(_on_teardown);
    _on_teardown = nullptr;
    hook();
  }
}

template <class Protocol>
void StreamSocketInterface<Protocol>::close_medium() {
  ++_generation;
  _timer.cancel();
  close_socket();
  clear_write_queue();
  _on_teardown = nullptr;
}

template <class Protocol>
void StreamSocketInterface<Protocol>::clear_write_queue() {
  _write_queue.clear();
  _writing = false;
  _dropping = false;
  _queued_bytes.store(0, std::memory_order_relaxed);
}

template <class Protocol>
void StreamSocketInterface<Protocol>::close_socket() {
  asio::error_code ignored;
  _socket.shutdown(Socket::shutdown_both, ignored);
  _socket.close(ignored);
}

template class StreamSocketInterface<asio::ip::tcp>;
template class StreamSocketInterface<asio::generic::stream_protocol>;

}  // namespace rns
