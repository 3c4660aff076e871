// Link: an encrypted, bidirectional session between an initiator (any node) and the owner of
// an IN SINGLE destination (the responder), wire-compatible with the reference stack.
//
// Establishment (three packets):
//   initiator                                         responder
//     LINKREQUEST: X25519 pub || Ed25519 pub || mtu  -->  validate_request(): HANDSHAKE
//     PENDING                                        <--  LRPROOF: sig || X25519 pub || mtu
//     proof valid: ACTIVE, LRRTT (encrypted RTT)     -->  ACTIVE
//     established callback                                destination's established callback
// Both sides derive the same 64-byte key: HKDF-SHA256(X25519 secret, salt = link id); every
// link DATA packet except keepalives is a Token under it (IV || AES-256-CBC || HMAC).
//
// Words used here:
//   link id      the 16-byte truncated hash of the link request; the destination hash of every
//                later packet of the link (link_id(), the reference's link_id).
//   initiator / responder  the side that sent the request / the owner of the destination.
//   signalling bytes  3 bytes after the keys in a request and its proof: mode and link MTU.
//   MTU / MDU    the largest packet of the link / the largest plaintext one packet carries.
//   receipt      the sender's record of one packet, concluded by its proof or its timeout.
//   outlet       the link as its Channel's transport: a private part of the link (Outlet).
//   held bytes   what the link received and its readers have not taken yet (receive_limit()).
//
// A Link is a protocol object: it owns no thread, socket or timer. Transport (through the
// LinkHost below) feeds it packets with receive(packet, now) and calls tick(now) for the
// keepalive, stale and timeout rules; everything the link sends goes to LinkHost::send_link_packet.
//
// State machine (each row names who moves it):
//   PENDING   -> HANDSHAKE   initiator: inside proof handling        responder: request handled
//   HANDSHAKE -> ACTIVE      initiator: valid LRPROOF                responder: LRRTT received
//   PENDING/HANDSHAKE -> CLOSED(TIMEOUT)  tick: establishment timeout passed, nothing sent
//   ACTIVE    -> STALE       tick: no inbound traffic for stale_time
//   STALE     -> ACTIVE      any DATA packet received for the link
//   STALE     -> CLOSED(TIMEOUT)  tick: 5 s later, LINKCLOSE sent
//   any       -> CLOSED      teardown() (LINKCLOSE unless PENDING; INITIATOR_CLOSED on the
//                            initiator, DESTINATION_CLOSED on the responder), or a valid
//                            LINKCLOSE received (the reason names the side that closed)
// On CLOSED: keys erased, channel shut down, closed callback posted, link deregistered.
//
// Threads and callbacks. receive() and tick() are called by Transport (receive() on its I/O
// thread or, when that is busy, on its packet threads, one packet of a link at a time and in
// the order they arrived; tick() on its I/O thread); teardown(), send_packet(), get_channel() and the accessors by anyone. User callbacks
// (established, closed, packet, remote identified) and Channel::take/deliver run on the link's
// SerialExecutor through LinkHost::post, never inline: so a link's established callback runs
// before any packet of that link is delivered, and one link's callbacks run one at a time, in
// order. The executors of all links share a small pool of threads (Transport: about one per
// CPU), so a callback must not block for long: while it waits it holds one of those threads,
// and once every one of them is held no other link's callbacks run. Receipt callbacks and
// Channel::packet_delivered / packet_timed_out run on the thread that calls receive() / tick().
//
// Lock order: Channel::_mutex before Link::_mutex (the Channel calls the ChannelOutlet methods
// with its lock held), and Link::_mutex before the locks of its PacketReceipts and its
// Destination (whose accessors call nothing). While holding _mutex the Link calls no Channel
// method except the lock-free Channel::is_behind(), in_window() and in_gap(), no user code
// and no LinkHost method except random_bytes().
//
// Thread safety: all public methods are thread-safe.
#ifndef RNS_LINK_H_
#define RNS_LINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/channel.h"
#include "rns/crypto.h"
#include "rns/identity.h"
#include "rns/mutex.h"
#include "rns/packet.h"
#include "rns/receipt.h"
#include "rns/thread_annotations.h"

