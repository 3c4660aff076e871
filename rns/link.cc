/*
 * Implements one end of an encrypted link to a single destination: the initiator's request in
 * create() or the responder's check of a received request in validate_request(), the proof and RTT
 * handshake, keepalives, staleness and timeouts, receipts for sent packets, and delivery of plain
 * and channel data. State changes happen under _mutex in *_locked methods, which record sends,
 * synchronous calls, executor posts and deregistration in an Effects value. apply() carries these
 * out after the lock is released, so host and callback code never runs under the link's lock. The
 * LinkHost supplies time, randomness, path info, the send path and an executor. Received bytes are
 * charged to a shared HeldBytes budget until readers consume them.
 */
#include "rns/link.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/log.h"
#include "rns/msgpack.h"

namespace rns {

namespace {

// The host create() uses when none is passed. It is atomic, so one thread can set it while others
// read it. While it is null, create() without a host throws std::logic_error.
std::atomic<LinkHost*> g_default_host{nullptr};

// What tick() returns when nothing needs a wake-up, for example once the link has closed.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Keepalive payloads are compared byte for byte with packet.data and are built with encrypt false,
// so they are recognised before any decryption.
const char kKeepaliveRequest[] = "\xff";
const char kKeepaliveReply[] = "\xfe";

// Contexts whose packets get a receipt when sent (DATA only): everything but keepalive,
// identify, close, link proof, RTT, LRPROOF and the resource contexts.
bool gets_receipt(uint8_t context) {
  // Relies on the numeric order of the context constants: this one comparison excludes every
  // context at or above KEEPALIVE.
  if (context >= Packet::KEEPALIVE) return false;
  if (context >= Packet::RESOURCE && context <= Packet::RESOURCE_RCL) return false;
  return true;
}

// Contexts that send_packet() leaves to the link itself.
bool reserved_context(uint8_t context) {
  // send_packet() throws std::invalid_argument for each of these rather than sending it.
  return context == Packet::KEEPALIVE || context == Packet::LINKIDENTIFY ||
         context == Packet::LINKCLOSE || context == Packet::LINKPROOF ||
         context == Packet::LRRTT || context == Packet::LRPROOF || context == Packet::CHANNEL;
}

// The RTT packet's plaintext: a msgpack float 64.
std::string pack_rtt(double rtt) { return msgpack::pack(msgpack::Value::float64(rtt)); }

// The number in an RTT packet; nullopt unless it is exactly one finite, non-negative msgpack
// number.
std::optional<double> unpack_rtt(std::string_view plaintext) {
  std::optional<msgpack::Value> value = msgpack::unpack(plaintext);
  if (!value || !value->is_number()) return std::nullopt;
  // Any value is_number() accepts is read as a double, so integer encodings pass as well as
  // floats.
  double rtt = value->as_double();
  if (!std::isfinite(rtt) || rtt < 0) return std::nullopt;
  return rtt;
}

// A signalled or confirmed MTU as the link uses it: 0 means the default, and nothing below
// the network's 500 bytes.
size_t usable_mtu(size_t mtu) { return mtu == 0 ? Packet::MTU : std::max(mtu, Packet::MTU); }

// Rethrows the captured exception only to read its message. A std::exception gets its what()
// appended; anything else is logged with the prefix alone. Nothing is rethrown past this function.
void log_exception(const std::string& what, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log(what + " The contained exception was: " + e.what(), LOG_ERROR);
  } catch (...) {
    log(what, LOG_ERROR);
  }
}

// A teardown reason in words, for log lines.
std::string reason_text(uint8_t reason) {
  // Reasons without a name here are shown as their decimal number.
  switch (reason) {
    case Link::TIMEOUT: return "timeout";
    case Link::INITIATOR_CLOSED: return "initiator closed";
    case Link::DESTINATION_CLOSED: return "destination closed";
    default: return std::to_string(reason);
  }
}

// A link's age for log lines: sub-second ages in milliseconds, as RTTs are shown.
std::string age_text(double seconds) {
  return seconds < 1 ? prettyshorttime(seconds) : prettytime(seconds);
}

}  // namespace

// --- LinkHost ---

LinkPathInfo LinkHost::path_info(std::string_view) const { return {}; }

// All of the link's randomness comes through here: key seeds in create() and validate_request(),
// and 16 bytes for each encrypted packet.
std::string LinkHost::random_bytes(size_t n) { return crypto::random_bytes(n); }

// The starting receive limit for links built with this host. The Link constructor uses the same
// default when it gets no host.
size_t LinkHost::link_receive_limit() const { return Link::RECEIVE_LIMIT_DEFAULT; }

LinkHost* LinkHost::default_host() { return g_default_host.load(); }

void LinkHost::set_default_host(LinkHost* host) { g_default_host.store(host); }

// --- Signalling and ids ---

std::string Link::mode_description(uint8_t mode) {
  // Used only in messages; unknown values give UNKNOWN_MODE.
  switch (mode) {
    case MODE_AES128_CBC: return "AES_128_CBC";
    case MODE_AES256_CBC: return "AES_256_CBC";
    case MODE_AES256_GCM: return "MODE_AES256_GCM";
    case MODE_OTP_RESERVED: return "MODE_OTP_RESERVED";
    case MODE_PQ_RESERVED_1: return "MODE_PQ_RESERVED_1";
    case MODE_PQ_RESERVED_2: return "MODE_PQ_RESERVED_2";
    case MODE_PQ_RESERVED_3: return "MODE_PQ_RESERVED_3";
    case MODE_PQ_RESERVED_4: return "MODE_PQ_RESERVED_4";
    default: return "UNKNOWN_MODE";
  }
}

// Puts the MTU in the bits MTU_BYTEMASK keeps and puts the mode, shifted up five bits and masked
// by MODE_BYTEMASK, in the top byte. The 24-bit result is written as three big-endian bytes, and
// MTU bits outside the mask are dropped. Any mode but MODE_AES256_CBC throws
// std::invalid_argument, including when clamp_signalling() re-encodes a peer's bytes.
std::string Link::signalling_bytes(size_t mtu, uint8_t mode) {
  if (mode != MODE_AES256_CBC) {
    throw std::invalid_argument("Requested link mode " + mode_description(mode) +
                                " not enabled");
  }
  uint32_t value = (static_cast<uint32_t>(mtu) & MTU_BYTEMASK) |
                   (static_cast<uint32_t>((mode << 5) & MODE_BYTEMASK) << 16);
  std::string out(3, '\0');
  out[0] = static_cast<char>((value >> 16) & 0xFF);
  out[1] = static_cast<char>((value >> 8) & 0xFF);
  out[2] = static_cast<char>(value & 0xFF);
  return out;
}

// Reassembles the three bytes big-endian and drops every bit outside MTU_BYTEMASK. Callers must
// pass exactly LINK_MTU_SIZE bytes; only an assert checks this.
size_t Link::mtu_from_signalling(std::string_view signalling) {
  assert(signalling.size() == LINK_MTU_SIZE);
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(signalling[i])); };
  return ((byte(0) << 16) | (byte(1) << 8) | byte(2)) & MTU_BYTEMASK;
}

// Reads the mode from the first byte alone, undoing the five-bit shift of signalling_bytes().
// Callers handle empty signalling themselves and use MODE_DEFAULT for it.
uint8_t Link::mode_from_signalling(std::string_view signalling) {
  assert(!signalling.empty());
  return static_cast<uint8_t>((static_cast<uint8_t>(signalling[0]) & MODE_BYTEMASK) >> 5);
}

