// Throughput of the HTTP message layer.
//
//   ResponseIO/1MiB      a 1 MiB body fed into a ResponseIO in 4 KiB blocks by a feeding
//                        thread while the benchmark thread reads it: parser, event bridge,
//                        body gate and ring together.
//   HttpParser/1MiB      the same bytes parsed in one thread by the parser boundary with an
//                        empty sink: llhttp alone, plus one virtual call per callback. llhttp
//                        hands out body spans without touching their bytes, so this is the
//                        cost of 256 callbacks, not of 1 MiB.
//   HttpParserCopy/1MiB  as HttpParser, with the sink copying each body piece out once.
//   PipeIO/4KiB          1 MiB through a PipeIO, one writer thread and one reader, 4 KiB pieces.
//   Memcpy/4KiB          the same bytes copied with memcpy in 4 KiB pieces through a 64 KiB ring.
//   SendtoBytes/1MiB     sendto of a Response with a 1 MiB bytes body into a counting writer.
//   SendtoChunked/1MiB   the same body as a reader (chunked framing) into a counting writer.
//   RequestHead/N        a request head of N distinct header names written into a RequestIO
//                        (its header block limit raised to 1 GiB) in 4 KiB blocks, then its
//                        header map copied once: per_header is the
//                        cost of one header, and stays flat as N grows when the work is linear.
//   SendtoHeaders/N      sendto of a Response carrying N distinct header names, each entered
//                        with set_header: the outgoing side of the same cost.
//
// bytes_per_second is body bytes per second; compare ResponseIO with HttpParser for the cost
// of the streaming layer over the raw parser.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "plovix/compat.h"
#include "plovix/http.h"
#include "plovix/parser.h"
#include "plovix/pipe.h"

