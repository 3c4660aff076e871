/*
 * Checks Packet against recorded vector files and against packets built by hand. Vector records
 * are unpacked and compared field by field. Their fields are then packed again with raw cleared,
 * which checks both the reverse direction and the hash taken from the fields. The other tests
 * build packets directly to cover the flags byte, the LRPROOF override, the MTU and hash-length
 * errors, malformed input to unpack, the header fields the hash leaves out, and how the kept hash
 * follows pack(), copies and a cleared raw.
 */
#include "rns/packet.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::load_vectors;

// json::at throws when the name is absent, and gtest reports the exception as a failure of the
// running test.
int field(const json& fields, const char* name) { return fields.at(name).get<int>(); }

// Checks every header field of `p` against a vector record (packets.json layout).
void expect_fields(const Packet& p, const json& v) {
  const json& f = v.at("flags_fields");
  EXPECT_EQ(p.header_type, field(f, "header_type"));
  EXPECT_EQ(p.context_flag, field(f, "context_flag"));
  EXPECT_EQ(p.transport_type, field(f, "transport_type"));
  EXPECT_EQ(p.destination_type, field(f, "destination_type"));
  EXPECT_EQ(p.packet_type, field(f, "packet_type"));
  EXPECT_EQ(p.hops, v.at("hops").get<int>());
  // A null transport_id marks a HEADER_1 record, whose transport_id field stays empty, so it is
  // compared with an empty string.
  EXPECT_EQ(hex(p.transport_id), v.at("transport_id").is_null() ? "" : v.at("transport_id"));
  EXPECT_EQ(hex(p.destination_hash), v.at("destination_hash"));
  // The context is one byte, so it is wrapped in a one-character string so that hex() can be used
  // on it.
  EXPECT_EQ(hex(std::string(1, static_cast<char>(p.context))), v.at("context"));
  EXPECT_EQ(hex(p.data), v.at("data"));
  // flags() is rebuilt from the parsed fields, so a match shows unpack() kept every bit the flags
  // byte needs.
  EXPECT_EQ(hex(std::string(1, static_cast<char>(p.flags()))), v.at("flags"));
}

// Every packet record of a file: unpack gives the fields and hashes; packing the fields
// again gives the same bytes.
void check_records(const json& records) {
  ASSERT_FALSE(records.empty());
  for (const json& v : records) {
    // The trace shows the record's note if it has one, otherwise its label, otherwise an empty
    // string.
    SCOPED_TRACE(v.value("note", v.value("label", "")));
    const std::string raw = bytes_of(v.at("raw"));
    // This catches a record whose raw text decodes to a different number of bytes than its stated
    // length.
    ASSERT_EQ(raw.size(), v.at("length").get<size_t>());
    std::optional<Packet> p = Packet::unpack(raw);
    ASSERT_TRUE(p.has_value());
    expect_fields(*p, v);
    EXPECT_EQ(p->raw, raw);
    EXPECT_EQ(hex(p->hashable_part()), v.at("hashable_part"));
    EXPECT_EQ(hex(p->packet_hash()), v.at("packet_hash"));
    EXPECT_EQ(hex(p->truncated_hash()), v.at("truncated_packet_hash"));

    // Clearing raw on the copy makes hashable_part() and pack() work from the fields alone, so the
    // record's bytes must be reproducible from the parsed values.
    Packet fresh = *p;
    fresh.raw.clear();
    EXPECT_EQ(hex(fresh.hashable_part()), v.at("hashable_part")) << "hash from fields";
    EXPECT_EQ(hex(fresh.pack()), v.at("raw"));
    // pack() stores its output in raw, so after a correct round trip raw holds the original input
    // again.
    EXPECT_EQ(fresh.raw, raw);
  }
}

TEST(PacketTest, ReproducesPacketVectors) { check_records(load_vectors("packets.json").at("packets")); }

TEST(PacketTest, ReproducesAnnouncePacketLayouts) {
  check_records(load_vectors("announce.json").at("announces"));
}

TEST(PacketTest, FlagExamples) {
  const json vectors = load_vectors("packets.json");
  // Pinning the count to 11 makes a truncated vector file fail instead of passing with fewer
  // checks.
  ASSERT_EQ(vectors.at("flag_examples").size(), 11u);
  for (const json& v : vectors.at("flag_examples")) {
    Packet p;
    p.header_type = field(v, "header_type");
    p.context_flag = field(v, "context_flag");
    p.transport_type = field(v, "transport_type");
    p.destination_type = field(v, "destination_type");
    p.packet_type = field(v, "packet_type");
    EXPECT_EQ(hex(std::string(1, static_cast<char>(p.flags()))), v.at("flags"));
  }
}

