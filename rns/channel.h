// Channel: reliable, ordered, typed messages over one link, wire-compatible with the reference
// stack's Channel.
//
// Words used here and in the layers around it:
//   message   one typed unit the application sends or receives (a MessageBase: msgtype and
//             payload); msgtype 0x0000..0xEFFF for applications, 0xF000..0xFFFF for the system.
//   envelope  a message on the wire: msgtype, sequence, length, payload; one per CHANNEL packet.
//   sequence  the envelope number, counted modulo 2^16 separately in each direction.
//   window    how many sent envelopes may wait unacknowledged; it grows with deliveries and
//             shrinks on timeouts, within limits set by the link's RTT.
//   tx ring / rx ring  the sent envelopes not yet acknowledged / the received ones waiting for
//             an earlier sequence.
//   outlet    the transport under the channel (ChannelOutlet): one link, or a test fake. The
//             link's outlet is a private adapter the link owns; only the channel calls it.
//   handler   application code called with each received message, in order.
//   system message type  a reserved msgtype owned by a layer above the channel (0xFF00,
//             stream data, is owned by rns/buffer.h); its owner registers it once per process
//             and receives its messages through a ChannelExtension on every channel.
//   held bytes  received bytes the link keeps for its readers, counted against its limit
//             (HeldBytes).
//
// Each message travels in exactly one CHANNEL packet as an Envelope. The sending side numbers
// envelopes, keeps at most `window` of them unacknowledged, learns of delivery through the
// link proof of the carrying packet and re-sends on receipt timeout; after the fifth timeout
// of one message it tears the link down. The receiving side buffers out-of-order envelopes,
// drops duplicates and sequences outside its 48-wide window, and hands messages to the
// registered handlers in order (what they leave of a system type goes to its extension).
//
// Channel is a protocol object: it owns no thread and reads no clock. It sends through a
// ChannelOutlet and learns of time only through the outlet's reports (packet delivered /
// packet timed out).
//
// How a link drives its channel:
//   auto channel = std::make_shared<Channel>(weak_outlet);    // once the link is ACTIVE
//   bool prove = channel->take(plaintext_envelope, charge);   // every decrypted CHANNEL
//                                            // packet, in arrival order, on the link's
//                                            // SerialExecutor; prove it when told to,
//   channel->deliver();                      // then hand what is in order to the handlers
//   channel->packet_delivered(id);           // the receipt of packet `id` got a valid proof
//   channel->packet_timed_out(id);           // the receipt of packet `id` timed out
//   channel->usable_changed();               // the link went STALE or came back to ACTIVE
//   channel->shutdown();                     // link closed: nothing is sent or delivered later
//
// Threads and locks. Channel is thread-safe: user threads send (through Buffer writers), the
// link's executor calls take() and deliver(), any thread may report delivery or timeouts. One
// mutex, Channel::_mutex, guards all channel state. Lock order: Channel::_mutex is taken
// BEFORE any lock of the outlet (Channel may call send/resend/set_packet_timeout/forget_packet/
// mdu/rtt/is_usable with _mutex held; post is called without it), so the outlet must call
// every Channel method but the lock-free is_behind(), in_window() and in_gap() without
// holding its own locks, and must never call back into the Channel from inside one of those
// outlet methods. ChannelOutlet::teardown() is the exception: Channel calls it without its
// lock, so it may call Channel::shutdown(). Message handlers and extensions are called
// without _mutex held, one message at a time, in sequence order.
#ifndef RNS_CHANNEL_H_
#define RNS_CHANNEL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace rns {

// Message states, as the reference names them.
enum MessageState : uint8_t {
  MSGSTATE_NEW = 0,
  MSGSTATE_SENT = 1,
  MSGSTATE_DELIVERED = 2,
  MSGSTATE_FAILED = 3,
};

// ChannelException type codes, as the reference names them.
enum class CEType : uint8_t {
  ME_NO_MSG_TYPE = 0,
  ME_INVALID_MSG_TYPE = 1,
  ME_NOT_REGISTERED = 2,
  ME_LINK_NOT_READY = 3,
  ME_ALREADY_SENT = 4,
  ME_TOO_BIG = 5,
};

