/*
 * Wraps OpenSSL 3 EVP calls as byte-string functions: SHA-256/512, HMAC-SHA256, HKDF, random
 * bytes, PKCS7 padding, raw AES-CBC, X25519 and Ed25519 key objects, and the Token seal/open
 * scheme. Algorithm handles are fetched once through algorithms() and shared by every thread,
 * while each call makes and frees its own short-lived context. Key objects hold an EVP_PKEY in a
 * shared_ptr released by PkeyFree. Token chains pkcs7_pad, aes_cbc_encrypt and hmac_sha256 to
 * seal, and reverses them only after the MAC matches. Intermediate secrets are overwritten with
 * wipe before their strings go away.
 */
#include "rns/crypto.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace rns::crypto {
namespace {

// These deleters let unique_ptr and shared_ptr release OpenSSL objects on every exit path,
// including when fail() throws partway through a call.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Raw X25519 and Ed25519 keys and X25519 shared secrets are all 32 bytes; kBlock is the AES block
// size, used for IVs, padding and alignment checks.
constexpr size_t kKeySize = 32;
constexpr size_t kBlock = 16;

// OpenSSL failures become std::runtime_error, kept apart from the std::invalid_argument thrown for
// wrong-sized caller input.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

// Reinterprets without copying, so the pointer is valid only while the viewed or owned string
// lives and is not resized.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The algorithms every packet uses, fetched once for the process. OpenSSL 3 looks a legacy
// handle such as EVP_sha256() up by name at every use, and EVP_MAC_fetch does so by design:
// each look-up takes the provider store's locks and costs more than hashing a small packet.
// Fetched handles are immutable and safe to share between threads. They are never freed:
// threads may still hash while the process exits, and the process's end frees them anyway.
struct Algorithms {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_CIPHER* aes_128_cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER* aes_256_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);

  // A null handle throws here, so users never check handles; if this throws, the static in
  // algorithms() stays uninitialised and the next call tries again.
  Algorithms() {
    if (!sha256 || !sha512 || !aes_128_cbc || !aes_256_cbc || !hmac) {
      throw std::runtime_error("OpenSSL: fetching SHA-256, SHA-512, AES-CBC or HMAC");
    }
  }
};

const Algorithms& algorithms() {
  static const Algorithms* const kAlgorithms = new Algorithms();
  return *kAlgorithms;
}

// The buffer is sized from the digest's own output (32 bytes for SHA-256, 64 for SHA-512), then
// trimmed to the length OpenSSL reports.
std::string digest(const EVP_MD* md, std::string_view data) {
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, md, nullptr) != 1) fail("digest");
  out.resize(len);
  return out;
}

// Ownership is taken at once so the key is freed with its last copy; null means the OpenSSL call
// that made it failed.
detail::SharedPkey shared(EVP_PKEY* key, const char* what) {
  if (key == nullptr) fail(what);
  return detail::SharedPkey(key, PkeyFree());
}

// The size check comes first so that wrong-length input is std::invalid_argument, not an OpenSSL
// error.
detail::SharedPkey raw_private(int type, std::string_view raw, const char* name) {
  if (raw.size() != kKeySize) {
    throw std::invalid_argument(std::string(name) + " private key must be 32 bytes");
  }
  return shared(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), raw.size()),
                "loading a private key");
}

detail::SharedPkey raw_public(int type, std::string_view raw, const char* name) {
  if (raw.size() != kKeySize) {
    throw std::invalid_argument(std::string(name) + " public key must be 32 bytes");
  }
  return shared(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(raw), raw.size()),
                "loading a public key");
}

// The context is freed on return; only the generated key lives on, inside the SharedPkey.
detail::SharedPkey generate(int type) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    fail("key generation");
  }
  return shared(key, "key generation");
}

std::string get_private(const detail::SharedPkey& key) {
  std::string out(kKeySize, '\0');
  size_t len = out.size();
  // A successful call reporting any length other than 32 also fails, so callers always get exactly
  // 32 bytes.
  if (EVP_PKEY_get_raw_private_key(key.get(), bytes(out), &len) != 1 || len != kKeySize) {
    fail("reading a private key");
  }
  return out;
}

std::string get_public(const detail::SharedPkey& key) {
  std::string out(kKeySize, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes(out), &len) != 1 || len != kKeySize) {
    fail("reading a public key");
  }
  return out;
}

