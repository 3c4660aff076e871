/*
 * Checks Destination against JSON test vectors and against expected behaviour: name and hash
 * derivation, wire constants, construction errors, SINGLE, PLAIN and GROUP encryption, host
 * registration, announces, link settings, packet delivery, proofs, use from two threads, and
 * ratchets. vector_identity and server_identity rebuild private identities from vector files.
 * FakeHost implements DestinationHost by recording every registration, deregistration and sent
 * packet, so tests can inspect what a Destination handed to its host. Ratchet tests use a fixture
 * that gives each test process its own temporary directory and deletes it afterwards.
 */
#include "rns/destination.h"

#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/hex.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::load_vectors;

// Searches identity.json linearly for the named entry and builds a private identity from it. It
// throws runtime_error when the name is absent, so a misspelt name fails the test instead of
// yielding null, which constructors treat as "no identity".
std::shared_ptr<Identity> vector_identity(const std::string& name) {
  const json vectors = load_vectors("identity.json");
  for (const json& v : vectors.at("identities")) {
    if (v.at("name") == name) return Identity::from_private_key(bytes_of(v.at("private_key")));
  }
  throw std::runtime_error("no identity " + name);
}

// The identity the link vectors' server uses (destination HTTP.8080).
std::shared_ptr<Identity> server_identity() {
  // The server's private key sits under a single "identity" object rather than in the named list
  // that vector_identity searches.
  json v = load_vectors("link_handshake.json").at("identity");
  return Identity::from_private_key(bytes_of(v.at("server_identity_private_key")));
}

// Accepts a packet only if it has the ANNOUNCE type and its raw bytes parse back through
// Packet::unpack, so an announce that was never packed fails.
bool validate_packet_is_announce(const Packet& p) {
  return p.packet_type == Packet::ANNOUNCE && Packet::unpack(p.raw).has_value();
}

// A host that records what destinations do with it.
class FakeHost : public DestinationHost {
 public:
  // Throws invalid_argument on a hash that is already registered.
  // CreateRegistersOnlyInDestinations relies on that exception passing out through
  // Destination::create.
  void register_destination(const std::shared_ptr<Destination>& d) override {
    for (const auto& r : registered) {
      if (r->hash() == d->hash()) throw std::invalid_argument("already registered");
    }
    registered.push_back(d);
  }
  // Only the hash is recorded, and the destination stays in registered.
  void deregister_destination(const Destination& d) override { deregistered.push_back(d.hash()); }
  // The packet is stored exactly as the destination sent it, so tests can check that raw was
  // already filled in.
  void send(Packet packet) override { sent.push_back(std::move(packet)); }

  std::vector<std::shared_ptr<Destination>> registered;
  std::vector<std::string> deregistered;
  std::vector<Packet> sent;
};

