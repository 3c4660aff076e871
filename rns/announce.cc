/*
 * Parses an announce packet's data into an AnnounceInfo and checks it. parse_and_verify reads
 * fixed-width fields in order and checks the signature; parse_announce_signature_only stops there,
 * while validate_announce also requires the destination hash to derive from the name hash and
 * identity. Both public calls turn any std::exception into nullopt.
 */
#include "rns/announce.h"

#include <string_view>

namespace rns {
namespace {

// Splits the announce data and checks the signature; nullopt on a short layout or a bad
// signature.
std::optional<AnnounceInfo> parse_and_verify(const Packet& packet) {
  if (packet.packet_type != Packet::ANNOUNCE) return std::nullopt;
  if (packet.destination_hash.size() != Packet::DST_LEN) return std::nullopt;
  const bool has_ratchet = packet.context_flag == Packet::FLAG_SET;
  // The ratchet flag adds one ratchet-sized field between the random hash and the signature, so
  // the minimum length grows by its byte count.
  const size_t ratchet_length = has_ratchet ? Identity::RATCHETSIZE / 8 : 0;
  const std::string_view data = packet.data;
  if (data.size() < AnnounceInfo::MIN_DATA_LENGTH + ratchet_length) return std::nullopt;

  AnnounceInfo info;
  size_t offset = 0;
  // substr clamps at the end of the data, so a field past it comes out short rather than throwing.
  auto take = [&](size_t n) {
    std::string field(data.substr(offset, n));
    offset += n;
    return field;
  };
  info.destination_hash = packet.destination_hash;
  info.public_key = take(Identity::KEYSIZE / 8);
  info.name_hash = take(Identity::NAME_HASH_LENGTH / 8);
  info.random_hash = take(AnnounceInfo::RANDOM_HASH_LENGTH);
  if (has_ratchet) info.ratchet = take(ratchet_length);
  info.signature = take(Identity::SIGLENGTH / 8);
  const std::string app_data(data.substr(offset));
  // "Absent" goes by the length of an announce without ratchet, whatever the flag says.
  if (data.size() > AnnounceInfo::MIN_DATA_LENGTH) info.app_data = app_data;

  // The signature covers the fields in their order on the wire; an absent ratchet adds nothing.
  std::string signed_data = info.destination_hash + info.public_key + info.name_hash +
                            info.random_hash + info.ratchet.value_or("") + app_data;
  info.identity = Identity::from_public_key(info.public_key);
  if (!info.identity) return std::nullopt;
  try {
    if (!info.identity->validate(info.signature, signed_data)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // a public key OpenSSL refuses
  }
  return info;
}

}  // namespace

uint64_t AnnounceInfo::emission_time() const {
  uint64_t value = 0;
  // Reads bytes 5 up to RANDOM_HASH_LENGTH as a big-endian number: bytes 0x01 then 0x02 give
  // 0x0102, that is 258. An empty random_hash gives 0.
  for (size_t i = 5; i < random_hash.size() && i < RANDOM_HASH_LENGTH; ++i) {
    value = (value << 8) | static_cast<uint8_t>(random_hash[i]);
  }
  return value;
}

std::optional<AnnounceInfo> parse_announce_signature_only(const Packet& packet) {
  try {
    return parse_and_verify(packet);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AnnounceInfo> validate_announce(const Packet& packet) {
  try {
    std::optional<AnnounceInfo> info = parse_and_verify(packet);
    if (!info) return std::nullopt;
    // A valid signature alone does not bind the announce to its destination; this check does.
    const std::string expected =
        Identity::truncated_hash(info->name_hash + info->identity->hash());
    if (expected != info->destination_hash) return std::nullopt;
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace rns
