/*
 * Pairs an X25519 key for encryption with an Ed25519 key for signing. Every constructor builds the
 * 64-byte public key, X25519 bytes then Ed25519 bytes, and its truncated hash through
 * update_hashes; that hash also goes into each encryption key derivation. A public-only identity
 * can encrypt to others and validate signatures, while signing, decrypting and saving need the
 * private halves. Private keys are stored as 64 bytes, X25519 first, and temporary copies of key
 * material are passed to crypto::wipe after use.
 */
#include "rns/identity.h"

#include <stdexcept>

#include "rns/atomic_file.h"
#include "rns/hex.h"

namespace rns {
namespace {

// Each key half is 32 bytes. Both the stored private key and the public key are two halves.
constexpr size_t kHalf = 32;
constexpr size_t kKeyBytes = 64;

}  // namespace

Identity::Identity()
    : Identity(crypto::X25519PrivateKey::generate(), crypto::Ed25519PrivateKey::generate()) {}

Identity::Identity(crypto::X25519PrivateKey x25519_private,
                   crypto::Ed25519PrivateKey ed25519_private)
    : _x25519_private(std::move(x25519_private)),
      _ed25519_private(std::move(ed25519_private)),
      _x25519_public(_x25519_private->public_key()),
      _ed25519_public(_ed25519_private->public_key()) {
  update_hashes();
}

Identity::Identity(PublicOnly, crypto::X25519PublicKey x25519_public,
                   crypto::Ed25519PublicKey ed25519_public)
    : _x25519_public(std::move(x25519_public)), _ed25519_public(std::move(ed25519_public)) {
  update_hashes();
}

// Called last by every constructor, so _public_key and _hash always match the two public keys.
void Identity::update_hashes() {
  _public_key = _x25519_public.public_bytes() + _ed25519_public.public_bytes();
  _hash = truncated_hash(_public_key);
}

std::shared_ptr<Identity> Identity::from_private_key(std::string_view private_key) {
  // A wrong length gives nullptr rather than an exception. from_file relies on this to reject a
  // file that does not hold a 64-byte key.
  if (private_key.size() != kKeyBytes) return nullptr;
  return std::shared_ptr<Identity>(
      new Identity(crypto::X25519PrivateKey::from_private_bytes(private_key.substr(0, kHalf)),
                   crypto::Ed25519PrivateKey::from_private_bytes(private_key.substr(kHalf))));
}

std::shared_ptr<Identity> Identity::from_public_key(std::string_view public_key) {
  if (public_key.size() != kKeyBytes) return nullptr;
  return std::shared_ptr<Identity>(
      new Identity(PublicOnly{}, crypto::X25519PublicKey::from_public_bytes(public_key.substr(0, kHalf)),
                   crypto::Ed25519PublicKey::from_public_bytes(public_key.substr(kHalf))));
}

// Gives nullptr when the file cannot be read or its contents are not a valid key. The bytes read
// are wiped once parsed.
std::shared_ptr<Identity> Identity::from_file(const std::string& path) {
  std::optional<std::string> data = read_file(path, kKeyBytes);
  if (!data) return nullptr;
  std::shared_ptr<Identity> identity = from_private_key(*data);
  crypto::wipe(*data);
  return identity;
}

bool Identity::to_file(const std::string& path) const {
  // A public-only identity has nothing to save, so this reports false instead of throwing the way
  // get_private_key would.
  if (!has_private_key()) return false;
  std::string key = get_private_key();
  bool ok = write_file_atomically(path, key);
  crypto::wipe(key);
  return ok;
}

std::string Identity::hexhash() const { return hex(_hash); }

std::string Identity::str() const { return prettyhexrep(_hash); }

std::string Identity::get_private_key() const {
  if (!has_private_key()) throw std::logic_error("Identity has no private key");
  return _x25519_private->private_bytes() + _ed25519_private->private_bytes();
}

std::string Identity::sign(std::string_view message) const {
  if (!_ed25519_private) throw std::logic_error("Identity has no private key");
  return _ed25519_private->sign(message);
}

bool Identity::validate(std::string_view signature, std::string_view message) const {
  return _ed25519_public.verify(signature, message);
}

// Draws a fresh ephemeral key and a 16-byte IV for each call, then uses the overload below.
std::string Identity::encrypt(std::string_view plaintext,
                              std::optional<std::string> ratchet_public) const {
  return encrypt(plaintext, crypto::X25519PrivateKey::generate(), crypto::random_bytes(16),
                 std::move(ratchet_public));
}

std::string Identity::encrypt(std::string_view plaintext,
                              const crypto::X25519PrivateKey& ephemeral, std::string_view iv,
                              std::optional<std::string> ratchet_public) const {
  // With a ratchet key, the shared secret comes from it instead of the identity's X25519 key. The
  // output is the 32-byte ephemeral public key followed by the token, and decrypt splits it at
  // kHalf.
  std::string shared =
      ratchet_public ? ephemeral.exchange(crypto::X25519PublicKey::from_public_bytes(*ratchet_public))
                     : ephemeral.exchange(_x25519_public);
  std::string key = crypto::hkdf(DERIVED_KEY_LENGTH, shared, _hash);
  crypto::wipe(shared);
  crypto::Token token(key);
  crypto::wipe(key);
  return ephemeral.public_key().public_bytes() + token.encrypt(plaintext, iv);
}

std::optional<std::string> Identity::decrypt(std::string_view ciphertext,
                                             const std::vector<std::string>& ratchet_privates,
                                             bool enforce_ratchets) const {
  // The ciphertext needs the 32-byte ephemeral key plus at least one token byte.
  if (!_x25519_private || ciphertext.size() <= kHalf) return std::nullopt;
  auto peer = crypto::X25519PublicKey::from_public_bytes(ciphertext.substr(0, kHalf));
  std::string_view token = ciphertext.substr(kHalf);
  auto attempt = [&](const crypto::X25519PrivateKey& key) -> std::optional<std::string> {
    std::optional<std::string> shared = key.try_exchange(peer);
    if (!shared) return std::nullopt;
    std::string derived = crypto::hkdf(DERIVED_KEY_LENGTH, *shared, _hash);
    crypto::wipe(*shared);
    std::optional<std::string> plain = crypto::Token(derived).decrypt(token);
    crypto::wipe(derived);
    return plain;
  };
  // Ratchets are tried in order, and the first one that decrypts wins; entries that are not 32
  // bytes are skipped. With enforce_ratchets the identity's own key is never tried.
  for (const std::string& ratchet : ratchet_privates) {
    if (ratchet.size() != kHalf) continue;
    if (auto plain = attempt(crypto::X25519PrivateKey::from_private_bytes(ratchet))) return plain;
  }
  if (enforce_ratchets) return std::nullopt;
  return attempt(*_x25519_private);
}

std::string Identity::full_hash(std::string_view data) { return crypto::full_hash(data); }

std::string Identity::truncated_hash(std::string_view data) {
  return crypto::truncated_hash(data);
}

std::string Identity::get_random_hash() { return truncated_hash(crypto::random_bytes(16)); }

std::string Identity::generate_ratchet() {
  return crypto::X25519PrivateKey::generate().private_bytes();
}

std::string Identity::ratchet_public_bytes(std::string_view ratchet_private) {
  return crypto::X25519PrivateKey::from_private_bytes(ratchet_private).public_key().public_bytes();
}

// Gives the first RATCHET_ID_LENGTH bytes of the full hash of the 32-byte ratchet public key.
std::string Identity::get_ratchet_id(std::string_view ratchet_public) {
  if (ratchet_public.size() != kHalf) throw std::invalid_argument("ratchet key must be 32 bytes");
  return full_hash(ratchet_public).substr(0, RATCHET_ID_LENGTH);
}

}  // namespace rns
