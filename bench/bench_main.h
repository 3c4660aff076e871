// main() of the HTTP benchmarks: the server prints a log line per request on standard output,
// so the benchmark reports go to the original standard output while standard output itself is
// sent to /dev/null.
#ifndef PLOVIX_BENCH_BENCH_MAIN_H_
#define PLOVIX_BENCH_BENCH_MAIN_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <ostream>

#include <benchmark/benchmark.h>

namespace plovix::bench {

inline int main_with_quiet_stdout(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fflush(stdout);
  std::cout.flush();
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) return 1;
  ::dup2(null, 1);
  ::close(null);
  {
    __gnu_cxx::stdio_filebuf<char> buffer(saved, std::ios::out);
    std::ostream out(&buffer);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    out.flush();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace plovix::bench

#endif  // PLOVIX_BENCH_BENCH_MAIN_H_
