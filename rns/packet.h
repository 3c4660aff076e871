// Packet: the wire form of every Reticulum packet, as a plain value type.
//
// Layout (all integers big-endian):
//   HEADER_1:  [flags 1][hops 1][destination 16][context 1][data ...]              (19 + data)
//   HEADER_2:  [flags 1][hops 1][transport_id 16][destination 16][context 1][data ...] (35 + data)
// Flags byte: bit 7 IFAC flag (never set by this stack), bit 6 header type, bit 5 context flag,
// bit 4 transport type, bits 3-2 destination type, bits 1-0 packet type.
//
// A Packet does no encryption: `data` is carried exactly as given (the caller encrypts it
// first when the destination calls for it, see Destination::encrypt).
//
//   Packet p;
//   p.destination_type = DEST_PLAIN;
//   p.destination_hash = plain_destination.hash();
//   p.data = "hello";
//   std::string raw = p.pack();                    // 0x08 0x00 <16 bytes> 0x00 "hello"
//   std::optional<Packet> q = Packet::unpack(raw); // same fields, q->raw == raw
//
// Thread safety: a Packet is a value; distinct objects may be used from different threads,
// one object needs external synchronization if it is modified.
#ifndef RNS_PACKET_H_
#define RNS_PACKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rns/identity.h"

namespace rns {

// The 2-bit destination-type field of the wire format (same values as Destination::SINGLE...).
enum DestinationType : uint8_t {
  DEST_SINGLE = 0x00,
  DEST_GROUP = 0x01,
  DEST_PLAIN = 0x02,
  DEST_LINK = 0x03,
};

struct Packet {
  // Packet types.
  static constexpr uint8_t DATA = 0x00;
  static constexpr uint8_t ANNOUNCE = 0x01;
  static constexpr uint8_t LINKREQUEST = 0x02;
  static constexpr uint8_t PROOF = 0x03;

  // Header types.
  static constexpr uint8_t HEADER_1 = 0x00;  // destination only
  static constexpr uint8_t HEADER_2 = 0x01;  // transport_id + destination

  // Transport types. RELAY and TUNNEL exist in the reference but never go on the wire.
  static constexpr uint8_t BROADCAST = 0x00;
  static constexpr uint8_t TRANSPORT = 0x01;
  static constexpr uint8_t RELAY = 0x02;
  static constexpr uint8_t TUNNEL = 0x03;

  // Context flag values (set on announces that carry a ratchet).
  static constexpr uint8_t FLAG_UNSET = 0x00;
  static constexpr uint8_t FLAG_SET = 0x01;

  // Context byte values (always plaintext on the wire).
  static constexpr uint8_t NONE = 0x00;
  static constexpr uint8_t RESOURCE = 0x01;
  static constexpr uint8_t RESOURCE_ADV = 0x02;
  static constexpr uint8_t RESOURCE_REQ = 0x03;
  static constexpr uint8_t RESOURCE_HMU = 0x04;
  static constexpr uint8_t RESOURCE_PRF = 0x05;
  static constexpr uint8_t RESOURCE_ICL = 0x06;
  static constexpr uint8_t RESOURCE_RCL = 0x07;
  static constexpr uint8_t CACHE_REQUEST = 0x08;
  static constexpr uint8_t REQUEST = 0x09;
  static constexpr uint8_t RESPONSE = 0x0A;
  static constexpr uint8_t PATH_RESPONSE = 0x0B;
  static constexpr uint8_t COMMAND = 0x0C;
  static constexpr uint8_t COMMAND_STATUS = 0x0D;
  static constexpr uint8_t CHANNEL = 0x0E;
  static constexpr uint8_t KEEPALIVE = 0xFA;
  static constexpr uint8_t LINKIDENTIFY = 0xFB;
  static constexpr uint8_t LINKCLOSE = 0xFC;
  static constexpr uint8_t LINKPROOF = 0xFD;
  static constexpr uint8_t LRRTT = 0xFE;
  static constexpr uint8_t LRPROOF = 0xFF;

