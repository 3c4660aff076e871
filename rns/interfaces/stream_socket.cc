/*
 * Carries framed packets over a connected stream socket. Each send goes through enqueue_outgoing,
 * which, under the write mutex, drops a frame that would overflow the queue, writes it at once
 * from a foreign thread, or queues it. Queued frames are drained on the strand by write_next in
 * batched asynchronous writes until the queue is empty. A failed read or write bumps the
 * generation and closes the socket; that close bumps the epoch under the same mutex, which voids
 * every posted write. tear_down does the same once, for good.
 */
#include "rns/interfaces/stream_socket.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "rns/log.h"

namespace rns {

namespace {

// Raises a high-water mark that is written only under one lock.
void raise_mark(std::atomic<std::size_t>& mark, std::size_t value) {
  // Check-then-store is not one atomic step; it holds because every caller holds _write_mutex, and
  // relaxed order suffices for a statistic.
  if (value > mark.load(std::memory_order_relaxed)) mark.store(value, std::memory_order_relaxed);
}

}  // namespace

template <class Protocol>
StreamSocketInterface<Protocol>::StreamSocketInterface(asio::io_context& io, std::string name, bool initiator,
                                                       Socket socket)
    : Interface(io, std::move(name)), _initiator(initiator), _socket(std::move(socket)), _timer(io) {
  // A server hands over a connected socket: it can be written to from the start.
  if (_socket.is_open()) enable_writes();
}

template <class Protocol>
StreamSocketInterface<Protocol>::~StreamSocketInterface() = default;

template <class Protocol>
void StreamSocketInterface<Protocol>::connection_up() {
  // Writes are enabled before going online, so a send accepted once online finds a descriptor
  // instead of being discarded.
  enable_writes();
  set_online(true);
  report(InterfaceEvent::CONNECTED);
  read();
}

template <class Protocol>
void StreamSocketInterface<Protocol>::enable_writes() {
  MutexLock lock(_write_mutex);
  clear_write_queue();
  _write_fd = _socket.native_handle();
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
          // End of stream maps to PEER_CLOSED; any other error, a reset included, maps to
          // READ_FAILED.
          self->connection_lost(generation, ec == asio::error::eof ? Loss::PEER_CLOSED : Loss::READ_FAILED,
                                ec.message());
          return;
        }
        self->on_bytes(std::string_view(self->_read_buffer.data(), n));
        // Rechecked because delivering the packets in on_bytes may have ended this generation or
        // detached the interface.
        if (generation == self->_generation && !self->detached()) self->read();
      }));
}

template <class Protocol>
void StreamSocketInterface<Protocol>::enqueue_outgoing(std::string raw) {
  try {
    std::string framed = frame(raw);
    // The I/O thread queues, so that what it sends in one go leaves in one batched write; any
    // other thread writes itself when it can, sparing the I/O thread a wake-up.
    const bool on_io_thread = io().get_executor().running_in_this_thread();
    bool first_drop = false;
    std::size_t queued = 0;
    {
      MutexLock lock(_write_mutex);
      // A frame sent while offline, or after a direct write failed, is discarded without being
      // counted as a drop.
      if (detached() || !online() || _write_fd < 0) return;
      // Example: with a 16 MiB limit and 15.9 MiB queued, a 200 KiB frame is dropped whole; the
      // count includes the batch under way.
      if (_queued_bytes + framed.size() > _write_queue_limit) {
        first_drop = drop_frame();
        queued = _queued_bytes;
      } else if (!_writing && !on_io_thread) {
        write_directly(std::move(framed));
      } else {
        queue_frame(std::move(framed));
      }
    }
    if (first_drop) log_queue_full(queued);
  } catch (const std::exception& e) {
    // A throw from frame() or from queuing loses only this packet.
    log("Exception occurred while transmitting via " + str() + ": " + e.what(), LOG_ERROR);
  }
}

template <class Protocol>
void StreamSocketInterface<Protocol>::process_outgoing(std::string raw) {
  enqueue_outgoing(std::move(raw));
}

