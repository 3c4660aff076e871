#include "rns/link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/buffer.h"
#include "rns/channel.h"
#include "rns/clock.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/executor.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/log.h"
#include "rns/packet.h"
#include "rns/receipt.h"
#include "rns/reticulum.h"
#include "rns/testing/channel_fakes.h"
#include "rns/testing/log_capture.h"
#include "rns/testing/stacks.h"
#include "rns/testing/threads.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using testing::bytes_of;
using testing::load_vectors;

// A LinkHost in memory: records what links send, queues posted tasks until run_tasks(), keeps
// a settable clock and hands out scripted random bytes (OS random ones once the script ends).
class FakeHost : public LinkHost {
 public:
  void send_link_packet(const std::shared_ptr<Link>&, Packet packet) override {
    MutexLock lock(_mutex);
    _sent.push_back(std::move(packet));
  }
  void post(const std::shared_ptr<Link>&, std::function<void()> task) override {
    MutexLock lock(_mutex);
    _tasks.push_back(std::move(task));
  }
  void register_link(const std::shared_ptr<Link>& link) override {
    MutexLock lock(_mutex);
    _links[link->link_id()] = link;
  }
  void deregister_link(const std::shared_ptr<Link>& link) override {
    MutexLock lock(_mutex);
    _links.erase(link->link_id());
    ++deregistered;
  }
  double now() const override { return clock; }
  LinkPathInfo path_info(std::string_view) const override { return path; }
  std::string random_bytes(size_t n) override {
    if (script.empty()) return crypto::random_bytes(n);
    std::string bytes = script.front();
    script.pop_front();
    EXPECT_EQ(bytes.size(), n);
    return bytes;
  }

  // Runs posted tasks (also those they post) in order; returns how many ran.
  size_t run_tasks() {
    size_t count = 0;
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(_mutex);
        if (_tasks.empty()) return count;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      task();
      ++count;
    }
  }
  std::vector<Packet> take_sent() {
    MutexLock lock(_mutex);
    return std::exchange(_sent, {});
  }
  std::shared_ptr<Link> find(const std::string& link_id) {
    MutexLock lock(_mutex);
    auto it = _links.find(link_id);
    return it == _links.end() ? nullptr : it->second;
  }

  double clock = 1000.0;
  LinkPathInfo path;
  std::deque<std::string> script;
  int deregistered = 0;

 private:
  Mutex _mutex;  // guards the recordings below
  std::vector<Packet> _sent GUARDED_BY(_mutex);
  std::deque<std::function<void()>> _tasks GUARDED_BY(_mutex);
  std::map<std::string, std::shared_ptr<Link>> _links GUARDED_BY(_mutex);
};

// What a receiving Transport does to a packet before handing it over.
Packet over_the_wire(const Packet& sent) {
  std::optional<Packet> received = Packet::unpack(sent.raw);
  EXPECT_TRUE(received);
  received->hops += 1;
  return *received;
}

// A keepalive reply on `link` as it arrives from the peer.
Packet keepalive_reply(const Link& link) {
  return over_the_wire(
      Packet::unpack(std::string("\x0c\x00", 2) + link.link_id() + "\xfa\xfe").value());
}

// The server identity and HTTP.8080 destinations of link_handshake.json, and two fake hosts
// wired back to back: `client` runs initiators, `server` the responder for `in`.
struct Wire {
  Wire() {
    auto vectors = load_vectors("link_handshake.json");
    server_identity = Identity::from_private_key(
        bytes_of(vectors["identity"]["server_identity_private_key"]));
    in = Destination::create(server_identity, Destination::IN, Destination::SINGLE, "HTTP",
                             {"8080"}, nullptr);
    out = std::make_shared<Destination>(
        Identity::from_public_key(server_identity->get_public_key()), Destination::OUT,
        Destination::SINGLE, "HTTP", std::vector<std::string>{"8080"}, nullptr);
  }

  // Hands every packet `from` sent to the other side; packets for links the receiver does not
  // know are dropped, as Transport drops them. Returns how many were delivered.
  size_t deliver(FakeHost& from) {
    FakeHost& to = &from == &client ? server : client;
    size_t delivered = 0;
    for (const Packet& sent : from.take_sent()) {
      Packet packet = over_the_wire(sent);
      if (packet.packet_type == Packet::LINKREQUEST) {
        if (Link::validate_request(in, packet, to.clock, nullptr, &to)) ++delivered;
      } else if (std::shared_ptr<Link> link = to.find(packet.destination_hash)) {
        link->receive(packet, to.clock);
        ++delivered;
      } else {
        ++dropped;
      }
    }
    return delivered;
  }

  // Delivers and runs tasks on both sides until nothing moves.
  void settle() {
    for (int round = 0; round < 100; ++round) {
      size_t moved = deliver(client) + deliver(server) + client.run_tasks() + server.run_tasks();
      if (moved == 0) return;
    }
    FAIL() << "links kept talking";
  }

  std::shared_ptr<Link> establish() {
    auto link = Link::create(out, {}, {}, &client);
    settle();
    EXPECT_EQ(link->status(), Link::ACTIVE);
    return link;
  }

  std::shared_ptr<Identity> server_identity;
  std::shared_ptr<Destination> in;
  std::shared_ptr<Destination> out;
  FakeHost client;
  FakeHost server;
  int dropped = 0;
};

// --- Vectors ---

TEST(LinkTest, SignallingBytesAndMduMatchReference) {
  auto vectors = load_vectors("link_mtu_mdu.json");
  for (const auto& row : vectors["signalling"]) {
    size_t mtu = row["mtu"].get<size_t>();
    std::string bytes = Link::signalling_bytes(mtu, row["mode"].get<uint8_t>());
    EXPECT_EQ(hex(bytes), row["bytes"].get<std::string>());
    EXPECT_EQ(Link::mtu_from_signalling(bytes), mtu);
    EXPECT_EQ(Link::mode_from_signalling(bytes), Link::MODE_AES256_CBC);
  }
  for (const auto& [mode, outcome] : vectors["mode_acceptance_for_signalling"].items()) {
    uint8_t value = static_cast<uint8_t>(std::stoi(mode));
    if (outcome == "accepted") {
      EXPECT_NO_THROW(Link::signalling_bytes(500, value));
      continue;
    }
    try {
      Link::signalling_bytes(500, value);
      ADD_FAILURE() << "mode " << mode << " accepted";
    } catch (const std::invalid_argument& e) {
      // The reference raises TypeError with this text.
      EXPECT_EQ("TypeError: " + std::string(e.what()), outcome.get<std::string>());
    }
  }
  for (const auto& row : vectors["rows"]) {
    EXPECT_EQ(Link::mdu_for_mtu(row["link_mtu"].get<size_t>()), row["link_mdu"].get<size_t>());
  }
  EXPECT_EQ(Link::MDU, vectors["Link.MDU_class_constant"].get<size_t>());
}

// What a hop does to the MTU a link request signals, and the MTU a link takes from it.
TEST(LinkTest, ClampsAndReadsSignalledMtu) {
  auto bytes = [](size_t mtu) { return Link::signalling_bytes(mtu, Link::MODE_AES256_CBC); };
  struct Case {
    const char* what;
    std::string signalling;
    std::optional<size_t> ceiling;
    std::string expected;
  };
  const Case cases[] = {
      {"no MTU signalled: kept", bytes(0), 1064, bytes(0)},
      {"no MTU signalled, no ceiling: kept", bytes(0), std::nullopt, bytes(0)},
      {"within the ceiling: kept", bytes(8192), 8192, bytes(8192)},
      {"above the ceiling: lowered to it", bytes(8192), 1064, bytes(1064)},
      {"no ceiling: removed", bytes(8192), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Link::clamp_signalling(c.signalling, c.ceiling), c.expected);
  }
  // A mode that is not enabled passes unchanged, but cannot be lowered.
  const std::string aes128(unhex("002000"));
  EXPECT_EQ(Link::clamp_signalling(aes128, 8192), aes128);
  EXPECT_THROW(Link::clamp_signalling(aes128, 1064), std::invalid_argument);

  EXPECT_EQ(Link::link_mtu_of(""), Packet::MTU);
  EXPECT_EQ(Link::link_mtu_of(bytes(0)), Packet::MTU);
  EXPECT_EQ(Link::link_mtu_of(bytes(300)), Packet::MTU);
  EXPECT_EQ(Link::link_mtu_of(bytes(8192)), 8192u);
}

TEST(LinkTest, LinkIdIgnoresSignallingHopsAndTransportHeader) {
  auto vectors = load_vectors("link_id.json");
  std::string expected = bytes_of(vectors["cases"][0]["link_id"]);
  for (const auto& entry : vectors["cases"]) {
    std::optional<Packet> request = Packet::unpack(bytes_of(entry["packet_raw"]));
    ASSERT_TRUE(request);
    // Also the reference's quirk case: this stack always leaves the signalling bytes out,
    // so its responder agrees with the initiator where the reference's would not.
    EXPECT_EQ(Link::link_id_from_lr_packet(*request), expected) << entry["name"];
  }
  std::optional<Packet> stripped = Packet::unpack(bytes_of(vectors["cases"][0]["packet_raw"]));
  stripped->data.resize(Link::ECPUBSIZE);  // Transport cut the data, raw still has them
  EXPECT_EQ(Link::link_id_from_lr_packet(*stripped), expected);
}

