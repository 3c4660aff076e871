#include "rns/channel.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "rns/buffer.h"
#include "rns/log.h"

namespace rns {
namespace {

void put_u16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xFF));
}

uint16_t get_u16(std::string_view raw, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(raw[at]) << 8) |
                               static_cast<uint8_t>(raw[at + 1]));
}

// Distance from `from` forward to `to`, modulo 2^16.
uint16_t seq_distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

const StreamDataMessage* as_stream(const MessageBase& message) {
  return message.msgtype() == StreamDataMessage::MSGTYPE
             ? dynamic_cast<const StreamDataMessage*>(&message)
             : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------- Envelope

std::string Envelope::pack() const {
  assert(payload.size() <= 0xFFFF);
  std::string raw;
  raw.reserve(HEADER_SIZE + payload.size());
  put_u16(&raw, msgtype);
  put_u16(&raw, sequence);
  put_u16(&raw, static_cast<uint16_t>(payload.size()));
  raw += payload;
  return raw;
}

std::optional<Envelope> Envelope::unpack(std::string_view raw) {
  if (raw.size() < HEADER_SIZE) return std::nullopt;
  Envelope envelope;
  envelope.msgtype = get_u16(raw, 0);
  envelope.sequence = get_u16(raw, 2);
  envelope.payload = std::string(raw.substr(HEADER_SIZE));
  return envelope;
}

// ----------------------------------------------------------------------------------- Channel

Channel::Channel(std::weak_ptr<ChannelOutlet> outlet) : _outlet(std::move(outlet)) {
  _message_factories[SMT_STREAM_DATA] = [] { return std::make_unique<StreamDataMessage>(); };
  auto out = _outlet.lock();
  if (!out) {
    _closed = true;
    return;
  }
  _rtt = out->rtt();
  if (_rtt > RTT_SLOW) {
    _window = 1;
    _window_max = 1;
    _window_min = 1;
    _window_flexibility = 1;
  } else {
    _window = WINDOW;
    _window_max = WINDOW_MAX_SLOW;
    _window_min = WINDOW_MIN;
    _window_flexibility = WINDOW_FLEXIBILITY;
  }
}

Channel::~Channel() = default;

double Channel::packet_timeout(int tries, double rtt, size_t ring_size) {
  return std::pow(1.5, tries - 1) * std::max(rtt * 2.5, 0.025) *
         (static_cast<double>(ring_size) + 1.5);
}

void Channel::register_message_type(uint16_t msgtype, MessageFactory factory) {
  if (msgtype >= SYSTEM_MSGTYPE_MIN) {
    throw ChannelException(CEType::ME_INVALID_MSG_TYPE, "message type is reserved for the system");
  }
  if (!factory) throw ChannelException(CEType::ME_INVALID_MSG_TYPE, "message type has no factory");
  std::scoped_lock lock(_mutex);
  _message_factories[msgtype] = std::move(factory);
}

Channel::HandlerId Channel::add_message_handler(MessageHandler handler) {
  std::scoped_lock lock(_mutex);
  HandlerId id = _next_handler_id++;
  _handlers.push_back({id, std::nullopt, std::make_shared<MessageHandler>(std::move(handler))});
  ++_handlers_generation;
  return id;
}

void Channel::remove_message_handler(HandlerId id) {
  std::scoped_lock lock(_mutex);
  auto it = std::find_if(_handlers.begin(), _handlers.end(),
                         [id](const Handler& h) { return h.id == id; });
  if (it == _handlers.end()) return;
  _handlers.erase(it);
  ++_handlers_generation;
}

Channel::HandlerId Channel::add_stream_handler(uint16_t stream_id, MessageHandler handler,
                                               std::vector<std::unique_ptr<MessageBase>>* held) {
  std::scoped_lock lock(_mutex);
  HandlerId id = _next_handler_id++;
  if (_closed) return id;
  _handlers.push_back({id, stream_id, std::make_shared<MessageHandler>(std::move(handler))});
  ++_handlers_generation;
  _stream_closed.erase(stream_id);
  for (auto it = _held.begin(); it != _held.end();) {
    const StreamDataMessage* stream = as_stream(**it);
    if (stream != nullptr && stream->stream_id == stream_id) {
      _held_bytes -= stream->data.size();
      if (held != nullptr) held->push_back(std::move(*it));
      it = _held.erase(it);
    } else {
      ++it;
    }
  }
  return id;
}

void Channel::remove_stream_handler(uint16_t stream_id, HandlerId id) {
  std::scoped_lock lock(_mutex);
  auto it = std::find_if(_handlers.begin(), _handlers.end(),
                         [id](const Handler& h) { return h.id == id; });
  if (it != _handlers.end()) {
    _handlers.erase(it);
    ++_handlers_generation;
  }
  bool other_reader =
      std::any_of(_handlers.begin(), _handlers.end(),
                  [stream_id](const Handler& h) { return h.stream_id == stream_id; });
  if (!other_reader && !_closed) _stream_closed[stream_id] = true;
}

bool Channel::ready_locked(const ChannelOutlet& outlet) const {
  if (_closed || !outlet.is_usable()) return false;
  if (static_cast<int>(_tx_ring.size()) >= _window) return false;
  // Keep the new sequence within the receiver's acceptance span of the oldest unacknowledged.
  if (!_tx_ring.empty() && seq_distance(_tx_ring.front().sequence, _next_sequence) > WINDOW_MAX) {
    return false;
  }
  return true;
}

bool Channel::is_ready_to_send() const {
  auto outlet = _outlet.lock();
  if (!outlet) return false;
  std::scoped_lock lock(_mutex);
  return ready_locked(*outlet);
}

bool Channel::wait_ready_to_send(std::optional<double> timeout_seconds) {
  auto outlet = _outlet.lock();
  if (!outlet) return false;
  std::unique_lock lock(_mutex);
  auto done = [&] { return _closed || ready_locked(*outlet); };
  if (timeout_seconds) {
    _ready_changed.wait_for(lock, std::chrono::duration<double>(*timeout_seconds), done);
  } else {
    _ready_changed.wait(lock, done);
  }
  return ready_locked(*outlet);
}

size_t Channel::mdu() const {
  auto outlet = _outlet.lock();
  if (!outlet) return 0;
  size_t link_mdu = outlet->mdu();
  if (link_mdu <= Envelope::HEADER_SIZE) return 0;
  return std::min<size_t>(link_mdu - Envelope::HEADER_SIZE, 0xFFFF);
}

double Channel::rtt() const {
  auto outlet = _outlet.lock();
  return outlet ? outlet->rtt() : 0.0;
}

void Channel::set_max_tries(int tries) {
  assert(tries >= 1);
  std::scoped_lock lock(_mutex);
  _max_tries = tries;
}

int Channel::max_tries() const {
  std::scoped_lock lock(_mutex);
  return _max_tries;
}

bool Channel::is_closed() const {
  if (_outlet.expired()) return true;
  std::scoped_lock lock(_mutex);
  return _closed;
}

uint16_t Channel::send(const MessageBase& message) {
  auto outlet = _outlet.lock();
  if (!outlet) throw ChannelException(CEType::ME_LINK_NOT_READY, "link not ready");
  Envelope envelope;
  envelope.msgtype = message.msgtype();
  envelope.payload = message.pack();
  std::scoped_lock lock(_mutex);
  if (!ready_locked(*outlet)) throw ChannelException(CEType::ME_LINK_NOT_READY, "link not ready");
  envelope.sequence = _next_sequence;
  if (envelope.payload.size() > 0xFFFF ||
      envelope.payload.size() + Envelope::HEADER_SIZE > outlet->mdu()) {
    throw ChannelException(CEType::ME_TOO_BIG, "message too big for packet");
  }
  TxEnvelope tx;
  tx.sequence = envelope.sequence;
  tx.raw = envelope.pack();
  tx.tries = 1;
  tx.timeout = packet_timeout(tx.tries, _rtt, _tx_ring.size() + 1);
  tx.packet = outlet->send(tx.raw, tx.timeout);
  if (!tx.packet) throw ChannelException(CEType::ME_LINK_NOT_READY, "link not ready");
  _next_sequence = static_cast<uint16_t>(_next_sequence + 1);
  _tx_ring.push_back(std::move(tx));
  update_packet_timeouts(*outlet);
  return envelope.sequence;
}

void Channel::update_packet_timeouts(ChannelOutlet& outlet) {
  for (TxEnvelope& tx : _tx_ring) {
    double updated = packet_timeout(tx.tries, _rtt, _tx_ring.size());
    if (tx.packet && updated > tx.timeout) {
      tx.timeout = updated;
      outlet.set_packet_timeout(*tx.packet, updated);
    }
  }
}

void Channel::on_delivered_window() {
  if (_window < _window_max) ++_window;
  if (_rtt > RTT_FAST) {
    _fast_rate_rounds = 0;
    if (_rtt > RTT_MEDIUM) {
      _medium_rate_rounds = 0;
    } else {
      ++_medium_rate_rounds;
      if (_window_max < WINDOW_MAX_MEDIUM && _medium_rate_rounds == FAST_RATE_THRESHOLD) {
        _window_max = WINDOW_MAX_MEDIUM;
        _window_min = WINDOW_MIN_LIMIT_MEDIUM;
      }
    }
  } else {
    ++_fast_rate_rounds;
    if (_window_max < WINDOW_MAX_FAST && _fast_rate_rounds == FAST_RATE_THRESHOLD) {
      _window_max = WINDOW_MAX_FAST;
      _window_min = WINDOW_MIN_LIMIT_FAST;
    }
  }
}

void Channel::on_timeout_window() {
  if (_window > _window_min) {
    --_window;
    if (_window_max > _window_min + _window_flexibility) --_window_max;
  }
}

void Channel::packet_delivered(PacketId id) {
  {
    std::scoped_lock lock(_mutex);
    if (_closed) return;
    auto it = std::find_if(_tx_ring.begin(), _tx_ring.end(),
                           [id](const TxEnvelope& tx) { return tx.packet == id; });
    if (it == _tx_ring.end()) return;
    _tx_ring.erase(it);
    on_delivered_window();
  }
  _ready_changed.notify_all();
}

void Channel::packet_timed_out(PacketId id) {
  std::shared_ptr<ChannelOutlet> outlet = _outlet.lock();
  bool teardown = false;
  {
    std::scoped_lock lock(_mutex);
    if (_closed) return;
    auto it = std::find_if(_tx_ring.begin(), _tx_ring.end(),
                           [id](const TxEnvelope& tx) { return tx.packet == id; });
    if (it == _tx_ring.end()) return;
    if (!outlet) {
      shutdown_locked(nullptr);
    } else if (it->tries >= _max_tries) {
      log("Retry count exceeded on " + outlet->str() + ", tearing down link", LOG_DEBUG);
      shutdown_locked(outlet.get());
      teardown = true;
    } else {
      TxEnvelope& tx = *it;
      ++tx.tries;
      tx.timeout = packet_timeout(tx.tries, _rtt, _tx_ring.size());
      tx.packet = outlet->resend(id, tx.raw, tx.timeout);
      if (!tx.packet) {
        log("Could not re-send on " + outlet->str() + ", tearing down link", LOG_DEBUG);
        shutdown_locked(outlet.get());
        teardown = true;
      } else {
        update_packet_timeouts(*outlet);
        on_timeout_window();
      }
    }
  }
  _ready_changed.notify_all();
  if (teardown) outlet->teardown();
}

void Channel::shutdown() {
  std::shared_ptr<ChannelOutlet> outlet = _outlet.lock();
  {
    std::scoped_lock lock(_mutex);
    shutdown_locked(outlet.get());
  }
  _ready_changed.notify_all();
}

void Channel::shutdown_locked(ChannelOutlet* outlet) {
  if (_closed) return;
  _closed = true;
  if (outlet != nullptr) {
    for (const TxEnvelope& tx : _tx_ring) {
      if (tx.packet) outlet->forget_packet(*tx.packet);
    }
  }
  _handlers.clear();
  ++_handlers_generation;
  _tx_ring.clear();
  _rx_ring.clear();
  _deliver_queue.clear();
  _held.clear();
  _held_bytes = 0;
}

// --------------------------------------------------------------------------------- Receiving

std::unique_ptr<MessageBase> Channel::decode(const Envelope& envelope) const {
  auto factory = _message_factories.find(envelope.msgtype);
  if (factory == _message_factories.end()) return nullptr;
  std::unique_ptr<MessageBase> message = factory->second();
  if (!message || !message->unpack(envelope.payload)) return nullptr;
  return message;
}

bool Channel::accept_sequence(uint16_t sequence) const {
  // Equivalent to the reference's test: accept next_rx .. next_rx + WINDOW_MAX (mod 2^16).
  return seq_distance(_next_rx_sequence, sequence) <= WINDOW_MAX;
}

bool Channel::emplace_rx(RxEnvelope envelope) {
  uint16_t distance = seq_distance(_next_rx_sequence, envelope.sequence);
  auto it = _rx_ring.begin();
  for (; it != _rx_ring.end(); ++it) {
    uint16_t existing = seq_distance(_next_rx_sequence, it->sequence);
    if (existing == distance) return false;
    if (existing > distance) break;
  }
  _rx_ring.insert(it, std::move(envelope));
  return true;
}

void Channel::collect_in_order() {
  while (!_rx_ring.empty() && _rx_ring.front().sequence == _next_rx_sequence) {
    _deliver_queue.push_back(std::move(_rx_ring.front().message));
    _rx_ring.pop_front();
    _next_rx_sequence = static_cast<uint16_t>(_next_rx_sequence + 1);
  }
}

void Channel::receive(std::string_view raw) {
  std::unique_lock lock(_mutex);
  if (_closed) return;
  std::optional<Envelope> envelope = Envelope::unpack(raw);
  if (!envelope) {
    log("Dropped malformed channel envelope", LOG_DEBUG);
    return;
  }
  if (!accept_sequence(envelope->sequence)) {
    log("Invalid packet sequence (" + std::to_string(envelope->sequence) + ") received on channel",
        LOG_DEBUG);
    return;
  }
  std::unique_ptr<MessageBase> message = decode(*envelope);
  if (!message) {
    // The sender saw this packet proven and will never re-send it: consume its sequence so
    // the channel does not stall, and drop the message.
    log("Dropped undecodable channel message of type " + std::to_string(envelope->msgtype),
        LOG_ERROR);
  }
  if (!emplace_rx({envelope->sequence, std::move(message)})) {
    log("Duplicate message received on channel", LOG_EXTREME);
    return;
  }
  collect_in_order();
  deliver_pending(lock);
}

void Channel::deliver_pending(std::unique_lock<std::mutex>& lock) {
  if (_delivering) return;  // that thread takes our messages too, in order
  _delivering = true;
  while (!_deliver_queue.empty() && !_closed) {
    std::unique_ptr<MessageBase> message = std::move(_deliver_queue.front());
    _deliver_queue.pop_front();
    if (!message) continue;  // an undecodable one: its sequence is consumed
    if (!run_handlers(*message, lock)) hold_unclaimed(std::move(message));
  }
  _delivering = false;
}

bool Channel::run_handlers(MessageBase& message, std::unique_lock<std::mutex>& lock) {
  const StreamDataMessage* stream = as_stream(message);
  for (;;) {
    uint64_t generation = _handlers_generation;
    std::vector<std::shared_ptr<MessageHandler>> handlers;
    for (const Handler& h : _handlers) {
      if (!h.stream_id || (stream != nullptr && stream->stream_id == *h.stream_id)) {
        handlers.push_back(h.call);
      }
    }
    lock.unlock();
    bool claimed = false;
    for (const auto& handler : handlers) {
      try {
        if ((*handler)(message)) {
          claimed = true;
          break;
        }
      } catch (const std::exception& e) {
        log(std::string("Channel experienced an error while running message callback: ") + e.what(),
            LOG_ERROR);
      } catch (...) {
        log("Channel experienced an error while running message callback", LOG_ERROR);
      }
    }
    lock.lock();
    // A handler added while we ran (a reader just created) must still see this message.
    if (claimed || _closed || generation == _handlers_generation) return claimed;
  }
}

void Channel::hold_unclaimed(std::unique_ptr<MessageBase> message) {
  const StreamDataMessage* stream = as_stream(*message);
  if (stream == nullptr) return;  // unclaimed application message: discarded
  auto closed = _stream_closed.find(stream->stream_id);
  if (closed != _stream_closed.end() && closed->second) return;  // its reader was closed
  if (_held.size() >= HOLD_MAX_MESSAGES || _held_bytes + stream->data.size() > HOLD_MAX_BYTES) {
    log("Dropped stream message for stream " + std::to_string(stream->stream_id) +
            ": too much data waiting for a reader",
        LOG_WARNING);
    return;
  }
  _held_bytes += stream->data.size();
  _held.push_back(std::move(message));
}

// ------------------------------------------------------------------------------------- Tests

Channel::WindowState Channel::TEST_window() const {
  std::scoped_lock lock(_mutex);
  return {_window, _window_max, _window_min, _window_flexibility};
}

uint16_t Channel::TEST_next_rx_sequence() const {
  std::scoped_lock lock(_mutex);
  return _next_rx_sequence;
}

void Channel::TEST_set_next_rx_sequence(uint16_t sequence) {
  std::scoped_lock lock(_mutex);
  _next_rx_sequence = sequence;
}

void Channel::TEST_set_next_tx_sequence(uint16_t sequence) {
  std::scoped_lock lock(_mutex);
  _next_sequence = sequence;
}

std::vector<uint16_t> Channel::TEST_rx_ring() const {
  std::scoped_lock lock(_mutex);
  std::vector<uint16_t> sequences;
  for (const RxEnvelope& rx : _rx_ring) sequences.push_back(rx.sequence);
  return sequences;
}

size_t Channel::TEST_tx_ring_size() const {
  std::scoped_lock lock(_mutex);
  return _tx_ring.size();
}

}  // namespace rns
