/*
 * Implements a reliable, ordered message channel over an outlet. Outgoing messages become
 * envelopes with a header of type, sequence and length. They wait in the tx ring until delivered,
 * or are resent with growing timeouts, while the send window grows on deliveries and shrinks on
 * timeouts. Incoming envelopes go through take, which decodes them, charges their memory to a
 * shared HeldBytes counter and orders them in the rx ring; deliver then hands in-order messages to
 * handlers, and unclaimed system messages to their extension. One mutex guards this state and is
 * dropped around every callback, while _hint lets sequence checks run without it.
 */
#include "rns/channel.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "rns/log.h"

namespace rns {
namespace {

// Writes big-endian, high byte first.
void put_u16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xFF));
}

// Reads the big-endian value at raw[at] and raw[at + 1]; the caller must ensure both bytes exist.
uint16_t get_u16(std::string_view raw, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(raw[at]) << 8) |
                               static_cast<uint8_t>(raw[at + 1]));
}

// Distance from `from` forward to `to`, modulo 2^16.
uint16_t seq_distance(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

// The system message types registered so far, by msgtype. Written only during static
// initialisation (Channel::register_system_message_type), read by every channel after.
std::map<uint16_t, SystemMessageType>& system_message_types() {
  // A function-local static is built on first use, so registrations from other translation units
  // during static initialisation find it constructed.
  static std::map<uint16_t, SystemMessageType> types;
  return types;
}

// Null when the outlet is already gone or hands out no counter; release() then counts nothing.
std::shared_ptr<HeldBytes> held_bytes_of(const std::weak_ptr<ChannelOutlet>& outlet) {
  auto out = outlet.lock();
  return out ? out->held_bytes_counter() : nullptr;
}

// Runs one message callback; an exception is logged, never passed on.
template <typename Call>
auto guarded(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    log(std::string("Channel experienced an error while running message callback: ") + e.what(),
        LOG_ERROR);
  } catch (...) {
    log("Channel experienced an error while running message callback", LOG_ERROR);
  }
  // A thrown callback yields a value-initialised result: false for a handler, nothing for a void
  // call.
  return decltype(call())();
}

}  // namespace

// ---------------------------------------------------------------------------------- Envelope

std::string Envelope::pack() const {
  // The length field is 16 bits, so larger payloads cannot be framed.
  assert(payload.size() <= 0xFFFF);
  std::string raw;
  raw.reserve(HEADER_SIZE + payload.size());
  put_u16(&raw, msgtype);
  put_u16(&raw, sequence);
  put_u16(&raw, static_cast<uint16_t>(payload.size()));
  raw += payload;
  return raw;
}

std::optional<uint16_t> Envelope::peek_sequence(std::string_view raw) {
  if (raw.size() < HEADER_SIZE) return std::nullopt;
  // The sequence is the second field, bytes 2 and 3.
  return get_u16(raw, 2);
}

std::optional<Envelope> Envelope::unpack(std::string_view raw) {
  if (raw.size() < HEADER_SIZE) return std::nullopt;
  Envelope envelope;
  envelope.msgtype = get_u16(raw, 0);
  envelope.sequence = get_u16(raw, 2);
  // The length field is not read back; everything after the header is payload.
  envelope.payload = std::string(raw.substr(HEADER_SIZE));
  return envelope;
}

// --------------------------------------------------------------------------------- HeldBytes

bool HeldBytes::try_hold(size_t n) {
  // An empty counter takes any n, even past _limit, so one oversized item can still pass.
  // Otherwise the sum must fit. Example: with limit 100 and nothing held, try_hold(150) succeeds,
  // and try_hold(1) then fails. A failed compare-exchange reloads held and tests again.
  size_t held = _held.load();
  do {
    if (held != 0 && held + n > _limit.load()) return false;
  } while (!_held.compare_exchange_weak(held, held + n));
  raise_peak(held + n);
  return true;
}

// Unlike try_hold, the ceiling applies even when nothing is held.
bool HeldBytes::try_hold_up_to(size_t n, size_t ceiling) {
  size_t held = _held.load();
  do {
    if (held + n > ceiling) return false;
  } while (!_held.compare_exchange_weak(held, held + n));
  raise_peak(held + n);
  return true;
}