namespace {

constexpr std::size_t kBody = 1 << 20;
constexpr std::size_t kBlock = 4096;

const std::string& response_wire() {
  static const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                                  "\r\n\r\n" + std::string(kBody, 'b');
  return wire;
}

void BM_ResponseIO(benchmark::State& state) {
  const std::string& wire = response_wire();
  for (auto _ : state) {
    plovix::ResponseIO response;
    std::thread feeder([&] {
      for (std::size_t at = 0; at < wire.size(); at += kBlock) {
        response.write(std::string_view(wire).substr(at, kBlock));
        response.flush();
      }
    });
    std::size_t received = 0;
    for (std::string piece; !(piece = response.read(65536)).empty();) received += piece.size();
    feeder.join();
    if (received != kBody) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ResponseIO)->Name("ResponseIO/1MiB")->UseRealTime();

void BM_HttpParser(benchmark::State& state) {
  const std::string& wire = response_wire();
  struct Sink : plovix::ParserEvents {
    std::size_t body = 0;
    void on_body(std::string_view b) override { body += b.size(); }
  };
  for (auto _ : state) {
    Sink sink;
    plovix::HttpParser parser(plovix::HttpParser::kResponse, sink);
    for (std::size_t at = 0; at < wire.size(); at += kBlock) {
      parser.feed(std::string_view(wire).substr(at, kBlock));
    }
    benchmark::DoNotOptimize(sink.body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_HttpParser)->Name("HttpParser/1MiB");

// As HttpParser/1MiB, with the sink copying each body piece out, as any consumer must.
void BM_HttpParserCopy(benchmark::State& state) {
  const std::string& wire = response_wire();
  struct Sink : plovix::ParserEvents {
    std::string body;
    void on_body(std::string_view b) override { body.append(b); }
  };
  Sink sink;
  sink.body.reserve(kBody);
  for (auto _ : state) {
    sink.body.clear();
    plovix::HttpParser parser(plovix::HttpParser::kResponse, sink);
    for (std::size_t at = 0; at < wire.size(); at += kBlock) {
      parser.feed(std::string_view(wire).substr(at, kBlock));
    }
    benchmark::DoNotOptimize(sink.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_HttpParserCopy)->Name("HttpParserCopy/1MiB");

void BM_PipeIO(benchmark::State& state) {
  const std::string data(kBody, 'p');
  for (auto _ : state) {
    plovix::PipeIO pipe;
    std::thread writer([&] {
      for (std::size_t at = 0; at < data.size(); at += kBlock) {
        pipe.write(std::string_view(data).substr(at, kBlock));
      }
      pipe.close();
    });
    std::size_t received = 0;
    for (std::string piece; !(piece = pipe.read(kBlock)).empty();) received += piece.size();
    writer.join();
    if (received != kBody) state.SkipWithError("short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_PipeIO)->Name("PipeIO/4KiB")->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const std::string data(kBody, 'm');
  std::unique_ptr<char[]> ring(new char[65536]);
  std::string out(kBlock, '\0');
  for (auto _ : state) {
    std::size_t pos = 0;
    for (std::size_t at = 0; at < data.size(); at += kBlock) {
      std::memcpy(&ring[pos], data.data() + at, kBlock);  // in
      std::memcpy(out.data(), &ring[pos], kBlock);        // out
      pos = (pos + kBlock) % 65536;
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Memcpy)->Name("Memcpy/4KiB");

struct CountingWriter : plovix::Writer {
  std::size_t bytes = 0;
  std::size_t writes = 0;
  std::size_t write(std::string_view data) override {
    bytes += data.size();
    ++writes;
    return data.size();
  }
};

void BM_SendtoBytes(benchmark::State& state) {
  plovix::Response response(200, std::nullopt, {}, std::string(kBody, 's'));
  CountingWriter out;
  for (auto _ : state) response.sendto(out);
  benchmark::DoNotOptimize(out.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_SendtoBytes)->Name("SendtoBytes/1MiB");

void BM_SendtoChunked(benchmark::State& state) {
  auto body = std::make_shared<plovix::BytesIO>(std::string(kBody, 'c'));
  plovix::Response response(200, std::nullopt, {}, body);
  CountingWriter out;
  for (auto _ : state) {
    body->seek(0);
    response.sendto(out);
  }
  benchmark::DoNotOptimize(out.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_SendtoChunked)->Name("SendtoChunked/1MiB");

// N distinct header names, "x-header-00001: v" onwards.
std::string header_name(std::size_t i) {
  std::string digits = std::to_string(i);
  return "x-header-" + std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits;
}

std::string request_head(std::size_t names) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < names; ++i) head += header_name(i) + ": v\r\n";
  return head + "\r\n";
}

void set_per_header(benchmark::State& state, std::size_t names) {
  state.counters["per_header"] = benchmark::Counter(
      static_cast<double>(names), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}

void BM_RequestHead(benchmark::State& state) {
  const auto names = static_cast<std::size_t>(state.range(0));
  const std::string wire = request_head(names);
  for (auto _ : state) {
    plovix::RequestIO request(plovix::HeadLimits{.header_block = std::size_t{1} << 30});
    for (std::size_t at = 0; at < wire.size(); at += kBlock) {
      request.write(std::string_view(wire).substr(at, kBlock));
    }
    const plovix::HeaderMap headers = request.headers();
    if (headers.size() != names) state.SkipWithError("headers lost");
  }
  set_per_header(state, names);
}
BENCHMARK(BM_RequestHead)->Name("RequestHead")->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 14);

void BM_SendtoHeaders(benchmark::State& state) {
  const auto names = static_cast<std::size_t>(state.range(0));
  CountingWriter out;
  for (auto _ : state) {
    plovix::Response response(200, std::nullopt, {}, std::string("x"));
    for (std::size_t i = 0; i < names; ++i) response.set_header(header_name(i), "v");
    response.sendto(out);
  }
  benchmark::DoNotOptimize(out.bytes);
  set_per_header(state, names);
}
BENCHMARK(BM_SendtoHeaders)->Name("SendtoHeaders")->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 14);

}  // namespace

BENCHMARK_MAIN();
