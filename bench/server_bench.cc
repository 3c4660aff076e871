// HttpServer and HttpClient in one process over loopback TCP (two rns instances): a small GET
// over one link per request (latency, and requests per second with 1 and 8 concurrent
// clients), a 1 MiB request body read by a handler, a 1 MiB response body, and the threads and
// resident memory of a server holding 1,000 idle links.
//
//   build-bench/server_bench
//
// The server's log lines go to /dev/null; the reports to the original standard output.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/peer.h"
#include "bench/stats.h"
#include "plovix/async.h"
#include "plovix/client.h"
#include "plovix/server.h"
#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/mutex.h"
#include "rns/reticulum.h"
#include "rns/testing/stacks.h"
#include "rns/transport.h"

namespace plovix::bench {
namespace {

using rns::testing::TempDir;

// A server on the second instance of a loopback TCP pair; clients on the first.
class ServerWorld {
 public:
  explicit ServerWorld(double request_timeout = 60.0)
      : _pair(rns::testing::Medium::TCP),
        _server(80, _dir.path() + "/server/identity", request_timeout, 30.0,
                &_pair.second->transport()) {
    add_bench_routes(_server);
    run(_server.start());
    _hash = rns::unhex(_server.destination_hash().value());
    if (!_pair.first->transport().await_path(_hash, 10)) {
      throw std::runtime_error("no path to the server");
    }
  }

  std::unique_ptr<HttpClient> client() {
    return std::make_unique<HttpClient>(HashBytes{_hash}, 80, _dir.path() + "/client/identity",
                                        kWaitSeconds, kWaitSeconds, kWaitSeconds,
                                        &_pair.first->transport());
  }

  // The clients' instance and the server's destination hash (bytes), for bare links.
  rns::Transport& client_transport() { return _pair.first->transport(); }
  const std::string& server_hash() const { return _hash; }
  const HttpServer& server() const { return _server; }