// Replays each reference handshake with its keys and checks every packet byte for byte.
TEST(LinkTest, HandshakeMatchesReferenceVectors) {
  auto vectors = load_vectors("link_handshake.json");
  for (const auto& hs : vectors["handshakes"]) {
    SCOPED_TRACE(hs["tag"].get<std::string>());
    Wire wire;
    wire.client.clock = 0.0;  // so that the measured RTT is exactly the reference's value
    if (!hs["next_hop_hw_mtu_used_by_initiator"].is_null()) {
      wire.client.path.next_hop_hw_mtu = hs["next_hop_hw_mtu_used_by_initiator"].get<size_t>();
    }
    wire.client.script = {bytes_of(hs["initiator_ephemeral_x25519_private"]),
                          bytes_of(hs["initiator_ephemeral_ed25519_private_seed"])};
    wire.server.script = {bytes_of(hs["responder_ephemeral_x25519_private"])};

    int initiator_established = 0;
    std::shared_ptr<Link> responder;
    wire.in->set_link_established_callback([&](std::shared_ptr<Link> link) { responder = link; });
    auto initiator = Link::create(
        wire.out, [&](const std::shared_ptr<Link>&) { ++initiator_established; }, {},
        &wire.client);
    EXPECT_EQ(hex(initiator->link_id()), hs["link_request"]["link_id"].get<std::string>());
    EXPECT_EQ(initiator->status(), Link::PENDING);
    EXPECT_EQ(initiator->str(), hs["states"]["str_link"].get<std::string>());

    std::vector<Packet> request = wire.client.take_sent();
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(hex(request[0].raw), hs["link_request"]["packet_raw"].get<std::string>());

    auto server_link =
        Link::validate_request(wire.in, over_the_wire(request[0]), 50.0, nullptr, &wire.server);
    ASSERT_TRUE(server_link);
    EXPECT_EQ(server_link->status(), hs["states"]["responder_after_lrproof_sent"].get<int>());
    EXPECT_EQ(server_link->establishment_timeout(),
              hs["states"]["responder_establishment_timeout_s"].get<double>());
    EXPECT_EQ(hex(server_link->TEST_derived_key()),
              hs["key_derivation"]["derived_key"].get<std::string>());
    std::vector<Packet> proof = wire.server.take_sent();
    ASSERT_EQ(proof.size(), 1u);
    EXPECT_EQ(hex(proof[0].raw), hs["lrproof"]["packet_raw"].get<std::string>());

    // The proof arrives rtt_value seconds after the request; the RTT packet's IV comes from
    // the reference's packet.
    double rtt = hs["rtt_packet"]["rtt_value"].get<double>();
    std::string rtt_raw = bytes_of(hs["rtt_packet"]["packet_raw"]);
    wire.client.clock = rtt;
    wire.client.script = {rtt_raw.substr(Packet::HEADER_MINSIZE, 16)};
    initiator->receive(over_the_wire(proof[0]), wire.client.clock);
    EXPECT_EQ(initiator->status(), hs["states"]["initiator_after_lrproof"].get<int>());
    EXPECT_EQ(initiator->TEST_derived_key(), server_link->TEST_derived_key());
    EXPECT_EQ(initiator->rtt(), rtt);
    EXPECT_EQ(initiator->mtu(), hs["states"]["initiator_mtu"].get<size_t>());
    EXPECT_EQ(initiator->mdu(), hs["states"]["initiator_mdu"].get<size_t>());
    EXPECT_EQ(initiator->keepalive(), hs["states"]["initiator_keepalive_s"].get<double>());
    EXPECT_EQ(initiator->stale_time(), hs["states"]["initiator_stale_time_s"].get<double>());
    std::vector<Packet> rtt_packet = wire.client.take_sent();
    ASSERT_EQ(rtt_packet.size(), 1u);
    EXPECT_EQ(rtt_packet[0].raw, rtt_raw);
    EXPECT_EQ(initiator_established, 0);  // posted, not run inline
    wire.client.run_tasks();
    EXPECT_EQ(initiator_established, 1);

    server_link->receive(over_the_wire(rtt_packet[0]), 50.0);
    EXPECT_EQ(server_link->status(), hs["states"]["responder_after_rtt"].get<int>());
    EXPECT_EQ(server_link->rtt(), rtt);  // its own measurement (0) is smaller
    EXPECT_EQ(server_link->mtu(), hs["states"]["responder_mtu"].get<size_t>());
    EXPECT_EQ(server_link->mdu(), hs["states"]["responder_mdu"].get<size_t>());
    EXPECT_EQ(responder, nullptr);
    wire.server.run_tasks();
    EXPECT_EQ(responder, server_link);
  }
}

// The mtu8192 link of link_handshake.json, established with its keys, at `rtt` seconds.
struct VectorLink {
  explicit VectorLink(double rtt = 0.001, std::string rtt_iv = std::string(16, '\x33')) {
    auto vectors = load_vectors("link_handshake.json");
    const auto& hs = vectors["handshakes"][1];
    wire.client.clock = 0.0;
    wire.client.path.next_hop_hw_mtu = 8192;
    wire.client.script = {bytes_of(hs["initiator_ephemeral_x25519_private"]),
                          bytes_of(hs["initiator_ephemeral_ed25519_private_seed"])};
    wire.server.script = {bytes_of(hs["responder_ephemeral_x25519_private"])};
    wire.in->set_link_established_callback([this](std::shared_ptr<Link> link) { responder = link; });
    initiator = Link::create(wire.out, {}, {}, &wire.client);
    wire.server.clock = 0.0;
    wire.deliver(wire.client);
    responder = wire.server.find(initiator->link_id());
    wire.client.clock = rtt;
    wire.client.script = {rtt_iv};
    wire.deliver(wire.server);
    rtt_packet = wire.client.take_sent().at(0);
    wire.server.clock = rtt;
    wire.server.find(initiator->link_id())->receive(over_the_wire(rtt_packet), rtt);
    wire.client.run_tasks();
    wire.server.run_tasks();
  }
  Wire wire;
  std::shared_ptr<Link> initiator;
  std::shared_ptr<Link> responder;
  Packet rtt_packet;
};

TEST(LinkTest, RttPacketMatchesReference) {
  auto vectors = load_vectors("rtt_packet.json");
  VectorLink link(vectors["rtt_seconds"].get<double>(), bytes_of(vectors["iv"]));
  EXPECT_EQ(hex(link.initiator->TEST_derived_key()), vectors["derived_key"].get<std::string>());
  EXPECT_EQ(hex(link.rtt_packet.raw), vectors["packet_raw"].get<std::string>());
  EXPECT_EQ(link.responder->rtt(), vectors["rtt_seconds"].get<double>());
}

TEST(LinkTest, KeepaliveAndLinkCloseMatchReference) {
  auto vectors = load_vectors("link_control_packets.json");
  VectorLink link;
  int closed_initiator = 0, closed_responder = 0;
  link.initiator->set_link_closed_callback([&](const std::shared_ptr<Link>&) { ++closed_initiator; });
  link.responder->set_link_closed_callback([&](const std::shared_ptr<Link>&) { ++closed_responder; });

  // Nothing is due before the keepalive interval (5 s at this RTT) has passed.
  link.wire.client.clock = 4.0;
  link.initiator->tick(4.0);
  EXPECT_TRUE(link.wire.client.take_sent().empty());
  link.wire.client.clock = 5.01;
  link.initiator->tick(5.01);
  std::vector<Packet> request = link.wire.client.take_sent();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(hex(request[0].raw), vectors["keepalive_request"]["packet_raw"].get<std::string>());
  link.initiator->tick(5.02);  // not repeated within the interval
  EXPECT_TRUE(link.wire.client.take_sent().empty());

  // The responder answers only when it has sent nothing for its keepalive interval.
  link.wire.server.clock = 5.02;
  link.responder->receive(over_the_wire(request[0]), 5.02);
  std::vector<Packet> reply = link.wire.server.take_sent();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(hex(reply[0].raw), vectors["keepalive_reply"]["packet_raw"].get<std::string>());
  link.responder->receive(over_the_wire(request[0]), 5.03);
  EXPECT_TRUE(link.wire.server.take_sent().empty());
  // The initiator ignores a keepalive request entirely (not even counted as inbound).
  double last_inbound = link.initiator->last_inbound();
  link.initiator->receive(over_the_wire(request[0]), 5.04);
  EXPECT_EQ(link.initiator->last_inbound(), last_inbound);
  link.initiator->receive(over_the_wire(reply[0]), 5.05);
  EXPECT_EQ(link.initiator->last_inbound(), 5.05);

  link.wire.client.script = {bytes_of(vectors["linkclose"]["iv"])};
  link.initiator->teardown();
  std::vector<Packet> close = link.wire.client.take_sent();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(hex(close[0].raw), vectors["linkclose"]["packet_raw"].get<std::string>());
  EXPECT_EQ(link.initiator->status(), Link::CLOSED);
  EXPECT_EQ(link.initiator->teardown_reason(), Link::INITIATOR_CLOSED);
  EXPECT_EQ(link.initiator->TEST_derived_key(), "");  // keys erased
  link.responder->receive(over_the_wire(close[0]), 6.0);
  EXPECT_EQ(link.responder->status(), Link::CLOSED);
  EXPECT_EQ(link.responder->teardown_reason(), Link::INITIATOR_CLOSED);
  EXPECT_TRUE(link.wire.server.take_sent().empty());  // no reply to a LINKCLOSE
  link.wire.client.run_tasks();
  link.wire.server.run_tasks();
  EXPECT_EQ(closed_initiator, 1);
  EXPECT_EQ(closed_responder, 1);
  EXPECT_EQ(link.wire.client.deregistered, 1);
  EXPECT_EQ(link.wire.server.deregistered, 1);
  link.initiator->teardown();  // already closed: nothing
  EXPECT_TRUE(link.wire.client.take_sent().empty());
}

