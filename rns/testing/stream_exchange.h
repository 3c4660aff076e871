// Test support: one end of a stream-0 exchange over a link, for tests that run whole instances.
#ifndef RNS_TESTING_STREAM_EXCHANGE_H_
#define RNS_TESTING_STREAM_EXCHANGE_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "rns/buffer.h"
#include "rns/link.h"
#include "rns/mutex.h"

namespace rns::testing {

// Writes its payload to stream 0 of a link and closes it (on a thread of its own), and collects
// what arrives on stream 0 up to its end. Every wait is bounded by 60 s.
//
// Thread safety: attach() and closed() are called from the link's executor, the waits and
// received() from the test's thread; all of them lock internally.
class StreamExchange {
 public:
  explicit StreamExchange(std::string payload) : _payload(std::move(payload)) {}
  // Joins the writing thread.
  ~StreamExchange() {
    if (_writer.joinable()) _writer.join();
  }
  StreamExchange(const StreamExchange&) = delete;
  StreamExchange& operator=(const StreamExchange&) = delete;

  // Starts the exchange on an established link. REQUIRES: called once.
  void attach(const std::shared_ptr<Link>& link) EXCLUDES(_mutex) {
    auto channel = link->get_channel();
    {
      MutexLock lock(_mutex);
      _reader = Buffer::create_reader(0, channel, [this](size_t count) { on_ready(count); });
    }
    auto writer = Buffer::create_writer(0, channel);
    _writer = std::thread([this, writer] {
      try {
        writer->write(_payload);
        writer->close();
      } catch (const std::exception&) {
      }
    });
  }
  // The link closed.
  void closed() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    _closed = true;
    _changed.notify_all();
  }
  // Waits for the end of the incoming stream; false on time-out.
  bool wait_eof() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, kWait, [&]() REQUIRES(_mutex) { return _eof; });
  }
  // Waits for closed(); false on time-out.
  bool wait_closed() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, kWait, [&]() REQUIRES(_mutex) { return _closed; });
  }
  // The bytes received so far.
  std::string received() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _received;
  }

 private:
  static constexpr std::chrono::seconds kWait{60};

  void on_ready(size_t count) EXCLUDES(_mutex) {
    std::shared_ptr<RawChannelReader> reader;
    {
      MutexLock lock(_mutex);
      reader = _reader;
    }
    std::string bytes = count > 0 ? reader->read(count) : std::string();
    MutexLock lock(_mutex);
    if (count == 0) _eof = true;
    _received += bytes;
    _changed.notify_all();
  }

  const std::string _payload;  // constant after construction

  Mutex _mutex;  // guards the fields below
  CondVar _changed;  // signalled when _eof or _closed becomes true or bytes arrive
  std::shared_ptr<RawChannelReader> _reader GUARDED_BY(_mutex);
  std::string _received GUARDED_BY(_mutex);
  bool _eof GUARDED_BY(_mutex) = false;
  bool _closed GUARDED_BY(_mutex) = false;

  std::thread _writer;  // set once by attach(), joined by the destructor
};

}  // namespace rns::testing

#endif  // RNS_TESTING_STREAM_EXCHANGE_H_
