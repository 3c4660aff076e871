// The rns stack over loopback TCP: link establishment time and stream-0 throughput, with both
// instances in this process and with the responder in a second process (plovix-bench-peer).
//
//   build-bench/stack_bench                       all of them
//   build-bench/stack_bench --benchmark_filter=InProcess
//
// Every iteration opens a link of its own; only the measured span is timed (manual time):
// Link::create to the initiator's established callback, or the first byte written to the
// peer's confirmation (upload) / the request to the end of the stream (download).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "bench/stats.h"
#include "bench/two_process.h"
#include "rns/hex.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "rns/testing/stacks.h"

namespace plovix::bench {
namespace {

// A StreamService reachable from an initiating instance over loopback TCP.
class StreamWorld {
 public:
  virtual ~StreamWorld() = default;
  virtual rns::Transport& initiator() = 0;
  virtual const std::string& service_hash() const = 0;
};

// Both instances in this process; the service on the second.
class InProcessWorld final : public StreamWorld {
 public:
  InProcessWorld() : _pair(rns::testing::Medium::TCP) {
    _service = std::make_unique<StreamService>(_pair.second->transport());
    _hash = _service->destination()->hash();
    _service->destination()->announce();
    if (!_pair.first->transport().await_path(_hash, 10)) {
      throw std::runtime_error("no path to the service");
    }
  }
  ~InProcessWorld() override { _service.reset(); }
  rns::Transport& initiator() override { return _pair.first->transport(); }
  const std::string& service_hash() const override { return _hash; }

 private:
  rns::testing::StackPair _pair;
  std::unique_ptr<StreamService> _service;
  std::string _hash;
};

// The service in a plovix-bench-peer process listening on loopback; this process connects.
class TwoProcessWorld final : public StreamWorld {
 public:
  TwoProcessWorld() : _setup("stream"), _hash(rns::unhex(_setup.peer_hash_hex())) {
    if (!_setup.transport().await_path(_hash, 10)) {
      throw std::runtime_error("no path to the peer");
    }
  }
  rns::Transport& initiator() override { return _setup.transport(); }
  const std::string& service_hash() const override { return _hash; }

 private:
  TwoProcessSetup _setup;  // its instance stops (links closed) before the peer goes
  std::string _hash;
};

template <typename World>
void BM_LinkEstablishment(benchmark::State& state) {
  try {
    World world;
    std::vector<double> samples;
    SchedTotals sched_before = sched_totals();
    for (auto _ : state) {
      StreamClient client(world.initiator(), world.service_hash(), true);
      samples.push_back(client.establishment_seconds());
      state.SetIterationTime(samples.back());
    }
    set_sched_counter(state, sched_before, sched_totals());
    set_latency_counters(state, samples);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Arguments: size in KiB, 1 for text (compressible) data, 1 for download (responder writes).
template <typename World>
void BM_Stream0(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  const bool text = state.range(1) != 0;
  const bool download = state.range(2) != 0;
  try {
    World world;
    const std::string data = payload(size, text);
    double total = 0;
    double cpu = 0;
    std::vector<double> samples;
    SchedTotals sched_before = sched_totals();
    for (auto _ : state) {
      StreamClient client(world.initiator(), world.service_hash(), !download);
      double cpu_before = process_cpu_seconds();
      double seconds = download ? client.download(size, text) : client.upload(data);
      cpu += process_cpu_seconds() - cpu_before;
      if (!download) {
        // The window the upload ended with: 48 when the channel reached its fast class.
        auto window = client.window();
        state.counters["window_end"] = window.window;
        state.counters["window_max"] = window.window_max;
      }
      state.SetIterationTime(seconds);
      samples.push_back(seconds);
      total += seconds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
    set_throughput_counter(state, static_cast<double>(size) * state.iterations(), total);
    set_cpu_counter(state, static_cast<double>(size) * state.iterations(), cpu);
    set_sched_counter(state, sched_before, sched_totals());
    set_latency_counters(state, samples, "transfer_");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void stream_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"KiB", "text", "download"});
  for (int64_t download : {0, 1}) {
    b->Args({1024, 0, download});
    b->Args({1024, 1, download});
    b->Args({8192, 0, download});
  }
}

BENCHMARK(BM_LinkEstablishment<InProcessWorld>)
    ->Name("LinkEstablishment/InProcess")
    ->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkEstablishment<TwoProcessWorld>)
    ->Name("LinkEstablishment/TwoProcess")
    ->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream0<InProcessWorld>)
    ->Name("Stream0/InProcess")
    ->Apply(stream_args)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream0<TwoProcessWorld>)
    ->Name("Stream0/TwoProcess")
    ->Apply(stream_args)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plovix::bench

BENCHMARK_MAIN();