// Error raised by Channel operations; `type()` tells which.
class ChannelException : public std::runtime_error {
 public:
  ChannelException(CEType type, const std::string& what) : std::runtime_error(what), _type(type) {}
  CEType type() const { return _type; }

 private:
  CEType _type;
};

// The bytes a link holds for its readers: received, not yet read by the application. Counted
// where they sit: queued for delivery on the link's executor, out of order in the channel's
// receive ring, waiting for a reader, or buffered in a stream reader until read. The link
// refuses a packet that would take the count above the limit (rns/link.h says what follows).
//
// Thread safety: all methods are thread-safe and lock-free, so they may be called with any lock
// held.
class HeldBytes {
 public:
  explicit HeldBytes(size_t limit) : _limit(limit) {}

  // Counts `n` more bytes when they fit: held() + n <= limit(), or nothing is held (so a
  // packet larger than the limit still gets through one at a time). False, counting nothing,
  // otherwise.
  [[nodiscard]] bool try_hold(size_t n);
  // Counts `n` more bytes when held() + n <= ceiling (whatever the limit).
  [[nodiscard]] bool try_hold_up_to(size_t n, size_t ceiling);
  // Counts `n` more bytes unconditionally (bytes already taken in).
  void hold(size_t n);
  // Stops counting `n` bytes. REQUIRES: n <= held() of what this caller counted.
  void release(size_t n);

  size_t held() const { return _held.load(); }
  // The highest held() so far (for tests).
  size_t peak() const { return _peak.load(); }
  size_t limit() const { return _limit.load(); }
  void set_limit(size_t limit) { _limit.store(limit); }

 private:
  void raise_peak(size_t held);

  std::atomic<size_t> _held{0};
  std::atomic<size_t> _peak{0};
  std::atomic<size_t> _limit;
};

// The transport a Channel sends through: one link. rns::Link implements it; tests use fakes.
//
// A PacketId names one transmitted CHANNEL packet and its receipt; the outlet chooses the ids
// and never reuses one while the channel might still mention it (a counter is fine).
//
// The outlet reports each id it returned from send() at most once, by calling
// Channel::packet_delivered(id) when a valid link proof for that packet arrives, or
// Channel::packet_timed_out(id) when its receipt times out (`timeout` seconds after the packet
// was transmitted, as last set by send() or set_packet_timeout(); evaluating receipts from the
// link's tick(now) is fine: firing late only delays a retransmission). After a timeout the id
// is dead: a late proof for it is not reported. These reports may come from any thread, but
// not from inside an outlet method called by the Channel, and they must NOT be queued behind
// user callbacks on the link's SerialExecutor: a ready callback or a writer running there may
// block until a delivery opens the window (report them from the thread that validates proofs
// and runs tick(now), i.e. Transport's I/O thread or its packet threads).
//
// The outlet's owner also tells the channel when is_usable() changes while the channel is
// open (Channel::usable_changed()) and when the link closes (Channel::shutdown()): writers
// blocked in Channel::wait_ready_to_send() wait for these reports, they do not poll.
//
// Thread safety: these methods are called from any thread, possibly with Channel::_mutex held
// (never for teardown and post); implementations must be thread-safe and must not block on
// the network.
class ChannelOutlet {
 public:
  using PacketId = uint64_t;

  virtual ~ChannelOutlet() = default;

  // Encrypts `raw` (a packed Envelope) into a CHANNEL packet with a receipt whose timeout is
  // `timeout` seconds, and transmits it. Returns the packet's id, or nullopt when nothing was
  // sent (link not ACTIVE, closed, or the packet would exceed the link MTU).
  virtual std::optional<PacketId> send(std::string_view raw, double timeout) = 0;

  // Re-transmits an envelope after `previous` timed out: a new packet (new IV, new hash, new
  // receipt and id) carrying the same bytes. The default forgets `previous` and calls send().
  virtual std::optional<PacketId> resend(PacketId previous, std::string_view raw, double timeout) {
    forget_packet(previous);
    return send(raw, timeout);
  }

