// PacketReceipt: the sender's record of one transmitted packet, concluded either by a valid
// proof from the receiver (DELIVERED) or by its timeout (FAILED).
//
// A receipt is matched by the full packet hash (SHA-256 of the packet's hashable part, 32
// bytes). Proofs come in two forms:
//   explicit: packet_hash(32) || Ed25519 signature over packet_hash (64)   = 96 bytes
//   implicit: Ed25519 signature over packet_hash (64)                       = 64 bytes
// Link packets are always proven explicitly, signed with the receiving side's link signing
// key; packets to SINGLE destinations use either form, signed by the destination identity.
//
//   auto receipt = std::make_shared<PacketReceipt>(packet.packet_hash(), now, 0.5);
//   receipt->set_delivery_callback([](PacketReceipt& r) { ... });
//   receipt->validate_link_proof(proof.data, peer_signing_key, now);  // true: DELIVERED
//   receipt->check_timeout(later);                                    // true: FAILED
//
// The receipt concludes at most once: the first of a valid proof, a timeout or a cull wins and
// later ones are ignored (a late proof for a failed receipt is not counted).
//
// Callbacks run on the thread that concludes the receipt (the one validating the proof or
// checking the timeout), after the receipt's own lock was released, so they may call any
// method of the receipt. A callback set after the receipt concluded in its way runs at once,
// on the setting thread. A callback that throws is caught and logged.
//
// Thread safety: all methods may be called from any thread at once.
#ifndef RNS_RECEIPT_H_
#define RNS_RECEIPT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rns/crypto.h"
#include "rns/identity.h"
#include "rns/mutex.h"
#include "rns/packet.h"
#include "rns/thread_annotations.h"

namespace rns {

class PacketReceipt {
 public:
  // Status values, as the reference.
  static constexpr uint8_t FAILED = 0x00;
  static constexpr uint8_t SENT = 0x01;
  static constexpr uint8_t DELIVERED = 0x02;
  static constexpr uint8_t CULLED = 0xFF;

  static constexpr size_t HASHLENGTH = Identity::HASHLENGTH / 8;  // bytes of a full packet hash
  static constexpr size_t SIGLENGTH = Identity::SIGLENGTH / 8;    // bytes of an Ed25519 signature
  static constexpr size_t EXPL_LENGTH = HASHLENGTH + SIGLENGTH;  // 96
  static constexpr size_t IMPL_LENGTH = SIGLENGTH;               // 64

  using Callback = std::function<void(PacketReceipt&)>;

  // A receipt for the packet whose full hash is packet_hash, transmitted at sent_at, timing
  // out `timeout` seconds later. REQUIRES: packet_hash of 32 bytes (std::invalid_argument).
  PacketReceipt(std::string packet_hash, double sent_at, double timeout);

  PacketReceipt(const PacketReceipt&) = delete;
  PacketReceipt& operator=(const PacketReceipt&) = delete;

  // The full (32-byte) and truncated (16-byte) hash of the packet.
  const std::string& hash() const { return _hash; }
  std::string truncated_hash() const { return _hash.substr(0, 16); }
  double sent_at() const { return _sent_at; }

  // SENT, DELIVERED, FAILED or CULLED.
  uint8_t status() const EXCLUDES(_mutex);
  bool proved() const EXCLUDES(_mutex);
  std::optional<double> concluded_at() const EXCLUDES(_mutex);
  // concluded_at - sent_at once concluded, else nullopt.
  std::optional<double> get_rtt() const EXCLUDES(_mutex);

  // Seconds after sent_at at which the receipt fails.
  double timeout() const EXCLUDES(_mutex);
  void set_timeout(double seconds) EXCLUDES(_mutex);
  // sent_at + timeout, the time check_timeout() starts failing the receipt.
  double deadline() const EXCLUDES(_mutex);
  // True when now is past the deadline (whatever the status).
  bool is_timed_out(double now) const EXCLUDES(_mutex);

  // Called once on delivery / on timeout or cull (see the file comment for the thread).
  void set_delivery_callback(Callback callback) EXCLUDES(_mutex);
  void set_timeout_callback(Callback callback) EXCLUDES(_mutex);

  // --- Conclusion, called by the link or transport that owns the receipt ---

  // Checks a link packet proof (explicit form; like the reference, only the first 96 bytes are
  // read and a longer proof is accepted): its hash must equal hash() and its signature must
  // verify with `signer`. On success the receipt becomes DELIVERED and the delivery callback
  // runs before this returns true. False (nothing changes) for a wrong hash, a bad signature,
  // a proof shorter than 96 bytes or a receipt already concluded.
  bool validate_link_proof(std::string_view proof, const crypto::Ed25519PublicKey& signer,
                           double now) EXCLUDES(_mutex);

  // Checks a proof of a packet to a SINGLE destination, signed by that destination's identity
  // (`signer` = its Ed25519 public key): explicit (exactly 96 bytes, hash must match) or
  // implicit (exactly 64 bytes). Same outcome rules as validate_link_proof.
  bool validate_proof(std::string_view proof, const crypto::Ed25519PublicKey& signer,
                      double now) EXCLUDES(_mutex);

  // If the receipt is still SENT and now is past its deadline: FAILED, timeout callback, true.
  bool check_timeout(double now) EXCLUDES(_mutex);

  // If still SENT: CULLED (dropped by its owner to bound memory), timeout callback, true.
  bool cull(double now) EXCLUDES(_mutex);

  // If still SENT: FAILED at once (its owner gave up, e.g. the link closed), timeout
  // callback, true.
  bool fail(double now) EXCLUDES(_mutex);

 private:
  bool conclude(uint8_t status, double now) EXCLUDES(_mutex);
  bool verify_and_deliver(std::string_view hash, std::string_view signature,
                          const crypto::Ed25519PublicKey& signer, double now);
  static void run_callback(const Callback& callback, PacketReceipt& receipt);

  // Constant after construction.
  const std::string _hash;
  const double _sent_at;

  mutable Mutex _mutex;  // guards the receipt's state below
  double _timeout GUARDED_BY(_mutex);
  uint8_t _status GUARDED_BY(_mutex) = SENT;
  std::optional<double> _concluded_at GUARDED_BY(_mutex);
  Callback _delivery_callback GUARDED_BY(_mutex);
  Callback _timeout_callback GUARDED_BY(_mutex);
};

// --- Proof packets ---

// The data of a proof: packet_hash(32) || signature(64), or only the signature when implicit.
// REQUIRES: 32-byte hash and 64-byte signature (std::invalid_argument).
std::string proof_data(std::string_view packet_hash, std::string_view signature, bool implicit);

// The packed proof of a packet received for a SINGLE destination: PROOF, HEADER_1, destination
// type SINGLE, destination hash = the proved packet's truncated hash, context NONE, data =
// proof_data(...). `signature` is the destination identity's signature of the packet hash.
Packet make_single_proof_packet(const Packet& proved, std::string_view signature, bool implicit);

}  // namespace rns

#endif  // RNS_RECEIPT_H_
