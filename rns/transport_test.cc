// Transport as an endpoint, driven with the reference stack's recorded frames
// (transport_endpoint.json): what it stores, what it delivers and what it transmits.
#include "rns/transport.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/known_destinations.h"
#include "rns/link.h"
#include "rns/packet.h"
#include "rns/testing/log_capture.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using rns::testing::bytes_of;
using rns::testing::load_vectors;

constexpr double kNow = 1700000000.0;

// Records every frame Transport hands it.
class CaptureInterface final : public Interface {
 public:
  CaptureInterface(asio::io_context& io, std::string name) : Interface(io, std::move(name)) {
    set_hw_mtu(500);
  }
  std::string str() const override { return "CaptureInterface[" + name() + "]"; }
  void start() override { set_online(true); }
  std::vector<std::string> sent;  // appended on the strand; read after the context is polled

 private:
  void process_outgoing(std::string raw) override { sent.push_back(std::move(raw)); }
  void close_medium() override {}
};

std::shared_ptr<Identity> identity_named(const std::string& name) {
  static const nlohmann::json vectors = load_vectors("identity.json");
  for (const auto& id : vectors["identities"]) {
    if (id["name"] == name) return Identity::from_private_key(bytes_of(id["private_key"]));
  }
  throw std::runtime_error("no identity " + name);
}

class TransportEndpointTest : public ::testing::Test {
 protected:
  explicit TransportEndpointTest(Transport::Options options = {})
      : steps(load_vectors("transport_endpoint.json")["steps"]),
        transport(io, std::make_shared<Identity>(), &known, std::move(options)),
        iface(std::make_shared<CaptureInterface>(io, "vectors")) {
    transport.TEST_set_clock([] { return kNow; });
    transport.add_interface(iface);
    a_in = Destination::create(identity_named("A"), Destination::IN, Destination::SINGLE, "HTTP",
                               {"80"}, &transport);
    a_in->set_packet_callback(
        [this](const std::string& data, const Packet&) { deliveries.push_back(data); });
  }

  // Runs what Transport posted to the interface and returns the frames sent since last time.
  std::vector<std::string> transmitted() {
    io.restart();
    io.poll();
    std::vector<std::string> out;
    out.swap(iface->sent);
    return out;
  }

  static std::vector<std::string> expected(const nlohmann::json& step) {
    std::vector<std::string> out;
    for (const auto& t : step["transmitted"]) out.push_back(bytes_of(t["raw"]));
    return out;
  }

  // Hands a frame to Transport as the interface would, and waits until it was handled (link
  // packets, link requests, announces and path requests are handled off the calling thread).
  void feed(const std::string& raw) {
    transport.inbound(raw, *iface);
    transport.TEST_wait_idle();
  }

  // Feeds the link request of the vectors (step 11), answered with the responder's link key
  // the vectors used.
  void feed_link_request() {
    const auto& step = steps[11];
    const std::string responder_key = bytes_of(step["responder_link_x25519_private"]);
    transport.TEST_set_random([responder_key](size_t n) {
      std::string out;
      while (out.size() < n) out += responder_key;
      return out.substr(0, n);
    });
    feed(bytes_of(step["inbound"]["raw"]));
  }

  nlohmann::json steps;
  asio::io_context io;
  KnownDestinations known;
  Transport transport;
  std::shared_ptr<CaptureInterface> iface;
  std::shared_ptr<Destination> a_in;
  std::vector<std::string> deliveries;
};

TEST_F(TransportEndpointTest, AnnounceFillsPathTableAndKnownDestinations) {
  const auto& step = steps[0];
  feed(bytes_of(step["inbound"]["raw"]));
  EXPECT_TRUE(transmitted().empty());

  const std::string dest = bytes_of(step["inbound"]["destination_hash"]);
  ASSERT_TRUE(transport.has_path(dest));
  EXPECT_EQ(transport.hops_to(dest), step["hops_to"].get<int>());
  auto entry = transport.path_entry(dest);
  ASSERT_TRUE(entry);
  const auto& pe = step["path_table_entry"];
  EXPECT_EQ(hex(entry->next_hop), pe["next_hop"]);
  EXPECT_EQ(entry->hops, pe["hops"].get<int>());
  EXPECT_DOUBLE_EQ(entry->expires - entry->timestamp, pe["expires_minus_timestamp"].get<double>());
  ASSERT_EQ(entry->random_blobs.size(), 1u);
  EXPECT_EQ(hex(entry->random_blobs[0]), pe["random_blobs"][0]);
  EXPECT_EQ(hex(entry->packet_hash), pe["announce_packet_hash"]);
  EXPECT_EQ(entry->interface.lock(), iface);

  auto known_entry = known.entry(dest);
  ASSERT_TRUE(known_entry);
  const auto& ke = step["known_destination_entry"];
  EXPECT_EQ(hex(known_entry->packet_hash), ke["packet_hash"]);
  EXPECT_EQ(hex(known_entry->public_key), ke["public_key"]);
  ASSERT_TRUE(known_entry->app_data);
  EXPECT_EQ(hex(*known_entry->app_data), ke["app_data"]);
  EXPECT_EQ(known_entry->last_used, ke["last_used"].get<double>());
}