  // Changes the timeout of an outstanding receipt (seconds after that packet's transmission).
  // Unknown or finished ids are ignored.
  virtual void set_packet_timeout(PacketId id, double timeout) = 0;

  // The channel no longer needs reports about `id` (it shut down). Unknown ids are ignored.
  virtual void forget_packet(PacketId id) = 0;

  // The link MDU in bytes (431 on a 500-byte link, 8111 on an 8192-byte link). The largest
  // envelope the channel sends is this many bytes.
  virtual size_t mdu() const = 0;

  // The link's round-trip time in seconds, fixed at establishment.
  virtual double rtt() const = 0;

  // True while the link can transmit (ACTIVE). Each change while the channel is open is
  // reported with Channel::usable_changed().
  virtual bool is_usable() const = 0;

  // Runs `task` later where Channel::take and deliver are called (the link's SerialExecutor),
  // after the work already queued there (Channel::post). If the link is closed the task may
  // be dropped.
  virtual void post(std::function<void()> task) = 0;

  // Tears the link down as Link::teardown() does (LINKCLOSE, closed callback). Called by the
  // Channel without its lock when a message timed out for the fifth time.
  virtual void teardown() = 0;

  // Text form of the link for log lines, e.g. "<3e4161bcb9114b6bf898e4069f2be7ba>".
  virtual std::string str() const = 0;

  // The count of bytes the link holds for its readers, which the channel and its stream
  // readers keep up to date; nullptr (the default) counts nothing.
  virtual std::shared_ptr<HeldBytes> held_bytes_counter() const { return nullptr; }
};

// The plaintext of a CHANNEL packet:
//   msgtype u16 BE || sequence u16 BE || length u16 BE || payload
struct Envelope {
  static constexpr size_t HEADER_SIZE = 6;

  uint16_t msgtype = 0;
  uint16_t sequence = 0;
  std::string payload;

  // REQUIRES: payload.size() <= 0xFFFF. Writes the true payload length.
  std::string pack() const;

  // nullopt when `raw` is shorter than the 6-byte header. Like the reference, the length field
  // is not checked: the payload is everything after the header.
  [[nodiscard]] static std::optional<Envelope> unpack(std::string_view raw);
  // The sequence number of a packed envelope; nullopt when `raw` is shorter than the header.
  [[nodiscard]] static std::optional<uint16_t> peek_sequence(std::string_view raw);
};

// A message type carried by a Channel. Application types use msgtype 0x0000..0xEFFF;
// 0xF000..0xFFFF are reserved for the system (see SystemMessageType).
class MessageBase {
 public:
  virtual ~MessageBase() = default;
  virtual uint16_t msgtype() const = 0;
  virtual std::string pack() const = 0;
  // Fills this message from its serialisation; false when `raw` is malformed.
  [[nodiscard]] virtual bool unpack(std::string_view raw) = 0;
  // The bytes this decoded message keeps, counted as held by the link until a handler took
  // it; `packed_size` is the size of the serialisation it was unpacked from (the default).
  virtual size_t held_size(size_t packed_size) const { return packed_size; }
};

// Returns a fresh, empty message of one registered type.
using MessageFactory = std::function<std::unique_ptr<MessageBase>()>;

// The receiving side of one system message type on one channel, made by the type's owner
// for every channel (SystemMessageType::attach).
//
// Thread safety: receive() is called one message at a time; receive() and shutdown() may be
// called from different threads, so implementations lock their own state.
class ChannelExtension {
 public:
  virtual ~ChannelExtension() = default;
  // One received message of the type, in sequence order, on the channel's delivering thread,
  // without the channel's lock. It takes over the `held` bytes counted for the message on the
  // channel's held_bytes_counter(): give them back (HeldBytes::release) once its data is read
  // or dropped. May move from `message`.
  virtual void receive(MessageBase& message, size_t held) = 0;
  // The channel shut down (or its outlet was gone when it was made): give back what is held.
  // Called without the channel's lock, at least once; receive() may still run once
  // concurrently with it and must then drop what it is given.
  virtual void shutdown() = 0;
};