// For each vector case, the hashes are computed once through the static helpers and again through
// constructed destinations in both directions, which shows that names and hashes do not depend on
// direction.
TEST(DestinationTest, ReproducesNamingVectors) {
  const json vectors = load_vectors("destination.json");
  for (const json& v : vectors.at("cases")) {
    // Failures inside the loop are labelled with the case's str value.
    SCOPED_TRACE(v.at("str").get<std::string>());
    const bool plain = v.at("type") == "PLAIN";
    std::shared_ptr<Identity> identity =
        v.at("identity").is_null() ? nullptr : vector_identity(v.at("identity"));
    const auto aspects = v.at("aspects").get<std::vector<std::string>>();
    const std::string app = v.at("app_name");

    // A null identity is passed here, so the expected value is the name without any identity part.
    EXPECT_EQ(Destination::expand_name(nullptr, app, aspects), v.at("name_for_hashing"));
    EXPECT_EQ(hex(Destination::name_hash_for(app, aspects)), v.at("name_hash"));
    EXPECT_EQ(hex(Destination::hash_for(identity, app, aspects)), v.at("destination_hash"));
    // A null identity_hash is passed as an empty string, and the expected result is the same
    // destination hash that hash_for gives for a null identity.
    EXPECT_EQ(hex(Destination::hash_for_identity_hash(
                  v.at("identity_hash").is_null() ? "" : bytes_of(v.at("identity_hash")), app,
                  aspects)),
              v.at("destination_hash"));

    // Construction must succeed in both directions. Because OUT SINGLE without an identity and
    // PLAIN with one both throw, every vector must pair a null identity with PLAIN.
    for (uint8_t direction : {Destination::IN, Destination::OUT}) {
      Destination d(identity, direction, plain ? Destination::PLAIN : Destination::SINGLE, app,
                    aspects, nullptr);
      EXPECT_EQ(hex(d.name_hash()), v.at("name_hash"));
      EXPECT_EQ(hex(d.hash()), v.at("destination_hash"));
      EXPECT_EQ(d.hexhash(), v.at("hexhash"));
      EXPECT_EQ(d.name(), v.at("destination_name_attr"));
      EXPECT_EQ(d.str(), v.at("str"));
      EXPECT_EQ(prettyhexrep(d.hash()), v.at("prettyhexrep"));
      EXPECT_EQ(hexrep(d.hash()), v.at("hexrep_delimited"));
    }
  }
}

// Compares each numeric constant with the value in the vector file, so values written to the wire
// agree with it.
TEST(DestinationTest, ConstantsMatchReference) {
  const json c = load_vectors("destination.json").at("constants");
  EXPECT_EQ(Destination::SINGLE, c.at("SINGLE"));
  EXPECT_EQ(Destination::GROUP, c.at("GROUP"));
  EXPECT_EQ(Destination::PLAIN, c.at("PLAIN"));
  EXPECT_EQ(Destination::LINK, c.at("LINK"));
  EXPECT_EQ(Destination::IN, c.at("IN"));
  EXPECT_EQ(Destination::OUT, c.at("OUT"));
  EXPECT_EQ(Destination::PROVE_NONE, c.at("PROVE_NONE"));
  EXPECT_EQ(Destination::PROVE_APP, c.at("PROVE_APP"));
  EXPECT_EQ(Destination::PROVE_ALL, c.at("PROVE_ALL"));
  EXPECT_EQ(Destination::ALLOW_NONE, c.at("ALLOW_NONE"));
  EXPECT_EQ(Destination::ALLOW_ALL, c.at("ALLOW_ALL"));
  EXPECT_EQ(Destination::ALLOW_LIST, c.at("ALLOW_LIST"));
  EXPECT_EQ(Destination::PR_TAG_WINDOW, c.at("PR_TAG_WINDOW"));
  EXPECT_EQ(Destination::RATCHET_COUNT, c.at("RATCHET_COUNT"));
  EXPECT_EQ(Destination::RATCHET_INTERVAL, c.at("RATCHET_INTERVAL"));
}