TEST(PacketTest, LinkRequestIdLeavesSignallingOut) {
  const json vectors = load_vectors("packets.json");
  int checked = 0;
  for (const json& v : vectors.at("packets")) {
    if (!v.contains("link_id")) continue;
    ++checked;
    std::optional<Packet> p = Packet::unpack(bytes_of(v.at("raw")));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->packet_type, Packet::LINKREQUEST);
    // The link id leaves the MTU signalling bytes (data beyond the 64 key bytes) out.
    std::string part = p->hashable_part();
    // The part ends with data, so cutting off everything past the first 64 data bytes leaves
    // flags, destination, context and the keys. With 67 bytes of data, 3 bytes are removed.
    part.resize(part.size() - (p->data.size() - 64));
    // The record's hashable_part covers the whole packet, so only its prefix of the same length is
    // compared.
    EXPECT_EQ(hex(part), hex(bytes_of(v.at("hashable_part")).substr(0, part.size())));
    EXPECT_EQ(hex(Identity::truncated_hash(part)), v.at("link_id"));
  }
  // Exactly one record carries a link_id, so the loop cannot pass while checking nothing.
  EXPECT_EQ(checked, 1);
}

// The proof packets of a SINGLE packet: addressed to its truncated hash, plaintext data.
TEST(PacketTest, PacksSingleProofPackets) {
  json v = load_vectors("packet_proofs_single.json");
  std::optional<Packet> proved = Packet::unpack(bytes_of(v.at("proved_packet_raw")));
  ASSERT_TRUE(proved.has_value());
  EXPECT_EQ(hex(proved->packet_hash()), v.at("proved_packet_hash_full"));
  EXPECT_EQ(hex(proved->truncated_hash()), v.at("proof_destination_hash"));
  // The two proof forms are addressed the same way and differ only in data, so each must reproduce
  // its own packed bytes and hash.
  for (const char* form : {"implicit", "explicit"}) {
    SCOPED_TRACE(form);
    const json& proof = v.at("proofs").at(form);
    Packet p;
    p.packet_type = Packet::PROOF;
    p.destination_type = DEST_SINGLE;
    // The proof's destination is the first 16 bytes of the proved packet's hash, the value already
    // compared with proof_destination_hash above.
    p.destination_hash = proved->truncated_hash();
    p.data = bytes_of(proof.at("data"));
    EXPECT_EQ(hex(p.pack()), proof.at("packet_raw"));
    EXPECT_EQ(hex(p.packet_hash()), proof.at("header").at("packet_hash"));
  }
}