size_t Link::link_mtu_of(std::string_view signalling) {
  // No signalling means Packet::MTU. Otherwise the value goes through usable_mtu(): with
  // Packet::MTU at 500, a signalled 0 or 300 gives 500, and 1200 stays 1200.
  return signalling.empty() ? Packet::MTU : usable_mtu(mtu_from_signalling(signalling));
}

// Adapts a peer's signalling to a ceiling. A signalled 0 passes unchanged, and with no ceiling the
// result is empty, so the signalling is stripped. A ceiling at or above the signalled MTU keeps
// the input; a lower one re-encodes with the same mode. Example: signalled 1200 with ceiling 800
// yields bytes carrying 800, while ceiling 1500 returns the input.
std::string Link::clamp_signalling(std::string_view signalling, std::optional<size_t> ceiling) {
  size_t signalled = mtu_from_signalling(signalling);
  if (signalled == 0) return std::string(signalling);
  if (!ceiling) return {};
  if (*ceiling >= signalled) return std::string(signalling);
  return signalling_bytes(*ceiling, mode_from_signalling(signalling));
}

// Hashes a copy of the request whose data is cut to its first ECPUBSIZE bytes, so trailing
// signalling, even after clamp_signalling() rewrites it, never changes the id. Both ends derive
// the id from the request, and it becomes the destination hash of every link packet.
std::string Link::link_id_from_lr_packet(const Packet& request) {
  Packet hashable;
  hashable.destination_type = request.destination_type;
  hashable.packet_type = request.packet_type;
  hashable.destination_hash = request.destination_hash;
  hashable.context = request.context;
  hashable.data = request.data.substr(0, std::min(request.data.size(), ECPUBSIZE));
  return crypto::truncated_hash(hashable.hashable_part());
}

// --- Creation ---

Link::Link(LinkHost* host, bool initiator, std::shared_ptr<Destination> destination,
           uint8_t mode)
    : _host(host),
      _initiator(initiator),
      _destination(std::move(destination)),
      _mode(mode),
      _held_bytes(std::make_shared<HeldBytes>(host != nullptr ? host->link_receive_limit()
                                                               : RECEIVE_LIMIT_DEFAULT)) {}

Link::~Link() {
  // close_locked() has usually wiped and cleared the key already; this covers links destroyed
  // without closing.
  if (!_derived_key.empty()) crypto::wipe(_derived_key);
}

std::shared_ptr<Link> Link::create(std::shared_ptr<Destination> destination, Callback established,
                                   Callback closed, LinkHost* host, uint8_t mode) {
  // The peer's signing key is taken from the destination identity below, so a SINGLE destination
  // with an identity is required.
  if (!destination || destination->type() != Destination::SINGLE || !destination->identity()) {
    throw std::invalid_argument("Links can only be established to the \"single\" destination type");
  }
  if (host == nullptr) host = LinkHost::default_host();
  if (host == nullptr) throw std::logic_error("No link host: the stack is not running");
  LinkPathInfo path = host->path_info(destination->hash());
  // Asks for the next hop's hardware MTU when the host knows it, otherwise Packet::MTU.
  // signalling_bytes() throws here for an unsupported mode, before any link exists.
  std::string signalling = signalling_bytes(path.next_hop_hw_mtu.value_or(Packet::MTU), mode);

  std::shared_ptr<Link> link(new Link(host, true, destination, mode));
  double now = host->now();
  Packet request;
  {
    MutexLock lock(link->_mutex);
    link->_prv = crypto::X25519PrivateKey::from_private_bytes(host->random_bytes(KEYSIZE));
    link->_pub_bytes = link->_prv->public_key().public_bytes();
    link->_sig_prv = crypto::Ed25519PrivateKey::from_private_bytes(host->random_bytes(KEYSIZE));
    // The second KEYSIZE bytes of the destination's public key serve as its Ed25519 signing key,
    // against which validate_proof_locked() checks the LRPROOF.
    link->_peer_sig_pub = crypto::Ed25519PublicKey::from_public_bytes(
        std::string_view(destination->identity()->get_public_key()).substr(KEYSIZE, KEYSIZE));
    link->_expected_hops = path.hops;
    // Example: with 0 hops the per-hop term still counts once, giving first_hop_timeout +
    // ESTABLISHMENT_TIMEOUT_PER_HOP; with 3 hops it is first_hop_timeout plus three times that
    // constant.
    link->_establishment_timeout =
        path.first_hop_timeout + ESTABLISHMENT_TIMEOUT_PER_HOP * std::max(1, path.hops);
    link->_established_callback = std::move(established);
    link->_closed_callback = std::move(closed);

    request.packet_type = Packet::LINKREQUEST;
    request.destination_type = DEST_SINGLE;
    request.destination_hash = destination->hash();
    request.context = Packet::NONE;
    // Carries this link's X25519 key, a fresh per-link Ed25519 key and the signalling;
    // validate_request() reads them back in this order.
    request.data = link->_pub_bytes + link->_sig_prv->public_key().public_bytes() + signalling;
    request.pack();
    link->_link_id = link_id_from_lr_packet(request);
    link->_request_time = now;
    link->had_outbound_locked(now, false);
  }
  // Both host calls run after the lock is released, and in this order, so the link is registered
  // before its request is handed to the host.
  host->register_link(link);
  log("Link request " + link->str() + " sent to " + destination->str(), LOG_VERBOSE);
  host->send_link_packet(link, std::move(request));
  return link;
}

