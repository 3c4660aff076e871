// HttpClient against an HttpServer in a second process (plovix-bench-peer http), over loopback
// TCP: time from the start of connect() to an established link, latency of a small GET, and
// the throughput of a 1 MiB response body.
//
//   build-bench/e2e_bench
//
// Every iteration uses a link of its own (the server answers one request per link).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/peer.h"
#include "bench/stats.h"
#include "plovix/async.h"
#include "plovix/client.h"
#include "rns/hex.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "rns/testing/stacks.h"

namespace plovix::bench {
namespace {

// The server in a helper process listening on loopback; this process's instance connects.
class TwoProcessWorld {
 public:
  std::unique_ptr<HttpClient> client() {
    return std::make_unique<HttpClient>(_setup.peer_hash_hex(), 80,
                                        _setup.own_dir() + "/identity", kWaitSeconds,
                                        kWaitSeconds, kWaitSeconds, &_setup.transport());
  }

 private:
  TwoProcessSetup _setup{"http"};
};

// The first connect() of a process: path request, identity recall, link.
void BM_FirstConnect(benchmark::State& state) {
  for (auto _ : state) {
    try {
      TwoProcessWorld world;
      auto client = world.client();
      auto start = Clock::now();
      run(client->connect());
      state.SetIterationTime(seconds_between(start, Clock::now()));
      run(client->close());
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
}

// connect() with the path known: link request to established link.
void BM_Connect(benchmark::State& state) {
  try {
    TwoProcessWorld world;
    run(world.client()->connect());  // path and identity known from here on
    std::vector<double> samples;
    for (auto _ : state) {
      auto client = world.client();
      auto start = Clock::now();
      run(client->connect());
      samples.push_back(seconds_between(start, Clock::now()));
      state.SetIterationTime(samples.back());
      run(client->close());
    }
    set_latency_counters(state, samples);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// A small GET on an established link: request written to the last response byte read.
void BM_SmallGet(benchmark::State& state) {
  try {
    TwoProcessWorld world;
    run(world.client()->connect());
    std::vector<double> request, total;
    double rss_before = resident_kib();
    for (auto _ : state) {
      SmallGetTiming t = small_get(world);
      request.push_back(t.request);
      total.push_back(t.connect + t.request);
      state.SetIterationTime(request.back());
    }
    set_latency_counters(state, request);
    set_latency_counters(state, total, "with_connect_");
    set_rss_counter(state, rss_before, resident_kib(), static_cast<double>(state.iterations()));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_FirstConnect)
    ->Name("Client/FirstConnect/TwoProcess")
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect)
    ->Name("Client/Connect/TwoProcess")
    ->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallGet)
    ->Name("Client/SmallGet/TwoProcess")
    ->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(measure_response_body<TwoProcessWorld>)
    ->Name("Client/ResponseBody/TwoProcess")
    ->ArgName("KiB")->Arg(1024)->Arg(8192)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plovix::bench

int main(int argc, char** argv) { return plovix::bench::main_with_quiet_stdout(argc, argv); }
