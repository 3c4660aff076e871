// Whole stacks in one process: instances started from config folders, joined by an in-process
// pipe or by loopback TCP, finding each other's destinations and carrying streams over links.
#include "rns/reticulum.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/buffer.h"
#include "rns/config.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/pipe.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/testing/log_capture.h"
#include "rns/testing/stacks.h"

namespace rns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::config_text;
using testing::free_tcp_port;
using testing::LogCapture;
using testing::TempDir;
using testing::write_config;

constexpr auto kWait = 60s;  // bound of every wait (sanitizer builds are slow)

// Two instances: `requester` starts first (the process default), `announcer` second.
struct Pair {
  TempDir requester_dir;
  TempDir announcer_dir;
  std::unique_ptr<Reticulum> requester;
  std::unique_ptr<Reticulum> announcer;
};

enum class Medium { PIPE, TCP };

std::unique_ptr<Pair> make_pair(Medium medium) {
  auto pair = std::make_unique<Pair>();
  if (medium == Medium::PIPE) {
    write_config(pair->requester_dir.path(), config_text(""));
    write_config(pair->announcer_dir.path(), config_text(""));
  } else {
    // The requester listens, so that the announcer's client connects as it starts.
    std::string port = std::to_string(free_tcp_port());
    write_config(pair->requester_dir.path(),
                 config_text("  [[Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
                             "    listen_ip = 127.0.0.1\n    listen_port = " +
                             port + "\n"));
    write_config(pair->announcer_dir.path(),
                 config_text("  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n"
                             "    target_host = 127.0.0.1\n    target_port = " +
                             port + "\n"));
  }
  pair->requester = std::make_unique<Reticulum>(pair->requester_dir.path(), LOG_WARNING);
  pair->announcer = std::make_unique<Reticulum>(pair->announcer_dir.path(), LOG_WARNING);
  if (medium == Medium::PIPE) {
    auto [a, b] = PipeInterface::create_pair(pair->requester->io_context(),
                                             pair->announcer->io_context(), "Requester",
                                             "Announcer");
    pair->requester->add_interface(a);
    pair->announcer->add_interface(b);
  } else {
    // The listener's side of the connection must exist before anything is sent to it.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pair->requester->interfaces().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  return pair;
}

class ReticulumPairTest : public ::testing::TestWithParam<Medium> {};

TEST_P(ReticulumPairTest, AnnouncedDestinationIsFoundAndRecalled) {
  auto pair = make_pair(GetParam());
  ASSERT_EQ(Reticulum::get_instance(), pair->requester.get());

  auto identity = std::make_shared<Identity>();
  auto server = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                    {"8080"}, &pair->announcer->transport());
  EXPECT_EQ(server->hash(), Destination::hash_for(identity, "HTTP", {"8080"}));
  server->announce();

  Transport::default_instance()->request_path(server->hash());
  EXPECT_TRUE(Transport::default_instance()->await_path(server->hash(), 10));
  EXPECT_TRUE(Transport::default_instance()->has_path(server->hash()));
  EXPECT_EQ(Transport::default_instance()->hops_to(server->hash()), 1);

  auto recalled = Identity::recall(server->hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->hash(), identity->hash());
  EXPECT_EQ(recalled->get_public_key(), identity->get_public_key());
  EXPECT_FALSE(recalled->has_private_key());
  EXPECT_EQ(Destination::hash_for(recalled, "HTTP", {"8080"}), server->hash());
}

TEST_P(ReticulumPairTest, PathRequestIsAnsweredWithoutAnyAnnounce) {
  auto pair = make_pair(GetParam());
  auto identity = std::make_shared<Identity>();
  auto server = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                    {"8080"}, &pair->announcer->transport());
  EXPECT_FALSE(Transport::default_instance()->has_path(server->hash()));
  EXPECT_TRUE(Transport::default_instance()->await_path(server->hash(), 10));
  auto recalled = Identity::recall(server->hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->hash(), identity->hash());

  // A destination nobody has stays unknown; the wait is bounded.
  EXPECT_FALSE(pair->requester->transport().await_path(std::string(16, '\x5a'), 0.3));
}

// One end of a stream-0 exchange: reads everything until EOF, writes its payload and closes.
class StreamEnd {
 public:
  explicit StreamEnd(std::string payload) : _payload(std::move(payload)) {}
  ~StreamEnd() {
    if (_writer_thread.joinable()) _writer_thread.join();
  }