std::shared_ptr<Link> Link::validate_request(const std::shared_ptr<Destination>& owner,
                                             const Packet& request, double now,
                                             const Interface* receiving_interface,
                                             LinkHost* host) {
  // Every rejection returns nullptr before anything is registered, so a bad request leaves no link
  // behind.
  if (!owner || host == nullptr || request.packet_type != Packet::LINKREQUEST) return nullptr;
  if (!owner->accepts_links()) return nullptr;
  const std::shared_ptr<Identity>& identity = owner->identity();
  if (owner->type() != Destination::SINGLE || !identity || !identity->has_private_key()) {
    return nullptr;
  }
  const std::string& data = request.data;
  // The initiator's two public keys fill ECPUBSIZE bytes, optionally followed by exactly
  // LINK_MTU_SIZE signalling bytes; any other size is dropped.
  if (data.size() != ECPUBSIZE && data.size() != ECPUBSIZE + LINK_MTU_SIZE) {
    log("Invalid link request payload size of " + std::to_string(data.size()) +
            " bytes, dropping request",
        LOG_DEBUG);
    return nullptr;
  }
  std::string_view signalling = std::string_view(data).substr(ECPUBSIZE);
  // Without signalling the mode is MODE_DEFAULT and the MTU is Packet::MTU. Only requests that
  // resolve to MODE_AES256_CBC go further.
  uint8_t mode = signalling.empty() ? MODE_DEFAULT : mode_from_signalling(signalling);
  size_t mtu = link_mtu_of(signalling);
  if (mode != MODE_AES256_CBC) {
    log("Validating link request failed: Requested link mode " + mode_description(mode) +
            " not enabled",
        LOG_VERBOSE);
    return nullptr;
  }

  std::shared_ptr<Link> link(new Link(host, false, owner, mode));
  link->_link_id = link_id_from_lr_packet(request);
  Packet proof;
  try {
    MutexLock lock(link->_mutex);
    auto peer_pub = crypto::X25519PublicKey::from_public_bytes(data.substr(0, KEYSIZE));
    link->_peer_sig_pub = crypto::Ed25519PublicKey::from_public_bytes(data.substr(KEYSIZE, KEYSIZE));
    link->_mtu = mtu;
    link->_expected_hops = request.hops;
    // The responder waits for the RTT packet: ESTABLISHMENT_TIMEOUT_PER_HOP for each hop the
    // request travelled (at least one) plus KEEPALIVE, counted by tick() from _request_time.
    link->_establishment_timeout =
        ESTABLISHMENT_TIMEOUT_PER_HOP * std::max(1, static_cast<int>(request.hops)) + KEEPALIVE;
    link->_prv = crypto::X25519PrivateKey::from_private_bytes(host->random_bytes(KEYSIZE));
    link->_pub_bytes = link->_prv->public_key().public_bytes();
    // The responder has no per-link signing key, so the destination identity signs the LRPROOF
    // here and every later proof in build_proof_of_locked().
    link->_signing_identity = identity;
    // handshake_locked() derives the key and moves the link to HANDSHAKE; a peer key the exchange
    // rejects ends validation with nullptr.
    if (!link->handshake_locked(peer_pub)) {
      log("Validating link request failed: unusable key exchange", LOG_VERBOSE);
      return nullptr;
    }
    link->_attached_interface = receiving_interface;
    std::string own_signalling = signalling_bytes(mtu, mode);
    // Signs the link id, this side's fresh X25519 key, the identity's signing-key half and the
    // echoed signalling. validate_proof_locked() rebuilds exactly this sequence.
    std::string signed_data = link->_link_id + link->_pub_bytes +
                              identity->get_public_key().substr(KEYSIZE, KEYSIZE) + own_signalling;
    // Sent unencrypted as PROOF/LRPROOF: the signature, then the fresh public key, then the
    // signalling.
    proof = link->build_locked(identity->sign(signed_data) + link->_pub_bytes + own_signalling,
                               Packet::PROOF, Packet::LRPROOF, false);
    link->had_outbound_locked(now, false);
    link->_request_time = now;
    link->_last_inbound = now;
  } catch (...) {
    log_exception("Validating link request failed.", std::current_exception());
    return nullptr;
  }
  host->register_link(link);
  host->send_link_packet(link, std::move(proof));
  log("Incoming link request " + link->str() + " accepted", LOG_DEBUG);
  return link;
}

// Rebuilds a link from a stored derived key, skipping the handshake. An initiator is ACTIVE at
// once with the given rtt; a responder stays in HANDSHAKE until an RTT packet arrives. Without
// own_signing_seed there is no _sig_prv, and since no _signing_identity is set either,
// build_proof_of_locked() proves nothing.
std::shared_ptr<Link> Link::TEST_replay(bool initiator, std::string link_id,
                                        std::string derived_key,
                                        std::optional<std::string> own_signing_seed,
                                        std::string peer_signing_public, size_t mtu, double rtt,
                                        double now, LinkHost* host) {
  std::shared_ptr<Link> link(new Link(host, initiator, nullptr, MODE_DEFAULT));
  link->_link_id = std::move(link_id);
  {
    MutexLock lock(link->_mutex);
    link->_derived_key = std::move(derived_key);
    link->_token.emplace(link->_derived_key);
    if (own_signing_seed) {
      link->_sig_prv = crypto::Ed25519PrivateKey::from_private_bytes(*own_signing_seed);
    }
    link->_peer_sig_pub = crypto::Ed25519PublicKey::from_public_bytes(peer_signing_public);
    link->_mtu = usable_mtu(mtu);
    link->_request_time = now;
    link->_last_inbound = now;
    link->_last_outbound = now;
    link->_establishment_timeout = ESTABLISHMENT_TIMEOUT_PER_HOP + KEEPALIVE;
    if (initiator) {
      link->_rtt = rtt;
      link->_rtt_known = true;
      link->_status = ACTIVE;
      link->_activated_at = now;
      link->update_keepalive_locked();
    } else {
      link->_status = HANDSHAKE;
    }
  }
  host->register_link(link);
  return link;
}

// --- Driven by Transport ---

void Link::receive(const Packet& packet, double now, const Interface* receiving_interface) {
  Effects fx;
  // Network bytes must never escape as an exception: a packet whose handling throws (a key
  // OpenSSL refuses, say) is dropped, and whatever it had decided is discarded with it.
  try {
    MutexLock lock(_mutex);
    // Packets for another link id, and anything after close, are dropped without touching any
    // timestamp.
    if (_status == CLOSED || packet.destination_hash != _link_id) return;
    if (packet.packet_type == Packet::PROOF) {
      if (packet.context == Packet::LRPROOF) {
        // Only a pending initiator takes an LRPROOF; repeats after activation are dropped
        // silently.
        if (_initiator && _status == PENDING) {
          validate_proof_locked(packet, now, receiving_interface, fx);
        }
      } else if (packet.context != Packet::RESOURCE_PRF) {
        handle_link_proof_locked(packet, now, fx);
      }
    } else if (packet.packet_type == Packet::DATA) {
      // The initiator never answers keepalive requests. One arriving here is dropped before it can
      // refresh _last_inbound or revive a stale link.
      if (_initiator && packet.context == Packet::KEEPALIVE && packet.data == kKeepaliveRequest) {
        return;
      }
      // Once bound to an interface (by the proof on the initiator, by the request on the
      // responder), the link refuses data from any other interface. A null interface on either
      // side skips the check.
      if (receiving_interface != nullptr && _attached_interface != nullptr &&
          receiving_interface != _attached_interface) {
        log("Link-associated packet received on unexpected interface for " + str() +
                "! Someone might be trying to manipulate your communication!",
            LOG_ERROR);
        return;
      }
      if (!_token) return;  // an initiator before the proof: no key yet
      // These timestamps are set before decryption, so any packet with this link id counts for
      // liveness while a key exists. Keepalives refresh _last_inbound but not _last_data.
      _last_inbound = now;
      if (packet.context != Packet::KEEPALIVE) _last_data = now;
      // Any inbound data brings a STALE link back to ACTIVE and notifies the channel.
      if (_status == STALE) set_usable_status_locked(ACTIVE, fx);
      receive_data_locked(packet, now, fx);
    }
  } catch (const std::exception& e) {
    log("Dropped a packet on link " + str() + ": " + e.what(), LOG_DEBUG);
    return;
  }
  // Runs outside the lock. The catch above returns first, so effects of a packet that threw are
  // never applied.
  apply(fx);
}

