// Announce validation: what a receiver checks before it believes an announce.
//
// Announce data (the packet's data field; the destination hash is in the header):
//   public_key(64) || name_hash(10) || random_hash(10) || [ratchet(32) if context flag] ||
//   signature(64) || app_data(rest)
// The signature covers destination_hash || public_key || name_hash || random_hash ||
// ratchet || app_data.
//
//   std::optional<rns::AnnounceInfo> info = rns::validate_announce(packet);
//   if (!info) return;                              // bad signature, wrong hash, garbled
//   known.remember(packet.packet_hash(), info->destination_hash, info->public_key,
//                  info->app_data, now);            // the caller's table decides the rest
//
// Thread safety: free functions without state; safe from any thread.
#ifndef RNS_ANNOUNCE_H_
#define RNS_ANNOUNCE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rns/identity.h"
#include "rns/packet.h"

namespace rns {

// The fields of a validated announce.
struct AnnounceInfo {
  // Bytes of the random hash; the other fields have the sizes Identity gives in bits
  // (KEYSIZE, NAME_HASH_LENGTH, RATCHETSIZE, SIGLENGTH).
  static constexpr size_t RANDOM_HASH_LENGTH = 10;
  // Smallest announce data without a ratchet (148); with one it is 180.
  static constexpr size_t MIN_DATA_LENGTH =
      (Identity::KEYSIZE + Identity::NAME_HASH_LENGTH + Identity::SIGLENGTH) / 8 + RANDOM_HASH_LENGTH;

  std::string destination_hash;        // 16, from the packet header
  std::string public_key;              // 64: X25519 public || Ed25519 public
  std::string name_hash;               // 10
  std::string random_hash;             // 10: 5 random bytes || 5-byte emission time
  std::optional<std::string> ratchet;  // 32-byte X25519 ratchet public key, if announced
  // nullopt when the data is MIN_DATA_LENGTH (148) bytes or shorter, whatever the context flag
  // says; otherwise the bytes after the signature. So a ratchet announce without app_data has
  // app_data "" (the reference's rule), and one without ratchet has nullopt.
  std::optional<std::string> app_data;
  std::string signature;               // 64
  std::shared_ptr<Identity> identity;  // public-only identity made from public_key

  // The emission time: the last 5 bytes of random_hash, a big-endian unix time in seconds.
  uint64_t emission_time() const;
};

// Checks an announce packet: the type is ANNOUNCE, the data is long enough for its layout
// (148 bytes, or 180 with the context flag set), the Ed25519 signature is valid, and the
// destination hash equals SHA-256(name_hash || SHA-256(public_key)[0:16])[0:16].
// Returns the fields, or nullopt for anything else (never throws). Whether the destination
// is already known with another key is the known-destinations table's check, not this one.
[[nodiscard]] std::optional<AnnounceInfo> validate_announce(const Packet& packet);

// Only the signature (the first check the transport makes before its rate limits); nullopt
// when the layout or the signature is bad. The destination hash is not checked.
[[nodiscard]] std::optional<AnnounceInfo> parse_announce_signature_only(const Packet& packet);

}  // namespace rns

#endif  // RNS_ANNOUNCE_H_
