/*
 * Implements Destination. The constructor fixes the name and hashes once. After that, the code
 * encrypts and decrypts by destination type, hands received packets to callbacks, builds proofs
 * and signed announces, and holds a GROUP key or a signed, file-backed list of ratchet keys. The
 * constant fields are read without locking. Settings, callbacks, the group key and ratchets are
 * copied out under _mutex, and callbacks run after it is released. Ratchet changes go through
 * rotate_ratchets_locked, which rewrites the file via persist_ratchets while the lock is held. A
 * process-wide atomic pointer supplies the default DestinationHost that create() registers with
 * and announce() sends through.
 */
#include "rns/destination.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "rns/announce.h"
#include "rns/atomic_file.h"
#include "rns/clock.h"
#include "rns/hex.h"
#include "rns/known_destinations.h"
#include "rns/log.h"
#include "rns/msgpack.h"

namespace rns {
namespace {

// These error texts are shared by encrypt, decrypt and the GROUP key accessors, so each error
// reads the same wherever it is raised.
constexpr char kPlainHoldsNoKeys[] = "A plain destination does not hold any keys";
constexpr char kSingleKeysInIdentity[] =
    "A single destination holds keys through an Identity instance";
constexpr char kNoGroupKey[] =
    "No private key held by GROUP destination. Did you create or load one?";

bool contains_dot(std::string_view s) { return s.find('.') != std::string_view::npos; }

// A ratchet file holds at most a few hundred 32-byte keys and a signature: anything far
// larger is not one.
constexpr size_t kRatchetFileMax = size_t{16} << 20;

}  // namespace

// The pointer is non-owning; being atomic lets it be set and read from different threads without a
// lock.
std::atomic<DestinationHost*> DestinationHost::_default_host{nullptr};

DestinationHost* DestinationHost::default_host() { return _default_host.load(); }

void DestinationHost::set_default_host(DestinationHost* host) { _default_host.store(host); }

// ---- names and hashes ----------------------------------------------------------------------

std::string Destination::expand_name(const std::shared_ptr<Identity>& identity,
                                     std::string_view app_name,
                                     const std::vector<std::string>& aspects) {
  // A dot is the separator, so a dot inside a part would be ambiguous: app "HTTP.80" would give
  // the same name as app "HTTP" with aspect "80".
  if (contains_dot(app_name)) throw std::invalid_argument("Dots can't be used in app names");
  std::string name(app_name);
  for (const std::string& aspect : aspects) {
    if (contains_dot(aspect)) throw std::invalid_argument("Dots can't be used in aspects");
    name += '.';
    name += aspect;
  }
  // The identity hexhash goes last, e.g. "HTTP.80.<hexhash>".
  if (identity) {
    name += '.';
    name += identity->hexhash();
  }
  return name;
}

std::string Destination::name_hash_for(std::string_view app_name,
                                       const std::vector<std::string>& aspects) {
  // Passing nullptr keeps the identity out, so the name hash covers only app name and aspects.
  // NAME_HASH_LENGTH is in bits; /8 turns it into a byte count.
  return Identity::full_hash(expand_name(nullptr, app_name, aspects)).substr(0, Identity::NAME_HASH_LENGTH / 8);
}

std::string Destination::hash_for(const std::shared_ptr<Identity>& identity,
                                  std::string_view app_name,
                                  const std::vector<std::string>& aspects) {
  // With no identity the view is empty, and the hash comes from the name hash alone (the PLAIN
  // form).
  return hash_for_identity_hash(identity ? std::string_view(identity->hash()) : std::string_view(),
                                app_name, aspects);
}

std::string Destination::hash_for_identity_hash(std::string_view identity_hash,
                                                std::string_view app_name,
                                                const std::vector<std::string>& aspects) {
  // Only an empty hash or one of exactly DST_LEN bytes is accepted.
  if (!identity_hash.empty() && identity_hash.size() != Packet::DST_LEN) {
    throw std::invalid_argument("Invalid material supplied for destination hash calculation");
  }
  std::string material = name_hash_for(app_name, aspects);
  material += identity_hash;
  return Identity::truncated_hash(material);
}

std::string Destination::make_random_hash(std::string_view random16, double now) {
  // The first 5 bytes come from the hash of the random input. Then the shifts 32, 24, 16, 8, 0
  // append the low 40 bits of the seconds, big-endian: now = 1000 gives 00 00 00 03 e8. A now of
  // zero, below zero or NaN gives five zero bytes.
  std::string out = Identity::truncated_hash(random16).substr(0, 5);
  const uint64_t seconds = now > 0 ? static_cast<uint64_t>(now) : 0;
  for (int shift = 32; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((seconds >> shift) & 0xFF));
  }
  return out;
}