// Advances the timers and returns when tick() should next run. The result is never earlier than
// now, and it is kInfinity once the link is closed.
double Link::tick(double now) {
  Effects fx;
  double next = kInfinity;
  {
    MutexLock lock(_mutex);
    switch (_status) {
      case PENDING:
      case HANDSHAKE: {
        // An initiator waiting for the proof and a responder waiting for the RTT packet share one
        // deadline: _request_time + _establishment_timeout.
        double deadline = _request_time + _establishment_timeout;
        if (now >= deadline) {
          log(_initiator ? "Link establishment timed out"
                         : "Timeout waiting for RTT packet from link initiator",
              _initiator ? LOG_VERBOSE : LOG_DEBUG);
          close_locked(TIMEOUT, now, fx);
        } else {
          next = deadline;
        }
        break;
      }
      case ACTIVE: {
        // Inbound liveness is the latest of received data, a receipt proof or activation, so a
        // link that has just come up is not overdue.
        double last_in = std::max({_last_inbound, _last_proof, _activated_at.value_or(0)});
        // Example with _keepalive K: if the last inbound was at 100 and the last outbound at 130,
        // the link is due at 100+K. An initiator whose last keepalive is at least K old then sends
        // one.
        if (now >= last_in + _keepalive || now >= _last_outbound + _keepalive) {
          if (_initiator && now >= _last_keepalive + _keepalive) {
            fx.sends.push_back(build_locked(kKeepaliveRequest, Packet::DATA, Packet::KEEPALIVE,
                                            false));
            had_outbound_locked(now, true);
          }
          // After _stale_time without inbound traffic the link turns STALE. It then gets rtt ×
          // KEEPALIVE_TIMEOUT_FACTOR + STALE_GRACE, capped at WATCHDOG_MAX_SLEEP, before the STALE
          // case closes it.
          if (now >= last_in + _stale_time) {
            set_usable_status_locked(STALE, fx);
            _stale_since = now;
            next = now + std::min(_rtt * KEEPALIVE_TIMEOUT_FACTOR + STALE_GRACE,
                                  WATCHDOG_MAX_SLEEP);
          } else {
            // Otherwise the next wake-up is the stale point, or an initiator's next keepalive, and
            // never more than WATCHDOG_MAX_SLEEP away.
            next = std::min(now + WATCHDOG_MAX_SLEEP, last_in + _stale_time);
            if (_initiator) next = std::min(next, _last_keepalive + _keepalive);
          }
        } else {
          next = std::min({last_in + _keepalive, _last_outbound + _keepalive,
                           now + WATCHDOG_MAX_SLEEP});
        }
        break;
      }
      case STALE: {
        // The same grace as when the link turned stale, counted from _stale_since. Data received
        // meanwhile returns the link to ACTIVE in receive().
        double deadline =
            _stale_since +
            std::min(_rtt * KEEPALIVE_TIMEOUT_FACTOR + STALE_GRACE, WATCHDOG_MAX_SLEEP);
        if (now >= deadline) {
          // A LINKCLOSE is attempted first; if it cannot be built, the link still closes.
          if (std::optional<Packet> close =
                  try_build_locked(_link_id, Packet::DATA, Packet::LINKCLOSE)) {
            fx.sends.push_back(std::move(*close));
            had_outbound_locked(now, false);
          }
          close_locked(TIMEOUT, now, fx);
        } else {
          next = deadline;
        }
        break;
      }
      default:
        break;
    }
    // Receipts are checked in every open state, and the earliest receipt deadline can pull the
    // wake-up forward.
    if (_status != CLOSED) {
      tick_receipts_locked(now, fx);
      for (const auto& [hash, outstanding] : _receipts) {
        next = std::min(next, outstanding.receipt->deadline());
      }
      // A deadline that has already passed yields now, so the caller never gets a time in the
      // past.
      next = std::max(next, now);
    }
  }
  apply(fx);
  return next;
}

// --- Use ---

void Link::teardown() {
  // A pending initiator has no key yet and just closes. Other states send an encrypted LINKCLOSE
  // carrying the link id, which the peer's receive_data_locked() checks. Calling this again does
  // nothing.
  double now = _host->now();
  Effects fx;
  {
    MutexLock lock(_mutex);
    if (_status == CLOSED) return;
    if (_status != PENDING) {
      if (std::optional<Packet> close = try_build_locked(_link_id, Packet::DATA, Packet::LINKCLOSE)) {
        fx.sends.push_back(std::move(*close));
        had_outbound_locked(now, false);
      }
    }
    close_locked(_initiator ? INITIATOR_CLOSED : DESTINATION_CLOSED, now, fx);
  }
  apply(fx);
}

// Returns the link's one Channel and creates it on first use. Throws std::logic_error until the
// RTT is known: for the initiator that is the proof, for the responder the RTT packet.
std::shared_ptr<Channel> Link::get_channel() {
  {
    MutexLock lock(_mutex);
    if (_channel) return _channel;
    if (!_rtt_known) throw std::logic_error("Link is not established");
  }
  // The Channel reads rtt() and mdu() while it is built: no lock held here. Its outlet pointer
  // shares the link's ownership.
  std::shared_ptr<ChannelOutlet> outlet(shared_from_this(), &_outlet);
  auto channel = std::make_shared<Channel>(std::weak_ptr<ChannelOutlet>(outlet));
  bool closed;
  {
    MutexLock lock(_mutex);
    if (_channel) return _channel;  // another thread was first
    _channel = channel;
    closed = _status == CLOSED;
  }
  // A link that closed while the channel was being built never reached this channel through
  // close_locked(), so the channel is shut down here.
  if (closed) {
    channel->shutdown();
  } else {
    channel->usable_changed();  // a change while it was built was not reported to it
  }
  return channel;
}

// Returns nullptr without sending when the link has no key or is closed, or when building throws
// std::length_error. Otherwise it returns a receipt for contexts gets_receipt() accepts and
// nullptr for the rest. HANDSHAKE and STALE links can still send.
std::shared_ptr<PacketReceipt> Link::send_packet(std::string_view plaintext, uint8_t context) {
  if (reserved_context(context)) {
    throw std::invalid_argument("Link packet context " + std::to_string(context) +
                                " is reserved for the link itself");
  }
  double now = _host->now();
  Effects fx;
  std::shared_ptr<PacketReceipt> receipt;
  {
    MutexLock lock(_mutex);
    if (!sendable_locked()) {
      log("Attempt to transmit over a closed link, dropping packet", LOG_DEBUG);
      return nullptr;
    }
    std::optional<Packet> packet = try_build_locked(plaintext, Packet::DATA, context);
    if (!packet) return nullptr;
    if (gets_receipt(context)) {
      // The receipt waits rtt × TRAFFIC_TIMEOUT_FACTOR, but never less than TRAFFIC_TIMEOUT_MIN_MS
      // converted to seconds, so a near-zero rtt still gets the minimum.
      double timeout = std::max(_rtt * TRAFFIC_TIMEOUT_FACTOR, TRAFFIC_TIMEOUT_MIN_MS / 1000);
      receipt = track_receipt_locked(*packet, now, timeout, std::nullopt);
    }
    had_outbound_locked(now, false);
    fx.sends.push_back(std::move(*packet));
  }
  apply(fx);
  return receipt;
}

bool Link::identify(const Identity& identity) {
  double now = _host->now();
  Effects fx;
  {
    MutexLock lock(_mutex);
    // Only an ACTIVE initiator may reveal an identity. The payload is the public key followed by a
    // signature over link id + key, which handle_identify_locked() verifies. Returns false when
    // nothing was sent.
    if (!_initiator || _status != ACTIVE) return false;
    const std::string& public_key = identity.get_public_key();
    std::string data = public_key + identity.sign(_link_id + public_key);
    std::optional<Packet> packet = try_build_locked(data, Packet::DATA, Packet::LINKIDENTIFY);
    if (!packet) return false;
    had_outbound_locked(now, false);
    fx.sends.push_back(std::move(*packet));
  }
  apply(fx);
  return true;
}

void Link::set_link_established_callback(Callback callback) {
  MutexLock lock(_mutex);
  // The established and identified callbacks are copied when their event is queued. The closed and
  // packet callbacks are read only when their posted task runs, so setting them from the
  // established callback still catches an early close or packet.
  _established_callback = std::move(callback);
}

void Link::set_link_closed_callback(Callback callback) {
  MutexLock lock(_mutex);
  _closed_callback = std::move(callback);
}

