#include "rns/packet_hash_list.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rns/crypto.h"

namespace rns {
namespace {

std::string hash_of(int i) { return crypto::sha256("packet " + std::to_string(i)); }

TEST(PacketHashListTest, RemembersWhatItWasGiven) {
  PacketHashList seen(8);
  EXPECT_FALSE(seen.contains(hash_of(1)));
  seen.add(hash_of(1));
  EXPECT_TRUE(seen.contains(hash_of(1)));
  EXPECT_FALSE(seen.contains(hash_of(2)));
  seen.add(hash_of(1));  // a repeat is one entry
  EXPECT_EQ(seen.size(), 1u);

  // The all-zero key marks empty slots inside the table, yet is a hash like any other.
  const std::string zero(32, '\0');
  EXPECT_FALSE(seen.contains(zero));
  seen.add(zero);
  EXPECT_TRUE(seen.contains(zero));
  EXPECT_EQ(seen.size(), 2u);

  // Only the first 16 bytes are kept.
  std::string same_prefix = hash_of(1);
  same_prefix[31] ^= 1;
  EXPECT_TRUE(seen.contains(same_prefix));

  seen.clear();
  EXPECT_FALSE(seen.contains(hash_of(1)));
  EXPECT_FALSE(seen.contains(zero));
  EXPECT_EQ(seen.size(), 0u);
  EXPECT_EQ(seen.bytes(), 0u);
}

// A hash is seen while the current or the previous generation holds it: it is forgotten
// once two generations have filled after it.
TEST(PacketHashListTest, GenerationsRotate) {
  const std::size_t generation = 4;
  PacketHashList seen(generation);
  struct Step {
    int added_up_to;      // hashes 0..added_up_to have been added, in order
    int oldest_remembered;
  };
  // Generations: {0..3}, then {4..7} with {0..3} previous, then {8..11} with {4..7} previous,
  // ..., then {20} with {16..19} previous.
  const Step steps[] = {{0, 0}, {3, 0}, {4, 0}, {7, 0}, {8, 4}, {11, 4}, {12, 8}, {20, 16}};
  int added = -1;
  for (const Step& step : steps) {
    while (added < step.added_up_to) seen.add(hash_of(++added));
    SCOPED_TRACE(step.added_up_to);
    for (int i = 0; i <= added; ++i) {
      EXPECT_EQ(seen.contains(hash_of(i)), i >= step.oldest_remembered) << i;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(added - step.oldest_remembered + 1));
  }
}

TEST(PacketHashListTest, ARepeatDoesNotRotate) {
  PacketHashList seen(2);
  seen.add(hash_of(0));
  seen.add(hash_of(1));
  seen.add(hash_of(1));
  seen.add(hash_of(0));
  seen.add(hash_of(2));  // rotates: {0, 1} previous
  seen.add(hash_of(3));
  EXPECT_TRUE(seen.contains(hash_of(0)));
  EXPECT_TRUE(seen.contains(hash_of(1)));
}

// Many hashes: the answers match two std::set generations, and the memory held stays within
// the stated ceiling however many hashes pass through.
TEST(PacketHashListTest, MatchesTwoSetsAndStaysWithinItsCeiling) {
  const std::size_t generation = 1000;
  PacketHashList seen(generation);
  std::set<std::string> current, previous;
  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    // Every third hash is one of the recent ones again.
    const std::string hash = hash_of(rng() % 3 == 0 ? std::max(0, i - static_cast<int>(rng() % 3000)) : i);
    const bool expected = current.count(hash) > 0 || previous.count(hash) > 0;
    ASSERT_EQ(seen.contains(hash), expected) << i;
    if (current.count(hash) == 0) {
      if (current.size() >= generation) previous = std::exchange(current, {});
      current.insert(hash);
    }
    seen.add(hash);
    ASSERT_EQ(seen.size(), current.size() + previous.size()) << i;
    ASSERT_LE(seen.size(), 2 * generation);
    ASSERT_LE(seen.bytes(), PacketHashList::max_bytes(generation));
  }
  EXPECT_GT(seen.size(), generation);  // both generations in use at the end
  EXPECT_EQ(PacketHashList::max_bytes(generation), 2u * 2048 * 16);
}

TEST(PacketHashListTest, DefaultCeilingIsThirtyTwoMiB) {
  EXPECT_EQ(PacketHashList::GENERATION_SIZE, 500000u);
  EXPECT_EQ(PacketHashList::max_bytes(PacketHashList::GENERATION_SIZE), 33554432u);
  EXPECT_EQ(PacketHashList::max_bytes(1), 2 * PacketHashList::MIN_SLOTS * 16);
}

}  // namespace
}  // namespace rns