 private:
  TempDir _dir;
  rns::testing::StackPair _pair;
  HttpServer _server;
  std::string _hash;
};

// Sequential small GETs, one link each: latency from connect() to the last response byte.
void BM_SmallGet(benchmark::State& state) {
  try {
    ServerWorld world;
    small_get(world);  // warm-up: identity file created, code paths touched
    std::vector<double> total, connect, request;
    double rss_before = resident_kib();
    for (auto _ : state) {
      SmallGetTiming t = small_get(world);
      total.push_back(t.connect + t.request);
      connect.push_back(t.connect);
      request.push_back(t.request);
      state.SetIterationTime(total.back());
    }
    set_latency_counters(state, total);
    set_latency_counters(state, connect, "connect_");
    set_latency_counters(state, request, "request_");
    set_rss_counter(state, rss_before, resident_kib(), static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Resident memory kept per request: `requests` sequential small GETs, one link each, on a
// fresh pair of instances (client and server in this process); the growth of the resident set
// over the run divided by the requests. Flat means nothing is kept per request but what is
// bounded: the duplicate list's ceiling is PacketHashList::max_bytes (32 MiB per instance).
void BM_SmallGetMemory(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  try {
    ServerWorld world;
    small_get(world);
    for (auto _ : state) {
      const double rss_before = resident_kib();
      const SchedTotals sched_before = sched_totals();
      const auto start = Clock::now();
      for (int i = 0; i < requests; ++i) small_get(world);
      state.SetIterationTime(seconds_between(start, Clock::now()));
      set_rss_counter(state, rss_before, resident_kib(), static_cast<double>(requests));
      set_sched_counter(state, sched_before, sched_totals());
    }
    state.SetItemsProcessed(state.iterations() * requests);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// `clients` threads each make `per_client` small GETs, one link each; wall time per round.
void BM_SmallGetConcurrent(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = 10;
  try {
    ServerWorld world;
    small_get(world);
    std::vector<double> latencies;
    rns::Mutex latencies_mutex;  // guards latencies, filled by the client threads
    for (auto _ : state) {
      std::atomic<int> failures = 0;
      auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          for (int i = 0; i < per_client; ++i) {
            try {
              SmallGetTiming t = small_get(world);
              rns::MutexLock lock(latencies_mutex);
              latencies.push_back(t.connect + t.request);
            } catch (const std::exception&) {
              ++failures;
            }
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      state.SetIterationTime(seconds_between(start, Clock::now()));
      if (failures > 0) {
        state.SkipWithError("requests failed");
        break;
      }
    }
    set_latency_counters(state, latencies);
    state.SetItemsProcessed(state.iterations() * clients * per_client);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// A 1 MiB POST body read whole by the handler; timed from the request to the answer's last
// byte, on a link established beforehand.
void BM_RequestBody(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  try {
    ServerWorld world;
    const std::string body = payload(size, false);
    std::string answer;
    time_body_transfers(
        state, world, size,
        [&](HttpClient& client) {
          auto response = run(client.post("/sink", body));
          answer = response->readall();
          return response;
        },
        [&] {
          if (answer != std::to_string(size)) throw std::runtime_error("handler read " + answer);
        });
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Bare links from the clients' instance to the server, opened in batches and never sent a
// request; the callbacks hold the counts, not this object.
class IdleLinks {
 public:
  explicit IdleLinks(ServerWorld& world) : _world(world), _counts(std::make_shared<Counts>()) {
    auto identity = world.client_transport().known_destinations()->recall(world.server_hash());
    if (!identity) throw std::runtime_error("server identity not known");
    _destination = std::make_shared<rns::Destination>(
        identity, rns::Destination::OUT, rns::Destination::SINGLE, "HTTP",
        std::vector<std::string>{"80"}, &world.client_transport());
  }
  // Links still held (after a failure) are torn down without waiting.
  ~IdleLinks() {
    for (const auto& link : _links) link->teardown();
  }
  IdleLinks(const IdleLinks&) = delete;
  IdleLinks& operator=(const IdleLinks&) = delete;

  // Opens `count` links, `batch` at a time, each batch established before the next starts.
  void open(int count, int batch) {
    for (int done = 0; done < count; done += batch) {
      const int size = std::min(batch, count - done);
      for (int i = 0; i < size; ++i) {
        std::shared_ptr<Counts> counts = _counts;
        _links.push_back(rns::Link::create(
            _destination, [counts](const std::shared_ptr<rns::Link>&) { counts->bump(true); },
            [counts](const std::shared_ptr<rns::Link>&) { counts->bump(false); },
            &_world.client_transport()));
      }
      if (!_counts->wait_for_count(true, static_cast<size_t>(done + size))) {
        throw std::runtime_error("links not established: " + std::to_string(done + size));
      }
    }
  }
  // Tears every link down and waits until this side and the server saw them closed.
  void close_all() {
    for (const auto& link : _links) link->teardown();
    const size_t count = _links.size();
    _links.clear();
    if (!_counts->wait_for_count(false, count)) {
      throw std::runtime_error("links not closed on this side");
    }
  }

 private:
  struct Counts {
    rns::Mutex mutex;      // guards the counts, bumped on the links' threads
    rns::CondVar changed;  // signalled at every bump
    size_t established GUARDED_BY(mutex) = 0;
    size_t closed GUARDED_BY(mutex) = 0;

    void bump(bool is_established) EXCLUDES(mutex) {
      rns::MutexLock lock(mutex);
      ++(is_established ? established : closed);
      changed.notify_all();
    }
    // Waits until at least `count` links were established (or closed); false after
    // kWaitSeconds.
    bool wait_for_count(bool of_established, size_t count) EXCLUDES(mutex) {
      rns::MutexLock lock(mutex);
      return changed.wait_for(mutex, std::chrono::duration<double>(kWaitSeconds),
                              [&]() REQUIRES(mutex) {
                                return (of_established ? established : closed) >= count;
                              });
    }
  };

  ServerWorld& _world;
  std::shared_ptr<Counts> _counts;
  std::shared_ptr<rns::Destination> _destination;
  std::vector<std::shared_ptr<rns::Link>> _links;
};

// Waits until the server counts `count` open links; false after kWaitSeconds.
bool wait_server_links(const HttpServer& server, size_t count) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(kWaitSeconds);
  while (server.link_count() != count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Threads and resident memory of the process (server and clients' instances) before `links`
// idle links, with them held by the server (request time-out 600 s, so none is dropped), and
// after they were torn down and the server saw them closed. An idle link should hold no
// thread; "rss_KiB_per_link" is what each costs both instances together. "rss_KiB_after_trim" is
// the resident set once glibc returned its free memory to the system (malloc_trim): near
// "rss_KiB_before" means the links' memory was freed, only kept cached by the allocator.
void BM_IdleLinks(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  try {
    ServerWorld world(600.0);
    small_get(world);  // warm-up: code paths touched, allocator grown once
    for (auto _ : state) {
      const double threads_before = thread_count();
      const double rss_before = resident_kib();
      const SchedTotals sched_before = sched_totals();
      IdleLinks idle(world);
      idle.open(links, 100);
      if (!wait_server_links(world.server(), static_cast<size_t>(links))) {
        throw std::runtime_error("server holds " + std::to_string(world.server().link_count()));
      }
      const double threads_with = thread_count();
      const double rss_with = resident_kib();
      idle.close_all();
      if (!wait_server_links(world.server(), 0)) {
        throw std::runtime_error("server still holds " +
                                 std::to_string(world.server().link_count()));
      }
      set_sched_counter(state, sched_before, sched_totals());
      state.counters["threads_before"] = threads_before;
      state.counters["threads_with"] = threads_with;
      state.counters["threads_after"] = thread_count();
      state.counters["rss_KiB_before"] = rss_before;
      state.counters["rss_KiB_with"] = rss_with;
      state.counters["rss_KiB_after"] = resident_kib();
      // What the allocator keeps cached for reuse, as against memory still in use.
      malloc_trim(0);
      state.counters["rss_KiB_after_trim"] = resident_kib();
      state.counters["rss_KiB_per_link"] = (rss_with - rss_before) / links;
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_SmallGet)
    ->Name("Server/SmallGet/OneLinkPerRequest")
    ->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallGetMemory)
    ->Name("Server/SmallGet/Memory")
    ->ArgName("requests")->Arg(10)->Arg(1000)->Arg(10000)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallGetConcurrent)
    ->Name("Server/SmallGet/Concurrent")
    ->ArgName("clients")->Arg(8)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestBody)
    ->Name("Server/RequestBody")
    ->ArgName("KiB")->Arg(1024)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(measure_response_body<ServerWorld>)
    ->Name("Server/ResponseBody")
    ->ArgName("KiB")->Arg(1024)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleLinks)
    ->Name("Server/IdleLinks")
    ->ArgName("links")->Arg(1000)
    ->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plovix::bench

int main(int argc, char** argv) { return plovix::bench::main_with_quiet_stdout(argc, argv); }