TEST(LinkTest, DataPacketsAndTheirProofsMatchReference) {
  auto vectors = load_vectors("link_packet_encrypted.json");
  VectorLink link;
  link.wire.in->set_proof_strategy(Destination::PROVE_ALL);
  link.wire.out->set_proof_strategy(Destination::PROVE_ALL);
  std::vector<std::string> initiator_got, responder_got;
  link.initiator->set_packet_callback(
      [&](const std::string& text, const Packet&) { initiator_got.push_back(text); });
  link.responder->set_packet_callback(
      [&](const std::string& text, const Packet&) { responder_got.push_back(text); });

  struct Side {
    std::shared_ptr<Link> sender, receiver;
    FakeHost &sender_host, &receiver_host;
  };
  Side sides[] = {{link.initiator, link.responder, link.wire.client, link.wire.server},
                  {link.responder, link.initiator, link.wire.server, link.wire.client}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& entry = vectors["packets"][i];
    Side& side = sides[i];
    side.sender_host.script = {bytes_of(entry["iv"])};
    int delivered = 0;
    auto receipt = side.sender->send_packet(bytes_of(entry["plaintext"]));
    ASSERT_TRUE(receipt);
    receipt->set_delivery_callback([&](PacketReceipt&) { ++delivered; });
    EXPECT_EQ(receipt->timeout(), std::max(link.initiator->rtt() * 6, 0.005));
    std::vector<Packet> sent = side.sender_host.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].raw), entry["packet_raw"].get<std::string>());
    EXPECT_EQ(hex(receipt->hash()), entry["packet_hash_full"].get<std::string>());

    side.receiver->receive(over_the_wire(sent[0]), 2.0);
    side.receiver_host.run_tasks();  // proven where the packet callback gets it
    std::vector<Packet> proof = side.receiver_host.take_sent();
    ASSERT_EQ(proof.size(), 1u);
    EXPECT_EQ(hex(proof[0].raw), entry["proof"]["packet_raw"].get<std::string>());

    Packet forged = over_the_wire(proof[0]);
    forged.data[40] ^= 1;
    side.sender->receive(forged, 2.1);
    EXPECT_EQ(receipt->status(), PacketReceipt::SENT);
    side.sender->receive(over_the_wire(proof[0]), 2.1);
    EXPECT_EQ(receipt->status(), PacketReceipt::DELIVERED);
    EXPECT_EQ(delivered, 1);
    side.sender->receive(over_the_wire(proof[0]), 2.2);  // a repeated proof changes nothing
    EXPECT_EQ(delivered, 1);
  }
  link.wire.client.run_tasks();
  link.wire.server.run_tasks();
  EXPECT_EQ(responder_got, std::vector<std::string>{"Hello, link!"});
  EXPECT_EQ(initiator_got, std::vector<std::string>{"Hello back!"});
}

TEST(LinkTest, ProofsOfSinglePacketsMatchReference) {
  auto vectors = load_vectors("packet_proofs_single.json");
  auto handshake = load_vectors("link_handshake.json");
  auto identity = Identity::from_private_key(
      bytes_of(handshake["identity"]["server_identity_private_key"]));
  auto signer = crypto::Ed25519PublicKey::from_public_bytes(identity->get_public_key().substr(32));
  std::optional<Packet> proved = Packet::unpack(bytes_of(vectors["proved_packet_raw"]));
  ASSERT_TRUE(proved);
  EXPECT_EQ(hex(proved->packet_hash()), vectors["proved_packet_hash_full"].get<std::string>());
  std::string signature = identity->sign(proved->packet_hash());

  for (bool implicit : {true, false}) {
    const auto& expected = vectors["proofs"][implicit ? "implicit" : "explicit"];
    Packet proof = make_single_proof_packet(*proved, signature, implicit);
    EXPECT_EQ(hex(proof.raw), expected["packet_raw"].get<std::string>());

    PacketReceipt receipt(proved->packet_hash(), 10.0, 5.0);
    EXPECT_EQ(hex(receipt.truncated_hash()), vectors["proof_destination_hash"].get<std::string>());
    std::string forged = proof.data;
    forged[forged.size() - 1] ^= 1;
    EXPECT_FALSE(receipt.validate_proof(forged, signer, 11.0));
    EXPECT_FALSE(receipt.validate_proof(proof.data + "x", signer, 11.0));  // wrong length
    EXPECT_TRUE(receipt.validate_proof(bytes_of(expected["data"]), signer, 11.0));
    EXPECT_EQ(receipt.status(), PacketReceipt::DELIVERED);
    EXPECT_EQ(receipt.get_rtt(), 1.0);
  }
}

// Channel and Buffer traffic over the mtu8192 vector link, every packet and every proof byte
// for byte (both sides' signing keys are known here).
TEST(LinkTest, ChannelSessionAndProofsMatchReference) {
  auto session = load_vectors("live_channel_buffer_session.json");
  const auto& packets = session["packets"];
  VectorLink link;
  ASSERT_EQ(hex(link.initiator->TEST_derived_key()), session["derived_key"].get<std::string>());
  std::vector<size_t> counts;
  auto responder_channel = link.responder->get_channel();
  auto reader = Buffer::create_reader(0, responder_channel, [&](size_t n) { counts.push_back(n); });
  auto initiator_channel = link.initiator->get_channel();
  auto initiator_reader = Buffer::create_reader(0, initiator_channel);

  // Each packet: who sends it, what, and (for channel packets) its IV.
  auto expect_sent = [&](FakeHost& host, size_t index) {
    std::vector<Packet> sent = host.take_sent();
    ASSERT_EQ(sent.size(), 1u) << "packet " << index;
    EXPECT_EQ(hex(sent[0].raw), packets[index]["packet_raw"].get<std::string>())
        << "packet " << index;
  };
  auto deliver = [&](const std::shared_ptr<Link>& to, size_t index) {
    to->receive(over_the_wire(Packet::unpack(bytes_of(packets[index]["packet_raw"])).value()),
                2.0);
    // A channel packet is proven on the executor, once the channel took it.
    (to == link.responder ? link.wire.server : link.wire.client).run_tasks();
  };
  std::string request = session["responder_read"].get<std::string>();
  std::string response = session["initiator_read"].get<std::string>();

  link.wire.client.script = {bytes_of(packets[0]["decoded"]["iv"])};
  initiator_channel->send(StreamDataMessage(0, request, false, false));
  expect_sent(link.wire.client, 0);
  deliver(link.responder, 0);
  expect_sent(link.wire.server, 1);
  link.wire.client.script = {bytes_of(packets[2]["decoded"]["iv"])};
  initiator_channel->send(StreamDataMessage(0, "", true, false));
  expect_sent(link.wire.client, 2);
  deliver(link.responder, 2);
  expect_sent(link.wire.server, 3);
  link.wire.server.run_tasks();
  EXPECT_EQ(reader->read(1000), request);
  EXPECT_TRUE(reader->at_eof());
  EXPECT_FALSE(counts.empty());

  deliver(link.initiator, 1);
  deliver(link.initiator, 3);
  EXPECT_EQ(initiator_channel->TEST_tx_ring_size(), 0u);
  Channel::WindowState window = initiator_channel->TEST_window();
  EXPECT_EQ(window.window, session["channel_state_initiator"]["window"].get<int>());
  EXPECT_EQ(window.window_max, session["channel_state_initiator"]["window_max"].get<int>());

  link.wire.server.script = {bytes_of(packets[4]["decoded"]["iv"])};
  responder_channel->send(StreamDataMessage(0, response, false, false));
  expect_sent(link.wire.server, 4);
  deliver(link.initiator, 4);
  expect_sent(link.wire.client, 5);
  link.wire.client.run_tasks();
  EXPECT_EQ(initiator_reader->read(1000), response);
  deliver(link.responder, 5);
  EXPECT_EQ(responder_channel->TEST_tx_ring_size(), 0u);

  link.wire.client.script = {bytes_of(packets[6]["decoded"]["iv"])};
  link.initiator->teardown();
  expect_sent(link.wire.client, 6);
  deliver(link.responder, 6);
  EXPECT_EQ(link.initiator->teardown_reason(), session["initiator_teardown_reason"].get<int>());
  EXPECT_EQ(link.responder->teardown_reason(), session["responder_teardown_reason"].get<int>());
  EXPECT_TRUE(responder_channel->is_closed());
  EXPECT_TRUE(initiator_channel->is_closed());
}

