/*
 * Carries byte streams over a channel. StreamDataMessage puts a 2-byte big-endian header, holding
 * the stream id and the EOF and compressed flags, before the data; it is registered so every
 * channel decodes it and hands it to its own StreamRouter. The router passes each message to a
 * reader of its stream id or holds a bounded number until one appears. RawChannelReader buffers
 * the bytes and reports them through its ready callback outside its lock, and RawChannelWriter
 * cuts writes into messages that fit the channel's MDU, compressing with bz2 on slow links. Held
 * bytes are released by whichever stage finally owns a message.
 */
#include "rns/buffer.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rns/bz2.h"
#include "rns/log.h"

namespace rns {
namespace {

constexpr uint16_t FLAG_EOF = StreamDataMessage::FLAG_EOF;
constexpr uint16_t FLAG_COMPRESSED = StreamDataMessage::FLAG_COMPRESSED;

// Ids run from 0 to STREAM_ID_MAX (16383), so an id passes the STREAM_ID_MAX mask in pack
// unchanged.
void check_stream_id(uint16_t stream_id) {
  if (stream_id > StreamDataMessage::STREAM_ID_MAX) {
    throw std::invalid_argument("stream_id must be 0-16383");
  }
}

// A compressed form pays when it saves at least a tenth of the input.
bool pays(size_t compressed, size_t input) { return compressed * 10 <= input * 9; }

// Big-endian: bytes 0x12 0x34 at `at` give 0x1234; the caller makes sure both bytes exist.
uint16_t get_u16(std::string_view raw, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(raw[at]) << 8) |
                               static_cast<uint8_t>(raw[at + 1]));
}

// Every channel decodes stream data from its first packet on and routes it by stream id, so
// that nothing is lost before the first reader of a channel is created.
[[maybe_unused]] const bool kStreamDataRegistered = Channel::register_system_message_type({
    StreamDataMessage::MSGTYPE,
    [] { return std::make_unique<StreamDataMessage>(); },
    &StreamDataMessage::held_size_bound,
    [](const std::shared_ptr<HeldBytes>& held) {
      // One router per channel, sharing the channel's held-bytes counter so that dropped or
      // discarded messages can be given back.
      return std::make_shared<detail::StreamRouter>(held);
    },
});

}  // namespace

// ------------------------------------------------------------------------- StreamDataMessage

StreamDataMessage::StreamDataMessage(uint16_t stream_id_, std::string data_, bool eof_,
                                     bool compressed_)
    : stream_id(stream_id_), eof(eof_), compressed(compressed_), data(std::move(data_)) {
  // Throws invalid_argument for an id above STREAM_ID_MAX.
  check_stream_id(stream_id);
}

std::string StreamDataMessage::pack() const {
  // The flags take bits outside the STREAM_ID_MAX mask; stream 0x0102 without flags packs as 0x01
  // 0x02 followed by the data.
  uint16_t header = static_cast<uint16_t>((stream_id & STREAM_ID_MAX) | (eof ? FLAG_EOF : 0) |
                                          (compressed ? FLAG_COMPRESSED : 0));
  std::string raw;
  raw.reserve(2 + data.size());
  raw.push_back(static_cast<char>(header >> 8));
  raw.push_back(static_cast<char>(header & 0xFF));
  raw += data;
  return raw;
}

// A compressed message can unpack to as much as MAX_CHUNK_LEN, so a 300-byte compressed message
// counts as MAX_CHUNK_LEN when that is larger.
size_t StreamDataMessage::held_size_bound(std::string_view raw) {
  // The stream header follows the envelope's.
  constexpr size_t kHeaders = Envelope::HEADER_SIZE + 2;
  // raw still has the envelope, so the stream header sits at Envelope::HEADER_SIZE; a message too
  // short for both headers counts by its size.
  if (raw.size() >= kHeaders && (get_u16(raw, Envelope::HEADER_SIZE) & FLAG_COMPRESSED) != 0) {
    return std::max(raw.size(), MAX_CHUNK_LEN);
  }
  return raw.size();
}

