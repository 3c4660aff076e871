// Interfaces on real loopback sockets and in-process pipes. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "rns/config.h"
#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/interfaces/factory.h"
#include "rns/interfaces/hdlc.h"
#include "rns/interfaces/interface.h"
#include "rns/interfaces/local.h"
#include "rns/interfaces/pipe.h"
#include "rns/interfaces/tcp.h"
#include "rns/interfaces/udp.h"
#include "rns/log.h"
#include "rns/mutex.h"
#include "rns/testing/io_thread.h"

namespace rns {
namespace {

using testing::IoThread;

constexpr double kWait = 5.0;  // seconds; the bound of every wait below

// Thread-safe record of what handlers saw.
class Collector {
 public:
  Interface::InboundHandler inbound() {
    return [this](std::string raw, Interface& from) {
      MutexLock lock(_mutex);
      _packets.push_back(std::move(raw));
      _from.push_back(from.str());
      _changed.notify_all();
    };
  }
  Interface::EventHandler events() {
    return [this](Interface&, InterfaceEvent e) {
      MutexLock lock(_mutex);
      _events.push_back(e);
      _changed.notify_all();
    };
  }
  bool wait_packets(std::size_t n, double seconds = kWait) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, std::chrono::duration<double>(seconds),
                             [&]() REQUIRES(_mutex) { return _packets.size() >= n; });
  }
  bool wait_events(InterfaceEvent e, std::size_t n, double seconds = kWait) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, std::chrono::duration<double>(seconds),
                             [&]() REQUIRES(_mutex) { return count_locked(e) >= n; });
  }
  std::vector<std::string> packets() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _packets;
  }
  std::vector<std::string> sources() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _from;
  }

 private:
  std::size_t count_locked(InterfaceEvent e) REQUIRES(_mutex) {
    std::size_t n = 0;
    for (auto x : _events) n += x == e;
    return n;
  }
  Mutex _mutex;      // guards what the handlers saw: they run on I/O threads
  CondVar _changed;  // signalled whenever a handler recorded something
  std::vector<std::string> _packets GUARDED_BY(_mutex);
  std::vector<std::string> _from GUARDED_BY(_mutex);
  std::vector<InterfaceEvent> _events GUARDED_BY(_mutex);
};

std::string packet(int i, std::size_t size = 40) {
  std::string p(size, static_cast<char>('a' + i % 26));
  p[0] = static_cast<char>(i & 0xff);
  p[1] = static_cast<char>(0x7e);  // needs escaping on HDLC
  p[2] = static_cast<char>(0x7d);
  return p;
}

// Waits until pred() holds, polling; bounded.
bool eventually(const std::function<bool()>& pred, double seconds = kWait) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// ---------------------------------------------------------------------------------------------

TEST(PipeInterfaceTest, DeliversBothWaysInOrderAcrossTwoIoContexts) {
  IoThread io_a, io_b;
  Collector at_a, at_b;
  auto pair = PipeInterface::create_pair(io_a.io(), io_b.io(), "A", "B");
  auto a = pair.first;
  auto b = pair.second;
  a->set_inbound_handler(at_a.inbound());
  b->set_inbound_handler(at_b.inbound());
  a->start();
  b->start();
  EXPECT_EQ(a->str(), "PipeInterface[A]");
  EXPECT_EQ(hex(a->get_hash()), "d2a43a15d285855af8c90c1bb1b6ca9b1a8da2b398e5a1b7c16177e42fd4d92b");  // SHA-256("PipeInterface[A]")
  EXPECT_NE(a->get_hash(), b->get_hash());
  EXPECT_EQ(a->hw_mtu(), 8192u);
  EXPECT_EQ(a->mtu(), 8192u);

  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(packet(i, 20 + i));
  std::thread other([&] {
    for (const auto& p : sent) b->send(p);
  });
  for (const auto& p : sent) a->send(p);
  other.join();
  ASSERT_TRUE(at_b.wait_packets(sent.size()));
  ASSERT_TRUE(at_a.wait_packets(sent.size()));
  EXPECT_EQ(at_b.packets(), sent);
  EXPECT_EQ(at_a.packets(), sent);
  EXPECT_EQ(at_b.sources().front(), "PipeInterface[B]");
  a->detach();
  b->detach();
}

TEST(PipeInterfaceTest, DropsAtTheSetRateReproducibly) {
  auto run = [](uint64_t seed) {
    IoThread io;
    Collector at_b;
    PipeInterface::Options options;
    options.drop_rate = 0.25;
    options.seed = seed;
    auto pair = PipeInterface::create_pair(io.io(), io.io(), "A", "B", options);
    auto a = pair.first;
    auto b = pair.second;
    b->set_inbound_handler(at_b.inbound());
    a->start();
    b->start();
    const int n = 2000;
    for (int i = 0; i < n; ++i) a->send(packet(i));
    EXPECT_TRUE(eventually([&] { return at_b.packets().size() + a->dropped() == static_cast<std::size_t>(n); }));
    EXPECT_GT(a->dropped(), n * 0.20);
    EXPECT_LT(a->dropped(), n * 0.30);
    a->detach();
    b->detach();
    return at_b.packets();
  };
  auto first = run(42);
  EXPECT_EQ(run(42), first);
  EXPECT_NE(run(43), first);
}