// Unconditional, so the total may go past the limit.
void HeldBytes::hold(size_t n) { raise_peak(_held.fetch_add(n) + n); }

void HeldBytes::raise_peak(size_t held) {
  size_t peak = _peak.load();
  // Retries only while held still exceeds a peak that another thread may have raised meanwhile.
  while (held > peak && !_peak.compare_exchange_weak(peak, held)) {
  }
}

void HeldBytes::release(size_t n) {
  [[maybe_unused]] size_t before = _held.fetch_sub(n);
  // Releasing more than is held would wrap the unsigned count.
  assert(before >= n);
}

// ----------------------------------------------------------------------------------- Channel

bool Channel::register_system_message_type(SystemMessageType type) {
  // Rejects types below the system range, types with missing callbacks and duplicates by throwing,
  // so true is the only value returned.
  if (type.msgtype < SYSTEM_MSGTYPE_MIN || !type.factory || !type.held_size_bound ||
      !type.attach || system_message_types().count(type.msgtype) != 0) {
    throw ChannelException(CEType::ME_INVALID_MSG_TYPE, "invalid system message type");
  }
  uint16_t msgtype = type.msgtype;
  system_message_types().emplace(msgtype, std::move(type));
  return true;
}

// Each channel gets its own extension per system type, built by attach over the shared counter,
// beside a copy of the global factory.
Channel::SystemTypes Channel::attach_system_types(const std::shared_ptr<HeldBytes>& held) {
  SystemTypes types;
  for (const auto& [msgtype, type] : system_message_types()) {
    types[msgtype] = SystemType{type.factory, type.attach(held)};
  }
  return types;
}

// Member initialisers run in declaration order, and these chain: _held_bytes_count reads _outlet,
// and _system_types reads _held_bytes_count.
Channel::Channel(std::weak_ptr<ChannelOutlet> outlet)
    : _outlet(std::move(outlet)),
      _held_bytes_count(held_bytes_of(_outlet)),
      _system_types(attach_system_types(_held_bytes_count)) {
  auto out = _outlet.lock();
  // A dead outlet gives an already-closed channel whose extensions are shut down at once.
  if (!out) {
    _closed = true;
    shutdown_extensions();
    return;
  }
  _rtt = out->rtt();
  _usable = out->is_usable();
  // Slow links start with the window, its max, min and flexibility all at one.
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

// 1.5^(tries-1) × max(2.5·rtt, 0.025) × (ring_size + 1.5). Example: rtt 0.1, first try, ring 1
// gives 0.25 × 2.5 = 0.625 s, and the third try gives 2.25 × 0.625 ≈ 1.41 s.
double Channel::packet_timeout(int tries, double rtt, size_t ring_size) {
  return std::pow(1.5, tries - 1) * std::max(rtt * 2.5, 0.025) *
         (static_cast<double>(ring_size) + 1.5);
}

void Channel::register_message_type(uint16_t msgtype, MessageFactory factory) {
  // Application types must stay below SYSTEM_MSGTYPE_MIN; decode() consults system types first.
  if (msgtype >= SYSTEM_MSGTYPE_MIN) {
    throw ChannelException(CEType::ME_INVALID_MSG_TYPE, "message type is reserved for the system");
  }
  if (!factory) throw ChannelException(CEType::ME_INVALID_MSG_TYPE, "message type has no factory");
  MutexLock lock(_mutex);
  _message_factories[msgtype] = std::move(factory);
}

Channel::HandlerId Channel::add_message_handler(MessageHandler handler) {
  MutexLock lock(_mutex);
  HandlerId id = _next_handler_id++;
  // Each handler is held by shared_ptr, so run_handlers can call a snapshot after dropping the
  // lock, even if the handler is removed meanwhile.
  _handlers.push_back({id, std::make_shared<MessageHandler>(std::move(handler))});
  // The generation bump tells a running run_handlers that the list changed.
  ++_handlers_generation;
  return id;
}

void Channel::remove_message_handler(HandlerId id) {
  MutexLock lock(_mutex);
  auto it = std::find_if(_handlers.begin(), _handlers.end(),
                         [id](const Handler& h) { return h.id == id; });
  if (it == _handlers.end()) return;
  _handlers.erase(it);
  ++_handlers_generation;
}

// Caches the outlet's state for ready_locked; callers hold _mutex.
void Channel::refresh_usable(const ChannelOutlet& outlet) { _usable = outlet.is_usable(); }

bool Channel::ready_locked() const { return !_closed && _usable && window_open_locked(); }

bool Channel::window_open_locked() const {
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
  MutexLock lock(_mutex);
  // Read live: a caller may ask before the outlet's owner reported a change.
  return !_closed && outlet->is_usable() && window_open_locked();
}

// Sleeps on _ready_changed, which usable_changed, packet_delivered, packet_timed_out and shutdown
// notify. While waiting, _usable changes only through usable_changed. The result is read again at
// the end, so a timeout still returns true if the window opened just then.
bool Channel::wait_ready_to_send(std::optional<double> timeout_seconds) {
  auto outlet = _outlet.lock();  // keeps the link, and so its reports, alive while we wait
  if (!outlet) return false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_seconds) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(*timeout_seconds));
  }
  MutexLock lock(_mutex);
  refresh_usable(*outlet);
  ++_waiting;
  while (!_closed && !ready_locked()) {
    if (deadline) {
      // A timeout only ends the loop; readiness is decided below.
      if (_ready_changed.wait_until(_mutex, *deadline) == std::cv_status::timeout) break;
    } else {
      _ready_changed.wait(_mutex);
    }
    ++_wakeups;
  }
  --_waiting;
  return ready_locked();
}