TEST_F(TransportEndpointTest, DataGoesOutAsHeader1OneHopAwayAndHeader2Further) {
  // Both announces first (steps 0 and 2), then one DATA packet to each (steps 1 and 3).
  feed(bytes_of(steps[0]["inbound"]["raw"]));
  feed(bytes_of(steps[2]["inbound"]["raw"]));
  EXPECT_TRUE(transmitted().empty());
  const std::string t_dest = bytes_of(steps[2]["inbound"]["destination_hash"]);
  EXPECT_EQ(hex(*transport.next_hop(t_dest)), steps[2]["path_table_entry"]["next_hop"]);
  EXPECT_EQ(transport.hops_to(t_dest), steps[2]["path_table_entry"]["hops"].get<int>());

  struct Case {
    int send_step;
    int announce_step;
    std::string identity;
  };
  for (const Case& c : {Case{1, 0, "B"}, Case{3, 2, "T"}}) {
    SCOPED_TRACE(c.send_step);
    const auto& step = steps[c.send_step];
    const std::string dest = bytes_of(steps[c.announce_step]["inbound"]["destination_hash"]);
    auto peer = known.recall(dest, kNow);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->hash(), identity_named(c.identity)->hash());
    Packet packet;
    packet.destination_hash = dest;
    packet.data = peer->encrypt(
        bytes_of(step["plaintext"]),
        crypto::X25519PrivateKey::from_private_bytes(bytes_of(step["ephemeral_private"])),
        bytes_of(step["iv"]));
    packet.pack();
    if (step.contains("packet_as_packed_header1")) {
      EXPECT_EQ(hex(packet.raw), step["packet_as_packed_header1"]);
    }
    transport.send(packet);
    auto sent = transmitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(expected(step)[0]));
  }
}

TEST_F(TransportEndpointTest, AnswersPathRequestForOwnDestinationOnceAndOnlyThere) {
  const auto& step = steps[4];
  const std::string response = expected(step)[0];
  const std::string random_hash = response.substr(19 + 74, 10);
  transport.TEST_set_announce_random_hash([random_hash] { return random_hash; });

  auto other = std::make_shared<CaptureInterface>(io, "other");
  transport.add_interface(other);
  feed(bytes_of(step["inbound"]["raw"]));
  EXPECT_EQ(transmitted(), expected(step));
  EXPECT_TRUE(other->sent.empty());

  // Step 5: the same destination and tag again is ignored.
  feed(bytes_of(step["inbound"]["raw"]));
  EXPECT_TRUE(transmitted().empty());
  EXPECT_TRUE(expected(steps[5]).empty());
}

TEST_F(TransportEndpointTest, PathRequestForUnknownDestinationIsIgnored) {
  Packet request = *Packet::unpack(bytes_of(steps[4]["inbound"]["raw"]));
  request.data = unhex("00112233445566778899aabbccddeeff") + std::string(16, '\x01');
  request.raw.clear();
  feed(request.pack());
  EXPECT_TRUE(transmitted().empty());
}

TEST_F(TransportEndpointTest, OwnPathRequestsCarryTagAndTransportIdWhenTransporting) {
  const auto& step = steps[6];
  const std::string urandom = bytes_of(step["urandom_16_for_tag"]);
  transport.TEST_set_random([urandom](size_t n) { return urandom.substr(0, n); });
  const std::string target = unhex("00112233445566778899aabbccddeeff");
  transport.request_path(target);
  EXPECT_EQ(transmitted(), expected(step));

  // Step 7: a transport-enabled instance whose transport identity is T.
  Transport::Options options;
  options.transport_enabled = true;
  KnownDestinations known_t;
  Transport transporting(io, identity_named("T"), &known_t, options);
  auto capture = std::make_shared<CaptureInterface>(io, "t");
  transporting.add_interface(capture);
  transporting.request_path(target, nullptr, bytes_of(step["tag"]));
  io.restart();
  io.poll();
  EXPECT_EQ(capture->sent, expected(steps[7]));
}