// Runs f and returns the what() of the std::invalid_argument it throws ("" if none).
template <typename F>
std::string invalid_argument_text(F f) {
  // Exception types other than invalid_argument propagate and fail the test. Returning "" when
  // nothing is thrown makes a missing throw show up as a mismatch against the expected text.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(DestinationTest, RejectsBadConstruction) {
  const json errors = load_vectors("destination.json").at("errors");
  // Keeps the text after the first ": ". If the text has none, find returns npos, npos + 2 wraps
  // to 1, and substr(1) only drops the first character.
  auto value_error = [](const json& j) {
    std::string text = j.get<std::string>();
    return text.substr(text.find(": ") + 2);  // "ValueError: ..." -> "..."
  };
  auto a = vector_identity("A");
  // Returns a thunk that captures its arguments by value, so the constructor runs inside
  // invalid_argument_text's try block.
  auto make = [&](std::shared_ptr<Identity> id, uint8_t dir, uint8_t type, std::string app,
                  std::vector<std::string> aspects) {
    // The temporary is destroyed at once, because only whether construction throws matters.
    return [=] { Destination(id, dir, type, app, aspects, nullptr); };
  };
  using D = Destination;
  struct Case {
    std::function<void()> construct;
    std::string text;
  };
  // Each case breaks one rule. The values 4 and 0x13 are expected to fall outside the accepted
  // types and directions.
  const Case cases[] = {
      {make(a, D::IN, D::SINGLE, "HT.TP", {"80"}), value_error(errors.at("dot_in_app_name"))},
      {make(a, D::IN, D::SINGLE, "HTTP", {"8.0"}), value_error(errors.at("dot_in_aspect"))},
      {make(a, D::IN, 4, "HTTP", {}), "Unknown destination type"},
      {make(a, 0x13, D::SINGLE, "HTTP", {}), "Unknown destination direction"},
      {make(nullptr, D::OUT, D::SINGLE, "HTTP", {}),
       "Can't create outbound SINGLE destination without an identity"},
      {make(a, D::IN, D::PLAIN, "HTTP", {}),
       "Selected destination type PLAIN cannot hold an identity"},
  };
  for (const Case& c : cases) EXPECT_EQ(invalid_argument_text(c.construct), c.text);
  // The static helpers validate their input as well. "short" is rejected because it is not valid
  // identity-hash material.
  EXPECT_EQ(invalid_argument_text([] { Destination::expand_name(nullptr, "a.b", {}); }),
            "Dots can't be used in app names");
  EXPECT_EQ(invalid_argument_text([] { Destination::hash_for_identity_hash("short", "a", {}); }),
            "Invalid material supplied for destination hash calculation");
}

// An IN SINGLE destination built without an identity gets a new identity and appends its hexhash
// to the aspects. The hexhash therefore appears twice in name(): once as an aspect and once as the
// identity suffix. The hashes equal those computed with the extended aspect list.
TEST(DestinationTest, InWithoutIdentityGetsOneAsAspect) {
  Destination d(nullptr, Destination::IN, Destination::SINGLE, "HTTP", {"80"}, nullptr);
  ASSERT_NE(d.identity(), nullptr);
  const std::string hexid = d.identity()->hexhash();
  EXPECT_THAT(d.aspects(), ::testing::ElementsAre("80", hexid));
  EXPECT_EQ(d.name(), "HTTP.80." + hexid + "." + hexid);
  EXPECT_EQ(d.hash(), Destination::hash_for(d.identity(), "HTTP", {"80", hexid}));
  EXPECT_EQ(d.name_hash(), Destination::name_hash_for("HTTP", {"80", hexid}));
}

TEST(DestinationTest, EncryptsSinglePacketAsReference) {
  // Packet vector 1 is used, and its flags are asserted to be "00" so that a reordered vector file
  // fails here rather than in the byte comparison.
  const json v = load_vectors("packets.json").at("packets").at(1);
  ASSERT_EQ(v.at("flags"), "00");
  auto b = vector_identity("B");
  // The OUT side holds only B's public key, matching what a remote sender would know.
  auto b_public = Identity::from_public_key(b->get_public_key());
  Destination out(b_public, Destination::OUT, Destination::SINGLE, "HTTP", {"80"}, nullptr);
  Packet p;
  p.destination_hash = out.hash();
  // The fixed ephemeral key and IV make the ciphertext deterministic, so the packed packet can be
  // compared byte for byte.
  p.data = out.encrypt(bytes_of(v.at("plaintext")),
                       crypto::X25519PrivateKey::from_private_bytes(
                           bytes_of(v.at("ephemeral_private"))),
                       bytes_of(v.at("iv")));
  EXPECT_EQ(hex(p.pack()), v.at("raw"));

  Destination in(b, Destination::IN, Destination::SINGLE, "HTTP", {"80"}, nullptr);
  // value_or("") turns a failed decrypt into a mismatch instead of an exception from dereferencing
  // an empty optional.
  EXPECT_EQ(hex(in.decrypt(p.data).value_or("")), v.at("decrypted_by_B"));
  // Random ephemeral keys: still decrypts, and only with the right key.
  const std::string sealed = out.encrypt("hello");
  EXPECT_EQ(in.decrypt(sealed), "hello");
  EXPECT_FALSE(out.decrypt(sealed).has_value()) << "public-only identity cannot decrypt";
  Destination other(vector_identity("A"), Destination::IN, Destination::SINGLE, "HTTP", {"80"},
                    nullptr);
  EXPECT_FALSE(other.decrypt(sealed).has_value());
  // Input that is not a valid ciphertext yields nullopt rather than a throw.
  EXPECT_FALSE(in.decrypt("garbage").has_value());
}