  // Called on the link's executor once the link is established.
  // `max_tries`: how often the channel sends a message before it gives the link up.
  void attach(const std::shared_ptr<Link>& link, int max_tries = Channel::MAX_TRIES) {
    auto channel = link->get_channel();
    channel->set_max_tries(max_tries);
    {
      std::lock_guard lock(_mutex);
      _link = link;
      _reader = Buffer::create_reader(0, channel, [this](size_t count) { on_ready(count); });
    }
    auto writer = Buffer::create_writer(0, channel);
    _writer_thread = std::thread([this, writer] {
      try {
        for (size_t at = 0; at < _payload.size(); at += 100000) {
          writer->write(std::string_view(_payload).substr(at, 100000));
        }
        writer->close();
      } catch (const std::exception& e) {
        std::lock_guard lock(_mutex);
        _write_error = e.what();
      }
    });
    std::lock_guard lock(_mutex);
    _established = true;
    _changed.notify_all();
  }

  void closed() {
    std::lock_guard lock(_mutex);
    ++_closed;
    _changed.notify_all();
  }

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, kWait, [&] { return pred(*this); });
  }

  std::shared_ptr<Link> link() {
    std::lock_guard lock(_mutex);
    return _link;
  }
  std::string received() {
    std::lock_guard lock(_mutex);
    return _received;
  }
  std::string write_error() {
    std::lock_guard lock(_mutex);
    return _write_error;
  }
  int closed_calls() {
    std::lock_guard lock(_mutex);
    return _closed;
  }

  // Read under the lock by wait() predicates.
  bool _established = false;
  bool _eof = false;
  int _closed = 0;
  int _zero_reports = 0;
  bool _data_after_eof = false;

 private:
  void on_ready(size_t count) {
    std::shared_ptr<RawChannelReader> reader;
    {
      std::lock_guard lock(_mutex);
      reader = _reader;
    }
    std::string bytes = count > 0 ? reader->read(count) : std::string();
    std::lock_guard lock(_mutex);
    if (count == 0) {
      _eof = true;
      ++_zero_reports;
    } else {
      if (_eof) _data_after_eof = true;
      _received += bytes;
    }
    _changed.notify_all();
  }

  const std::string _payload;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::shared_ptr<Link> _link;
  std::shared_ptr<RawChannelReader> _reader;
  std::string _received;
  std::string _write_error;
  std::thread _writer_thread;
};

TEST_P(ReticulumPairTest, LinkCarriesAMebibyteEachWayAndBothSidesSeeTheClose) {
  const std::string to_server = crypto::random_bytes(1 << 20);
  const std::string to_client = crypto::random_bytes(1 << 20);
  StreamEnd server_end(to_client);  // outlives the instances and their link callbacks
  StreamEnd client_end(to_server);
  auto pair = make_pair(GetParam());

  auto identity = std::make_shared<Identity>();
  auto server = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                    {"8080"}, &pair->announcer->transport());
  server->set_link_established_callback([&](std::shared_ptr<Link> link) {
    link->set_link_closed_callback([&](const std::shared_ptr<Link>&) { server_end.closed(); });
    server_end.attach(link);
  });
  server->announce();
  ASSERT_TRUE(Transport::default_instance()->await_path(server->hash(), 10));

  auto peer = std::make_shared<Destination>(Identity::recall(server->hash()), Destination::OUT,
                                            Destination::SINGLE, "HTTP",
                                            std::vector<std::string>{"8080"},
                                            &pair->requester->transport());
  auto link = Link::create(
      peer, [&](const std::shared_ptr<Link>& l) { client_end.attach(l); },
      [&](const std::shared_ptr<Link>&) { client_end.closed(); });
  ASSERT_TRUE(link);

  ASSERT_TRUE(client_end.wait([](StreamEnd& e) { return e._established; }));
  ASSERT_TRUE(server_end.wait([](StreamEnd& e) { return e._established; }));
  EXPECT_EQ(link->status(), Link::ACTIVE);
  EXPECT_EQ(server_end.link()->link_id(), link->link_id());
  if (GetParam() == Medium::TCP) {
    EXPECT_EQ(link->mtu(), 8192u);
  }

  ASSERT_TRUE(client_end.wait([](StreamEnd& e) { return e._eof; })) << client_end.write_error();
  ASSERT_TRUE(server_end.wait([](StreamEnd& e) { return e._eof; })) << server_end.write_error();
  EXPECT_TRUE(server_end.received() == to_server);
  EXPECT_TRUE(client_end.received() == to_client);
  EXPECT_EQ(server_end.write_error(), "");
  EXPECT_EQ(client_end.write_error(), "");
  EXPECT_TRUE(server_end.wait([](StreamEnd& e) { return e._zero_reports == 1 && !e._data_after_eof; }));

  link->teardown();
  ASSERT_TRUE(client_end.wait([](StreamEnd& e) { return e._closed > 0; }));
  ASSERT_TRUE(server_end.wait([](StreamEnd& e) { return e._closed > 0; }));
  EXPECT_EQ(link->status(), Link::CLOSED);
  EXPECT_EQ(link->teardown_reason(), Link::INITIATOR_CLOSED);
  EXPECT_EQ(server_end.link()->teardown_reason(), Link::INITIATOR_CLOSED);
  EXPECT_EQ(client_end.closed_calls(), 1);
  EXPECT_EQ(server_end.closed_calls(), 1);
}