TEST(PacketTest, ConstantsMatchReference) {
  json c = load_vectors("constants.json");
  const json& types = c.at("packet_types");
  EXPECT_EQ(Packet::DATA, types.at("DATA"));
  EXPECT_EQ(Packet::ANNOUNCE, types.at("ANNOUNCE"));
  EXPECT_EQ(Packet::LINKREQUEST, types.at("LINKREQUEST"));
  EXPECT_EQ(Packet::PROOF, types.at("PROOF"));
  EXPECT_EQ(Packet::HEADER_1, c.at("header_types").at("HEADER_1"));
  EXPECT_EQ(Packet::HEADER_2, c.at("header_types").at("HEADER_2"));
  const json& transport = c.at("transport_types");
  EXPECT_EQ(Packet::BROADCAST, transport.at("BROADCAST"));
  EXPECT_EQ(Packet::TRANSPORT, transport.at("TRANSPORT"));
  EXPECT_EQ(Packet::RELAY, transport.at("RELAY"));
  EXPECT_EQ(Packet::TUNNEL, transport.at("TUNNEL"));
  const json& dest = c.at("destination_types");
  EXPECT_EQ(DEST_SINGLE, dest.at("SINGLE"));
  EXPECT_EQ(DEST_GROUP, dest.at("GROUP"));
  EXPECT_EQ(DEST_PLAIN, dest.at("PLAIN"));
  EXPECT_EQ(DEST_LINK, dest.at("LINK"));
  EXPECT_EQ(Packet::FLAG_SET, c.at("context_flag").at("FLAG_SET"));
  EXPECT_EQ(Packet::FLAG_UNSET, c.at("context_flag").at("FLAG_UNSET"));

  const std::pair<const char*, uint8_t> contexts[] = {
      {"NONE", Packet::NONE},
      {"RESOURCE", Packet::RESOURCE},
      {"RESOURCE_ADV", Packet::RESOURCE_ADV},
      {"RESOURCE_REQ", Packet::RESOURCE_REQ},
      {"RESOURCE_HMU", Packet::RESOURCE_HMU},
      {"RESOURCE_PRF", Packet::RESOURCE_PRF},
      {"RESOURCE_ICL", Packet::RESOURCE_ICL},
      {"RESOURCE_RCL", Packet::RESOURCE_RCL},
      {"CACHE_REQUEST", Packet::CACHE_REQUEST},
      {"REQUEST", Packet::REQUEST},
      {"RESPONSE", Packet::RESPONSE},
      {"PATH_RESPONSE", Packet::PATH_RESPONSE},
      {"COMMAND", Packet::COMMAND},
      {"COMMAND_STATUS", Packet::COMMAND_STATUS},
      {"CHANNEL", Packet::CHANNEL},
      {"KEEPALIVE", Packet::KEEPALIVE},
      {"LINKIDENTIFY", Packet::LINKIDENTIFY},
      {"LINKCLOSE", Packet::LINKCLOSE},
      {"LINKPROOF", Packet::LINKPROOF},
      {"LRRTT", Packet::LRRTT},
      {"LRPROOF", Packet::LRPROOF},
  };
  const json& ctx = c.at("contexts");
  // Equal sizes mean the reference has no context value that is missing from this table.
  EXPECT_EQ(ctx.size(), std::size(contexts));
  for (const auto& [name, value] : contexts) {
    EXPECT_EQ(value, ctx.at(name)) << name;
    EXPECT_TRUE(Packet::is_known_context(value)) << name;
  }
  // 0x0F and 0xF9 lie just outside the two accepted ranges (up to CHANNEL 0x0E, from KEEPALIVE
  // 0xFA), so these calls test both edges.
  EXPECT_FALSE(Packet::is_known_context(0x0F));
  EXPECT_FALSE(Packet::is_known_context(0xF9));

  const json& sizes = c.at("sizes");
  EXPECT_EQ(Packet::MTU, sizes.at("MTU"));
  EXPECT_EQ(Identity::TRUNCATED_HASHLENGTH, sizes.at("TRUNCATED_HASHLENGTH_bits"));
  EXPECT_EQ(Packet::HEADER_MINSIZE, sizes.at("HEADER_MINSIZE"));
  EXPECT_EQ(Packet::HEADER_MAXSIZE, sizes.at("HEADER_MAXSIZE"));
  EXPECT_EQ(Packet::IFAC_MIN_SIZE, sizes.at("IFAC_MIN_SIZE"));
  EXPECT_EQ(Packet::MDU, sizes.at("MDU"));
  EXPECT_EQ(Packet::PLAIN_MDU, sizes.at("Packet.PLAIN_MDU"));
  EXPECT_EQ(Packet::ENCRYPTED_MDU, sizes.at("Packet.ENCRYPTED_MDU"));
  EXPECT_EQ(Identity::TOKEN_OVERHEAD, sizes.at("Identity.TOKEN_OVERHEAD"));
  EXPECT_EQ(Packet::MAX_HOPS, c.at("transport").at("PATHFINDER_M"));
}

TEST(PacketTest, LrproofForcesLinkDestinationType) {
  Packet p;
  p.packet_type = Packet::PROOF;
  p.destination_type = DEST_SINGLE;
  p.context = Packet::LRPROOF;
  // PROOF is 3 and LINK is 3, so the result is (3 << 2) | 3 = 0x0F even though destination_type is
  // SINGLE.
  EXPECT_EQ(p.flags(), 0x0F);
}

// Fills destination_hash, and for HEADER_2 also transport_id and the TRANSPORT type, so pack()
// accepts the packet. Its data is left empty.
Packet sample(uint8_t header_type) {
  Packet p;
  p.header_type = header_type;
  p.destination_hash = std::string(16, '\xd1');
  if (header_type == Packet::HEADER_2) {
    p.transport_type = Packet::TRANSPORT;
    p.transport_id = std::string(16, '\x7e');
  }
  return p;
}

TEST(PacketTest, PackEnforcesMtu) {
  for (uint8_t header : {Packet::HEADER_1, Packet::HEADER_2}) {
    const size_t header_size = header == Packet::HEADER_1 ? Packet::HEADER_MINSIZE
                                                          : Packet::HEADER_MAXSIZE;
    Packet p = sample(header);
    // The payload is sized so the packed length is exactly MTU: 500 - 19 = 481 bytes for HEADER_1,
    // 500 - 35 = 465 for HEADER_2.
    p.data = std::string(Packet::MTU - header_size, 'x');
    EXPECT_EQ(p.pack().size(), Packet::MTU);
    p.data.push_back('x');
    // raw is set to a marker first, so the check after the throw shows a failed pack() leaves raw
    // untouched.
    p.raw = "old";
    EXPECT_THROW(p.pack(), std::length_error);
    EXPECT_EQ(p.raw, "old");
    // The same packet fits once the limit is one byte higher, so the throw came from the size
    // check alone.
    EXPECT_EQ(p.pack(Packet::MTU + 1).size(), Packet::MTU + 1);
  }
}

