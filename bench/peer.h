// What both ends of a benchmark run need, in the benchmark programs and in the helper program
// plovix-bench-peer (a second process): the stream service that answers on stream 0 of a link,
// its client side, the HTTP routes the server benchmarks call and a small GET on them. (The
// benchmarks' own side of a two-process run, which starts the peer, is bench/two_process.h.)
//
// Stream protocol on stream 0 (the service is the link's responder):
//   "SINK\n" <bytes...> EOF          -> the service answers "<count of bytes>\n" EOF
//   "SOURCE <n> <random|text>\n" EOF -> the service answers <n bytes> EOF
//
// Thread safety: StreamService and StreamClient may be used from any thread; their methods
// lock internally.
#ifndef PLOVIX_BENCH_PEER_H_
#define PLOVIX_BENCH_PEER_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plovix/async.h"
#include "plovix/client.h"
#include "plovix/http.h"
#include "plovix/server.h"
#include "rns/buffer.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/mutex.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace plovix::bench {

using Clock = std::chrono::steady_clock;

constexpr double kWaitSeconds = 60;  // bound of every wait in a benchmark

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// `n` bytes of random (incompressible) data or of JSON-like text lines (compressible, ~5:1
// with bzip2). Line i of the text is
//   {"id": i, "user": "u<i*7919 % 100003>", "path": "/items/<hex of i*104729 % 1000003>",
//    "status": <200, or 404 when i % 7 == 0>}
// (one line); bench/reference_stack.py makes the same text.
inline std::string payload(size_t n, bool text) {
  if (!text) return rns::crypto::random_bytes(n);
  std::string out;
  out.reserve(n + 128);
  char line[160];
  for (unsigned long i = 0; out.size() < n; ++i) {
    int len = std::snprintf(line, sizeof line,
                            "{\"id\": %lu, \"user\": \"u%lu\", \"path\": \"/items/%lx\", "
                            "\"status\": %d}\n",
                            i, i * 7919 % 100003, i * 104729 % 1000003, i % 7 ? 200 : 404);
    out.append(line, static_cast<size_t>(len));
  }
  out.resize(n);
  return out;
}