// PLAIN destinations pass data through unchanged and refuse to create keys.
TEST(DestinationTest, PlainAndGroupEncryption) {
  Destination plain(nullptr, Destination::IN, Destination::PLAIN, "HTTP", {"80"}, nullptr);
  EXPECT_EQ(plain.encrypt("as is"), "as is");
  EXPECT_EQ(plain.decrypt("as is"), "as is");
  EXPECT_EQ(invalid_argument_text([&] { plain.create_keys(); }),
            "A plain destination does not hold any keys");

  // A GROUP destination cannot encrypt until create_keys or load_private_key has supplied a key.
  Destination group(vector_identity("A"), Destination::IN, Destination::GROUP, "chat", {}, nullptr);
  EXPECT_EQ(invalid_argument_text([&] { group.encrypt("x"); }),
            "No private key held by GROUP destination. Did you create or load one?");
  group.create_keys();
  // The generated group key is 64 bytes. Copying it into an OUT GROUP peer lets the peer decrypt,
  // and load_private_key rejects a key of the wrong length.
  EXPECT_EQ(group.get_private_key().size(), 64u);
  const std::string sealed = group.encrypt("members only");
  EXPECT_NE(sealed, "members only");
  EXPECT_EQ(group.decrypt(sealed), "members only");
  Destination peer(vector_identity("A"), Destination::OUT, Destination::GROUP, "chat", {}, nullptr);
  peer.load_private_key(group.get_private_key());
  EXPECT_EQ(peer.decrypt(sealed), "members only");
  EXPECT_THROW(peer.load_private_key("short"), std::invalid_argument);

  // SINGLE destinations keep keys in their Identity, so get_private_key is refused.
  Destination single(vector_identity("A"), Destination::IN, Destination::SINGLE, "x", {}, nullptr);
  EXPECT_EQ(invalid_argument_text([&] { single.get_private_key(); }),
            "A single destination holds keys through an Identity instance");
}

// create() registers the IN destination with the host but not the OUT one, so registered holds
// exactly one entry.
TEST(DestinationTest, CreateRegistersOnlyInDestinations) {
  FakeHost host;
  auto in = Destination::create(vector_identity("A"), Destination::IN, Destination::SINGLE,
                                "HTTP", {"80"}, &host);
  auto out = Destination::create(vector_identity("B"), Destination::OUT, Destination::SINGLE,
                                 "HTTP", {"80"}, &host);
  ASSERT_EQ(host.registered.size(), 1u);
  EXPECT_EQ(host.registered[0], in);
  // The host's duplicate-hash exception escapes from create(). A second destination with A's
  // identity and the same name collides because the hash is the same.
  EXPECT_EQ(in->host(), &host);
  // The host refuses a second destination with the same hash; create() lets that through.
  EXPECT_THROW(Destination::create(vector_identity("A"), Destination::IN, Destination::SINGLE,
                                   "HTTP", {"80"}, &host),
               std::invalid_argument);
  // deregister() reports the destination's hash to its host.
  in->deregister();
  EXPECT_THAT(host.deregistered, ::testing::ElementsAre(in->hash()));
}