TEST(PipeInterfaceTest, DropsWhatATcpInterfaceWouldAndNothingReachesADetachedSide) {
  IoThread io;
  Collector at_b;
  auto pair = PipeInterface::create_pair(io.io(), io.io(), "A", "B");
  auto a = pair.first;
  auto b = pair.second;
  b->set_inbound_handler(at_b.inbound());
  a->start();
  b->start();
  a->send(std::string(19, 'x'));           // too short to be a packet
  a->send(std::string(8192 + 17, 'x'));    // beyond HW_MTU + IFAC size
  a->send(std::string(8192 + 16, 'y'));    // largest accepted
  ASSERT_TRUE(at_b.wait_packets(1));
  b->detach();
  a->send(packet(1));
  EXPECT_TRUE(eventually([&] { return a->undeliverable() == 1; }));
  EXPECT_EQ(at_b.packets(), std::vector<std::string>{std::string(8192 + 16, 'y')});
  EXPECT_THROW(PipeInterface::create_pair(io.io(), io.io(), "A", "B", PipeInterface::Options{.drop_rate = 1.5}),
               std::invalid_argument);
  a->detach();
}

// ---------------------------------------------------------------------------------------------

TEST(TcpInterfaceTest, ServerAndClientExchangeFramesBothWays) {
  IoThread io;
  Collector at_server, at_client, server_events;
  Mutex spawned_mutex;  // guards spawned: the spawn handler runs on the I/O thread
  std::vector<std::shared_ptr<TCPClientInterface>> spawned;

  auto server = std::make_shared<TCPServerInterface>(io.io(), "Srv", "127.0.0.1", 0);
  server->set_inbound_handler(at_server.inbound());
  server->set_event_handler(server_events.events());
  server->set_spawn_handler([&](const std::shared_ptr<TCPClientInterface>& s) {
    MutexLock lock(spawned_mutex);
    spawned.push_back(s);
  });
  server->start();
  const uint16_t port = server->listen_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server->str(), "TCPServerInterface[Srv/127.0.0.1:" + std::to_string(port) + "]");
  EXPECT_EQ(server->hw_mtu(), 8192u);

  Collector client_events;
  auto client = std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", port);
  client->set_inbound_handler(at_client.inbound());
  client->set_event_handler(client_events.events());
  EXPECT_EQ(client->str(), "TCPInterface[Peer/127.0.0.1:" + std::to_string(port) + "]");
  EXPECT_EQ(client->hw_mtu(), 8192u);
  EXPECT_EQ(client->mtu(), 8192u);
  EXPECT_EQ(client->bitrate(), 10'000'000u);
  EXPECT_EQ(client->ifac_size(), 16u);
  client->start();
  ASSERT_TRUE(client->wait_online(kWait));
  ASSERT_TRUE(client_events.wait_events(InterfaceEvent::CONNECTED, 1));
  ASSERT_TRUE(eventually([&] { return server->clients() == 1; }));

  std::shared_ptr<TCPClientInterface> peer;
  {
    MutexLock lock(spawned_mutex);
    ASSERT_EQ(spawned.size(), 1u);
    peer = spawned[0];
  }
  EXPECT_FALSE(peer->initiator());
  EXPECT_EQ(peer->str().rfind("TCPInterface[Client on Srv/127.0.0.1:", 0), 0u) << peer->str();
  EXPECT_EQ(peer->hw_mtu(), 8192u);
  EXPECT_EQ(peer->parent(), server);

  std::vector<std::string> up, down;
  for (int i = 0; i < 100; ++i) up.push_back(packet(i, 20 + 7 * i));
  up.push_back(std::string(8192 + 16, '\x7e'));  // the largest frame, all escaped
  for (int i = 0; i < 50; ++i) down.push_back(packet(i + 1000, 100));
  for (const auto& p : up) client->send(p);
  for (const auto& p : down) peer->send(p);
  ASSERT_TRUE(at_server.wait_packets(up.size()));
  ASSERT_TRUE(at_client.wait_packets(down.size()));
  EXPECT_EQ(at_server.packets(), up);
  EXPECT_EQ(at_client.packets(), down);
  EXPECT_EQ(at_server.sources().front(), peer->str());

  // The peer goes away: the spawned interface is torn down and forgotten.
  client->detach();
  EXPECT_TRUE(server_events.wait_events(InterfaceEvent::TORN_DOWN, 1));
  EXPECT_TRUE(eventually([&] { return server->clients() == 0; }));
  server->detach();
}