namespace rns {

class Destination;
class Identity;
class Interface;
class Link;

// What an initiator needs to know about the path to its destination (Transport supplies it).
struct LinkPathInfo {
  // Hops to the destination; 128 (the reference's PATHFINDER_M) when no path is known.
  int hops = 128;
  // First-hop timeout: MTU * 8 / bitrate of the next-hop interface + 6 s; 6 s when unknown.
  double first_hop_timeout = 6.0;
  // The link MTU to signal in the request: the next-hop interface's HW MTU when link MTU
  // discovery is on and that interface autoconfigures its MTU or has a fixed one; nullopt
  // otherwise (the request then signals 500).
  std::optional<size_t> next_hop_hw_mtu;
};

// What a Link needs from the stack around it. rns::Transport implements it; tests use fakes.
//
// Contract for implementers:
// - register_link() is called once per link, before its first packet is sent: from then on
//   packets whose destination type is LINK and whose destination hash is link->link_id()
//   (DATA, link proofs and the LRPROOF) go to link->receive(packet, now, receiving_interface),
//   and link->tick(now) is called no later than the time the last tick returned (calling it
//   more often is fine; ~0.1-1 s is a good cadence, receipts of channel packets time out in
//   as little as 60 ms on fast links).
// - deregister_link() is called once, when the link closed, after its last packet (the
//   LINKCLOSE, if any) went to send_link_packet() and after its closed callback was posted.
//   Stop routing and ticking it; tasks already posted for it must still run.
// - receive() and tick() are thread-safe; Transport calls receive() for one link from one
//   thread at a time, in arrival order (its I/O thread or a packet thread), and tick() from its
//   I/O thread. Receipt callbacks and Channel::packet_delivered / packet_timed_out run inside
//   them, on the calling thread.
//
// Thread safety: send_link_packet(), post(), register_link(), deregister_link() and now() are
// called from any thread (user threads included, e.g. teardown()), never with the link's lock
// held; they must not block on the network and must not call back into the link inline.
class LinkHost {
 public:
  virtual ~LinkHost() = default;

  // Transmits a packed packet of `link` (packet.raw is set). The link request (LINKREQUEST to
  // a SINGLE destination) is routed like any packet to that destination (HEADER_2 rewrite when
  // the path is longer than one hop); every other link packet is sent as is, HEADER_1, on
  // link->attached_interface() when that is set.
  virtual void send_link_packet(const std::shared_ptr<Link>& link, Packet packet) = 0;

  // Runs `task` on the link's ordered executor (one rns::SerialExecutor per link, or anything
  // with the same guarantee): after every task posted earlier for this link, never at the same
  // time as another task of this link, never inline, never on the I/O thread.
  virtual void post(const std::shared_ptr<Link>& link, std::function<void()> task) = 0;

  virtual void register_link(const std::shared_ptr<Link>& link) = 0;
  virtual void deregister_link(const std::shared_ptr<Link>& link) = 0;

  // The current time in seconds since the Unix epoch (rns::now() for a real stack).
  virtual double now() const = 0;

  // Path facts for an initiator. The default: no path known.
  virtual LinkPathInfo path_info(std::string_view destination_hash) const;

  // The limit of bytes a new link holds for its readers (Link::receive_limit()). The default:
  // Link::RECEIVE_LIMIT_DEFAULT.
  virtual size_t link_receive_limit() const;

  // Random bytes for ephemeral keys and token IVs. The default is the OS random source;
  // override only to replay vectors deterministically. Called with the link's lock held: it
  // must not call into the link.
  virtual std::string random_bytes(size_t n);