// The public half of a private key object, as a key object of its own.
detail::SharedPkey public_half(int type, const detail::SharedPkey& key) {
  // Rebuilding from raw bytes gives an object holding only public material, not a second owner of
  // the private EVP_PKEY.
  std::string raw = get_public(key);
  return shared(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(raw), raw.size()),
                "deriving a public key");
}

// The cipher is chosen by key length alone: 16 bytes is AES-128, 32 is AES-256, anything else
// throws.
const EVP_CIPHER* aes_cbc(size_t key_size) {
  if (key_size == 16) return algorithms().aes_128_cbc;
  if (key_size == 32) return algorithms().aes_256_cbc;
  throw std::invalid_argument("AES key must be 16 or 32 bytes");
}

std::string aes_cbc(std::string_view key, std::string_view iv, std::string_view data, int enc) {
  const EVP_CIPHER* cipher = aes_cbc(key.size());
  if (iv.size() != kBlock) throw std::invalid_argument("AES-CBC IV must be 16 bytes");
  // Padding is switched off below, so a partial block would make OpenSSL fail; checking here
  // reports it as a caller error instead.
  if (data.size() % kBlock != 0) {
    throw std::invalid_argument("AES-CBC data must be a multiple of 16 bytes");
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, bytes(key), bytes(iv), enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    fail("AES-CBC init");
  }
  // One spare block gives the final call room; with padding off and whole blocks, the output ends
  // as long as data, e.g. 48 bytes in, 48 out.
  std::string out(data.size() + kBlock, '\0');
  int len = 0;
  int final_len = 0;
  if (EVP_CipherUpdate(ctx.get(), bytes(out), &len, bytes(data), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + len, &final_len) != 1) {
    fail("AES-CBC");
  }
  out.resize(static_cast<size_t>(len + final_len));
  return out;
}

// Counts runs of warm_up's initialiser, read only by TEST_warm_up_runs.
std::atomic<int> warm_up_runs{0};

// One throwaway round of what a link's set-up and an announce's check do, wiping each secret.
void exercise_link_primitives() {
  // Exchanging with its own public key exercises import, derivation and export without a second
  // party; the 64-byte HKDF output drives the AES-256 Token path.
  std::string seed = random_bytes(kKeySize);
  X25519PrivateKey x25519 = X25519PrivateKey::from_private_bytes(seed);
  wipe(seed);
  std::string shared =
      x25519.exchange(X25519PublicKey::from_public_bytes(x25519.public_key().public_bytes()));
  std::string key = hkdf(64, shared, truncated_hash(shared));
  wipe(shared);
  Token token(key);
  wipe(key);
  std::optional<std::string> plain = token.decrypt(token.encrypt("warm-up"));
  if (plain) wipe(*plain);

  seed = random_bytes(kKeySize);
  Ed25519PrivateKey ed25519 = Ed25519PrivateKey::from_private_bytes(seed);
  wipe(seed);
  // Signing a SHA-512 output also exercises SHA-512; the verify result is ignored because only
  // running the code matters.
  const std::string message = sha512("warm-up");
  Ed25519PublicKey::from_public_bytes(ed25519.public_key().public_bytes())
      .verify(ed25519.sign(message), message);
}

}  // namespace

void warm_up() noexcept {
  // A function-local static runs its initialiser once; concurrent callers wait for it.
  static const bool done = [] {
    try {
      exercise_link_primitives();
    } catch (...) {
      // Only an optimisation: the same failure shows where the operation is really used.
    }
    // Counted after the attempt whether or not it threw, so the count reads 1 even after a failed
    // warm-up.
    warm_up_runs.fetch_add(1);
    return true;
  }();
  (void)done;
}

void warm_up_random() noexcept {
  unsigned char scratch[16];
  // A failed RAND_bytes is ignored to keep noexcept; the scratch bytes are cleansed only when they
  // were filled.
  if (RAND_bytes(scratch, sizeof scratch) == 1) OPENSSL_cleanse(scratch, sizeof scratch);
}

int TEST_warm_up_runs() { return warm_up_runs.load(); }