TEST(DestinationTest, DefaultHostIsUsedWhenNoneIsGiven) {
  FakeHost host;
  // The default host is global state. It is cleared right after create() so later tests never see
  // it, while d keeps the host pointer it captured at creation.
  DestinationHost::set_default_host(&host);
  auto d = Destination::create(vector_identity("A"), Destination::IN, Destination::SINGLE, "x",
                               {"y"});
  DestinationHost::set_default_host(nullptr);
  EXPECT_EQ(d->host(), &host);
  EXPECT_EQ(host.registered.size(), 1u);
  // announce() sends through the stored host, not through the default host that has now been
  // cleared.
  d->announce();
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].packet_type, Packet::ANNOUNCE);
}

TEST(DestinationTest, AnnounceSendsPackedSignedAnnounce) {
  FakeHost host;
  auto d = Destination::create(vector_identity("A"), Destination::IN, Destination::SINGLE,
                               "HTTP", {"8080"}, &host);
  // Three announces follow: one with the default app data, one with explicit data that overrides
  // it, and one after the default is cleared, which carries no app data.
  d->set_default_app_data(std::string("default"));
  d->announce();
  d->announce(std::string("given"));
  d->clear_default_app_data();
  d->announce();
  ASSERT_EQ(host.sent.size(), 3u);
  const Packet& first = host.sent[0];
  // Repacking a copy must reproduce raw, which shows the host received a packet that was already
  // packed.
  EXPECT_EQ(first.raw, Packet(first).pack()) << "sent packed";
  EXPECT_EQ(first.destination_hash, d->hash());
  EXPECT_EQ(first.flags(), 0x01);
  EXPECT_EQ(first.context, Packet::NONE);
  // The fixed-length fields before the app data add up to 148 bytes. The random hash starts at 64
  // + 10 = 74 and is 10 bytes long, so it is the third term.
  const size_t base = 64 + 10 + 10 + 64;
  EXPECT_EQ(first.data.substr(base), "default");
  EXPECT_EQ(host.sent[1].data.substr(base), "given");
  EXPECT_EQ(host.sent[2].data.size(), base);
  // Emission time: the current second, in the last 5 bytes of the random hash.
  const std::string random_hash = first.data.substr(74, 10);
  uint64_t emitted = 0;
  // Reads bytes 5 to 9 of the random hash as a big-endian number. For example, bytes 00 00 00 01
  // 00 give 256.
  for (int i = 5; i < 10; ++i) emitted = emitted << 8 | static_cast<uint8_t>(random_hash[i]);
  EXPECT_GT(emitted, 1700000000u);
  // The first five bytes are the random part, so two announces are expected to differ there.
  EXPECT_NE(host.sent[0].data.substr(74, 5), host.sent[1].data.substr(74, 5));

  // Passing true as the second argument marks the announce as a path response through its context.
  Packet response = d->make_announce(std::nullopt, true);
  EXPECT_EQ(response.context, Packet::PATH_RESPONSE);
}

// Each misconfigured destination fails a different check. OUT fails on direction and PLAIN fails
// on type, both with invalid_argument. The public-only and hostless destinations fail with
// logic_error, and none of them sends anything.
TEST(DestinationTest, OnlyInSingleDestinationsAnnounce) {
  FakeHost host;
  Destination out(vector_identity("A"), Destination::OUT, Destination::SINGLE, "a", {}, &host);
  Destination plain(nullptr, Destination::IN, Destination::PLAIN, "a", {}, &host);
  Destination public_only(Identity::from_public_key(vector_identity("A")->get_public_key()),
                          Destination::IN, Destination::SINGLE, "a", {}, &host);
  Destination hostless(vector_identity("A"), Destination::IN, Destination::SINGLE, "a", {},
                       nullptr);
  EXPECT_EQ(invalid_argument_text([&] { out.announce(); }),
            "Only IN destination types can be announced");
  EXPECT_EQ(invalid_argument_text([&] { plain.announce(); }),
            "Only SINGLE destination types can be announced");
  EXPECT_THROW(public_only.announce(), std::logic_error);
  EXPECT_THROW(hostless.announce(), std::logic_error);
  EXPECT_TRUE(host.sent.empty());
}