  // The process-wide default host (nullptr until set); Link::create uses it when no host is
  // given. The Reticulum instance that starts first sets its Transport and clears it before
  // that Transport is destroyed. Thread-safe.
  static LinkHost* default_host();
  static void set_default_host(LinkHost* host);
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // States.
  static constexpr uint8_t PENDING = 0x00;
  static constexpr uint8_t HANDSHAKE = 0x01;
  static constexpr uint8_t ACTIVE = 0x02;
  static constexpr uint8_t STALE = 0x03;
  static constexpr uint8_t CLOSED = 0x04;
  // Teardown reasons.
  static constexpr uint8_t TIMEOUT = 0x01;
  static constexpr uint8_t INITIATOR_CLOSED = 0x02;
  static constexpr uint8_t DESTINATION_CLOSED = 0x03;
  // Resource strategies (resources are not implemented: incoming ones are ignored).
  static constexpr uint8_t ACCEPT_NONE = 0x00;
  static constexpr uint8_t ACCEPT_APP = 0x01;
  static constexpr uint8_t ACCEPT_ALL = 0x02;
  // Link modes; only MODE_AES256_CBC is enabled.
  static constexpr uint8_t MODE_AES128_CBC = 0x00;
  static constexpr uint8_t MODE_AES256_CBC = 0x01;
  static constexpr uint8_t MODE_AES256_GCM = 0x02;
  static constexpr uint8_t MODE_OTP_RESERVED = 0x03;
  static constexpr uint8_t MODE_PQ_RESERVED_1 = 0x04;
  static constexpr uint8_t MODE_PQ_RESERVED_2 = 0x05;
  static constexpr uint8_t MODE_PQ_RESERVED_3 = 0x06;
  static constexpr uint8_t MODE_PQ_RESERVED_4 = 0x07;
  static constexpr uint8_t MODE_DEFAULT = MODE_AES256_CBC;

  static constexpr size_t ECPUBSIZE = 64;  // X25519 pub + Ed25519 pub in a request
  static constexpr size_t KEYSIZE = 32;
  static constexpr size_t SIGLENGTH = Identity::SIGLENGTH / 8;  // bytes
  static constexpr size_t LINK_MTU_SIZE = 3;
  static constexpr uint32_t MTU_BYTEMASK = 0x1FFFFF;
  static constexpr uint8_t MODE_BYTEMASK = 0xE0;
  static constexpr size_t DERIVED_KEY_LENGTH = Identity::DERIVED_KEY_LENGTH;  // bytes

  static constexpr double ESTABLISHMENT_TIMEOUT_PER_HOP = 6.0;
  static constexpr double TRAFFIC_TIMEOUT_MIN_MS = 5;
  static constexpr double TRAFFIC_TIMEOUT_FACTOR = 6;
  static constexpr double KEEPALIVE_MAX_RTT = 1.75;
  static constexpr double KEEPALIVE_TIMEOUT_FACTOR = 4;
  static constexpr double STALE_GRACE = 5;
  static constexpr double KEEPALIVE_MAX = 360;
  static constexpr double KEEPALIVE_MIN = 5;
  static constexpr double KEEPALIVE = KEEPALIVE_MAX;
  static constexpr double STALE_FACTOR = 2;
  static constexpr double STALE_TIME = STALE_FACTOR * KEEPALIVE;
  static constexpr double WATCHDOG_MAX_SLEEP = 5;
  // Outstanding receipts kept per link; the oldest beyond this are culled.
  static constexpr size_t MAX_RECEIPTS = 1024;
  // Bytes a link holds for readers that do not read, by default (see receive_limit()).
  static constexpr size_t RECEIVE_LIMIT_DEFAULT = 4 * 1024 * 1024;

  // MDU of a link with MTU `mtu`: floor((mtu - 1 - 19 - 48) / 16) * 16 - 1.
  // REQUIRES: mtu >= Packet::MTU (smaller values underflow; a link raises every signalled or
  // confirmed MTU below 500 to 500).
  static constexpr size_t mdu_for_mtu(size_t mtu) {
    return (mtu - Packet::IFAC_MIN_SIZE - Packet::HEADER_MINSIZE - Identity::TOKEN_OVERHEAD) / 16 *
               16 -
           1;
  }
  // The class constant: MDU of a 500-byte link (431).
  static constexpr size_t MDU =
      (Packet::MTU - Packet::IFAC_MIN_SIZE - Packet::HEADER_MINSIZE - Identity::TOKEN_OVERHEAD) /
          16 * 16 -
      1;

  using Callback = std::function<void(const std::shared_ptr<Link>&)>;
  using PacketCallback = std::function<void(const std::string& plaintext, const Packet& packet)>;
  using IdentifiedCallback =
      std::function<void(const std::shared_ptr<Link>&, const std::shared_ptr<Identity>&)>;

