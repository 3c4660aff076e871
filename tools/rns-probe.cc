// rns-probe: a small program that exercises the stack's shared-instance model between
// processes (and against the reference stack).
//
//   rns-probe run      --config DIR                 starts the stack and waits for SIGINT/SIGTERM
//   rns-probe announce --config DIR [--identity F]  serves links on probe.stream, announces it
//   rns-probe connect  --config DIR --destination HEX [--timeout S] [--bytes N]
//       finds the path, recalls the identity, opens a link and exchanges N bytes (64 KiB by
//       default) each way on stream 0; exits 0 when both directions arrived intact
//
// Every program prints what it became ("ROLE shared|client|standalone") and then one line per
// event on standard output ("DESTINATION <hex>", "LINK <hex>", "EXCHANGE OK <bytes>",
// "EXCHANGE FAILED <reason>"); the stack's log goes to standard error.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include "rns/buffer.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/mutex.h"
#include "rns/reticulum.h"
#include "rns/transport.h"
#include "tools/tool_common.h"

namespace {

// Set once SIGINT or SIGTERM arrived; the waits below are woken when it is.
std::atomic<bool> g_stop{false};

rns::Mutex g_say_mutex;  // keeps the output lines whole

void say(const std::string& line) {
  rns::MutexLock lock(g_say_mutex);
  std::cout << line << std::endl;
}

// The bytes one side sends: a pattern that differs per direction, so swapped or shifted data
// is noticed.
std::string pattern(size_t n, unsigned char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed + (i >> 8)) & 0xFF);
  return out;
}

constexpr unsigned char kInitiatorSeed = 0x11;
constexpr unsigned char kResponderSeed = 0x5A;

// One stream-0 exchange on an established link: writes `outgoing` (then closes the stream) on
// a thread of its own, and collects what the peer writes until its end of stream. A closed
// stream only means the bytes were handed to the channel, so the responder confirms on
// stream 1 that everything arrived, and only then does the initiator end the link.
class Exchange {
 public:
  static constexpr uint16_t DATA_STREAM = 0;
  static constexpr uint16_t ACK_STREAM = 1;

  Exchange(const std::shared_ptr<rns::Link>& link, std::string outgoing, bool initiator)
      : _outgoing(std::move(outgoing)), _channel(link->get_channel()) {
    _reader = rns::Buffer::create_reader(DATA_STREAM, _channel, [this](size_t count) { on_data(count); });
    if (initiator) {
      _ack_reader = rns::Buffer::create_reader(ACK_STREAM, _channel, [this](size_t count) { on_ack(count); });
    } else {
      _acked = true;  // the responder is the one that confirms
    }
    _writer = rns::Buffer::create_writer(DATA_STREAM, _channel);
    _thread = std::thread([this] {
      try {
        for (size_t at = 0; at < _outgoing.size(); at += 4096) {
          _writer->write(std::string_view(_outgoing).substr(at, 4096));
        }
        _writer->close();
        rns::MutexLock lock(_mutex);
        _sent = true;
        _changed.notify_all();
      } catch (const std::exception& e) {
        rns::MutexLock lock(_mutex);
        _error = e.what();
        _changed.notify_all();
      }
    });
  }
  ~Exchange() {
    if (_thread.joinable()) _thread.join();
  }

