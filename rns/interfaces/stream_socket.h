// StreamSocketInterface: the part of an interface that a connected stream socket carries
// packets on, shared by the TCP client interface (tcp.h) and the shared-instance client
// interface (local.h): the write queue, the batched write, the read loop, and closing and
// tearing down the connection.
//
// A derived interface adds what differs between them: how it connects and reconnects, its
// socket options, its framing (frame() for what it writes, on_bytes() for what it reads) and
// what losing a connection means to it (on_connection_lost()).
//
// Frames wait in the write queue until the socket takes them; a peer that stops reading (a TCP
// zero window) must not make us hold what we keep sending to it without end. The queue holds at
// most write_queue_limit() bytes of frames, counting the batch being written. A frame that
// would take it above the limit is dropped whole, never cut, so the framing on the stream stays
// intact: packets are datagrams, and what a link needs delivered its receipts and channel send
// again. Each drop is counted (dropped_frames()); one log line says the interface started
// dropping, and the next comes only after the queue drained empty, so a peer that stalls for
// good costs one line, not one per frame.
//
// send() from a thread other than the I/O thread writes the frame itself, with a non-blocking
// send on the socket, when nothing is queued or being written: that spares the I/O thread a
// wake-up per packet. What the socket does not take at once is queued and the strand writes it,
// as it writes everything sent on the I/O thread (queued, then written in batches), so frames
// never interleave and leave in the order their send() calls took the write lock.
//
// Each connection has a generation: a handler of an asynchronous operation remembers the
// generation it was started in and does nothing once that has changed, so a late handler of a
// closed connection never acts on its successor.
//
// The template is instantiated for asio::ip::tcp and asio::generic::stream_protocol only (in
// stream_socket.cc).
//
// Thread safety: as Interface. The write side (queue, write under way, the descriptor direct
// writes use) is guarded by a mutex, taken by send() on any thread and by the strand; the socket
// is closed under it, so no direct write ever reaches a closed or reused descriptor. Everything
// else runs on the interface's strand.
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
  // The write queue's limit by default. A full channel window of the largest messages a link
  // over the shared-instance socket carries (48 of up to 256 KiB, about 12 MiB framed) fits, so
  // one fast link never loses a packet to it; on TCP (8 KiB packets) it holds some 40 full link
  // windows, i.e. 160 ms of a 100 MB/s stream on top of the kernel's socket buffer.
  static constexpr std::size_t WRITE_QUEUE_LIMIT_DEFAULT = std::size_t{16} << 20;

  ~StreamSocketInterface() override;

  // True for an interface that connects by itself (and reconnects); false for one a server
  // spawned for an accepted connection.
  bool initiator() const { return _initiator; }

  // The most bytes of frames the write queue holds, the batch being written included. Set
  // before start() (for a spawned interface: in its server's spawn handler); a frame larger
  // than it is never sent.
  std::size_t write_queue_limit() const { return _write_queue_limit; }
  void set_write_queue_limit(std::size_t bytes) { _write_queue_limit = bytes; }

  // Bytes of frames queued or being written now. Any thread.
  std::size_t queued_bytes() const EXCLUDES(_write_mutex) {
    MutexLock lock(_write_mutex);
    return _queued_bytes;
  }
  // Frames dropped so far because the write queue was full. Any thread.
  uint64_t dropped_frames() const { return _dropped_frames.load(std::memory_order_relaxed); }

  // The most bytes one write has carried so far. Any thread.
  std::size_t TEST_largest_batch() const { return _largest_batch.load(); }
  // The most bytes the write queue has held at once so far. Any thread.
  std::size_t TEST_largest_queue() const { return _largest_queue.load(); }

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

  // Goes online on the freshly connected socket(): an empty write queue, writes allowed on it,
  // CONNECTED reported, then reading.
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
  // Shuts the socket down both ways, closes it and forgets what is queued for it; errors are
  // ignored. Once it returns no write of any thread reaches the socket until connection_up().
  void close_socket() EXCLUDES(_write_mutex);

  Socket& socket() { return _socket; }
  // The derived interface's timer (connect time-out, reconnect wait); cancelled on close.
  asio::steady_timer& timer() { return _timer; }

 private:
  // Frames raw and writes or queues it; any thread.
  void enqueue_outgoing(std::string raw) final EXCLUDES(_write_mutex);
  // Not called: enqueue_outgoing() takes every packet.
  void process_outgoing(std::string raw) final;
  // Writes framed from the calling thread with a non-blocking send; queues what the socket did
  // not take and has the strand write it. A failed socket is handed to the strand as lost.
  void write_directly(std::string framed) REQUIRES(_write_mutex);
  // Appends framed to the write queue; has the strand start writing when no write is under way.
  void queue_frame(std::string framed) REQUIRES(_write_mutex);
  // Counts a frame that did not fit in the write queue; true for the first of an episode, which
  // the caller logs.
  bool drop_frame() REQUIRES(_write_mutex);
  void log_queue_full(std::size_t queued) const;
  // Has the strand call write_next() unless the socket was closed meanwhile.
  void post_write_next() REQUIRES(_write_mutex);
  // Has the strand handle a failed direct write as a lost connection, unless the socket was
  // closed meanwhile.
  void post_write_failed(std::string reason) REQUIRES(_write_mutex);
  // Starts the batched write of what is queued, or marks the queue drained. On the strand.
  void write_next() REQUIRES(_write_mutex);
  // Forgets what is queued (the connection it was meant for is gone); no write is under way
  // afterwards.
  void clear_write_queue() REQUIRES(_write_mutex);
  // Lets writes reach the socket that has just connected.
  void enable_writes() EXCLUDES(_write_mutex);
  void connection_lost(uint64_t generation, Loss loss, const std::string& reason);

  // Constant after construction.
  const bool _initiator;
  // Set before start(), constant afterwards.
  std::size_t _write_queue_limit = WRITE_QUEUE_LIMIT_DEFAULT;

  // Used only on the strand; the socket is closed under _write_mutex too.
  Socket _socket;
  asio::steady_timer _timer;
  uint64_t _generation = 0;
  bool _torn_down = false;
  std::array<char, READ_CHUNK> _read_buffer{};
  std::function<void()> _on_teardown;

  // Taken by send() on any thread and by the strand; held across a direct write and while the
  // socket is closed, so that a write never overlaps another or a close.
  mutable Mutex _write_mutex;
  // The connected socket's descriptor for direct writes; -1 while closed or failed.
  int _write_fd GUARDED_BY(_write_mutex) = -1;
  // Counts closes of the socket: work posted for a socket does nothing once it changed.
  uint64_t _socket_epoch GUARDED_BY(_write_mutex) = 0;
  // A batched write is under way or posted; frames then queue behind it.
  bool _writing GUARDED_BY(_write_mutex) = false;
  std::deque<std::string> _write_queue GUARDED_BY(_write_mutex);  // frames not yet handed to a write
  // A frame was dropped since the write queue last drained empty.
  bool _dropping GUARDED_BY(_write_mutex) = false;
  // Bytes in _write_queue and in the write under way.
  std::size_t _queued_bytes GUARDED_BY(_write_mutex) = 0;
  // Written under _write_mutex, read from any thread.
  std::atomic<uint64_t> _dropped_frames{0};
  std::atomic<std::size_t> _largest_batch{0};
  std::atomic<std::size_t> _largest_queue{0};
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
