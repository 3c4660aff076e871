// Destination: a named, hashed endpoint that packets are addressed to, as the reference
// stack defines it.
//
// A destination is an app name plus aspects ("HTTP", {"80"} -> "HTTP.80"), a type (SINGLE,
// GROUP, PLAIN) and a direction (IN: we receive; OUT: we send to it). Its 16-byte hash is
//   name_hash        = SHA-256("HTTP.80")[0:10]
//   SINGLE / GROUP:  hash = SHA-256(name_hash || identity hash)[0:16]
//   PLAIN:           hash = SHA-256(name_hash)[0:16]
//
//   auto me = rns::Destination::create(identity, rns::Destination::IN, rns::Destination::SINGLE,
//                                      "HTTP", {"80"});      // registers with the host
//   me->set_link_established_callback([](std::shared_ptr<rns::Link> link) { ... });
//   me->announce("plovix");                                    // signed announce, sent
//   auto peer = std::make_shared<rns::Destination>(
//       rns::Identity::recall(hash), rns::Destination::OUT, rns::Destination::SINGLE, "HTTP",
//       std::vector<std::string>{"80"});
//   std::string sealed = peer->encrypt("GET / HTTP/1.1\r\n\r\n");
//
// Destination knows nothing of Transport: it registers and sends through a DestinationHost
// (rns::Transport implements it). Links are made by the link layer; a destination only stores
// whether it accepts them and the callback to run once one is established.
//
// Thread safety: all methods may be called from any thread at once. Name, hashes, type,
// direction and identity are constant after construction; settings, callbacks, keys and
// ratchets are guarded by an internal mutex. Callbacks are never called with it held.
#ifndef RNS_DESTINATION_H_
#define RNS_DESTINATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/crypto.h"
#include "rns/identity.h"
#include "rns/mutex.h"
#include "rns/packet.h"

namespace rns {

class Destination;
class Link;

// Where destinations register and send: implemented by rns::Transport.
class DestinationHost {
 public:
  virtual ~DestinationHost() = default;
  // Makes an IN destination reachable. May throw (e.g. std::invalid_argument when a
  // destination with the same hash is registered already).
  virtual void register_destination(const std::shared_ptr<Destination>& destination) = 0;
  virtual void deregister_destination(const Destination& destination) = 0;
  // Sends a packed packet (raw is set). Thread-safe; posts to the I/O thread.
  virtual void send(Packet packet) = 0;

  // The process-wide default host that new destinations use; nullptr until set. The
  // Reticulum instance that starts first sets its Transport, and clears it (nullptr) before
  // that Transport is destroyed. Thread-safe.
  static DestinationHost* default_host();
  static void set_default_host(DestinationHost* host);

 private:
  static std::atomic<DestinationHost*> _default_host;
};

class Destination : public std::enable_shared_from_this<Destination> {
 public:
  // Directions (local only, never on the wire).
  static constexpr uint8_t IN = 0x11;
  static constexpr uint8_t OUT = 0x12;
  // Types (the wire's 2-bit destination type).
  static constexpr uint8_t SINGLE = DEST_SINGLE;
  static constexpr uint8_t GROUP = DEST_GROUP;
  static constexpr uint8_t PLAIN = DEST_PLAIN;
  static constexpr uint8_t LINK = DEST_LINK;
  // Proof strategies for packets received by an IN destination.
  static constexpr uint8_t PROVE_NONE = 0x21;
  static constexpr uint8_t PROVE_APP = 0x22;
  static constexpr uint8_t PROVE_ALL = 0x23;
  // Request policies (request handlers live with links).
  static constexpr uint8_t ALLOW_NONE = 0x00;
  static constexpr uint8_t ALLOW_ALL = 0x01;
  static constexpr uint8_t ALLOW_LIST = 0x02;
  static constexpr int PR_TAG_WINDOW = 30;          // seconds
  static constexpr size_t RATCHET_COUNT = 512;      // ratchet keys kept
  static constexpr double RATCHET_INTERVAL = 1800;  // seconds between ratchet rotations

  // Called with (plaintext, packet) for each DATA packet an IN destination receives.
  using PacketCallback = std::function<void(const std::string& data, const Packet& packet)>;
  // Called once per link, when a link to this destination becomes established.
  using LinkEstablishedCallback = std::function<void(std::shared_ptr<Link> link)>;
  // Asked for PROVE_APP: return true to prove the packet.
  using ProofRequestedCallback = std::function<bool(const Packet& packet)>;