TEST_F(TransportEndpointTest, DataToLocalDestinationIsDeliveredOnceAndForeignTransportDropped) {
  const auto& step = steps[8];
  const std::string raw = bytes_of(step["inbound"]["raw"]);
  feed(raw);
  feed(raw);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(hex(deliveries[0]), step["callback_deliveries"][0]);
  EXPECT_TRUE(transmitted().empty());  // PROVE_NONE

  // Step 9: HEADER_2 to some other transport node.
  deliveries.clear();
  transport.TEST_clear_packet_hashes();
  feed(bytes_of(steps[9]["inbound"]));
  EXPECT_TRUE(deliveries.empty());

  // Step 10: HEADER_2 addressed to this node's transport id is for us.
  std::string ours = std::string("\x50", 1) + raw.substr(1, 1) + transport.transport_id() +
                     raw.substr(2);
  feed(ours);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(hex(deliveries[0]), steps[10]["callback_deliveries"][0]);
}

TEST_F(TransportEndpointTest, LinkRequestToLocalDestinationIsAnsweredWithProof) {
  const auto& step = steps[11];
  feed_link_request();
  EXPECT_EQ(transmitted(), expected(step));
  auto links = transport.links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(hex(links[0]->link_id()), step["link_id"]);
  EXPECT_EQ(links[0]->str(), step["link_str"]);
  EXPECT_EQ(links[0]->status(), Link::HANDSHAKE);
}

TEST_F(TransportEndpointTest, LinkRequestRefusedWhenDestinationDoesNotAcceptLinks) {
  a_in->accepts_links(false);
  feed(bytes_of(steps[11]["inbound"]["raw"]));
  EXPECT_TRUE(transmitted().empty());
  EXPECT_TRUE(transport.links().empty());
}

TEST_F(TransportEndpointTest, RepeatedOrForgedAnnouncesDoNotChangeThePath) {
  const std::string raw = bytes_of(steps[0]["inbound"]["raw"]);
  const std::string dest = bytes_of(steps[0]["inbound"]["destination_hash"]);

  std::string bad_signature = raw;
  bad_signature[19 + 84 + 3] ^= 0x01;  // inside the signature
  std::string wrong_hash = raw;
  wrong_hash[2 + 5] ^= 0x01;  // destination hash no longer matches the key and name
  for (const std::string& forged : {bad_signature, wrong_hash}) feed(forged);
  EXPECT_FALSE(transport.has_path(dest));
  EXPECT_EQ(known.size(), 0u);

  feed(raw);
  auto first = transport.path_entry(dest);
  ASSERT_TRUE(first);
  feed(raw);  // replay
  auto again = transport.path_entry(dest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->random_blobs, first->random_blobs);
  EXPECT_EQ(again->packet_hash, first->packet_hash);
}

TEST_F(TransportEndpointTest, AnnounceOfOwnDestinationDoesNotMakeAPath) {
  Packet own = a_in->make_announce();
  feed(own.raw);
  EXPECT_FALSE(transport.has_path(a_in->hash()));
}

TEST_F(TransportEndpointTest, GarbageIsDroppedQuietly) {
  const std::string announce = bytes_of(steps[0]["inbound"]["raw"]);
  std::string ifac = announce;
  ifac[0] = static_cast<char>(ifac[0] | 0x80);
  std::string max_hops = announce;
  max_hops[1] = static_cast<char>(0x80);
  const std::vector<std::string> frames = {
      "",
      std::string("\x01\x00", 2),
      announce.substr(0, 18),    // shorter than a header
      announce.substr(0, 100),   // truncated announce
      ifac,                      // IFAC bit on an interface without access codes
      max_hops,                  // hop byte 128
      std::string(400, '\xff'),  // garbled
      std::string("\x0c\x00", 2) + std::string(16, '\x42') + std::string("\x00tok", 4),  // unknown link
  };
  for (const auto& frame : frames) feed(frame);
  EXPECT_TRUE(transmitted().empty());
  EXPECT_EQ(known.size(), 0u);
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(TransportEndpointTest, LinkThatNeverCameUpExpiresThePathAndAsksAgain) {
  feed(bytes_of(steps[0]["inbound"]["raw"]));
  const std::string dest = bytes_of(steps[0]["inbound"]["destination_hash"]);
  auto peer = std::make_shared<Destination>(known.recall(dest, kNow), Destination::OUT,
                                            Destination::SINGLE, "HTTP",
                                            std::vector<std::string>{"80"}, &transport);
  auto link = Link::create(peer, {}, {}, &transport);
  auto sent = transmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0] & 0x03, Packet::LINKREQUEST);

  link->teardown();  // still pending: it never came up
  sent = transmitted();
  ASSERT_EQ(sent.size(), 1u);  // a path request for the destination, no LINKCLOSE
  EXPECT_EQ(sent[0].substr(2, 16), bytes_of(steps[4]["inbound"]["destination_hash"]));
  EXPECT_EQ(sent[0].substr(19, 16), dest);
  auto entry = transport.path_entry(dest);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->timestamp, 0);  // expired: the next culling pass removes it

  // A second failure within PATH_REQUEST_MI does not ask again.
  auto again = Link::create(peer, {}, {}, &transport);
  transmitted();
  again->teardown();
  EXPECT_TRUE(transmitted().empty());
}

