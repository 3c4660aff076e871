// PipeInterface: a pair of in-process interfaces joined back to back, for tests.
//
//   auto [a, b] = rns::PipeInterface::create_pair(io, io, "A", "B");
//   a->set_inbound_handler(...); b->set_inbound_handler(...);
//   a->start(); b->start();
//   a->send(raw);   // b's inbound handler gets raw on b's strand
//
// No sockets: a packet sent on one side is posted to the other side's strand (its own
// io_context, which may differ from the sender's). Each direction may drop packets at random
// with a set rate from a seeded generator, for loss tests. Like a TCP interface, the receiver
// delivers only packets of 19 < size <= HW_MTU + ifac_size; the defaults (10 Mbit/s guess, MTU
// autoconfiguration, IFAC size 16) match a TCP interface, so links over a pipe reach MTU 8192.
//
// Thread safety: as Interface. Each side's drop generator is used only on its own strand.
#ifndef RNS_INTERFACES_PIPE_H_
#define RNS_INTERFACES_PIPE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "rns/interfaces/interface.h"

namespace rns {

class PipeInterface final : public Interface {
 public:
  static constexpr uint64_t BITRATE_GUESS = 10'000'000;
  static constexpr std::size_t DEFAULT_IFAC_SIZE = 16;

  struct Options {
    // Probability in [0, 1] that a packet sent by either side is lost.
    double drop_rate = 0.0;
    // Seeds the drop generators (side A uses seed, side B seed + 1).
    uint64_t seed = 0;
  };

  // Two joined interfaces; side a runs on io_a, side b on io_b (may be the same context).
  // REQUIRES: 0 <= options.drop_rate <= 1.
  static std::pair<std::shared_ptr<PipeInterface>, std::shared_ptr<PipeInterface>> create_pair(
      asio::io_context& io_a, asio::io_context& io_b, std::string name_a, std::string name_b,
      Options options);
  static std::pair<std::shared_ptr<PipeInterface>, std::shared_ptr<PipeInterface>> create_pair(
      asio::io_context& io_a, asio::io_context& io_b, std::string name_a, std::string name_b) {
    return create_pair(io_a, io_b, std::move(name_a), std::move(name_b), Options{});
  }

  // "PipeInterface[<name>]".
  std::string str() const override;
  // Goes online; the peer receives only once it has started too.
  void start() override;

  // Packets this side lost on purpose; packets it could not hand over (peer offline/detached).
  uint64_t dropped() const { return _dropped.load(); }
  uint64_t undeliverable() const { return _undeliverable.load(); }

  // Use create_pair().
  PipeInterface(asio::io_context& io, std::string name, double drop_rate, uint64_t seed);

 private:
  void process_outgoing(std::string raw) override;
  void close_medium() override {}
  void receive(std::string raw);

  // Constant after create_pair().
  std::weak_ptr<PipeInterface> _peer;
  const double _drop_rate;
  // Used only on this side's strand.
  std::mt19937_64 _rng;
  std::uniform_real_distribution<double> _uniform{0.0, 1.0};
  std::atomic<uint64_t> _dropped{0};
  std::atomic<uint64_t> _undeliverable{0};
};

}  // namespace rns

#endif  // RNS_INTERFACES_PIPE_H_