TEST(TcpInterfaceTest, ClientReconnectsAfterTheServerRestarts) {
  IoThread io;
  Collector at_server, client_events;
  auto server = std::make_shared<TCPServerInterface>(io.io(), "Srv", "127.0.0.1", 0);
  server->set_inbound_handler(at_server.inbound());
  server->start();
  const uint16_t port = server->listen_port();

  TCPClientInterface::Options options;
  options.reconnect_wait = 0.05;
  auto client = std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", port, options);
  client->set_event_handler(client_events.events());
  client->start();
  ASSERT_TRUE(client_events.wait_events(InterfaceEvent::CONNECTED, 1));
  client->send(packet(1));
  ASSERT_TRUE(at_server.wait_packets(1));

  server->detach();  // closes the listener and its connections
  ASSERT_TRUE(client_events.wait_events(InterfaceEvent::DISCONNECTED, 1));
  EXPECT_FALSE(client->online());
  client->send(packet(2));  // dropped while offline

  Collector at_server2;
  auto server2 = std::make_shared<TCPServerInterface>(io.io(), "Srv", "127.0.0.1", port);
  server2->set_inbound_handler(at_server2.inbound());
  ASSERT_TRUE(eventually([&] {
    try {
      server2->start();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  ASSERT_TRUE(client_events.wait_events(InterfaceEvent::CONNECTED, 2));
  client->send(packet(3));
  ASSERT_TRUE(at_server2.wait_packets(1));
  EXPECT_EQ(at_server2.packets(), std::vector<std::string>{packet(3)});
  client->detach();
  server2->detach();
}

TEST(TcpInterfaceTest, InitialConnectFailureRetriesAndGivesUpAfterMaxTries) {
  IoThread io;
  uint16_t port;
  {
    asio::ip::tcp::acceptor probe(io.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }  // closed: nothing listens there now
  Collector events;
  TCPClientInterface::Options options;
  options.reconnect_wait = 0.02;
  options.max_reconnect_tries = 2;
  auto client = std::make_shared<TCPClientInterface>(io.io(), "Nowhere", "127.0.0.1", port, options);
  client->set_event_handler(events.events());
  client->start();
  EXPECT_TRUE(events.wait_events(InterfaceEvent::TORN_DOWN, 1));
  EXPECT_FALSE(client->online());
  client->detach();
}

TEST(TcpInterfaceTest, RejectsAFixedMtuBelow500) {
  asio::io_context io;
  TCPClientInterface::Options options;
  options.fixed_mtu = 499;
  try {
    TCPClientInterface client(io, "X", "127.0.0.1", 1, options);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Configured MTU of 499 bytes is too small");
  }
  options.fixed_mtu = 1200;
  TCPClientInterface client(io, "X", "::1", 1, options);
  EXPECT_EQ(client.hw_mtu(), 1200u);
  EXPECT_EQ(client.mtu(), 1200u);
  EXPECT_EQ(client.str(), "TCPInterface[X/[::1]:1]");
}

// A peer with its own socket writes garbage around frames; only the valid frames arrive and the
// connection keeps working.
TEST(TcpInterfaceTest, GarbageIsDroppedAndTheConnectionKeepsWorking) {
  IoThread io;
  Collector at_server;
  auto server = std::make_shared<TCPServerInterface>(io.io(), "Srv", "127.0.0.1", 0);
  server->set_inbound_handler(at_server.inbound());
  server->start();

  asio::io_context raw_io;
  asio::ip::tcp::socket raw(raw_io);
  raw.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->listen_port()));
  std::string stream = "garbage before any flag";
  stream += hdlc::frame(std::string(19, 's'));         // too short
  stream += hdlc::frame(std::string(8192 + 17, 'L'));  // too long
  stream += hdlc::frame(packet(1));
  stream += "\x7e\x7d\x7d\x7d";                         // an unfinished, malformed frame...
  asio::write(raw, asio::buffer(stream));
  std::string more = "\x7e" + hdlc::escape(packet(2)) + "\x7e";  // ...closed by this frame's flag
  asio::write(raw, asio::buffer(more));
  ASSERT_TRUE(at_server.wait_packets(2));
  auto got = at_server.packets();
  EXPECT_EQ(got[0], packet(1));
  EXPECT_EQ(got[1], packet(2));
  // And the connection still carries frames.
  asio::write(raw, asio::buffer(hdlc::frame(packet(3))));
  ASSERT_TRUE(at_server.wait_packets(3));
  EXPECT_EQ(at_server.packets()[2], packet(3));
  server->detach();
}

// Keeps the process out of file descriptors until released: lowers the soft RLIMIT_NOFILE just
// above the descriptors open now, then opens /dev/null until no descriptor is left.
class DescriptorFamine {
 public:
  DescriptorFamine() {
    ::getrlimit(RLIMIT_NOFILE, &_saved);
    int probe = ::open("/dev/null", O_RDONLY);
    rlimit low = _saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 16;  // bounds the fill below
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) _held.push_back(fd);
    _fill_errno = errno;
  }
  ~DescriptorFamine() {
    release();
    ::setrlimit(RLIMIT_NOFILE, &_saved);
  }
  int fill_errno() const { return _fill_errno; }
  // Frees one descriptor for the caller's next open.
  void spare_one() {
    ::close(_held.back());
    _held.pop_back();
  }
  void release() {
    for (int fd : _held) ::close(fd);
    _held.clear();
  }

 private:
  rlimit _saved{};
  std::vector<int> _held;
  int _fill_errno = 0;
};

// Log lines that contain `needle`, collected from the stack's log.
class LogCounter {
 public:
  explicit LogCounter(std::string needle) : _needle(std::move(needle)) {
    set_log_callback([this](const std::string& line) {
      MutexLock lock(_mutex);
      if (line.find(_needle) != std::string::npos) _lines.push_back(line);
    });
  }
  ~LogCounter() { set_log_stdout(); }
  std::vector<std::string> lines() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _lines;
  }

 private:
  const std::string _needle;
  Mutex _mutex;  // guards _lines: the log callback runs on the I/O thread
  std::vector<std::string> _lines GUARDED_BY(_mutex);
};

// Out of file descriptors, a pending connection cannot be accepted: the listener waits between
// tries and logs the condition now and then instead of spinning, and accepts the connection once
// descriptors are free again.
TEST(TcpInterfaceTest, BacksOffWhileOutOfDescriptorsAndAcceptsAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to tell readable memory from unreadable when it checks
  // a virtual call; with every descriptor taken it sees none and reports good objects as bad.
  GTEST_SKIP() << "needs free descriptors that this test takes away";
#endif
  IoThread io;
  LogCounter errors("Error while accepting a connection on TCPServerInterface[Srv/");
  TCPServerInterface::Options options;
  options.accept_retry_first = 0.005;
  options.accept_retry_last = 0.02;
  auto server = std::make_shared<TCPServerInterface>(io.io(), "Srv", "127.0.0.1", 0, options);
  server->start();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->listen_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int peer = -1;
  {
    DescriptorFamine famine;
    ASSERT_EQ(famine.fill_errno(), EMFILE);
    famine.spare_one();
    peer = ::socket(AF_INET, SOCK_STREAM, 0);  // takes the spared descriptor
    ASSERT_GE(peer, 0);
    // Completes in the kernel's backlog; only the server's accept needs a descriptor.
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return !errors.lines().empty(); }));
    // A bounded run with the condition lasting: at 5-20 ms per try, about 25 failed accepts;
    // a listener that retried at once would log thousands of lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto lines = errors.lines();
    EXPECT_LE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines.front().find("Too many open files"), std::string::npos) << lines.front();
    EXPECT_EQ(server->clients(), 0u);
  }
  EXPECT_TRUE(eventually([&] { return server->clients() == 1; }));
  ::close(peer);
  server->detach();
}