// ---- construction --------------------------------------------------------------------------

Destination::Destination(std::shared_ptr<Identity> identity, uint8_t direction, uint8_t type,
                         std::string app_name, std::vector<std::string> aspects,
                         DestinationHost* host)
    : _direction(direction), _type(type), _app_name(std::move(app_name)), _host(host) {
  // The checks run in the order the header lists, so when several rules are broken, the first one
  // listed is the one reported.
  if (contains_dot(_app_name)) throw std::invalid_argument("Dots can't be used in app names");
  if (type > LINK) throw std::invalid_argument("Unknown destination type");
  if (direction != IN && direction != OUT) {
    throw std::invalid_argument("Unknown destination direction");
  }
  for (const std::string& aspect : aspects) {
    if (contains_dot(aspect)) throw std::invalid_argument("Dots can't be used in aspects");
  }
  // The new identity's hexhash is pushed onto the aspects, so it enters the name hash. expand_name
  // then appends the identity hexhash to the name as well.
  if (!identity && direction == IN && type != PLAIN) {
    identity = std::make_shared<Identity>();
    aspects.push_back(identity->hexhash());
  }
  if (!identity && direction == OUT && type != PLAIN) {
    throw std::invalid_argument("Can't create outbound SINGLE destination without an identity");
  }
  if (identity && type == PLAIN) {
    throw std::invalid_argument("Selected destination type PLAIN cannot hold an identity");
  }
  _identity = std::move(identity);
  _aspects = std::move(aspects);
  // Name and hashes are computed only here, after the final identity and aspects are known;
  // nothing later changes them.
  _name = expand_name(_identity, _app_name, _aspects);
  _hash = hash_for(_identity, _app_name, _aspects);
  _name_hash = name_hash_for(_app_name, _aspects);
}

std::shared_ptr<Destination> Destination::create(std::shared_ptr<Identity> identity,
                                                 uint8_t direction, uint8_t type,
                                                 std::string app_name,
                                                 std::vector<std::string> aspects,
                                                 DestinationHost* host) {
  auto destination = std::make_shared<Destination>(std::move(identity), direction, type,
                                                   std::move(app_name), std::move(aspects), host);
  // Only IN destinations are registered. register_destination needs the shared_ptr, which is why
  // this cannot happen in the constructor. A throw, such as for a duplicate hash, propagates and
  // the destination is dropped.
  if (direction == IN && host != nullptr) host->register_destination(destination);
  return destination;
}

std::string Destination::hexhash() const { return hex(_hash); }

std::string Destination::str() const { return "<" + _name + ":" + hexhash() + ">"; }

// ---- encryption ----------------------------------------------------------------------------

std::string Destination::encrypt(std::string_view plaintext) const {
  switch (_type) {
    case PLAIN:
      return std::string(plaintext);
    case SINGLE:
      // A SINGLE destination always has an identity, because the constructor guarantees one for
      // non-PLAIN types.
      return _identity->encrypt(plaintext, Identity::get_ratchet(_hash));
    case GROUP: {
      std::optional<std::string> key;
      {
        // The key is copied under the lock so that Token work runs after the lock is released.
        MutexLock lock(_mutex);
        key = _group_key;
      }
      if (!key) throw std::invalid_argument(kNoGroupKey);
      return crypto::Token(*key).encrypt(plaintext);
    }
    default:
      throw std::logic_error("A link destination is encrypted by its Link");
  }
}

std::string Destination::encrypt(std::string_view plaintext,
                                 const crypto::X25519PrivateKey& ephemeral,
                                 std::string_view iv) const {
  if (_type != SINGLE) throw std::logic_error("Deterministic encryption needs a SINGLE destination");
  return _identity->encrypt(plaintext, ephemeral, iv, Identity::get_ratchet(_hash));
}