// Config of an instance with one loopback TCP interface: a listener or a client of `port`.
inline std::string tcp_config(bool listen, uint16_t port) {
  std::string iface = listen ? "  [[Listener]]\n    type = TCPServerInterface\n"
                               "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                               "    listen_port = " + std::to_string(port) + "\n"
                             : "  [[Uplink]]\n    type = TCPClientInterface\n"
                               "    enabled = yes\n    target_host = 127.0.0.1\n"
                               "    target_port = " + std::to_string(port) + "\n";
  return "[reticulum]\n  enable_transport = No\n  share_instance = No\n\n[logging]\n"
         "  loglevel = 2\n\n[interfaces]\n" + iface;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// What arrives on stream 0 of a link, for a waiting thread: optionally a first line (kept),
// then bytes that are only counted, then the end of the stream. Owned by a shared_ptr (the
// reader's callback holds it weakly, so a late call after the owner let go does nothing).
class StreamInbox : public std::enable_shared_from_this<StreamInbox> {
 public:
  // `line_first`: the stream starts with a line ending in "\n".
  explicit StreamInbox(bool line_first) : _line_first(line_first) {}

  // Attaches a reader of stream 0 to `channel`.
  void attach(const std::shared_ptr<rns::Channel>& channel) EXCLUDES(_mutex) {
    std::weak_ptr<StreamInbox> weak = weak_from_this();
    rns::MutexLock lock(_mutex);
    _reader = rns::Buffer::create_reader(0, channel, [weak](size_t count) {
      if (auto self = weak.lock()) self->on_ready(count);
    });
  }
  // Closes the reader; waits end.
  void close() EXCLUDES(_mutex) {
    std::shared_ptr<rns::RawChannelReader> reader;
    {
      rns::MutexLock lock(_mutex);
      reader = _reader;
      _gone = true;
      _changed.notify_all();
    }
    if (reader) reader->close();
  }
  // The link closed: waits end.
  void gone() EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    _gone = true;
    _changed.notify_all();
  }
  // Waits for the first line (without "\n"); nullopt on time-out or when the stream ended
  // without one.
  std::optional<std::string> take_line(double timeout = kWaitSeconds) EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    _changed.wait_for(_mutex, std::chrono::duration<double>(timeout),
                      [&]() REQUIRES(_mutex) { return _line || _eof || _gone; });
    return _line;
  }
  // Waits for the end of the stream; returns the count of bytes after the first line (all
  // bytes without one), nullopt on time-out or when the link went first.
  std::optional<size_t> wait_eof(double timeout = kWaitSeconds) EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    bool ok = _changed.wait_for(_mutex, std::chrono::duration<double>(timeout),
                                [&]() REQUIRES(_mutex) { return _eof || _gone; });
    if (!ok || !_eof) return std::nullopt;
    return _count;
  }

 private:
  void on_ready(size_t count) EXCLUDES(_mutex) {
    std::shared_ptr<rns::RawChannelReader> reader;
    {
      rns::MutexLock lock(_mutex);
      reader = _reader;
    }
    std::string bytes = count > 0 && reader ? reader->read(count) : std::string();
    rns::MutexLock lock(_mutex);
    if (count == 0) {
      _eof = true;
    } else if (_line_first && !_line) {
      _head += bytes;
      size_t at = _head.find('\n');
      if (at != std::string::npos) {
        _line = _head.substr(0, at);
        _count += _head.size() - at - 1;
        _head.clear();
      }
    } else {
      _count += bytes.size();
    }
    _changed.notify_all();
  }

  const bool _line_first;
  rns::Mutex _mutex;     // guards what arrived and the reader, for the waiting threads
  rns::CondVar _changed;  // signalled when anything below changes
  std::shared_ptr<rns::RawChannelReader> _reader GUARDED_BY(_mutex);
  std::string _head GUARDED_BY(_mutex);  // bytes before the first line ends
  std::optional<std::string> _line GUARDED_BY(_mutex);
  size_t _count GUARDED_BY(_mutex) = 0;
  bool _eof GUARDED_BY(_mutex) = false;
  bool _gone GUARDED_BY(_mutex) = false;
};

// The responder side: an IN destination "plovixbench.stream" on `transport` accepting links and
// serving the stream protocol, one worker thread per link that sends a command. Links that
// come up after the service is gone are left alone.
class StreamService {
 public:
  explicit StreamService(rns::Transport& transport) : _core(std::make_shared<Core>()) {
    _destination = rns::Destination::create(std::make_shared<rns::Identity>(),
                                            rns::Destination::IN, rns::Destination::SINGLE,
                                            "plovixbench", {"stream"}, &transport);
    // The callback holds the core, not this object: it may run after the service is gone.
    _destination->set_link_established_callback(
        [core = _core](std::shared_ptr<rns::Link> link) { core->on_link(link); });
  }
  ~StreamService() {
    _destination->set_link_established_callback({});
    _core->stop();
  }
  StreamService(const StreamService&) = delete;
  StreamService& operator=(const StreamService&) = delete;

  const std::shared_ptr<rns::Destination>& destination() const { return _destination; }

 private:
  struct Session {
    std::shared_ptr<StreamInbox> inbox;
    std::thread worker;
  };

  class Core {
   public:
    // On the link's executor.
    void on_link(const std::shared_ptr<rns::Link>& link) EXCLUDES(_mutex) {
      auto inbox = std::make_shared<StreamInbox>(true);
      link->set_link_closed_callback(
          [inbox](const std::shared_ptr<rns::Link>&) { inbox->gone(); });
      auto channel = link->get_channel();
      rns::MutexLock lock(_mutex);
      if (_stopping) return;
      inbox->attach(channel);
      // Ended workers of earlier links are joined here, so the list stays short.
      for (auto it = _sessions.begin(); it != _sessions.end();) {
        if (it->inbox.use_count() == 1 && it->worker.joinable()) {
          it->inbox->close();
          it->worker.join();
          it = _sessions.erase(it);
        } else {
          ++it;
        }
      }
      _sessions.push_back({inbox, std::thread([inbox, channel] { serve(*inbox, channel); })});
    }

