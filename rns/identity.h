// Identity: a node's or application's key pair, as the reference stack defines it.
//
// An identity is two key pairs: X25519 (encryption) and Ed25519 (signatures).
//   private key (64) = X25519 private (32) || Ed25519 seed (32)
//   public key  (64) = X25519 public (32)  || Ed25519 public (32)
//   hash        (16) = first 16 bytes of SHA-256(public key)
// Identities are handled as std::shared_ptr<Identity>.
//
//   auto me = std::make_shared<rns::Identity>();            // new random keys
//   me->to_file(dir + "/identity");                          // 64 raw bytes, mode 0600
//   auto again = rns::Identity::from_file(dir + "/identity");  // nullptr if unreadable
//   std::string sealed = peer->encrypt("hello");             // to a SINGLE destination
//   std::optional<std::string> plain = me->decrypt(sealed);  // nullopt on failure
//
// Thread safety: an Identity is immutable after construction; all its methods may be called
// from any thread at once. The static recall functions use the process's default
// KnownDestinations, which is itself thread-safe.
//
// Layering: Identity knows nothing of the table of known destinations above it. The recall
// functions below are the reference's names for lookups in that table; they are defined with
// it, in rns/known_destinations.cc.
#ifndef RNS_IDENTITY_H_
#define RNS_IDENTITY_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/crypto.h"

namespace rns {

class Identity {
 public:
  // Sizes as the reference: in bits unless the name says otherwise.
  static constexpr int KEYSIZE = 512;               // both public keys (64 bytes)
  static constexpr int RATCHETSIZE = 256;           // a ratchet key (32 bytes)
  static constexpr int HASHLENGTH = 256;            // SHA-256
  static constexpr int SIGLENGTH = 512;             // an Ed25519 signature (64 bytes)
  static constexpr int NAME_HASH_LENGTH = 80;       // a destination's name hash (10 bytes)
  static constexpr int TRUNCATED_HASHLENGTH = 128;  // identity / destination hashes (16 bytes)
  static constexpr size_t TOKEN_OVERHEAD = crypto::Token::TOKEN_OVERHEAD;  // bytes
  static constexpr size_t DERIVED_KEY_LENGTH = 64;  // bytes
  static constexpr double RATCHET_EXPIRY = 60.0 * 60 * 24 * 30;  // seconds
  static constexpr size_t RATCHET_ID_LENGTH = 10;   // bytes: SHA-256(ratchet public)[0:10]

  // A new identity with fresh random keys.
  Identity();

  // From 64 private-key bytes; nullptr if the size is not 64.
  static std::shared_ptr<Identity> from_private_key(std::string_view private_key);
  // A public-only identity (cannot sign or decrypt) from 64 public-key bytes; nullptr if the
  // size is not 64.
  static std::shared_ptr<Identity> from_public_key(std::string_view public_key);
  // Reads an identity file (exactly 64 raw private-key bytes, the reference's format).
  // nullptr when the file cannot be read or is not exactly 64 bytes long, and when it is not a
  // regular file: a FIFO or a device is never opened (see read_file in rns/atomic_file.h).
  static std::shared_ptr<Identity> from_file(const std::string& path);
  // Writes the 64 private-key bytes to path with mode 0600, through a temporary file in the same
  // directory renamed over path. The directory must exist. False on any failure (including a
  // public-only identity), leaving an existing file at path untouched.
  bool to_file(const std::string& path) const;

  // The 16-byte identity hash.
  const std::string& hash() const { return _hash; }
  // 32 lowercase hex characters of hash().
  std::string hexhash() const;
  // "<" + hexhash() + ">".
  std::string str() const;

  // 64 private-key bytes. REQUIRES: has_private_key() (else std::logic_error).
  std::string get_private_key() const;
  // 64 public-key bytes.
  const std::string& get_public_key() const { return _public_key; }
  bool has_private_key() const { return _x25519_private.has_value(); }

  // The 64-byte Ed25519 signature of message. REQUIRES: has_private_key() (else
  // std::logic_error).
  std::string sign(std::string_view message) const;
  // True when signature is a valid signature of message by this identity.
  bool validate(std::string_view signature, std::string_view message) const;

  // Encrypts plaintext to this identity as for a SINGLE destination:
  //   ephemeral X25519 public (32) || Token(HKDF(64, ECDH(e, target), salt = hash())).
  // target is ratchet_public (32 bytes, an announced ratchet) when given, else this identity's
  // X25519 key. Throws std::invalid_argument for a ratchet_public that is not 32 bytes or a
  // small-order point.
  std::string encrypt(std::string_view plaintext,
                      std::optional<std::string> ratchet_public = {}) const;
  // Deterministic form for vectors and tests: the ephemeral key and the 16-byte IV are given.
  std::string encrypt(std::string_view plaintext, const crypto::X25519PrivateKey& ephemeral,
                      std::string_view iv, std::optional<std::string> ratchet_public = {}) const;
  // Decrypts what encrypt produced. Tries each ratchet private key in order (newest first),
  // then, unless enforce_ratchets, the identity key. nullopt when the input is 32 bytes or
  // shorter, when nothing works, or when this identity is public-only. Never throws for bad
  // input.
  [[nodiscard]] std::optional<std::string> decrypt(
      std::string_view ciphertext, const std::vector<std::string>& ratchet_privates = {},
      bool enforce_ratchets = false) const;

  // --- Recall (defined in rns/known_destinations.cc) ---

  // The public identity remembered for destination_hash in the default KnownDestinations
  // (marking it as used), else one found by its local-destination lookup; nullptr if unknown or
  // if no default instance is set.
  static std::shared_ptr<Identity> recall(std::string_view destination_hash);
  // The app_data of the last valid announce for destination_hash; nullopt if unknown or none.
  static std::optional<std::string> recall_app_data(std::string_view destination_hash);
  // The ratchet public key known for destination_hash (memory, then the ratchet file), if any.
  static std::optional<std::string> get_ratchet(std::string_view destination_hash);
  // get_ratchet_id of that ratchet, if any.
  static std::optional<std::string> current_ratchet_id(std::string_view destination_hash);

  // SHA-256 (32 bytes).
  static std::string full_hash(std::string_view data);
  // First 16 bytes of SHA-256.
  static std::string truncated_hash(std::string_view data);
  // truncated_hash of 16 random bytes.
  static std::string get_random_hash();

  // Ratchet helpers: a new 32-byte X25519 private ratchet key, its public key, and its id
  // (first 10 bytes of SHA-256 of the public key). REQUIRES: 32-byte keys (std::invalid_argument).
  static std::string generate_ratchet();
  static std::string ratchet_public_bytes(std::string_view ratchet_private);
  static std::string get_ratchet_id(std::string_view ratchet_public);

 private:
  struct PublicOnly {};
  Identity(PublicOnly, crypto::X25519PublicKey x25519_public,
           crypto::Ed25519PublicKey ed25519_public);
  Identity(crypto::X25519PrivateKey x25519_private, crypto::Ed25519PrivateKey ed25519_private);
  void update_hashes();

  // Constant after construction.
  std::optional<crypto::X25519PrivateKey> _x25519_private;
  std::optional<crypto::Ed25519PrivateKey> _ed25519_private;
  crypto::X25519PublicKey _x25519_public;
  crypto::Ed25519PublicKey _ed25519_public;
  std::string _public_key;  // 64 bytes
  std::string _hash;        // 16 bytes
};

}  // namespace rns

#endif  // RNS_IDENTITY_H_