std::string sha256(std::string_view data) { return digest(algorithms().sha256, data); }
std::string sha512(std::string_view data) { return digest(algorithms().sha512, data); }
std::string full_hash(std::string_view data) { return sha256(data); }
// The first 16 of the 32 SHA-256 bytes.
std::string truncated_hash(std::string_view data) { return sha256(data).substr(0, 16); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // A fresh context per call means threads never share MAC state; a null context is caught by the
  // check below before any use.
  MacCtxPtr ctx(EVP_MAC_CTX_new(algorithms().hmac));
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes = key.empty() ? &kEmpty : bytes(key);
  // HMAC-SHA256 always yields 32 bytes; any other reported length is treated as failure.
  std::string out(32, '\0');
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), bytes(out), &len, out.size()) != 1 || len != out.size()) {
    fail("HMAC-SHA256");
  }
  return out;
}

std::string hkdf(size_t length, std::string_view ikm, std::string_view salt,
                 std::string_view info) {
  // The 255-block limit keeps the one-byte counter below from wrapping; e.g. length 8160 is
  // allowed, 8161 throws.
  constexpr size_t kHashLen = 32;
  if (length < 1) throw std::invalid_argument("HKDF length must be at least 1");
  if (length > 255 * kHashLen) throw std::invalid_argument("HKDF length too large");
  if (ikm.empty()) throw std::invalid_argument("HKDF input key material is empty");
  const std::string zero_salt(kHashLen, '\0');
  // The PRK is HMAC keyed with the salt over the input key material, so the salt is the HMAC key
  // here.
  std::string prk = hmac_sha256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
  std::string okm;
  std::string block;
  // Each round computes T(i) = HMAC(prk, T(i-1) || info || i) with T(0) empty; for length 40,
  // rounds 1 and 2 give 64 bytes, trimmed to 40.
  for (unsigned i = 1; okm.size() < length; ++i) {
    block.append(info);
    block.push_back(static_cast<char>(i));
    std::string next = hmac_sha256(prk, block);
    // block held T(i-1), which is key material, so it is cleared before being replaced.
    wipe(block);
    block = std::move(next);
    okm.append(block);
  }
  wipe(prk);
  wipe(block);
  okm.resize(length);
  return okm;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // n of 0 returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) fail("RAND_bytes");
  return out;
}

std::string pkcs7_pad(std::string_view data) {
  // n is always 1..16: 20 bytes gives n = 12 and 32 bytes out; 32 bytes gives n = 16, a whole
  // extra block.
  size_t n = kBlock - data.size() % kBlock;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

std::optional<std::string> pkcs7_unpad(std::string_view data) {
  if (data.empty() || data.size() % kBlock != 0) return std::nullopt;
  // Only 1..16 is valid; checking this first keeps the loop start below from underflowing, since
  // data holds at least 16 bytes.
  size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > kBlock) return std::nullopt;
  // Every pad byte must equal n, e.g. a block ending 03 03 03 loses 3 bytes while one ending 02 03
  // is rejected.
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return std::nullopt;
  }
  return std::string(data.substr(0, data.size() - n));
}

std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(key, iv, data, 1);
}

std::string aes_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aes_cbc(key, iv, data, 0);
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// ---- X25519 ----

X25519PublicKey X25519PublicKey::from_public_bytes(std::string_view public_bytes) {
  return X25519PublicKey(raw_public(EVP_PKEY_X25519, public_bytes, "X25519"));
}

std::string X25519PublicKey::public_bytes() const { return get_public(_key); }

X25519PrivateKey X25519PrivateKey::generate() {
  return X25519PrivateKey(crypto::generate(EVP_PKEY_X25519));
}

X25519PrivateKey X25519PrivateKey::from_private_bytes(std::string_view private_bytes) {
  return X25519PrivateKey(raw_private(EVP_PKEY_X25519, private_bytes, "X25519"));
}

std::string X25519PrivateKey::private_bytes() const { return get_private(_key); }

X25519PublicKey X25519PrivateKey::public_key() const {
  return X25519PublicKey(public_half(EVP_PKEY_X25519, _key));
}

std::optional<std::string> X25519PrivateKey::try_exchange(const X25519PublicKey& peer) const {
  // Each derivation uses its own context, so one key object can serve concurrent exchanges.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(_key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fail("X25519 init");
  // OpenSSL refuses to derive an all-zero secret (a peer key of small order).
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer._key.get()) != 1) return std::nullopt;
  std::string out(kKeySize, '\0');
  size_t len = out.size();
  // A derivation that fails or yields other than 32 bytes is reported as nullopt, like a refused
  // peer key.
  if (EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != kKeySize) return std::nullopt;
  return out;
}

