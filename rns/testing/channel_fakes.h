// Test support for Channel and Buffer: a text message type, a recording outlet driven by hand,
// and a pair of channels joined by a simulated lossy link with its own clock.
#ifndef RNS_TESTING_CHANNEL_FAKES_H_
#define RNS_TESTING_CHANNEL_FAKES_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rns/channel.h"
#include "rns/executor.h"
#include "rns/mutex.h"

namespace rns::testing {

// An application message for tests: its payload is its text.
class TextMessage : public MessageBase {
 public:
  static constexpr uint16_t MSGTYPE = 0x0101;
  TextMessage() = default;
  explicit TextMessage(std::string text) : text(std::move(text)) {}
  uint16_t msgtype() const override { return MSGTYPE; }
  std::string pack() const override { return text; }
  bool unpack(std::string_view raw) override {
    text = std::string(raw);
    return true;
  }
  std::string text;
};

// Records every transmission; the test reports deliveries and timeouts itself. post() queues
// tasks until run_posted().
class RecordingOutlet : public ChannelOutlet {
 public:
  struct Sent {
    PacketId id;
    std::string raw;
    double timeout;
    bool forgotten = false;
  };

  RecordingOutlet(double rtt, size_t mdu) : _rtt(rtt), _mdu(mdu) {}

  std::optional<PacketId> send(std::string_view raw, double timeout) override {
    MutexLock lock(_mutex);
    if (!_usable) return std::nullopt;
    PacketId id = _next_id++;
    _sent.push_back({id, std::string(raw), timeout});
    return id;
  }
  void set_packet_timeout(PacketId id, double timeout) override {
    MutexLock lock(_mutex);
    for (Sent& s : _sent) {
      if (s.id == id) s.timeout = timeout;
    }
  }
  void forget_packet(PacketId id) override {
    MutexLock lock(_mutex);
    for (Sent& s : _sent) {
      if (s.id == id) s.forgotten = true;
    }
  }
  size_t mdu() const override { return _mdu; }
  double rtt() const override { return _rtt; }
  bool is_usable() const override {
    MutexLock lock(_mutex);
    return _usable;
  }
  void post(std::function<void()> task) override {
    MutexLock lock(_mutex);
    _posted.push_back(std::move(task));
  }
  void teardown() override {
    MutexLock lock(_mutex);
    ++_teardowns;
  }
  std::string str() const override { return "<fake>"; }
  std::shared_ptr<HeldBytes> held_bytes_counter() const override { return held; }

  // What the channel and its readers count as held (no limit: nothing here refuses).
  const std::shared_ptr<HeldBytes> held = std::make_shared<HeldBytes>(SIZE_MAX);

  void set_usable(bool usable) {
    MutexLock lock(_mutex);
    _usable = usable;
  }
  std::vector<Sent> sent() const {
    MutexLock lock(_mutex);
    return _sent;
  }
  Sent last() const {
    MutexLock lock(_mutex);
    return _sent.back();
  }
  int teardowns() const {
    MutexLock lock(_mutex);
    return _teardowns;
  }
  // Runs the posted tasks (on the calling thread, which then plays the executor).
  void run_posted() {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(_mutex);
        if (_posted.empty()) return;
        task = std::move(_posted.front());
        _posted.pop_front();
      }
      task();
    }
  }

 private:
  // Constant after construction.
  const double _rtt;
  const size_t _mdu;

  mutable Mutex _mutex;  // guards the fields below
  bool _usable GUARDED_BY(_mutex) = true;
  PacketId _next_id GUARDED_BY(_mutex) = 1;
  std::vector<Sent> _sent GUARDED_BY(_mutex);
  std::deque<std::function<void()>> _posted GUARDED_BY(_mutex);
  int _teardowns GUARDED_BY(_mutex) = 0;
};