void Link::set_packet_callback(PacketCallback callback) {
  MutexLock lock(_mutex);
  _packet_callback = std::move(callback);
}

void Link::set_remote_identified_callback(IdentifiedCallback cb) {
  MutexLock lock(_mutex);
  _identified_callback = std::move(cb);
}

// --- Bytes held for readers ---

size_t Link::receive_limit() const { return _held_bytes->limit(); }

// The HeldBytes budget is shared with posted delivery tasks; these accessors do not take _mutex.
void Link::set_receive_limit(size_t bytes) { _held_bytes->set_limit(bytes); }

size_t Link::held_bytes() const { return _held_bytes->held(); }

size_t Link::held_bytes_peak() const { return _held_bytes->peak(); }

// --- State ---

std::string Link::str() const { return prettyhexrep(_link_id); }

uint8_t Link::status() const {
  MutexLock lock(_mutex);
  return _status;
}

bool Link::wait_closed(double seconds) const {
  MutexLock lock(_mutex);
  // A negative wait counts as zero. Returns whether the link is closed; close_locked() wakes
  // waiters through notify_all().
  return _closed.wait_for(_mutex, std::chrono::duration<double>(std::max(0.0, seconds)),
                          [&]() REQUIRES(_mutex) { return _status == CLOSED; });
}

uint8_t Link::teardown_reason() const {
  MutexLock lock(_mutex);
  return _teardown_reason;
}

double Link::rtt() const {
  MutexLock lock(_mutex);
  return _rtt;
}

size_t Link::mtu() const {
  MutexLock lock(_mutex);
  return _mtu;
}

size_t Link::mdu() const {
  MutexLock lock(_mutex);
  // Follows _mtu, so the value changes when the proof or the request sets the link MTU.
  return mdu_for_mtu(_mtu);
}

double Link::keepalive() const {
  MutexLock lock(_mutex);
  return _keepalive;
}

double Link::stale_time() const {
  MutexLock lock(_mutex);
  return _stale_time;
}

double Link::establishment_timeout() const {
  MutexLock lock(_mutex);
  return _establishment_timeout;
}

std::optional<double> Link::activated_at() const {
  MutexLock lock(_mutex);
  return _activated_at;
}

double Link::last_inbound() const {
  MutexLock lock(_mutex);
  return _last_inbound;
}

double Link::last_outbound() const {
  MutexLock lock(_mutex);
  return _last_outbound;
}

std::optional<double> Link::get_age(double now) const {
  MutexLock lock(_mutex);
  // nullopt until activation. The age is measured against the caller's now, so an earlier now
  // gives a negative age.
  if (!_activated_at) return std::nullopt;
  return now - *_activated_at;
}

const Interface* Link::attached_interface() const {
  MutexLock lock(_mutex);
  return _attached_interface;
}

std::shared_ptr<Identity> Link::get_remote_identity() const {
  MutexLock lock(_mutex);
  return _remote_identity;
}

int Link::expected_hops() const {
  MutexLock lock(_mutex);
  return _expected_hops;
}

void Link::set_expected_hops(int hops) {
  MutexLock lock(_mutex);
  _expected_hops = hops;
}

std::string Link::TEST_derived_key() const {
  MutexLock lock(_mutex);
  return _derived_key;
}

// --- The channel's outlet ---

std::optional<Link::PacketId> Link::Outlet::send(std::string_view raw, double timeout) {
  // Channel sends require ACTIVE, unlike send_packet(). Each built packet gets the next
  // _next_packet_id and a receipt with the channel's own timeout, so later proofs and timeouts map
  // back to the channel by that id.
  double now = _link._host->now();
  Effects fx;
  PacketId id;
  {
    MutexLock lock(_link._mutex);
    if (_link._status != ACTIVE) return std::nullopt;
    std::optional<Packet> packet = _link.try_build_locked(raw, Packet::DATA, Packet::CHANNEL);
    if (!packet) return std::nullopt;
    id = _link._next_packet_id++;
    _link.track_receipt_locked(*packet, now, timeout, id);
    _link.had_outbound_locked(now, false);
    fx.sends.push_back(std::move(*packet));
  }
  _link.apply(fx);
  return id;
}

void Link::Outlet::set_packet_timeout(PacketId id, double timeout) {
  MutexLock lock(_link._mutex);
  auto it = _link._channel_packets.find(id);
  // An id whose receipt was already proven, expired or culled is no longer in _channel_packets and
  // is ignored.
  if (it == _link._channel_packets.end()) return;
  auto outstanding = _link._receipts.find(it->second);
  if (outstanding != _link._receipts.end()) outstanding->second.receipt->set_timeout(timeout);
}

void Link::Outlet::forget_packet(PacketId id) {
  MutexLock lock(_link._mutex);
  auto it = _link._channel_packets.find(id);
  if (it == _link._channel_packets.end()) return;
  // Dropping the receipt means later ticks report no timeout for it, and proofs for it no longer
  // find a receipt.
  _link._receipts.erase(it->second);
  _link._channel_packets.erase(it);
}

bool Link::Outlet::is_usable() const {
  MutexLock lock(_link._mutex);
  // STALE counts as unusable for the channel; set_usable_status_locked() notifies it of each
  // change.
  return _link._status == ACTIVE;
}

void Link::Outlet::post(std::function<void()> task) {
  // The posted task keeps the link alive through the shared_ptr handed to the host.
  _link._host->post(_link.shared_from_this(), std::move(task));
}

// --- Private ---

void Link::apply(Effects& fx) {
  // Every caller runs this only after releasing _mutex. Sends go first; then the synchronous calls
  // run, each exception logged rather than propagated; then executor posts. Deregistration comes
  // last, so a closing link's LINKCLOSE reaches the host before the link is forgotten.
  if (fx.sends.empty() && fx.calls.empty() && fx.posts.empty() && !fx.deregister) return;
  std::shared_ptr<Link> self = shared_from_this();
  for (Packet& packet : fx.sends) _host->send_link_packet(self, std::move(packet));
  for (auto& call : fx.calls) {
    try {
      call();
    } catch (...) {
      log_exception("Error while handling link " + str() + ".", std::current_exception());
    }
  }
  for (auto& task : fx.posts) _host->post(self, std::move(task));
  if (fx.deregister) _host->deregister_link(self);
}

bool Link::handshake_locked(const crypto::X25519PublicKey& peer_pub) {
  // Derives the session key from the X25519 shared secret and the link id, wipes the raw secret
  // and builds the token used for all encryption. Returns false, with state unchanged, when there
  // is no private key or the exchange fails.
  if (!_prv) return false;
  std::optional<std::string> shared = _prv->try_exchange(peer_pub);
  if (!shared) return false;
  _derived_key = crypto::hkdf(DERIVED_KEY_LENGTH, *shared, _link_id, {});
  crypto::wipe(*shared);
  _token.emplace(_derived_key);
  _status = HANDSHAKE;
  return true;
}

