/*
 * Checks the crypto primitives against a shared JSON vector file, and checks how they treat bad
 * input: hashes, HMAC, HKDF, PKCS#7 padding, AES-CBC, the Token seal format, X25519 and Ed25519
 * keys, random bytes, wipe, and the one-time warm-up. Each vector test first asserts that its
 * section is non-empty or of an exact size, so an empty or truncated file fails instead of passing
 * with no checks. The Token test rebuilds a seal from its parts (split key, padded plaintext,
 * AES-CBC ciphertext, HMAC) before comparing the whole sealed output.
 */
#include "rns/crypto.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/hex.h"
#include "rns/testing/vectors.h"

namespace rns::crypto {
namespace {

using rns::testing::bytes_of;

// A function-local static is initialized on the first call only, and C++ makes that initialization
// thread-safe, so every test reads the same parsed file.
const nlohmann::json& vectors() {
  static const nlohmann::json v = rns::testing::load_vectors("crypto.json");
  return v;
}

TEST(CryptoTest, HashesMatchVectors) {
  ASSERT_FALSE(vectors()["hashes"].empty());
  for (const auto& v : vectors()["hashes"]) {
    std::string input = bytes_of(v["input"]);
    EXPECT_EQ(hex(sha256(input)), v["sha256"]);
    // full_hash is compared with the same sha256 field, so the two must give identical digests.
    EXPECT_EQ(hex(full_hash(input)), v["sha256"]);
    EXPECT_EQ(hex(sha512(input)), v["sha512"]);
    EXPECT_EQ(hex(truncated_hash(input)), v["truncated_hash_16"]);
  }
}

TEST(CryptoTest, HmacMatchesVectors) {
  ASSERT_FALSE(vectors()["hmac_sha256"].empty());
  for (const auto& v : vectors()["hmac_sha256"]) {
    EXPECT_EQ(hex(hmac_sha256(bytes_of(v["key"]), bytes_of(v["message"]))), v["mac"]);
  }
  // RFC 4231 test case 2, and an empty key (legal for HMAC).
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, HkdfMatchesVectors) {
  // The count is pinned at six so that a shortened vector file fails here, before the loop runs.
  ASSERT_EQ(vectors()["hkdf"]["vectors"].size(), 6u);
  for (const auto& v : vectors()["hkdf"]["vectors"]) {
    // A JSON null salt or context becomes an empty string, so the no-salt and no-info cases go
    // through the same call as the others.
    std::string salt = v["salt"].is_null() ? std::string() : bytes_of(v["salt"]);
    std::string info = v["context"].is_null() ? std::string() : bytes_of(v["context"]);
    std::string okm = hkdf(v["length"].get<size_t>(), bytes_of(v["ikm"]), salt, info);
    EXPECT_EQ(hex(okm), v["okm"]);
  }
}

TEST(CryptoTest, HkdfRejectsEmptyKeyMaterialAndBadLengths) {
  EXPECT_THROW(hkdf(32, "", "salt"), std::invalid_argument);
  EXPECT_THROW(hkdf(0, "ikm"), std::invalid_argument);
  // HKDF with SHA-256 yields at most 255 blocks of 32 bytes (8160): one byte more must throw, and
  // exactly 8160 must succeed.
  EXPECT_THROW(hkdf(255 * 32 + 1, "ikm"), std::invalid_argument);
  EXPECT_EQ(hkdf(255 * 32, "ikm").size(), 255u * 32);
}

TEST(CryptoTest, Pkcs7MatchesVectorsAndRoundTrips) {
  ASSERT_EQ(vectors()["pkcs7"].size(), 4u);
  for (const auto& v : vectors()["pkcs7"]) {
    std::string input = bytes_of(v["input"]);
    EXPECT_EQ(hex(pkcs7_pad(input)), v["padded"]);
    EXPECT_EQ(pkcs7_unpad(bytes_of(v["padded"])), input);
  }
}

TEST(CryptoTest, Pkcs7UnpadRejectsBadPadding) {
  const std::string block15(15, 'A');
  // Each case must unpad to nullopt: empty input; 15 bytes, which is not a whole block; a final
  // 0x00; a final 0x11, longer than the 16-byte block; "..\x01\x02", which claims two pad bytes
  // while the byte before the last is 0x01; and 32 bytes of 0x02 whose byte 30 is 0x03.
  for (const std::string& bad : {std::string(), std::string(15, '\x01'), block15 + '\x00',
                                 block15 + '\x11', std::string(14, 'A') + "\x01\x02",
                                 std::string(32, '\x02').replace(30, 1, "\x03")}) {
    EXPECT_EQ(pkcs7_unpad(bad), std::nullopt) << hex(bad);
  }
}

TEST(CryptoTest, TokenMatchesVectorsInBothModes) {
  const auto& tokens = vectors()["token"]["vectors"];
  ASSERT_EQ(tokens.size(), 4u);
  for (const auto& v : tokens) {
    SCOPED_TRACE(v["label"].get<std::string>());
    std::string key = bytes_of(v["key"]);
    // The token key splits in half: the first half is the HMAC key and the second half is the AES
    // key.
    EXPECT_EQ(hex(key.substr(0, key.size() / 2)), v["hmac_key"]);
    EXPECT_EQ(hex(key.substr(key.size() / 2)), v["aes_key"]);
    std::string plaintext = bytes_of(v["plaintext"]);
    EXPECT_EQ(hex(pkcs7_pad(plaintext)), v["padded_plaintext"]);
    EXPECT_EQ(hex(aes_cbc_encrypt(bytes_of(v["aes_key"]), bytes_of(v["iv"]),
                                  bytes_of(v["padded_plaintext"]))),
              v["token_ciphertext"]);
    EXPECT_EQ(hex(hmac_sha256(bytes_of(v["hmac_key"]), bytes_of(v["hmac_input"]))),
              v["token_hmac"]);

    Token token(key);
    std::string sealed = token.encrypt(plaintext, bytes_of(v["iv"]));
    EXPECT_EQ(hex(sealed), v["token"]);
    EXPECT_EQ(token.decrypt(sealed), plaintext);
    // Seal size is 16 IV bytes, plus padded ciphertext, plus a 32-byte HMAC. Padding always adds 1
    // to 16 bytes, so a 16-byte plaintext gives 16 + 32 + 32 = 80.
    EXPECT_EQ(sealed.size(), 16 + 16 * (plaintext.size() / 16 + 1) + 32);
  }
}

TEST(CryptoTest, TokenRejectsTamperedShortAndForeignTokens) {
  ASSERT_TRUE(vectors()["token"]["tampered_token_rejected"].get<bool>());
  const auto& v = vectors()["token"]["vectors"][0];
  Token token(bytes_of(v["key"]));
  const std::string sealed = bytes_of(v["token"]);
  // One bit is flipped in the IV (offset 0), in the ciphertext (offset 20, past the 16-byte IV)
  // and in the last HMAC byte. Each must fail.
  for (size_t i : {size_t{0}, size_t{20}, sealed.size() - 1}) {  // iv, ciphertext, hmac
    std::string tampered = sealed;
    tampered[i] ^= 0x01;
    EXPECT_EQ(token.decrypt(tampered), std::nullopt) << i;
  }
  EXPECT_EQ(token.decrypt(""), std::nullopt);
  EXPECT_EQ(token.decrypt(sealed.substr(0, 32)), std::nullopt);
  // The last 33 bytes keep a whole HMAC over a 1-byte body, which is too short to hold an IV and a
  // block.
  EXPECT_EQ(token.decrypt(sealed.substr(sealed.size() - 33)), std::nullopt);
  EXPECT_EQ(Token(Token::generate_key()).decrypt(sealed), std::nullopt);

  // A valid HMAC over something that is not iv + whole blocks is still refused.
  std::string hmac_key = bytes_of(v["hmac_key"]);
  // Bodies of 1 byte (shorter than an IV), 16 bytes (an IV with no block) and 17 bytes (an IV plus
  // a partial block). Each carries a correct MAC, so only the length check can refuse it.
  for (size_t body : {size_t{1}, size_t{16}, size_t{17}}) {
    std::string forged(body, 'x');
    forged += hmac_sha256(hmac_key, forged);
    EXPECT_EQ(token.decrypt(forged), std::nullopt) << body;
  }
}

TEST(CryptoTest, TokenChecksKeyAndIvSizes) {
  // None of these sizes is accepted; the 64-byte key below is.
  for (size_t n : {0, 16, 31, 33, 48, 63, 65, 128}) {
    EXPECT_THROW(Token(std::string(n, 'k')), std::invalid_argument) << n;
  }
  Token token(std::string(64, 'k'));
  // The IV must be exactly 16 bytes; 15 and 17 both throw.
  EXPECT_THROW(token.encrypt("x", std::string(15, 'i')), std::invalid_argument);
  EXPECT_THROW(token.encrypt("x", std::string(17, 'i')), std::invalid_argument);
}

TEST(CryptoTest, TokenWithRandomIvRoundTrips) {
  Token token(Token::generate_key());
  // The lengths sit around the 16-byte block boundary. Each encrypt without an IV argument gives a
  // different seal for the same plaintext, which the EXPECT_NE checks.
  for (size_t n : {0, 1, 15, 16, 17, 383, 1000}) {
    std::string plain = random_bytes(n);
    std::string a = token.encrypt(plain);
    std::string b = token.encrypt(plain);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 16 + 16 * (n / 16 + 1) + 32);
    EXPECT_EQ(token.decrypt(a), plain);
  }
}

TEST(CryptoTest, X25519MatchesVectors) {
  ASSERT_FALSE(vectors()["x25519"].empty());
  for (const auto& v : vectors()["x25519"]) {
    auto a = X25519PrivateKey::from_private_bytes(bytes_of(v["private_a"]));
    auto b = X25519PrivateKey::from_private_bytes(bytes_of(v["private_b"]));
    EXPECT_EQ(hex(a.private_bytes()), v["private_a"]);  // kept as given, not clamped
    EXPECT_EQ(hex(b.private_bytes()), v["private_b"]);
    EXPECT_EQ(hex(a.public_key().public_bytes()), v["public_a"]);
    EXPECT_EQ(hex(b.public_key().public_bytes()), v["public_b"]);
    auto pub_b = X25519PublicKey::from_public_bytes(bytes_of(v["public_b"]));
    EXPECT_EQ(hex(a.exchange(pub_b)), v["shared_secret"]);
    EXPECT_EQ(hex(b.exchange(a.public_key())), v["shared_secret"]);
  }
}

TEST(CryptoTest, X25519RefusesWrongSizesAndSmallOrderPoints) {
  EXPECT_THROW(X25519PrivateKey::from_private_bytes(std::string(31, 'a')), std::invalid_argument);
  EXPECT_THROW(X25519PublicKey::from_public_bytes(std::string(33, 'a')), std::invalid_argument);
  auto key = X25519PrivateKey::generate();
  // Exchanging with a public key of 32 zero bytes is refused: try_exchange reports it as nullopt,
  // while exchange throws.
  auto zero = X25519PublicKey::from_public_bytes(std::string(32, '\0'));
  EXPECT_EQ(key.try_exchange(zero), std::nullopt);
  EXPECT_THROW(key.exchange(zero), std::invalid_argument);
  auto other = X25519PrivateKey::generate();
  EXPECT_EQ(key.exchange(other.public_key()), other.exchange(key.public_key()));
}

TEST(CryptoTest, Ed25519MatchesVectors) {
  ASSERT_FALSE(vectors()["ed25519"].empty());
  for (const auto& v : vectors()["ed25519"]) {
    auto key = Ed25519PrivateKey::from_private_bytes(bytes_of(v["seed"]));
    EXPECT_EQ(hex(key.private_bytes()), v["seed"]);
    EXPECT_EQ(hex(key.public_key().public_bytes()), v["public"]);
    std::string message = bytes_of(v["message"]);
    EXPECT_EQ(hex(key.sign(message)), v["signature"]);
    auto pub = Ed25519PublicKey::from_public_bytes(bytes_of(v["public"]));
    std::string signature = bytes_of(v["signature"]);
    EXPECT_TRUE(pub.verify(signature, message));
    EXPECT_FALSE(pub.verify(signature, message + "x"));
    std::string flipped = signature;
    flipped[10] ^= 0x40;
    EXPECT_FALSE(pub.verify(flipped, message));
    // A truncated or empty signature makes verify return false rather than throw.
    EXPECT_FALSE(pub.verify(signature.substr(0, 63), message));
    EXPECT_FALSE(pub.verify("", message));
  }
}

TEST(CryptoTest, Ed25519GeneratedKeysSignAndRefuseWrongSizes) {
  auto key = Ed25519PrivateKey::generate();
  // Rebuilding a key from private_bytes() must give the same public key and signatures that
  // verify.
  auto again = Ed25519PrivateKey::from_private_bytes(key.private_bytes());
  EXPECT_EQ(again.public_key().public_bytes(), key.public_key().public_bytes());
  EXPECT_TRUE(again.public_key().verify(key.sign("m"), "m"));
  EXPECT_THROW(Ed25519PrivateKey::from_private_bytes(std::string(64, 'a')), std::invalid_argument);
  EXPECT_THROW(Ed25519PublicKey::from_public_bytes(""), std::invalid_argument);
}

TEST(CryptoTest, AesCbcChecksSizes) {
  // Encrypt refuses a 24-byte key and an 8-byte IV; decrypt refuses 15 bytes of data, which is not
  // a whole block.
  EXPECT_THROW(aes_cbc_encrypt(std::string(24, 'k'), std::string(16, 'i'), std::string(16, 'd')),
               std::invalid_argument);
  EXPECT_THROW(aes_cbc_encrypt(std::string(16, 'k'), std::string(8, 'i'), std::string(16, 'd')),
               std::invalid_argument);
  EXPECT_THROW(aes_cbc_decrypt(std::string(32, 'k'), std::string(16, 'i'), std::string(15, 'd')),
               std::invalid_argument);
}

TEST(CryptoTest, RandomBytesHaveTheAskedLength) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(CryptoTest, WipeZeroesInPlace) {
  std::string secret = "secret";
  wipe(secret);
  EXPECT_EQ(secret, std::string(6, '\0'));
}

// Many threads asking at once (as several instances starting together do): the work is done
// exactly once, every caller returns after it, and the primitives still give the right answers.
TEST(CryptoTest, WarmUpRunsOnceForAllConcurrentCallers) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race on warm_up(). Each sees a run count of 1 right after its own call
    // returns, which shows that callers wait for the single run instead of returning before it
    // finishes.
    threads.emplace_back([] {
      warm_up();
      EXPECT_EQ(TEST_warm_up_runs(), 1);
      warm_up_random();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A later call from the main thread must not run the work again.
  warm_up();
  EXPECT_EQ(TEST_warm_up_runs(), 1);
  EXPECT_EQ(hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  EXPECT_TRUE(key.public_key().verify(key.sign("message"), "message"));
}

}  // namespace
}  // namespace rns::crypto