std::optional<std::string> Destination::decrypt(std::string_view ciphertext) const {
  switch (_type) {
    case PLAIN:
      return std::string(ciphertext);
    case SINGLE: {
      // Without a private key nothing can decrypt, so this returns nullopt instead of throwing.
      if (!_identity->has_private_key()) return std::nullopt;
      std::vector<std::string> ratchets;
      bool enforce = false;
      {
        MutexLock lock(_mutex);
        // The ratchet list is copied so that each key can be tried without holding the lock; a
        // rotation in parallel does not affect this attempt.
        if (_ratchets) ratchets = *_ratchets;
        enforce = _enforce_ratchets;
      }
      return _identity->decrypt(ciphertext, ratchets, enforce);
    }
    case GROUP: {
      std::optional<std::string> key;
      {
        MutexLock lock(_mutex);
        key = _group_key;
      }
      if (!key) throw std::invalid_argument(kNoGroupKey);
      return crypto::Token(*key).decrypt(ciphertext);
    }
    default:
      // LINK destinations do not decrypt here.
      return std::nullopt;
  }
}

// ---- settings and callbacks ----------------------------------------------------------------

bool Destination::accepts_links() const {
  MutexLock lock(_mutex);
  return _accept_link_requests;
}

void Destination::accepts_links(bool accepts) {
  MutexLock lock(_mutex);
  _accept_link_requests = accepts;
}

void Destination::set_link_established_callback(LinkEstablishedCallback callback) {
  MutexLock lock(_mutex);
  _link_established = std::move(callback);
}

Destination::LinkEstablishedCallback Destination::link_established_callback() const {
  MutexLock lock(_mutex);
  return _link_established;
}

void Destination::set_packet_callback(PacketCallback callback) {
  MutexLock lock(_mutex);
  _packet_callback = std::move(callback);
}

Destination::PacketCallback Destination::packet_callback() const {
  MutexLock lock(_mutex);
  return _packet_callback;
}

void Destination::set_proof_requested_callback(ProofRequestedCallback callback) {
  MutexLock lock(_mutex);
  _proof_requested = std::move(callback);
}

void Destination::set_proof_strategy(uint8_t strategy) {
  // The strategy is checked before locking, so a bad value leaves the stored strategy unchanged.
  if (strategy != PROVE_NONE && strategy != PROVE_APP && strategy != PROVE_ALL) {
    throw std::invalid_argument("Unsupported proof strategy");
  }
  MutexLock lock(_mutex);
  _proof_strategy = strategy;
}

uint8_t Destination::proof_strategy() const {
  MutexLock lock(_mutex);
  return _proof_strategy;
}

void Destination::set_default_app_data(std::optional<std::string> app_data) {
  MutexLock lock(_mutex);
  _default_app_data = std::move(app_data);
}

// ---- receiving and proving -----------------------------------------------------------------

bool Destination::receive(const Packet& packet) {
  std::optional<std::string> plaintext;
  try {
    // decrypt throws for a GROUP destination without a key. That is logged at debug level and
    // treated like data that does not decrypt.
    plaintext = decrypt(packet.data);
  } catch (const std::exception& e) {
    log("Could not decrypt a packet for " + str() + ": " + e.what(), LOG_DEBUG);
    return false;
  }
  if (!plaintext) return false;
  // Non-DATA packets count as received once they decrypt, but the callback is not called.
  if (packet.packet_type != Packet::DATA) return true;
  // The callback is fetched through the locking accessor and run unlocked, so it may call this
  // destination's setters without deadlock.
  PacketCallback callback = packet_callback();
  if (callback) {
    try {
      callback(*plaintext, packet);
    } catch (const std::exception& e) {
      log("Error while executing receive callback from " + str() +
              ". The contained exception was: " + e.what(),
          LOG_ERROR);
    } catch (...) {
      log("Error while executing receive callback from " + str() + ".", LOG_ERROR);
    }
  }
  return true;
}