void Link::validate_proof_locked(const Packet& packet, double now, const Interface* iface,
                                 Effects& fx) {
  const std::string& data = packet.data;
  const size_t base = SIGLENGTH + KEYSIZE;  // 96
  // The proof is a signature and an X25519 key, optionally followed by signalling. Any other size
  // is ignored, and the link keeps waiting.
  if (data.size() != base && data.size() != base + LINK_MTU_SIZE) return;
  std::string signalling = data.substr(base);
  uint8_t mode = signalling.empty() ? MODE_DEFAULT : mode_from_signalling(signalling);
  // The responder must echo the mode this link asked for.
  if (mode != _mode) {
    log("Invalid link mode " + mode_description(mode) + " in link request proof for " + str() +
            ". Ignoring.",
        LOG_DEBUG);
    return;
  }
  std::string peer_pub_bytes = data.substr(SIGLENGTH, KEYSIZE);
  // Rebuilds what validate_request() signed: link id, the responder's fresh key, the destination's
  // signing key and the echoed signalling.
  std::string signed_data = _link_id + peer_pub_bytes + _peer_sig_pub->public_bytes() + signalling;
  // Checked before anything changes, so a forged proof leaves the link waiting for the real one.
  if (!_peer_sig_pub->verify(std::string_view(data).substr(0, SIGLENGTH), signed_data)) {
    log("Invalid link proof signature received by " + str() + ". Ignoring.", LOG_DEBUG);
    return;
  }
  // An unparsable key is ignored like a bad signature, leaving the link pending.
  std::optional<crypto::X25519PublicKey> peer_pub;
  try {
    peer_pub = crypto::X25519PublicKey::from_public_bytes(peer_pub_bytes);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (!handshake_locked(*peer_pub)) {
    log("Unusable key in link request proof for " + str() + ". Ignoring.", LOG_DEBUG);
    return;
  }
  // RTT is the time from request to proof, clamped at zero should now come before _request_time.
  _rtt = std::max(0.0, now - _request_time);
  _rtt_known = true;
  _attached_interface = iface;
  _remote_identity = _destination ? _destination->identity() : nullptr;
  // The link MTU comes from the responder's signalling, not from what this side asked for.
  _mtu = link_mtu_of(signalling);
  _status = ACTIVE;
  _activated_at = now;
  _last_proof = now;
  update_keepalive_locked();
  log("Link " + str() + " established with " + (_destination ? _destination->str() : str()) +
          ", RTT is " + prettyshorttime(_rtt),
      LOG_VERBOSE);
  // The measured RTT goes out encrypted as LRRTT. The responder activates on it and keeps the
  // larger of this value and its own measure.
  fx.sends.push_back(build_locked(pack_rtt(_rtt), Packet::DATA, Packet::LRRTT, true));
  had_outbound_locked(now, false);
  post_callback_locked(fx, _established_callback);
}

void Link::receive_data_locked(const Packet& packet, double now, Effects& fx) {
  switch (packet.context) {
    case Packet::NONE:
      handle_plain_locked(packet, fx);
      break;
    case Packet::LINKIDENTIFY:
      handle_identify_locked(packet, fx);
      break;
    case Packet::LRRTT:
      if (!_initiator) handle_rtt_locked(packet, now, fx);
      break;
    case Packet::LINKCLOSE: {
      // Only a LINKCLOSE whose decrypted payload is exactly the link id closes the link, and the
      // reason names the other side.
      std::optional<std::string> plaintext = decrypt_locked(packet.data);
      if (plaintext && *plaintext == _link_id) {
        close_locked(_initiator ? DESTINATION_CLOSED : INITIATOR_CLOSED, now, fx);
      }
      break;
    }
    case Packet::KEEPALIVE:
      // The responder answers at most one request per keepalive interval: it replies only if
      // nothing went out for _keepalive seconds, and the reply refreshes _last_outbound and
      // _last_keepalive.
      if (!_initiator && packet.data == kKeepaliveRequest && now >= _last_outbound + _keepalive) {
        fx.sends.push_back(build_locked(kKeepaliveReply, Packet::DATA, Packet::KEEPALIVE, false));
        had_outbound_locked(now, true);
      }
      break;
    case Packet::CHANNEL:
      handle_channel_locked(packet, fx);
      break;
    default:
      // Requests, responses and resources are not supported: the reference ignores
      // resources under its default strategy ACCEPT_NONE.
      log("Ignoring unsupported link packet context " + std::to_string(packet.context) + " on " +
              str(),
          LOG_DEBUG);
      break;
  }
}

void Link::handle_rtt_locked(const Packet& packet, double now, Effects& fx) {
  // Only the first one counts. The context byte is not covered by the token's HMAC, so a
  // later "RTT packet" may be any packet of the link with its context rewritten.
  if (_activated_at) {
    log("Ignoring repeated RTT packet on " + str(), LOG_DEBUG);
    return;
  }
  std::optional<std::string> plaintext = decrypt_locked(packet.data);
  if (!plaintext) return;
  std::optional<double> value = unpack_rtt(*plaintext);
  // An undecodable value tears the link down with a LINKCLOSE and reason DESTINATION_CLOSED.
  if (!value) {
    log("Error occurred while processing RTT packet, tearing down link " + str(), LOG_ERROR);
    if (std::optional<Packet> close = try_build_locked(_link_id, Packet::DATA, Packet::LINKCLOSE)) {
      fx.sends.push_back(std::move(*close));
      had_outbound_locked(now, false);
    }
    close_locked(DESTINATION_CLOSED, now, fx);
    return;
  }
  // Example: request received at 10.0, RTT packet at 10.4 carrying 0.3 gives _rtt 0.4; carrying
  // 0.7 gives 0.7.
  _rtt = std::max(std::max(0.0, now - _request_time), *value);
  _rtt_known = true;
  _status = ACTIVE;
  _activated_at = now;
  // The RTT packet's hop count replaces the one the request arrived with.
  _expected_hops = packet.hops;
  update_keepalive_locked();
  log("Incoming link " + str() + " established on " +
          (_destination ? _destination->str() : std::string("a destination")) + ", RTT is " +
          prettyshorttime(_rtt),
      LOG_VERBOSE);
  // The responder notifies the destination's link-established callback, not _established_callback.
  Destination::LinkEstablishedCallback callback;
  if (_destination) callback = _destination->link_established_callback();
  if (callback) {
    fx.posts.push_back([callback, self = shared_from_this()] { callback(self); });
  }
}

void Link::handle_channel_locked(const Packet& packet, Effects& fx) {
  std::optional<std::string> plaintext = decrypt_locked(packet.data);
  if (!plaintext) {
    // As the reference does: while a channel exists, its packets are proven whatever they hold.
    if (_channel) prove_locked(packet, _last_inbound, fx);
    return;
  }
  std::optional<uint16_t> sequence = Envelope::peek_sequence(*plaintext);
  if (_channel && sequence && _channel->is_behind(*sequence)) {
    // Delivered before: its sender missed the proof and would try again until it gives up.
    prove_locked(packet, _last_inbound, fx);
    return;
  }
  // The charge is Channel::held_size_bound() of the plaintext. It stays held until
  // deliver_channel() either releases it or passes it to the channel.
  size_t charge = Channel::held_size_bound(*plaintext);
  if (!hold_received_locked(charge, sequence)) return;
  // Within the receive window the channel takes it (or finds it a duplicate): proven now, so
  // the sender's window does not wait for this link's callbacks. Otherwise the channel
  // decides on the executor, where it may also still be created by an established callback.
  const bool proven = _channel && (!sequence || _channel->in_window(*sequence));
  if (proven) prove_locked(packet, _last_inbound, fx);
  fx.posts.push_back(
      [self = shared_from_this(), packet, text = std::move(*plaintext), charge, proven] {
        self->deliver_channel(text, packet, charge, proven);
      });
}

// On success this clears the over-limit flag, so the next overflow is logged again; while over the
// limit, only the first drop is logged.
bool Link::hold_received_locked(size_t charge, std::optional<uint16_t> channel_sequence) {
  if (_held_bytes->try_hold(charge)) {
    _over_limit_logged = false;
    return true;
  }
  // What the channel holds out of order reaches the reader only once the sequences before it
  // arrived: those get in beyond the limit, or the link would stall with its limit full of
  // data nobody can read. There are at most a receive window of them.
  if (channel_sequence && _channel && _channel->in_gap(*channel_sequence) &&
      _held_bytes->try_hold_up_to(charge, _held_bytes->limit() + Channel::WINDOW_MAX * charge)) {
    return true;
  }
  if (!_over_limit_logged) {
    _over_limit_logged = true;
    log("Link " + str() + " holds " + std::to_string(_held_bytes->held()) +
            " bytes its readers have not read (limit " + std::to_string(_held_bytes->limit()) +
            "): dropping its data unproven until they read",
        LOG_NOTICE);
  }
  return false;
}

void Link::deliver_channel(const std::string& plaintext, const Packet& packet, size_t charge,
                           bool proven) {
  // Runs on the executor. Once the link is closed or has no channel, nothing else will release the
  // charge, so it is released here; a missing channel on an open link is logged.
  std::shared_ptr<Channel> channel;
  bool closed;
  {
    MutexLock lock(_mutex);
    closed = _status == CLOSED;
    if (!closed) channel = _channel;
  }
  if (!channel) {
    _held_bytes->release(charge);
    if (!closed) log("Channel data received without open channel", LOG_DEBUG);
    return;
  }
  // The proof goes out before the handlers run, so that a slow one does not make the sender
  // time out.
  if (channel->take(plaintext, charge) && !proven) prove(packet);
  channel->deliver();
}

void Link::handle_plain_locked(const Packet& packet, Effects& fx) {
  std::optional<std::string> plaintext = decrypt_locked(packet.data);
  if (!plaintext) return;
  size_t charge = plaintext->size();
  if (!hold_received_locked(charge, std::nullopt)) return;
  // The packet callback is usually set by the established callback, which may still be
  // queued on the executor: look it up there, after that callback ran.
  fx.posts.push_back([self = shared_from_this(), text = std::move(*plaintext), packet, charge] {
    self->deliver_plain(text, packet, charge);
  });
}

void Link::deliver_plain(const std::string& plaintext, const Packet& packet, size_t charge) {
  // Releases the charge on every exit from deliver_plain, including when no callback is set or the
  // callback throws.
  struct Release {
    HeldBytes& count;
    size_t bytes;
    ~Release() { count.release(bytes); }
  } release{*_held_bytes, charge};
  PacketCallback callback;
  {
    MutexLock lock(_mutex);
    callback = _packet_callback;
  }
  if (!callback) {
    // Nobody took it: not proven, so the sender does not count it as delivered.
    log("Dropped a link packet on " + str() + ": no packet callback is set", LOG_DEBUG);
    return;
  }
  // Proven before the callback runs, so that a callback that takes its time does not make the
  // sender's receipt time out. The destination's proof strategy decides; PROVE_APP asks the
  // application, so no lock is held here.
  if (_destination && _destination->proof_requested(packet)) prove(packet);
  callback(plaintext, packet);
}

void Link::prove(const Packet& packet) {
  // Entry for proofs made from executor tasks: takes the lock, does nothing once closed, and sends
  // outside the lock.
  double now = _host->now();
  Effects fx;
  {
    MutexLock lock(_mutex);
    if (_status == CLOSED) return;
    prove_locked(packet, now, fx);
  }
  apply(fx);
}

void Link::handle_identify_locked(const Packet& packet, Effects& fx) {
  std::optional<std::string> plaintext = decrypt_locked(packet.data);
  const size_t public_size = ECPUBSIZE;
  // Only the responder accepts an identity. The plaintext must be an ECPUBSIZE-byte public key
  // followed by a signature over link id + key, as identify() builds it.
  if (_initiator || !plaintext || plaintext->size() != public_size + SIGLENGTH) return;
  std::string public_key = plaintext->substr(0, public_size);
  std::shared_ptr<Identity> identity = Identity::from_public_key(public_key);
  if (!identity || !identity->validate(plaintext->substr(public_size), _link_id + public_key)) {
    return;
  }
  // The first valid identity sticks; later ones are ignored, even when valid.
  if (_remote_identity) return;
  _remote_identity = identity;
  if (_identified_callback) {
    fx.posts.push_back([callback = _identified_callback, self = shared_from_this(), identity] {
      callback(self, identity);
    });
  }
}

void Link::handle_link_proof_locked(const Packet& packet, double now, Effects& fx) {
  // A proof must hold at least EXPL_LENGTH bytes, and its first HASHLENGTH bytes name the receipt.
  // Proofs for unknown or settled receipts are dropped.
  if (packet.data.size() < PacketReceipt::EXPL_LENGTH || !_peer_sig_pub) return;
  auto it = _receipts.find(packet.data.substr(0, PacketReceipt::HASHLENGTH));
  if (it == _receipts.end()) return;
  // The receipt checks the signature and runs its delivery callback: not under our lock.
  fx.calls.push_back([self = shared_from_this(), receipt = it->second.receipt,
                      channel_packet = it->second.channel_packet, key = *_peer_sig_pub,
                      proof = packet.data, now] {
    // The signature is checked in the call, after the lock is released. On success the receipt is
    // removed under a fresh lock, and _last_proof only moves forward.
    if (!receipt->validate_link_proof(proof, key, now)) return;
    std::shared_ptr<Channel> channel;
    {
      MutexLock lock(self->_mutex);
      self->_last_proof = std::max(self->_last_proof, now);
      self->_receipts.erase(receipt->hash());
      if (channel_packet) self->_channel_packets.erase(*channel_packet);
      channel = self->_channel;
    }
    if (channel_packet && channel) channel->packet_delivered(*channel_packet);
  });
}

// Under the lock, removes receipts that are no longer SENT or have timed out, then culls the
// oldest by sent_at down to MAX_RECEIPTS. Example: with MAX_RECEIPTS + 2 pending receipts, the two
// sent earliest are culled. check_timeout() and cull() run later in a call; only those that return
// true and carry a channel id notify the channel.
void Link::tick_receipts_locked(double now, Effects& fx) {
  std::vector<Outstanding> expired;
  for (auto it = _receipts.begin(); it != _receipts.end();) {
    const Outstanding& outstanding = it->second;
    if (outstanding.receipt->status() != PacketReceipt::SENT ||
        outstanding.receipt->is_timed_out(now)) {
      expired.push_back(outstanding);
      if (outstanding.channel_packet) _channel_packets.erase(*outstanding.channel_packet);
      it = _receipts.erase(it);
    } else {
      ++it;
    }
  }
  // Bound the table: the oldest receipts beyond MAX_RECEIPTS are culled.
  std::vector<Outstanding> culled;
  while (_receipts.size() > MAX_RECEIPTS) {
    // Each cull scans the whole table for the oldest receipt.
    auto oldest = std::min_element(_receipts.begin(), _receipts.end(), [](const auto& a, const auto& b) {
      return a.second.receipt->sent_at() < b.second.receipt->sent_at();
    });
    culled.push_back(oldest->second);
    if (oldest->second.channel_packet) _channel_packets.erase(*oldest->second.channel_packet);
    _receipts.erase(oldest);
  }
  if (expired.empty() && culled.empty()) return;
  fx.calls.push_back([channel = _channel, expired = std::move(expired),
                      culled = std::move(culled), now] {
    for (const Outstanding& outstanding : expired) {
      if (outstanding.receipt->check_timeout(now) && outstanding.channel_packet && channel) {
        channel->packet_timed_out(*outstanding.channel_packet);
      }
    }
    for (const Outstanding& outstanding : culled) {
      if (outstanding.receipt->cull(now) && outstanding.channel_packet && channel) {
        channel->packet_timed_out(*outstanding.channel_packet);
      }
    }
  });
}

void Link::update_keepalive_locked() {
  // Example: an rtt equal to KEEPALIVE_MAX_RTT gives KEEPALIVE_MAX, any larger rtt is capped
  // there, and a small rtt is raised to KEEPALIVE_MIN. The link turns stale after STALE_FACTOR
  // intervals without inbound traffic.
  _keepalive = std::max(std::min(_rtt * (KEEPALIVE_MAX / KEEPALIVE_MAX_RTT), KEEPALIVE_MAX),
                        KEEPALIVE_MIN);
  _stale_time = _keepalive * STALE_FACTOR;
}

void Link::close_locked(uint8_t reason, double now, Effects& fx) {
  // Idempotent. Marks the link CLOSED and wakes wait_closed() at once, drops all key material so
  // nothing more can be encrypted or decrypted, shuts the channel down and fails outstanding
  // receipts. It then posts the closed callback and asks apply() to deregister the link.
  if (_status == CLOSED) return;
  _status = CLOSED;
  _closed.notify_all();
  _teardown_reason = reason;
  _prv.reset();
  _sig_prv.reset();
  _token.reset();
  crypto::wipe(_derived_key);
  _derived_key.clear();
  if (_channel) fx.calls.push_back([channel = _channel] { channel->shutdown(); });
  if (!_receipts.empty()) {
    std::vector<std::shared_ptr<PacketReceipt>> pending;
    for (auto& [hash, outstanding] : _receipts) pending.push_back(outstanding.receipt);
    _receipts.clear();
    _channel_packets.clear();
    // Receipts fail at the later of the last inbound and last outbound time, not at now.
    double failed_at = std::max(_last_inbound, _last_outbound);
    fx.calls.push_back([pending = std::move(pending), failed_at] {
      for (const auto& receipt : pending) receipt->fail(failed_at);
    });
  }
  // The callback is looked up when the task runs, not now: a link-established callback
  // queued before this task may still set it (a link that closes right after it came up).
  fx.posts.push_back([self = shared_from_this()] {
    Callback closed;
    {
      MutexLock lock(self->_mutex);
      closed = self->_closed_callback;
    }
    if (closed) closed(self);
  });
  fx.deregister = true;
  log_closed_locked(reason, now);
}

void Link::log_closed_locked(uint8_t reason, double now) const {
  // A link request any peer can send costs it one packet: the links it never brings up are
  // not worth a verbose line each. Links this side asked for, and links that came up, are.
  const int level = _initiator || _activated_at ? LOG_VERBOSE : LOG_DEBUG;
  if (!log_enabled(level)) return;
  std::string line = "Link " + str() + " closed (reason: " + reason_text(reason) + ") ";
  if (_activated_at) {
    line += "after being active for " + age_text(now - *_activated_at);
  } else {
    line += "before it was established, " + age_text(now - _request_time) + " after the request";
  }
  log(line, level);
}

Packet Link::build_locked(std::string_view data, uint8_t packet_type, uint8_t context,
                          bool encrypt) {
  // Every link packet uses HEADER_1, DEST_LINK and the link id as destination hash, packed against
  // the link MTU. try_build_locked() turns a std::length_error from here into nullopt; direct
  // callers let it propagate.
  Packet packet;
  packet.header_type = Packet::HEADER_1;
  packet.destination_type = DEST_LINK;
  packet.packet_type = packet_type;
  packet.destination_hash = _link_id;
  packet.context = context;
  packet.data = encrypt ? encrypt_locked(data) : std::string(data);
  packet.pack(_mtu);
  return packet;
}

std::optional<Packet> Link::try_build_locked(std::string_view data, uint8_t packet_type,
                                             uint8_t context) {
  // Always encrypts. Without a key, before the handshake or after close, nothing is built.
  if (!_token) return std::nullopt;
  try {
    return build_locked(data, packet_type, context, true);
  } catch (const std::length_error& e) {
    log("Packet on " + str() + " dropped: " + e.what(), LOG_DEBUG);
    return std::nullopt;
  }
}

std::optional<Packet> Link::build_proof_of_locked(const Packet& packet) {
  // Signs the packet hash with the initiator's per-link key, or with the destination identity on a
  // responder. The proof is sent unencrypted.
  std::string hash = packet.packet_hash();
  std::string signature;
  if (_sig_prv) {
    signature = _sig_prv->sign(hash);
  } else if (_signing_identity) {
    signature = _signing_identity->sign(hash);
  } else {
    return std::nullopt;  // a replayed link without its signing key
  }
  return build_locked(proof_data(hash, signature, false), Packet::PROOF, Packet::NONE, false);
}

void Link::prove_locked(const Packet& packet, double now, Effects& fx) {
  if (std::optional<Packet> proof = build_proof_of_locked(packet)) {
    fx.sends.push_back(std::move(*proof));
    had_outbound_locked(now, false);
  }
}

std::string Link::encrypt_locked(std::string_view plaintext) {
  if (!_token) throw std::logic_error("link has no key");
  // Each encryption draws 16 fresh bytes from the host.
  return _token->encrypt(plaintext, _host->random_bytes(16));
}

std::optional<std::string> Link::decrypt_locked(std::string_view token) const {
  if (!_token) return std::nullopt;
  std::optional<std::string> plaintext = _token->decrypt(token);
  if (!plaintext) log("Decryption failed on link " + str() + ".", LOG_DEBUG);
  return plaintext;
}

void Link::had_outbound_locked(double now, bool keepalive) {
  // Timestamps only move forward, so an older now cannot rewind them. Keepalives and data update
  // separate markers.
  _last_outbound = std::max(_last_outbound, now);
  if (keepalive) {
    _last_keepalive = _last_outbound;
  } else {
    _last_data = _last_outbound;
  }
}

std::shared_ptr<PacketReceipt> Link::track_receipt_locked(const Packet& packet, double now,
                                                          double timeout,
                                                          std::optional<PacketId> channel_packet) {
  // Receipts are keyed by packet hash, which proofs quote back; a channel packet also maps its
  // PacketId to that hash.
  auto receipt = std::make_shared<PacketReceipt>(packet.packet_hash(), now, timeout);
  _receipts[receipt->hash()] = Outstanding{receipt, channel_packet};
  if (channel_packet) _channel_packets[*channel_packet] = receipt->hash();
  return receipt;
}

void Link::post_callback_locked(Effects& fx, const Callback& callback) {
  if (!callback) return;
  // Captures a copy of the callback and a strong reference, so the task runs as queued even if the
  // callback is replaced meanwhile.
  fx.posts.push_back([callback, self = shared_from_this()] { callback(self); });
}

void Link::set_usable_status_locked(uint8_t status, Effects& fx) {
  // Only the ACTIVE/STALE toggle goes through here, and the channel is told only after the lock is
  // released.
  assert(status == ACTIVE || status == STALE);
  _status = status;
  if (_channel) fx.calls.push_back([channel = _channel] { channel->usable_changed(); });
}

// True in HANDSHAKE, ACTIVE and STALE once a key exists; a pending initiator has none.
bool Link::sendable_locked() const { return _token.has_value() && _status != CLOSED; }

}  // namespace rns
