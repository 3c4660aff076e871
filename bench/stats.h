// Latency figures for Google Benchmark counters: median, p99, mean, min and max of a sample
// of durations, in milliseconds.
#ifndef PLOVIX_BENCH_STATS_H_
#define PLOVIX_BENCH_STATS_H_

#include <time.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

// Sets "MiB/s" from bytes moved in `seconds` in total.
inline void set_throughput_counter(benchmark::State& state, double bytes, double seconds) {
  if (seconds > 0) state.counters["MiB/s"] = bytes / seconds / (1024.0 * 1024.0);
}

}  // namespace plovix::bench

#endif  // PLOVIX_BENCH_STATS_H_