TEST(ReticulumLossTest, StreamArrivesIntactOverAPipeLosingTenPercent) {
  TempDir a_dir;
  TempDir b_dir;
  write_config(a_dir.path(), config_text(""));
  write_config(b_dir.path(), config_text(""));
  // The ends outlive the instances: a link whose LINKCLOSE was lost closes only when the
  // instances shut down, and its closed callback reaches server_end then.
  const std::string payload = crypto::random_bytes(1 << 20);
  StreamEnd server_end("");
  StreamEnd client_end(payload);
  Reticulum a(a_dir.path(), LOG_CRITICAL);
  Reticulum b(b_dir.path(), LOG_CRITICAL);
  PipeInterface::Options lossy;
  lossy.drop_rate = 0.1;
  lossy.seed = 20261214;
  auto [pa, pb] = PipeInterface::create_pair(a.io_context(), b.io_context(), "A", "B", lossy);
  a.add_interface(pa);
  b.add_interface(pb);

  auto server = Destination::create(std::make_shared<Identity>(), Destination::IN,
                                    Destination::SINGLE, "HTTP", {"8080"}, &b.transport());
  // A try fails when the message or its proof is lost (19% at 10% each way): the reference's
  // limit of 5 tries gives up a message in 2.5e-4 of cases, and so the link in a few percent
  // of 1 MiB transfers. This test is about carrying a stream through loss, so it allows more.
  constexpr int kLossyMaxTries = 50;
  server->set_link_established_callback([&](std::shared_ptr<Link> link) {
    link->set_link_closed_callback([&](const std::shared_ptr<Link>&) { server_end.closed(); });
    server_end.attach(link, kLossyMaxTries);
  });
  // Requests and answers get lost too: the wait asks again on its own.
  ASSERT_TRUE(a.transport().await_path(server->hash(), 30));
  auto peer = std::make_shared<Destination>(Identity::recall(server->hash()), Destination::OUT,
                                            Destination::SINGLE, "HTTP",
                                            std::vector<std::string>{"8080"}, &a.transport());
  std::shared_ptr<Link> link;
  for (int attempt = 0; attempt < 5; ++attempt) {
    link = Link::create(peer, [&](const std::shared_ptr<Link>& l) {
      client_end.attach(l, kLossyMaxTries);
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (link->status() != Link::ACTIVE && link->status() != Link::CLOSED &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (link->status() == Link::ACTIVE) break;
    link->teardown();
  }
  ASSERT_EQ(link->status(), Link::ACTIVE);
  ASSERT_TRUE(server_end.wait([](StreamEnd& e) { return e._eof; })) << client_end.write_error();
  EXPECT_TRUE(server_end.received() == payload);
  EXPECT_GT(pa->dropped() + pb->dropped(), 0u);
  link->teardown();  // the LINKCLOSE may be lost as well: not waited for
}

// How the application reads a stream that a peer writes faster than it reads.
struct ReaderCase {
  const char* name;
  size_t limit;         // the receiving link's limit of held bytes
  bool pause_first;     // reads nothing until the link holds its limit
  size_t read_step;     // bytes per read
  bool sleep_per_read;  // 1 ms after every read: a slow reader
};

class ReticulumReceiveLimitTest : public ::testing::TestWithParam<ReaderCase> {};

// The receiving link never holds more than its limit plus one packet, and the reader gets the
// whole stream once it reads, however late or slowly.
TEST_P(ReticulumReceiveLimitTest, ReaderGetsEveryByteWhileTheLinkHoldsAtMostItsLimit) {
  const ReaderCase c = GetParam();
  const std::string payload = crypto::random_bytes(256 * 1024);
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Link> server_link;          // GUARDED_BY(mutex)
  std::shared_ptr<RawChannelReader> reader;   // GUARDED_BY(mutex)
  std::shared_ptr<Link> client_link;          // GUARDED_BY(mutex)
  auto pair = make_pair(Medium::PIPE);
  pair->announcer->transport().set_link_receive_limit(c.limit);
  auto server = Destination::create(std::make_shared<Identity>(), Destination::IN,
                                    Destination::SINGLE, "HTTP", {"8080"},
                                    &pair->announcer->transport());
  server->set_link_established_callback([&](std::shared_ptr<Link> link) {
    auto r = Buffer::create_reader(0, link->get_channel());  // read by the test's thread
    std::lock_guard lock(mutex);
    server_link = link;
    reader = r;
    changed.notify_all();
  });
  ASSERT_TRUE(Transport::default_instance()->await_path(server->hash(), 10));
  auto peer = std::make_shared<Destination>(Identity::recall(server->hash()), Destination::OUT,
                                            Destination::SINGLE, "HTTP",
                                            std::vector<std::string>{"8080"},
                                            &pair->requester->transport());
  Link::create(peer, [&](const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex);
    client_link = link;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return server_link && client_link; }));
  }
  EXPECT_EQ(server_link->receive_limit(), c.limit);
  auto channel = client_link->get_channel();
  // The pause lasts a few of the sender's retries; it must not give up meanwhile.
  channel->set_max_tries(20);
  auto writer = Buffer::create_writer(0, channel);
  std::string write_error;
  std::thread writing([&] {
    try {
      writer->write(payload);
      writer->close();
    } catch (const std::exception& e) {
      write_error = e.what();
    }
  });
  const size_t packet = server_link->mdu();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  if (c.pause_first) {
    while (server_link->held_bytes() + packet <= c.limit &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(server_link->held_bytes() + packet, c.limit) << "the limit was never reached";
    std::this_thread::sleep_for(300ms);  // the sender keeps trying meanwhile
    EXPECT_EQ(server_link->status(), Link::ACTIVE);
    // Packets arrived in order: the limit plus one packet at most.
    EXPECT_LE(server_link->held_bytes_peak(), c.limit + packet);
  }
  std::string got;
  while (!reader->at_eof() && std::chrono::steady_clock::now() < deadline) {
    std::string bytes = reader->read(c.read_step);
    if (bytes.empty() || c.sleep_per_read) std::this_thread::sleep_for(1ms);
    got += bytes;
  }
  writing.join();
  EXPECT_EQ(write_error, "");
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  // Re-sent packets may come out of order: the limit plus a receive window at most.
  EXPECT_LE(server_link->held_bytes_peak(), c.limit + Channel::WINDOW_MAX * packet);
  EXPECT_GT(server_link->held_bytes_peak() + packet, c.limit) << "the reader was never behind";
  EXPECT_EQ(server_link->held_bytes(), 0u);
  client_link->teardown();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReticulumReceiveLimitTest,
    ::testing::Values(ReaderCase{"ReadsOnlyOnceTheLimitIsReached", 32 * 1024, true, 64 * 1024,
                                 false},
                      ReaderCase{"ReadsSlowly", 64 * 1024, false, 2048, true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Media, ReticulumPairTest, ::testing::Values(Medium::PIPE, Medium::TCP),
                         [](const auto& info) {
                           return info.param == Medium::PIPE ? "Pipe" : "LoopbackTcp";
                         });

// Polls `done` until it holds or kWait has passed; returns its last value.
template <typename Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

// The verbose lines among `lines`, without their tag.
std::vector<std::string> verbose_lines(const std::vector<std::string>& lines) {
  const std::string tag = loglevelname(LOG_VERBOSE) + " ";
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto at = line.find(tag);
    if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(ReticulumVerboseLogTest, FollowsAPathRequestALinkAndItsClose) {
  TempDir client_dir;
  TempDir server_dir;
  write_config(client_dir.path(), config_text(""));
  write_config(server_dir.path(), config_text(""));
  LogCapture capture;
  set_logtimestamps(false);
  std::string link_id;
  std::string server_str;
  std::string unasked_hash;
  std::string server_hash;
  {
    Reticulum client(client_dir.path(), LOG_VERBOSE);
    Reticulum server(server_dir.path(), LOG_VERBOSE);
    auto [pc, ps] = PipeInterface::create_pair(client.io_context(), server.io_context(), "Client",
                                               "Server");
    client.add_interface(pc);
    server.add_interface(ps);

    auto identity = std::make_shared<Identity>();
    auto destination = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                           {"8080"}, &server.transport());
    server_hash = destination->hash();
    server_str = destination->str();
    std::atomic<bool> server_established{false};
    std::atomic<int> server_closed{0};
    destination->set_link_established_callback([&](std::shared_ptr<Link> link) {
      link->set_link_closed_callback([&](const std::shared_ptr<Link>&) { ++server_closed; });
      server_established = true;
    });
    ASSERT_TRUE(client.transport().await_path(server_hash, 10));
    // Announces nobody waits for are taken in quietly: a further one of the destination whose
    // path request was answered, and one of a destination nobody asked for. The pipe keeps
    // their order, so once the second is known, the first has been handled.
    destination->announce();
    auto unasked = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                       {"8081"}, &server.transport());
    unasked_hash = unasked->hash();
    unasked->announce();
    ASSERT_TRUE(eventually([&] { return client.transport().has_path(unasked_hash); }));

    auto peer = std::make_shared<Destination>(Identity::recall(server_hash), Destination::OUT,
                                              Destination::SINGLE, "HTTP",
                                              std::vector<std::string>{"8080"},
                                              &client.transport());
    std::atomic<bool> established{false};
    auto link = Link::create(
        peer, [&](const std::shared_ptr<Link>&) { established = true; }, {}, &client.transport());
    ASSERT_TRUE(eventually([&] { return established.load() && server_established.load(); }));
    link_id = link->link_id();
    link->teardown();
    ASSERT_TRUE(eventually([&] { return server_closed.load() == 1; }));
  }
  set_logtimestamps(true);
  set_loglevel(LOG_NOTICE);

  const std::vector<std::string> lines = verbose_lines(capture.lines());
  const std::string dest = prettyhexrep(server_hash);
  const std::string id = prettyhexrep(link_id);
  const std::vector<std::string> expected = {
      "Started interface PipeInterface[Client]",
      "Started interface PipeInterface[Server]",
      "Sending path request for " + dest + " on 1 interface",
      "Destination " + dest + " is now 1 hops away via " + dest + " on PipeInterface[Client]",
      "Link request " + id + " sent to " + server_str,
      "Link " + id + " established with " + server_str + ", RTT is ",
      "Incoming link " + id + " established on " + server_str + ", RTT is ",
      "Link " + id + " closed (reason: initiator closed) after being active for ",  // client
      "Link " + id + " closed (reason: initiator closed) after being active for ",  // server
  };
  size_t at = 0;
  for (const std::string& text : expected) {
    while (at < lines.size() && lines[at].find(text) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing, or out of order: " << text;
    ++at;
  }
  // At most one line answers each request (await_path asks again when an answer is slow);
  // the unasked announce of the destination adds none.
  const size_t requests = count_containing(lines, "Sending path request for " + dest);
  const size_t answers = count_containing(lines, "Destination " + dest) +
                         count_containing(lines, "Received announce for " + dest);
  EXPECT_EQ(answers + requests, count_containing(lines, dest));
  EXPECT_LE(answers, requests);
  EXPECT_EQ(count_containing(lines, prettyhexrep(unasked_hash)), 0u);
}

TEST(ReticulumTest, WritesTheDefaultConfigAndTheStorageLayout) {
  TempDir dir;
  const std::string configdir = dir.path() + "/fresh";
  bool shared = false;
  {
    LogCapture capture;
    Reticulum reticulum(configdir, LOG_WARNING);
    EXPECT_EQ(reticulum.configdir(), configdir);
    // The default config shares the instance "default". Usually this test binds its socket;
    // when another program on the machine holds it (a test running alongside), it attaches.
    shared = reticulum.is_shared_instance();
    if (shared) {
      // The default config asks for an AutoInterface, which this stack does not have.
      int warnings = 0;
      for (const auto& line : capture.lines()) {
        if (line.find("AutoInterface") != std::string::npos) ++warnings;
      }
      EXPECT_EQ(warnings, 1);
      ASSERT_EQ(reticulum.interfaces().size(), 1u);
      EXPECT_EQ(reticulum.interfaces()[0]->str(), "Shared Instance[rns/default]");
    } else {
      EXPECT_TRUE(reticulum.is_connected_to_shared_instance());
    }
  }
  std::ifstream in(configdir + "/config");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), default_config_text());
  for (const char* sub : {"storage", "storage/cache", "storage/cache/announces",
                          "storage/resources", "storage/identities", "interfaces"}) {
    EXPECT_TRUE(fs::is_directory(configdir + "/" + sub)) << sub;
  }
  EXPECT_EQ(fs::file_size(configdir + "/storage/transport_identity"), 64u);
  EXPECT_TRUE(Identity::from_file(configdir + "/storage/transport_identity"));
  // Only an instance that is not a local client writes the table.
  EXPECT_EQ(fs::exists(configdir + "/storage/known_destinations"), shared);
}

TEST(ReticulumTest, UnsupportedInterfaceTypesAreSkippedWithOneWarningEach) {
  TempDir dir;
  write_config(dir.path(),
               config_text("  [[Radio]]\n    type = RNodeInterface\n    enabled = yes\n"
                           "  [[Off]]\n    type = SerialInterface\n    enabled = no\n"
                           "  [[Local UDP]]\n    type = UDPInterface\n    enabled = yes\n"
                           "    listen_ip = 127.0.0.1\n    listen_port = 0\n"
                           "    forward_ip = 127.0.0.1\n    forward_port = 9\n"));
  LogCapture capture;
  Reticulum reticulum(dir.path(), LOG_WARNING);
  auto lines = capture.lines();
  int radio = 0;
  int serial = 0;
  for (const auto& line : lines) {
    if (line.find("RNodeInterface") != std::string::npos &&
        line.find("Radio") != std::string::npos) {
      ++radio;
    }
    if (line.find("SerialInterface") != std::string::npos) ++serial;
  }
  EXPECT_EQ(radio, 1);
  EXPECT_EQ(serial, 0);  // disabled: skipped quietly
  ASSERT_EQ(reticulum.interfaces().size(), 1u);
  EXPECT_NE(reticulum.interfaces()[0]->str().find("UDPInterface[Local UDP/127.0.0.1:"),
            std::string::npos);
}

TEST(ReticulumTest, UnreadableConfigIsAnError) {
  TempDir dir;
  write_config(dir.path(), "[reticulum]\n  share_instance = No\n  share_instance = Yes\n");
  try {
    Reticulum reticulum(dir.path(), LOG_CRITICAL);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not parse the configuration at " + dir.path() +
                                         "/config");
  }
  EXPECT_EQ(Reticulum::get_instance(), nullptr);
}