// Notifies after unlocking, so woken waiters do not block straight away on the mutex.
void Channel::usable_changed() {
  auto outlet = _outlet.lock();
  if (!outlet) return;
  {
    MutexLock lock(_mutex);
    refresh_usable(*outlet);
  }
  _ready_changed.notify_all();
}

void Channel::post(std::function<void()> task) {
  if (auto outlet = _outlet.lock()) outlet->post(std::move(task));
}

std::shared_ptr<ChannelExtension> Channel::extension(uint16_t msgtype) const {
  auto it = _system_types.find(msgtype);
  return it == _system_types.end() ? nullptr : it->second.extension;
}

// Every caller here runs this after _closed is set and without _mutex held.
void Channel::shutdown_extensions() const {
  for (const auto& [msgtype, type] : _system_types) type.extension->shutdown();
}

// Example: a link MDU of 500 leaves 500 minus the header for payload. The cap keeps it within the
// 16-bit length field, and 0 means not even the header fits.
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
  MutexLock lock(_mutex);
  _max_tries = tries;
}

int Channel::max_tries() const {
  MutexLock lock(_mutex);
  return _max_tries;
}

bool Channel::is_closed() const {
  // A gone outlet counts as closed even if _closed was never set.
  if (_outlet.expired()) return true;
  MutexLock lock(_mutex);
  return _closed;
}

// The message is packed before locking, so its pack() runs unlocked. The sequence advances only
// after the outlet accepts the packet, so a failed send leaves no gap.
uint16_t Channel::send(const MessageBase& message) {
  auto outlet = _outlet.lock();
  if (!outlet) throw ChannelException(CEType::ME_LINK_NOT_READY, "link not ready");
  Envelope envelope;
  envelope.msgtype = message.msgtype();
  envelope.payload = message.pack();
  MutexLock lock(_mutex);
  refresh_usable(*outlet);
  if (!ready_locked()) throw ChannelException(CEType::ME_LINK_NOT_READY, "link not ready");
  envelope.sequence = _next_sequence;
  // Checked against the live outlet MDU, so a payload within 16 bits must still fit the link.
  if (envelope.payload.size() > 0xFFFF ||
      envelope.payload.size() + Envelope::HEADER_SIZE > outlet->mdu()) {
    throw ChannelException(CEType::ME_TOO_BIG, "message too big for packet");
  }
  TxEnvelope tx;
  tx.sequence = envelope.sequence;
  tx.raw = envelope.pack();
  tx.tries = 1;
  // ring size + 1 counts this envelope before it joins the ring.
  tx.timeout = packet_timeout(tx.tries, _rtt, _tx_ring.size() + 1);
  tx.packet = outlet->send(tx.raw, tx.timeout);
  if (!tx.packet) {
    refresh_usable(*outlet);  // a waiter then sleeps until the outlet's owner reports a change
    throw ChannelException(CEType::ME_LINK_NOT_READY, "link not ready");
  }
  _next_sequence = static_cast<uint16_t>(_next_sequence + 1);
  _tx_ring.push_back(std::move(tx));
  // A longer ring lengthens the timeouts of packets already in flight.
  update_packet_timeouts(*outlet);
  return envelope.sequence;
}

