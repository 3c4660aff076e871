/*
 * Checks announce building and validation against the JSON vectors in announce.json and
 * identity.json. One test rebuilds each announce from the first identity and compares raw bytes,
 * packet hash and signature. The others validate the vector packets, check what is recalled
 * afterwards and forward one under a transport header. The last two garble or re-sign copies and
 * expect full validation to refuse them. Vector 0 has no app_data, 1 has "plovix", and 4 and 5
 * carry a ratchet.
 */
#include "rns/announce.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::load_vectors;

constexpr double kVectorTime = 1700000000.25;  // time.time() when the vectors were made

std::shared_ptr<Identity> identity_a() {
  // Takes the first identity of the file and checks that it is the one named "A", so the announces
  // below are made and signed with that key.
  const json v = load_vectors("identity.json").at("identities").at(0);
  EXPECT_EQ(v.at("name"), "A");
  return Identity::from_private_key(bytes_of(v.at("private_key")));
}

// A JSON null stands for an absent field and maps to nullopt; anything else goes through bytes_of.
std::optional<std::string> optional_bytes(const json& v) {
  if (v.is_null()) return std::nullopt;
  return bytes_of(v);
}

// The aspect of a vector's destination: "<HTTP.443.aca3...:...>" -> "443".
std::string aspect_of(const json& v) {
  const std::string text = v.at("destination");
  // Takes the text between the first and second dot: in "<HTTP.443.aca3...:...>" the first dot is
  // at 5, so start is 6, the next dot is at 9, and substr(6, 3) gives "443".
  const size_t start = text.find('.') + 1;
  return text.substr(start, text.find('.', start) - start);
}

class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors = load_vectors("announce.json");
    // Exactly six vectors are expected, since the tests below pick packets 0 to 5 by index.
    ASSERT_EQ(vectors.at("announces").size(), 6u);
  }
  Packet valid_packet(size_t index) const {
    // The vector packets are expected to unpack, so the optional is dereferenced without a check.
    return *Packet::unpack(bytes_of(vectors.at("announces").at(index).at("raw")));
  }
  json vectors;
};

TEST_F(AnnounceTest, BuildsReferenceAnnounces) {
  auto a = identity_a();
  for (const json& v : vectors.at("announces")) {
    SCOPED_TRACE(v.at("label").get<std::string>());
    const json& f = v.at("fields");
    // The destination's string must match the vector's, which ties it to the vector's destination
    // before the announce is built.
    Destination d(a, Destination::IN, Destination::SINGLE, "HTTP", {aspect_of(v)}, nullptr);
    ASSERT_EQ(d.str(), v.at("destination"));
    // The vector's 16 random bytes and the fixed time make the random hash, and with it the whole
    // packet, reproducible byte for byte.
    const std::string random_hash =
        Destination::make_random_hash(bytes_of(v.at("urandom_16_used_for_random_hash")), kVectorTime);
    EXPECT_EQ(hex(random_hash), f.at("random_hash"));
    // Only ratchet vectors carry a ratchet private key; its public key and id are checked before
    // that ratchet goes into the announce.
    if (v.contains("ratchet_private_used")) {
      const std::string ratchet_public =
          Identity::ratchet_public_bytes(bytes_of(v.at("ratchet_private_used")));
      EXPECT_EQ(hex(ratchet_public), v.at("ratchet_public_expected"));
      EXPECT_EQ(hex(Identity::get_ratchet_id(ratchet_public)), v.at("ratchet_id"));
    }
    Packet p = d.make_announce(random_hash, optional_bytes(f.at("ratchet")),
                               optional_bytes(v.at("app_data_given")),
                               v.at("context") == "0b");
    // The built packet must match the vector's raw bytes and packet hash exactly.
    EXPECT_EQ(hex(p.raw), v.at("raw"));
    EXPECT_EQ(hex(p.packet_hash()), v.at("packet_hash"));
    EXPECT_TRUE(a->validate(bytes_of(f.at("signature")), bytes_of(v.at("signed_data"))));
  }
}

TEST_F(AnnounceTest, ValidatesReferenceAnnounces) {
  for (const json& v : vectors.at("announces")) {
    SCOPED_TRACE(v.at("label").get<std::string>());
    const json& f = v.at("fields");
    std::optional<Packet> p = Packet::unpack(bytes_of(v.at("raw")));
    ASSERT_TRUE(p.has_value());
    // Every vector, with or without ratchet or app_data, must pass full validation and yield each
    // field unchanged.
    std::optional<AnnounceInfo> info = validate_announce(*p);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(hex(info->destination_hash), v.at("destination_hash"));
    EXPECT_EQ(hex(info->public_key), f.at("public_key"));
    EXPECT_EQ(hex(info->name_hash), f.at("name_hash"));
    EXPECT_EQ(hex(info->random_hash), f.at("random_hash"));
    EXPECT_EQ(info->emission_time(), f.at("random_hash_timestamp_value").get<uint64_t>());
    EXPECT_EQ(info->ratchet, optional_bytes(f.at("ratchet")));
    EXPECT_EQ(hex(info->signature), f.at("signature"));
    ASSERT_NE(info->identity, nullptr);
    EXPECT_EQ(info->identity->get_public_key(), info->public_key);
    // app_data is absent only when the data is no longer than an announce without ratchet.
    if (p->data.size() <= AnnounceInfo::MIN_DATA_LENGTH) {
      EXPECT_EQ(info->app_data, std::nullopt);
    } else {
      EXPECT_EQ(info->app_data, bytes_of(f.at("app_data")));
    }
    EXPECT_TRUE(parse_announce_signature_only(*p).has_value());
  }
  // The two quirky cases spelled out: no app_data vs. ratchet without app_data.
  EXPECT_EQ(validate_announce(valid_packet(0))->app_data, std::nullopt);
  EXPECT_EQ(validate_announce(valid_packet(2))->app_data, std::nullopt);
  // Packet 5 has a ratchet and no app_data, so its data is 180 bytes, over MIN_DATA_LENGTH, and
  // app_data is the empty string rather than nullopt.
  EXPECT_EQ(validate_announce(valid_packet(5))->app_data, std::string());
  EXPECT_EQ(validate_announce(valid_packet(1))->app_data, "plovix");
}

