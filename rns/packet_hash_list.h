// PacketHashList: the hashes of the packets seen lately, which the duplicate filter of
// Transport looks up.
//
// The reference keeps a set of packet hashes and, once the set holds half of its
// hashlist_maxsize (1,000,000), keeps it as the previous generation and starts a new one; a
// hash counts as seen while either generation holds it. This list keeps the same two
// generations, each in a flat open-addressing table of 16-byte keys (the first half of the
// SHA-256 packet hash, the reference's own truncated-hash length, which no peer can make
// collide), so an entry costs one 16-byte slot and no heap node of its own.
//
//   PacketHashList seen;
//   if (seen.contains(packet.packet_hash())) return;  // a duplicate
//   seen.add(packet.packet_hash());
//
// Memory: a table doubles before it is more than half full, starting at MIN_SLOTS slots, so a
// generation of n entries holds at most 16 * (the smallest power of two >= 2n) bytes. With
// the default generation of 500,000 entries the ceiling is two tables of 2^20 slots:
// 33,554,432 bytes (32 MiB) for 1,000,000 hashes, reached only after 500,000 hashes; up to then
// a table holds 32 to 64 bytes per hash (max_bytes() gives the ceiling for any generation).
//
// Slots are chosen from the key mixed with a per-list random seed, so packets ground to share
// a slot in one process do not share it in another.
//
// Thread safety: not thread-safe; the owner serialises every call (Transport under its mutex).
#ifndef RNS_PACKET_HASH_LIST_H_
#define RNS_PACKET_HASH_LIST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rns {

class PacketHashList {
 public:
  static constexpr std::size_t KEY_SIZE = 16;           // bytes of a hash kept
  static constexpr std::size_t GENERATION_SIZE = 500000;  // the reference's hashlist_maxsize / 2
  static constexpr std::size_t MIN_SLOTS = 64;          // a table's first size

  // REQUIRES: generation_size >= 1.
  explicit PacketHashList(std::size_t generation_size = GENERATION_SIZE);

  // True if either generation holds the hash. REQUIRES: hash.size() >= KEY_SIZE (a packet
  // hash is 32 bytes; hashes equal in their first KEY_SIZE bytes count as one).
  bool contains(std::string_view hash) const;

  // Remembers the hash. When the current generation already holds generation_size hashes
  // and this one is new to it, the current generation becomes the previous one first (the old
  // previous one is forgotten). REQUIRES: hash.size() >= KEY_SIZE.
  void add(std::string_view hash);

  // Forgets every hash and releases the tables.
  void clear();

  // Hashes held in both generations (at most 2 * generation_size).
  std::size_t size() const { return _current.size() + _previous.size(); }
  // Bytes of table held by both generations (at most max_bytes(generation_size)).
  std::size_t bytes() const { return _current.bytes() + _previous.bytes(); }
  // The most bytes of table two generations of generation_size hashes hold.
  static std::size_t max_bytes(std::size_t generation_size);

 private:
  using Key = std::array<uint8_t, KEY_SIZE>;

  // One generation: linear probing over a power-of-two number of slots, at most half full.
  // The all-zero key marks an empty slot, so that key is kept in a flag of its own.
  class Table {
   public:
    bool contains(const Key& key, uint64_t mixed) const;
    // False if the key was there already.
    bool insert(const Key& key, uint64_t mixed, uint64_t seed);
    std::size_t size() const { return _count; }
    std::size_t bytes() const { return _slots.size() * sizeof(Key); }

   private:
    void grow(uint64_t seed);

    std::vector<Key> _slots;  // empty, or a power-of-two count of slots
    std::size_t _count = 0;   // keys held, the zero key included
    bool _holds_zero_key = false;
  };

  static Key key_of(std::string_view hash);
  // The key's first 8 bytes mixed with the seed: its home slot is mixed & (slots - 1).
  static uint64_t mix(const Key& key, uint64_t seed);

  const std::size_t _generation_size;
  const uint64_t _seed;
  Table _current;
  Table _previous;
};

}  // namespace rns

#endif  // RNS_PACKET_HASH_LIST_H_