  // Sizes in bytes. MTU, HEADER_MINSIZE, HEADER_MAXSIZE, IFAC_MIN_SIZE and MDU are the network's
  // (the reference keeps them in Reticulum); every other layer refers to these.
  static constexpr size_t MTU = 500;
  static constexpr size_t DST_LEN = Identity::TRUNCATED_HASHLENGTH / 8;  // 16
  static constexpr size_t HEADER_MINSIZE = 2 + 1 + DST_LEN;            // 19
  static constexpr size_t HEADER_MAXSIZE = 2 + 1 + 2 * DST_LEN;        // 35
  static constexpr size_t IFAC_MIN_SIZE = 1;
  static constexpr size_t MDU = MTU - HEADER_MAXSIZE - IFAC_MIN_SIZE;  // 464
  static constexpr size_t PLAIN_MDU = MDU;                             // 464
  // Identity.KEYSIZE / 16 is the ephemeral X25519 key of SINGLE encryption (32 bytes).
  static constexpr size_t ENCRYPTED_MDU =
      (MDU - Identity::TOKEN_OVERHEAD - Identity::KEYSIZE / 16) / 16 * 16 - 1;  // 383
  // A hop byte at or above this value makes unpack() fail (the reference's PATHFINDER_M).
  static constexpr uint8_t MAX_HOPS = 128;

  // Flag masks.
  static constexpr uint8_t IFAC_FLAG_MASK = 0x80;

  // Header fields.
  uint8_t header_type = HEADER_1;
  uint8_t context_flag = FLAG_UNSET;
  uint8_t transport_type = BROADCAST;
  uint8_t destination_type = DEST_SINGLE;
  uint8_t packet_type = DATA;
  uint8_t hops = 0;
  std::string transport_id;      // 16 bytes for HEADER_2, else empty
  std::string destination_hash;  // 16 bytes (a link_id for link packets)
  uint8_t context = NONE;
  std::string data;              // payload, already encrypted where needed
  std::string raw;               // the wire bytes, set by pack() and unpack()

  // The flags byte built from the fields. For context LRPROOF the destination-type bits are
  // LINK whatever `destination_type` says (the reference does the same). The IFAC bit is 0.
  uint8_t flags() const;

  // Builds `raw` from the fields and returns it.
  // Throws std::invalid_argument if destination_hash is not 16 bytes, or if header_type is
  // HEADER_2 and transport_id is not 16 bytes (HEADER_1 ignores transport_id).
  // Throws std::length_error if the packed size exceeds `mtu` (raw is left unchanged then).
  std::string pack(size_t mtu = MTU);

  // Parses wire bytes. Returns nullopt (never throws) when `raw` is shorter than the header
  // its flags announce, or when the hop byte is MAX_HOPS (128) or more. The IFAC bit is not
  // checked here: the caller drops frames with bit 7 set when its interface has no IFAC.
  // Any context value is accepted (see is_known_context). The result's `raw` is the input.
  [[nodiscard]] static std::optional<Packet> unpack(std::string raw);

  // The bytes a packet hash covers: (flags & 0x0F) || destination_hash || context || data.
  // Hops, transport_id, header type, context flag and transport type are left out, so a
  // packet rewritten for transport (HEADER_1 -> HEADER_2) keeps its hash.
  // Computed from `raw` when it is set (as received or packed), otherwise from the fields.
  std::string hashable_part() const;

  // SHA-256 of hashable_part() (32 bytes). pack() and unpack() hash the packet once and keep
  // the hash with it (copies included), so every later call is a copy: a packet is hashed once
  // per side however many layers ask. The kept hash is used while `raw` has the size pack() or
  // unpack() left it; a packet whose `raw` was cleared or resized is hashed again. REQUIRES:
  // `raw` changes only by pack(), unpack() or clear(), never by assignment or in place.
  std::string packet_hash() const;

  // First 16 bytes of packet_hash().
  std::string truncated_hash() const;

  // True for the context values listed above.
  static bool is_known_context(uint8_t context);

 private:
  // Hashes `raw` and keeps the result in _hash.
  void keep_hash();

  std::array<char, 32> _hash{};    // SHA-256 of hashable_part() when _hashed_size != 0
  std::size_t _hashed_size = 0;    // raw.size() when _hash was taken; 0: no hash kept
};

}  // namespace rns

#endif  // RNS_PACKET_H_