bool StreamDataMessage::unpack(std::string_view raw) {
  // Only a message shorter than the header fails; bad compressed data still unpacks, marked
  // corrupt, so the reader can end its stream.
  if (raw.size() < 2) return false;
  uint16_t header = get_u16(raw, 0);
  eof = (header & FLAG_EOF) != 0;
  compressed = (header & FLAG_COMPRESSED) != 0;
  stream_id = header & STREAM_ID_MAX;
  corrupt = false;
  data.clear();
  if (compressed) {
    // Output is capped at MAX_CHUNK_LEN, the size held_size_bound counted.
    std::optional<std::string> plain = bz2::decompress(raw.substr(2), MAX_CHUNK_LEN);
    if (plain) {
      data = std::move(*plain);
    } else {
      corrupt = true;
    }
  } else {
    data.assign(raw.substr(2));
  }
  return true;
}

// ------------------------------------------------------------------------------ StreamRouter

namespace detail {

StreamRouter::StreamRouter(std::shared_ptr<HeldBytes> held_bytes_count)
    : _held_bytes_count(std::move(held_bytes_count)) {}

std::shared_ptr<StreamRouter> StreamRouter::of(const Channel& channel) {
  // Made by the registration above for every channel, so of this type.
  return std::static_pointer_cast<StreamRouter>(channel.extension(StreamDataMessage::MSGTYPE));
}

void StreamRouter::release(size_t bytes) const {
  if (_held_bytes_count && bytes > 0) _held_bytes_count->release(bytes);
}

// Calls the readers of the message's stream outside the router's lock, so a reader may call back
// into the router. The first deliver returning true owns the message and its held bytes; a deliver
// whose reader is gone returns false and the next is tried. Otherwise the message is held, or
// released once the router is closed.
void StreamRouter::receive(MessageBase& message, size_t held) {
  // Decoded by the factory registered above.
  auto& stream = static_cast<StreamDataMessage&>(message);
  MutexLock lock(_mutex);
  for (;;) {
    if (_closed) {
      release(held);
      return;
    }
    uint64_t generation = _readers_generation;
    std::vector<std::shared_ptr<Deliver>> readers;
    for (const Reader& reader : _readers) {
      if (reader.stream_id == stream.stream_id) readers.push_back(reader.deliver);
    }
    if (readers.empty()) break;
    lock.unlock();
    for (const auto& deliver : readers) {
      if ((*deliver)(stream)) return;  // that reader took over the held bytes
    }
    lock.lock();
    // A reader created while we called the others must still see this message.
    if (generation == _readers_generation) break;
  }
  // The lock is held here, whether the loop ended at the empty check or after re-locking.
  hold(stream, held);
}

// Called with the lock held. A stream in _discarding lost its last reader, so its later messages
// are released instead of kept.
void StreamRouter::hold(StreamDataMessage& message, size_t held) {
  if (_discarding.count(message.stream_id) != 0) return release(held);  // its reader closed
  // Drops when HOLD_MAX_MESSAGES are already held or this message would push _held_bytes past
  // HOLD_MAX_BYTES.
  if (_held.size() >= Buffer::HOLD_MAX_MESSAGES || _held_bytes + held > Buffer::HOLD_MAX_BYTES) {
    log("Dropped stream message for stream " + std::to_string(message.stream_id) +
            ": too much data waiting for a reader",
        LOG_WARNING);
    return release(held);
  }
  _held_bytes += held;
  _held.push_back(std::move(message));
}

void StreamRouter::shutdown() {
  MutexLock lock(_mutex);
  if (_closed) return;
  _closed = true;
  _readers.clear();
  // Bumping the generation sends a receive that is calling readers back to the top of its loop,
  // where it sees _closed and releases its message.
  ++_readers_generation;
  for (const StreamDataMessage& message : _held) release(message.data.size());
  _held.clear();
  _held_bytes = 0;
}

StreamRouter::ReaderId StreamRouter::add_reader(uint16_t stream_id, Deliver deliver,
                                                std::vector<StreamDataMessage>* held) {
  MutexLock lock(_mutex);
  ReaderId id = _next_reader_id++;
  // A closed router still hands out an id but registers nothing, so that reader never gets
  // messages.
  if (_closed) return id;
  _readers.push_back({id, stream_id, std::make_shared<Deliver>(std::move(deliver))});
  ++_readers_generation;
  // A new reader revives a discarded stream, so its messages are held or delivered again.
  _discarding.erase(stream_id);
  // Held messages of this stream move to the caller in arrival order.
  for (auto it = _held.begin(); it != _held.end();) {
    if (it->stream_id == stream_id) {
      _held_bytes -= it->data.size();
      held->push_back(std::move(*it));  // the caller takes over its held bytes
      it = _held.erase(it);
    } else {
      ++it;
    }
  }
  return id;
}

void StreamRouter::remove_reader(uint16_t stream_id, ReaderId id) {
  MutexLock lock(_mutex);
  auto it = std::find_if(_readers.begin(), _readers.end(),
                         [id](const Reader& reader) { return reader.id == id; });
  if (it != _readers.end()) {
    _readers.erase(it);
    ++_readers_generation;
  }
  bool other_reader =
      std::any_of(_readers.begin(), _readers.end(),
                  [stream_id](const Reader& reader) { return reader.stream_id == stream_id; });
  // With no reader left, later messages of the stream are released rather than held.
  if (!other_reader && !_closed) _discarding.insert(stream_id);
}

}  // namespace detail