TEST_F(AnnounceTest, RecallsAfterValidation) {
  const json& after = vectors.at("after_validation");
  std::optional<AnnounceInfo> info = validate_announce(valid_packet(1));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(hex(info->identity->hash()), after.at("Identity.recall(dest_hash).hash"));
  // A nullopt app_data compares as "" through value_or.
  EXPECT_EQ(hex(info->app_data.value_or("")), after.at("Identity.recall_app_data(dest_hash)"));
}

TEST_F(AnnounceTest, HeaderChangesByTransportKeepItValid) {
  Packet p = valid_packet(1);
  // These are the fields a forwarding node changes; the signed data holds the destination hash and
  // announce data but none of them, so validation must still pass.
  p.header_type = Packet::HEADER_2;
  p.transport_type = Packet::TRANSPORT;
  p.transport_id = std::string(16, '\x5c');
  p.hops = 3;
  std::optional<Packet> forwarded = Packet::unpack(p.pack());
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_TRUE(validate_announce(*forwarded).has_value());
}

TEST_F(AnnounceTest, RejectsGarbledAnnounces) {
  struct Case {
    const char* what;
    Packet packet;
  };
  std::vector<Case> cases;
  // Each case copies a valid vector packet and changes one thing in it.
  auto add = [&](const char* what, size_t index, auto change) {
    Packet p = valid_packet(index);
    change(p);
    cases.push_back({what, p});
  };
  // Without a ratchet the signature starts at byte 84 (64 key, 10 name hash, 10 random hash), so
  // this flips its eleventh byte.
  add("bad signature", 1, [](Packet& p) { p.data[84 + 10] ^= 0x01; });
  add("changed public key", 1, [](Packet& p) { p.data[3] ^= 0x01; });
  add("changed name hash", 1, [](Packet& p) { p.data[64] ^= 0x01; });
  // Byte 80 lies in the random hash, bytes 74 to 83.
  add("changed random hash", 1, [](Packet& p) { p.data[80] ^= 0x01; });
  add("changed app_data", 1, [](Packet& p) { p.data.back() ^= 0x01; });
  // Packet 0 is exactly 148 bytes, so the appended byte becomes app_data that its signature does
  // not cover.
  add("app_data appended", 0, [](Packet& p) { p.data += "x"; });
  // In a ratchet announce bytes 84 to 115 hold the ratchet, which the signature covers.
  add("changed ratchet", 4, [](Packet& p) { p.data[90] ^= 0x01; });
  add("other destination hash", 1, [](Packet& p) { p.destination_hash[0] ^= 0x01; });
  // With the flag cleared, the ratchet's 32 bytes are read as the start of the signature.
  add("ratchet flag cleared", 4, [](Packet& p) { p.context_flag = Packet::FLAG_UNSET; });
  // Packet 1 has 154 bytes (148 plus "plovix"), below the 180 a ratchet layout needs.
  add("ratchet flag set without ratchet", 1, [](Packet& p) { p.context_flag = Packet::FLAG_SET; });
  add("not an announce", 1, [](Packet& p) { p.packet_type = Packet::DATA; });
  add("one byte short", 0, [](Packet& p) { p.data.pop_back(); });
  // One byte below the 180 a ratchet layout needs.
  add("ratchet announce too short", 5, [](Packet& p) { p.data.resize(179); });
  add("empty data", 0, [](Packet& p) { p.data.clear(); });
  add("key only", 0, [](Packet& p) { p.data.resize(64); });
  add("zero public key", 0, [](Packet& p) { std::fill_n(p.data.begin(), 64, '\0'); });
  add("0xff public key", 0, [](Packet& p) { std::fill_n(p.data.begin(), 64, '\xff'); });
  add("short destination hash", 0, [](Packet& p) { p.destination_hash.resize(8); });
  for (const Case& c : cases) {
    EXPECT_FALSE(validate_announce(c.packet).has_value()) << c.what;
  }
}

// A correctly signed announce whose destination hash is not derived from its name and key:
// the signature alone passes, full validation does not.
TEST_F(AnnounceTest, RejectsMismatchedDestinationHash) {
  auto a = identity_a();
  // The packet is re-signed with identity A over the wrong hash, the first 84 bytes and app_data
  // "plovix", so the signature is valid while the hash is not derived from name and key.
  Packet p = valid_packet(1);
  const std::string wrong_hash(16, '\x42');
  const std::string body = p.data.substr(0, 84);
  p.destination_hash = wrong_hash;
  p.data = body + a->sign(wrong_hash + body + "plovix") + "plovix";
  p.pack();
  EXPECT_TRUE(parse_announce_signature_only(p).has_value());
  EXPECT_FALSE(validate_announce(p).has_value());
}

}  // namespace
}  // namespace rns
