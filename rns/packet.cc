/*
 * Turns a Packet's fields into wire bytes and parses wire bytes back into fields, and derives the
 * packet hash from the bytes that transport rewriting leaves alone. pack() and unpack() each end
 * with keep_hash(), which stores the SHA-256 of hashable_part() next to raw's size. packet_hash()
 * returns that stored value while raw still has that size, and otherwise hashes again.
 * hashable_part() reads raw when it is set and rebuilds the same bytes from the fields when raw is
 * empty, so a packet that was never packed still has a hash.
 */
#include "rns/packet.h"

#include <algorithm>
#include <stdexcept>

#include "rns/crypto.h"

namespace rns {
namespace {

// Low nibble of the flags byte: destination type and packet type.
constexpr uint8_t kHashedFlagBits = 0x0F;

}  // namespace

uint8_t Packet::flags() const {
  // With context LRPROOF and packet_type PROOF (3), LINK (3) gives (3 << 2) | 3 = 0x0F whatever
  // destination_type holds. Masking each field stops an out-of-range value from spilling into a
  // neighbour's bits.
  uint8_t type = context == LRPROOF ? uint8_t{DEST_LINK} : destination_type;
  return static_cast<uint8_t>(((header_type & 0x01) << 6) | ((context_flag & 0x01) << 5) |
                              ((transport_type & 0x01) << 4) | ((type & 0x03) << 2) |
                              (packet_type & 0x03));
}

std::string Packet::pack(size_t mtu) {
  if (destination_hash.size() != DST_LEN) {
    throw std::invalid_argument("Packet destination hash must be 16 bytes");
  }
  if (header_type == HEADER_2 && transport_id.size() != DST_LEN) {
    throw std::invalid_argument("Packet with header type 2 must have a transport ID");
  }
  std::string out;
  out.reserve(HEADER_MAXSIZE + data.size());
  out.push_back(static_cast<char>(flags()));
  out.push_back(static_cast<char>(hops));
  if (header_type == HEADER_2) out += transport_id;
  out += destination_hash;
  out.push_back(static_cast<char>(context));
  out += data;
  // The size is checked after the bytes are built but before raw is assigned, so a throw leaves
  // both raw and the kept hash unchanged.
  if (out.size() > mtu) {
    throw std::length_error("Packet size of " + std::to_string(out.size()) +
                            " exceeds MTU of " + std::to_string(mtu) + " bytes");
  }
  raw = out;
  keep_hash();
  return out;
}

std::optional<Packet> Packet::unpack(std::string raw) {
  if (raw.size() < 2) return std::nullopt;
  Packet p;
  const uint8_t f = static_cast<uint8_t>(raw[0]);
  p.hops = static_cast<uint8_t>(raw[1]);
  if (p.hops >= MAX_HOPS) return std::nullopt;
  p.header_type = (f & 0x40) >> 6;
  p.context_flag = (f & 0x20) >> 5;
  p.transport_type = (f & 0x10) >> 4;
  p.destination_type = (f & 0x0C) >> 2;
  p.packet_type = f & 0x03;
  size_t offset = 2;
  if (p.header_type == HEADER_2) {
    // HEADER_MAXSIZE (35) and HEADER_MINSIZE (19) both count the context byte, so raw[offset]
    // below is in bounds, and data may be empty.
    if (raw.size() < HEADER_MAXSIZE) return std::nullopt;
    p.transport_id = raw.substr(offset, DST_LEN);
    offset += DST_LEN;
  } else if (raw.size() < HEADER_MINSIZE) {
    return std::nullopt;
  }
  p.destination_hash = raw.substr(offset, DST_LEN);
  offset += DST_LEN;
  p.context = static_cast<uint8_t>(raw[offset]);
  p.data = raw.substr(offset + 1);
  p.raw = std::move(raw);
  p.keep_hash();
  return p;
}

std::string Packet::hashable_part() const {
  std::string out;
  if (!raw.empty()) {
    // The header type is taken from the stored flags byte, so the bytes skipped match what raw
    // actually holds: 2 for HEADER_1, 18 for HEADER_2 (flags, hops, transport_id).
    const bool header_2 = (static_cast<uint8_t>(raw[0]) & 0x40) != 0;
    const size_t skip = header_2 ? 2 + DST_LEN : 2;
    out.push_back(static_cast<char>(static_cast<uint8_t>(raw[0]) & kHashedFlagBits));
    if (raw.size() > skip) out.append(raw, skip, std::string::npos);
    return out;
  }
  out.reserve(2 + DST_LEN + data.size());
  out.push_back(static_cast<char>(flags() & kHashedFlagBits));
  out += destination_hash;
  out.push_back(static_cast<char>(context));
  out += data;
  return out;
}

void Packet::keep_hash() {
  const std::string hash = crypto::sha256(hashable_part());
  std::copy(hash.begin(), hash.end(), _hash.begin());
  _hashed_size = raw.size();
}

std::string Packet::packet_hash() const {
  if (_hashed_size != 0 && raw.size() == _hashed_size) return std::string(_hash.data(), _hash.size());
  return crypto::sha256(hashable_part());
}

std::string Packet::truncated_hash() const { return packet_hash().substr(0, DST_LEN); }

bool Packet::is_known_context(uint8_t context) {
  return context <= CHANNEL || context >= KEEPALIVE;
}

}  // namespace rns
