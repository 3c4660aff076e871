// Latency figures for Google Benchmark counters: median, p99, mean, min and max of a sample
// of durations, in milliseconds.
#ifndef PLOVIX_BENCH_STATS_H_
#define PLOVIX_BENCH_STATS_H_

#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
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

}  // namespace plovix::bench

#endif  // PLOVIX_BENCH_STATS_H_