// The bytes on the wire are the reference's framing.
TEST(TcpInterfaceTest, WritesHdlcAndKissFramesOnTheWire) {
  for (bool kiss_framing : {false, true}) {
    IoThread io;
    asio::io_context raw_io;
    asio::ip::tcp::acceptor acceptor(raw_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    TCPClientInterface::Options options;
    options.kiss_framing = kiss_framing;
    Collector at_client;
    auto client = std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", acceptor.local_endpoint().port(),
                                                       options);
    client->set_inbound_handler(at_client.inbound());
    client->start();
    asio::ip::tcp::socket raw(raw_io);
    acceptor.accept(raw);
    ASSERT_TRUE(client->wait_online(kWait));
    std::string p = packet(7) + "\xc0\xdb";
    client->send(p);
    std::string expected = kiss_framing ? kiss::frame(p) : hdlc::frame(p);
    std::string got(expected.size(), '\0');
    asio::read(raw, asio::buffer(got));
    EXPECT_EQ(got, expected);
    asio::write(raw, asio::buffer(expected));
    ASSERT_TRUE(at_client.wait_packets(1));
    EXPECT_EQ(at_client.packets()[0], p);
    client->detach();
  }
}

// Frames queued while a write is under way go out together, but one write takes no more than
// MAX_WRITE_BATCH bytes and the frame that passes it: a long queue never becomes one buffer.
TEST(TcpInterfaceTest, BatchedWritesStopAtTheBatchBound) {
  IoThread io;
  asio::io_context raw_io;
  asio::ip::tcp::acceptor acceptor(raw_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", acceptor.local_endpoint().port());
  client->start();
  asio::ip::tcp::socket raw(raw_io);
  acceptor.accept(raw);
  ASSERT_TRUE(client->wait_online(kWait));

  const int count = 400;
  const std::string p = packet(1, 8000);
  const std::size_t frame_size = hdlc::frame(p).size();
  // Queued from one task on the client's strand, so that all of them wait behind the first
  // frame's write.
  asio::post(client->strand(), [&] {
    for (int i = 0; i < count; ++i) client->send(p);
  });
  std::string got(frame_size * count, '\0');
  asio::read(raw, asio::buffer(got));
  EXPECT_EQ(got.substr(0, frame_size), hdlc::frame(p));
  EXPECT_GE(client->TEST_largest_batch(), TCPClientInterface::MAX_WRITE_BATCH);
  EXPECT_LT(client->TEST_largest_batch(), TCPClientInterface::MAX_WRITE_BATCH + frame_size);
  client->detach();
}

// The far end of a stream interface under test: a plain socket on loopback that reads only when
// told to. Reads wait at most kWait for each piece.
class SilentPeer {
 public:
  explicit SilentPeer(int fd) : _fd(fd) {
    timeval timeout{static_cast<time_t>(kWait), 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~SilentPeer() { close(); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Closes the connection; reads find it ended.
  void close() {
    if (_fd < 0) return;
    ::close(_fd);
    _fd = -1;
  }
  // Exactly n bytes, or fewer when the stream ends or stays silent for kWait.
  std::string read(std::size_t n) {
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      ssize_t r = ::recv(_fd, got.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
  }
  // Feeds what arrives to `deframer` until it has given `count` packets, the stream ends or it
  // stays silent for kWait.
  template <class Deframer>
  std::vector<std::string> read_packets(Deframer& deframer, std::size_t count) {
    std::vector<std::string> packets;
    std::array<char, 65536> chunk;
    while (packets.size() < count) {
      ssize_t r = ::recv(_fd, chunk.data(), chunk.size(), 0);
      if (r <= 0) break;
      deframer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(r)),
                    [&packets](std::string p) { packets.push_back(std::move(p)); });
    }
    return packets;
  }

 private:
  int _fd;
};

// A packet that says which one it is (its first four bytes), with bytes that need escaping.
std::string numbered(uint32_t i, std::size_t size) {
  std::string p = packet(static_cast<int>(i), size);
  for (int b = 0; b < 4; ++b) p[3 + b] = static_cast<char>(i >> (8 * b));
  return p;
}

// Sends `packets` from one task on the interface's strand and returns the bytes its write queue
// holds once it has taken them all: every send is queued behind that task, and no write
// completes between them, so which of them fit does not depend on the peer or the scheduler.
template <class Client>
std::size_t send_as_one_burst(Client& client, const std::vector<std::string>& packets) {
  std::promise<std::size_t> queued;
  asio::post(client.strand(), [&] {
    for (const auto& p : packets) client.send(p);
    asio::post(client.strand(), [&] { queued.set_value(client.queued_bytes()); });
  });
  auto future = queued.get_future();
  if (future.wait_for(std::chrono::duration<double>(kWait)) != std::future_status::ready) {
    ADD_FAILURE() << "the burst was not taken in time";
    return 0;
  }
  return future.get();
}

// What a write queue of `limit` bytes, empty at first, keeps of `frames` arriving together: the
// frames that fit, in order; the rest are dropped whole.
std::vector<std::string> frames_that_fit(const std::vector<std::string>& frames, std::size_t limit) {
  std::vector<std::string> kept;
  std::size_t queued = 0;
  for (const auto& f : frames) {
    if (queued + f.size() > limit) continue;
    queued += f.size();
    kept.push_back(f);
  }
  return kept;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

constexpr char kQueueFullLine[] = "bytes queued for writing (limit 65536): dropping outgoing frames until the queue drains";

// A peer that reads nothing while frames keep coming: the write queue holds at most its limit,
// frames past it are dropped whole and counted, and what was queued reaches the peer intact and
// in order once it reads. One log line per episode: the next drop after the queue drained
// starts another. The same for both framings on TCP and for the shared-instance socket, which
// share the write queue.
template <class Client>
void check_write_queue_limit(const std::shared_ptr<Client>& client, SilentPeer& peer,
                             std::string (*frame)(std::string_view)) {
  constexpr std::size_t limit = 65536;
  ASSERT_EQ(client->write_queue_limit(), limit);
  LogCounter log(kQueueFullLine);
  uint64_t dropped_before = 0;
  for (uint32_t burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    std::vector<std::string> packets, frames;
    for (uint32_t i = 0; i < 120; ++i) {
      packets.push_back(numbered(burst * 1000 + i, 300 + (i * 997) % 4000));
      frames.push_back(frame(packets.back()));
    }
    const std::vector<std::string> kept = frames_that_fit(frames, limit);
    ASSERT_GT(kept.size(), 1u);
    ASSERT_LT(kept.size(), frames.size());
    ASSERT_NE(kept.back(), frames[kept.size() - 1]) << "a smaller frame fits after a dropped one";

    EXPECT_EQ(send_as_one_burst(*client, packets), joined(kept).size());
    EXPECT_EQ(client->dropped_frames() - dropped_before, frames.size() - kept.size());
    EXPECT_LE(client->TEST_largest_queue(), limit);
    EXPECT_EQ(log.lines().size(), burst + 1);

    EXPECT_EQ(peer.read(joined(kept).size()), joined(kept));
    // Drained: the next burst starts from an empty queue and logs again.
    EXPECT_TRUE(eventually([&] { return client->queued_bytes() == 0; }));
    dropped_before = client->dropped_frames();
  }
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find(client->str()), std::string::npos) << log.lines()[0];
}

TEST(StreamSocketInterfaceTest, WriteQueueDropsWholeFramesPastItsLimit) {
  for (bool kiss_framing : {false, true}) {
    SCOPED_TRACE(kiss_framing ? "TCP, KISS" : "TCP, HDLC");
    IoThread io;
    asio::io_context raw_io;
    asio::ip::tcp::acceptor acceptor(raw_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    TCPClientInterface::Options options;
    options.kiss_framing = kiss_framing;
    auto client = std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", acceptor.local_endpoint().port(),
                                                       options);
    EXPECT_EQ(client->write_queue_limit(), TCPClientInterface::WRITE_QUEUE_LIMIT_DEFAULT);
    client->set_write_queue_limit(65536);
    client->start();
    SilentPeer peer(acceptor.accept().release());
    ASSERT_TRUE(client->wait_online(kWait));
    check_write_queue_limit(client, peer, kiss_framing ? &kiss::frame : &hdlc::frame);
    client->detach();
  }
  {
    SCOPED_TRACE("shared-instance socket");
    IoThread io;
    asio::io_context raw_io;
    LocalEndpoint where = LocalEndpoint::unix_socket("plovix-test-" + hex(crypto::random_bytes(6)));
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor(raw_io, where.endpoint());
    auto client = std::make_shared<LocalClientInterface>(io.io(), where);
    EXPECT_EQ(client->write_queue_limit(), LocalClientInterface::WRITE_QUEUE_LIMIT_DEFAULT);
    client->set_write_queue_limit(65536);
    client->start();
    SilentPeer peer(acceptor.accept().release());
    ASSERT_TRUE(client->wait_online(kWait));
    check_write_queue_limit(client, peer, &hdlc::frame);
    client->detach();
  }
}

// The most a TCP socket's send buffer grows to (the last of net.ipv4.tcp_wmem); 4 MiB, Linux's
// default, when it cannot be read.
std::size_t largest_tcp_send_buffer() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (wmem >> least >> initial >> most) return most;
  return std::size_t{4} << 20;
}

// Sent from another thread, as Transport sends, to a peer that stops reading for longer than
// the socket's buffers last: every frame is written whole or dropped whole, the queue never
// holds more than its limit, and the peer gets exactly the frames not counted as dropped, in
// order.
TEST(StreamSocketInterfaceTest, APeerThatStopsReadingCostsAtMostTheWriteQueueLimit) {
  IoThread io;
  asio::io_context raw_io;
  asio::ip::tcp::acceptor acceptor(raw_io);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(loopback.protocol());
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));  // a small window for the peer
  acceptor.bind(loopback);
  acceptor.listen();
  auto client = std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", acceptor.local_endpoint().port());
  constexpr std::size_t limit = 262144;
  client->set_write_queue_limit(limit);
  client->start();
  SilentPeer peer(acceptor.accept().release());
  ASSERT_TRUE(client->wait_online(kWait));

  // Twice what the sender's socket buffer (at most tcp_wmem's maximum), the peer's small one and
  // the queue take together.
  const uint32_t count = static_cast<uint32_t>(2 * (largest_tcp_send_buffer() + 8192 + limit) / 8000);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < count; ++i) {
    sent.push_back(numbered(i, 8000));
    client->send(sent.back());
  }
  std::promise<void> taken;  // queued behind the sends above
  asio::post(client->strand(), [&taken] { taken.set_value(); });
  ASSERT_EQ(taken.get_future().wait_for(std::chrono::duration<double>(kWait)), std::future_status::ready);
  const uint64_t dropped = client->dropped_frames();
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(client->TEST_largest_queue(), limit);

  hdlc::Deframer deframer(hdlc::Deframer::tcp(8192, 16));
  std::vector<std::string> got = peer.read_packets(deframer, count - dropped);
  ASSERT_EQ(got.size(), count - dropped);
  auto next = sent.begin();
  for (const auto& p : got) {
    next = std::find(next, sent.end(), p);
    ASSERT_NE(next, sent.end()) << "a packet arrived changed or out of order";
    ++next;
  }
  EXPECT_EQ(client->dropped_frames(), dropped);
  client->detach();
}

