// HttpServer and HttpClient in one process over loopback TCP (two rns instances): a small GET
// over one link per request (latency, and requests per second with 1 and 8 concurrent
// clients), a 1 MiB request body read by a handler, and a 1 MiB response body.
//
//   build-bench/server_bench
//
// The server's log lines go to /dev/null; the reports to the original standard output.
#include <atomic>
#include <memory>
#include <mutex>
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
#include "rns/hex.h"
#include "rns/reticulum.h"
#include "rns/testing/stacks.h"

namespace plovix::bench {
namespace {

using rns::testing::TempDir;

// A server on the second instance of a loopback TCP pair; clients on the first.
class ServerWorld {
 public:
  ServerWorld()
      : _pair(rns::testing::Medium::TCP),
        _server(80, _dir.path() + "/server/identity", 60.0, 30.0, &_pair.second->transport()) {
    add_bench_routes(_server);
    run(_server.start());
    _hash = rns::unhex(_server.destination_hash().value());
    if (!_pair.first->transport().wait_for_path(_hash, 10)) {
      throw std::runtime_error("no path to the server");
    }
  }

  std::unique_ptr<HttpClient> client() {
    return std::make_unique<HttpClient>(HashBytes{_hash}, 80, _dir.path() + "/client/identity",
                                        kWaitSeconds, kWaitSeconds, kWaitSeconds,
                                        &_pair.first->transport());
  }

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
    std::mutex latencies_mutex;
    for (auto _ : state) {
      std::atomic<int> failures = 0;
      auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          for (int i = 0; i < per_client; ++i) {
            try {
              SmallGetTiming t = small_get(world);
              std::scoped_lock lock(latencies_mutex);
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

}  // namespace
}  // namespace plovix::bench

int main(int argc, char** argv) { return plovix::bench::main_with_quiet_stdout(argc, argv); }