bool Destination::proof_requested(const Packet& packet) const {
  uint8_t strategy;
  ProofRequestedCallback requested;
  {
    MutexLock lock(_mutex);
    strategy = _proof_strategy;
    requested = _proof_requested;
  }
  if (strategy == PROVE_ALL) return true;
  if (strategy != PROVE_APP || !requested) return false;
  try {
    return requested(packet);
  } catch (const std::exception& e) {
    log("Error while executing proof request callback from " + str() +
            ". The contained exception was: " + e.what(),
        LOG_ERROR);
  } catch (...) {
    log("Error while executing proof request callback from " + str() + ".", LOG_ERROR);
  }
  // Reached only when the callback threw.
  return false;
}

std::optional<Packet> Destination::proof_for(const Packet& packet) const {
  if (!_identity || !_identity->has_private_key()) return std::nullopt;
  if (!proof_requested(packet)) return std::nullopt;
  return make_proof(packet, *_identity);
}

Packet Destination::make_proof(const Packet& proved, const Identity& signer, bool implicit) {
  // The proof is addressed to the first DST_LEN bytes of the proved packet's hash. Explicit data
  // is the hash followed by the signature.
  const std::string packet_hash = proved.packet_hash();
  Packet proof;
  proof.packet_type = Packet::PROOF;
  proof.destination_type = DEST_SINGLE;
  proof.destination_hash = packet_hash.substr(0, Packet::DST_LEN);
  proof.data = implicit ? signer.sign(packet_hash) : packet_hash + signer.sign(packet_hash);
  proof.pack();
  return proof;
}

// ---- announces -----------------------------------------------------------------------------

void Destination::check_can_announce() const {
  // The checks run in order: type, direction, then private key. For SINGLE, _identity is never
  // null here.
  if (_type != SINGLE) {
    throw std::invalid_argument("Only SINGLE destination types can be announced");
  }
  if (_direction != IN) throw std::invalid_argument("Only IN destination types can be announced");
  if (!_identity->has_private_key()) {
    throw std::logic_error("Cannot announce a destination without a private key");
  }
}

Packet Destination::build_announce(std::string_view random_hash,
                                   const std::optional<std::string>& ratchet,
                                   const std::optional<std::string>& app_data,
                                   bool path_response) const {
  if (random_hash.size() != AnnounceInfo::RANDOM_HASH_LENGTH) {
    throw std::invalid_argument("An announce random hash is 10 bytes");
  }
  // RATCHETSIZE is in bits; /8 gives the 32 bytes the message names.
  if (ratchet && ratchet->size() != Identity::RATCHETSIZE / 8) {
    throw std::invalid_argument("An announced ratchet is 32 bytes");
  }
  const std::string& public_key = _identity->get_public_key();
  // The body is public key, name hash, random hash and the optional ratchet. The signature also
  // covers the destination hash in front and app_data behind, binding both although the hash is
  // not in the data. An empty app_data appends nothing, so it gives the same bytes as none.
  std::string body = public_key + _name_hash;
  body += random_hash;
  if (ratchet) body += *ratchet;
  std::string signed_data = _hash + body;
  if (app_data) signed_data += *app_data;

  Packet packet;
  packet.packet_type = Packet::ANNOUNCE;
  packet.destination_type = DEST_SINGLE;
  packet.destination_hash = _hash;
  packet.context = path_response ? Packet::PATH_RESPONSE : Packet::NONE;
  // The flag tells a receiver whether 32 ratchet bytes follow the random hash; this cannot be
  // worked out from lengths, because app_data trails the signature.
  packet.context_flag = ratchet ? Packet::FLAG_SET : Packet::FLAG_UNSET;
  packet.data = body + _identity->sign(signed_data);
  if (app_data) packet.data += *app_data;
  packet.pack();
  return packet;
}