// The link layer of the two-process reference transcript (HTTP over stream 0): replayed with
// the link key it records. The link request's keys are not known, so both links start from
// the derived key; every frame one of them sends must equal the reference's frame, and every
// reference frame must be accepted (proofs validated against the receipts of our frames).
TEST(LinkTest, TranscriptLinkLayerReplays) {
  auto transcript = load_vectors("transcript_http_stream0.json");
  const auto& frames = transcript["frames"];
  auto frame = [&](int i) { return bytes_of(frames[i]["packet_raw"]); };
  auto received = [&](int i) {
    std::optional<Packet> packet = Packet::unpack(frame(i));
    EXPECT_TRUE(packet);
    packet->hops += 1;
    return *packet;
  };
  auto iv = [&](int i) { return bytes_of(frames[i]["decoded"]["iv"]); };
  const double t0 = 1797268222.8417;
  auto tx = [&](int i) { return t0 + frames[i]["t_tx_rel_s"].get<double>(); };
  auto rx = [&](int i) { return t0 + frames[i]["t_rx_rel_s"].get<double>(); };

  std::optional<Packet> request = Packet::unpack(frame(3));
  ASSERT_TRUE(request);
  std::string link_id = Link::link_id_from_lr_packet(*request);
  EXPECT_EQ(hex(link_id), frames[3]["decoded"]["link_id"].get<std::string>());
  std::string key = bytes_of(transcript["link_keys"][hex(link_id)]);
  std::string server_signing =
      bytes_of(frames[2]["decoded"]["identity_public_key"]).substr(Link::KEYSIZE);
  std::string client_signing = bytes_of(frames[3]["decoded"]["initiator_ed25519_pub"]);
  double rtt = transcript["client_result"]["link_rtt"].get<double>();

  FakeHost client_host, server_host;
  client_host.clock = rx(4);
  auto client = Link::TEST_replay(true, link_id, key, std::nullopt, server_signing, 8192, rtt,
                                  rx(4), &client_host);
  auto server = Link::TEST_replay(false, link_id, key, std::nullopt, client_signing, 8192, 0,
                                  tx(4), &server_host);
  EXPECT_EQ(client->str(), transcript["client_result"]["link_str"].get<std::string>());
  std::vector<std::string> closed;
  client->set_link_closed_callback([&](const std::shared_ptr<Link>& l) {
    closed.push_back("client " + std::to_string(l->teardown_reason()));
  });
  server->set_link_closed_callback([&](const std::shared_ptr<Link>& l) {
    closed.push_back("server " + std::to_string(l->teardown_reason()));
  });

  // #5: the RTT packet activates the server with the client's (larger) RTT.
  server->receive(received(5), rx(5));
  EXPECT_EQ(server->status(), Link::ACTIVE);
  EXPECT_EQ(server->rtt(), transcript["server_result"]["link_rtt"].get<double>());
  EXPECT_EQ(server->mtu(), 8192u);
  EXPECT_EQ(server->keepalive(), 5);

  std::string request_text = transcript["server_result"]["request_received"].get<std::string>();
  std::string response_text = transcript["client_result"]["response"].get<std::string>();
  std::string server_got, client_got;
  auto server_channel = server->get_channel();
  auto server_reader = Buffer::create_reader(0, server_channel);
  auto client_channel = client->get_channel();
  auto client_reader = Buffer::create_reader(0, client_channel);

  // #6, #7: the request and the writer's EOF.
  client_host.clock = tx(6);
  client_host.script = {iv(6)};
  client_channel->send(StreamDataMessage(0, request_text, false, false));
  client_host.clock = tx(7);
  client_host.script = {iv(7)};
  client_channel->send(StreamDataMessage(0, "", true, false));
  std::vector<Packet> sent = client_host.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw, frame(6));
  EXPECT_EQ(sent[1].raw, frame(7));
  server->receive(received(6), rx(6));
  server->receive(received(7), rx(7));
  server_host.run_tasks();
  EXPECT_EQ(server_reader->read(1000), request_text);
  EXPECT_TRUE(server_reader->at_eof());
  EXPECT_TRUE(server_host.take_sent().empty());  // its signing key is not in the transcript

  // #8 proves #6; #9 the response; #10 proves #9; #11 proves #7.
  client->receive(received(8), rx(8));
  EXPECT_EQ(client_channel->TEST_tx_ring_size(), 1u);
  server_host.clock = tx(9);
  server_host.script = {iv(9)};
  server_channel->send(StreamDataMessage(0, response_text, false, false));
  sent = server_host.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw, frame(9));
  client->receive(received(9), rx(9));
  client_host.run_tasks();
  EXPECT_EQ(client_reader->read(1000), response_text);
  server->receive(received(10), rx(10));
  EXPECT_EQ(server_channel->TEST_tx_ring_size(), 0u);
  client->receive(received(11), rx(11));
  EXPECT_EQ(client_channel->TEST_tx_ring_size(), 0u);

  // #12..#15: keepalive request / reply pairs about 5 s apart.
  for (int i : {12, 14}) {
    client->tick(tx(i) - 0.01);
    EXPECT_TRUE(client_host.take_sent().empty()) << "early keepalive before frame " << i;
    client_host.clock = tx(i);
    client->tick(tx(i));
    sent = client_host.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].raw, frame(i));
    server_host.clock = rx(i);
    server->tick(rx(i));
    server->receive(received(i), rx(i));
    sent = server_host.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].raw, frame(i + 1));
    client->receive(received(i + 1), rx(i + 1));
    EXPECT_EQ(client->status(), Link::ACTIVE);
    EXPECT_EQ(server->status(), Link::ACTIVE);
  }

  // #16: the client tears the link down.
  client_host.clock = tx(16);
  client_host.script = {iv(16)};
  client->teardown();
  sent = client_host.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw, frame(16));
  server->receive(received(16), rx(16));
  client_host.run_tasks();
  server_host.run_tasks();
  EXPECT_EQ(closed, (std::vector<std::string>{"client 2", "server 2"}));
}

// --- Receipts ---

TEST(PacketReceiptTest, ConcludesOnceAndRunsLateCallbacks) {
  PacketReceipt receipt(std::string(32, 'h'), 100.0, 2.0);
  int timeouts = 0;
  receipt.set_timeout_callback([&](PacketReceipt& r) {
    ++timeouts;
    EXPECT_EQ(r.status(), PacketReceipt::FAILED);
  });
  EXPECT_FALSE(receipt.check_timeout(101.0));
  receipt.set_timeout(0.5);
  EXPECT_TRUE(receipt.check_timeout(101.0));
  EXPECT_FALSE(receipt.check_timeout(102.0));
  EXPECT_FALSE(receipt.cull(102.0));
  EXPECT_EQ(timeouts, 1);
  // Set after the conclusion: runs at once.
  receipt.set_timeout_callback([&](PacketReceipt&) { ++timeouts; });
  EXPECT_EQ(timeouts, 2);
  EXPECT_THROW(PacketReceipt("short", 0, 0), std::invalid_argument);
}

// --- Behaviour between two links in memory ---

TEST(LinkTest, HandshakeWithFreshKeysRunsBothEstablishedCallbacks) {
  Wire wire;
  std::vector<std::string> events;
  wire.in->set_link_established_callback([&](std::shared_ptr<Link> link) {
    events.push_back("responder");
    EXPECT_EQ(link->status(), Link::ACTIVE);
  });
  auto link = Link::create(
      wire.out, [&](const std::shared_ptr<Link>&) { events.push_back("initiator"); }, {},
      &wire.client);
  wire.settle();
  EXPECT_EQ(events, (std::vector<std::string>{"initiator", "responder"}));
  auto responder = wire.server.find(link->link_id());
  ASSERT_TRUE(responder);
  EXPECT_EQ(link->TEST_derived_key(), responder->TEST_derived_key());
  EXPECT_EQ(link->TEST_derived_key().size(), 64u);
  EXPECT_EQ(link->mtu(), 500u);  // no MTU discovery on this path
  EXPECT_EQ(link->get_remote_identity()->hash(), wire.server_identity->hash());
  EXPECT_EQ(responder->get_remote_identity(), nullptr);
  EXPECT_TRUE(link->initiator());
  EXPECT_FALSE(responder->initiator());
}