TEST(DestinationTest, LinkSettingsAndCallbacks) {
  Destination d(vector_identity("A"), Destination::IN, Destination::SINGLE, "a", {}, nullptr);
  // Links are accepted by default. The overload with an argument sets the flag and the overload
  // without one reads it.
  EXPECT_TRUE(d.accepts_links());
  d.accepts_links(false);
  EXPECT_FALSE(d.accepts_links());
  d.accepts_links(true);
  EXPECT_TRUE(d.accepts_links());

  // The callback is a std::function that is empty until set, and setting it to nullptr empties it
  // again.
  EXPECT_FALSE(d.link_established_callback());
  int calls = 0;
  d.set_link_established_callback([&](std::shared_ptr<Link> link) {
    EXPECT_EQ(link, nullptr);
    ++calls;
  });
  d.link_established_callback()(nullptr);
  EXPECT_EQ(calls, 1);
  d.set_link_established_callback(nullptr);
  EXPECT_FALSE(d.link_established_callback());
}

// receive() decrypts the packet's data and passes the plaintext and the packet to the packet
// callback.
TEST(DestinationTest, ReceiveDecryptsAndCallsPacketCallback) {
  auto b = vector_identity("B");
  Destination in(b, Destination::IN, Destination::SINGLE, "HTTP", {"80"}, nullptr);
  Destination out(Identity::from_public_key(b->get_public_key()), Destination::OUT,
                  Destination::SINGLE, "HTTP", {"80"}, nullptr);
  std::vector<std::string> got;
  in.set_packet_callback([&](const std::string& data, const Packet& packet) {
    EXPECT_EQ(packet.destination_hash, in.hash());
    got.push_back(data);
  });
  Packet p;
  p.destination_hash = in.hash();
  p.data = out.encrypt("ping");
  // Packs the packet to fill in raw, as a received packet would have it.
  p.pack();
  EXPECT_TRUE(in.receive(p));
  EXPECT_THAT(got, ::testing::ElementsAre("ping"));

  Packet garbled = p;
  // Flipping one ciphertext bit makes decryption fail, so receive returns false and the callback
  // does not run.
  garbled.data[40] ^= 0x01;
  EXPECT_FALSE(in.receive(garbled));
  EXPECT_EQ(got.size(), 1u);

  in.set_packet_callback([](const std::string&, const Packet&) {
    throw std::runtime_error("callback fails");
  });
  // The callback's exception is caught inside receive, which still reports success because
  // decryption worked.
  EXPECT_TRUE(in.receive(p)) << "an exception from the callback is contained";
}