// The stream media: TCP with either framing and the shared-instance socket.
enum class StreamMedium { TCP_HDLC, TCP_KISS, LOCAL };
constexpr StreamMedium kStreamMedia[] = {StreamMedium::TCP_HDLC, StreamMedium::TCP_KISS, StreamMedium::LOCAL};

std::string medium_name(StreamMedium medium) {
  switch (medium) {
    case StreamMedium::TCP_HDLC: return "TCP, HDLC";
    case StreamMedium::TCP_KISS: return "TCP, KISS";
    case StreamMedium::LOCAL: return "shared-instance socket";
  }
  return "?";
}

// Turns what a medium's peer reads back into packets, for either framing.
class MediumDeframer {
 public:
  explicit MediumDeframer(StreamMedium medium)
      : _kiss(medium == StreamMedium::TCP_KISS),
        _hdlc(medium == StreamMedium::LOCAL ? hdlc::Deframer::local(LocalClientInterface::MAX_BUFFER)
                                            : hdlc::Deframer::tcp(8192, 16)),
        _kiss_deframer(8192) {}
  void feed(std::string_view data, const std::function<void(std::string)>& on_packet) {
    if (!_kiss) {
      _hdlc.feed(data, on_packet);
      return;
    }
    // Back-to-back delimiters read as an empty frame, which the interface ignores too.
    _kiss_deframer.feed(data, [&on_packet](std::string p) {
      if (!p.empty()) on_packet(std::move(p));
    });
  }

