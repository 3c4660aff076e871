// HttpClient against an HttpServer in a second process (plovix-bench-peer http), over loopback
// TCP: time from the start of connect() to an established link, latency of a small GET, and
// the throughput of a 1 MiB response body. Then the programs alone: plovix-server in a process
// of its own and client processes (plovix-bench-peer get) against it, for a process's first
// connect against its later ones, small GETs one after the other, and 50 clients at once.
//
//   build-bench/e2e_bench
//
// Every GET uses a link of its own (the server answers one request per link).
#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_main.h"
#include "bench/peer.h"
#include "bench/stats.h"
#include "bench/two_process.h"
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

// Durations of one part of many small GETs.
template <class Part>
std::vector<double> parts(const std::vector<SmallGetTiming>& timings, Part part) {
  std::vector<double> out;
  for (const SmallGetTiming& timing : timings) out.push_back(part(timing));
  return out;
}
double connect_part(const SmallGetTiming& t) { return t.connect; }
double request_part(const SmallGetTiming& t) { return t.request; }
double whole(const SmallGetTiming& t) { return t.connect + t.request; }

// Client processes started one after the other against plovix-server, each making its first
// small GET (a cold process: path request, first link) and then `kRequests` more, one after
// the other, with the path known (a warm process). Counters: "first_connect_*" and
// "first_request_*" of the first GETs; "connect_*", "request_*" and the whole GET of the later
// ones; "first_to_later_connect", the ratio of the two connect medians.
void BM_ProgramsSmallGet(benchmark::State& state) {
  constexpr int kProcesses = 5;
  constexpr int kRequests = 20;
  try {
    for (auto _ : state) {
      ProgramsSetup setup;
      std::vector<SmallGetTiming> first, later;
      for (int p = 0; p < kProcesses; ++p) {
        first.push_back(setup.start_client(1, kRequests));
        setup.run_clients();
        const auto& gets = setup.reports().back().gets;
        later.insert(later.end(), gets.begin(), gets.end());
      }
      auto totals = parts(later, whole);
      state.SetIterationTime(std::accumulate(totals.begin(), totals.end(), 0.0));
      set_latency_counters(state, totals);
      set_latency_counters(state, parts(later, connect_part), "connect_");
      set_latency_counters(state, parts(later, request_part), "request_");
      set_latency_counters(state, parts(first, connect_part), "first_connect_");
      set_latency_counters(state, parts(first, request_part), "first_request_");
      state.counters["first_to_later_connect"] =
          state.counters["first_connect_p50_ms"] / state.counters["connect_p50_ms"];
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// `clients` (argument 0) clients at once against plovix-server, ten threads in each client
// process, each making kRequests small GETs on links of their own. Timed from the start signal
// to the last answer; items are GETs, so items_per_second is requests per second. Counters:
// latency of a whole GET, "server_cpu_ms_per_request" (user and system CPU of the server
// process over the run, per GET) and "server_cpus_busy" (that CPU time per second of the run).
void BM_ProgramsLoad(benchmark::State& state) {
  constexpr int kThreadsPerProcess = 10;
  constexpr int kRequests = 20;
  const int clients = static_cast<int>(state.range(0));
  try {
    for (auto _ : state) {
      ProgramsSetup setup;
      for (int started = 0; started < clients; started += kThreadsPerProcess) {
        setup.start_client(std::min(kThreadsPerProcess, clients - started), kRequests);
      }
      const double cpu_before = setup.server_cpu_seconds();
      const double seconds = setup.run_clients();
      const double cpu = setup.server_cpu_seconds() - cpu_before;
      std::vector<SmallGetTiming> gets;
      for (const ClientReport& report : setup.reports()) {
        gets.insert(gets.end(), report.gets.begin(), report.gets.end());
      }
      state.SetIterationTime(seconds);
      state.SetItemsProcessed(static_cast<int64_t>(gets.size()));
      set_latency_counters(state, parts(gets, whole));
      state.counters["server_cpu_ms_per_request"] = cpu * 1e3 / static_cast<double>(gets.size());
      state.counters["server_cpus_busy"] = cpu / seconds;
    }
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
BENCHMARK(BM_ProgramsSmallGet)
    ->Name("Programs/SmallGet")
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramsLoad)
    ->Name("Programs/Load")
    ->ArgName("clients")->Arg(50)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plovix::bench

int main(int argc, char** argv) { return plovix::bench::main_with_quiet_stdout(argc, argv); }