  // --- Signalling bytes and link ids (pure) ---

  // The 3 signalling bytes: (mode << 21 | mtu & 0x1FFFFF) as 24-bit big-endian.
  // Throws std::invalid_argument("Requested link mode AES_128_CBC not enabled") (the mode's
  // name as the reference spells it) for any mode but MODE_AES256_CBC.
  static std::string signalling_bytes(size_t mtu, uint8_t mode);
  // The MTU (low 21 bits) and mode (top 3 bits) of 3 signalling bytes.
  // REQUIRES: signalling.size() == 3 (asserted).
  static size_t mtu_from_signalling(std::string_view signalling);
  static uint8_t mode_from_signalling(std::string_view signalling);
  // The link MTU that signalling bytes of a request or its proof give: 500 without them (empty),
  // else the signalled MTU, with 0 meaning 500 and nothing below 500 (a smaller MTU would leave
  // no room for a token).
  static size_t link_mtu_of(std::string_view signalling);
  // The signalling bytes a link request carries on past an interface that takes packets of at
  // most `ceiling` bytes (nullopt: an interface that cannot tell): unchanged when they signal
  // no MTU (0) or one within the ceiling, the ceiling's MTU in the same mode when it is lower,
  // and none (empty) when there is no ceiling, so that the responder uses 500.
  // REQUIRES: signalling.size() == LINK_MTU_SIZE (asserted). Throws std::invalid_argument as
  // signalling_bytes() does when the mode is not enabled and the bytes must be re-encoded.
  static std::string clamp_signalling(std::string_view signalling, std::optional<size_t> ceiling);
  // "AES_256_CBC", "MODE_AES256_GCM", ... as the reference names the modes.
  static std::string mode_description(uint8_t mode);
  // The link id of a link request: truncated SHA-256 of its hashable part with the data cut
  // to its first 64 bytes (so hops, transport id, upper flag bits and signalling bytes never
  // count). Computed from the fields, so it holds also when Transport cut the signalling
  // bytes from `data` but not from `raw`.
  static std::string link_id_from_lr_packet(const Packet& request);

  // --- Creation ---

  // Initiator: builds a link to an OUT SINGLE destination whose identity (public key) is
  // known, registers it with the host and sends the link request. `established` runs once on
  // the link's executor when the proof was validated; `closed` when the link closes.
  // Throws std::invalid_argument("Links can only be established to the \"single\" destination
  // type") for another type or a destination without identity, std::logic_error when no
  // host is given and no default host is set, std::invalid_argument for a mode not enabled.
  static std::shared_ptr<Link> create(std::shared_ptr<Destination> destination,
                                      Callback established = {}, Callback closed = {},
                                      LinkHost* host = nullptr, uint8_t mode = MODE_DEFAULT);

  // Responder: handles a link request for `owner` (an IN SINGLE destination with a private
  // key) that arrived on `receiving_interface` (may be nullptr) at `now`. Transport has
  // already clamped the signalled MTU to what the receiving interface carries. Returns the
  // new link (HANDSHAKE, registered, LRPROOF sent), or nullptr, sending nothing, when the
  // destination does not accept links, the request data is not 64 or 67 bytes, the mode is
  // not enabled, or the keys are unusable. The destination's established callback runs on
  // the link's executor when the initiator's RTT packet arrives.
  static std::shared_ptr<Link> validate_request(const std::shared_ptr<Destination>& owner,
                                                const Packet& request, double now,
                                                const Interface* receiving_interface,
                                                LinkHost* host);

  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // --- Driven by Transport ---

  // Handles one packet addressed to this link (destination type LINK, destination hash =
  // link_id()): the LRPROOF (initiator, PENDING), proofs of packets this side sent, and DATA
  // (RTT, keepalive, LINKCLOSE, CHANNEL, plain data, identify). Anything malformed, forged,
  // undecryptable, arriving on another interface than the link's, or arriving after CLOSED
  // is dropped. `receiving_interface` nullptr skips the interface check.
  void receive(const Packet& packet, double now,
               const Interface* receiving_interface = nullptr) EXCLUDES(_mutex);