  // Builds a destination; registers nothing (use create() for IN destinations).
  // Rules, in this order (std::invalid_argument with these texts):
  //   a '.' in app_name                      "Dots can't be used in app names"
  //   type not SINGLE/GROUP/PLAIN/LINK       "Unknown destination type"
  //   direction not IN/OUT                   "Unknown destination direction"
  //   a '.' in an aspect                     "Dots can't be used in aspects"
  //   OUT, not PLAIN, no identity            "Can't create outbound SINGLE destination without an identity"
  //   PLAIN with an identity                 "Selected destination type PLAIN cannot hold an identity"
  // An IN destination other than PLAIN without identity gets a new Identity, whose hexhash is
  // appended to the aspects (and so to name and hashes). `host` may be nullptr: such a
  // destination cannot announce() or register.
  Destination(std::shared_ptr<Identity> identity, uint8_t direction, uint8_t type,
              std::string app_name, std::vector<std::string> aspects,
              DestinationHost* host = DestinationHost::default_host());

  // Like the constructor; an IN destination is then registered with `host` (if not nullptr).
  // Propagates what register_destination throws (a duplicate hash).
  static std::shared_ptr<Destination> create(
      std::shared_ptr<Identity> identity, uint8_t direction, uint8_t type, std::string app_name,
      std::vector<std::string> aspects, DestinationHost* host = DestinationHost::default_host());

  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // "app.aspect1.aspect2", plus ".<identity hexhash>" when identity is not nullptr.
  // Throws std::invalid_argument for a '.' in app_name or an aspect (texts as above).
  static std::string expand_name(const std::shared_ptr<Identity>& identity,
                                 std::string_view app_name,
                                 const std::vector<std::string>& aspects);
  // SHA-256(expand_name(nullptr, app_name, aspects))[0:10].
  static std::string name_hash_for(std::string_view app_name,
                                   const std::vector<std::string>& aspects);
  // The destination hash for an identity (nullptr: as for PLAIN).
  static std::string hash_for(const std::shared_ptr<Identity>& identity,
                              std::string_view app_name, const std::vector<std::string>& aspects);
  // The same from an identity hash: 16 bytes, or empty for none. Other sizes:
  // std::invalid_argument("Invalid material supplied for destination hash calculation").
  static std::string hash_for_identity_hash(std::string_view identity_hash,
                                            std::string_view app_name,
                                            const std::vector<std::string>& aspects);
  // The 10 random_hash bytes of an announce: random16's truncated hash [0:5] || int(now) as
  // 5 bytes big-endian. REQUIRES: now >= 0.
  static std::string make_random_hash(std::string_view random16, double now);

  // Constant after construction.
  const std::string& hash() const { return _hash; }           // 16 bytes
  std::string hexhash() const;                                 // lowercase hex of hash()
  const std::string& name_hash() const { return _name_hash; }  // 10 bytes
  // The full name: expand_name(identity, app_name, aspects).
  const std::string& name() const { return _name; }
  // "<" + name() + ":" + hexhash() + ">".
  std::string str() const;
  uint8_t type() const { return _type; }
  uint8_t direction() const { return _direction; }
  const std::string& app_name() const { return _app_name; }
  const std::vector<std::string>& aspects() const { return _aspects; }
  // nullptr for PLAIN.
  const std::shared_ptr<Identity>& identity() const { return _identity; }
  DestinationHost* host() const { return _host; }

  // Encryption of packet data for this destination:
  //   PLAIN   -> as is
  //   SINGLE  -> Identity encryption to the identity, targeting the ratchet known for this
  //              hash (Identity::get_ratchet) when there is one
  //   GROUP   -> Token with the group key; std::invalid_argument("No private key held by GROUP
  //              destination. Did you create or load one?") when there is none
  //   LINK    -> std::logic_error (a Link encrypts its own packets)
  std::string encrypt(std::string_view plaintext) const EXCLUDES(_mutex);
  // Deterministic SINGLE form (vectors): ephemeral key and 16-byte IV given.
  // REQUIRES: type() == SINGLE (else std::logic_error).
  std::string encrypt(std::string_view plaintext, const crypto::X25519PrivateKey& ephemeral,
                      std::string_view iv) const;
  // The reverse; nullopt (never throws for bad bytes) when it does not decrypt. SINGLE tries
  // the destination's ratchets, then (unless ratchets are enforced) the identity key; needs
  // the private key. GROUP without a key throws as encrypt does.
  [[nodiscard]] std::optional<std::string> decrypt(std::string_view ciphertext) const
      EXCLUDES(_mutex);

