// libFuzzer target: arbitrary frames into Transport::inbound of an endpoint that has a
// destination of its own. Nothing may crash, hang or leak, whatever arrives.
//
// Input: the first byte picks a base frame (0: the input itself; otherwise one of the
// reference endpoint's recorded frames), the rest says which bytes of the base to overwrite
// (pairs of position, value), so that mutations reach deep into announce, path request, link
// request and link packet handling.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "rns/destination.h"
#include "rns/hex.h"
#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/known_destinations.h"
#include "rns/log.h"
#include "rns/transport.h"

namespace {

class NullInterface final : public rns::Interface {
 public:
  explicit NullInterface(asio::io_context& io) : Interface(io, "fuzz") { set_hw_mtu(500); }
  std::string str() const override { return "NullInterface[fuzz]"; }
  void start() override { set_online(true); }

 private:
  void process_outgoing(std::string) override {}
  void close_medium() override {}
};

// Frames the reference sent to an endpoint (transport_endpoint.json): an announce, a HEADER_2
// announce, a path request for the local destination, DATA to it, a link request to it.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> frames = {
      rns::unhex(
          "0100f1ce3d3ec25733f94fc46ade7f7e6f910079a631eede1bf9c98f12032cdeadd0e7a079398fc786b88c"
          "c846ec89af85a51a174553b456dddfc6908ecab1c101fe6ab21e2baa0617795b7d43a63482993fd58e2279"
          "219e19857e8c3b72055d73b9006553f100570255db3142548d568811f93c10b57916944931983e58e1ce91"
          "56b177e5e9088a50be50b45465f45f49427412122db635f8d1f3d5178a27f644f7ada33cab0a42"),
      rns::unhex("08006b9f66014d9853faab220fba47d0276100b99425e335ed140f72bebdbebcd4db9b5a5a5a5a5a"
                 "5a5a5a5a5a5a5a5a5a5a5a"),
      rns::unhex(
          "0200b99425e335ed140f72bebdbebcd4db9b0004f5f29162c31a8defa18e6e742224ee806fc1718a278be8"
          "59ba5620402b8f3a5e212c0980e4b39fc09721134aa02109374edfd260c0d3d03cb501c8d65457a92001f"
          "4"),
      rns::unhex("0c00b9883c1d1c28c0f4afd2c363fd1fbe6cfe0011223344556677889900112233445566778899"
                 "aabbccddeeff00112233445566778899aabbccddeeff"),
      rns::unhex("0f00b9883c1d1c28c0f4afd2c363fd1fbe6cff00112233445566778899aabbccddeeff001122"
                 "33445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899"
                 "aabbccddeeff00112233445566778899aabbccddeeff2001f4"),
  };
  return frames;
}

struct Fixture {
  Fixture() {
    rns::set_loglevel(rns::LOG_NONE);
    auto a = rns::Identity::from_private_key(rns::unhex(
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a"
        "2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));
    destination = std::make_shared<rns::Destination>(a, rns::Destination::IN,
                                                     rns::Destination::SINGLE, "HTTP",
                                                     std::vector<std::string>{"80"}, nullptr);
  }
  std::shared_ptr<rns::Destination> destination;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  std::string frame;
  const size_t pick = data[0] % (seeds().size() + 1);
  if (pick == 0) {
    frame.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    frame = seeds()[pick - 1];
    for (size_t i = 1; i + 1 < size; i += 2) {
      frame[data[i] % frame.size()] = static_cast<char>(data[i + 1]);
    }
    if (size % 2 == 0) frame.resize(data[size - 1] % (frame.size() + 1));  // sometimes truncate
  }

  asio::io_context io;
  rns::KnownDestinations known;
  {
    rns::Transport transport(io, std::make_shared<rns::Identity>(), &known, {});
    auto iface = std::make_shared<NullInterface>(io);
    transport.add_interface(iface);
    transport.register_destination(fixture.destination);
    transport.inbound(frame, *iface);
    transport.inbound(frame, *iface);  // the same again: duplicate handling
    io.poll();
    transport.stop();
  }
  io.restart();
  io.poll();
  return 0;
}
