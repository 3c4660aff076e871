/*
 * Tracks one sent packet until it concludes as delivered, failed or culled, and builds the proof
 * packets a receiver sends back. Proof validation, check_timeout, cull and fail all lead into
 * conclude(). Under _mutex, conclude() accepts only the first move out of SENT, records the time
 * and takes the callback that matches the outcome. Callbacks run through run_callback with the
 * lock released, so they may call back into the receipt, and their exceptions are logged, not
 * propagated. The free functions lay out proof data and wrap it in a packed PROOF packet.
 */
#include "rns/receipt.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "rns/log.h"

namespace rns {

PacketReceipt::PacketReceipt(std::string packet_hash, double sent_at, double timeout)
    : _hash(std::move(packet_hash)), _sent_at(sent_at), _timeout(timeout) {
  // The length is checked once here, so later comparisons and the 16-byte truncation can rely on
  // 32 bytes.
  if (_hash.size() != HASHLENGTH) throw std::invalid_argument("packet hash must be 32 bytes");
}

uint8_t PacketReceipt::status() const {
  MutexLock lock(_mutex);
  return _status;
}

bool PacketReceipt::proved() const {
  MutexLock lock(_mutex);
  return _status == DELIVERED;
}

std::optional<double> PacketReceipt::concluded_at() const {
  MutexLock lock(_mutex);
  return _concluded_at;
}

std::optional<double> PacketReceipt::get_rtt() const {
  MutexLock lock(_mutex);
  if (!_concluded_at) return std::nullopt;
  // Example: sent_at 100.0 and concluded at 100.35 give an RTT of 0.35 seconds.
  return *_concluded_at - _sent_at;
}

double PacketReceipt::timeout() const {
  MutexLock lock(_mutex);
  return _timeout;
}

void PacketReceipt::set_timeout(double seconds) {
  MutexLock lock(_mutex);
  _timeout = seconds;
}

double PacketReceipt::deadline() const {
  MutexLock lock(_mutex);
  return _sent_at + _timeout;
}

// Ignores status. For example, with sent 10.0 and timeout 0.5, any now above 10.5 counts, even
// after delivery.
bool PacketReceipt::is_timed_out(double now) const { return deadline() < now; }

void PacketReceipt::set_delivery_callback(Callback callback) {
  bool run_now = false;
  {
    MutexLock lock(_mutex);
    if (_status == DELIVERED) {
      run_now = true;
    } else {
      _delivery_callback = callback;
    }
  }
  // Runs outside the lock, so the callback may call back into this receipt.
  if (run_now) run_callback(callback, *this);
}

void PacketReceipt::set_timeout_callback(Callback callback) {
  bool run_now = false;
  {
    MutexLock lock(_mutex);
    if (_status == FAILED || _status == CULLED) {
      run_now = true;
    } else {
      _timeout_callback = callback;
    }
  }
  if (run_now) run_callback(callback, *this);
}

bool PacketReceipt::validate_link_proof(std::string_view proof,
                                        const crypto::Ed25519PublicKey& signer, double now) {
  if (proof.size() < EXPL_LENGTH) return false;
  // Bytes 0 to 31 are the hash and 32 to 95 the signature; any bytes past 96 are not read.
  return verify_and_deliver(proof.substr(0, HASHLENGTH), proof.substr(HASHLENGTH, SIGLENGTH),
                            signer, now);
}

bool PacketReceipt::validate_proof(std::string_view proof, const crypto::Ed25519PublicKey& signer,
                                   double now) {
  if (proof.size() == EXPL_LENGTH) {
    return verify_and_deliver(proof.substr(0, HASHLENGTH), proof.substr(HASHLENGTH), signer, now);
  }
  // An implicit proof carries no hash, so the receipt's own hash is passed in and the hash
  // comparison always passes.
  if (proof.size() == IMPL_LENGTH) return verify_and_deliver(_hash, proof, signer, now);
  return false;
}

bool PacketReceipt::verify_and_deliver(std::string_view hash, std::string_view signature,
                                       const crypto::Ed25519PublicKey& signer, double now) {
  if (hash != _hash) return false;
  // The signature is verified over the receipt's own hash, which the previous check has just shown
  // equals the proof's.
  if (!signer.verify(signature, _hash)) return false;
  return conclude(DELIVERED, now);
}

bool PacketReceipt::check_timeout(double now) {
  {
    MutexLock lock(_mutex);
    // The lock is dropped before conclude(), which rechecks SENT, so a proof concluding in between
    // wins and this returns false.
    if (_status != SENT || !(_sent_at + _timeout < now)) return false;
  }
  return conclude(FAILED, now);
}

bool PacketReceipt::cull(double now) { return conclude(CULLED, now); }

bool PacketReceipt::fail(double now) { return conclude(FAILED, now); }

bool PacketReceipt::conclude(uint8_t status, double now) {
  Callback callback;
  {
    MutexLock lock(_mutex);
    if (_status != SENT) return false;
    _status = status;
    _concluded_at = now;
    // Each callback runs at most once: the one not taken can never fire.
    callback = std::move(status == DELIVERED ? _delivery_callback : _timeout_callback);
    _delivery_callback = nullptr;
    _timeout_callback = nullptr;
  }
  // Runs with the lock released; run_callback skips an empty callback.
  run_callback(callback, *this);
  return true;
}

void PacketReceipt::run_callback(const Callback& callback, PacketReceipt& receipt) {
  if (!callback) return;
  try {
    callback(receipt);
  } catch (const std::exception& e) {
    log(std::string("Error while executing receipt callback. The contained exception was: ") +
            e.what(),
        LOG_ERROR);
  } catch (...) {
    log("Error while executing receipt callback.", LOG_ERROR);
  }
}

std::string proof_data(std::string_view packet_hash, std::string_view signature, bool implicit) {
  if (packet_hash.size() != PacketReceipt::HASHLENGTH ||
      signature.size() != PacketReceipt::SIGLENGTH) {
    throw std::invalid_argument("proof needs a 32-byte hash and a 64-byte signature");
  }
  // Implicit data is the 64-byte signature alone; explicit data is 96 bytes, hash first.
  if (implicit) return std::string(signature);
  std::string data(packet_hash);
  data.append(signature);
  return data;
}

Packet make_single_proof_packet(const Packet& proved, std::string_view signature, bool implicit) {
  std::string hash = proved.packet_hash();
  Packet proof;
  proof.header_type = Packet::HEADER_1;
  proof.destination_type = DEST_SINGLE;
  proof.packet_type = Packet::PROOF;
  // The first 16 bytes of the proved packet's hash address the proof.
  proof.destination_hash = hash.substr(0, 16);
  proof.context = Packet::NONE;
  proof.data = proof_data(hash, signature, implicit);
  proof.pack();
  return proof;
}

}  // namespace rns