  // Applies the timers at `now`: establishment timeout, keepalive (initiator), stale and
  // close, receipt timeouts. Returns when the next tick is due (infinity once CLOSED).
  double tick(double now) EXCLUDES(_mutex);

  // --- Use ---

  // Closes the link: LINKCLOSE (unless still PENDING), reason INITIATOR_CLOSED on the
  // initiator / DESTINATION_CLOSED on the responder, closed callback. Nothing if CLOSED.
  void teardown() EXCLUDES(_mutex);

  // The link's Channel, created on first use with this link as its outlet.
  // Throws std::logic_error("Link is not established") before the link was ever ACTIVE
  // (the channel's window depends on the RTT). On a closed link the channel is shut down.
  // A CHANNEL packet is decrypted on arrival and handed to the channel on the executor,
  // behind the callbacks queued before it (so a channel opened in the established callback
  // gets the first one); if there is no channel then, it is dropped unproven, as the
  // reference drops it. It is proven on arrival when it is within the channel's receive
  // window or behind it (a duplicate, as the reference proves them); otherwise the channel
  // decides on the executor (Channel::take): one too far ahead of the window is not proven,
  // so its sender sends it again instead of losing it.
  std::shared_ptr<Channel> get_channel() EXCLUDES(_mutex);

  // Sends `plaintext` in one encrypted DATA packet with `context` (NONE by default; REQUEST,
  // RESPONSE, ... are sent as given). Returns the packet's receipt (timeout
  // max(rtt * 6, 0.005) s); nullptr for the resource contexts 0x01..0x07 (sent, no receipt)
  // and when nothing was sent: the link has no key yet or is CLOSED, or the packet would
  // exceed the link MTU. Throws std::invalid_argument for the contexts the link sends itself
  // (KEEPALIVE, LINKIDENTIFY, LINKCLOSE, LINKPROOF, LRRTT, LRPROOF, CHANNEL).
  std::shared_ptr<PacketReceipt> send_packet(std::string_view plaintext,
                                             uint8_t context = Packet::NONE) EXCLUDES(_mutex);

  // Initiator only, ACTIVE only: reveals `identity` to the responder (LINKIDENTIFY). False if
  // not sent.
  bool identify(const Identity& identity) EXCLUDES(_mutex);

  // Callbacks (run on the link's executor). Setting one replaces the previous one.
  // A plain link packet (context NONE) reaches the packet callback on the executor, after the
  // callbacks queued before it, so a callback set in the established callback gets the first
  // packet. It is proven there, before the callback runs, when the destination's proof
  // strategy asks for it; with no packet callback set at that point it is dropped unproven,
  // so a sender is never told that a packet nobody received was delivered.
  void set_link_established_callback(Callback callback) EXCLUDES(_mutex);
  void set_link_closed_callback(Callback callback) EXCLUDES(_mutex);
  void set_packet_callback(PacketCallback callback) EXCLUDES(_mutex);
  void set_remote_identified_callback(IdentifiedCallback cb) EXCLUDES(_mutex);

  // --- Bytes held for readers ---
  //
  // A link holds what it received until the application takes it: packets queued for its
  // executor, channel messages waiting in the receive ring (out of order) or for a reader,
  // and bytes in its stream readers (RawChannelReader) not read yet. A packet that would take
  // that count above receive_limit() is dropped on arrival, not proven, with one log line
  // per link each time the limit is reached. Its sender sends it again later (a channel sender
  // backs off and, after its last try, tears the link down: the end of a link whose reader
  // stopped reading), so a reader that reads, however slowly, loses nothing; a reader slower
  // than the link gets its data in bursts, one per retry of the sender. Duplicates are still
  // proven. While the channel holds messages out of order (after a loss, or after a refusal),
  // the packets it waits for get in beyond the limit, so that what it holds can reach the
  // reader. So a link holds at most the limit (or one packet, when that is larger) while its
  // packets arrive in order, and at most the limit plus a receive window of packets
  // (Channel::WINDOW_MAX) otherwise. A plain link packet dropped this way is lost, as its
  // sender does not resend it.