// The proved packet's destination hash must match a server built from the link vectors' identity,
// or the proofs would not correspond.
TEST(DestinationTest, ProofsFollowStrategyAndMatchReference) {
  const json v = load_vectors("packet_proofs_single.json");
  std::optional<Packet> proved = Packet::unpack(bytes_of(v.at("proved_packet_raw")));
  ASSERT_TRUE(proved.has_value());
  Destination server(server_identity(), Destination::IN, Destination::SINGLE, "HTTP", {"8080"},
                     nullptr);
  ASSERT_EQ(server.hash(), proved->destination_hash);
  EXPECT_TRUE(server.receive(*proved));

  // The default strategy is PROVE_NONE, so proof_for returns nothing until the strategy changes.
  EXPECT_EQ(server.proof_strategy(), Destination::PROVE_NONE);
  EXPECT_FALSE(server.proof_for(*proved).has_value());
  server.set_proof_strategy(Destination::PROVE_ALL);
  std::optional<Packet> proof = server.proof_for(*proved);
  ASSERT_TRUE(proof.has_value());
  // With PROVE_ALL, proof_for produces the implicit form. make_proof called with false produces
  // the explicit form, and both must match the vectors byte for byte.
  EXPECT_EQ(hex(proof->raw), v.at("proofs").at("implicit").at("packet_raw"));
  EXPECT_EQ(hex(Destination::make_proof(*proved, *server.identity(), false).raw),
            v.at("proofs").at("explicit").at("packet_raw"));

  // Under PROVE_APP, a proof exists only while a proof-requested callback returns true. A missing
  // callback counts as false, and so does a callback that throws.
  server.set_proof_strategy(Destination::PROVE_APP);
  EXPECT_FALSE(server.proof_for(*proved).has_value()) << "no callback: no proof";
  bool answer = false;
  server.set_proof_requested_callback([&](const Packet&) { return answer; });
  EXPECT_FALSE(server.proof_for(*proved).has_value());
  answer = true;
  EXPECT_TRUE(server.proof_for(*proved).has_value());
  EXPECT_TRUE(server.proof_requested(*proved));
  server.set_proof_requested_callback([](const Packet&) -> bool { throw std::runtime_error("x"); });
  EXPECT_FALSE(server.proof_requested(*proved)) << "a failing callback means no proof";
  // A value outside the known strategies is rejected with invalid_argument.
  EXPECT_EQ(invalid_argument_text([&] { server.set_proof_strategy(0x24); }),
            "Unsupported proof strategy");
}

// Settings change on a user thread while the I/O thread reads them and announces.
TEST(DestinationTest, SettingsAreSafeAcrossThreads) {
  FakeHost host;
  auto a = vector_identity("A");
  // d has no host, so make_announce works here where announce would throw.
  auto d = std::make_shared<Destination>(a, Destination::IN, Destination::SINGLE, "x",
                                         std::vector<std::string>{"y"}, nullptr);
  Destination out(Identity::from_public_key(a->get_public_key()), Destination::OUT,
                  Destination::SINGLE, "x", {"y"}, nullptr);
  Packet p;
  p.destination_hash = d->hash();
  p.data = out.encrypt("ping");
  std::atomic<int> delivered{0};
  // The writer replaces the callback, the app data, the link flag and the proof strategy while the
  // main thread receives, builds proofs and builds announces.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      d->accepts_links(i % 2 == 0);
      d->set_packet_callback([&](const std::string&, const Packet&) { ++delivered; });
      d->set_default_app_data(std::string(static_cast<size_t>(i % 7), 'a'));
      d->set_proof_strategy(i % 2 ? Destination::PROVE_ALL : Destination::PROVE_NONE);
    }
  });
  for (int i = 0; i < 200; ++i) {
    (void)d->accepts_links();
    // Each receive must succeed whichever settings the writer has just applied.
    EXPECT_TRUE(d->receive(p));
    (void)d->proof_for(p);
    if (i % 20 == 0) {
      // Runs every 20 iterations, so 10 announces are built while the settings change underneath
      // them.
      EXPECT_TRUE(validate_packet_is_announce(d->make_announce()));
    }
  }
  writer.join();
  // There are 200 receives and each invokes at most one callback, so delivered cannot exceed 200.
  // Receives that happen before the writer installs a callback deliver nothing.
  EXPECT_LE(delivered.load(), 200);
}

class DestinationRatchetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the process id keeps test processes that run at the same time from sharing a
    // directory, and TearDown removes whatever the tests wrote.
    dir = std::filesystem::temp_directory_path() /
          ("rns_destination_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(DestinationRatchetTest, RotatesPersistsAndDecrypts) {
  auto a = vector_identity("A");
  const std::string path = (dir / "ratchets").string();
  Destination in(a, Destination::IN, Destination::SINGLE, "HTTP", {"443"}, nullptr);
  // Ratchets are off until enable_ratchets is called, and rotating before then throws logic_error.
  EXPECT_FALSE(in.enforce_ratchets()) << "not enabled yet";
  EXPECT_THROW(in.rotate_ratchets(1000), std::logic_error);
  // Enabling creates the ratchet file at once, but no ratchet exists until the first announce.
  in.enable_ratchets(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(in.current_ratchet_public().has_value());

  Packet announce = in.make_announce();
  ASSERT_TRUE(in.current_ratchet_public().has_value());
  EXPECT_EQ(announce.flags(), 0x21);
  // The ratchet public key follows the random hash at offset 64 + 10 + 10 = 84 and is 32 bytes
  // long. The announce flags change once a ratchet is included.
  EXPECT_EQ(announce.data.substr(84, 32), *in.current_ratchet_public());
  const std::string first = *in.current_ratchet_public();
  in.make_announce();
  EXPECT_EQ(*in.current_ratchet_public(), first) << "no rotation within the interval";

  // A sender that knows the ratchet encrypts to it; the identity key alone cannot decrypt.
  const std::string sealed = a->encrypt("secret", first);
  EXPECT_EQ(in.decrypt(sealed), "secret");
  Destination plain_key(a, Destination::IN, Destination::SINGLE, "HTTP", {"443"}, nullptr);
  EXPECT_FALSE(plain_key.decrypt(sealed).has_value());

  // Reloading the file gives the same keys.
  Destination reloaded(a, Destination::IN, Destination::SINGLE, "HTTP", {"443"}, nullptr);
  // A second destination with the same identity reloads the file and gets the same ratchet,
  // including its private half.
  reloaded.enable_ratchets(path);
  EXPECT_EQ(reloaded.current_ratchet_public(), first);
  EXPECT_EQ(reloaded.decrypt(sealed), "secret");

  // Enforced: packets to the identity key are refused.
  EXPECT_TRUE(reloaded.enforce_ratchets());
  EXPECT_FALSE(reloaded.decrypt(a->encrypt("old style")).has_value());
  EXPECT_EQ(in.decrypt(a->encrypt("old style")), "old style");

  // A rotation announces the new ratchet, whose private half decrypts what is sent to it.
  in.rotate_ratchets(1e12);
  const std::string second = *in.current_ratchet_public();
  EXPECT_NE(second, first);
  EXPECT_EQ(in.make_announce().data.substr(84, 32), second);
  EXPECT_EQ(in.decrypt(a->encrypt("newer", second)), "newer");
}

// Writes the vector's bytes to disk and loads them. The scoped blocks close each ofstream so its
// bytes are flushed before enable_ratchets reads the file.
TEST_F(DestinationRatchetTest, ReadsReferenceRatchetFileAndRefusesForeignOne) {
  const json v = load_vectors("announce.json").at("destination_ratchet_file");
  const std::string path = (dir / "reference").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes_of(v.at("bytes"));
  }
  Destination in(vector_identity("A"), Destination::IN, Destination::SINGLE, "HTTP", {"443"},
                 nullptr);
  in.enable_ratchets(path);
  // The current ratchet public key is derived from the first entry of the file's inner list.
  EXPECT_EQ(in.current_ratchet_public(),
            Identity::ratchet_public_bytes(bytes_of(v.at("inner_list").at(0))));

  Destination other(vector_identity("B"), Destination::IN, Destination::SINGLE, "HTTP", {"443"},
                    nullptr);
  // B fails to load a file that A's identity produced and throws runtime_error. Bytes that do not
  // parse also throw runtime_error.
  EXPECT_THROW(other.enable_ratchets(path), std::runtime_error) << "signed by A, not B";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "not msgpack";
  }
  EXPECT_THROW(in.enable_ratchets(path), std::runtime_error);
}

}  // namespace
}  // namespace rns