TEST(LinkTest, ForgedProofsAreRejectedAndTheRealOneStillAccepted) {
  Wire wire;
  auto link = Link::create(wire.out, {}, {}, &wire.client);
  auto request = wire.client.take_sent().at(0);
  ASSERT_TRUE(Link::validate_request(wire.in, over_the_wire(request), 0, nullptr, &wire.server));
  Packet proof = over_the_wire(wire.server.take_sent().at(0));

  // A proof signed by another identity, for our link id and with a fresh key.
  Identity impostor;
  Packet forged = proof;
  std::string signalling = proof.data.substr(96);
  std::string key = crypto::X25519PrivateKey::generate().public_key().public_bytes();
  forged.data = impostor.sign(link->link_id() + key + impostor.get_public_key().substr(32) +
                              signalling) +
                key + signalling;
  Packet flipped = proof;
  flipped.data[3] ^= 0x40;
  Packet wrong_mtu = proof;  // the signature covers the signalling bytes
  wrong_mtu.data[98] ^= 1;
  Packet short_proof = proof;
  short_proof.data.resize(80);
  for (const Packet& bad : {forged, flipped, wrong_mtu, short_proof}) {
    link->receive(bad, wire.client.clock);
    EXPECT_EQ(link->status(), Link::PENDING);
    EXPECT_TRUE(wire.client.take_sent().empty());
  }
  link->receive(proof, wire.client.clock);
  EXPECT_EQ(link->status(), Link::ACTIVE);
}

TEST(LinkTest, RefusedRequestsGetNoAnswer) {
  Wire wire;
  Link::create(wire.out, {}, {}, &wire.client);
  Packet request = over_the_wire(wire.client.take_sent().at(0));

  Packet mode0 = request;
  mode0.data[64] = static_cast<char>(mode0.data[64] & 0x1F);  // AES_128_CBC: not enabled
  Packet truncated = request;
  truncated.data.resize(66);
  for (const Packet& bad : {mode0, truncated}) {
    EXPECT_EQ(Link::validate_request(wire.in, bad, 0, nullptr, &wire.server), nullptr);
  }
  wire.in->accepts_links(false);
  EXPECT_EQ(Link::validate_request(wire.in, request, 0, nullptr, &wire.server), nullptr);
  EXPECT_TRUE(wire.server.take_sent().empty());
  wire.in->accepts_links(true);
  Packet no_signalling = request;  // an old initiator: MTU 500
  no_signalling.data.resize(64);
  auto link = Link::validate_request(wire.in, no_signalling, 0, nullptr, &wire.server);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->mtu(), 500u);
}

TEST(LinkTest, LargeHardwareMtuGivesAn8192Link) {
  Wire wire;
  wire.client.path.next_hop_hw_mtu = 8192;
  wire.client.path.hops = 1;
  wire.client.path.first_hop_timeout = 6.0004;
  auto link = Link::create(wire.out, {}, {}, &wire.client);
  EXPECT_DOUBLE_EQ(link->establishment_timeout(), 12.0004);
  wire.settle();
  auto responder = wire.server.find(link->link_id());
  EXPECT_EQ(link->mtu(), 8192u);
  EXPECT_EQ(link->mdu(), 8111u);
  EXPECT_EQ(responder->mtu(), 8192u);
  // A packet at full MDU fits; one byte more is refused locally.
  EXPECT_TRUE(link->send_packet(std::string(8111, 'x')));
  EXPECT_FALSE(link->send_packet(std::string(8112, 'x')));
}

TEST(LinkTest, PacketsForOtherLinksOrKeysAreDropped) {
  Wire wire;
  auto link = wire.establish();
  auto responder = wire.server.find(link->link_id());
  int got = 0;
  responder->set_packet_callback([&](const std::string&, const Packet&) { ++got; });

  // A second, unrelated link: its packets carry another id and another key.
  auto other = Link::create(wire.out, {}, {}, &wire.client);
  wire.settle();
  other->send_packet("for the other link");
  Packet foreign = over_the_wire(wire.client.take_sent().at(0));
  responder->receive(foreign, wire.server.clock);  // wrong link id
  foreign.destination_hash = link->link_id();      // right id, wrong key
  responder->receive(foreign, wire.server.clock);
  // A LINKCLOSE that does not carry the link id is ignored.
  link->send_packet("x");
  Packet close = over_the_wire(wire.client.take_sent().at(0));
  close.context = Packet::LINKCLOSE;
  responder->receive(close, wire.server.clock);
  EXPECT_EQ(responder->status(), Link::ACTIVE);
  wire.server.run_tasks();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(wire.dropped, 0);

  // Once the responder forgot the link (its LINKCLOSE lost), the initiator's packets find no
  // link and are dropped.
  responder->teardown();
  wire.server.take_sent();
  link->send_packet("anyone there?");
  EXPECT_EQ(wire.deliver(wire.client), 0u);
  EXPECT_EQ(wire.dropped, 1);
  EXPECT_THROW(link->send_packet("x", Packet::KEEPALIVE), std::invalid_argument);
}

TEST(LinkTest, InitiatorIdentifiesItself) {
  Wire wire;
  auto link = wire.establish();
  auto responder = wire.server.find(link->link_id());
  std::shared_ptr<Identity> seen;
  responder->set_remote_identified_callback(
      [&](const std::shared_ptr<Link>&, const std::shared_ptr<Identity>& identity) {
        seen = identity;
      });
  Identity me;
  EXPECT_FALSE(responder->identify(me));  // only the initiator identifies
  EXPECT_TRUE(link->identify(me));
  wire.settle();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->hash(), me.hash());
  EXPECT_EQ(responder->get_remote_identity()->hash(), me.hash());
}

TEST(LinkTest, PacketsOnAnotherInterfaceAreDropped) {
  Wire wire;
  // Interfaces are only compared by address here, never used.
  int a = 0, b = 0;
  auto* iface_a = reinterpret_cast<const Interface*>(&a);
  auto* iface_b = reinterpret_cast<const Interface*>(&b);
  auto link = Link::create(wire.out, {}, {}, &wire.client);
  auto responder = Link::validate_request(
      wire.in, over_the_wire(wire.client.take_sent().at(0)), 0, iface_a, &wire.server);
  EXPECT_EQ(responder->attached_interface(), iface_a);
  link->receive(over_the_wire(wire.server.take_sent().at(0)), 0, iface_b);
  EXPECT_EQ(link->attached_interface(), iface_b);
  Packet rtt = over_the_wire(wire.client.take_sent().at(0));
  responder->receive(rtt, 0, iface_b);
  EXPECT_EQ(responder->status(), Link::HANDSHAKE);
  responder->receive(rtt, 0, iface_a);
  EXPECT_EQ(responder->status(), Link::ACTIVE);
}

TEST(LinkTest, SilenceMakesTheLinkStaleThenClosed) {
  Wire wire;
  auto link = wire.establish();
  auto responder = wire.server.find(link->link_id());
  std::vector<uint8_t> reasons;
  link->set_link_closed_callback(
      [&](const std::shared_ptr<Link>& l) { reasons.push_back(l->teardown_reason()); });
  double start = wire.client.clock;
  EXPECT_EQ(link->keepalive(), 5);  // RTT 0 on this wire
  EXPECT_EQ(link->stale_time(), 10);

  // Keepalives go out, but nothing comes back.
  double next = link->tick(start + 5);
  EXPECT_EQ(wire.client.take_sent().size(), 1u);
  EXPECT_GT(next, start + 5);
  EXPECT_LE(next, start + 10);
  link->tick(start + 10);
  EXPECT_EQ(link->status(), Link::STALE);
  // Any packet brings it back.
  link->receive(keepalive_reply(*link), start + 10.5);
  EXPECT_EQ(link->status(), Link::ACTIVE);
  link->tick(start + 20.5);
  EXPECT_EQ(link->status(), Link::STALE);
  wire.client.take_sent();
  link->tick(start + 24);  // within the 5 s grace
  EXPECT_EQ(link->status(), Link::STALE);
  EXPECT_TRUE(wire.client.take_sent().empty());
  next = link->tick(start + 25.5);
  EXPECT_EQ(link->status(), Link::CLOSED);
  EXPECT_EQ(link->teardown_reason(), Link::TIMEOUT);
  EXPECT_EQ(next, std::numeric_limits<double>::infinity());
  std::vector<Packet> close = wire.client.take_sent();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].context, Packet::LINKCLOSE);
  wire.client.run_tasks();
  EXPECT_EQ(reasons, std::vector<uint8_t>{Link::TIMEOUT});
  // The responder learns of it from the LINKCLOSE.
  responder->receive(over_the_wire(close[0]), start + 25.6);
  EXPECT_EQ(responder->status(), Link::CLOSED);
  EXPECT_EQ(responder->teardown_reason(), Link::INITIATOR_CLOSED);
}