  // The limit in bytes; host->link_receive_limit() when the link was made. Takes effect for
  // the next packet.
  size_t receive_limit() const;               // thread-safe
  void set_receive_limit(size_t bytes);       // thread-safe
  // Bytes held now, and the most held at any time so far (test accessors; the count
  // described above).
  size_t held_bytes() const;                  // thread-safe
  size_t held_bytes_peak() const;             // thread-safe

  // --- State ---

  const std::string& link_id() const { return _link_id; }  // 16 bytes, constant
  // "<" + 32 lowercase hex digits of the link id + ">".
  std::string str() const;
  bool initiator() const { return _initiator; }
  // The OUT destination (initiator) or the IN destination that owns the link (responder).
  const std::shared_ptr<Destination>& destination() const { return _destination; }
  uint8_t status() const EXCLUDES(_mutex);
  // Blocks the calling thread until the link is CLOSED or `seconds` have passed; true when it
  // is CLOSED. Not for the stack's own threads (the I/O and packet threads close links).
  bool wait_closed(double seconds) const EXCLUDES(_mutex);
  // TIMEOUT, INITIATOR_CLOSED or DESTINATION_CLOSED once CLOSED; 0 before.
  uint8_t teardown_reason() const EXCLUDES(_mutex);
  uint8_t get_mode() const { return _mode; }
  // Round-trip time in seconds; 0 until the link was established.
  double rtt() const EXCLUDES(_mutex);
  // Link MTU (500 until negotiated) and MDU (mdu_for_mtu(mtu())).
  size_t mtu() const EXCLUDES(_mutex);
  size_t mdu() const EXCLUDES(_mutex);
  double keepalive() const EXCLUDES(_mutex);
  double stale_time() const EXCLUDES(_mutex);
  double establishment_timeout() const EXCLUDES(_mutex);
  std::optional<double> activated_at() const EXCLUDES(_mutex);
  double last_inbound() const EXCLUDES(_mutex);
  double last_outbound() const EXCLUDES(_mutex);
  // Seconds since establishment; nullopt before.
  std::optional<double> get_age(double now) const EXCLUDES(_mutex);
  // The interface the link is bound to (set from the request / the proof); nullptr before.
  const Interface* attached_interface() const EXCLUDES(_mutex);
  // The peer's identity: the destination's on the initiator; on the responder only after the
  // initiator identified itself. nullptr otherwise.
  std::shared_ptr<Identity> get_remote_identity() const EXCLUDES(_mutex);
  // Hops the link's packets are expected to take (Transport's path re-balancing).
  int expected_hops() const EXCLUDES(_mutex);
  void set_expected_hops(int hops) EXCLUDES(_mutex);

  // --- Test hooks ---

  // A link with the given keys, registered with `host`, for replaying captured traffic:
  // `derived_key` (64 bytes) is the HKDF output, `own_signing_seed` the 32-byte Ed25519 seed
  // this side proves packets with (nullopt: it proves nothing), `peer_signing_public` the
  // peer's 32-byte Ed25519 key. An initiator starts ACTIVE with `rtt`; a responder starts in
  // HANDSHAKE (request time `now`), waiting for the RTT packet.
  static std::shared_ptr<Link> TEST_replay(bool initiator, std::string link_id,
                                           std::string derived_key,
                                           std::optional<std::string> own_signing_seed,
                                           std::string peer_signing_public, size_t mtu,
                                           double rtt, double now, LinkHost* host);
  // The 64-byte derived key (empty before the handshake and after close).
  std::string TEST_derived_key() const EXCLUDES(_mutex);

 private:
  using PacketId = ChannelOutlet::PacketId;

  // The link as its Channel's outlet (the reference's LinkChannelOutlet): only the channel
  // holds it, so the link's own API is all others see. Part of the link object; the channel
  // holds it through a pointer that shares the link's ownership, so a locked outlet keeps its
  // link alive. Its methods are called with Channel::_mutex held (never teardown and post).
  class Outlet final : public ChannelOutlet {
   public:
    explicit Outlet(Link& link) : _link(link) {}
    std::optional<PacketId> send(std::string_view raw, double timeout) override;
    void set_packet_timeout(PacketId id, double timeout) override;
    void forget_packet(PacketId id) override;
    size_t mdu() const override { return _link.mdu(); }
    double rtt() const override { return _link.rtt(); }
    bool is_usable() const override;
    void post(std::function<void()> task) override;
    void teardown() override { _link.teardown(); }
    std::string str() const override { return _link.str(); }
    std::shared_ptr<HeldBytes> held_bytes_counter() const override { return _link._held_bytes; }

