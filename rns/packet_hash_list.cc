/*
 * Remembers 16-byte hash prefixes in two generations of open-addressing tables and answers whether
 * either one holds a hash. add() probes the current table, moves it to previous once it is full,
 * then inserts; contains() checks both tables with the same mixed value. Each table probes
 * linearly from mix(key, seed) & mask. The all-zero key stands for an empty slot, so a separate
 * flag tracks it. The seed is drawn once per list and passed into insert(), so grow() rehashes
 * with the same mixing that lookups use.
 */
#include "rns/packet_hash_list.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <random>

namespace rns {

namespace {

uint64_t random_seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

bool is_zero(const std::array<uint8_t, PacketHashList::KEY_SIZE>& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t byte) { return byte == 0; });
}

// Slots a table needs to hold `count` keys at most half full.
std::size_t slots_for(std::size_t count) {
  std::size_t slots = PacketHashList::MIN_SLOTS;
  while (slots / 2 < count) slots *= 2;
  return slots;
}

}  // namespace

PacketHashList::PacketHashList(std::size_t generation_size)
    : _generation_size(generation_size), _seed(random_seed()) {
  assert(generation_size >= 1);
}

PacketHashList::Key PacketHashList::key_of(std::string_view hash) {
  assert(hash.size() >= KEY_SIZE);
  Key key;
  std::memcpy(key.data(), hash.data(), KEY_SIZE);
  return key;
}

uint64_t PacketHashList::mix(const Key& key, uint64_t seed) {
  uint64_t x;
  std::memcpy(&x, key.data(), sizeof x);
  // SplitMix64's finaliser: every bit of the seeded key reaches the low bits that pick a slot.
  x ^= seed;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool PacketHashList::contains(std::string_view hash) const {
  const Key key = key_of(hash);
  const uint64_t mixed = mix(key, _seed);
  return _current.contains(key, mixed) || _previous.contains(key, mixed);
}

void PacketHashList::add(std::string_view hash) {
  const Key key = key_of(hash);
  const uint64_t mixed = mix(key, _seed);
  // The repeat check comes before rotation, so a hash already in current never triggers one. A
  // hash held only in previous is inserted into current again.
  if (_current.contains(key, mixed)) return;
  if (_current.size() >= _generation_size) {
    _previous = std::move(_current);
    _current = Table();
  }
  _current.insert(key, mixed, _seed);
}

void PacketHashList::clear() {
  _current = Table();
  _previous = Table();
}

std::size_t PacketHashList::max_bytes(std::size_t generation_size) {
  // Both generations at their largest. For 500,000, slots_for gives 2^20, so 2 * 1,048,576 * 16 =
  // 33,554,432 bytes.
  return 2 * slots_for(generation_size) * KEY_SIZE;
}

bool PacketHashList::Table::contains(const Key& key, uint64_t mixed) const {
  if (is_zero(key)) return _holds_zero_key;
  if (_slots.empty()) return false;
  const std::size_t mask = _slots.size() - 1;
  // At most half the slots are taken, so the probe always reaches an empty one.
  for (std::size_t i = mixed & mask;; i = (i + 1) & mask) {
    if (_slots[i] == key) return true;
    if (is_zero(_slots[i])) return false;
  }
}

bool PacketHashList::Table::insert(const Key& key, uint64_t mixed, uint64_t seed) {
  if (is_zero(key)) {
    if (_holds_zero_key) return false;
    _holds_zero_key = true;
    ++_count;
    return true;
  }
  // The table grows when one more key would take it past half full. A new table has 0 slots, so
  // its first non-zero key grows it to MIN_SLOTS.
  if (_slots.size() / 2 < _count + 1) grow(seed);
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t i = mixed & mask;; i = (i + 1) & mask) {
    if (_slots[i] == key) return false;
    if (is_zero(_slots[i])) {
      _slots[i] = key;
      ++_count;
      return true;
    }
  }
}

void PacketHashList::Table::grow(uint64_t seed) {
  std::vector<Key> old = std::move(_slots);
  _slots.assign(std::max(MIN_SLOTS, 2 * old.size()), Key{});
  const std::size_t mask = _slots.size() - 1;
  for (const Key& key : old) {
    if (is_zero(key)) continue;
    std::size_t i = mix(key, seed) & mask;
    while (!is_zero(_slots[i])) i = (i + 1) & mask;
    _slots[i] = key;
  }
}

}  // namespace rns