Packet Destination::make_announce(std::optional<std::string> app_data, bool path_response) const {
  check_can_announce();
  // One timestamp serves the rotation check, the remembered ratchet and the random hash, so all
  // three agree.
  const double time_now = now();
  std::optional<std::string> ratchet;
  {
    MutexLock lock(_mutex);
    // The default applies only when no app_data was passed; an explicit empty string is kept.
    if (!app_data) app_data = _default_app_data;
    // Rotation, and any file write it causes, happens under the lock. A failed write throws
    // std::runtime_error out of make_announce.
    ratchet = rotate_ratchets_locked(time_now);
  }
  if (ratchet) {
    // The ratchet is remembered outside the lock, and only if a default KnownDestinations instance
    // exists.
    if (KnownDestinations* known = KnownDestinations::default_instance()) {
      known->remember_ratchet(_hash, *ratchet, time_now);
    }
  }
  return build_announce(make_random_hash(crypto::random_bytes(16), time_now), ratchet, app_data,
                        path_response);
}

Packet Destination::make_announce(std::string_view random_hash,
                                  std::optional<std::string> ratchet_public,
                                  std::optional<std::string> app_data, bool path_response) const {
  check_can_announce();
  // This form skips rotation and the default app_data; it uses only what it is given.
  return build_announce(random_hash, ratchet_public, app_data, path_response);
}

void Destination::announce(std::optional<std::string> app_data) {
  if (_host == nullptr) throw std::logic_error("Destination " + str() + " has no host to send with");
  _host->send(make_announce(std::move(app_data)));
}

void Destination::deregister() {
  if (_host != nullptr) _host->deregister_destination(*this);
}

// ---- ratchets ------------------------------------------------------------------------------

void Destination::enable_ratchets(const std::string& path) {
  // These checks run before locking. A SINGLE destination always has an identity, so
  // _identity->has_private_key() is not called on null.
  if (_type != SINGLE || _direction != IN || !_identity->has_private_key()) {
    throw std::logic_error("Ratchets need an IN SINGLE destination with a private key");
  }
  MutexLock lock(_mutex);
  std::error_code ec;
  // std::filesystem::exists with an error_code returns false on error, so an unreadable path is
  // treated as absent. An empty list is then written at once, and a failed write throws.
  if (!std::filesystem::exists(path, ec)) {
    _ratchets.emplace();
    _newest_ratchet_public.reset();
    _ratchets_path = path;
    _latest_ratchet_time = 0;
    persist_ratchets();
    return;
  }
  const std::string failure = "Could not read ratchet file contents for " + str();
  // The read is capped at kRatchetFileMax bytes.
  std::optional<std::string> bytes = read_file(path, kRatchetFileMax);
  if (!bytes) throw std::runtime_error(failure);
  std::optional<msgpack::Value> outer = msgpack::unpack(*bytes);
  const msgpack::Value* signature = outer ? outer->find("signature") : nullptr;
  const msgpack::Value* packed = outer ? outer->find("ratchets") : nullptr;
  // Both entries must be present and binary before the signature check.
  if (!signature || !packed || !signature->is_bin() || !packed->is_bin()) {
    throw std::runtime_error(failure);
  }
  // The signature is checked over the packed inner bytes before those bytes are parsed.
  if (!_identity->validate(signature->as_bin(), packed->as_bin())) {
    throw std::runtime_error(failure + ": Invalid ratchet file signature");
  }
  std::optional<msgpack::Value> list = msgpack::unpack(packed->as_bin());
  if (!list || !list->is_array()) throw std::runtime_error(failure);
  std::vector<std::string> keys;
  for (const msgpack::Value& key : list->as_array()) {
    // One wrong-sized or non-binary entry rejects the whole file, and the current ratchet state
    // stays as it was.
    if (!key.is_bin() || key.as_bin().size() != Identity::RATCHETSIZE / 8) {
      throw std::runtime_error(failure);
    }
    keys.push_back(key.as_bin());
  }
  // State is replaced only after every check passes. A time of 0 makes the first rotation with any
  // now beyond _ratchet_interval add a new key.
  _ratchets = std::move(keys);
  _newest_ratchet_public.reset();
  _ratchets_path = path;
  _latest_ratchet_time = 0;
}

bool Destination::enforce_ratchets() {
  MutexLock lock(_mutex);
  if (!_ratchets) return false;
  _enforce_ratchets = true;
  return true;
}

bool Destination::set_retained_ratchets(size_t count) {
  if (count == 0) return false;
  MutexLock lock(_mutex);
  _retained_ratchets = count;
  // The list is newest first, so resizing drops the oldest keys. The file is not rewritten here;
  // the next rotation writes it.
  if (_ratchets && _ratchets->size() > count) _ratchets->resize(count);
  return true;
}