// Timeouts only grow here; a smaller computed value leaves the outlet's timer alone.
void Channel::update_packet_timeouts(ChannelOutlet& outlet) {
  for (TxEnvelope& tx : _tx_ring) {
    double updated = packet_timeout(tx.tries, _rtt, _tx_ring.size());
    if (tx.packet && updated > tx.timeout) {
      tx.timeout = updated;
      outlet.set_packet_timeout(*tx.packet, updated);
    }
  }
}

// Each delivery widens the window by one up to _window_max. Consecutive deliveries at fast (or
// medium) RTT are counted; the FAST_RATE_THRESHOLD-th raises max and min to that tier once, and a
// delivery at slower RTT resets the count.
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

// Shrinks the window, never below _window_min, and pulls _window_max down while it stays more than
// _window_flexibility above the min.
void Channel::on_timeout_window() {
  if (_window > _window_min) {
    --_window;
    if (_window_max > _window_min + _window_flexibility) --_window_max;
  }
}

void Channel::packet_delivered(PacketId id) {
  {
    MutexLock lock(_mutex);
    if (_closed) return;
    auto it = std::find_if(_tx_ring.begin(), _tx_ring.end(),
                           [id](const TxEnvelope& tx) { return tx.packet == id; });
    // Ids already delivered or dropped by shutdown are ignored.
    if (it == _tx_ring.end()) return;
    _tx_ring.erase(it);
    on_delivered_window();
  }
  _ready_changed.notify_all();
}

// The outlet is locked before _mutex so that teardown can run after the lock is dropped. The
// outcomes are: with the outlet gone, close without forgetting packets; with tries exhausted or a
// refused resend, close and tear the link down; otherwise resend with a longer timeout and narrow
// the window.
void Channel::packet_timed_out(PacketId id) {
  std::shared_ptr<ChannelOutlet> outlet = _outlet.lock();
  bool teardown = false;
  bool closed = false;
  {
    MutexLock lock(_mutex);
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
      // resend returns the new packet id, which replaces the old one in this ring entry.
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
    closed = _closed;
  }
  _ready_changed.notify_all();
  // Extensions and link teardown run only after the lock is released.
  if (closed) shutdown_extensions();
  if (teardown) outlet->teardown();
}

void Channel::shutdown() {
  std::shared_ptr<ChannelOutlet> outlet = _outlet.lock();
  {
    MutexLock lock(_mutex);
    shutdown_locked(outlet.get());
  }
  _ready_changed.notify_all();
  shutdown_extensions();
}

// Repeat calls do nothing. Queued and out-of-order messages return their held bytes to the
// counter, and the hints reset so lock-free checks see no gap.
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
  for (const RxEnvelope& rx : _rx_ring) release(rx.held);
  for (const RxEnvelope& rx : _deliver_queue) release(rx.held);
  _rx_ring.clear();
  _deliver_queue.clear();
  update_hints();
}

// --------------------------------------------------------------------------------- Receiving

std::unique_ptr<MessageBase> Channel::decode(const Envelope& envelope) const {
  const MessageFactory* factory = nullptr;
  // A system type wins over an application factory with the same msgtype.
  if (auto system = _system_types.find(envelope.msgtype); system != _system_types.end()) {
    factory = &system->second.factory;
  } else if (auto app = _message_factories.find(envelope.msgtype);
             app != _message_factories.end()) {
    factory = &app->second;
  }
  if (factory == nullptr) return nullptr;
  std::unique_ptr<MessageBase> message = (*factory)();
  // Unknown type, null factory result and failed unpack all give null, which take treats alike.
  if (!message || !message->unpack(envelope.payload)) return nullptr;
  return message;
}

