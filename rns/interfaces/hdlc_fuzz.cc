// libFuzzer target: the HDLC and KISS deframers on arbitrary input.
//
// The first input byte picks the chunk size, so that frames split across reads are covered.
// Checks: no crash, delivered frames respect the size bounds, and a frame re-encoded with
// frame() decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rns/interfaces/hdlc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::size_t hw_mtu = 512, ifac = 16;
  rns::hdlc::Deframer tcp(rns::hdlc::Deframer::tcp(hw_mtu, ifac));
  rns::hdlc::Deframer local(rns::hdlc::Deframer::local(4096));
  rns::kiss::Deframer kiss(hw_mtu);

  auto check_tcp = [&](std::string frame) {
    if (frame.size() <= 19 || frame.size() > hw_mtu + ifac) std::abort();
    rns::hdlc::Deframer again(rns::hdlc::Deframer::tcp(hw_mtu, ifac));
    auto frames = again.feed(rns::hdlc::frame(frame));
    if (frames.size() != 1 || frames[0] != frame) std::abort();
  };
  auto check_local = [&](std::string frame) {
    if (frame.size() <= 19) std::abort();
  };
  auto check_kiss = [&](std::string frame) {
    if (frame.size() > hw_mtu) std::abort();
  };

  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    std::string_view piece = input.substr(pos, chunk);
    tcp.feed(piece, check_tcp);
    local.feed(piece, check_local);
    kiss.feed(piece, check_kiss);
    if (tcp.buffered() > 2 * hw_mtu || local.buffered() > 4096) std::abort();
  }
  return 0;
}