  // Waits until both directions are done (and, on the initiator, confirmed); returns the
  // received bytes, or nullopt on timeout, a closed link, SIGINT/SIGTERM or a write error (the
  // reason in error()).
  std::optional<std::string> wait(double seconds) EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    _changed.wait_for(_mutex, std::chrono::duration<double>(seconds), [&]() REQUIRES(_mutex) {
      return done() || !_error.empty() || _closed || _stopped;
    });
    if (!done() && _error.empty()) {
      if (_closed) {
        _error = "link closed with " + std::to_string(_received.size()) + " bytes received";
      } else if (_stopped) {
        _error = "stopped";
      } else {
        _error = "timed out with " + std::to_string(_received.size()) + " bytes received";
      }
    }
    if (!_error.empty()) return std::nullopt;
    return _received;
  }
  // Responder: tells the initiator that everything arrived.
  void confirm() {
    auto writer = rns::Buffer::create_writer(ACK_STREAM, _channel);
    writer->write("K");
    writer->close();
  }
  // Waits up to `seconds` for the link to close.
  bool wait_closed(double seconds) EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    return _changed.wait_for(_mutex, std::chrono::duration<double>(seconds),
                             [&]() REQUIRES(_mutex) { return _closed; });
  }
  // The link closed: a wait() still running gives up.
  void closed() EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    _closed = true;
    _changed.notify_all();
  }
  // SIGINT or SIGTERM arrived: a wait() still running gives up.
  void stop() EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    _stopped = true;
    _changed.notify_all();
  }
  std::string error() EXCLUDES(_mutex) {
    rns::MutexLock lock(_mutex);
    return _error;
  }

 private:
  bool done() const REQUIRES(_mutex) { return _sent && _eof && _acked; }

  void on_data(size_t count) EXCLUDES(_mutex) {
    std::string bytes = count > 0 ? _reader->read(count) : std::string();
    rns::MutexLock lock(_mutex);
    _received += bytes;
    if (count == 0) _eof = true;
    _changed.notify_all();
  }
  void on_ack(size_t count) EXCLUDES(_mutex) {
    if (count > 0) _ack_reader->read(count);
    rns::MutexLock lock(_mutex);
    if (count == 0) _acked = true;
    _changed.notify_all();
  }

  // Constant after construction.
  const std::string _outgoing;
  const std::shared_ptr<rns::Channel> _channel;
  std::shared_ptr<rns::RawChannelReader> _reader;
  std::shared_ptr<rns::RawChannelReader> _ack_reader;
  std::shared_ptr<rns::RawChannelWriter> _writer;
  std::thread _thread;

  rns::Mutex _mutex;  // guards the fields below
  rns::CondVar _changed;  // signalled whenever one of them changes
  std::string _received GUARDED_BY(_mutex);
  bool _eof GUARDED_BY(_mutex) = false;
  bool _sent GUARDED_BY(_mutex) = false;
  bool _acked GUARDED_BY(_mutex) = false;
  bool _closed GUARDED_BY(_mutex) = false;
  bool _stopped GUARDED_BY(_mutex) = false;
  std::string _error GUARDED_BY(_mutex);
};

// Every exchange stays alive until the stack is gone: its readers' callbacks may still be
// returning on a link's callback thread when the exchange is done with.
rns::Mutex g_exchanges_mutex;  // guards g_exchanges
std::vector<std::shared_ptr<Exchange>> g_exchanges GUARDED_BY(g_exchanges_mutex);

std::shared_ptr<Exchange> make_exchange(const std::shared_ptr<rns::Link>& link, std::string outgoing, bool initiator) {
  auto exchange = std::make_shared<Exchange>(link, std::move(outgoing), initiator);
  rns::MutexLock lock(g_exchanges_mutex);
  g_exchanges.push_back(exchange);
  // request_stop() sets g_stop before it takes the lock: it stops this exchange, or we see it.
  if (g_stop.load()) exchange->stop();
  return exchange;
}

rns::Mutex g_stop_mutex;  // guards g_stopping
rns::CondVar g_stop_changed;  // signalled when g_stopping becomes true
bool g_stopping GUARDED_BY(g_stop_mutex) = false;

// Ends every wait: wait_for_stop() and each exchange's wait().
void request_stop() {
  g_stop.store(true);
  {
    rns::MutexLock lock(g_stop_mutex);
    g_stopping = true;
  }
  g_stop_changed.notify_all();
  rns::MutexLock lock(g_exchanges_mutex);
  for (auto& exchange : g_exchanges) exchange->stop();
}

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of their own, which
// can then wake the waits (a signal handler may not lock a mutex). Made first in main(), before
// any other thread exists, so that every thread inherits the blocked set.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&_signals);
    sigaddset(&_signals, SIGINT);
    sigaddset(&_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &_signals, nullptr);
    _thread = std::thread([this] {
      int signal = 0;
      if (sigwait(&_signals, &signal) == 0 && !_quitting.load()) request_stop();
    });
  }
  // Ends the signal thread: it waits for one signal, so it is sent one when none came.
  ~StopSignals() {
    _quitting.store(true);
    pthread_kill(_thread.native_handle(), SIGTERM);
    _thread.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t _signals;
  std::atomic<bool> _quitting{false};
  std::thread _thread;
};