bool Destination::set_ratchet_interval(double seconds) {
  // Written as !(seconds > 0) so that NaN is rejected as well.
  if (!(seconds > 0)) return false;
  MutexLock lock(_mutex);
  _ratchet_interval = seconds;
  return true;
}

void Destination::rotate_ratchets(double now) {
  MutexLock lock(_mutex);
  if (!_ratchets) {
    throw std::logic_error("Cannot rotate ratchet on " + str() + ", ratchets are not enabled");
  }
  rotate_ratchets_locked(now);
}

std::optional<std::string> Destination::rotate_ratchets_locked(double now) const {
  if (!_ratchets) return std::nullopt;
  // A key is added when the list is empty, or when the interval has passed strictly. For example,
  // with last = 1000 and interval 1800, now = 2800 does not rotate but 2800.5 does. The new key
  // goes in front, the cached public key is cleared, the list is trimmed to _retained_ratchets,
  // and the file is written.
  if (_ratchets->empty() || now > _latest_ratchet_time + _ratchet_interval) {
    _ratchets->insert(_ratchets->begin(), Identity::generate_ratchet());
    _newest_ratchet_public.reset();
    _latest_ratchet_time = now;
    if (_ratchets->size() > _retained_ratchets) _ratchets->resize(_retained_ratchets);
    persist_ratchets();
  }
  // Returns the newest public key whether or not a rotation happened; after any rotation the list
  // is non-empty.
  return newest_ratchet_public_locked();
}

const std::string& Destination::newest_ratchet_public_locked() const {
  if (!_newest_ratchet_public) {
    // The public key is derived from the newest private key on first use, and again only after the
    // cache is cleared.
    _newest_ratchet_public = Identity::ratchet_public_bytes(_ratchets->front());
  }
  return *_newest_ratchet_public;
}

void Destination::persist_ratchets() const {
  msgpack::Value::Array keys;
  // Keys are packed newest first. The inner array is signed by the identity and stored with its
  // signature, matching what enable_ratchets checks. A write failure throws after the in-memory
  // list has already changed.
  for (const std::string& key : *_ratchets) keys.push_back(msgpack::Value::bin(key));
  const std::string packed = msgpack::pack(msgpack::Value::array(std::move(keys)));
  const msgpack::Value file = msgpack::Value::map({
      {msgpack::Value::str("signature"), msgpack::Value::bin(_identity->sign(packed))},
      {msgpack::Value::str("ratchets"), msgpack::Value::bin(packed)},
  });
  if (!write_file_atomically(_ratchets_path, msgpack::pack(file))) {
    throw std::runtime_error("Could not write ratchet file contents for " + str());
  }
}

std::optional<std::string> Destination::current_ratchet_public() const {
  MutexLock lock(_mutex);
  // Only reads the newest key; unlike make_announce, this never rotates.
  if (!_ratchets || _ratchets->empty()) return std::nullopt;
  return newest_ratchet_public_locked();
}

// ---- GROUP keys ----------------------------------------------------------------------------

void Destination::create_keys() { load_private_key(crypto::Token::generate_key()); }

std::string Destination::get_private_key() const {
  // The type checks run before locking; a LINK destination falls through to the group key check.
  if (_type == PLAIN) throw std::invalid_argument(kPlainHoldsNoKeys);
  if (_type == SINGLE) throw std::invalid_argument(kSingleKeysInIdentity);
  MutexLock lock(_mutex);
  if (!_group_key) throw std::invalid_argument(kNoGroupKey);
  return *_group_key;
}

void Destination::load_private_key(std::string key) {
  if (_type == PLAIN) throw std::invalid_argument(kPlainHoldsNoKeys);
  if (_type == SINGLE) throw std::invalid_argument(kSingleKeysInIdentity);
  // Building a Token validates the key size before it is stored, so a bad key leaves any previous
  // group key in place.
  crypto::Token check(key);  // throws std::invalid_argument for a bad key size
  MutexLock lock(_mutex);
  _group_key = std::move(key);
}

}  // namespace rns
