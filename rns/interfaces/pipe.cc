/*
 * Joins two in-process interfaces back to back. create_pair checks the drop rate, builds both
 * sides with different seeds and links each side to the other. On a send, process_outgoing on the
 * sender may drop the packet at random, or count it undeliverable. Otherwise it posts the packet
 * to the peer's strand, where receive filters it by size before delivering it.
 */
#include "rns/interfaces/pipe.h"

#include <cassert>
#include <stdexcept>

namespace rns {

PipeInterface::PipeInterface(asio::io_context& io, std::string name, double drop_rate, uint64_t seed)
    : Interface(io, std::move(name)), _drop_rate(drop_rate), _rng(seed) {
  set_autoconfigure_mtu(true);
  set_bitrate(BITRATE_GUESS);
  set_ifac_size(DEFAULT_IFAC_SIZE);
}

std::pair<std::shared_ptr<PipeInterface>, std::shared_ptr<PipeInterface>> PipeInterface::create_pair(
    asio::io_context& io_a, asio::io_context& io_b, std::string name_a, std::string name_b, Options options) {
  // The negated form also rejects a NaN rate, which fails both comparisons.
  if (!(options.drop_rate >= 0.0 && options.drop_rate <= 1.0)) {
    throw std::invalid_argument("drop_rate must be between 0 and 1");
  }
  auto a = std::make_shared<PipeInterface>(io_a, std::move(name_a), options.drop_rate, options.seed);
  auto b = std::make_shared<PipeInterface>(io_b, std::move(name_b), options.drop_rate, options.seed + 1);
  // Weak links, so the pair does not keep itself alive.
  a->_peer = b;
  b->_peer = a;
  return {a, b};
}

std::string PipeInterface::str() const { return "PipeInterface[" + name() + "]"; }

void PipeInterface::start() {
  if (!detached()) set_online(true);
}

void PipeInterface::process_outgoing(std::string raw) {
  // A zero rate never draws from the generator.
  if (_drop_rate > 0.0 && _uniform(_rng) < _drop_rate) {
    ++_dropped;
    return;
  }
  auto peer = _peer.lock();
  if (!peer || peer->detached() || !peer->online()) {
    ++_undeliverable;
    return;
  }
  count_tx(raw.size());
  asio::post(peer->strand(), [peer, raw = std::move(raw)]() mutable { peer->receive(std::move(raw)); });
}

void PipeInterface::receive(std::string raw) {
  if (!online()) return;
  std::size_t limit = hw_mtu().value_or(Packet::MTU) + ifac_size();
  if (raw.size() <= Packet::HEADER_MINSIZE || raw.size() > limit) return;
  deliver(std::move(raw));
}

}  // namespace rns