// -------------------------------------------------------------------------- RawChannelReader

RawChannelReader::RawChannelReader(detail::BufferKey, uint16_t stream_id,
                                   std::shared_ptr<Channel> channel, ReadyCallback callback)
    : _stream_id(stream_id),
      _channel(channel),
      _router(channel ? detail::StreamRouter::of(*channel) : nullptr),
      _held_bytes_count(channel ? channel->held_bytes_counter() : nullptr),
      _callback(std::move(callback)) {}

// Closing unregisters the reader and gives back its counted bytes.
RawChannelReader::~RawChannelReader() { close(); }

void RawChannelReader::start() {
  // weak_from_this needs the reader owned by a shared_ptr; without channel or router the reader
  // stays unstarted and never notifies.
  std::shared_ptr<Channel> channel = _channel.lock();
  std::shared_ptr<detail::StreamRouter> router = _router.lock();
  if (!channel || !router) return;
  std::weak_ptr<RawChannelReader> self = weak_from_this();
  {
    // Registering and accepting held messages under _mutex makes a concurrent handle wait, so
    // newly routed data lands after the older held data.
    MutexLock lock(_mutex);
    std::vector<StreamDataMessage> held;
    _reader_id = router->add_reader(
        _stream_id,
        [self](StreamDataMessage& message) {
          auto reader = self.lock();
          // A destroyed reader returns false, so the router tries another reader or holds the
          // message.
          return reader ? reader->handle(message) : false;
        },
        &held);
    for (StreamDataMessage& message : held) accept(message);
    // Until set, pump returns at once.
    _started = true;
  }
  // Report what arrived before us on the delivery thread, after the caller got the reader.
  channel->post([self] {
    if (auto reader = self.lock()) reader->pump();
  });
}

// Always true: once routed here the message is this reader's, so even a closed reader releases its
// held bytes.
bool RawChannelReader::handle(StreamDataMessage& stream) {
  {
    MutexLock lock(_mutex);
    if (_closed) {
      // Claimed, so its held bytes are ours to give back.
      if (_held_bytes_count && !stream.data.empty()) _held_bytes_count->release(stream.data.size());
      return true;
    }
    accept(stream);
  }
  pump();
  return true;
}

