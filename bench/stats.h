// Latency figures for Google Benchmark counters: median, p99, mean, min and max of a sample
// of durations, in milliseconds; CPU, scheduling, memory and throughput counters; and the timed
// loop of the HTTP body benchmarks.
#ifndef PLOVIX_BENCH_STATS_H_
#define PLOVIX_BENCH_STATS_H_

#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "plovix/async.h"

namespace plovix::bench {

// The nearest-rank percentile `p` (0 < p <= 100) of `sorted`. REQUIRES: !sorted.empty().
inline double percentile(const std::vector<double>& sorted, double p) {
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Sets "<prefix>p50_ms", "<prefix>p99_ms", "<prefix>mean_ms", "<prefix>min_ms" and
// "<prefix>max_ms" from durations in seconds. Nothing for an empty sample.
inline void set_latency_counters(benchmark::State& state, std::vector<double> seconds,
                                 const std::string& prefix = "") {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / seconds.size();
  state.counters[prefix + "p50_ms"] = percentile(seconds, 50) * 1e3;
  state.counters[prefix + "p99_ms"] = percentile(seconds, 99) * 1e3;
  state.counters[prefix + "mean_ms"] = mean * 1e3;
  state.counters[prefix + "min_ms"] = seconds.front() * 1e3;
  state.counters[prefix + "max_ms"] = seconds.back() * 1e3;
}

// CPU time of this process (all its threads) so far, in seconds.
inline double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sets "cpu_ms_per_MiB": CPU time of this process (every thread: both stacks when both ends
// run here) per MiB moved. Unlike wall time it hardly depends on what else the machine runs.
inline void set_cpu_counter(benchmark::State& state, double bytes, double cpu_seconds) {
  if (bytes > 0) state.counters["cpu_ms_per_MiB"] = cpu_seconds * 1e3 / (bytes / (1024.0 * 1024.0));
}

// Seconds the threads of this process alive now have run on a CPU, and have waited runnable
// for one (Linux /proc/self/task/*/schedstat; zeros elsewhere).
struct SchedTotals {
  double on_cpu = 0;
  double waiting = 0;
};
inline SchedTotals sched_totals() {
  SchedTotals totals;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) {
      totals.on_cpu += run * 1e-9;
      totals.waiting += wait * 1e-9;
    }
  }
  return totals;
}

// Sets "runq_wait_per_cpu": seconds the process's threads waited for a CPU per second they
// ran, between `before` and `after`. Near 0 on a quiet machine; above 1 means the figures of
// this run are bounded by other load on the machine, not by this code.
inline void set_sched_counter(benchmark::State& state, const SchedTotals& before,
                              const SchedTotals& after) {
  double run = after.on_cpu - before.on_cpu;
  if (run > 0) state.counters["runq_wait_per_cpu"] = (after.waiting - before.waiting) / run;
}

// Resident set size of this process now, in KiB (Linux /proc/self/statm; 0 elsewhere).
inline double resident_kib() {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * 4.0;  // 4 KiB pages
}

// Threads of this process now (entries of Linux /proc/self/task; 0 elsewhere).
inline double thread_count() {
  std::error_code ec;
  double count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Sets "rss_KiB_per_request": growth of the resident set per request between two readings.
// Near 0 once allocator caches are warm; a steady positive figure means memory is kept per
// request.
inline void set_rss_counter(benchmark::State& state, double before_kib, double after_kib,
                            double requests) {
  if (requests > 0) state.counters["rss_KiB_per_request"] = (after_kib - before_kib) / requests;
}

// Sets "MiB/s" from bytes moved in `seconds` in total.
inline void set_throughput_counter(benchmark::State& state, double bytes, double seconds) {
  if (seconds > 0) state.counters["MiB/s"] = bytes / seconds / (1024.0 * 1024.0);
}

// Moves a body of `size` bytes per iteration, each on a link of its own from `world.client()`
// (an HttpClient) established beforehand. Only `transfer(client)` is timed (wall time and
// process CPU time); what it returns is kept to the end of the iteration. Then `check()` throws
// on a wrong answer and the link is closed. Sets the iteration times, bytes processed, "MiB/s" and
// "cpu_ms_per_MiB".
template <class World, class Transfer, class Check>
void time_body_transfers(benchmark::State& state, World& world, size_t size, Transfer transfer,
                         Check check) {
  double total = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto client = world.client();
    run(client->connect());
    auto start = Clock::now();
    double cpu_before = process_cpu_seconds();
    auto kept = transfer(*client);
    double seconds = seconds_between(start, Clock::now());
    cpu += process_cpu_seconds() - cpu_before;
    check();
    run(client->close());
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  set_throughput_counter(state, static_cast<double>(size) * state.iterations(), total);
  set_cpu_counter(state, static_cast<double>(size) * state.iterations(), cpu);
}

// A response body of `KiB` (argument 0) from GET /bytes/<n> (a route of add_bench_routes in
// bench/peer.h) on a `World` (see time_body_transfers); timed from the request to the last body
// byte read. An error skips the benchmark with its text.
template <class World>
void measure_response_body(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  try {
    World world;
    size_t got = 0;
    time_body_transfers(
        state, world, size,
        [&](auto& client) {
          auto response = run(client.get("/bytes/" + std::to_string(size)));
          got = 0;
          for (std::string piece = response->read(65536); !piece.empty();
               piece = response->read(65536)) {
            got += piece.size();
          }
          return response;
        },
        [&] {
          if (got != size) throw std::runtime_error("short body: " + std::to_string(got));
        });
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace plovix::bench

#endif  // PLOVIX_BENCH_STATS_H_