// Two channels joined by a simulated link. A network thread plays the I/O thread: it carries
// packets (each dropped with probability `loss`, delayed by rtt/2 plus random jitter, so they
// may be reordered), proves every received CHANNEL packet back to the sender (proofs are
// lost at the same rate), evaluates receipt timeouts and reports them. Received envelopes are
// handed to the receiving side's Channel on that side's SerialExecutor, as a link does.
// Virtual time runs `speedup` times faster than the steady clock so retransmission timeouts
// stay short in real time.
class SimLink {
 public:
  struct Options {
    double rtt = 0.05;
    size_t mdu = 8111;
    double loss = 0.0;
    double jitter = 0.0;  // extra delay, uniform in [0, jitter] seconds of virtual time
    double speedup = 20.0;
    unsigned seed = 1;
  };

  class End;

  explicit SimLink(Options options) : _options(options), _rng(options.seed) {
    _a = std::make_shared<End>(this, 0);
    _b = std::make_shared<End>(this, 1);
    _a->_channel = std::make_shared<Channel>(_a);
    _b->_channel = std::make_shared<Channel>(_b);
    _thread = std::thread([this] { run(); });
  }

  ~SimLink() { stop(); }

  // Stops the network thread, drains both executors, shuts the channels down.
  void stop() {
    {
      MutexLock lock(_mutex);
      if (_stopping) return;
      _stopping = true;
    }
    _changed.notify_all();
    _thread.join();
    _a->_channel->shutdown();
    _b->_channel->shutdown();
    _a->_executor.reset();
    _b->_executor.reset();
  }

  std::shared_ptr<Channel> a() const { return _a->_channel; }
  std::shared_ptr<Channel> b() const { return _b->_channel; }
  SerialExecutor& executor_a() { return *_a->_executor; }
  SerialExecutor& executor_b() { return *_b->_executor; }
  int teardowns() const { return _teardowns.load(); }
  size_t transmissions() const { return _transmissions.load(); }

  class End : public ChannelOutlet {
   public:
    End(SimLink* link, int side)
        : _link(link), _side(side), _executor(std::make_unique<SerialExecutor>()) {}
    std::optional<PacketId> send(std::string_view raw, double timeout) override {
      return _link->transmit(_side, std::string(raw), timeout);
    }
    void set_packet_timeout(PacketId id, double timeout) override {
      {
        MutexLock lock(_link->_mutex);
        auto it = _link->_receipts.find(id);
        if (it != _link->_receipts.end()) it->second.timeout = timeout;
      }
      _link->_changed.notify_all();
    }
    void forget_packet(PacketId id) override {
      MutexLock lock(_link->_mutex);
      _link->_receipts.erase(id);
    }
    size_t mdu() const override { return _link->_options.mdu; }
    double rtt() const override { return _link->_options.rtt; }
    bool is_usable() const override { return !_link->_closed.load(); }
    void post(std::function<void()> task) override {
      if (_executor) _executor->post(std::move(task));
    }
    void teardown() override {
      _link->_closed = true;
      ++_link->_teardowns;
      _link->_a->_channel->shutdown();
      _link->_b->_channel->shutdown();
    }
    std::string str() const override { return "<sim>"; }

   private:
    friend class SimLink;
    SimLink* const _link;
    const int _side;
    std::unique_ptr<SerialExecutor> _executor;
    std::shared_ptr<Channel> _channel;
  };

 private:
  struct Receipt {
    int side;
    double sent_at;
    double timeout;
  };
  struct Event {
    double due;
    std::function<void()> action;
  };

  double vnow() const {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - _start;
    return elapsed.count() * _options.speedup;
  }