// A writer blocked while its link is STALE sleeps until the link reports a change: the packet
// that brings the link back wakes it ready, and the link's close wakes it not ready.
TEST(LinkTest, StateChangesWakeBlockedWriters) {
  Wire wire;
  auto link = wire.establish();
  auto channel = link->get_channel();
  const double start = wire.client.clock;
  auto wait_through = [&](const std::function<void()>& event) {
    std::atomic<int> ready{-1};
    std::thread waiter([&] { ready = channel->wait_ready_to_send(std::nullopt) ? 1 : 0; });
    EXPECT_TRUE(testing::wait_for([&] { return channel->TEST_waiting() == 1; }));
    event();
    // Bounded, so that a wake-up that never comes fails the test instead of hanging it.
    if (!testing::wait_for([&] { return ready != -1; }, 10)) channel->shutdown();
    waiter.join();
    return ready.load();
  };
  // Silence makes the link STALE; a packet brings it back; silence again, then a close.
  struct Step {
    double tick_at;
    std::function<void()> event;
    int ready;
    uint8_t status_after;
  };
  const Step steps[] = {
      {start + 10, [&] { link->receive(keepalive_reply(*link), start + 10.5); }, 1, Link::ACTIVE},
      {start + 20.5, [&] { link->teardown(); }, 0, Link::CLOSED},
  };
  link->tick(start + 5);
  for (const Step& step : steps) {
    link->tick(step.tick_at);
    ASSERT_EQ(link->status(), Link::STALE);
    EXPECT_FALSE(channel->is_ready_to_send());
    EXPECT_EQ(wait_through(step.event), step.ready);
    EXPECT_EQ(link->status(), step.status_after);
  }
}

TEST(LinkTest, EstablishmentTimesOutWithoutSendingAnything) {
  Wire wire;
  wire.client.path.hops = 1;  // 6 s first hop + 6 s per hop
  int closed = 0;
  auto link = Link::create(wire.out, {}, [&](const std::shared_ptr<Link>&) { ++closed; },
                           &wire.client);
  auto request = wire.client.take_sent().at(0);
  double start = wire.client.clock;
  EXPECT_EQ(link->tick(start + 1), start + 12);
  link->tick(start + 12);
  EXPECT_EQ(link->status(), Link::CLOSED);
  EXPECT_EQ(link->teardown_reason(), Link::TIMEOUT);
  EXPECT_TRUE(wire.client.take_sent().empty());
  wire.client.run_tasks();
  EXPECT_EQ(closed, 1);

  // The responder waits 6 s per hop + 360 s for the RTT packet.
  auto responder = Link::validate_request(wire.in, over_the_wire(request), 0, nullptr, &wire.server);
  wire.server.take_sent();
  responder->tick(365);
  EXPECT_EQ(responder->status(), Link::HANDSHAKE);
  responder->tick(366);
  EXPECT_EQ(responder->status(), Link::CLOSED);
  EXPECT_TRUE(wire.server.take_sent().empty());

  // Torn down while still pending: closed, but nothing is sent (the peer knows no key).
  auto pending = Link::create(wire.out, {}, {}, &wire.client);
  wire.client.take_sent();
  pending->teardown();
  EXPECT_EQ(pending->status(), Link::CLOSED);
  EXPECT_EQ(pending->teardown_reason(), Link::INITIATOR_CLOSED);
  EXPECT_TRUE(wire.client.take_sent().empty());
}

TEST(LinkTest, VerboseLinesNameTheReasonAndTheAgeOfALink) {
  std::vector<std::string> lines;  // written under the log's lock, read after it is restored
  set_log_callback([&](const std::string& line) { lines.push_back(line); });
  set_logtimestamps(false);
  set_loglevel(LOG_VERBOSE);
  Wire wire;
  wire.client.path.hops = 1;
  // Asked for, never established.
  auto lost = Link::create(wire.out, {}, {}, &wire.client);
  auto request = wire.client.take_sent().at(0);
  lost->tick(wire.client.clock + 12);
  // A peer's request that never comes up: any peer can send many, so no verbose line.
  auto responder = Link::validate_request(wire.in, over_the_wire(request), 0, nullptr, &wire.server);
  wire.server.take_sent();
  responder->tick(366);
  ASSERT_EQ(responder->status(), Link::CLOSED);
  // Established, then closed by its initiator 83.5 s later.
  wire.client.clock = wire.server.clock = 2000;
  auto link = wire.establish();
  wire.client.clock = wire.server.clock = 2083.5;
  link->teardown();
  wire.settle();
  set_log_stdout();
  set_logtimestamps(true);
  set_loglevel(LOG_NOTICE);

  const std::string out = wire.out->str();
  const std::string lost_id = prettyhexrep(lost->link_id());
  const std::string id = prettyhexrep(link->link_id());
  const std::vector<std::string> expected = {
      "[Verbose]  Link request " + lost_id + " sent to " + out,
      "[Verbose]  Link establishment timed out",
      "[Verbose]  Link " + lost_id + " closed (reason: timeout) before it was established, " +
          "12.0s after the request",
      "[Verbose]  Link request " + id + " sent to " + out,
      "[Verbose]  Link " + id + " established with " + out + ", RTT is 0s",
      "[Verbose]  Incoming link " + id + " established on " + wire.in->str() + ", RTT is 0s",
      "[Verbose]  Link " + id + " closed (reason: initiator closed) after being active for " +
          "1m and 23.5s",
      "[Verbose]  Link " + id + " closed (reason: initiator closed) after being active for " +
          "1m and 23.5s",
  };
  EXPECT_EQ(lines, expected);
}

TEST(LinkTest, TeardownFromEitherSideReachesBothClosedCallbacks) {
  for (bool initiator_closes : {true, false}) {
    SCOPED_TRACE(initiator_closes ? "initiator closes" : "responder closes");
    Wire wire;
    auto link = wire.establish();
    auto responder = wire.server.find(link->link_id());
    std::vector<std::string> closed;
    link->set_link_closed_callback([&](const std::shared_ptr<Link>& l) {
      closed.push_back("initiator " + std::to_string(l->teardown_reason()));
    });
    responder->set_link_closed_callback([&](const std::shared_ptr<Link>& l) {
      closed.push_back("responder " + std::to_string(l->teardown_reason()));
    });
    (initiator_closes ? link : responder)->teardown();
    wire.settle();
    uint8_t reason = initiator_closes ? Link::INITIATOR_CLOSED : Link::DESTINATION_CLOSED;
    std::vector<std::string> expected = {"initiator " + std::to_string(reason),
                                         "responder " + std::to_string(reason)};
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, expected);
    EXPECT_FALSE(link->send_packet("late"));
    EXPECT_EQ(wire.client.find(link->link_id()), nullptr);
    EXPECT_EQ(wire.server.find(link->link_id()), nullptr);
  }
}

// A thread waiting for a link to close is woken by the close itself, whichever side closes;
// a wait on an open link ends at its time-out with false.
TEST(LinkTest, WaitClosedWakesOnTheCloseAndTimesOutOnAnOpenLink) {
  Wire wire;
  auto link = wire.establish();
  auto responder = wire.server.find(link->link_id());
  EXPECT_FALSE(responder->wait_closed(0.01));
  // Long enough that only the close can end it within the test's run.
  std::future<bool> waited =
      std::async(std::launch::async, [&] { return responder->wait_closed(600); });
  link->teardown();
  wire.settle();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(link->wait_closed(0));
}

TEST(LinkTest, ReceiptsTimeOutThroughTick) {
  Wire wire;
  auto link = wire.establish();
  auto receipt = link->send_packet("unproven");  // PROVE_NONE: no proof will come
  ASSERT_TRUE(receipt);
  int failed = 0;
  receipt->set_timeout_callback([&](PacketReceipt&) { ++failed; });
  double next = link->tick(wire.client.clock);
  EXPECT_EQ(next, receipt->deadline());
  link->tick(receipt->deadline() + 0.001);
  EXPECT_EQ(receipt->status(), PacketReceipt::FAILED);
  EXPECT_EQ(failed, 1);
}

// A CHANNEL packet that arrives before the responder's established callback created the
// channel is held for it, then proven and delivered, not dropped.
using Text = testing::TextMessage;

std::shared_ptr<Channel> open_text_channel(const std::shared_ptr<Link>& link,
                                           std::function<void(const std::string&)> on_text) {
  auto channel = link->get_channel();
  channel->register_message_type(Text::MSGTYPE, [] { return std::make_unique<Text>(); });
  channel->add_message_handler([on_text](MessageBase& message) {
    if (message.msgtype() != Text::MSGTYPE) return false;
    on_text(static_cast<Text&>(message).text);
    return true;
  });
  return channel;
}