TEST_F(TransportEndpointTest, WaitingForAPathAsksAgainWhenNoAnswerComes) {
  const std::string target(16, '\x3c');
  EXPECT_FALSE(transport.await_path(target, 2.0));  // nobody answers
  int requests = 0;
  for (const auto& frame : transmitted()) {
    if (frame.substr(19, 16) == target) ++requests;
  }
  EXPECT_GE(requests, 2);  // at once and after 1.5 s
}

// Received link packets wait for the packet threads in a bounded backlog, per link and in
// all, and reach their link in the order they arrived.
class TransportBacklogTest : public TransportEndpointTest {
 protected:
  static Transport::Options options(size_t threads, size_t link_backlog, size_t backlog) {
    Transport::Options options;
    options.packet_threads = threads;
    options.inline_share = 0;  // every packet waits for a packet thread
    options.link_backlog_bytes = link_backlog;
    options.backlog_bytes = backlog;
    return options;
  }
  explicit TransportBacklogTest(Transport::Options options)
      : TransportEndpointTest(std::move(options)) {
    transport.TEST_set_clock([this] { return clock.load(); });
  }

  // The responder's side of the link request of the vectors (HANDSHAKE: it has its keys).
  std::shared_ptr<Link> accept_link() {
    feed_link_request();
    auto links = transport.links();
    return links.size() == 1 ? links[0] : nullptr;
  }

  // Hands the link a DATA packet (its content does not decrypt: the link only notes the time
  // it arrived, as last_inbound()) stamped `at`, without waiting for it to be handled.
  void arrive(const Link& link, double at, size_t payload = 200) {
    clock.store(at);
    std::string data(payload, '\x5a');
    data.replace(0, sizeof(double), reinterpret_cast<const char*>(&at), sizeof(double));
    transport.inbound(std::string("\x0c\x00", 2) + link.link_id() + std::string(1, '\0') + data,
                      *iface);
  }

  std::atomic<double> clock{kNow};
};

class TransportOrderTest : public TransportBacklogTest {
 protected:
  TransportOrderTest() : TransportBacklogTest(options(4, 1 << 20, 1 << 20)) {}
};

TEST_F(TransportOrderTest, ALinksPacketsAreHandledInTheOrderTheyArrived) {
  std::shared_ptr<Link> link = accept_link();
  ASSERT_TRUE(link);
  // Every packet thread held while the packets queue up, then all of them let go at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) transport.TEST_post_packet_task([released] { released.wait(); });
  for (int i = 0; i < 200; ++i) arrive(*link, 1000 + i);
  release.set_value();
  transport.TEST_wait_idle();
  EXPECT_EQ(link->last_inbound(), 1199);  // the last one to arrive was handled last
}

struct BacklogCase {
  const char* name;
  size_t link_backlog;
  size_t backlog;
};

class TransportBacklogLimitTest : public TransportBacklogTest,
                                  public ::testing::WithParamInterface<BacklogCase> {
 protected:
  TransportBacklogLimitTest()
      : TransportBacklogTest(options(1, GetParam().link_backlog, GetParam().backlog)) {}
};