   private:
    Link& _link;
  };

  struct Outstanding {
    std::shared_ptr<PacketReceipt> receipt;
    std::optional<PacketId> channel_packet;  // set for CHANNEL packets
  };
  // What a locked step decided; carried out by apply() after the lock is released.
  struct Effects {
    std::vector<Packet> sends;
    std::vector<std::function<void()>> calls;  // inline, on the calling thread
    std::vector<std::function<void()>> posts;  // on the link's executor
    bool deregister = false;
  };

  Link(LinkHost* host, bool initiator, std::shared_ptr<Destination> destination, uint8_t mode);

  void apply(Effects& fx) EXCLUDES(_mutex);

  // Protocol steps, with the link locked.
  bool handshake_locked(const crypto::X25519PublicKey& peer_pub) REQUIRES(_mutex);
  void validate_proof_locked(const Packet& packet, double now, const Interface* iface,
                             Effects& fx) REQUIRES(_mutex);
  void receive_data_locked(const Packet& packet, double now, Effects& fx) REQUIRES(_mutex);
  void handle_rtt_locked(const Packet& packet, double now, Effects& fx) REQUIRES(_mutex);
  void handle_channel_locked(const Packet& packet, Effects& fx) REQUIRES(_mutex);
  // Counts `charge` bytes of a received packet (a channel packet when `channel_sequence` is
  // set) on _held_bytes; false when the packet is to be dropped unproven (logged once per
  // episode).
  bool hold_received_locked(size_t charge, std::optional<uint16_t> channel_sequence)
      REQUIRES(_mutex);
  // On the executor: hands a channel packet counted as `charge` held bytes to the channel,
  // proving it when the channel says so, unless it was `proven` on arrival.
  void deliver_channel(const std::string& plaintext, const Packet& packet, size_t charge,
                       bool proven) EXCLUDES(_mutex);
  void handle_plain_locked(const Packet& packet, Effects& fx) REQUIRES(_mutex);
  // On the executor: hands a plain link packet counted as `charge` held bytes to the packet
  // callback, proving it first when the destination's proof strategy asks for it; without a
  // callback it is dropped unproven.
  void deliver_plain(const std::string& plaintext, const Packet& packet,
                     size_t charge) EXCLUDES(_mutex);
  // Proves a received packet unless the link closed meanwhile.
  void prove(const Packet& packet) EXCLUDES(_mutex);
  void handle_identify_locked(const Packet& packet, Effects& fx) REQUIRES(_mutex);
  void handle_link_proof_locked(const Packet& packet, double now, Effects& fx) REQUIRES(_mutex);
  void tick_receipts_locked(double now, Effects& fx) REQUIRES(_mutex);
  void update_keepalive_locked() REQUIRES(_mutex);
  void close_locked(uint8_t reason, double now, Effects& fx) REQUIRES(_mutex);
  // The closing line: the reason and how long the link was up (or waited to come up).
  void log_closed_locked(uint8_t reason, double now) const REQUIRES(_mutex);
  // Throws std::length_error above the link MTU.
  Packet build_locked(std::string_view data, uint8_t packet_type, uint8_t context,
                      bool encrypt) REQUIRES(_mutex);
  std::optional<Packet> try_build_locked(std::string_view data, uint8_t packet_type,
                                         uint8_t context) REQUIRES(_mutex);
  std::optional<Packet> build_proof_of_locked(const Packet& packet) REQUIRES(_mutex);
  void prove_locked(const Packet& packet, double now, Effects& fx) REQUIRES(_mutex);
  std::string encrypt_locked(std::string_view plaintext) REQUIRES(_mutex);
  std::optional<std::string> decrypt_locked(std::string_view token) const REQUIRES(_mutex);
  void had_outbound_locked(double now, bool keepalive) REQUIRES(_mutex);
  std::shared_ptr<PacketReceipt> track_receipt_locked(const Packet& packet, double now,
                                                      double timeout,
                                                      std::optional<PacketId> channel_packet)
      REQUIRES(_mutex);
  void post_callback_locked(Effects& fx, const Callback& callback) REQUIRES(_mutex);
  // Moves between ACTIVE and STALE and tells the channel, whose writers wait for it.
  void set_usable_status_locked(uint8_t status, Effects& fx) REQUIRES(_mutex);
  bool sendable_locked() const REQUIRES(_mutex);