std::string role_of(const rns::Reticulum& r) {
  if (r.is_shared_instance()) return "shared";
  if (r.is_connected_to_shared_instance()) return "client";
  return "standalone";
}

void wait_for_stop() {
  rns::MutexLock lock(g_stop_mutex);
  while (!g_stopping) g_stop_changed.wait(g_stop_mutex);
}

int run_announcer(rns::Reticulum&, const std::optional<std::string>& identity_path, size_t bytes) {
  std::shared_ptr<rns::Identity> identity;
  if (identity_path) identity = rns::Identity::from_file(*identity_path);
  if (!identity) {
    identity = std::make_shared<rns::Identity>();
    if (identity_path) identity->to_file(*identity_path);
  }
  auto destination = rns::Destination::create(identity, rns::Destination::IN, rns::Destination::SINGLE, "probe",
                                              {"stream"});
  destination->accepts_links(true);
  // Shared with the destination's callback, which may still run while this function ends.
  struct Workers {
    rns::Mutex mutex;  // guards the fields below
    std::vector<std::thread> threads GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
  };
  auto workers = std::make_shared<Workers>();
  destination->set_link_established_callback([workers, bytes](std::shared_ptr<rns::Link> link) {
    say("LINK " + rns::hex(link->link_id()));
    // The stream is opened here, on the link's callback thread, before later channel messages
    // are delivered; the wait runs on a thread of its own.
    auto exchange = make_exchange(link, pattern(bytes, kResponderSeed), false);
    link->set_link_closed_callback([exchange](const std::shared_ptr<rns::Link>&) { exchange->closed(); });
    rns::MutexLock lock(workers->mutex);
    if (workers->stopping) {
      link->teardown();
      return;
    }
    workers->threads.emplace_back([link, exchange, bytes] {
      std::optional<std::string> got = exchange->wait(120);
      if (!got) {
        say("EXCHANGE FAILED " + exchange->error());
      } else if (*got != pattern(bytes, kInitiatorSeed)) {
        say("EXCHANGE FAILED corrupt data (" + std::to_string(got->size()) + " bytes)");
      } else {
        say("EXCHANGE OK " + std::to_string(got->size()));
        try {
          exchange->confirm();
        } catch (const std::exception& e) {
          say(std::string("EXCHANGE FAILED cannot confirm: ") + e.what());
        }
        // The initiator ends the link once it has everything.
        if (exchange->wait_closed(60)) return;
      }
      link->teardown();
    });
  });
  say("DESTINATION " + destination->hexhash());
  destination->announce(std::string("probe"));
  wait_for_stop();
  destination->set_link_established_callback(nullptr);
  std::vector<std::thread> done;
  {
    rns::MutexLock lock(workers->mutex);
    workers->stopping = true;
    done.swap(workers->threads);
  }
  for (auto& link : rns::Transport::default_instance()->links()) link->teardown();
  for (auto& t : done) t.join();
  return 0;
}