TEST(PacketTest, PackRejectsBadHashes) {
  Packet p = sample(Packet::HEADER_1);
  p.destination_hash.pop_back();
  EXPECT_THROW(p.pack(), std::invalid_argument);
  Packet q = sample(Packet::HEADER_2);
  q.transport_id.clear();
  EXPECT_THROW(q.pack(), std::invalid_argument);
}

TEST(PacketTest, UnpackRejectsMalformedInput) {
  Packet h1 = sample(Packet::HEADER_1);
  // Both samples have empty data, so these are the shortest valid packets of each header type.
  const std::string raw1 = h1.pack();  // 19 bytes: an empty payload is still a packet
  Packet h2 = sample(Packet::HEADER_2);
  const std::string raw2 = h2.pack();  // 35 bytes
  EXPECT_TRUE(Packet::unpack(raw1).has_value());
  EXPECT_TRUE(Packet::unpack(raw2).has_value());
  EXPECT_TRUE(Packet::unpack(raw1)->data.empty());

  struct Case {
    const char* what;
    std::string raw;
  };
  // These hop bytes sit around MAX_HOPS (128): 127 is the largest value accepted, while 128 and
  // 255 must be rejected.
  std::string hops_127 = raw1, hops_128 = raw1, hops_255 = raw1;
  hops_127[1] = '\x7f';
  hops_128[1] = '\x80';
  hops_255[1] = '\xff';
  // Each case is shorter than its flags require or has too many hops. 18 bytes is a HEADER_1
  // header without its context byte, 34 is the same for HEADER_2, and 10 stops inside the
  // transport id.
  const Case bad[] = {
      {"empty", ""},
      {"flags only", raw1.substr(0, 1)},
      {"no destination", raw1.substr(0, 2)},
      {"HEADER_1 without context", raw1.substr(0, 18)},
      {"HEADER_2 without context", raw2.substr(0, 34)},
      {"HEADER_2 cut in transport id", raw2.substr(0, 10)},
      {"hops 128", hops_128},
      {"hops 255", hops_255},
  };
  for (const Case& c : bad) EXPECT_FALSE(Packet::unpack(c.raw).has_value()) << c.what;
  std::optional<Packet> p = Packet::unpack(hops_127);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hops, 127);
}

TEST(PacketTest, HashIgnoresHopsTransportAndContextFlag) {
  Packet a = sample(Packet::HEADER_1);
  a.data = "payload";
  a.pack();
  // b differs from a in header type, transport id, hops and context flag. None of these enter
  // hashable_part(), so both hashes must match.
  Packet b = sample(Packet::HEADER_2);
  b.data = "payload";
  b.hops = 9;
  b.context_flag = Packet::FLAG_SET;
  b.pack();
  EXPECT_EQ(a.packet_hash(), b.packet_hash());
  // Packing again with different data must change the hash, which shows the equality above was not
  // trivially true.
  b.data = "other";
  b.pack();
  EXPECT_NE(a.packet_hash(), b.packet_hash());
}

// The hash kept by pack() and unpack() always equals a fresh hash of the bytes the packet
// holds: a copy carries it, a second pack() replaces it, and a cleared raw hashes the fields.
TEST(PacketTest, KeptHashFollowsTheBytes) {
  auto fresh_hash = [](const Packet& p) { return crypto::sha256(p.hashable_part()); };
  Packet p = sample(Packet::HEADER_1);
  p.data = "first";
  p.pack();
  const std::string first = p.packet_hash();
  EXPECT_EQ(first, fresh_hash(p));

  // Copying a Packet copies _hash and _hashed_size with the other members, so the copy returns the
  // kept hash without hashing again.
  Packet copy = p;
  EXPECT_EQ(copy.packet_hash(), first);
  std::optional<Packet> received = Packet::unpack(p.raw);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->packet_hash(), first);

  // packet_hash() compares only raw's size, and raw still holds the old bytes, so the kept hash
  // still describes what raw holds.
  p.data = "other";  // same size: only a new pack() changes what is hashed
  EXPECT_EQ(p.packet_hash(), first);
  p.pack();
  EXPECT_NE(p.packet_hash(), first);
  EXPECT_EQ(p.packet_hash(), fresh_hash(p));

  copy.data = "fresh";
  // A cleared raw has size 0, which differs from the kept _hashed_size, so the hash is taken from
  // the fields with the new data.
  copy.raw.clear();
  EXPECT_EQ(copy.packet_hash(), fresh_hash(copy));
  EXPECT_NE(copy.packet_hash(), first);

  // A packet that was never packed has _hashed_size 0, so every packet_hash() call hashes the
  // fields afresh.
  Packet never_packed = sample(Packet::HEADER_2);
  never_packed.data = "fields";
  EXPECT_EQ(never_packed.packet_hash(), fresh_hash(never_packed));
}

}  // namespace
}  // namespace rns