// What the stack does not do gets one warning each at start, in the log's own format.
TEST(ReticulumTest, UnsupportedSettingsGetOneWarningEach) {
  TempDir dir;
  std::string text = config_text(
      "  [[Coded]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
      "    listen_port = 0\n    network_name = secret\n"
      "  [[Phrase]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
      "    listen_port = 0\n    passphrase = words\n"
      "  [[Radio]]\n    type = RNodeInterface\n    enabled = yes\n"
      "  [[Quiet]]\n    type = UDPInterface\n    enabled = no\n    network_name = secret\n"
      "  [[Plain]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
      "    listen_port = 0\n    forward_ip = 127.0.0.1\n    forward_port = 9\n");
  text.replace(text.find("enable_transport = No"), std::strlen("enable_transport = No"),
               "enable_transport = Yes");
  write_config(dir.path(), text);
  LogCapture capture;
  Reticulum reticulum(dir.path(), LOG_WARNING);
  const std::pair<std::string, std::string> expected[] = {
      {"Transport mode (enable_transport = Yes) is not supported by this stack", "transport"},
      {"Interface \"Coded\" uses interface access codes (network_name / passphrase), which this "
       "stack does not support; skipping it", "Coded"},
      {"Interface \"Phrase\" uses interface access codes", "Phrase"},
      {"Interface \"Radio\" of type RNodeInterface is not supported by this stack; skipping it",
       "Radio"},
  };
  auto lines = capture.lines();
  for (const auto& [text_part, what] : expected) {
    int seen = 0;
    for (const auto& line : lines) {
      if (line.find(text_part) == std::string::npos) continue;
      ++seen;
      EXPECT_NE(line.find("[Warning]  "), std::string::npos) << line;
    }
    EXPECT_EQ(seen, 1) << what << ::testing::PrintToString(lines);
  }
  for (const auto& line : lines) EXPECT_EQ(line.find("Quiet"), std::string::npos) << line;
  EXPECT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  ASSERT_EQ(reticulum.interfaces().size(), 1u);
  EXPECT_NE(reticulum.interfaces()[0]->str().find("[Plain/"), std::string::npos);
}