// Called with _mutex held. Each notification is a byte count and 0 marks the end; _end_queued
// keeps an end from being queued twice in a row.
void RawChannelReader::accept(StreamDataMessage& message) {
  // The channel handed over the message's data.size() held bytes: they stay counted while the
  // data sits in the buffer, and are given back here for data that is not kept.
  size_t taken_over = message.data.size();
  // Corrupt data ends the stream for good: later data is released and dropped, and the end is
  // reported after what was already buffered.
  if (_broken || message.corrupt) {
    if (_held_bytes_count && taken_over > 0) _held_bytes_count->release(taken_over);
  } else {
    _counted += taken_over;
  }
  if (_broken) return;
  if (message.corrupt) {
    log("Corrupt compressed data on stream " + std::to_string(_stream_id) + ", ending the stream",
        LOG_ERROR);
    _broken = true;
    _eof = true;
    if (!_end_queued) _notifications.push_back(0);
    _end_queued = true;
    return;
  }
  if (!message.data.empty()) {
    // Compacts once the read part is at least half: with 100 bytes buffered and 60 read, 60 are
    // erased; with 40 read, nothing moves.
    if (_read_pos > 0 && _read_pos * 2 >= _buffer.size()) {
      _buffer.erase(0, _read_pos);
      _read_pos = 0;
    }
    _buffer += message.data;
    _notifications.push_back(message.data.size());
    // Data after an end clears it, so at_eof waits for this data and a later EOF queues a fresh 0.
    _eof = false;
    _end_queued = false;
  }
  if (message.eof) {
    _eof = true;
    if (!_end_queued) _notifications.push_back(0);
    _end_queued = true;
  }
}

void RawChannelReader::pump() {
  MutexLock lock(_mutex);
  // Only one pump runs at a time; a second call leaves its queued counts to the running loop.
  if (!_started || _notifying) return;  // the running pump takes our notifications too
  _notifying = true;
  while (!_closed && !_notifications.empty()) {
    size_t count = _notifications.front();
    _notifications.pop_front();
    // Copied and called unlocked, so the callback may call read or close; its exceptions are
    // logged and the loop goes on.
    ReadyCallback callback = _callback;
    lock.unlock();
    if (callback) {
      try {
        callback(count);
      } catch (const std::exception& e) {
        log(std::string("Error in stream ready callback: ") + e.what(), LOG_ERROR);
      } catch (...) {
        log("Error in stream ready callback", LOG_ERROR);
      }
    }
    lock.lock();
  }
  _notifying = false;
}

// Called with _mutex held. Releases at most _counted, so reading what is left after close releases
// nothing more.
void RawChannelReader::release_read(size_t n) {
  size_t released = std::min(n, _counted);
  _counted -= released;
  if (_held_bytes_count && released > 0) _held_bytes_count->release(released);
}

std::string RawChannelReader::read(size_t n) {
  MutexLock lock(_mutex);
  // Returns fewer bytes than asked when fewer are buffered, an empty string when none are.
  size_t take = std::min(n, _buffer.size() - _read_pos);
  std::string out = _buffer.substr(_read_pos, take);
  _read_pos += take;
  release_read(take);
  if (_read_pos == _buffer.size()) {
    _buffer.clear();
    _read_pos = 0;
  }
  return out;
}

size_t RawChannelReader::available() const {
  MutexLock lock(_mutex);
  return _buffer.size() - _read_pos;
}

bool RawChannelReader::at_eof() const {
  MutexLock lock(_mutex);
  // True only after the end was seen and every buffered byte was read.
  return _eof && _read_pos == _buffer.size();
}

