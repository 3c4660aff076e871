// Buffer: byte streams over a Channel, wire-compatible with the reference stack's Buffer.
//
// A stream is a sequence of StreamDataMessages (channel message type 0xFF00) carrying a 14-bit
// stream id, an EOF flag, a compressed flag and a chunk of bytes (one bzip2 stream when
// compressed). A writer on id N is read by the peer's reader on id N; the two directions are
// independent.
//
//   auto reader = rns::Buffer::create_reader(0, channel, [&](size_t count) {
//     std::string bytes = reader_of_this_link->read(count);   // count == 0: end of stream
//   });
//   auto writer = rns::Buffer::create_writer(0, channel);
//   writer->write("GET / HTTP/1.1\r\n...");
//   writer->flush();
//   writer->close();   // the peer's reader reports 0 once everything before was reported
//
// Buffer owns the stream data message type: it registers it with every channel (see
// Channel::register_system_message_type) and attaches to each channel a router
// (detail::StreamRouter) that hands each stream message to the reader of its stream id, or
// holds it, bounded, until that reader is created.
//
// Lock order: RawChannelWriter::_mutex before Channel::_mutex; RawChannelReader::_mutex before
// StreamRouter::_mutex. Channel::_mutex is never held while the router or a reader runs, and
// no lock is held while a ready callback runs.
#ifndef RNS_BUFFER_H_
#define RNS_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rns/channel.h"
#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace rns {

// One chunk of a stream: header u16 BE (bit 15 EOF, bit 14 compressed, bits 13..0 stream id)
// followed by the data.
class StreamDataMessage final : public MessageBase {
 public:
  static constexpr uint16_t MSGTYPE = Channel::SMT_STREAM_DATA;
  static constexpr uint16_t STREAM_ID_MAX = 0x3FFF;
  static constexpr uint16_t FLAG_EOF = 0x8000;         // header bit: the writer closed
  static constexpr uint16_t FLAG_COMPRESSED = 0x4000;  // header bit: data is bzip2
  static constexpr size_t OVERHEAD = 8;  // 2 header + 6 envelope
  // Largest data a compressed message may inflate to (the reference receiver's limit).
  static constexpr size_t MAX_CHUNK_LEN = 16384;
  // The reference writer's chunk size (Link.MDU 431 - OVERHEAD); readers accept more.
  static constexpr size_t MAX_DATA_LEN = 423;

  StreamDataMessage() = default;
  // `data` is the wire data: already bzip2-compressed when `compressed` is set.
  // Throws std::invalid_argument("stream_id must be 0-16383") for a larger id.
  StreamDataMessage(uint16_t stream_id, std::string data, bool eof, bool compressed);

  uint16_t msgtype() const override { return MSGTYPE; }
  // Header and data as given.
  std::string pack() const override;
  // False for fewer than 2 bytes. A compressed chunk is decompressed (at most MAX_CHUNK_LEN
  // bytes): afterwards `data` holds the plain bytes. Corrupt or oversized bzip2 data does not
  // fail the unpack (the channel must still consume the sequence): `corrupt` is set and
  // `data` is empty.
  [[nodiscard]] bool unpack(std::string_view raw) override;
  // What a received message keeps: its plain data.
  size_t held_size(size_t) const override { return data.size(); }

  // The most bytes the envelope `raw` of a stream message may hold once decoded: its own
  // size, or MAX_CHUNK_LEN when it carries compressed data.
  static size_t held_size_bound(std::string_view raw);

  uint16_t stream_id = 0;
  bool eof = false;
  bool compressed = false;
  bool corrupt = false;
  std::string data;
};

class Buffer;