  // The steady-clock time at which the virtual clock reads `virtual_time`.
  std::chrono::steady_clock::time_point real_time(double virtual_time) const {
    return _start + std::chrono::ceil<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(virtual_time / _options.speedup));
  }

  bool lost() REQUIRES(_mutex) {
    return std::uniform_real_distribution<double>(0, 1)(_rng) < _options.loss;
  }
  double delay() REQUIRES(_mutex) {
    return _options.rtt / 2 + std::uniform_real_distribution<double>(0, _options.jitter)(_rng);
  }

  std::optional<ChannelOutlet::PacketId> transmit(int side, std::string raw, double timeout) {
    if (_closed) return std::nullopt;
    ChannelOutlet::PacketId id;
    {
      MutexLock lock(_mutex);
      id = transmit_locked(side, std::move(raw), timeout);
    }
    _changed.notify_all();
    return id;
  }

  ChannelOutlet::PacketId transmit_locked(int side, std::string raw, double timeout)
      REQUIRES(_mutex) {
    ChannelOutlet::PacketId id = _next_id++;
    double now = vnow();
    _receipts[id] = {side, now, timeout};
    ++_transmissions;
    if (!lost()) {
      End* to = side == 0 ? _b.get() : _a.get();
      End* from = side == 0 ? _a.get() : _b.get();
      double arrival = now + delay();
      _events.push_back({arrival, [this, to, from, id, raw = std::move(raw)] {
                           // The receiving link proves the packet, then hands it to its channel.
                           {
                             MutexLock inner(_mutex);
                             if (!lost()) {
                               _events.push_back({vnow() + delay(), [from, id] {
                                                    from->_link->deliver_proof(id, from);
                                                  }});
                             }
                           }
                           std::shared_ptr<Channel> channel = to->_channel;
                           to->_executor->post([channel, raw] { channel->receive(raw); });
                         }});
    }
    return id;
  }

  void deliver_proof(ChannelOutlet::PacketId id, End* from) {
    {
      MutexLock lock(_mutex);
      if (_receipts.erase(id) == 0) return;  // timed out already
    }
    from->_channel->packet_delivered(id);
  }

  // The network thread: runs the events that are due and reports the receipts that timed out,
  // then sleeps until the next one is due or something is added.
  void run() {
    MutexLock lock(_mutex);
    while (!_stopping) {
      std::vector<std::function<void()>> due;
      std::vector<std::pair<int, ChannelOutlet::PacketId>> timed_out;
      std::optional<double> next = take_due(due, timed_out);
      if (due.empty() && timed_out.empty()) {
        if (next) {
          _changed.wait_until(_mutex, real_time(*next));
        } else {
          _changed.wait(_mutex);
        }
        continue;
      }
      lock.unlock();
      for (auto& action : due) action();
      for (auto [side, id] : timed_out) (side == 0 ? _a : _b)->_channel->packet_timed_out(id);
      lock.lock();
    }
  }

  // Moves the events due by now into `due` and the receipts whose time-out has passed into
  // `timed_out`; returns the virtual time at which the next remaining one is due.
  std::optional<double> take_due(std::vector<std::function<void()>>& due,
                                 std::vector<std::pair<int, ChannelOutlet::PacketId>>& timed_out)
      REQUIRES(_mutex) {
    std::optional<double> next;
    auto consider = [&](double at) { next = next ? std::min(*next, at) : at; };
    double now = vnow();
    for (auto it = _events.begin(); it != _events.end();) {
      if (it->due <= now) {
        due.push_back(std::move(it->action));
        it = _events.erase(it);
      } else {
        consider(it->due);
        ++it;
      }
    }
    for (auto it = _receipts.begin(); it != _receipts.end();) {
      if (now > it->second.sent_at + it->second.timeout) {
        timed_out.emplace_back(it->second.side, it->first);
        it = _receipts.erase(it);
      } else {
        consider(it->second.sent_at + it->second.timeout);
        ++it;
      }
    }
    return next;
  }

  // Constant after construction.
  const Options _options;
  const std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
  std::shared_ptr<End> _a, _b;

  std::thread _thread;
  std::atomic<bool> _closed{false};
  std::atomic<int> _teardowns{0};
  std::atomic<size_t> _transmissions{0};

  Mutex _mutex;  // guards the fields below
  CondVar _changed;  // signalled when an event or a receipt deadline is added, and on stop
  std::mt19937 _rng GUARDED_BY(_mutex);
  bool _stopping GUARDED_BY(_mutex) = false;
  ChannelOutlet::PacketId _next_id GUARDED_BY(_mutex) = 1;
  std::map<ChannelOutlet::PacketId, Receipt> _receipts GUARDED_BY(_mutex);
  std::deque<Event> _events GUARDED_BY(_mutex);
};

// Waits until `done()` holds, up to `seconds`; returns done().
inline bool wait_for(const std::function<bool()>& done, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace rns::testing

#endif  // RNS_TESTING_CHANNEL_FAKES_H_