    // Closes every stream and joins every worker; later links are ignored.
    void stop() EXCLUDES(_mutex) {
      std::list<Session> sessions;
      {
        rns::MutexLock lock(_mutex);
        _stopping = true;
        sessions.swap(_sessions);
      }
      for (Session& session : sessions) session.inbox->close();
      for (Session& session : sessions) {
        if (session.worker.joinable()) session.worker.join();
      }
    }

   private:
    rns::Mutex _mutex;  // guards the sessions against links coming up while the service stops
    std::list<Session> _sessions GUARDED_BY(_mutex);
    bool _stopping GUARDED_BY(_mutex) = false;
  };

  static void serve(StreamInbox& inbox, const std::shared_ptr<rns::Channel>& channel) {
    try {
      auto command = inbox.take_line();
      if (!command) return;
      auto writer = rns::Buffer::create_writer(0, channel);
      if (*command == "SINK") {
        auto count = inbox.wait_eof();
        if (!count) return;
        writer->write(std::to_string(*count) + "\n");
        writer->close();
      } else if (command->rfind("SOURCE ", 0) == 0) {
        size_t n = std::stoull(command->substr(7));
        bool text = command->find(" text") != std::string::npos;
        std::string data = payload(n, text);
        for (size_t at = 0; at < data.size(); at += 65536) {
          writer->write(std::string_view(data).substr(at, 65536));
        }
        writer->close();
      }
    } catch (const std::exception&) {
      // Link closed under the writer: the session ends.
    }
  }

  const std::shared_ptr<Core> _core;
  std::shared_ptr<rns::Destination> _destination;
};