template <class Protocol>
void StreamSocketInterface<Protocol>::write_directly(std::string framed) {
  ssize_t n;
  do {
    n = ::send(_write_fd, framed.data(), framed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    // The strand owns the socket: it closes it and reports the loss; until then nothing more is
    // written to it.
    post_write_failed(asio::error_code(errno, asio::error::get_system_category()).message());
    _write_fd = -1;
    return;
  }
  const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
  raise_mark(_largest_batch, written);
  if (written > 0) count_tx(written);
  if (written == framed.size()) {
    // Nothing queued and nothing under way: the queue is drained.
    _dropping = false;
    return;
  }
  // Example: if the socket took 4096 of a 10000-byte frame, the remaining 5904 bytes are queued,
  // so the strand resumes the stream exactly where the send stopped.
  framed.erase(0, written);
  queue_frame(std::move(framed));
}

template <class Protocol>
void StreamSocketInterface<Protocol>::queue_frame(std::string framed) {
  _queued_bytes += framed.size();
  raise_mark(_largest_queue, _queued_bytes);
  _write_queue.push_back(std::move(framed));
  if (_writing) return;
  _writing = true;
  post_write_next();
}

template <class Protocol>
bool StreamSocketInterface<Protocol>::drop_frame() {
  _dropped_frames.fetch_add(1, std::memory_order_relaxed);
  // Only the first drop of an episode returns true; _dropping resets when the queue drains, in
  // write_next or after a complete direct write.
  if (_dropping) return false;
  _dropping = true;
  return true;
}

template <class Protocol>
void StreamSocketInterface<Protocol>::log_queue_full(std::size_t queued) const {
  log("Interface " + str() + " has " + std::to_string(queued) + " bytes queued for writing (limit " +
          std::to_string(_write_queue_limit) + "): dropping outgoing frames until the queue drains",
      LOG_NOTICE);
}

template <class Protocol>
void StreamSocketInterface<Protocol>::post_write_next() {
  // If no shared_ptr owns the interface, nothing is posted.
  auto self = std::static_pointer_cast<StreamSocketInterface>(weak_from_this().lock());
  if (!self) return;
  // The epoch captured under the lock voids the posted call if close_socket runs before the strand
  // reaches it.
  asio::post(strand(), [self, epoch = _socket_epoch] {
    MutexLock lock(self->_write_mutex);
    if (epoch == self->_socket_epoch) self->write_next();
  });
}

template <class Protocol>
void StreamSocketInterface<Protocol>::post_write_failed(std::string reason) {
  auto self = std::static_pointer_cast<StreamSocketInterface>(weak_from_this().lock());
  if (!self) return;
  asio::post(strand(), [self, epoch = _socket_epoch, reason = std::move(reason)] {
    {
      MutexLock lock(self->_write_mutex);
      // The lock is released before connection_lost, which takes the same mutex again in
      // close_socket.
      if (epoch != self->_socket_epoch) return;
    }
    self->connection_lost(self->_generation, Loss::WRITE_FAILED, reason);
  });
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
  // Example: with 300 KiB and 900 KiB frames queued, the batch takes both (1.2 MiB), since it
  // stops only once it reaches MAX_WRITE_BATCH.
  while (!_write_queue.empty() && buffer->size() < MAX_WRITE_BATCH) {
    *buffer += _write_queue.front();
    _write_queue.pop_front();
  }
  raise_mark(_largest_batch, buffer->size());
  const uint64_t epoch = _socket_epoch;
  auto self = std::static_pointer_cast<StreamSocketInterface>(shared_from_this());
  asio::async_write(_socket, asio::buffer(*buffer),
                    asio::bind_executor(strand(), [self, buffer, epoch](const asio::error_code& ec, std::size_t n) {
                      if (self->detached()) return;
                      {
                        MutexLock lock(self->_write_mutex);
                        if (epoch != self->_socket_epoch) return;
                        if (!ec) {
                          self->count_tx(n);
                          // The whole batch is subtracted, because async_write completes only
                          // after every byte is written or an error occurs.
                          self->_queued_bytes -= buffer->size();
                          self->write_next();
                          return;
                        }
                      }
                      self->connection_lost(self->_generation, Loss::WRITE_FAILED, ec.message());
                    }));
}

template <class Protocol>
void StreamSocketInterface<Protocol>::connection_lost(uint64_t generation, Loss loss, const std::string& reason) {
  // Only the first loss of a generation acts, so a read failure and a write failure on one
  // connection are handled once.
  if (generation != _generation || detached() || _torn_down) return;
  // Bumped before closing, so the aborted read's completion sees a newer generation and returns.
  ++_generation;
  close_socket();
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
  report(InterfaceEvent::TORN_DOWN);
  if (_on_teardown) {
    // The hook is moved out and cleared before it runs, so the member is empty while it executes.
    auto hook = std::move(_on_teardown);
    _on_teardown = nullptr;
    hook();
  }
}

template <class Protocol>
void StreamSocketInterface<Protocol>::close_medium() {
  // Unlike tear_down, this reports no event and drops the hook without calling it.
  ++_generation;
  _timer.cancel();
  close_socket();
  _on_teardown = nullptr;
}

template <class Protocol>
void StreamSocketInterface<Protocol>::clear_write_queue() {
  _write_queue.clear();
  _writing = false;
  _dropping = false;
  _queued_bytes = 0;
}

template <class Protocol>
void StreamSocketInterface<Protocol>::close_socket() {
  MutexLock lock(_write_mutex);
  // Direct writes stop before the descriptor closes, and the epoch bump voids write work posted
  // for the old socket.
  _write_fd = -1;
  ++_socket_epoch;
  clear_write_queue();
  asio::error_code ignored;
  _socket.shutdown(Socket::shutdown_both, ignored);
  _socket.close(ignored);
}

template class StreamSocketInterface<asio::ip::tcp>;
template class StreamSocketInterface<asio::generic::stream_protocol>;

}  // namespace rns