TEST_P(TransportBacklogLimitTest, PacketsPastTheBacklogAreDroppedAndTheRestHandledInOrder) {
  std::shared_ptr<Link> link = accept_link();
  ASSERT_TRUE(link);
  testing::LogCapture log(LOG_NOTICE);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  transport.TEST_post_packet_task([released] { released.wait(); });  // holds the one thread

  for (int i = 0; i < 100; ++i) arrive(*link, 1000 + i);
  release.set_value();
  transport.TEST_wait_idle();
  // A prefix got in; the packets past the bound were dropped, with one line for the episode.
  EXPECT_GE(link->last_inbound(), 1000);
  EXPECT_LT(link->last_inbound(), 1099);
  EXPECT_EQ(log.count("Packets arrive faster than they can be handled"), 1u);

  // Once the backlog is handled, packets get in again.
  arrive(*link, 2000);
  transport.TEST_wait_idle();
  EXPECT_EQ(link->last_inbound(), 2000);
}

INSTANTIATE_TEST_SUITE_P(Bounds, TransportBacklogLimitTest,
                         ::testing::Values(BacklogCase{"PerLink", 4096, 1 << 20},
                                           BacklogCase{"InAll", 1 << 20, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// The duplicate list keeps only the hashes packet_filter() can look up: packets it lets
// through before the lookup (channel, keepalive and resource contexts, PLAIN and GROUP
// destinations, SINGLE announces) leave no entry, so a link's stream costs the list nothing.
TEST_F(TransportEndpointTest, DuplicateListKeepsOnlyHashesItCanBeAskedAbout) {
  struct Case {
    const char* what;
    uint8_t destination_type;
    uint8_t packet_type;
    uint8_t context;
    bool kept;
  };
  const Case cases[] = {
      {"link data", DEST_LINK, Packet::DATA, Packet::NONE, true},
      {"link proof", DEST_LINK, Packet::PROOF, Packet::NONE, true},
      {"link request", DEST_SINGLE, Packet::LINKREQUEST, Packet::NONE, true},
      {"single data", DEST_SINGLE, Packet::DATA, Packet::NONE, true},
      {"channel", DEST_LINK, Packet::DATA, Packet::CHANNEL, false},
      {"keepalive", DEST_LINK, Packet::DATA, Packet::KEEPALIVE, false},
      {"resource", DEST_LINK, Packet::DATA, Packet::RESOURCE, false},
      {"plain data", DEST_PLAIN, Packet::DATA, Packet::NONE, false},
      {"group data", DEST_GROUP, Packet::DATA, Packet::NONE, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packet packet;
    packet.destination_type = c.destination_type;
    packet.packet_type = c.packet_type;
    packet.context = c.context;
    packet.destination_hash = std::string(Packet::DST_LEN, static_cast<char>(0x40 + n++));
    packet.data = std::string(64, 'd');
    const size_t before = transport.TEST_packet_hash_count();
    feed(packet.pack());
    EXPECT_EQ(transport.TEST_packet_hash_count(), before + (c.kept ? 1 : 0));
  }
  const size_t before = transport.TEST_packet_hash_count();
  feed(bytes_of(steps[0]["inbound"]["raw"]));  // a SINGLE announce
  ASSERT_TRUE(transport.has_path(bytes_of(steps[0]["inbound"]["destination_hash"])));
  EXPECT_EQ(transport.TEST_packet_hash_count(), before);
}

TEST(TransportDefaultInstanceTest, PathCallsOnTheDefaultInstanceUseItsInterfaces) {
  const std::string hash(16, '\x07');
  ASSERT_EQ(Transport::default_instance(), nullptr);

  asio::io_context io;
  KnownDestinations known;
  {
    Transport transport(io, std::make_shared<Identity>(), &known, {});
    Transport::set_default_instance(&transport);
    Transport* instance = Transport::default_instance();
    ASSERT_EQ(instance, &transport);
    EXPECT_FALSE(instance->has_path(hash));
    EXPECT_EQ(instance->hops_to(hash), Transport::PATHFINDER_M);
    EXPECT_FALSE(instance->next_hop(hash));
    instance->request_path(hash);  // no interface yet to send it with: no effect
    auto capture = std::make_shared<CaptureInterface>(io, "c");
    transport.add_interface(capture);
    instance->request_path(hash);
    io.poll();
    ASSERT_EQ(capture->sent.size(), 1u);
    EXPECT_EQ(capture->sent[0].substr(19, 16), hash);
    // No I/O thread runs here: the wait times out.
    EXPECT_FALSE(instance->await_path(hash, 0.05));
  }
  EXPECT_EQ(Transport::default_instance(), nullptr);  // the destructor cleared it
}

}  // namespace
}  // namespace rns
