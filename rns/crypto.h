// Cryptographic primitives of the stack, over OpenSSL 3 (EVP interfaces only).
//
//   std::string digest = rns::crypto::sha256("abc");            // 32 bytes
//   std::string key = rns::crypto::hkdf(64, shared, salt, {});  // RFC 5869, SHA-256
//   rns::crypto::Token token(key);                              // 64 bytes: AES-256-CBC
//   std::string sealed = token.encrypt("hello");                // iv(16) || ct || hmac(32)
//   std::optional<std::string> plain = token.decrypt(sealed);   // nullopt if tampered
//
// Bytes are std::string (owned) and std::string_view (borrowed) everywhere. Functions that
// take keys from the caller throw std::invalid_argument for keys of the wrong size (a
// programming error); functions that check bytes received from the network (`verify`,
// `Token::decrypt`, `pkcs7_unpad`) return false / nullopt instead of throwing.
//
// Thread safety: every function is safe to call from any thread; key and Token objects are
// immutable after construction, so one object may be used by many threads at once.
#ifndef RNS_CRYPTO_H_
#define RNS_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header.

namespace rns::crypto {

// SHA-256 of data (32 bytes).
std::string sha256(std::string_view data);
// SHA-512 of data (64 bytes).
std::string sha512(std::string_view data);
// The reference's full_hash: SHA-256 (32 bytes).
std::string full_hash(std::string_view data);
// The reference's truncated_hash: the first 16 bytes of SHA-256.
std::string truncated_hash(std::string_view data);
// HMAC-SHA256(key, data) (32 bytes). Any key length is allowed, also empty.
std::string hmac_sha256(std::string_view key, std::string_view data);

// HKDF-SHA256 (RFC 5869), the reference's rules: an empty salt means 32 zero bytes; info may
// be empty. Returns `length` bytes.
// Throws std::invalid_argument when length < 1, length > 255*32 or ikm is empty.
std::string hkdf(size_t length, std::string_view ikm, std::string_view salt = {},
                 std::string_view info = {});

// n bytes from the operating system's random source (OpenSSL RAND_bytes).
// Throws std::runtime_error if the source fails.
std::string random_bytes(size_t n);

// PKCS7 padding to 16-byte blocks: always adds 1..16 bytes, each holding the pad length.
std::string pkcs7_pad(std::string_view data);
// Removes PKCS7 padding. nullopt when data is empty or not a multiple of 16 bytes, when the
// last byte is 0 or above 16, or when the pad bytes are not all equal to it (stricter than the
// reference, which checks only the last byte; the reference always writes valid padding).
[[nodiscard]] std::optional<std::string> pkcs7_unpad(std::string_view data);

// Raw AES-CBC without padding. key: 16 (AES-128) or 32 (AES-256) bytes; iv: 16 bytes; data: a
// multiple of 16 bytes. Throws std::invalid_argument otherwise.
std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data);

namespace detail {
// Shared ownership of an immutable OpenSSL key (copies of a key object share it).
using SharedPkey = std::shared_ptr<evp_pkey_st>;
}  // namespace detail

class X25519PublicKey {
 public:
  // REQUIRES: 32 bytes, else std::invalid_argument.
  static X25519PublicKey from_public_bytes(std::string_view public_bytes);
  // The 32 raw bytes.
  std::string public_bytes() const;

 private:
  friend class X25519PrivateKey;
  explicit X25519PublicKey(detail::SharedPkey key) : _key(std::move(key)) {}
  detail::SharedPkey _key;  // constant after construction
};

class X25519PrivateKey {
 public:
  static X25519PrivateKey generate();
  // REQUIRES: 32 bytes, else std::invalid_argument. The bytes are kept exactly as given
  // (clamping happens inside the scalar multiplication).
  static X25519PrivateKey from_private_bytes(std::string_view private_bytes);
  // The 32 raw bytes, as given.
  std::string private_bytes() const;
  X25519PublicKey public_key() const;
  // The 32-byte X25519 shared secret with peer. Throws std::invalid_argument when the result
  // is all zero (the peer's key is a point of small order); code handling network input must
  // catch it, or use try_exchange.
  std::string exchange(const X25519PublicKey& peer) const;
  // Like exchange, nullopt instead of throwing.
  [[nodiscard]] std::optional<std::string> try_exchange(const X25519PublicKey& peer) const;