// The initiator side of one link to a StreamService.
class StreamClient {
 public:
  // One link serves one upload() or one download() (`expect_line`: the link is for upload(),
  // whose answer is a line). Opens a link to the service destination `hash` (its identity
  // must be known) on `transport` and waits until it is established. Throws
  // std::runtime_error on time-out.
  StreamClient(rns::Transport& transport, const std::string& hash, bool expect_line)
      : _state(std::make_shared<State>(expect_line)) {
    auto identity = rns::Identity::recall(hash);
    if (!identity) throw std::runtime_error("service identity not known");
    auto destination = std::make_shared<rns::Destination>(
        identity, rns::Destination::OUT, rns::Destination::SINGLE, "plovixbench",
        std::vector<std::string>{"stream"}, &transport);
    // The callbacks hold the state, not this object: they may run after it is gone.
    std::shared_ptr<State> state = _state;
    _started = Clock::now();
    _link = rns::Link::create(
        destination,
        [state](const std::shared_ptr<rns::Link>& link) {
          state->inbox->attach(link->get_channel());
          state->set_established();
        },
        [state](const std::shared_ptr<rns::Link>&) { state->inbox->gone(); }, &transport);
    if (!_state->wait_established()) {
      _link->teardown();
      throw std::runtime_error("link not established");
    }
  }
  ~StreamClient() {
    _state->inbox->close();
    _link->teardown();
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Seconds from Link::create to the established callback.
  double establishment_seconds() { return seconds_between(_started, _state->established_at()); }
  const std::shared_ptr<rns::Link>& link() const { return _link; }

  // The sending window of this side's channel (messages in flight allowed) and its maximum.
  rns::Channel::WindowState window() const { return _link->get_channel()->TEST_window(); }

  // Sends `data` to the sink; returns the seconds from the first write until the service
  // confirmed every byte. Throws std::runtime_error on a wrong count or a time-out.
  double upload(std::string_view data) {
    auto writer = rns::Buffer::create_writer(0, _link->get_channel());
    auto start = Clock::now();
    writer->write("SINK\n");
    for (size_t at = 0; at < data.size(); at += 65536) writer->write(data.substr(at, 65536));
    writer->close();
    auto line = _state->inbox->take_line();
    auto end = Clock::now();
    if (!line || *line != std::to_string(data.size())) {
      throw std::runtime_error("sink answered " + line.value_or("nothing"));
    }
    return seconds_between(start, end);
  }

  // Asks the service for `n` bytes; returns the seconds from the request until the end of
  // the stream. Throws std::runtime_error on a wrong count or a time-out.
  double download(size_t n, bool text) {
    auto writer = rns::Buffer::create_writer(0, _link->get_channel());
    auto start = Clock::now();
    writer->write("SOURCE " + std::to_string(n) + (text ? " text\n" : " random\n"));
    writer->close();
    auto count = _state->inbox->wait_eof();
    auto end = Clock::now();
    if (!count || *count != n) {
      throw std::runtime_error("source sent " + (count ? std::to_string(*count) : "nothing"));
    }
    return seconds_between(start, end);
  }

 private:
  // What the link's callbacks share with this object.
  class State {
   public:
    explicit State(bool line_first) : inbox(std::make_shared<StreamInbox>(line_first)) {}

    // The established callback ran now.
    void set_established() EXCLUDES(_mutex) {
      rns::MutexLock lock(_mutex);
      _established_at = Clock::now();
      _changed.notify_all();
    }
    // Waits until the established callback ran; false after kWaitSeconds.
    bool wait_established() EXCLUDES(_mutex) {
      rns::MutexLock lock(_mutex);
      return _changed.wait_for(_mutex, std::chrono::duration<double>(kWaitSeconds),
                               [&]() REQUIRES(_mutex) { return _established_at.has_value(); });
    }
    // When the established callback ran. REQUIRES: wait_established() returned true.
    Clock::time_point established_at() EXCLUDES(_mutex) {
      rns::MutexLock lock(_mutex);
      return *_established_at;
    }

    const std::shared_ptr<StreamInbox> inbox;

   private:
    rns::Mutex _mutex;      // guards the time of establishment, set on the link's thread
    rns::CondVar _changed;  // signalled when it is set
    std::optional<Clock::time_point> _established_at GUARDED_BY(_mutex);
  };

  const std::shared_ptr<State> _state;
  std::shared_ptr<rns::Link> _link;
  Clock::time_point _started;
};

// The server routes the HTTP benchmarks call:
//   GET  /              "Hello world!"
//   GET  /bytes/{n}     n bytes of random data
//   POST /sink          reads the whole body, answers its length
inline void add_bench_routes(HttpServer& server) {
  server.add_handler("/", [](RequestIO&, Response& response) {
    response.set_body(std::string("Hello world!"));
  });
  server.add_handler("/bytes/{n:int}", [](RequestIO&, Response& response, const Params& params) {
    static const std::string random = rns::crypto::random_bytes(1 << 20);
    size_t n = static_cast<size_t>(std::get<long long>(params.at("n")));
    std::string body;
    body.reserve(n);
    while (body.size() < n) body.append(random, 0, std::min(random.size(), n - body.size()));
    response.set_body(std::move(body));
  });
  server.add_handler(
      "/sink",
      [](RequestIO& request, Response& response) {
        size_t total = 0;
        for (std::string piece = request.read(65536); !piece.empty();
             piece = request.read(65536)) {
          total += piece.size();
        }
        response.set_body(std::to_string(total));
      },
      "POST");
}

// One small GET ("/", answered "Hello world!") on a link of its own: seconds from the start of
// connect() to the established link, and from the request to the last response byte.
struct SmallGetTiming {
  double connect = 0;
  double request = 0;
};

// Makes that GET with `client` (an HttpClient of the bench routes or of plovix-server, which
// answers "Hello world!" too, not connected yet) and closes the link. Throws
// std::runtime_error on any other answer.
inline SmallGetTiming small_get(std::unique_ptr<HttpClient> client) {
  auto start = Clock::now();
  run(client->connect());
  auto connected = Clock::now();
  auto response = run(client->get("/"));
  std::string body = response->readall();
  auto end = Clock::now();
  if (response->status() != 200 || body != "Hello world!") {
    throw std::runtime_error("unexpected answer " + std::to_string(response->status()));
  }
  run(client->close());
  return {seconds_between(start, connected), seconds_between(connected, end)};
}

// The same with a fresh `world.client()`.
template <class World>
SmallGetTiming small_get(World& world) {
  return small_get(world.client());
}

}  // namespace plovix::bench

#endif  // PLOVIX_BENCH_PEER_H_