namespace detail {

// What only Buffer can make: it keeps the public constructors of readers and writers (which
// std::make_shared needs) for Buffer::create_reader and create_writer.
class BufferKey {
  friend class rns::Buffer;
  BufferKey() = default;
};

// Routes the stream messages of one channel to the readers of their stream ids. Messages of
// an id no reader was created for yet are held in arrival order, at most
// Buffer::HOLD_MAX_MESSAGES messages and Buffer::HOLD_MAX_BYTES data bytes per channel (more
// are dropped, logged), until a reader of that id takes them; after the last reader of an id
// closed, later messages of that id are discarded (as the reference does) until a reader of
// it is created again. Held data stays counted on the link's held bytes.
//
// Thread safety: all methods are thread-safe; no lock is held while a reader is called.
class StreamRouter final : public ChannelExtension {
 public:
  using ReaderId = uint64_t;
  // Hands one message to a reader, which takes over its data.size() held bytes; false when
  // the reader is gone (the message then goes to the next reader of its id, or is held).
  using Deliver = std::function<bool(StreamDataMessage&)>;

  explicit StreamRouter(std::shared_ptr<HeldBytes> held_bytes_count);

  // The router Buffer attached to `channel`.
  static std::shared_ptr<StreamRouter> of(const Channel& channel);

  void receive(MessageBase& message, size_t held) override EXCLUDES(_mutex);
  void shutdown() override EXCLUDES(_mutex);

  // Adds a reader of `stream_id` and, in the same step, moves to `held` the messages held for
  // that id; the caller takes over their data.size() held bytes. After shutdown nothing is
  // added and nothing is returned.
  ReaderId add_reader(uint16_t stream_id, Deliver deliver,
                      std::vector<StreamDataMessage>* held) EXCLUDES(_mutex);
  // Unknown ids are ignored; a call already running may still complete.
  void remove_reader(uint16_t stream_id, ReaderId id) EXCLUDES(_mutex);

 private:
  struct Reader {
    ReaderId id;
    uint16_t stream_id;
    std::shared_ptr<Deliver> deliver;
  };

  void hold(StreamDataMessage& message, size_t held) REQUIRES(_mutex);
  void release(size_t bytes) const;

  // Constant after construction.
  const std::shared_ptr<HeldBytes> _held_bytes_count;  // the link's; may be nullptr

  Mutex _mutex;  // guards the readers and the held messages
  bool _closed GUARDED_BY(_mutex) = false;
  std::vector<Reader> _readers GUARDED_BY(_mutex);  // in the order added
  uint64_t _readers_generation GUARDED_BY(_mutex) = 0;  // bumped on every change
  ReaderId _next_reader_id GUARDED_BY(_mutex) = 1;
  // Messages of ids without a reader, in arrival order, and their data bytes.
  std::deque<StreamDataMessage> _held GUARDED_BY(_mutex);
  size_t _held_bytes GUARDED_BY(_mutex) = 0;
  std::set<uint16_t> _discarding GUARDED_BY(_mutex);  // ids whose last reader closed
};

}  // namespace detail

// Receiving end of one stream. Created by Buffer::create_reader.
//
// The ready callback gets, one call at a time and in stream order:
//   * count > 0 for every chunk that arrives with data (count = that chunk's plain size; the
//     bytes are already buffered when the call is made, so read(count) returns them at once);
//   * 0 once the writer closed the stream and every chunk before the EOF was reported.
//     Repeated EOFs (the reference writer sends up to three) are reported once; data that
//     arrives after an EOF is reported again with count > 0 and a later EOF with 0 again.
// A stream whose compressed data is corrupt ends there: the reader reports 0 and discards
// anything later on that stream.
// Bytes buffered here until read() count against the link's limit of held bytes
// (Link::receive_limit()): a reader that stops reading makes its link refuse further data
// until it reads again; close() gives back what was never read.
// The calls run on the channel's delivery thread (the link's SerialExecutor), never inside
// create_reader and never with a lock held. A call must not block for long: the executors of
// all links share a few threads (rns/executor.h), and a call that waits holds one of them. When create_reader runs on that same thread (e.g. in the link-established
// callback), no call runs before that task returns; from another thread the first call may run
// as soon as create_reader has returned, so make the returned pointer visible to the callback
// under a lock of your own.
//
// Thread safety: all methods are thread-safe.
class RawChannelReader : public std::enable_shared_from_this<RawChannelReader> {
 public:
  using ReadyCallback = std::function<void(size_t count)>;