int run_connector(const std::string& destination_hex, double timeout, size_t bytes) {
  const std::string hash = rns::unhex(destination_hex);
  if (hash.size() != 16) {
    say("EXCHANGE FAILED bad destination hash");
    return 2;
  }
  if (!rns::Transport::default_instance()->await_path(hash, timeout)) {
    say("EXCHANGE FAILED no path");
    return 1;
  }
  say("PATH " + std::to_string(rns::Transport::default_instance()->hops_to(hash)));
  std::shared_ptr<rns::Identity> identity = rns::Identity::recall(hash);
  if (!identity) {
    say("EXCHANGE FAILED identity not recalled");
    return 1;
  }
  auto destination = rns::Destination::create(identity, rns::Destination::OUT, rns::Destination::SINGLE, "probe",
                                              {"stream"});
  // Shared with the link's callbacks, which may run after this function returned.
  struct State {
    rns::Mutex mutex;  // guards the fields below
    rns::CondVar changed;  // signalled when the link is established or closed
    bool established GUARDED_BY(mutex) = false;
    std::shared_ptr<Exchange> exchange GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
  };
  auto state = std::make_shared<State>();
  auto link = rns::Link::create(
      destination,
      [state, bytes](const std::shared_ptr<rns::Link>& l) {
        auto e = make_exchange(l, pattern(bytes, kInitiatorSeed), true);
        rns::MutexLock lock(state->mutex);
        state->exchange = std::move(e);
        state->established = true;
        state->changed.notify_all();
      },
      [state](const std::shared_ptr<rns::Link>&) {
        std::shared_ptr<Exchange> e;
        {
          rns::MutexLock lock(state->mutex);
          state->closed = true;
          e = state->exchange;
          state->changed.notify_all();
        }
        if (e) e->closed();
      });
  std::shared_ptr<Exchange> exchange;
  {
    rns::MutexLock lock(state->mutex);
    state->changed.wait_for(state->mutex, std::chrono::duration<double>(timeout),
                            [&]() REQUIRES(state->mutex) { return state->established || state->closed; });
    exchange = state->exchange;
  }
  if (!exchange) {
    link->teardown();
    say("EXCHANGE FAILED link not established");
    return 1;
  }
  say("LINK " + rns::hex(link->link_id()) + " mtu " + std::to_string(link->mtu()));
  int status = 0;
  std::optional<std::string> got = exchange->wait(timeout * 4);
  if (!got) {
    say("EXCHANGE FAILED " + exchange->error());
    status = 1;
  } else if (*got != pattern(bytes, kResponderSeed)) {
    say("EXCHANGE FAILED corrupt data (" + std::to_string(got->size()) + " bytes)");
    status = 1;
  } else {
    say("EXCHANGE OK " + std::to_string(got->size()));
  }
  link->teardown();
  rns::MutexLock lock(state->mutex);
  state->exchange.reset();  // g_exchanges keeps it until the stack is gone
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Shared-instance probe for the plovix Reticulum stack", "rns-probe");
  std::string mode;
  std::optional<std::string> config;
  std::optional<std::string> identity;
  std::string destination;
  double timeout = 30;
  size_t bytes = 64 * 1024;
  int loglevel = rns::LOG_WARNING;
  app.add_option("mode", mode, "run, announce or connect")->required()->check(CLI::IsMember({"run", "announce", "connect"}));
  app.add_option("--config", config, "RNS config directory");
  app.add_option("--identity", identity, "identity file of the announced destination");
  app.add_option("--destination", destination, "destination hash to connect to (hex)");
  app.add_option("--timeout", timeout, "seconds to wait for the path and the link");
  app.add_option("--bytes", bytes, "bytes exchanged each way");
  app.add_option("--loglevel", loglevel, "stack log level (0-8)");
  if (auto status = plovix::tools::parse_command_line(app, argc, argv)) return *status;
  if (mode == "connect" && destination.empty()) {
    std::cerr << "rns-probe: connect needs --destination\n";
    return 2;
  }
  StopSignals stop_signals;
  rns::set_log_stderr();
  int status = 0;
  try {
    rns::Reticulum reticulum(config, loglevel);
    say("ROLE " + role_of(reticulum));
    if (mode == "announce") {
      status = run_announcer(reticulum, identity, bytes);
    } else if (mode == "connect") {
      status = run_connector(destination, timeout, bytes);
    } else {
      wait_for_stop();
    }
  } catch (const std::exception& e) {
    std::cerr << "rns-probe: " << e.what() << "\n";
    status = 1;
  }
  rns::MutexLock lock(g_exchanges_mutex);
  g_exchanges.clear();
  return status;
}