// A system message type, owned by a layer above the channel that registers it once per
// process with Channel::register_system_message_type (rns/buffer.h registers stream data,
// 0xFF00, while the program starts). Every channel made afterwards decodes the type from its
// first packet on; its messages go to the handlers like any other, and each one no handler
// claims goes to the type's extension.
struct SystemMessageType {
  uint16_t msgtype = 0;  // REQUIRES: >= Channel::SYSTEM_MSGTYPE_MIN
  MessageFactory factory;
  // The most bytes a received envelope of this type (`raw`, header included) may come to
  // hold once decoded, at least raw.size(); the link counts that much when it arrives.
  std::function<size_t(std::string_view raw)> held_size_bound;
  // Makes the type's extension for a new channel, whose held-bytes counter is `held` (may be
  // nullptr). Called from the channel's constructor: it must not call the channel.
  std::function<std::shared_ptr<ChannelExtension>(const std::shared_ptr<HeldBytes>& held)> attach;
};

// Called with each received message, in order. Returns true to claim it (later handlers are
// not called). An exception is logged and the next handler is tried.
using MessageHandler = std::function<bool(MessageBase&)>;

// Thread safety: all methods are thread-safe (see the file comment for the lock order).
// Lifetime: hold it as std::shared_ptr<Channel>; it may outlive its link (the outlet is held
// weakly: once the link is gone the channel behaves as shut down).
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using PacketId = ChannelOutlet::PacketId;
  using HandlerId = uint64_t;

  // Window constants (reference values).
  static constexpr int WINDOW = 2;
  static constexpr int WINDOW_MIN = 2;
  static constexpr int WINDOW_MIN_LIMIT_SLOW = 2;
  static constexpr int WINDOW_MIN_LIMIT_MEDIUM = 5;
  static constexpr int WINDOW_MIN_LIMIT_FAST = 16;
  static constexpr int WINDOW_MAX_SLOW = 5;
  static constexpr int WINDOW_MAX_MEDIUM = 12;
  static constexpr int WINDOW_MAX_FAST = 48;
  static constexpr int WINDOW_MAX = WINDOW_MAX_FAST;  // receive acceptance span
  static constexpr int FAST_RATE_THRESHOLD = 10;
  static constexpr double RTT_FAST = 0.18;
  static constexpr double RTT_MEDIUM = 0.75;
  static constexpr double RTT_SLOW = 1.45;
  static constexpr int WINDOW_FLEXIBILITY = 4;
  static constexpr int MAX_TRIES = 5;
  static constexpr uint32_t SEQ_MODULUS = 0x10000;
  // Reserved message types start here.
  static constexpr uint16_t SYSTEM_MSGTYPE_MIN = 0xF000;
  // The system types by number, as the reference's SystemMessageTypes lists them; each is
  // registered by its owner (SystemMessageType).
  static constexpr uint16_t SMT_STREAM_DATA = 0xFF00;

  // Registers a system message type for every channel made afterwards. Call it once per type
  // during static initialisation (it is not synchronised with channels being made); returns
  // true, so that a namespace-scope constant can hold the call. Throws ChannelException
  // (ME_INVALID_MSG_TYPE) for a type below SYSTEM_MSGTYPE_MIN, one registered already, or
  // missing functions.
  static bool register_system_message_type(SystemMessageType type);

  // Creates the channel of a link. The window starts from outlet->rtt(), so create it once the
  // link is ACTIVE. If the outlet is already gone the channel starts shut down.
  explicit Channel(std::weak_ptr<ChannelOutlet> outlet);
  ~Channel();

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Registers an application message type for reception. Throws ChannelException
  // (ME_INVALID_MSG_TYPE) for msgtype >= 0xF000 or an empty factory. Re-registering replaces.
  void register_message_type(uint16_t msgtype, MessageFactory factory) EXCLUDES(_mutex);

  // Adds a handler; handlers run in the order added. Returns an id for removal.
  HandlerId add_message_handler(MessageHandler handler) EXCLUDES(_mutex);
  // Unknown ids are ignored. A handler already running may still complete its call.
  void remove_message_handler(HandlerId id) EXCLUDES(_mutex);

  // True when a send() now would be accepted: the link is usable, fewer than `window`
  // messages are unacknowledged, and the next sequence is at most WINDOW_MAX past the oldest
  // unacknowledged one (so a reference receiver never drops it as too far ahead).
  bool is_ready_to_send() const EXCLUDES(_mutex);

  // Sends one message; returns its sequence number. Throws ChannelException: ME_LINK_NOT_READY
  // when not ready (see is_ready_to_send) or shut down or the outlet could not transmit (the
  // sequence is then reused by the next send); ME_TOO_BIG when the envelope exceeds the link
  // MDU (payload > mdu()).
  uint16_t send(const MessageBase& message) EXCLUDES(_mutex);

  // Blocks until is_ready_to_send() or shutdown, or until `timeout_seconds` passed (forever
  // when nullopt). Returns is_ready_to_send(). Woken only by what can make it ready: a
  // delivery, a timeout that re-sent or retired an envelope, usable_changed() and shutdown.
  bool wait_ready_to_send(std::optional<double> timeout_seconds) EXCLUDES(_mutex);

  // Largest message payload: min(link MDU - 6, 65535); 0 once the outlet is gone.
  size_t mdu() const EXCLUDES(_mutex);

  // The link's RTT as the outlet reports it (0 once the outlet is gone).
  double rtt() const EXCLUDES(_mutex);

  // Transmissions of one message before the link is torn down; MAX_TRIES (5, as the
  // reference) unless changed. With independent loss p of packets and of their proofs, a
  // message fails all tries with probability (1-(1-p)^2)^tries: at 10% loss and 5 tries that is
  // 2.5e-4 per message, so about 3% of 1 MiB transfers on an 8192-byte link (130 messages)
  // and nearly half on a 500-byte link (2480 messages) end in teardown. Raise it for links
  // known to be that lossy. REQUIRES: tries >= 1.
  void set_max_tries(int tries) EXCLUDES(_mutex);
  int max_tries() const EXCLUDES(_mutex);

  // True after shutdown() (or when the outlet is gone).
  bool is_closed() const EXCLUDES(_mutex);

  // Runs `task` on the channel's delivering thread (the link's SerialExecutor) after the work
  // queued there; dropped once the outlet is gone. Lets an extension report what arrived
  // before its reader existed without calling the user from the reader's constructor.
  void post(std::function<void()> task) EXCLUDES(_mutex);

  // The extension of system message type `msgtype` on this channel; nullptr for a type not
  // registered when the channel was made.
  std::shared_ptr<ChannelExtension> extension(uint16_t msgtype) const;

  // --- Called by the link (the outlet's owner) ---

  // Takes one decrypted CHANNEL packet into the receive ring and says whether the link should
  // prove it: true for an envelope taken, a duplicate, an old sequence (its sender still
  // waits for a proof) and a malformed or unregistered one (dropped; its sequence is consumed
  // so that the channel does not stall, the reference proves these too); false, dropping it,
  // for a sequence more than WINDOW_MAX ahead (unproven, the sender sends it again, rather
  // than proven and lost as the reference does) and after shutdown.
  // `charge`: the bytes the link counted for this envelope on held_bytes_counter() (at least
  // held_size_bound(raw)); from here on the channel keeps that count right, releasing what
  // it drops and what its handlers took. Does not call any handler.
  bool take(std::string_view raw, size_t charge = 0) EXCLUDES(_mutex);

  // Hands the messages that are in order to the handlers on the calling thread, without
  // _mutex; if another thread is delivering at that moment, it hands them over instead, so
  // handlers always run one message at a time in sequence order.
  void deliver() EXCLUDES(_mutex);

  // take(raw) and deliver(), for callers that prove nothing.
  void receive(std::string_view raw) EXCLUDES(_mutex);

  // The most bytes one envelope can come to hold once decoded: its own size, or what its
  // system type says (SystemMessageType::held_size_bound).
  static size_t held_size_bound(std::string_view raw);

  // What the link may know of the receive ring without the channel's lock (which it must not
  // take while holding its own); all three may lag behind take() on another thread.
  // True when `sequence` is behind the next expected one: a duplicate.
  bool is_behind(uint16_t sequence) const;
  // True when `sequence` is within WINDOW_MAX of the next expected one, so that take() will
  // take it or find it a duplicate (the next expected one only moves forward).
  bool in_window(uint16_t sequence) const;
  // True when later sequences wait in the ring for `sequence`: from the next expected one up
  // to the first held out of order.
  bool in_gap(uint16_t sequence) const;

  // The packet `id` was proven: its message is delivered, the window may grow, blocked
  // writers wake. Unknown ids (older transmissions, after shutdown) are ignored.
  void packet_delivered(PacketId id) EXCLUDES(_mutex);

  // The receipt of packet `id` timed out: the message is re-sent with a longer timeout and the
  // window shrinks, or after max_tries() transmissions the channel shuts down and calls
  // outlet->teardown(). A re-send the outlet refuses (nullopt) is treated like the last
  // timeout: shutdown and teardown. Unknown ids are ignored.
  void packet_timed_out(PacketId id) EXCLUDES(_mutex);

  // The outlet's is_usable() changed: blocked writers re-check and wake when it is ready.
  void usable_changed() EXCLUDES(_mutex);

  // Drops handlers and both rings, shuts the extensions down and wakes blocked writers;
  // later sends fail, later packets are ignored. Idempotent.
  void shutdown() EXCLUDES(_mutex);

  // The link's count of held bytes (the outlet's, taken at construction); may be nullptr.
  const std::shared_ptr<HeldBytes>& held_bytes_counter() const { return _held_bytes_count; }

  // --- Inspection for tests ---
  struct WindowState {
    int window, window_max, window_min, window_flexibility;
  };
  WindowState TEST_window() const EXCLUDES(_mutex);
  uint16_t TEST_next_rx_sequence() const EXCLUDES(_mutex);
  void TEST_set_next_rx_sequence(uint16_t) EXCLUDES(_mutex);
  void TEST_set_next_tx_sequence(uint16_t) EXCLUDES(_mutex);
  size_t TEST_tx_ring_size() const EXCLUDES(_mutex);
  // The sequences held out of order.
  std::vector<uint16_t> TEST_rx_ring() const EXCLUDES(_mutex);
  // Threads blocked in wait_ready_to_send() now, and how often such a thread woke up to
  // re-check (a signalled wait wakes once per event that concerns it).
  int TEST_waiting() const EXCLUDES(_mutex);
  uint64_t TEST_wakeups() const EXCLUDES(_mutex);

  // Receipt timeout formula: 1.5^(tries-1) * max(rtt*2.5, 0.025) * (ring + 1.5).
  static double packet_timeout(int tries, double rtt, size_t ring_size);

 private:
  struct TxEnvelope {
    uint16_t sequence = 0;
    std::string raw;
    int tries = 0;
    std::optional<PacketId> packet;
    double timeout = 0;
  };
  struct RxEnvelope {
    uint16_t sequence = 0;
    std::unique_ptr<MessageBase> message;  // nullptr: undecodable, its sequence consumed
    size_t held = 0;                       // bytes counted on _held_bytes_count for it
  };
  struct Handler {
    HandlerId id;
    std::shared_ptr<MessageHandler> call;
  };
  // A registered system type as this channel uses it.
  struct SystemType {
    MessageFactory factory;
    std::shared_ptr<ChannelExtension> extension;
  };
  using SystemTypes = std::map<uint16_t, SystemType>;

  static SystemTypes attach_system_types(const std::shared_ptr<HeldBytes>& held);

  std::unique_ptr<MessageBase> decode(const Envelope& envelope) const REQUIRES(_mutex);
  bool accept_sequence(uint16_t sequence) const REQUIRES(_mutex);
  bool emplace_rx(RxEnvelope envelope) REQUIRES(_mutex);
  void collect_in_order() REQUIRES(_mutex);
  // Releases _mutex while handlers and extensions run.
  void deliver_pending() REQUIRES(_mutex);
  // Runs the handlers on `message` until one claims it; true when one did.
  bool run_handlers(MessageBase& message) REQUIRES(_mutex);
  void shutdown_extensions() const EXCLUDES(_mutex);
  void release(size_t bytes) const;
  void update_hints() REQUIRES(_mutex);
  // Ready by what the channel knows: open, usable as last read, window not full.
  bool ready_locked() const REQUIRES(_mutex);
  bool window_open_locked() const REQUIRES(_mutex);
  void refresh_usable(const ChannelOutlet& outlet) REQUIRES(_mutex);
  void update_packet_timeouts(ChannelOutlet& outlet) REQUIRES(_mutex);
  void on_delivered_window() REQUIRES(_mutex);
  void on_timeout_window() REQUIRES(_mutex);
  void shutdown_locked(ChannelOutlet* outlet) REQUIRES(_mutex);

  // Constant after construction.
  const std::weak_ptr<ChannelOutlet> _outlet;
  const std::shared_ptr<HeldBytes> _held_bytes_count;  // the outlet's; may be nullptr
  const SystemTypes _system_types;

  // Guards all channel state below. Taken before any lock of the outlet.
  mutable Mutex _mutex;
  // Signalled on every change that can make a blocked writer ready: a delivery, a timeout, a
  // change of the outlet's usability and shutdown.
  CondVar _ready_changed;

  bool _closed GUARDED_BY(_mutex) = false;
  bool _usable GUARDED_BY(_mutex) = false;  // the outlet's is_usable() as last read
  int _waiting GUARDED_BY(_mutex) = 0;       // threads blocked in wait_ready_to_send()
  uint64_t _wakeups GUARDED_BY(_mutex) = 0;  // times one of them woke up
  std::map<uint16_t, MessageFactory> _message_factories GUARDED_BY(_mutex);
  std::vector<Handler> _handlers GUARDED_BY(_mutex);
  uint64_t _handlers_generation GUARDED_BY(_mutex) = 0;  // bumped on every handler change
  HandlerId _next_handler_id GUARDED_BY(_mutex) = 1;
  std::deque<TxEnvelope> _tx_ring GUARDED_BY(_mutex);        // sorted by send order
  std::deque<RxEnvelope> _rx_ring GUARDED_BY(_mutex);        // sorted by sequence (wrap aware)
  std::deque<RxEnvelope> _deliver_queue GUARDED_BY(_mutex);  // in order, not yet handed out
  bool _delivering GUARDED_BY(_mutex) = false;               // a thread is running handlers
  uint16_t _next_sequence GUARDED_BY(_mutex) = 0;
  uint16_t _next_rx_sequence GUARDED_BY(_mutex) = 0;
  int _window GUARDED_BY(_mutex) = WINDOW;
  int _window_max GUARDED_BY(_mutex) = WINDOW_MAX_SLOW;
  int _window_min GUARDED_BY(_mutex) = WINDOW_MIN;
  int _window_flexibility GUARDED_BY(_mutex) = WINDOW_FLEXIBILITY;
  int _fast_rate_rounds GUARDED_BY(_mutex) = 0;
  int _medium_rate_rounds GUARDED_BY(_mutex) = 0;
  double _rtt GUARDED_BY(_mutex) = 0;  // outlet's RTT at creation
  int _max_tries GUARDED_BY(_mutex) = MAX_TRIES;
  // _next_rx_sequence and the distance from it to the first sequence in _rx_ring (0 when the
  // ring is empty), for is_behind() and in_gap(): written under _mutex, read without it, one
  // atomic so that both are read together.
  std::atomic<uint32_t> _hint{0};
};

}  // namespace rns

#endif  // RNS_CHANNEL_H_