// Garbled copies of every kind of link packet, fed to both ends: nothing throws or crashes,
// no garbled packet closes the link, and the genuine traffic still flows afterwards.
TEST(LinkTest, GarbledPacketsAreDroppedWithoutHarm) {
  Wire wire;
  wire.in->set_proof_strategy(Destination::PROVE_ALL);
  auto link = wire.establish();
  auto responder = wire.server.find(link->link_id());
  auto channel = open_text_channel(link, [](const std::string&) {});
  auto responder_channel = open_text_channel(responder, [](const std::string&) {});
  link->send_packet("plain");
  channel->send(Text("channel"));
  link->identify(Identity());
  link->tick(wire.client.clock + 6);  // a keepalive
  std::vector<Packet> samples = wire.client.take_sent();
  responder->send_packet("plain back");
  for (const Packet& p : samples) responder->receive(over_the_wire(p), wire.server.clock);
  for (Packet& p : wire.server.take_sent()) samples.push_back(std::move(p));  // proofs, data
  wire.server.run_tasks();
  ASSERT_GE(samples.size(), 6u);

  std::mt19937 random(4242);
  const uint8_t contexts[] = {Packet::NONE,      Packet::CHANNEL,   Packet::KEEPALIVE,
                              Packet::LINKCLOSE, Packet::LRRTT,     Packet::LRPROOF,
                              Packet::LINKIDENTIFY, Packet::REQUEST, Packet::RESOURCE_ADV};
  for (int round = 0; round < 2000; ++round) {
    Packet garbled = over_the_wire(samples[random() % samples.size()]);
    switch (random() % 4) {
      case 0:
        if (!garbled.data.empty()) garbled.data[random() % garbled.data.size()] ^= 1 << (random() % 8);
        break;
      case 1:
        garbled.data.resize(random() % (garbled.data.size() + 1));
        break;
      case 2:
        garbled.context = contexts[random() % std::size(contexts)];
        break;
      default:
        garbled.packet_type = random() % 2 ? Packet::PROOF : Packet::DATA;
        break;
    }
    garbled.raw.clear();
    for (const auto& to : {link, responder}) {
      EXPECT_NO_THROW(to->receive(garbled, wire.server.clock)) << round;
    }
  }
  EXPECT_NO_THROW(wire.client.run_tasks());
  EXPECT_NO_THROW(wire.server.run_tasks());
  wire.client.take_sent();
  wire.server.take_sent();
  EXPECT_EQ(link->status(), Link::ACTIVE);
  EXPECT_EQ(responder->status(), Link::ACTIVE);
  std::vector<std::string> got;  // only a packet that reaches a callback is proven
  responder->set_packet_callback([&](const std::string& text, const Packet&) { got.push_back(text); });
  auto receipt = link->send_packet("still works");
  wire.settle();
  EXPECT_EQ(receipt->status(), PacketReceipt::DELIVERED);
  EXPECT_EQ(got, std::vector<std::string>{"still works"});
}

TEST(LinkTest, ChannelMessageBeforeResponderCallbackIsHeldNotDropped) {
  Wire wire;
  std::vector<std::string> got;
  wire.in->set_link_established_callback([&](std::shared_ptr<Link> link) {
    open_text_channel(link, [&](const std::string& text) { got.push_back(text); });
  });
  auto link = Link::create(wire.out, {}, {}, &wire.client);
  EXPECT_THROW(link->get_channel(), std::logic_error);  // no RTT yet
  wire.deliver(wire.client);  // request
  wire.deliver(wire.server);  // proof; the client sends its RTT packet
  wire.client.run_tasks();
  auto channel = open_text_channel(link, [](const std::string&) {});
  EXPECT_EQ(channel->send(Text("first")), 0);
  // RTT and CHANNEL packet reach the responder before its executor ran anything.
  EXPECT_EQ(wire.deliver(wire.client), 2u);
  EXPECT_TRUE(wire.server.take_sent().empty());
  wire.server.run_tasks();  // established callback (opens the channel), then the message
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  std::vector<Packet> proof = wire.server.take_sent();
  ASSERT_EQ(proof.size(), 1u);
  EXPECT_EQ(proof[0].packet_type, Packet::PROOF);
  EXPECT_EQ(channel->TEST_tx_ring_size(), 1u);
  link->receive(over_the_wire(proof[0]), wire.client.clock);
  EXPECT_EQ(channel->TEST_tx_ring_size(), 0u);
}

TEST(LinkTest, ChannelPacketWithoutChannelIsDroppedUnproven) {
  Wire wire;
  auto link = wire.establish();
  auto channel = open_text_channel(link, [](const std::string&) {});
  channel->send(Text("nobody listens"));
  wire.settle();
  EXPECT_EQ(channel->TEST_tx_ring_size(), 1u);  // never proven: the sender will retry
}

// A reader that does not read: packets beyond the link's limit are dropped unproven (one log
// line), duplicates are still proven, the packet a gap waits for gets in beyond the limit, and
// once the reader reads the refused packet is taken.
TEST(LinkTest, ReceiveLimitRefusesUnprovenButLetsTheGapFillerIn) {
  testing::LogCapture log(LOG_NOTICE);
  Wire wire;
  auto link = wire.establish();
  auto responder = wire.server.find(link->link_id());
  auto sender = link->get_channel();
  auto reader = Buffer::create_reader(0, responder->get_channel());  // read by the test only
  auto chunk = [](int i) { return std::string(100, static_cast<char>('a' + i)); };
  // Deliveries widen the sender's window (2 at first) to 5.
  for (int i = 0; i < 3; ++i) {
    sender->send(StreamDataMessage(0, "warm-up", false, false));
    wire.settle();
  }
  reader->read(1000);
  ASSERT_EQ(responder->held_bytes(), 0u);
  responder->set_receive_limit(250);  // two 100-byte chunks, not three

  for (int i = 0; i < 4; ++i) sender->send(StreamDataMessage(0, chunk(i), false, false));
  std::vector<Packet> sent = wire.client.take_sent();
  ASSERT_EQ(sent.size(), 4u);
  auto arrive = [&](int i) {  // returns how many proofs went back
    responder->receive(over_the_wire(sent[i]), wire.server.clock);
    wire.server.run_tasks();
    std::vector<Packet> proofs = wire.server.take_sent();
    for (const Packet& proof : proofs) link->receive(over_the_wire(proof), wire.client.clock);
    return proofs.size();
  };
  // Chunk 0 is lost on the way: 1 and 2 wait out of order, 3 finds the limit reached.
  EXPECT_EQ(arrive(1), 1u);
  EXPECT_EQ(arrive(2), 1u);
  EXPECT_EQ(arrive(3), 0u);
  EXPECT_EQ(responder->held_bytes(), 200u);
  EXPECT_EQ(reader->available(), 0u);
  // Chunk 0 arrives late: the ring waits for it, so it gets in beyond the limit.
  EXPECT_EQ(arrive(0), 1u);
  EXPECT_EQ(reader->available(), 300u);
  EXPECT_EQ(responder->held_bytes(), 300u);
  EXPECT_LE(responder->held_bytes(), responder->receive_limit() + responder->mdu());
  // A duplicate is proven again (its sender may have missed the proof); 3 is still refused.
  EXPECT_EQ(arrive(1), 1u);
  EXPECT_EQ(arrive(3), 0u);
  EXPECT_EQ(log.count("dropping its data unproven"), 1u);
  // The reader reads: nothing is held, and chunk 3 gets in.
  EXPECT_EQ(reader->read(1000), chunk(0) + chunk(1) + chunk(2));
  EXPECT_EQ(responder->held_bytes(), 0u);
  EXPECT_EQ(arrive(3), 1u);
  EXPECT_EQ(reader->read(1000), chunk(3));
  EXPECT_EQ(responder->held_bytes(), 0u);
  // A second episode is logged again, once.
  responder->set_receive_limit(0);
  for (int i = 0; i < 2; ++i) sender->send(StreamDataMessage(0, chunk(i), false, false));
  sent = wire.client.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(arrive(0), 1u);  // nothing held: one packet always gets in
  EXPECT_EQ(arrive(1), 0u);
  EXPECT_EQ(log.count("dropping its data unproven"), 2u);
  reader->close();  // gives back what it held
  EXPECT_EQ(responder->held_bytes(), 0u);
}

// Two hosts with an I/O thread each and one SerialExecutor per link, as Transport runs
// links: packets cross between the threads, callbacks and channel delivery run on the
// executors.
class ThreadedHost : public LinkHost {
 public:
  explicit ThreadedHost(std::shared_ptr<Destination> in = nullptr) : _in(std::move(in)) {
    _thread = std::thread([this] { loop(); });
  }
  ~ThreadedHost() override {
    stop();
    drain();
  }
  void connect(ThreadedHost* peer) { _peer = peer; }

  void send_link_packet(const std::shared_ptr<Link>&, Packet packet) override {
    _peer->inbound(std::move(packet.raw));
  }
  void post(const std::shared_ptr<Link>& link, std::function<void()> task) override {
    MutexLock lock(_mutex);
    auto it = _executors.find(link->link_id());
    if (it != _executors.end()) it->second->post(std::move(task));
  }
  void register_link(const std::shared_ptr<Link>& link) override {
    MutexLock lock(_mutex);
    _links[link->link_id()] = link;
    _executors.emplace(link->link_id(), std::make_unique<SerialExecutor>());
  }
  void deregister_link(const std::shared_ptr<Link>& link) override {
    MutexLock lock(_mutex);
    _links.erase(link->link_id());  // its executor stays until drain(): queued tasks still run
  }
  double now() const override { return rns::now(); }

  void inbound(std::string raw) {
    {
      MutexLock lock(_mutex);
      _inbox.push_back(std::move(raw));
    }
    _wake.notify_one();
  }
  void stop() {
    {
      MutexLock lock(_mutex);
      _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) _thread.join();
  }
  // Runs what the executors still hold and ends their threads.
  void drain() {
    std::map<std::string, std::unique_ptr<SerialExecutor>> executors;
    {
      MutexLock lock(_mutex);
      executors.swap(_executors);
    }
  }