// A config path that is a directory or a FIFO used to read as an empty file (or wait for a
// writer for ever), and the instance ran on defaults.
TEST(ReticulumTest, ConfigThatIsNotAReadableFileIsAnError) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"directory", [](const std::string& path) { fs::create_directory(path); }, "Is a directory"},
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to a directory",
       [](const std::string& path) {
         fs::create_directory(path + ".target");
         fs::create_directory_symlink(path + ".target", path);
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path() + "/config";
    c.make(path);
    try {
      Reticulum reticulum(dir.path(), LOG_CRITICAL);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not read the configuration at " + path + ": " + c.reason)
          << c.name;
    }
    EXPECT_EQ(Reticulum::get_instance(), nullptr);
    EXPECT_FALSE(fs::exists(dir.path() + "/storage/transport_identity")) << c.name;
  }
  // Unreadable for want of permission; root reads it all the same.
  if (::geteuid() != 0) {
    TempDir dir;
    write_config(dir.path(), config_text(""));
    fs::permissions(dir.path() + "/config", fs::perms::none);
    EXPECT_THROW(Reticulum(dir.path(), LOG_CRITICAL), std::runtime_error);
  }
}

// The cryptography's one-time set-up is done by the first instance's start, not by its first
// link, and never again by a later instance.
TEST(ReticulumTest, StartWarmsTheCryptographyUpOncePerProcess) {
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    write_config(dir.path(), config_text(""));
    Reticulum reticulum(dir.path(), LOG_CRITICAL);
    EXPECT_EQ(crypto::TEST_warm_up_runs(), 1) << "instance " << i;
  }
}