 private:
  const bool _kiss;
  hdlc::Deframer _hdlc;
  kiss::Deframer _kiss_deframer;
};

// Runs body(client, peer) once per stream medium, the client connected to a plain socket on
// loopback whose accepted end is `peer`. The client's write queue holds `limit` bytes; the
// TCP peer's receive buffer is small when `small_peer_window`.
template <class Body>
void on_each_stream_medium(std::size_t limit, bool small_peer_window, Body body) {
  for (StreamMedium medium : kStreamMedia) {
    SCOPED_TRACE(medium_name(medium));
    IoThread io;
    asio::io_context raw_io;
    auto run = [&](const auto& client, auto& acceptor) {
      client->set_write_queue_limit(limit);
      client->start();
      SilentPeer peer(acceptor.accept().release());
      ASSERT_TRUE(client->wait_online(kWait));
      body(client, peer, medium);
      client->detach();
    };
    if (medium == StreamMedium::LOCAL) {
      LocalEndpoint where = LocalEndpoint::unix_socket("plovix-test-" + hex(crypto::random_bytes(6)));
      asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor(raw_io, where.endpoint());
      run(std::make_shared<LocalClientInterface>(io.io(), where), acceptor);
      continue;
    }
    asio::ip::tcp::acceptor acceptor(raw_io);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    if (small_peer_window) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(loopback);
    acceptor.listen();
    TCPClientInterface::Options options;
    options.kiss_framing = medium == StreamMedium::TCP_KISS;
    run(std::make_shared<TCPClientInterface>(io.io(), "Peer", "127.0.0.1", acceptor.local_endpoint().port(), options),
        acceptor);
  }
}

// Packet `i` of sender thread `thread`: its first bytes say which, its size varies (up to 8000
// bytes) and it has bytes each framing escapes.
std::string sender_packet(uint32_t thread, uint32_t i) {
  std::string p = numbered((thread << 20) | i, 100 + (i * 997 + thread * 389) % 7900);
  p[10] = static_cast<char>(0xc0);  // KISS FEND
  p[11] = static_cast<char>(0xdb);  // KISS FESC
  return p;
}

// Sends packets 0..per_thread-1 from each of `threads` threads at once; returns when all sent.
void send_from_threads(Interface& client, uint32_t threads, uint32_t per_thread) {
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < threads; ++t) {
    senders.emplace_back([&client, t, per_thread] {
      for (uint32_t i = 0; i < per_thread; ++i) client.send(sender_packet(t, i));
    });
  }
  for (auto& s : senders) s.join();
}

// Every packet in `got` is one a sender sent, whole, and each sender's packets came in the order
// it sent them.
void expect_whole_and_in_sender_order(const std::vector<std::string>& got, uint32_t threads) {
  std::vector<int64_t> last(threads, -1);
  for (const auto& p : got) {
    ASSERT_GE(p.size(), 7u);
    uint32_t id = 0;
    for (int b = 0; b < 4; ++b) id |= static_cast<uint32_t>(static_cast<uint8_t>(p[3 + b])) << (8 * b);
    const uint32_t thread = id >> 20, i = id & 0xfffff;
    ASSERT_LT(thread, threads);
    ASSERT_EQ(p, sender_packet(thread, i)) << "packet " << i << " of sender " << thread << " arrived changed";
    ASSERT_GT(int64_t{i}, last[thread]) << "packet " << i << " of sender " << thread << " arrived out of order";
    last[thread] = i;
  }
}