 private:
  explicit X25519PrivateKey(detail::SharedPkey key) : _key(std::move(key)) {}
  detail::SharedPkey _key;  // constant after construction
};

class Ed25519PublicKey {
 public:
  // REQUIRES: 32 bytes, else std::invalid_argument.
  static Ed25519PublicKey from_public_bytes(std::string_view public_bytes);
  std::string public_bytes() const;
  // True when signature (64 bytes) is a valid Ed25519 signature of message; false for any
  // other signature, including one of the wrong length.
  bool verify(std::string_view signature, std::string_view message) const;

 private:
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(detail::SharedPkey key) : _key(std::move(key)) {}
  detail::SharedPkey _key;  // constant after construction
};

class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  // REQUIRES: a 32-byte seed, else std::invalid_argument.
  static Ed25519PrivateKey from_private_bytes(std::string_view seed);
  // The 32-byte seed.
  std::string private_bytes() const;
  Ed25519PublicKey public_key() const;
  // The deterministic 64-byte Ed25519 signature of message (no prehash).
  std::string sign(std::string_view message) const;

 private:
  explicit Ed25519PrivateKey(detail::SharedPkey key) : _key(std::move(key)) {}
  detail::SharedPkey _key;  // constant after construction
};

// The reference's Token: Fernet without version byte and timestamp.
// Layout: iv(16) || AES-CBC(aes_key, iv, PKCS7(plaintext)) || HMAC-SHA256(hmac_key, iv || ct).
// A 64-byte key is hmac_key(32) || aes_key(32) (AES-256-CBC); a 32-byte key is
// hmac_key(16) || aes_key(16) (AES-128-CBC).
class Token {
 public:
  static constexpr size_t TOKEN_OVERHEAD = 48;  // iv + hmac, padding not included

  // REQUIRES: key of 32 or 64 bytes, else std::invalid_argument.
  explicit Token(std::string_view key);
  ~Token();  // wipes the keys
  Token(const Token&) = default;
  Token& operator=(const Token&) = default;

  // A fresh 64-byte key from the OS random source (the reference's Token.generate_key()).
  static std::string generate_key();

  // Encrypts with a random IV. Output length: 16 + 16*(len/16 + 1) + 32.
  std::string encrypt(std::string_view plaintext) const;
  // Deterministic form for vectors. REQUIRES: iv of 16 bytes, else std::invalid_argument.
  std::string encrypt(std::string_view plaintext, std::string_view iv) const;
  // nullopt when the token is 32 bytes or shorter, is not iv + whole blocks + hmac, its HMAC
  // does not match (constant-time compare), or its padding is bad.
  [[nodiscard]] std::optional<std::string> decrypt(std::string_view token) const;

 private:
  std::string _hmac_key;  // constant after construction
  std::string _aes_key;   // constant after construction
};

// Overwrites the bytes of s with zeros (OPENSSL_cleanse); the size is kept.
void wipe(std::string& s);

// OpenSSL does one-time work at the first use of each operation: it looks up and sets up the
// key management, signature, key exchange and cipher implementations. warm_up() does that
// work ahead of the first link, by running once, with throwaway keys, every operation a link
// and an announce use (X25519 key import and exchange, Ed25519 key import, sign and verify,
// HKDF, Token encrypt and decrypt, SHA-256 and SHA-512). It keeps no key or secret. The first
// call does the work (a few hundred microseconds); later calls, also concurrent ones, return
// once it is done. Never throws: a failure here shows again where the operation is used.
void warm_up() noexcept;
// OpenSSL keeps one random generator per thread and seeds it at the thread's first use of
// random_bytes; this does that on the calling thread (cheap, and harmless to repeat), for a
// thread that will soon need random bytes on a path that waits for them. Never throws.
void warm_up_random() noexcept;
// How many times warm_up() did its work in this process: 0 or 1.
int TEST_warm_up_runs();

}  // namespace rns::crypto

#endif  // RNS_CRYPTO_H_