TEST(ReticulumTest, FirstInstanceIsTheProcessDefaultUntilDestroyed) {
  TempDir a_dir;
  TempDir b_dir;
  write_config(a_dir.path(), config_text(""));
  write_config(b_dir.path(), config_text(""));
  auto a = std::make_unique<Reticulum>(a_dir.path(), LOG_WARNING);
  auto b = std::make_unique<Reticulum>(b_dir.path(), LOG_WARNING);
  EXPECT_EQ(Reticulum::get_instance(), a.get());
  EXPECT_EQ(Transport::default_instance(), &a->transport());
  EXPECT_EQ(DestinationHost::default_host(), &a->transport());
  EXPECT_EQ(LinkHost::default_host(), &a->transport());
  EXPECT_EQ(KnownDestinations::default_instance(), &a->known_destinations());
  EXPECT_NE(a->transport().transport_id(), b->transport().transport_id());
  a.reset();
  EXPECT_EQ(Reticulum::get_instance(), nullptr);
  EXPECT_EQ(Transport::default_instance(), nullptr);
  EXPECT_EQ(DestinationHost::default_host(), nullptr);
  EXPECT_EQ(KnownDestinations::default_instance(), nullptr);
}

TEST(ReticulumTest, KnownDestinationsSurviveARestart) {
  TempDir a_dir;
  TempDir b_dir;
  write_config(a_dir.path(), config_text(""));
  write_config(b_dir.path(), config_text(""));
  auto identity = std::make_shared<Identity>();
  std::string hash;
  {
    Reticulum a(a_dir.path(), LOG_WARNING);
    Reticulum b(b_dir.path(), LOG_WARNING);
    auto [pa, pb] = PipeInterface::create_pair(a.io_context(), b.io_context(), "A", "B");
    a.add_interface(pa);
    b.add_interface(pb);
    auto server = Destination::create(identity, Destination::IN, Destination::SINGLE, "HTTP",
                                      {"8080"}, &b.transport());
    hash = server->hash();
    ASSERT_TRUE(a.transport().await_path(hash, 10));
  }
  Reticulum again(a_dir.path(), LOG_WARNING);
  auto recalled = Identity::recall(hash);
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->hash(), identity->hash());
  // The announce cache holds the path response in the reference's format.
  EXPECT_FALSE(fs::is_empty(a_dir.path() + "/storage/cache/announces"));
}

}  // namespace
}  // namespace rns
