// StreamSocketInterface: the part of an interface that a connected stream socket carries
// packets on, shared by the TCP client interface (tcp.h) and the shared-instance client
// interface (local.h): the write queue, the batched write, the read loop, and closing and
// tearing down the connection.
//
// A derived interface adds what differs between them: how it connects and reconnects, its
// socket options, its framing (frame() for what it writes, on_bytes() for what it reads) and
// what losing a connection means to it (on_connection_lost()).
//
// Each connection has a generation: a handler of an asynchronous operation remembers the
// generation it was started in and does nothing once that has changed, so a late handler of a
// closed connection never acts on its successor.
//
// The template is instantiated for asio::ip::tcp and asio::generic::stream_protocol only (in
// stream_socket.cc).
//
// Thread safety: as Interface; everything below runs on the interface's strand.
#ifndef RNS_INTERFACES_STREAM_SOCKET_H_
#define RNS_INTERFACES_STREAM_SOCKET_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "rns/interfaces/interface.h"
#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace rns {

template <class Protocol>
class StreamSocketInterface : public Interface {
 public:
  using Socket = typename Protocol::socket;

  // A batched write takes queued frames until it holds at least this many bytes (the last
  // frame may take it past), so one slow write never gathers the whole queue.
  static constexpr std::size_t MAX_WRITE_BATCH = std::size_t{1} << 20;
  // Bytes asked of the socket per read.
  static constexpr std::size_t READ_CHUNK = 16384;

  ~StreamSocketInterface() override;

  // True for an interface that connects by itself (and reconnects); false for one a server
  // spawned for an accepted connection.
  bool initiator() const { return _initiator; }

  // The most bytes one write has carried so far. Any thread.
  std::size_t TEST_largest_batch() const { return _largest_batch.load(); }

 protected:
  // Why a connection ended.
  enum class Loss {
    PEER_CLOSED,   // the peer closed the stream
    READ_FAILED,   // reading failed (reset, time-out)
    WRITE_FAILED,  // writing failed
  };

  StreamSocketInterface(asio::io_context& io, std::string name, bool initiator, Socket socket);

  // The framed form of one packet on the stream.
  virtual std::string frame(std::string_view packet) const = 0;
  // Bytes read from the stream: deframes them and delivers the packets they complete.
  virtual void on_bytes(std::string_view data) = 0;
  // Called once the current connection is gone (socket closed, write queue emptied, offline);
  // not called after detach() or tear_down(). reason is the socket's error text.
  virtual void on_connection_lost(Loss loss, const std::string& reason) = 0;

  // Goes online on the freshly connected socket(): an empty write queue, CONNECTED reported,
  // then reading.
  void connection_up();
  // Starts the read loop of the current generation.
  void read();
  // Tears the interface down for good: offline, socket and timer closed, TORN_DOWN reported,
  // then the teardown hook run (once). Does nothing when torn down already.
  void tear_down();
  bool torn_down() const { return _torn_down; }

  // Ends the current generation and returns the new one.
  uint64_t next_generation() { return ++_generation; }
  uint64_t generation() const { return _generation; }

  // Set by a spawning server so that it forgets this connection once torn down; dropped
  // without a call on detach().
  void set_teardown_hook(std::function<void()> hook) { _on_teardown = std::move(hook); }

  // Closes the socket and timer and empties the queue; a derived interface may extend it.
  void close_medium() override;
  // Shuts the socket down both ways and closes it; errors are ignored.
  void close_socket();

  Socket& socket() { return _socket; }
  // The derived interface's timer (connect time-out, reconnect wait); cancelled on close.
  asio::steady_timer& timer() { return _timer; }

 private:
  void process_outgoing(std::string raw) final;
  void write_next();
  void connection_lost(uint64_t generation, Loss loss, const std::string& reason);

  // Constant after construction.
  const bool _initiator;

  // Used only on the strand.
  Socket _socket;
  asio::steady_timer _timer;
  uint64_t _generation = 0;
  bool _writing = false;  // a write of the current generation is under way
  bool _torn_down = false;
  std::deque<std::string> _write_queue;  // frames not yet handed to a write
  std::array<char, READ_CHUNK> _read_buffer{};
  std::function<void()> _on_teardown;
  std::atomic<std::size_t> _largest_batch{0};  // written on the strand, read by tests
};

// The live connections a server interface has spawned (TCP or shared-instance clients).
//
// Thread safety: every member may be called from any thread.
template <class Client>
class SpawnedInterfaces {
 public:
  void add(std::shared_ptr<Client> client) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    _clients.push_back(std::move(client));
  }
  // Forgets `client`; nothing happens when it is not in the list.
  void forget(const Interface& client) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    std::erase_if(_clients, [&client](const auto& c) { return c.get() == &client; });
  }
  std::vector<std::shared_ptr<Client>> list() const EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _clients;
  }
  std::size_t size() const EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _clients.size();
  }
  // Empties the list and returns what it held.
  std::vector<std::shared_ptr<Client>> take_all() EXCLUDES(_mutex) {
    std::vector<std::shared_ptr<Client>> taken;
    MutexLock lock(_mutex);
    taken.swap(_clients);
    return taken;
  }

 private:
  mutable Mutex _mutex;  // guards _clients
  std::vector<std::shared_ptr<Client>> _clients GUARDED_BY(_mutex);
};

extern template class StreamSocketInterface<asio::ip::tcp>;
extern template class StreamSocketInterface<asio::generic::stream_protocol>;

}  // namespace rns

#endif  // RNS_INTERFACES_STREAM_SOCKET_H_