  // Constant after construction.
  LinkHost* const _host;
  const bool _initiator;
  const std::shared_ptr<Destination> _destination;
  const uint8_t _mode;
  const std::shared_ptr<HeldBytes> _held_bytes;  // thread-safe itself; shared with the channel
  std::string _link_id;  // set by the factory before the link is shared, constant after
  Outlet _outlet{*this};

  mutable Mutex _mutex;  // guards the link's state below; taken after Channel::_mutex
  mutable CondVar _closed;  // signalled when _status becomes CLOSED
  uint8_t _status GUARDED_BY(_mutex) = PENDING;
  uint8_t _teardown_reason GUARDED_BY(_mutex) = 0;
  size_t _mtu GUARDED_BY(_mutex) = Packet::MTU;
  double _rtt GUARDED_BY(_mutex) = 0;
  bool _rtt_known GUARDED_BY(_mutex) = false;
  double _establishment_timeout GUARDED_BY(_mutex) = 0;
  double _request_time GUARDED_BY(_mutex) = 0;
  std::optional<double> _activated_at GUARDED_BY(_mutex);
  double _last_inbound GUARDED_BY(_mutex) = 0;
  double _last_outbound GUARDED_BY(_mutex) = 0;
  double _last_keepalive GUARDED_BY(_mutex) = 0;
  double _last_proof GUARDED_BY(_mutex) = 0;
  double _last_data GUARDED_BY(_mutex) = 0;
  double _stale_since GUARDED_BY(_mutex) = 0;
  double _keepalive GUARDED_BY(_mutex) = KEEPALIVE;
  double _stale_time GUARDED_BY(_mutex) = STALE_TIME;
  int _expected_hops GUARDED_BY(_mutex) = 0;
  const Interface* _attached_interface GUARDED_BY(_mutex) = nullptr;
  // Own ephemeral key until close, and its X25519 public.
  std::optional<crypto::X25519PrivateKey> _prv GUARDED_BY(_mutex);
  std::string _pub_bytes GUARDED_BY(_mutex);
  // Initiator: ephemeral signing key; responder: the destination's identity.
  std::optional<crypto::Ed25519PrivateKey> _sig_prv GUARDED_BY(_mutex);
  std::shared_ptr<Identity> _signing_identity GUARDED_BY(_mutex);
  std::optional<crypto::Ed25519PublicKey> _peer_sig_pub GUARDED_BY(_mutex);  // checks the peer
  std::string _derived_key GUARDED_BY(_mutex);
  std::optional<crypto::Token> _token GUARDED_BY(_mutex);
  std::shared_ptr<Identity> _remote_identity GUARDED_BY(_mutex);
  Callback _established_callback GUARDED_BY(_mutex);
  Callback _closed_callback GUARDED_BY(_mutex);
  PacketCallback _packet_callback GUARDED_BY(_mutex);
  IdentifiedCallback _identified_callback GUARDED_BY(_mutex);
  std::shared_ptr<Channel> _channel GUARDED_BY(_mutex);
  std::map<std::string, Outstanding> _receipts GUARDED_BY(_mutex);      // by full packet hash
  // Channel packet id -> packet hash.
  std::map<PacketId, std::string> _channel_packets GUARDED_BY(_mutex);
  PacketId _next_packet_id GUARDED_BY(_mutex) = 1;
  // The limit was reached and logged; cleared once below it.
  bool _over_limit_logged GUARDED_BY(_mutex) = false;
};

}  // namespace rns

#endif  // RNS_LINK_H_