std::string X25519PrivateKey::exchange(const X25519PublicKey& peer) const {
  std::optional<std::string> secret = try_exchange(peer);
  // Only the nullopt case throws; context set-up failures in try_exchange already throw
  // runtime_error.
  if (!secret) throw std::invalid_argument("X25519 exchange with a key of small order");
  return std::move(*secret);
}

// ---- Ed25519 ----

Ed25519PublicKey Ed25519PublicKey::from_public_bytes(std::string_view public_bytes) {
  return Ed25519PublicKey(raw_public(EVP_PKEY_ED25519, public_bytes, "Ed25519"));
}

std::string Ed25519PublicKey::public_bytes() const { return get_public(_key); }

bool Ed25519PublicKey::verify(std::string_view signature, std::string_view message) const {
  // Wrong-length signatures are rejected before OpenSSL sees them and return false rather than
  // throwing.
  if (signature.size() != 64) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message directly, so no digest is named and the one-shot EVP_DigestVerify is
  // used; set-up failure throws while a bad signature gives false.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, _key.get()) != 1) {
    fail("Ed25519 verify init");
  }
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  return Ed25519PrivateKey(crypto::generate(EVP_PKEY_ED25519));
}

Ed25519PrivateKey Ed25519PrivateKey::from_private_bytes(std::string_view seed) {
  return Ed25519PrivateKey(raw_private(EVP_PKEY_ED25519, seed, "Ed25519"));
}

std::string Ed25519PrivateKey::private_bytes() const { return get_private(_key); }

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  return Ed25519PublicKey(public_half(EVP_PKEY_ED25519, _key));
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 signatures are always 64 bytes; any other length reported is a failure.
  std::string out(64, '\0');
  size_t len = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), bytes(out), &len, bytes(message), message.size()) != 1 ||
      len != out.size()) {
    fail("Ed25519 sign");
  }
  return out;
}

// ---- Token ----

Token::Token(std::string_view key) {
  if (key.size() != 32 && key.size() != 64) {
    throw std::invalid_argument("Token key must be 32 or 64 bytes");
  }
  // A 64-byte key splits into 32 HMAC and 32 AES bytes (AES-256); a 32-byte key into 16 and 16
  // (AES-128).
  size_t half = key.size() / 2;
  _hmac_key = std::string(key.substr(0, half));
  _aes_key = std::string(key.substr(half));
}

Token::~Token() {
  wipe(_hmac_key);
  wipe(_aes_key);
}

std::string Token::generate_key() { return random_bytes(64); }

std::string Token::encrypt(std::string_view plaintext) const {
  // A fresh random IV per call keeps equal plaintexts from giving equal ciphertexts.
  return encrypt(plaintext, random_bytes(kBlock));
}

std::string Token::encrypt(std::string_view plaintext, std::string_view iv) const {
  if (iv.size() != kBlock) throw std::invalid_argument("Token IV must be 16 bytes");
  // E.g. 5 bytes pad to 16, giving a 16 + 16 + 32 = 64-byte token.
  std::string padded = pkcs7_pad(plaintext);
  std::string out(iv);
  out.append(aes_cbc_encrypt(_aes_key, iv, padded));
  wipe(padded);
  // The MAC covers the IV and the ciphertext, both already in out.
  out.append(hmac_sha256(_hmac_key, out));
  return out;
}

std::optional<std::string> Token::decrypt(std::string_view token) const {
  constexpr size_t kMac = 32;
  // A token must carry at least one byte beyond its 32-byte MAC.
  if (token.size() <= kMac) return std::nullopt;
  std::string_view signed_part = token.substr(0, token.size() - kMac);
  std::string_view mac = token.substr(token.size() - kMac);
  std::string expected = hmac_sha256(_hmac_key, signed_part);
  // The MAC is checked in constant time before any length, decryption or padding check, so
  // unauthenticated bytes are never decrypted.
  if (CRYPTO_memcmp(expected.data(), mac.data(), kMac) != 0) return std::nullopt;
  // Needs the IV plus at least one block: a 64-byte token leaves 32 bytes and passes; a 48-byte
  // one leaves 16 and fails.
  if (signed_part.size() < 2 * kBlock || signed_part.size() % kBlock != 0) return std::nullopt;
  std::string padded =
      aes_cbc_decrypt(_aes_key, signed_part.substr(0, kBlock), signed_part.substr(kBlock));
  std::optional<std::string> plain = pkcs7_unpad(padded);
  wipe(padded);
  return plain;
}

}  // namespace rns::crypto