  // Whether incoming link requests are accepted (default true). The link layer drops requests
  // to a destination that does not accept them, sending nothing back.
  bool accepts_links() const EXCLUDES(_mutex);
  void accepts_links(bool accepts) EXCLUDES(_mutex);
  // Stores the callback (an empty function clears it). The link layer fetches it with
  // link_established_callback() and runs it on the link's executor.
  void set_link_established_callback(LinkEstablishedCallback callback) EXCLUDES(_mutex);
  LinkEstablishedCallback link_established_callback() const EXCLUDES(_mutex);
  void set_packet_callback(PacketCallback callback) EXCLUDES(_mutex);
  PacketCallback packet_callback() const EXCLUDES(_mutex);
  void set_proof_requested_callback(ProofRequestedCallback callback) EXCLUDES(_mutex);
  // PROVE_NONE (default), PROVE_APP or PROVE_ALL; others:
  // std::invalid_argument("Unsupported proof strategy").
  void set_proof_strategy(uint8_t strategy) EXCLUDES(_mutex);
  uint8_t proof_strategy() const EXCLUDES(_mutex);

  // Delivers a DATA packet addressed to this destination: decrypts its data and calls the
  // packet callback with (plaintext, packet) on the calling thread (an exception from the
  // callback is caught and dropped). Returns false, calling nothing, when the data does not
  // decrypt. Packets of other types are decrypted but not passed to the callback (link
  // requests go to the link layer instead).
  bool receive(const Packet& packet) EXCLUDES(_mutex);
  // Whether a packet this destination accepted should be proved, as the proof strategy
  // decides: PROVE_ALL always, PROVE_APP when the proof-requested callback returns true (an
  // exception from it counts as false), PROVE_NONE never. Calls the callback on this thread.
  bool proof_requested(const Packet& packet) const EXCLUDES(_mutex);
  // The proof to send for a packet receive() accepted, when proof_requested(packet); nullopt
  // otherwise, and when this destination cannot sign (no private key).
  std::optional<Packet> proof_for(const Packet& packet) const EXCLUDES(_mutex);
  // A packed PROOF packet for `proved`, signed by `signer`: addressed to the truncated packet
  // hash (type SINGLE, context NONE), data = signature(64) of the packet hash when implicit,
  // else packet_hash(32) || signature(64). REQUIRES: signer has a private key.
  static Packet make_proof(const Packet& proved, const Identity& signer, bool implicit = true);

  // Default app_data for announces made without one (nullopt clears it).
  void set_default_app_data(std::optional<std::string> app_data) EXCLUDES(_mutex);
  void clear_default_app_data() { set_default_app_data(std::nullopt); }

  // Builds a packed announce for this destination (ANNOUNCE, HEADER_1, BROADCAST, SINGLE,
  // hops 0; context PATH_RESPONSE when path_response, else NONE; context flag set when a
  // ratchet is included). app_data: the argument, else the default app_data, else none
  // (an empty app_data gives the same bytes as none). With ratchets enabled, rotates them if
  // due and includes the newest public key (remembered in the default KnownDestinations).
  // Throws std::invalid_argument("Only SINGLE destination types can be announced") /
  // ("Only IN destination types can be announced"), std::logic_error without a private key.
  Packet make_announce(std::optional<std::string> app_data = {},
                       bool path_response = false) const EXCLUDES(_mutex);
  // Deterministic form (vectors): the 10-byte random_hash and the ratchet public key to
  // include are given; the destination's own ratchets and default app_data are not used.
  Packet make_announce(std::string_view random_hash, std::optional<std::string> ratchet_public,
                       std::optional<std::string> app_data, bool path_response) const;
  // make_announce(app_data), then host()->send(). std::logic_error when host() is nullptr.
  void announce(std::optional<std::string> app_data = {});
  // host()->deregister_destination(*this), if there is a host.
  void deregister();