// Packet, executor and user threads send at once, each writing itself whenever nothing is
// queued: every packet arrives whole, none is lost, and each thread's come in the order it sent
// them.
TEST(StreamSocketInterfaceTest, ManyThreadsSendingAtOnceKeepFramesWholeAndInOrder) {
  on_each_stream_medium(TCPClientInterface::WRITE_QUEUE_LIMIT_DEFAULT, false,
                        [](const auto& client, SilentPeer& peer, StreamMedium medium) {
    constexpr uint32_t threads = 8, per_thread = 250;
    MediumDeframer deframer(medium);
    std::vector<std::string> got;
    std::thread reader([&] { got = peer.read_packets(deframer, threads * per_thread); });
    send_from_threads(*client, threads, per_thread);
    reader.join();
    EXPECT_EQ(client->dropped_frames(), 0u);
    ASSERT_EQ(got.size(), threads * per_thread);
    expect_whole_and_in_sender_order(got, threads);
    EXPECT_TRUE(eventually([&] { return client->queued_bytes() == 0; }));
  });
}

// Many threads send to a peer that stops reading: once the socket takes no more their frames
// queue behind what it did not take, the queue never holds more than its limit, frames past it
// are dropped whole, and once the peer reads again it gets every frame not counted as dropped,
// whole and in each thread's order.
TEST(StreamSocketInterfaceTest, ManyThreadsSendingToAStalledPeerQueueWithinTheLimit) {
  constexpr std::size_t limit = 262144;
  on_each_stream_medium(limit, true, [limit](const auto& client, SilentPeer& peer, StreamMedium medium) {
    constexpr uint32_t threads = 8;
    // Twice what the sender's socket buffer, the peer's and the queue take together, at an
    // average of 4000 bytes a packet.
    const uint32_t per_thread = static_cast<uint32_t>(2 * (largest_tcp_send_buffer() + 8192 + limit) / 4000 / threads);
    send_from_threads(*client, threads, per_thread);
    const uint64_t dropped = client->dropped_frames();
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(client->TEST_largest_queue(), limit);

    MediumDeframer deframer(medium);
    std::vector<std::string> got = peer.read_packets(deframer, threads * per_thread - dropped);
    ASSERT_EQ(got.size(), threads * per_thread - dropped);
    expect_whole_and_in_sender_order(got, threads);
    EXPECT_TRUE(eventually([&] { return client->queued_bytes() == 0; }));
    EXPECT_EQ(client->dropped_frames(), dropped);
  });
}

// Holds the thread that runs `executor`'s tasks (an interface's strand: the I/O thread) in a
// task until destroyed (or kWait passed).
class BusyIoThread {
 public:
  template <class Executor>
  explicit BusyIoThread(const Executor& executor) {
    std::promise<void> busy;
    asio::post(executor, [&busy, released = _release.get_future()] {
      busy.set_value();
      released.wait_for(std::chrono::duration<double>(kWait));
    });
    busy.get_future().wait();
  }
  ~BusyIoThread() { _release.set_value(); }
  BusyIoThread(const BusyIoThread&) = delete;
  BusyIoThread& operator=(const BusyIoThread&) = delete;

 private:
  std::promise<void> _release;
};

// A thread that is not the I/O thread writes its packet itself when nothing is queued: the
// packet reaches the peer, and is counted, while the I/O thread is busy elsewhere.
TEST(StreamSocketInterfaceTest, ASendOffTheIoThreadIsWrittenWithoutTheIoThread) {
  on_each_stream_medium(TCPClientInterface::WRITE_QUEUE_LIMIT_DEFAULT, false,
                        [](const auto& client, SilentPeer& peer, StreamMedium medium) {
    const std::string first = sender_packet(0, 0), second = sender_packet(0, 1);
    const std::string framed = medium == StreamMedium::TCP_KISS ? kiss::frame(first) + kiss::frame(second)
                                                               : hdlc::frame(first) + hdlc::frame(second);
    BusyIoThread busy(client->strand());
    const uint64_t txb = client->txb();
    client->send(first);
    client->send(second);
    EXPECT_EQ(peer.read(framed.size()), framed);
    EXPECT_EQ(client->txb() - txb, framed.size());
    EXPECT_EQ(client->queued_bytes(), 0u);
  });
}

// Threads keep sending while the connection goes away under them, by detach() or by the peer
// closing: nothing crashes, and once the socket is closed nothing more is written or queued.
TEST(StreamSocketInterfaceTest, SendsRacingTheEndOfTheConnectionStopAtTheClose) {
  for (bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "the peer closes" : "detach()");
    on_each_stream_medium(TCPClientInterface::WRITE_QUEUE_LIMIT_DEFAULT, false,
                          [peer_closes](const auto& client, SilentPeer& peer, StreamMedium) {
      constexpr uint32_t threads = 4, most = 20000;
      std::atomic<bool> stop{false};
      std::vector<std::thread> senders;
      for (uint32_t t = 0; t < threads; ++t) {
        senders.emplace_back([&client, &stop, t] {
          for (uint32_t i = 0; i < most && !stop.load(); ++i) client->send(sender_packet(t, i % 64));
        });
      }
      // Some frames reach the peer before the connection ends.
      EXPECT_FALSE(peer.read(65536).empty());
      if (peer_closes) {
        peer.close();
        EXPECT_TRUE(eventually([&] { return !client->online(); }));
        client->detach();
      } else {
        client->detach();
      }
      // detach() closed the socket on the strand before this runs.
      std::promise<void> closed;
      asio::post(client->strand(), [&closed] { closed.set_value(); });
      ASSERT_EQ(closed.get_future().wait_for(std::chrono::duration<double>(kWait)), std::future_status::ready);
      const uint64_t txb = client->txb();
      for (uint32_t i = 0; i < 100; ++i) client->send(sender_packet(threads, i));
      stop = true;
      for (auto& s : senders) s.join();
      EXPECT_EQ(client->txb(), txb);
      EXPECT_EQ(client->queued_bytes(), 0u);
      EXPECT_FALSE(client->online());
    });
  }
}

