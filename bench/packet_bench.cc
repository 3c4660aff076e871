// Per-packet costs of the stack on one thread, without sockets: what every frame pays before
// and after the cryptography of its link.
//
//   HdlcFrame/N      hdlc::frame of an N-byte random packet (what a TCP or local interface
//                    writes).
//   HdlcDeframe/N    the same frames fed back through an hdlc::Deframer, one frame per feed.
//   PacketHash/N     Packet::unpack of an N-byte link packet, then its hash asked for three
//                    times, as the receiving side of a link does (duplicate filter, link proof,
//                    receipt lookup).
//   Token/N          a link's Token encrypt then decrypt of N plaintext bytes (AES-256-CBC and
//                    HMAC-SHA256 each way), what both ends of a link pay per packet.
//   Sha256/N         one SHA-256 of N bytes.
//
// Random bytes hold 7D or 7E once in 128 bytes, so about 64 escapes per 8 KiB frame.
// bytes_per_second is packet bytes per second. These are single-threaded and repeatable under
// `valgrind --tool=callgrind`, so their instruction counts compare runs on a loaded machine.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "rns/crypto.h"
#include "rns/interfaces/hdlc.h"
#include "rns/packet.h"

namespace {

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& ch : out) ch = static_cast<char>(rng());
  return out;
}

// A link DATA packet of `size` bytes on the wire, its payload random.
std::string link_packet(std::size_t size) {
  rns::Packet packet;
  packet.destination_type = rns::DEST_LINK;
  packet.destination_hash = std::string(rns::Packet::DST_LEN, '\x11');
  packet.context = rns::Packet::CHANNEL;
  packet.data = random_bytes(size - rns::Packet::HEADER_MINSIZE, 7);
  return packet.pack(size);
}

void BM_HdlcFrame(benchmark::State& state) {
  const std::string packet = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(rns::hdlc::frame(packet));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}

void BM_HdlcDeframe(benchmark::State& state) {
  const std::string packet = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
  const std::string frame = rns::hdlc::frame(packet);
  rns::hdlc::Deframer deframer(rns::hdlc::Deframer::tcp(packet.size(), 0));
  std::size_t delivered = 0;
  auto sink = [&delivered](std::string f) { delivered += f.size(); };
  for (auto _ : state) deframer.feed(frame, sink);
  if (delivered != state.iterations() * packet.size()) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}

void BM_PacketHash(benchmark::State& state) {
  const std::string raw = link_packet(static_cast<std::size_t>(state.range(0)));
  benchmark::DoNotOptimize(rns::crypto::sha256(raw));  // OpenSSL's set-up stays out of the loop
  for (auto _ : state) {
    std::optional<rns::Packet> packet = rns::Packet::unpack(raw);
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(packet->packet_hash());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void BM_Token(benchmark::State& state) {
  const rns::crypto::Token token(rns::crypto::Token::generate_key());
  const std::string plaintext = random_bytes(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(token.decrypt(token.encrypt(plaintext)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plaintext.size()));
}

void BM_Sha256(benchmark::State& state) {
  const std::string data = random_bytes(static_cast<std::size_t>(state.range(0)), 4);
  for (auto _ : state) benchmark::DoNotOptimize(rns::crypto::sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Token)->Arg(64)->Arg(8192);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(8192);
BENCHMARK(BM_HdlcFrame)->Arg(500)->Arg(8192);
BENCHMARK(BM_HdlcDeframe)->Arg(500)->Arg(8192);
BENCHMARK(BM_PacketHash)->Arg(500)->Arg(8192);

BENCHMARK_MAIN();