  // Ratchets (forward secrecy for packets sent to an IN SINGLE destination outside links).
  // Loads the ratchet file at `path` (the reference's format: msgpack {"signature": sig,
  // "ratchets": bin(msgpack array of bin32 private keys, newest first)}, signed by the
  // identity), or creates it empty. Throws std::runtime_error when the file exists but cannot
  // be read or its signature is invalid; std::logic_error unless IN SINGLE with private key.
  void enable_ratchets(const std::string& path) EXCLUDES(_mutex);
  // Refuse packets encrypted to the identity key. False unless ratchets are enabled.
  bool enforce_ratchets() EXCLUDES(_mutex);
  // Number of ratchet keys kept (default RATCHET_COUNT). False for 0.
  bool set_retained_ratchets(size_t count) EXCLUDES(_mutex);
  // Minimum seconds between rotations (default RATCHET_INTERVAL). False unless > 0.
  bool set_ratchet_interval(double seconds) EXCLUDES(_mutex);
  // Adds a new ratchet key when the interval has passed since the last one, and writes the
  // file. std::logic_error when ratchets are not enabled; std::runtime_error when the file
  // cannot be written.
  void rotate_ratchets(double now) EXCLUDES(_mutex);
  // The newest ratchet public key; nullopt when ratchets are off or none exists yet.
  std::optional<std::string> current_ratchet_public() const EXCLUDES(_mutex);

  // GROUP keys (64-byte Token keys). For PLAIN: std::invalid_argument("A plain destination
  // does not hold any keys"); for SINGLE: std::invalid_argument("A single destination holds
  // keys through an Identity instance").
  void create_keys() EXCLUDES(_mutex);
  std::string get_private_key() const EXCLUDES(_mutex);
  void load_private_key(std::string key) EXCLUDES(_mutex);

 private:
  void check_can_announce() const;
  Packet build_announce(std::string_view random_hash, const std::optional<std::string>& ratchet,
                        const std::optional<std::string>& app_data, bool path_response) const;
  // Rotates if due; returns the newest ratchet public key (nullopt when ratchets are off).
  std::optional<std::string> rotate_ratchets_locked(double now) const REQUIRES(_mutex);
  void persist_ratchets() const REQUIRES(_mutex);
  // REQUIRES: ratchets on and at least one.
  const std::string& newest_ratchet_public_locked() const REQUIRES(_mutex);

  // Constant after construction.
  std::shared_ptr<Identity> _identity;
  uint8_t _direction;
  uint8_t _type;
  std::string _app_name;
  std::vector<std::string> _aspects;
  std::string _name;
  std::string _hash;
  std::string _name_hash;
  DestinationHost* _host;

  // Guarded by _mutex: settings, callbacks, keys and ratchets.
  mutable Mutex _mutex;
  bool _accept_link_requests GUARDED_BY(_mutex) = true;
  uint8_t _proof_strategy GUARDED_BY(_mutex) = PROVE_NONE;
  LinkEstablishedCallback _link_established GUARDED_BY(_mutex);
  PacketCallback _packet_callback GUARDED_BY(_mutex);
  ProofRequestedCallback _proof_requested GUARDED_BY(_mutex);
  std::optional<std::string> _default_app_data GUARDED_BY(_mutex);
  std::optional<std::string> _group_key GUARDED_BY(_mutex);
  // Ratchet private keys, newest first; nullopt when ratchets are off.
  // Mutable: make_announce (const) rotates them.
  mutable std::optional<std::vector<std::string>> _ratchets GUARDED_BY(_mutex);
  // The public key of the newest ratchet, derived once per ratchet (a scalar multiplication
  // every announce otherwise); nullopt until asked for, and again whenever the newest changes.
  mutable std::optional<std::string> _newest_ratchet_public GUARDED_BY(_mutex);
  std::string _ratchets_path GUARDED_BY(_mutex);
  mutable double _latest_ratchet_time GUARDED_BY(_mutex) = 0;
  double _ratchet_interval GUARDED_BY(_mutex) = RATCHET_INTERVAL;
  size_t _retained_ratchets GUARDED_BY(_mutex) = RATCHET_COUNT;
  bool _enforce_ratchets GUARDED_BY(_mutex) = false;
};

}  // namespace rns

#endif  // RNS_DESTINATION_H_