void RawChannelReader::close() {
  detail::StreamRouter::ReaderId id;
  {
    MutexLock lock(_mutex);
    // A second close does nothing.
    if (_closed) return;
    _closed = true;
    _callback = nullptr;
    _notifications.clear();
    release_read(_counted);  // what is still buffered may be read, but no longer holds the link
    id = _reader_id;
  }
  // The router is told after _mutex is released; it then discards the stream if no other reader
  // has it.
  if (auto router = _router.lock()) router->remove_reader(_stream_id, id);
}

// -------------------------------------------------------------------------- RawChannelWriter

RawChannelWriter::RawChannelWriter(detail::BufferKey, uint16_t stream_id,
                                   std::shared_ptr<Channel> channel)
    : _stream_id(stream_id), _channel(std::move(channel)) {}

RawChannelWriter::~RawChannelWriter() {
  try {
    // close sends remaining data and an EOF message; a closed channel gets neither.
    if (!_channel->is_closed()) close();
  } catch (...) {
    // The link went away while closing: nothing more can be sent.
  }
}

size_t RawChannelWriter::write(std::string_view data) {
  MutexLock lock(_mutex);
  if (_closed) throw std::logic_error("write to closed stream");
  // Only full messages are sent here; the rest waits for more data, flush or close. The lock is
  // held while sending, which may wait for the channel's window.
  _buffer.append(data);
  send_chunks(false);
  return data.size();
}

void RawChannelWriter::flush() {
  MutexLock lock(_mutex);
  if (_closed) return;
  send_chunks(true);
}

void RawChannelWriter::close() {
  MutexLock lock(_mutex);
  if (_closed) return;
  _closed = true;
  // _closed is already set, so a failure while sending still leaves the writer closed.
  send_chunks(true);
  send_message(StreamDataMessage(_stream_id, "", true, false));
}

bool RawChannelWriter::compression_pays(double rtt, size_t message_size) {
  // Estimates the rate as window * message_size / rtt, with the window chosen by RTT range: a
  // window of 1, 400 bytes and an rtt of 2 give 200. The 1e-4 floor keeps a zero rtt from dividing
  // by zero.
  int window = rtt > Channel::RTT_SLOW     ? 1
               : rtt > Channel::RTT_MEDIUM ? Channel::WINDOW_MAX_SLOW
               : rtt > Channel::RTT_FAST   ? Channel::WINDOW_MAX_MEDIUM
                                           : Channel::WINDOW_MAX_FAST;
  double rate = window * static_cast<double>(message_size) / std::max(rtt, 1e-4);
  return rate < COMPRESS_LINK_RATE_MAX;
}

void RawChannelWriter::send_chunks(bool all) {
  while (_head < _buffer.size()) {
    size_t mdu = _channel->mdu();
    // The 2-byte stream header needs room for at least one data byte after it.
    if (mdu <= 2) throw ChannelException(CEType::ME_LINK_NOT_READY, "link closed");
    size_t plain_max = mdu - 2;
    // While compression is being tried, gather a full compression chunk first.
    bool compress = compression_pays(_channel->rtt(), plain_max);
    // With mdu 431 the plain limit is 429; on a slow link not backing off, writing waits for
    // max(429, MAX_CHUNK_LEN) bytes.
    size_t target = compress && _skip_compression == 0
                        ? std::max(plain_max, StreamDataMessage::MAX_CHUNK_LEN)
                        : plain_max;
    // flush and close send the short tail too.
    if (!all && _buffer.size() - _head < target) break;
    StreamDataMessage message;
    message.stream_id = _stream_id;
    size_t consumed = next_message(&message, plain_max, compress);
    send_message(message);
    _head += consumed;
  }
  // Drop what was sent; amortised, so large writes are not copied once per message.
  if (_head == _buffer.size()) {
    _buffer.clear();
    _head = 0;
  } else if (_head * 2 >= _buffer.size()) {
    _buffer.erase(0, _head);
    _head = 0;
  }
}