bool Channel::accept_sequence(uint16_t sequence) const {
  // Equivalent to the reference's test: accept next_rx .. next_rx + WINDOW_MAX (mod 2^16).
  return seq_distance(_next_rx_sequence, sequence) <= WINDOW_MAX;
}

bool Channel::emplace_rx(RxEnvelope envelope) {
  // The ring is kept sorted by distance from _next_rx_sequence, which handles wrap. Example: with
  // next 65535, sequence 1 (distance 2) sorts after 65535 (distance 0). A duplicate returns false
  // and leaves the ring unchanged.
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
  // Moves the contiguous run starting at _next_rx_sequence to the deliver queue, advancing with
  // wrap.
  while (!_rx_ring.empty() && _rx_ring.front().sequence == _next_rx_sequence) {
    _deliver_queue.push_back(std::move(_rx_ring.front()));
    _rx_ring.pop_front();
    _next_rx_sequence = static_cast<uint16_t>(_next_rx_sequence + 1);
  }
}

void Channel::update_hints() {
  // next_rx goes in the high 16 bits and the distance to the first out-of-order envelope in the
  // low 16, one atomic word, so the three checks below read a consistent pair without the lock.
  // Example: next 100 with 103 held gives gap 3, and 100 to 102 lie in the gap.
  uint16_t gap = _rx_ring.empty() ? 0 : seq_distance(_next_rx_sequence, _rx_ring.front().sequence);
  _hint.store(static_cast<uint32_t>(_next_rx_sequence) << 16 | gap);
}

void Channel::release(size_t bytes) const {
  if (_held_bytes_count && bytes > 0) _held_bytes_count->release(bytes);
}

// Static, so it sizes raw bytes before any channel takes them; the result is never below
// raw.size().
size_t Channel::held_size_bound(std::string_view raw) {
  if (raw.size() < Envelope::HEADER_SIZE) return raw.size();
  const auto& types = system_message_types();
  auto type = types.find(get_u16(raw, 0));
  return type == types.end() ? raw.size() : std::max(raw.size(), type->second.held_size_bound(raw));
}

bool Channel::is_behind(uint16_t sequence) const {
  uint16_t next_rx = static_cast<uint16_t>(_hint.load() >> 16);
  // Anything at least half the sequence space ahead is taken as behind.
  return seq_distance(next_rx, sequence) >= SEQ_MODULUS / 2;
}

bool Channel::in_window(uint16_t sequence) const {
  uint16_t next_rx = static_cast<uint16_t>(_hint.load() >> 16);
  return seq_distance(next_rx, sequence) <= WINDOW_MAX;
}

bool Channel::in_gap(uint16_t sequence) const {
  uint32_t hint = _hint.load();
  uint16_t next_rx = static_cast<uint16_t>(hint >> 16);
  uint16_t gap = static_cast<uint16_t>(hint & 0xFFFF);
  return seq_distance(next_rx, sequence) < gap;
}

// charge is the byte count the caller already holds for raw. Every path releases it or turns it
// into held. The result is false when closed, or for an unaccepted sequence ahead of the window.
bool Channel::take(std::string_view raw, size_t charge) {
  MutexLock lock(_mutex);
  if (_closed) {
    release(charge);
    return false;
  }
  std::optional<Envelope> envelope = Envelope::unpack(raw);
  if (!envelope) {
    release(charge);
    log("Dropped malformed channel envelope", LOG_DEBUG);
    return true;
  }
  if (!accept_sequence(envelope->sequence)) {
    release(charge);
    bool behind = seq_distance(_next_rx_sequence, envelope->sequence) >= SEQ_MODULUS / 2;
    log("Invalid packet sequence (" + std::to_string(envelope->sequence) + ") received on channel",
        LOG_DEBUG);
    return behind;  // a duplicate is proven again; one too far ahead is left to be re-sent
  }
  std::unique_ptr<MessageBase> message = decode(*envelope);
  if (!message) {
    // The sender will see this packet proven and never re-send it: consume its sequence so
    // the channel does not stall, and drop the message.
    log("Dropped undecodable channel message of type " + std::to_string(envelope->msgtype),
        LOG_ERROR);
  }
  // From the link's bound to what the decoded message really holds.
  size_t held = message ? message->held_size(envelope->payload.size()) : 0;
  // Example: charge 1000 with held 400 releases 600; held 1200 adds 200 without checking the
  // limit.
  if (held > charge && _held_bytes_count) _held_bytes_count->hold(held - charge);
  if (held < charge) release(charge - held);
  if (!emplace_rx({envelope->sequence, std::move(message), held})) {
    // The counted bytes were already adjusted to held, so held is what goes back.
    release(held);
    log("Duplicate message received on channel", LOG_EXTREME);
    return true;
  }
  collect_in_order();
  update_hints();
  return true;
}

