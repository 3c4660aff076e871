// The glue between a link's stream 0 and an incoming message, over a real link: two stack
// instances in this process, joined by an in-process pipe. The first instance reads a response
// from a bare peer on the second, which writes raw bytes.
#include "plovix/stream.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plovix/event.h"
#include "plovix/testing/futures.h"
#include "plovix/testing/streams.h"
#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/mutex.h"
#include "rns/testing/stacks.h"
#include "rns/transport.h"

namespace plovix::detail {
namespace {

using rns::testing::Medium;
using rns::testing::StackPair;

constexpr double kTimeout = 20;  // generous: sanitizer builds are slow

// `n` bytes that differ from their neighbours, so that a lost or reordered piece shows.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : _pair(Medium::PIPE) {
    rns::Transport& near = _pair.first->transport();
    _destination = rns::Destination::create(std::make_shared<rns::Identity>(),
                                            rns::Destination::IN, rns::Destination::SINGLE,
                                            "plovix", {"stream"}, &_pair.second->transport());
    _destination->set_link_established_callback([this](std::shared_ptr<rns::Link> link) {
      rns::MutexLock lock(_mutex);
      _peer = std::move(link);
      _peer_established.set();
    });
    _destination->accepts_links(true);
    _destination->announce();
    if (!near.await_path(_destination->hash(), kTimeout)) return;
    auto out = std::make_shared<rns::Destination>(
        near.known_destinations()->recall(_destination->hash()), rns::Destination::OUT,
        rns::Destination::SINGLE, "plovix", std::vector<std::string>{"stream"}, &near);
    auto established = std::make_shared<Event>();
    auto streams = _streams;
    _link = rns::Link::create(
        out, [established](const std::shared_ptr<rns::Link>&) { established->set(); },
        [streams](const std::shared_ptr<rns::Link>&) { streams->close_all(); }, &near);
    if (!established->wait(kTimeout) || !_peer_established.wait(kTimeout)) return;
    _stream->message = _response;
    open_reader(_link->get_channel(), _stream);
    _streams->add(_stream);
    rns::MutexLock lock(_mutex);
    _writer = rns::Buffer::create_writer(0, _peer->get_channel());
  }

  ~StreamTest() override {
    _destination->set_link_established_callback({});
    _destination->accepts_links(false);
    _destination->deregister();
    if (_link) _link->teardown();
    _response->close();
  }

  bool ready() const { return _writer != nullptr; }

  // Bytes the stack's reader holds, not yet fed into the message.
  std::size_t held_by_reader() {
    rns::MutexLock lock(_stream->mutex);
    return _stream->reader->available();
  }
  std::optional<std::string> input_end() {
    rns::MutexLock lock(_stream->mutex);
    return _stream->input_end;
  }
  void tear_down_peer() {
    rns::MutexLock lock(_mutex);
    _peer->teardown();
  }

  StackPair _pair;
  std::shared_ptr<rns::Destination> _destination;
  std::shared_ptr<rns::Link> _link;
  std::shared_ptr<LinkStreams> _streams = std::make_shared<LinkStreams>();
  std::shared_ptr<ResponseIO> _response = std::make_shared<ResponseIO>();
  std::shared_ptr<IncomingStream> _stream = std::make_shared<IncomingStream>();
  Event _peer_established;
  rns::Mutex _mutex;  // guards _peer, set on a stack thread
  std::shared_ptr<rns::Link> _peer GUARDED_BY(_mutex);
  std::shared_ptr<rns::RawChannelWriter> _writer;  // set by the constructor; test thread only
};

TEST_F(StreamTest, AConsumerThatDoesNotReadHoldsOnlyTheRingAndStallsNothing) {
  ASSERT_TRUE(ready());
  const std::string body = pattern(1 << 20);
  _writer->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
  _writer->flush();
  // Every byte arrived: the ring is full, the stack's reader holds the rest.
  const std::size_t ring = _response->buffer().capacity();
  ASSERT_TRUE(eventually([&] { return held_by_reader() == body.size() - ring; }))
      << held_by_reader();
  EXPECT_EQ(_response->buffer().available(), ring);
  // The ready calls returned: the link's executor still runs its other callbacks.
  tear_down_peer();
  ASSERT_TRUE(eventually([&] { return input_end() == "link closed"; }));
  // What arrived before the link closed is still the whole message.
  EXPECT_EQ(read_body(*_response), body);
  EXPECT_TRUE(_response->complete());
  EXPECT_EQ(_response->failure(), nullptr);
}

TEST_F(StreamTest, ASlowConsumerGetsEveryByteInOrder) {
  ASSERT_TRUE(ready());
  const std::string body = pattern(3 << 19);
  std::thread peer([&] {
    _writer->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::mt19937 rng(11);
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + rng() % 20000);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      _writer->write(size_line + body.substr(at, n) + "\r\n");
      at += n;
    }
    _writer->write("0\r\n\r\n");
    _writer->flush();
  });
  std::mt19937 rng(5);
  std::string received;
  for (std::string piece; !(piece = _response->read(1 + rng() % 3000)).empty();) {
    received += piece;
  }
  peer.join();
  EXPECT_TRUE(received == body) << received.size();
  EXPECT_TRUE(_response->complete());
}

TEST_F(StreamTest, TheEndOfTheStreamComesAfterTheBytesStillHeld) {
  ASSERT_TRUE(ready());
  // The body runs to the end of the stream: ending the message too early would cut it.
  const std::string body = pattern(300000);
  _writer->write("HTTP/1.1 200 OK\r\n\r\n" + body);
  _writer->close();
  ASSERT_TRUE(eventually([&] { return input_end() == "stream ended"; }));
  EXPECT_GT(held_by_reader(), 0u);
  EXPECT_FALSE(_response->complete());
  EXPECT_EQ(read_body(*_response), body);
  EXPECT_TRUE(_response->complete());
  EXPECT_EQ(_response->failure(), nullptr);
}

}  // namespace
}  // namespace plovix::detail
