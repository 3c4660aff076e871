// libFuzzer target: packet unpacking and announce validation on arbitrary bytes.
// Neither may crash, throw or read out of bounds; whatever unpacks must pack back to the
// same bytes (unpack is the exact inverse of pack for well-formed input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "rns/announce.h"
#include "rns/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::optional<rns::Packet> packet = rns::Packet::unpack(raw);
  if (!packet) return 0;
  (void)packet->packet_hash();
  (void)rns::validate_announce(*packet);
  (void)rns::parse_announce_signature_only(*packet);
  // Re-packing gives the input back, except for the IFAC bit, which a Packet does not keep,
  // and the destination-type bits of an LRPROOF, which pack() forces to LINK.
  if (packet->context == rns::Packet::LRPROOF) return 0;
  rns::Packet copy = *packet;
  copy.raw.clear();
  if (copy.hashable_part() != packet->hashable_part()) std::abort();
  std::string again = copy.pack(raw.size() + 1);
  again[0] = static_cast<char>(static_cast<uint8_t>(again[0]) |
                               (static_cast<uint8_t>(raw[0]) & rns::Packet::IFAC_FLAG_MASK));
  if (again != raw) std::abort();
  return 0;
}
