/*
 * Tests Identity against reference vectors loaded once from identity.json and shared by every
 * test, with named() rebuilding one of the vector identities from its private key. File tests work
 * inside a TempDir, a mkdtemp folder that is deleted with everything in it when the object goes
 * out of scope. The recall test installs a local KnownDestinations as the process default and
 * clears it again before returning, so the other tests always run with no default set.
 */
#include "rns/identity.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/known_destinations.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

namespace fs = std::filesystem;
using rns::testing::bytes_of;

// The function-local static parses the JSON on the first call only; C++ makes that first
// initialisation thread-safe, and later calls return the same object.
const nlohmann::json& vectors() {
  static const nlohmann::json v = rns::testing::load_vectors("identity.json");
  return v;
}

// Returns the first vector identity whose "name" field equals name, or nullptr when none does; the
// tests dereference the result directly, so they rely on entries "A" and "B" being present.
std::shared_ptr<Identity> named(const std::string& name) {
  for (const auto& v : vectors()["identities"]) {
    if (v["name"] == name) return Identity::from_private_key(bytes_of(v["private_key"]));
  }
  return nullptr;
}

// A fresh folder under the system's temp folder, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place inside tmpl's buffer, which is why tmpl is a mutable
  // std::string passed by data(); the folder is created with a unique name.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "identity_test.XXXXXX").string();
    _path = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes the folder together with every file a test wrote into it.
  ~TempDir() { fs::remove_all(_path); }
  // file("") yields the folder path with a trailing slash, which the tests use to name the folder
  // itself.
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// The temporary ofstream is flushed and closed at the end of the statement, so the bytes are on
// disk before the next call reads them.
void write_raw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Checks the key layout by splitting both keys at byte 32: private is X25519 private then Ed25519
// seed, public is X25519 public then Ed25519 public. A public-only identity gets the same hash
// because the hash is derived from the public key alone.
TEST(IdentityTest, KeyLayoutHashesAndTextFormsMatchVectors) {
  ASSERT_EQ(vectors()["identities"].size(), 3u);
  for (const auto& v : vectors()["identities"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto id = Identity::from_private_key(bytes_of(v["private_key"]));
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(id->has_private_key());
    EXPECT_EQ(hex(id->get_private_key()), v["private_key"]);
    EXPECT_EQ(hex(id->get_private_key().substr(0, 32)), v["x25519_private"]);
    EXPECT_EQ(hex(id->get_private_key().substr(32)), v["ed25519_seed"]);
    EXPECT_EQ(hex(id->get_public_key()), v["public_key"]);
    EXPECT_EQ(hex(id->get_public_key().substr(0, 32)), v["x25519_public"]);
    EXPECT_EQ(hex(id->get_public_key().substr(32)), v["ed25519_public"]);
    EXPECT_EQ(hex(id->hash()), v["identity_hash"]);
    EXPECT_EQ(hex(Identity::full_hash(id->get_public_key())), v["full_hash_of_public_key"]);
    EXPECT_EQ(id->hexhash(), v["hexhash"]);
    EXPECT_EQ(id->str(), v["str"]);
    // pub_to_file_bytes is compared with the public key itself: the public file form is the raw 64
    // public bytes.
    EXPECT_EQ(hex(id->get_public_key()), v["pub_to_file_bytes"]);

    auto pub = Identity::from_public_key(bytes_of(v["public_key"]));
    ASSERT_NE(pub, nullptr);
    EXPECT_FALSE(pub->has_private_key());
    EXPECT_EQ(hex(pub->hash()), v["identity_hash"]);
  }
}

// Each vector identity is written with to_file and must come out as the raw 64 private bytes with
// mode 0600; bytes in the reference's file form must also load back to the same hash.
TEST(IdentityTest, FileIsTheRawPrivateKeyInBothDirections) {
  TempDir dir;
  for (const auto& v : vectors()["identities"]) {
    std::string path = dir.file(v["name"].get<std::string>());
    ASSERT_TRUE(Identity::from_private_key(bytes_of(v["private_key"]))->to_file(path));
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(hex(written), v["to_file_bytes"]);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // This one name is overwritten on every pass, so the folder ends with three named files plus
    // this one, which is the four the count below expects.
    std::string foreign = dir.file("written_by_reference");
    write_raw(foreign, bytes_of(v["to_file_bytes"]));
    auto loaded = Identity::from_file(foreign);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(hex(loaded->hash()), v["identity_hash"]);
  }
  // Only the final files remain: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("")), fs::directory_iterator()), 4);
}

// Setting 0644 first checks that to_file does not keep an existing file's mode: the replacement
// must end up 0600.
TEST(IdentityTest, ToFileReplacesAnExistingFileAndTightensItsMode) {
  TempDir dir;
  std::string path = dir.file("id");
  write_raw(path, "old contents");
  ::chmod(path.c_str(), 0644);
  Identity id;
  ASSERT_TRUE(id.to_file(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Identity::from_file(path)->hash(), id.hash());
}

// A missing path and a directory both give nullptr.
TEST(IdentityTest, FromFileRefusesMissingShortLongAndUnreadableFiles) {
  TempDir dir;
  EXPECT_EQ(Identity::from_file(dir.file("missing")), nullptr);
  EXPECT_EQ(Identity::from_file(dir.file("")), nullptr);  // a directory
  // 63 and 65 bracket 64, the only accepted length.
  for (size_t n : {0, 1, 32, 63, 65, 128}) {
    write_raw(dir.file("bad"), std::string(n, '\x11'));
    EXPECT_EQ(Identity::from_file(dir.file("bad")), nullptr) << n;
  }
}

// A public-only identity must fail without creating the file; a missing parent folder fails
// because to_file never creates directories.
TEST(IdentityTest, ToFileFailsForPublicOnlyIdentitiesAndMissingFolders) {
  TempDir dir;
  auto pub = Identity::from_public_key(named("A")->get_public_key());
  EXPECT_FALSE(pub->to_file(dir.file("pub")));
  EXPECT_FALSE(fs::exists(dir.file("pub")));
  EXPECT_FALSE(named("A")->to_file(dir.file("no/such/folder/id")));
}

// Both factories accept exactly 64 bytes, so 63, 65, 32 and 0 are all refused.
TEST(IdentityTest, FromKeysRefusesWrongSizes) {
  EXPECT_EQ(Identity::from_private_key(std::string(63, 'a')), nullptr);
  EXPECT_EQ(Identity::from_private_key(std::string(65, 'a')), nullptr);
  EXPECT_EQ(Identity::from_public_key(std::string(32, 'a')), nullptr);
  EXPECT_EQ(Identity::from_public_key(""), nullptr);
}

// The message is encrypted to B, but the public-only A would return nullopt for any input, since
// it has no private key.
TEST(IdentityTest, PublicOnlyIdentityCannotSignOrDecrypt) {
  auto pub = Identity::from_public_key(named("A")->get_public_key());
  EXPECT_THROW(pub->sign("m"), std::logic_error);
  EXPECT_THROW(pub->get_private_key(), std::logic_error);
  EXPECT_EQ(pub->decrypt(named("B")->encrypt("x")), std::nullopt);
}

// Ed25519 is deterministic, so sign must reproduce the vector's signature exactly; validation runs
// through a public-only copy, and appending "x" to the message must give the vector's expected
// result.
TEST(IdentityTest, SignAndValidateMatchVectors) {
  ASSERT_EQ(vectors()["sign_validate"].size(), 3u);
  for (const auto& v : vectors()["sign_validate"]) {
    auto id = named(v["identity"]);
    auto pub = Identity::from_public_key(id->get_public_key());
    std::string message = bytes_of(v["message"]);
    std::string signature = bytes_of(v["signature"]);
    EXPECT_EQ(hex(id->sign(message)), v["signature"]);
    EXPECT_EQ(pub->validate(signature, message), v["valid"].get<bool>());
    EXPECT_EQ(pub->validate(signature, message + "x"), v["valid_for_message_plus_x"].get<bool>());
    EXPECT_FALSE(named("B")->validate(signature, message));
  }
}

// Rebuilds the encryption step by step: ECDH between the fixed ephemeral key and the recipient's
// X25519 half (public bytes 0 to 32), then HKDF to 64 bytes salted with the identity hash. The
// full encrypt with the same ephemeral key and IV must then match the vector byte for byte.
TEST(IdentityTest, EncryptToSingleMatchesVectors) {
  ASSERT_EQ(vectors()["encrypt_single"].size(), 3u);
  for (const auto& v : vectors()["encrypt_single"]) {
    auto recipient = named(v["recipient"]);
    EXPECT_EQ(hex(recipient->hash()), v["recipient_identity_hash"]);
    // The vector's salt must equal the recipient's identity hash.
    EXPECT_EQ(v["hkdf_salt"], v["recipient_identity_hash"]);
    auto ephemeral = crypto::X25519PrivateKey::from_private_bytes(bytes_of(v["ephemeral_private"]));
    EXPECT_EQ(hex(ephemeral.public_key().public_bytes()), v["ephemeral_public"]);
    std::string shared = ephemeral.exchange(
        crypto::X25519PublicKey::from_public_bytes(recipient->get_public_key().substr(0, 32)));
    EXPECT_EQ(hex(shared), v["shared_secret"]);
    EXPECT_EQ(hex(crypto::hkdf(64, shared, recipient->hash(), bytes_of(v["hkdf_context"]))),
              v["derived_key_64"]);

    std::string plaintext = bytes_of(v["plaintext"]);
    auto pub = Identity::from_public_key(recipient->get_public_key());
    std::string ciphertext = pub->encrypt(plaintext, ephemeral, bytes_of(v["iv"]));
    EXPECT_EQ(hex(ciphertext), v["ciphertext"]);
    ASSERT_TRUE(v["decrypts"].get<bool>());
    EXPECT_EQ(recipient->decrypt(bytes_of(v["ciphertext"])), plaintext);
    // Size is 32 ephemeral bytes plus 16 IV bytes, then the body padded to whole 16-byte blocks (a
    // full extra block when the length is already a multiple of 16), then 32 more bytes. A 5-byte
    // plaintext gives 32+16+16+32 = 96; a 16-byte one gives 32+16+32+32 = 112.
    EXPECT_EQ(ciphertext.size(), 32 + 16 + 16 * (plaintext.size() / 16 + 1) + 32);
  }
}

// The shared secret here uses the ratchet public key instead of the identity key, and hkdf is
// called with no context argument.
TEST(IdentityTest, EncryptToRatchetMatchesVectors) {
  ASSERT_EQ(vectors()["encrypt_to_ratchet"].size(), 1u);
  for (const auto& v : vectors()["encrypt_to_ratchet"]) {
    auto recipient = named(v["recipient"]);
    std::string ratchet_private = bytes_of(v["ratchet_private"]);
    std::string ratchet_public = Identity::ratchet_public_bytes(ratchet_private);
    EXPECT_EQ(hex(ratchet_public), v["ratchet_public"]);
    EXPECT_EQ(hex(Identity::get_ratchet_id(ratchet_public)), v["ratchet_id"]);
    auto ephemeral = crypto::X25519PrivateKey::from_private_bytes(bytes_of(v["ephemeral_private"]));
    std::string shared =
        ephemeral.exchange(crypto::X25519PublicKey::from_public_bytes(ratchet_public));
    EXPECT_EQ(hex(shared), v["shared_secret"]);
    EXPECT_EQ(hex(crypto::hkdf(64, shared, bytes_of(v["hkdf_salt"]))), v["derived_key_64"]);

    std::string plaintext = bytes_of(v["plaintext"]);
    std::string ciphertext =
        recipient->encrypt(plaintext, ephemeral, bytes_of(v["iv"]), ratchet_public);
    EXPECT_EQ(hex(ciphertext), v["ciphertext"]);

    // A non-matching ratchet is listed first, so decrypt must move past it and succeed with the
    // second key.
    std::string other_ratchet = Identity::generate_ratchet();
    EXPECT_EQ(recipient->decrypt(ciphertext, {other_ratchet, ratchet_private}), plaintext);
    // Whether the identity key alone opens a message sent to a ratchet is taken from the vector
    // rather than assumed.
    EXPECT_EQ(recipient->decrypt(ciphertext).has_value(),
              v["decrypts_with_identity_key_only"].get<bool>());
    ASSERT_TRUE(v["decrypts_with_ratchet_private"].get<bool>());
    // A message to the identity key still decrypts when ratchets are held, unless enforced.
    std::string plain_message = recipient->encrypt("to the identity key");
    EXPECT_EQ(recipient->decrypt(plain_message, {ratchet_private}), "to the identity key");
    // With enforce_ratchets the identity key is never tried, so a message the identity key could
    // open is refused.
    EXPECT_EQ(recipient->decrypt(plain_message, {ratchet_private}, true), std::nullopt);
    EXPECT_EQ(recipient->decrypt(ciphertext, {ratchet_private}, true), plaintext);
  }
}

TEST(IdentityTest, DecryptRefusesShortTamperedAndMisaddressedCiphertexts) {
  auto b = named("B");
  const auto& v = vectors()["encrypt_single"][0];
  std::string ciphertext = bytes_of(v["ciphertext"]);
  EXPECT_EQ(b->decrypt(""), std::nullopt);
  // 32 bytes is the ephemeral key with no token, which is refused; 33 bytes passes the length
  // check and then fails inside the token.
  EXPECT_EQ(b->decrypt(ciphertext.substr(0, 32)), std::nullopt);
  EXPECT_EQ(b->decrypt(ciphertext.substr(0, 33)), std::nullopt);
  // Flipping bit 0x04 at index 0 changes the ephemeral key, at index 40 it falls inside the 16
  // bytes after that key, and at the last byte it changes the trailing 32 bytes; each change must
  // make decryption fail.
  for (size_t i : {size_t{0}, size_t{40}, ciphertext.size() - 1}) {
    std::string tampered = ciphertext;
    tampered[i] ^= 0x04;
    EXPECT_EQ(b->decrypt(tampered), std::nullopt) << i;
  }
  // A's ECDH with the ephemeral key gives a different secret, so a message sent to B cannot be
  // opened by A.
  EXPECT_EQ(named("A")->decrypt(ciphertext), std::nullopt);
  // An ephemeral key of small order (all zero) is dropped, not thrown.
  EXPECT_EQ(b->decrypt(std::string(32, '\0') + ciphertext.substr(32)), std::nullopt);
  // Ratchet keys of the wrong size are skipped.
  EXPECT_EQ(b->decrypt(ciphertext, {"short"}), bytes_of(v["plaintext"]));
}

// Two random identities must differ, a 500-byte message must round-trip through encrypt and
// decrypt, and a 31-byte ratchet key must throw.
TEST(IdentityTest, FreshIdentitiesRoundTrip) {
  Identity a;
  Identity b;
  EXPECT_NE(a.hash(), b.hash());
  EXPECT_EQ(a.hash().size(), 16u);
  std::string message = crypto::random_bytes(500);
  EXPECT_EQ(a.decrypt(a.encrypt(message)), message);
  EXPECT_TRUE(a.validate(a.sign(message), message));
  EXPECT_FALSE(b.validate(a.sign(message), message));
  EXPECT_THROW(a.encrypt("x", std::string(31, 'r')), std::invalid_argument);
}

// The vector fixes the 16 random bytes, so only the truncated_hash rule is compared exactly; the
// two random calls differing holds only with overwhelming probability.
TEST(IdentityTest, RandomHashFollowsTheReferenceRule) {
  const auto& v = vectors()["get_random_hash"];
  EXPECT_EQ(hex(Identity::truncated_hash(bytes_of(v["urandom_16"]))), v["result"]);
  EXPECT_EQ(Identity::get_random_hash().size(), 16u);
  EXPECT_NE(Identity::get_random_hash(), Identity::get_random_hash());
}

// Compares the size constants with constants.json; RATCHET_ID_LENGTH is not among them.
TEST(IdentityTest, ConstantsMatchTheReference) {
  auto c = rns::testing::load_vectors("constants.json")["sizes"];
  EXPECT_EQ(Identity::KEYSIZE, c["Identity.KEYSIZE_bits"]);
  EXPECT_EQ(Identity::RATCHETSIZE, c["Identity.RATCHETSIZE_bits"]);
  EXPECT_EQ(Identity::HASHLENGTH, c["Identity.HASHLENGTH_bits"]);
  EXPECT_EQ(Identity::SIGLENGTH, c["Identity.SIGLENGTH_bits"]);
  EXPECT_EQ(Identity::NAME_HASH_LENGTH, c["Identity.NAME_HASH_LENGTH_bits"]);
  EXPECT_EQ(Identity::TRUNCATED_HASHLENGTH, c["TRUNCATED_HASHLENGTH_bits"]);
  EXPECT_EQ(Identity::TOKEN_OVERHEAD, c["Identity.TOKEN_OVERHEAD"]);
  EXPECT_EQ(Identity::DERIVED_KEY_LENGTH, c["Identity.DERIVED_KEY_LENGTH"]);
  EXPECT_EQ(Identity::RATCHET_EXPIRY, c["Identity.RATCHET_EXPIRY"]);
}

// First checks that the recall functions return empty when no default KnownDestinations is set,
// then remembers A's public key under dest at time 1.0 and recalls it as a public-only identity.
// last_used must rise above 1.0 because recall stamps the current wall clock.
TEST(IdentityTest, RecallUsesTheDefaultKnownDestinations) {
  const std::string dest = unhex("34244f84bb30ee897904128a0d92b701");
  // This holds only if no earlier test left a default instance set.
  ASSERT_EQ(KnownDestinations::default_instance(), nullptr);
  EXPECT_EQ(Identity::recall(dest), nullptr);
  EXPECT_EQ(Identity::recall_app_data(dest), std::nullopt);
  EXPECT_EQ(Identity::get_ratchet(dest), std::nullopt);

  KnownDestinations known;
  KnownDestinations::set_default_instance(&known);
  auto a = named("A");
  ASSERT_TRUE(known.remember(std::string(32, 'p'), dest, a->get_public_key(), "plovix", 1.0));
  auto recalled = Identity::recall(dest);
  ASSERT_NE(recalled, nullptr);
  EXPECT_EQ(hex(recalled->hash()), "aca31af0441d81dbec71e82da0b4b5f5");
  EXPECT_FALSE(recalled->has_private_key());
  EXPECT_EQ(Identity::recall_app_data(dest), "plovix");
  EXPECT_GT(known.entry(dest)->last_used, 1.0);  // marked used at the wall clock

  std::string ratchet = Identity::ratchet_public_bytes(Identity::generate_ratchet());
  ASSERT_TRUE(known.remember_ratchet(dest, ratchet, 1.0));
  EXPECT_EQ(Identity::get_ratchet(dest), ratchet);
  EXPECT_EQ(Identity::current_ratchet_id(dest), Identity::get_ratchet_id(ratchet));
  // Clearing the default keeps later code from reaching `known` after it is destroyed at the end
  // of this test.
  KnownDestinations::set_default_instance(nullptr);
}

}  // namespace
}  // namespace rns