// ---------------------------------------------------------------------------------------------

TEST(UdpInterfaceTest, OneDatagramPerPacketOnLoopback) {
  IoThread io;
  Collector at_a, at_b;
  auto b = std::make_shared<UDPInterface>(io.io(), "B", "127.0.0.1", 0, std::nullopt, std::nullopt);
  b->set_inbound_handler(at_b.inbound());
  b->start();
  auto a = std::make_shared<UDPInterface>(io.io(), "A", "127.0.0.1", 0, "127.0.0.1", b->listen_port());
  a->set_inbound_handler(at_a.inbound());
  a->start();
  auto c = std::make_shared<UDPInterface>(io.io(), "C", std::nullopt, std::nullopt, "127.0.0.1", a->listen_port());
  c->start();
  EXPECT_EQ(a->str(), "UDPInterface[A/127.0.0.1:" + std::to_string(a->listen_port()) + "]");
  EXPECT_EQ(a->hw_mtu(), 1064u);
  EXPECT_EQ(a->mtu(), 500u);

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(packet(i, 30 + 50 * i));
  // Loopback UDP may still lose under load; send each packet until it has arrived.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(eventually([&] {
      if (at_b.packets().size() > i) return true;
      a->send(sent[i]);
      return at_b.wait_packets(i + 1, 0.2);
    }));
  }
  auto got = at_b.packets();
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, sent);
  c->send(packet(99));
  ASSERT_TRUE(at_a.wait_packets(1));
  EXPECT_EQ(at_a.packets()[0], packet(99));
  a->detach();
  b->detach();
  c->detach();
}

// ---------------------------------------------------------------------------------------------

TEST(InterfaceFactoryTest, BuildsConfiguredInterfacesThatTalk) {
  IoThread io;
  Config server_config = Config::parse(R"([interfaces]
  [[Srv]]
    type = TCPServerInterface
    enabled = yes
    listen_ip = 127.0.0.1
    port = 0
    ifac_size = 64
)");
  auto server_def = interface_definitions(server_config).at(0);
  auto server = create_interface(io.io(), server_def);
  ASSERT_NE(server, nullptr);
  Collector at_server;
  server->set_inbound_handler(at_server.inbound());
  server->start();
  auto port = std::static_pointer_cast<TCPServerInterface>(server)->listen_port();
  EXPECT_EQ(server->ifac_size(), 8u);

  Config client_config = Config::parse("[interfaces]\n[[Peer]]\ntype = TCPClientInterface\nenabled = yes\n"
                                       "target_host = 127.0.0.1\ntarget_port = " + std::to_string(port) +
                                       "\noutgoing = no\nbitrate = 2000000\n");
  auto client = create_interface(io.io(), interface_definitions(client_config).at(0));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->str(), "TCPInterface[Peer/127.0.0.1:" + std::to_string(port) + "]");
  EXPECT_FALSE(client->out());
  EXPECT_EQ(client->hw_mtu(), 2048u) << "optimised from the configured bitrate";
  EXPECT_EQ(client->ifac_size(), 16u);
  client->start();
  ASSERT_TRUE(client->wait_online(kWait));
  client->send(packet(5));
  ASSERT_TRUE(at_server.wait_packets(1));
  EXPECT_EQ(at_server.packets()[0], packet(5));
  client->detach();
  server->detach();
}

TEST(InterfaceFactoryTest, UnsupportedTypesAndBadSettings) {
  asio::io_context io;
  Config config = Config::parse(R"([interfaces]
  [[auto]]
    type = AutoInterface
  [[no port]]
    type = TCPServerInterface
    listen_ip = 127.0.0.1
  [[no ip]]
    type = TCPServerInterface
    listen_port = 1
  [[ifac]]
    type = UDPInterface
    port = 4242
    listen_ip = 127.0.0.1
    network_name = secret
  [[tiny mtu]]
    type = TCPClientInterface
    target_host = h
    target_port = 1
    fixed_mtu = 100
  [[udp]]
    type = UDPInterface
    listen_ip = 127.0.0.1
    forward_ip = 127.0.0.1
    port = 4242
)");
  auto defs = interface_definitions(config);
  ASSERT_EQ(defs.size(), 6u);
  EXPECT_EQ(create_interface(io, defs[0]), nullptr);
  EXPECT_FALSE(interface_type_supported("AutoInterface"));
  auto message = [&](const InterfaceDefinition& d) -> std::string {
    try {
      create_interface(io, d);
    } catch (const ConfigError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message(defs[1]), "No TCP port configured for interface \"no port\"");
  EXPECT_EQ(message(defs[2]), "No TCP bind IP configured for interface \"no ip\"");
  EXPECT_NE(message(defs[3]), "");
  EXPECT_EQ(message(defs[4]), "Configured MTU of 100 bytes is too small");
  auto udp = create_interface(io, defs[5]);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->str(), "UDPInterface[udp/127.0.0.1:4242]");
  EXPECT_EQ(udp->mtu(), 500u);
}

}  // namespace
}  // namespace rns