  ~RawChannelReader();
  RawChannelReader(const RawChannelReader&) = delete;
  RawChannelReader& operator=(const RawChannelReader&) = delete;

  // Up to `n` buffered bytes, removed from the buffer; empty when nothing is buffered (see
  // at_eof() to tell "not yet" from "ended"). What it returns no longer counts as held by the
  // link.
  std::string read(size_t n) EXCLUDES(_mutex);

  // Bytes buffered and not read yet.
  size_t available() const EXCLUDES(_mutex);

  // True when the writer closed the stream and every byte before the EOF was read.
  bool at_eof() const EXCLUDES(_mutex);

  // Stops receiving: removes the channel handler and the callback; later messages of this
  // stream are discarded. A callback already running completes. Idempotent.
  void close() EXCLUDES(_mutex);

  uint16_t stream_id() const { return _stream_id; }

  // Use Buffer::create_reader.
  RawChannelReader(detail::BufferKey, uint16_t stream_id, std::shared_ptr<Channel> channel,
                   ReadyCallback callback);

 private:
  friend class Buffer;

  void start() EXCLUDES(_mutex);
  bool handle(StreamDataMessage& message) EXCLUDES(_mutex);
  void accept(StreamDataMessage& message) REQUIRES(_mutex);
  void pump() EXCLUDES(_mutex);

  void release_read(size_t n) REQUIRES(_mutex);

  // Constant after construction.
  const uint16_t _stream_id;
  const std::weak_ptr<Channel> _channel;
  const std::weak_ptr<detail::StreamRouter> _router;
  const std::shared_ptr<HeldBytes> _held_bytes_count;  // the link's; may be nullptr

  mutable Mutex _mutex;  // guards the stream's buffer, its reports and its state below
  size_t _counted GUARDED_BY(_mutex) = 0;  // bytes of the buffer counted on _held_bytes_count
  ReadyCallback _callback GUARDED_BY(_mutex);
  detail::StreamRouter::ReaderId _reader_id GUARDED_BY(_mutex) = 0;
  std::string _buffer GUARDED_BY(_mutex);  // unread bytes start at _read_pos
  size_t _read_pos GUARDED_BY(_mutex) = 0;
  std::deque<size_t> _notifications GUARDED_BY(_mutex);  // counts not yet reported
  bool _eof GUARDED_BY(_mutex) = false;                  // an EOF arrived and no data after it
  bool _end_queued GUARDED_BY(_mutex) = false;           // a 0 for the current EOF was queued
  bool _broken GUARDED_BY(_mutex) = false;               // corrupt data seen: later ones dropped
  bool _started GUARDED_BY(_mutex) = false;              // create_reader returned: calls may run
  bool _notifying GUARDED_BY(_mutex) = false;            // a thread is running the callback
  bool _closed GUARDED_BY(_mutex) = false;
};

// Sending end of one stream. Created by Buffer::create_writer.
//
// write() buffers; a chunk goes out once enough bytes are buffered to fill a message (the
// channel MDU minus the 2-byte header: 8103 bytes on an 8192-byte link, 423 on a 500-byte
// link), and flush() sends the rest. A full channel window blocks the writing thread until
// proofs open it (the channel also keeps every new sequence within 48 of the oldest
// unacknowledged one, so reference receivers never drop a message as too far ahead).
//
// Compression is for slow links only. bzip2 compresses about 5-10 MB/s per core, so on a
// link that can carry more than COMPRESS_LINK_RATE_MAX bytes per second it would slow the
// stream down: the writer estimates the link's best rate as (largest window for its RTT) x
// (message size) / RTT and sends plain data when that rate is higher (loopback or LAN TCP:
// hundreds of MB/s, never compressed; a 500-byte link with a 1 s RTT: about 2 KB/s).
// On a slow link a chunk is only worth compressing when it shrinks clearly, so the writer tries
// bzip2 once on the next up-to-16384 buffered bytes (not below 128 bytes: bzip2's own overhead
// is ~40 bytes) and sends the compressed message when it is at most 90% of the input and fits
// one message; a compressible input that does not fit is retried once on a prefix scaled to
// fit. When a try does not pay, the writer skips compression for the next 8 chunks, then 16,
// 32, up to 64, and a successful try resets that back-off: a stream of random data costs one
// bzip2 pass per 64 chunks (about 2 ms per 512 KB on an 8192-byte link) once the back-off has
// grown, while text and JSON are compressed again at most 64 chunks after they begin. A
// compressed message never inflates beyond 16384 bytes.
//
// Thread safety: all methods are thread-safe; concurrent writes are serialised.
class RawChannelWriter {
 public:
  static constexpr size_t COMPRESS_MIN = 128;
  static constexpr size_t COMPRESS_BACKOFF_MIN = 8;
  static constexpr size_t COMPRESS_BACKOFF_MAX = 64;
  static constexpr double COMPRESS_LINK_RATE_MAX = 1e6;  // bytes per second