// Returns how many buffered bytes the message stands for: up to MAX_CHUNK_LEN when compressed, at
// most plain_max when plain.
size_t RawChannelWriter::next_message(StreamDataMessage* message, size_t plain_max, bool compress) {
  std::string_view pending = std::string_view(_buffer).substr(_head);
  size_t length = std::min(pending.size(), StreamDataMessage::MAX_CHUNK_LEN);
  if (!compress) {
    // A fast link: plain data, back-off state untouched.
  } else if (_skip_compression > 0) {
    // While backing off, each message goes plain and counts down the skip.
    --_skip_compression;
  } else if (length >= COMPRESS_MIN) {
    std::string_view head = pending.substr(0, length);
    std::string packed = bz2::compress(head);
    // A chunk that saves a tenth but exceeds plain_max is scaled: 16000 bytes packing to 1000 with
    // plain_max 400 become 16000 * 400 / 1000 * 0.9 = 5760, and that prefix is compressed again.
    if (pays(packed.size(), length) && packed.size() > plain_max) {
      // Compressible but too big for one message: one more try on a prefix scaled to fit.
      length = static_cast<size_t>(static_cast<double>(length) * static_cast<double>(plain_max) /
                                   static_cast<double>(packed.size()) * 0.9);
      if (length >= COMPRESS_MIN) packed = bz2::compress(head.substr(0, length));
    }
    // Kept only if the prefix is still at least COMPRESS_MIN, fits one message and saves a tenth.
    if (length >= COMPRESS_MIN && packed.size() <= plain_max && pays(packed.size(), length)) {
      _backoff = 0;
      message->compressed = true;
      message->data = std::move(packed);
      return length;
    }
    // Each failure doubles the back-off from COMPRESS_BACKOFF_MIN up to COMPRESS_BACKOFF_MAX, and
    // that many messages then skip compression; a success resets it.
    _backoff = _backoff == 0 ? COMPRESS_BACKOFF_MIN : std::min(_backoff * 2, COMPRESS_BACKOFF_MAX);
    _skip_compression = _backoff;
  }
  // Also reached by chunks shorter than COMPRESS_MIN, which leave the back-off unchanged.
  size_t take = std::min(pending.size(), plain_max);
  message->compressed = false;
  message->data = std::string(pending.substr(0, take));
  return take;
}

void RawChannelWriter::send_message(const StreamDataMessage& message) {
  for (;;) {
    // Retries only while the link is not ready; other channel errors propagate, and a closed
    // channel ends the wait with an exception.
    if (_channel->is_closed()) throw ChannelException(CEType::ME_LINK_NOT_READY, "link closed");
    try {
      _channel->send(message);
      return;
    } catch (const ChannelException& e) {
      if (e.type() != CEType::ME_LINK_NOT_READY) throw;
    }
    // Woken by what opens the window: a proof, a re-send, the link usable again, or its end.
    _channel->wait_ready_to_send(std::nullopt);
  }
}

// ------------------------------------------------------------------------------------ Buffer

std::shared_ptr<RawChannelReader> Buffer::create_reader(
    uint16_t stream_id, const std::shared_ptr<Channel>& channel,
    RawChannelReader::ReadyCallback ready_callback) {
  check_stream_id(stream_id);
  if (!channel) throw std::invalid_argument("channel is null");
  auto reader = std::make_shared<RawChannelReader>(detail::BufferKey{}, stream_id, channel,
                                                   std::move(ready_callback));
  // start runs only after make_shared, since it needs weak_from_this; it registers the reader and
  // takes over messages held for its stream.
  reader->start();
  return reader;
}

std::shared_ptr<RawChannelWriter> Buffer::create_writer(uint16_t stream_id,
                                                        const std::shared_ptr<Channel>& channel) {
  check_stream_id(stream_id);
  if (!channel) throw std::invalid_argument("channel is null");
  // Nothing is sent until the first write, flush or close.
  return std::make_shared<RawChannelWriter>(detail::BufferKey{}, stream_id, channel);
}

}  // namespace rns
