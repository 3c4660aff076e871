// What a shared instance does for its local clients, and what a local client sends, checked
// frame by frame against the reference stack's behaviour on the local socket
// (shared_instance_live.json). Fake peers speak HDLC over real abstract unix sockets.
#include "rns/local_router.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/hdlc.h"
#include "rns/interfaces/local.h"
#include "rns/interfaces/pipe.h"
#include "rns/known_destinations.h"
#include "rns/packet.h"
#include "rns/testing/vectors.h"
#include "rns/transport.h"

namespace rns {
namespace {

using testing::bytes_of;
using testing::load_vectors;
using Clock = std::chrono::steady_clock;

std::string unique_name() { return "plovix-router-" + hex(crypto::random_bytes(6)); }

sockaddr_un abstract_address(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(1, '\0') + "rns/" + name;
  std::memcpy(address.sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return address;
}

// One end of the local socket played by the test: sends and receives HDLC frames.
class FakePeer {
 public:
  explicit FakePeer(int fd) : _fd(fd) {}
  ~FakePeer() {
    if (_fd >= 0) close(_fd);
  }
  static std::unique_ptr<FakePeer> connect_to(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_un address = abstract_address(name, &length);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<FakePeer>(fd);
  }

  void send(std::string_view packet) {
    std::string frame = hdlc::frame(packet);
    ASSERT_EQ(::send(_fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // The next frame, or nullopt after `seconds`.
  std::optional<std::string> receive(double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      if (!_frames.empty()) {
        std::string frame = std::move(_frames.front());
        _frames.erase(_frames.begin());
        return frame;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[8192];
      ssize_t n = recv(_fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      for (auto& frame : _deframer.feed(std::string_view(chunk, static_cast<size_t>(n)))) {
        _frames.push_back(std::move(frame));
      }
    }
  }
  // The next frame that is not an announce of `skip_destination` (or nullopt).
  std::optional<std::string> receive_other_than_announce_of(const std::string& skip_destination, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      auto frame = receive(left);
      if (!frame) return std::nullopt;
      auto packet = Packet::unpack(*frame);
      if (packet && packet->packet_type == Packet::ANNOUNCE && packet->destination_hash == skip_destination) continue;
      return frame;
    }
  }
  int fd() const { return _fd; }

 private:
  int _fd;
  hdlc::Deframer _deframer{hdlc::Deframer::local(1 << 20)};
  std::vector<std::string> _frames;
};

// A Transport on its own I/O thread.
class Stack {
 public:
  explicit Stack(bool client) {
    Transport::Options options;
    options.connected_to_shared_instance = client;
    options.write_storage = false;
    transport = std::make_unique<Transport>(io, std::make_shared<Identity>(), &known, options);
    transport->start();
    _thread = std::thread([this] { io.run(); });
  }
  ~Stack() {
    transport->stop();
    _work.reset();
    // Let the detach handlers run, then end the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io.stop();
    _thread.join();
    transport.reset();
  }
  bool wait_interfaces(size_t count, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (transport->interfaces().size() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  asio::io_context io;
  KnownDestinations known;
  std::unique_ptr<Transport> transport;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> _work{io.get_executor()};
  std::thread _thread;
};

std::string h2_announce(const std::string& transport_id, uint8_t hops, const std::string& destination,
                        uint8_t context, const std::string& data) {
  return std::string("\x51", 1) + std::string(1, static_cast<char>(hops)) + transport_id + destination +
         std::string(1, static_cast<char>(context)) + data;
}

// Live capture A, replayed: two fake clients of a shared instance.
TEST(LocalRouterTest, SharedInstanceServesItsClientsAsTheReferenceDoes) {
  const auto vectors = load_vectors("shared_instance_live.json")["A_real_shared_instance_fake_clients"];
  const auto& announce_seen = vectors["client1_received"][0];
  const std::string destination = bytes_of(announce_seen["destination_hash"]);
  const std::string announce_data = bytes_of(announce_seen["data"]);
  // What client1 sent: the same announce, HEADER_1, hops 0.
  const std::string announce = std::string("\x01\x00", 2) + destination + std::string(1, '\0') + announce_data;
  const std::string data_packet = bytes_of(vectors["client1_received"][1]["raw"]);
  // The frames below are built as the reference built its own (with its transport id).
  const std::string reference_tid = bytes_of(vectors["shared_instance_state"]["transport_identity_hash"]);
  ASSERT_EQ(h2_announce(reference_tid, 0, destination, 0x00, announce_data),
            bytes_of(vectors["client2_received"][0]["raw"]));
  ASSERT_EQ(h2_announce(reference_tid, 0, destination, Packet::PATH_RESPONSE, announce_data),
            bytes_of(vectors["client2_received"][2]["raw"]));

  Stack shared(false);
  const std::string name = unique_name();
  auto server = std::make_shared<LocalServerInterface>(shared.io, LocalEndpoint::unix_socket(name));
  shared.transport->add_interface(server);
  const std::string tid = shared.transport->transport_id();

  auto client1 = FakePeer::connect_to(name);
  auto client2 = FakePeer::connect_to(name);
  ASSERT_TRUE(client1 && client2);
  ASSERT_TRUE(shared.wait_interfaces(3, 5));

  // 1. An announce from client1 reaches client2 at once as HEADER_2 from the shared instance,
  //    and both clients once more with the rebroadcast of the announce table.
  client1->send(announce);
  const std::string forwarded = h2_announce(tid, 0, destination, 0x00, announce_data);
  EXPECT_EQ(client2->receive(1.0), forwarded);
  EXPECT_EQ(client2->receive(3.0), forwarded);
  EXPECT_EQ(client1->receive(3.0), forwarded);
  EXPECT_TRUE(shared.transport->has_path(destination));
  EXPECT_EQ(shared.transport->hops_to(destination), 0);  // the client hop is not counted

  // 2. client2 asks for the path: the shared instance answers from what it heard, to client2
  //    only, as a path response.
  const std::string path_request_hash = crypto::truncated_hash(crypto::full_hash("rnstransport.path.request").substr(0, 10));
  const std::string tag77(16, '\x77');
  client2->send(std::string("\x08\x00", 2) + path_request_hash + std::string(1, '\0') + destination + tag77);
  EXPECT_EQ(client2->receive(3.0), h2_announce(tid, 0, destination, Packet::PATH_RESPONSE, announce_data));

  // 3. A packet of client2 for client1's destination arrives at client1 unchanged.
  client2->send(data_packet);
  EXPECT_EQ(client1->receive(2.0), data_packet);

  // 4. A path request for an unknown destination goes on to the other clients with a new tag.
  const std::string unknown = unhex("fedcba98765432100123456789abcdef");
  client2->send(std::string("\x08\x00", 2) + path_request_hash + std::string(1, '\0') + unknown + std::string(16, '\x88'));
  std::optional<std::string> request = client1->receive(2.0);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->size(), 51u);
  EXPECT_EQ(request->substr(0, 2), std::string("\x08\x00", 2));
  EXPECT_EQ(request->substr(2, 16), path_request_hash);
  EXPECT_EQ(request->substr(19, 16), unknown);
  EXPECT_NE(request->substr(35), std::string(16, '\x88'));

  // Nothing else reached client1: the path request of step 2 was answered, not forwarded.
  EXPECT_EQ(client1->receive(0.5), std::nullopt);
}

// Links between two clients go through the shared instance's link table; the request's MTU
// signalling survives (both sides carry 262144-byte frames).
TEST(LocalRouterTest, LinkRequestsAndProofsAreRelayedBetweenClients) {
  Stack shared(false);
  const std::string name = unique_name();
  auto server = std::make_shared<LocalServerInterface>(shared.io, LocalEndpoint::unix_socket(name));
  shared.transport->add_interface(server);
  auto owner = FakePeer::connect_to(name);
  auto initiator = FakePeer::connect_to(name);
  ASSERT_TRUE(owner && initiator);
  ASSERT_TRUE(shared.wait_interfaces(3, 5));

  // The owner's destination becomes known (0 hops).
  auto identity = std::make_shared<Identity>();
  Destination destination(identity, Destination::IN, Destination::SINGLE, "probe", {"stream"}, nullptr);
  Packet announce = destination.make_announce();
  owner->send(announce.raw);
  ASSERT_TRUE(initiator->receive(2.0));
  ASSERT_TRUE(shared.transport->has_path(destination.hash()));

  // A link request (64 key bytes and MTU signalling), HEADER_1 as a client sends it.
  Packet request;
  request.packet_type = Packet::LINKREQUEST;
  request.destination_hash = destination.hash();
  request.data = crypto::random_bytes(64) + Link::signalling_bytes(262144, Link::MODE_AES256_CBC);
  request.pack();
  initiator->send(request.raw);
  EXPECT_EQ(owner->receive_other_than_announce_of(destination.hash(), 2.0), request.raw);
  EXPECT_EQ(shared.transport->local_router().link_table_size(), 1u);

  // The owner's proof must carry a valid signature to be relayed back.
  const std::string link_id = Link::link_id_from_lr_packet(request);
  const std::string responder_pub = crypto::random_bytes(32);
  const std::string signalling = Link::signalling_bytes(262144, Link::MODE_AES256_CBC);
  auto proof_of = [&](const std::string& signature) {
    Packet proof;
    proof.packet_type = Packet::PROOF;
    proof.destination_type = DEST_LINK;
    proof.context = Packet::LRPROOF;
    proof.destination_hash = link_id;
    proof.data = signature + responder_pub + signalling;
    proof.pack();
    return proof.raw;
  };
  const std::string signed_data = link_id + responder_pub + identity->get_public_key().substr(32) + signalling;
  owner->send(proof_of(std::string(64, '\0')));
  EXPECT_EQ(initiator->receive_other_than_announce_of(destination.hash(), 0.5), std::nullopt);
  const std::string good = proof_of(identity->sign(signed_data));
  owner->send(good);
  EXPECT_EQ(initiator->receive_other_than_announce_of(destination.hash(), 2.0), good);

  // Link traffic both ways.
  Packet data;
  data.destination_type = DEST_LINK;
  data.destination_hash = link_id;
  data.data = crypto::random_bytes(100);
  data.pack();
  initiator->send(data.raw);
  EXPECT_EQ(owner->receive_other_than_announce_of(destination.hash(), 2.0), data.raw);
  data.data = crypto::random_bytes(100);
  data.pack();
  owner->send(data.raw);
  EXPECT_EQ(initiator->receive_other_than_announce_of(destination.hash(), 2.0), data.raw);
}

// A path request from the network for a destination on a client goes to the clients; the
// client's path response is then rebroadcast once, to the network too.
TEST(LocalRouterTest, NetworkPathRequestsReachClientsAndTheirAnswerGoesOut) {
  Stack shared(false);
  const std::string name = unique_name();
  auto server = std::make_shared<LocalServerInterface>(shared.io, LocalEndpoint::unix_socket(name));
  shared.transport->add_interface(server);
  auto [network_side, peer_side] = PipeInterface::create_pair(shared.io, shared.io, "Network", "Peer");
  std::mutex mutex;
  std::vector<std::string> heard;  // GUARDED_BY(mutex)
  peer_side->set_inbound_handler([&](std::string raw, Interface&) {
    std::scoped_lock lock(mutex);
    heard.push_back(std::move(raw));
  });
  peer_side->start();
  shared.transport->add_interface(network_side);
  auto owner = FakePeer::connect_to(name);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(shared.wait_interfaces(3, 5));
  auto heard_announce = [&](uint8_t context, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
      {
        std::scoped_lock lock(mutex);
        for (const auto& raw : heard) {
          auto p = Packet::unpack(raw);
          if (p && p->packet_type == Packet::ANNOUNCE && p->context == context) return p;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::optional<Packet>();
  };

  // The owner's announce goes out to the network once, in transport through the shared instance.
  auto identity = std::make_shared<Identity>();
  Destination destination(identity, Destination::IN, Destination::SINGLE, "probe", {"stream"}, nullptr);
  owner->send(destination.make_announce().raw);
  std::optional<Packet> rebroadcast = heard_announce(Packet::NONE, 3.0);
  ASSERT_TRUE(rebroadcast);
  EXPECT_EQ(rebroadcast->header_type, Packet::HEADER_2);
  EXPECT_EQ(rebroadcast->transport_id, shared.transport->transport_id());
  EXPECT_EQ(rebroadcast->destination_hash, destination.hash());
  {
    std::scoped_lock lock(mutex);
    heard.clear();
  }

  // The network asks: the request is passed to the client with a tag of its own ...
  const std::string path_request_hash =
      crypto::truncated_hash(crypto::full_hash("rnstransport.path.request").substr(0, 10));
  const std::string tag(16, '\x31');
  peer_side->send(std::string("\x08\x00", 2) + path_request_hash + std::string(1, '\0') + destination.hash() + tag);
  std::optional<std::string> request = owner->receive_other_than_announce_of(destination.hash(), 2.0);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->size(), 51u);
  EXPECT_EQ(request->substr(19, 16), destination.hash());
  EXPECT_NE(request->substr(35), tag);

  // ... and the client's path response goes out once, as an announce of the shared instance.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later emission second
  owner->send(destination.make_announce(std::nullopt, true).raw);
  rebroadcast = heard_announce(Packet::NONE, 3.0);
  ASSERT_TRUE(rebroadcast);
  EXPECT_EQ(rebroadcast->header_type, Packet::HEADER_2);
  EXPECT_EQ(rebroadcast->destination_hash, destination.hash());
  network_side->detach();
  peer_side->detach();
}

// Live capture B: what a local client sends to its shared instance.
TEST(LocalRouterTest, LocalClientAnnouncesAsPathResponseAndSendsOneHopPathsInTransport) {
  const std::string name = unique_name();
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_un address = abstract_address(name, &length);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  Stack client(true);
  auto connection = std::make_shared<LocalClientInterface>(client.io, LocalEndpoint::unix_socket(name));
  client.transport->add_interface(connection);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  FakePeer shared(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  close(listener);
  ASSERT_TRUE(connection->wait_online(5));

  // A registered SINGLE destination is announced as a path response 0.25 s later.
  auto identity = std::make_shared<Identity>();
  auto own = Destination::create(identity, Destination::IN, Destination::SINGLE, "probe", {"stream"},
                                 client.transport.get());
  std::optional<std::string> frame = shared.receive(3.0);
  ASSERT_TRUE(frame);
  auto announce = Packet::unpack(*frame);
  ASSERT_TRUE(announce);
  EXPECT_EQ(static_cast<uint8_t>((*frame)[0]), 0x01);  // HEADER_1, BROADCAST, SINGLE, ANNOUNCE
  EXPECT_EQ(announce->hops, 0);
  EXPECT_EQ(announce->context, Packet::PATH_RESPONSE);
  EXPECT_EQ(announce->destination_hash, own->hash());

  // A destination one hop behind the shared instance: the client keeps 1 hop (its own hop to
  // the shared instance is not counted) and sends HEADER_2 to the shared instance's id.
  const std::string shared_id = crypto::random_bytes(16);
  auto remote_identity = std::make_shared<Identity>();
  Destination remote(remote_identity, Destination::IN, Destination::SINGLE, "probe", {"stream"}, nullptr);
  Packet remote_announce = remote.make_announce();
  shared.send(h2_announce(shared_id, 1, remote.hash(), 0x00, remote_announce.data));
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!client.transport->has_path(remote.hash()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client.transport->has_path(remote.hash()));
  EXPECT_EQ(client.transport->hops_to(remote.hash()), 1);
  EXPECT_EQ(client.transport->next_hop(remote.hash()), shared_id);

  Packet data;
  data.destination_hash = remote.hash();
  data.data = crypto::random_bytes(40);
  data.pack();
  client.transport->send(data);
  frame = shared.receive(2.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x50\x00", 2) + shared_id + data.raw.substr(2));

  // Path requests carry no transport id.
  client.transport->request_path(unhex("00112233445566778899aabbccddeeff"), nullptr, std::string(16, '\x42'));
  frame = shared.receive(2.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 19u + 32u);
  EXPECT_EQ(frame->substr(19), unhex("00112233445566778899aabbccddeeff") + std::string(16, '\x42'));

  // The shared instance goes away: the client forgets its paths.
  shutdown(shared.fd(), SHUT_RDWR);
  deadline = Clock::now() + std::chrono::seconds(3);
  while (client.transport->has_path(remote.hash()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(client.transport->has_path(remote.hash()));
  own->deregister();
}

}  // namespace
}  // namespace rns