  // True when the channel's link is slow enough for compression to pay (see above).
  static bool compression_pays(double rtt, size_t message_size);

  // Closes the stream (as close()) unless the channel is already closed; errors are swallowed.
  ~RawChannelWriter();
  RawChannelWriter(const RawChannelWriter&) = delete;
  RawChannelWriter& operator=(const RawChannelWriter&) = delete;

  // Appends `data` to the stream; returns data.size(). May block while the window is full.
  // Throws ChannelException(ME_LINK_NOT_READY, "link closed") when the channel shut down
  // before the bytes could be sent, std::logic_error("write to closed stream") after close().
  size_t write(std::string_view data) EXCLUDES(_mutex);

  // Sends everything buffered. Blocks and throws like write(). No-op after close().
  void flush() EXCLUDES(_mutex);

  // Flushes, then sends one EOF message (header 0x8000 | stream id, no data). Idempotent:
  // only the first call sends an EOF. Blocks and throws like write().
  void close() EXCLUDES(_mutex);

  uint16_t stream_id() const { return _stream_id; }

  // Use Buffer::create_writer.
  RawChannelWriter(detail::BufferKey, uint16_t stream_id, std::shared_ptr<Channel> channel);

 private:
  void send_chunks(bool all) REQUIRES(_mutex);
  void send_message(const StreamDataMessage& message) REQUIRES(_mutex);
  // Builds the next message from the buffer head; returns the bytes it consumes.
  size_t next_message(StreamDataMessage* message, size_t limit, bool compress)
      REQUIRES(_mutex);

  // Constant after construction.
  const uint16_t _stream_id;
  const std::shared_ptr<Channel> _channel;

  Mutex _mutex;  // serialises writes; guards the unsent bytes and the compression state below
  std::string _buffer GUARDED_BY(_mutex);  // unsent bytes start at _head
  size_t _head GUARDED_BY(_mutex) = 0;
  size_t _skip_compression GUARDED_BY(_mutex) = 0;  // chunks before the next compression try
  size_t _backoff GUARDED_BY(_mutex) = 0;           // last back-off length
  bool _closed GUARDED_BY(_mutex) = false;
};

// Factory functions, as the reference names them.
class Buffer {
 public:
  // Stream messages held per channel for readers not created yet (detail::StreamRouter).
  static constexpr size_t HOLD_MAX_MESSAGES = 256;
  static constexpr size_t HOLD_MAX_BYTES = 1 << 20;

  // A reader of `stream_id` on `channel`; `ready_callback` may be empty. Stream messages of
  // that id that arrived before (held by the channel's router) are reported after this
  // returns.
  // Throws std::invalid_argument("stream_id must be 0-16383"); REQUIRES: channel != nullptr.
  static std::shared_ptr<RawChannelReader> create_reader(
      uint16_t stream_id, const std::shared_ptr<Channel>& channel,
      RawChannelReader::ReadyCallback ready_callback = {});

  // A writer to `stream_id` on `channel`. Throws like create_reader.
  static std::shared_ptr<RawChannelWriter> create_writer(uint16_t stream_id,
                                                         const std::shared_ptr<Channel>& channel);
};

}  // namespace rns

#endif  // RNS_BUFFER_H_