void Channel::deliver() {
  MutexLock lock(_mutex);
  deliver_pending();
}

void Channel::receive(std::string_view raw) {
  take(raw);
  deliver();
}

void Channel::deliver_pending() {
  // A thread finding _delivering set leaves its queued messages to the thread already looping,
  // which keeps delivery order.
  if (_delivering) return;  // that thread takes our messages too, in order
  _delivering = true;
  while (!_deliver_queue.empty() && !_closed) {
    RxEnvelope rx = std::move(_deliver_queue.front());
    _deliver_queue.pop_front();
    if (!rx.message) continue;  // an undecodable one: its sequence is consumed
    bool claimed = run_handlers(*rx.message);
    auto system = _system_types.find(rx.message->msgtype());
    if (!claimed && !_closed && system != _system_types.end()) {
      // Its extension takes over the held bytes, whatever becomes of the message.
      ChannelExtension& extension = *system->second.extension;
      // The loop condition re-reads the queue and _closed after relocking.
      _mutex.unlock();
      guarded([&] { extension.receive(*rx.message, rx.held); });
      _mutex.lock();
      continue;
    }
    release(rx.held);  // handlers keep nothing counted; an unclaimed message is discarded
  }
  _delivering = false;
}

// Entered and left with _mutex held, but dropped while a snapshot of handlers runs. If nothing
// claimed the message and the list changed meanwhile, the whole new list runs again, so a handler
// may see the same message twice.
bool Channel::run_handlers(MessageBase& message) {
  for (;;) {
    uint64_t generation = _handlers_generation;
    std::vector<std::shared_ptr<MessageHandler>> handlers;
    handlers.reserve(_handlers.size());
    for (const Handler& h : _handlers) handlers.push_back(h.call);
    _mutex.unlock();
    bool claimed = false;
    for (const auto& handler : handlers) {
      if (guarded([&] { return (*handler)(message); })) {
        claimed = true;
        break;
      }
    }
    _mutex.lock();
    // A handler added while we ran must still see this message.
    if (claimed || _closed || generation == _handlers_generation) return claimed;
  }
}

// ------------------------------------------------------------------------------------- Tests

Channel::WindowState Channel::TEST_window() const {
  // Test accessors read state under the lock.
  MutexLock lock(_mutex);
  return {_window, _window_max, _window_min, _window_flexibility};
}

uint16_t Channel::TEST_next_rx_sequence() const {
  MutexLock lock(_mutex);
  return _next_rx_sequence;
}

void Channel::TEST_set_next_rx_sequence(uint16_t sequence) {
  MutexLock lock(_mutex);
  _next_rx_sequence = sequence;
  // Hints follow the new sequence so lock-free checks agree with it.
  update_hints();
}

void Channel::TEST_set_next_tx_sequence(uint16_t sequence) {
  MutexLock lock(_mutex);
  _next_sequence = sequence;
}

std::vector<uint16_t> Channel::TEST_rx_ring() const {
  MutexLock lock(_mutex);
  std::vector<uint16_t> sequences;
  for (const RxEnvelope& rx : _rx_ring) sequences.push_back(rx.sequence);
  return sequences;
}

size_t Channel::TEST_tx_ring_size() const {
  MutexLock lock(_mutex);
  return _tx_ring.size();
}

int Channel::TEST_waiting() const {
  MutexLock lock(_mutex);
  return _waiting;
}

uint64_t Channel::TEST_wakeups() const {
  MutexLock lock(_mutex);
  return _wakeups;
}

}  // namespace rns
