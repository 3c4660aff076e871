// The shared-instance socket: binding, refusing a second listener, frames both ways, and a
// client that comes back after its shared instance restarted.
#include "rns/interfaces/local.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/crypto.h"
#include "rns/hex.h"
#include "rns/mutex.h"
#include "rns/testing/io_thread.h"
#include "rns/testing/temp_dir.h"

namespace rns {
namespace {

using namespace std::chrono_literals;
using testing::free_tcp_port;
using testing::IoThread;

// Collects frames delivered to any interface it is installed on.
class Inbox {
 public:
  Interface::InboundHandler handler() {
    return [this](std::string raw, Interface&) {
      MutexLock lock(_mutex);
      _frames.push_back(std::move(raw));
      _changed.notify_all();
    };
  }
  bool wait_for(size_t count) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, 10s, [&]() REQUIRES(_mutex) { return _frames.size() >= count; });
  }
  std::vector<std::string> frames() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _frames;
  }

 private:
  Mutex _mutex;      // guards _frames: the handler runs on the I/O thread
  CondVar _changed;  // signalled for every frame
  std::vector<std::string> _frames GUARDED_BY(_mutex);
};

LocalEndpoint unique_unix_endpoint() {
  return LocalEndpoint::unix_socket("plovix-test-" + hex(crypto::random_bytes(6)));
}

class LocalInterfaceTest : public ::testing::TestWithParam<bool> {
 protected:
  LocalEndpoint endpoint() const {
    return GetParam() ? unique_unix_endpoint() : LocalEndpoint::tcp(free_tcp_port());
  }
};

TEST_P(LocalInterfaceTest, FramesTravelBothWaysAndTinyOnesAreIgnored) {
  IoThread thread;
  const LocalEndpoint where = endpoint();
  Inbox at_server;
  Inbox at_client;
  std::shared_ptr<LocalClientInterface> spawned;
  Mutex spawned_mutex;  // guards spawned: the spawn handler runs on the I/O thread

  auto server = std::make_shared<LocalServerInterface>(thread.io(), where);
  server->set_inbound_handler(at_server.handler());
  server->set_spawn_handler([&](const std::shared_ptr<LocalClientInterface>& client) {
    MutexLock lock(spawned_mutex);
    spawned = client;
  });
  server->start();
  EXPECT_EQ(server->str(), "Shared Instance[" + where.label() + "]");
  EXPECT_TRUE(LocalClientInterface::probe(where));

  auto client = std::make_shared<LocalClientInterface>(thread.io(), where);
  client->set_inbound_handler(at_client.handler());
  client->start();
  ASSERT_TRUE(client->wait_online(10));
  EXPECT_EQ(client->str(), "LocalInterface[" + where.label() + "]");
  EXPECT_TRUE(is_shared_instance_connection(*client));
  EXPECT_FALSE(is_local_client_interface(*client));

  const std::string big(100000, '\x7e');  // larger than any TCP frame, all flag bytes
  const std::string packet = std::string(20, '\x7d') + "payload";
  client->send(std::string(19, 'x'));  // too short to be a packet
  client->send(packet);
  client->send(big);
  ASSERT_TRUE(at_server.wait_for(2));
  EXPECT_EQ(at_server.frames(), (std::vector<std::string>{packet, big}));

  std::shared_ptr<LocalClientInterface> server_side;
  {
    MutexLock lock(spawned_mutex);
    server_side = spawned;
  }
  ASSERT_TRUE(server_side);
  EXPECT_TRUE(is_local_client_interface(*server_side));
  EXPECT_EQ(server->clients().size(), 1u);
  server_side->send(packet);
  ASSERT_TRUE(at_client.wait_for(1));
  EXPECT_EQ(at_client.frames()[0], packet);

  client->detach();
  server->detach();
}

TEST_P(LocalInterfaceTest, SecondListenerIsRefusedAndNothingListeningIsNotProbed) {
  IoThread thread;
  const LocalEndpoint where = endpoint();
  EXPECT_FALSE(LocalClientInterface::probe(where));
  auto first = std::make_shared<LocalServerInterface>(thread.io(), where);
  first->start();
  auto second = std::make_shared<LocalServerInterface>(thread.io(), where);
  EXPECT_THROW(second->start(), std::runtime_error);
  first->detach();
}

TEST_P(LocalInterfaceTest, ClientReconnectsWhenTheSharedInstanceComesBack) {
  IoThread thread;
  const LocalEndpoint where = endpoint();
  Inbox at_server;
  Mutex events_mutex;     // guards events: the event handler runs on the I/O thread
  CondVar events_changed;  // signalled for every event
  std::vector<InterfaceEvent> events;

  auto server = std::make_shared<LocalServerInterface>(thread.io(), where);
  server->set_inbound_handler(at_server.handler());
  server->start();
  auto client = std::make_shared<LocalClientInterface>(thread.io(), where, 0.1);
  client->set_event_handler([&](Interface&, InterfaceEvent event) {
    MutexLock lock(events_mutex);
    events.push_back(event);
    events_changed.notify_all();
  });
  client->start();
  ASSERT_TRUE(client->wait_online(10));

  server->detach();  // the shared instance goes away
  {
    // The client reports DISCONNECTED after it went offline.
    MutexLock lock(events_mutex);
    events_changed.wait_for(events_mutex, 10s, [&] { return events.size() >= 2; });
  }
  EXPECT_FALSE(client->online());

  auto again = std::make_shared<LocalServerInterface>(thread.io(), where);
  again->set_inbound_handler(at_server.handler());
  // The old listener closes on the I/O thread; bind once it has.
  for (int i = 0; i < 100; ++i) {
    try {
      again->start();
      break;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(client->wait_online(10));
  const std::string packet(40, 'p');
  // A send right after reconnecting may race the accept; repeat until one arrives.
  for (int i = 0; i < 50 && at_server.frames().empty(); ++i) {
    client->send(packet);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(at_server.frames().empty());
  EXPECT_EQ(at_server.frames()[0], packet);
  {
    MutexLock lock(events_mutex);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], InterfaceEvent::CONNECTED);
    EXPECT_EQ(events[1], InterfaceEvent::DISCONNECTED);
    EXPECT_EQ(events[2], InterfaceEvent::CONNECTED);
  }
  client->detach();
  again->detach();
}

INSTANTIATE_TEST_SUITE_P(Sockets, LocalInterfaceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AbstractUnix" : "Tcp"; });

TEST(LocalEndpointTest, NamesAndAddresses) {
  LocalEndpoint unix_socket = LocalEndpoint::unix_socket("default");
  EXPECT_EQ(unix_socket.label(), "rns/default");
  auto ep = unix_socket.endpoint();
  // Abstract name: a leading NUL, no trailing one.
  std::string path(reinterpret_cast<const char*>(ep.data()) + sizeof(sa_family_t),
                   ep.size() - sizeof(sa_family_t));
  EXPECT_EQ(path, std::string("\0rns/default", 12));
  EXPECT_EQ(LocalEndpoint::tcp(37428).label(), "37428");
}

}  // namespace
}  // namespace rns