 private:
  void loop() {
    for (;;) {
      std::deque<std::string> inbox;
      std::vector<std::shared_ptr<Link>> links;
      {
        MutexLock lock(_mutex);
        // The wait doubles as the links' tick timer.
        _wake.wait_for(_mutex, std::chrono::milliseconds(10),
                       [this]() REQUIRES(_mutex) { return _stopping || !_inbox.empty(); });
        if (_stopping) return;
        inbox.swap(_inbox);
        for (const auto& [id, link] : _links) links.push_back(link);
      }
      for (std::string& raw : inbox) deliver(std::move(raw));
      for (const auto& link : links) link->tick(now());
    }
  }
  void deliver(std::string raw) {
    std::optional<Packet> packet = Packet::unpack(std::move(raw));
    if (!packet) return;
    packet->hops += 1;
    if (packet->packet_type == Packet::LINKREQUEST) {
      if (_in) Link::validate_request(_in, *packet, now(), nullptr, this);
      return;
    }
    std::shared_ptr<Link> link;
    {
      MutexLock lock(_mutex);
      auto it = _links.find(packet->destination_hash);
      if (it != _links.end()) link = it->second;
    }
    if (link) link->receive(*packet, now());
  }

  const std::shared_ptr<Destination> _in;
  ThreadedHost* _peer = nullptr;  // set before traffic starts
  std::thread _thread;
  Mutex _mutex;   // guards the host's tables below
  CondVar _wake;  // signalled when a packet arrives or the host stops
  std::deque<std::string> _inbox GUARDED_BY(_mutex);
  std::map<std::string, std::shared_ptr<Link>> _links GUARDED_BY(_mutex);
  std::map<std::string, std::unique_ptr<SerialExecutor>> _executors GUARDED_BY(_mutex);
  bool _stopping GUARDED_BY(_mutex) = false;
};

// Collects strings from any thread; waits with a bound.
class Inbox {
 public:
  void add(std::string item) {
    {
      MutexLock lock(_mutex);
      _items.push_back(std::move(item));
    }
    _changed.notify_all();
  }
  bool wait_for_count(size_t count, double seconds = 20) {
    MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, std::chrono::duration<double>(seconds),
                             [&]() REQUIRES(_mutex) { return _items.size() >= count; });
  }
  std::vector<std::string> items() {
    MutexLock lock(_mutex);
    return _items;
  }

 private:
  Mutex _mutex;      // guards the items
  CondVar _changed;  // signalled when one is added
  std::vector<std::string> _items GUARDED_BY(_mutex);
};

TEST(LinkThreadsTest, ChannelMessagesCrossTwoLinksInOrder) {
  // Declared before the hosts: executor tasks still running while the hosts drain use them.
  Inbox events, established, server_got, client_got;
  Wire keys;  // only for its destinations
  ThreadedHost client_host;
  ThreadedHost server_host(keys.in);
  client_host.connect(&server_host);
  server_host.connect(&client_host);
  constexpr int kMessages = 30;

  keys.in->set_link_established_callback([&](std::shared_ptr<Link> link) {
    events.add("server established");
    link->set_link_closed_callback([&](const std::shared_ptr<Link>& l) {
      events.add("server closed " + std::to_string(l->teardown_reason()));
    });
    auto weak = std::make_shared<std::weak_ptr<Channel>>();
    *weak = open_text_channel(link, [&server_got, weak](const std::string& text) {
      server_got.add(text);
      // Echo from the handler: waiting for the window is fine here, proofs arrive on the
      // I/O thread.
      if (auto channel = weak->lock(); channel && channel->wait_ready_to_send(10.0)) {
        channel->send(Text("echo " + text));
      }
    });
  });

  auto link = Link::create(
      keys.out,
      [&](const std::shared_ptr<Link>&) {
        events.add("client established");
        established.add("client");
      },
      [&](const std::shared_ptr<Link>& l) {
        events.add("client closed " + std::to_string(l->teardown_reason()));
      },
      &client_host);
  ASSERT_TRUE(established.wait_for_count(1));
  auto channel = open_text_channel(link, [&](const std::string& text) { client_got.add(text); });
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(channel->wait_ready_to_send(10.0));
    channel->send(Text("m" + std::to_string(i)));
  }
  ASSERT_TRUE(client_got.wait_for_count(kMessages))
      << server_got.items().size() << " arrived, " << client_got.items().size() << " echoed";
  std::vector<std::string> expected_server, expected_client;
  for (int i = 0; i < kMessages; ++i) {
    expected_server.push_back("m" + std::to_string(i));
    expected_client.push_back("echo m" + std::to_string(i));
  }
  EXPECT_EQ(server_got.items(), expected_server);
  EXPECT_EQ(client_got.items(), expected_client);

  link->teardown();
  ASSERT_TRUE(events.wait_for_count(4));
  std::vector<std::string> seen = events.items();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"client closed 2", "client established",
                                            "server closed 2", "server established"}));
  EXPECT_TRUE(channel->is_closed());

  client_host.stop();
  server_host.stop();
  client_host.drain();
  server_host.drain();
}

// Two whole instances in this process, joined by the in-process pipe.
TEST(LinkStackTest, FirstPacketOnAFreshLinkIsDeliveredAndOnlyThenProven) {
  constexpr int kLinks = 50;
  Inbox received, sent;
  Mutex receipts_mutex;
  std::map<std::string, std::shared_ptr<PacketReceipt>> receipts;  // by text; receipts_mutex
  testing::StackPair stacks(testing::Medium::PIPE);
  auto server = Destination::create(std::make_shared<Identity>(), Destination::IN,
                                    Destination::SINGLE, "HTTP", {"8080"},
                                    &stacks.second->transport());
  server->set_proof_strategy(Destination::PROVE_ALL);
  server->set_link_established_callback([&received](std::shared_ptr<Link> link) {
    // As a busy executor would: the first packet is already in when the callback is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    link->set_packet_callback(
        [&received](const std::string& text, const Packet&) { received.add(text); });
  });
  ASSERT_TRUE(stacks.first->transport().await_path(server->hash(), 30));
  auto peer = std::make_shared<Destination>(Identity::recall(server->hash()), Destination::OUT,
                                            Destination::SINGLE, "HTTP",
                                            std::vector<std::string>{"8080"},
                                            &stacks.first->transport());
  std::vector<std::shared_ptr<Link>> links;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(Link::create(
        peer,
        [&, i](const std::shared_ptr<Link>& link) {
          std::string text = "first packet of link " + std::to_string(i);
          auto receipt = link->send_packet(text);
          if (receipt) receipt->set_timeout(60);
          {
            MutexLock lock(receipts_mutex);
            receipts[text] = receipt;
          }
          sent.add(text);
        },
        {}, &stacks.first->transport()));
  }
  ASSERT_TRUE(sent.wait_for_count(kLinks));
  EXPECT_TRUE(received.wait_for_count(kLinks))
      << received.items().size() << " of " << kLinks << " packets reached the callback";
  std::vector<std::string> got = received.items();
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = sent.items();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // No sender was told of a delivery that did not happen.
  MutexLock lock(receipts_mutex);
  for (const auto& [text, receipt] : receipts) {
    ASSERT_TRUE(receipt) << text;
    if (receipt->status() == PacketReceipt::DELIVERED) {
      EXPECT_TRUE(std::binary_search(got.begin(), got.end(), text)) << text << " proven, not received";
    }
  }
  for (const auto& link : links) link->teardown();
}

TEST(LinkStackTest, ThreadsDoNotGrowWithLinks) {
  constexpr int kLinks = 200;
  Inbox established;  // both sides
  testing::StackPair stacks(testing::Medium::PIPE);
  auto server = Destination::create(std::make_shared<Identity>(), Destination::IN,
                                    Destination::SINGLE, "HTTP", {"8080"},
                                    &stacks.second->transport());
  server->set_link_established_callback([&](std::shared_ptr<Link>) { established.add("server"); });
  ASSERT_TRUE(stacks.first->transport().await_path(server->hash(), 30));
  auto peer = std::make_shared<Destination>(Identity::recall(server->hash()), Destination::OUT,
                                            Destination::SINGLE, "HTTP",
                                            std::vector<std::string>{"8080"},
                                            &stacks.first->transport());
  auto on_established = [&](const std::shared_ptr<Link>&) { established.add("client"); };
  // One link first, so that whatever the stacks start on first use is counted before.
  std::vector<std::shared_ptr<Link>> links;
  links.push_back(Link::create(peer, on_established, {}, &stacks.first->transport()));
  ASSERT_TRUE(established.wait_for_count(2));
  const size_t before = testing::process_threads();
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(Link::create(peer, on_established, {}, &stacks.first->transport()));
  }
  ASSERT_TRUE(established.wait_for_count(2 * (kLinks + 1)))
      << established.items().size() << " of " << 2 * (kLinks + 1) << " sides established";
  EXPECT_EQ(testing::process_threads(), before);
  for (const auto& link : links) link->teardown();
}

}  // namespace
}  // namespace rns
