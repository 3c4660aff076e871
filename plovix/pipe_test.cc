/*
 * Unit tests for Event, PipeIO and BytesIO. Calls expected to wait are run on another thread with
 * std::async and checked with blocked() and finish() from plovix/testing/futures.h. The PipeIO
 * tests use small capacities so that writes fill the ring and wrap at the end of the storage, and
 * they check counts and TEST_positions() against hand traces. A stress test pushes a mebibyte
 * through a 1000-byte ring.
 */
#include "plovix/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plovix/event.h"
#include "plovix/testing/futures.h"

namespace plovix {
namespace {

using namespace std::chrono_literals;

// Deterministic bytes: each char keeps the low byte of one mt19937 output for the seed, so
// received data can be compared byte for byte.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(EventTest, SetClearAndTimedWait) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0.01));
  EXPECT_FALSE(e.wait(0));
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait());
  EXPECT_TRUE(e.wait(0));
  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0.01));
}

TEST(EventTest, WaiterIsReleasedBySetFromAnotherThread) {
  Event e;
  auto waiter = std::async(std::launch::async, [&] { return e.wait(); });
  EXPECT_TRUE(blocked(waiter));
  e.set();
  EXPECT_TRUE(finish(waiter));
}

// The started flag and the sleep let the waiter block before set(). The test expects it to report
// true even though clear() follows at once.
TEST(EventTest, WaiterBlockedDuringSetReturnsTrueEvenIfClearedAgain) {
  Event e;
  std::atomic<bool> started = false;
  auto waiter = std::async(std::launch::async, [&] {
    started = true;
    return e.wait(10.0);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let it block
  e.set();
  e.clear();
  EXPECT_TRUE(finish(waiter));
}

TEST(PipeIOTest, NegativeCapacityIsAValueError) {
  try {
    PipeIO pipe(-1);
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "negative count");
  }
}

// write("") returns 0 because its loop never runs. write("x") never finds room in a 0-byte ring,
// so it waits until close() and returns 0, and read(1) returns "" as the end.
TEST(PipeIOTest, CapacityZeroBlocksUntilClosed) {
  PipeIO pipe(0);
  EXPECT_EQ(pipe.write(""), 0u);
  auto writer = std::async(std::launch::async, [&] { return pipe.write("x"); });
  auto reader = std::async(std::launch::async, [&] { return pipe.read(1); });
  EXPECT_TRUE(blocked(writer));
  EXPECT_TRUE(blocked(reader));
  pipe.close();
  EXPECT_EQ(finish(writer), 0u);
  EXPECT_EQ(finish(reader), "");
}

// Eight bytes fill the 8-byte ring exactly. The ninth waits until read(2) frees two places.
TEST(PipeIOTest, FillingExactlyDoesNotWaitButTheNextWriteDoes) {
  PipeIO pipe(8);
  EXPECT_EQ(pipe.write("12345678"), 8u);
  auto writer = std::async(std::launch::async, [&] { return pipe.write("9"); });
  EXPECT_TRUE(blocked(writer));
  EXPECT_EQ(pipe.read(2), "12");
  EXPECT_EQ(finish(writer), 1u);
  EXPECT_EQ(pipe.read(), "3456789");
}

// Trace: after writing 6 and reading 4, read_pos is 4 and write_pos is 6. The 5-byte write puts 2
// bytes at 6-7 and 3 at 0-2, so write_pos is 3. Reading all 7 from 4 wraps the same way and leaves
// read_pos at 3.
TEST(PipeIOTest, WriteWrapsAroundTheEndOfTheStorage) {
  PipeIO pipe(8);
  EXPECT_EQ(pipe.write("abcdef"), 6u);
  EXPECT_EQ(pipe.read(4), "abcd");
  EXPECT_EQ(pipe.write("12345"), 5u);  // 2 bytes at the end, 3 at the start
  EXPECT_EQ(pipe.TEST_positions().write_pos, 3u);
  EXPECT_EQ(pipe.read(-1), "ef12345");
  EXPECT_EQ(pipe.TEST_positions().read_pos, 3u);
  EXPECT_EQ(pipe.available(), 0u);
}

TEST(PipeIOTest, WriteSomeStoresWhatFitsAndNeverWaits) {
  PipeIO pipe(8);
  EXPECT_EQ(pipe.room(), 8u);
  EXPECT_EQ(pipe.write_some("abcdef"), 6u);
  EXPECT_EQ(pipe.read(4), "abcd");
  // After read(4), 2 bytes stay stored and room is 6, so only "ghijkl" is stored.
  EXPECT_EQ(pipe.write_some("ghijklmnop"), 6u);  // wraps around the end of the storage
  EXPECT_EQ(pipe.room(), 0u);
  EXPECT_EQ(pipe.available(), 8u);
  EXPECT_EQ(pipe.write_some("q"), 0u);  // full: nothing stored, no wait
  EXPECT_EQ(pipe.read(), "efghijkl");
  pipe.close();
  EXPECT_EQ(pipe.write_some("xy"), 2u);  // as write(): a closed ring stores what fits
  EXPECT_EQ(pipe.read(), "xy");
  EXPECT_EQ(pipe.read(), "");
}

TEST(PipeIOTest, ReadReturnsWhatIsStoredUpToSize) {
  PipeIO pipe(16);
  pipe.write("0123456789");
  EXPECT_EQ(pipe.read(3), "012");
  EXPECT_EQ(pipe.available(), 7u);
  EXPECT_EQ(pipe.read(20), "3456789");  // does not wait to fill 20
}

TEST(PipeIOTest, ReadZeroReturnsAtOnceEvenWhenEmpty) {
  PipeIO pipe;
  EXPECT_EQ(pipe.read(0), "");
}

TEST(PipeIOTest, ReadWaitsUntilDataOrClose) {
  PipeIO pipe;
  auto reader = std::async(std::launch::async, [&] { return pipe.read(10); });
  EXPECT_TRUE(blocked(reader));
  pipe.write("hi");
  EXPECT_EQ(finish(reader), "hi");
  auto second = std::async(std::launch::async, [&] { return pipe.read(); });
  EXPECT_TRUE(blocked(second));
  pipe.close();
  EXPECT_EQ(finish(second), "");
}

TEST(PipeIOTest, CloseReleasesAWriterWaitingForRoom) {
  PipeIO pipe(4);
  auto writer = std::async(std::launch::async, [&] { return pipe.write("abcdefghij"); });
  EXPECT_TRUE(blocked(writer));
  pipe.close();
  // The 4-byte ring takes "abcd", then close() makes the waiting write return 4 and drop "efghij".
  EXPECT_EQ(finish(writer), 4u);  // stored before the ring filled
  EXPECT_EQ(pipe.read(), "abcd");
  EXPECT_EQ(pipe.read(), "");
  EXPECT_EQ(pipe.read(5), "");
}

TEST(PipeIOTest, WriteOnAClosedRingStoresWhatFits) {
  PipeIO pipe(4);
  pipe.close();
  pipe.close();  // harmless
  EXPECT_EQ(pipe.write("abcdef"), 4u);
  EXPECT_TRUE(pipe.closed());
  EXPECT_EQ(pipe.read(), "abcd");
  EXPECT_EQ(pipe.read(), "");
}

TEST(PipeIOTest, FlushOnlyWakes) {
  PipeIO pipe;
  pipe.flush();
  EXPECT_EQ(pipe.available(), 0u);
  pipe.write("x");
  pipe.flush();
  EXPECT_EQ(pipe.read(), "x");
  pipe.close();
  pipe.flush();
  EXPECT_EQ(pipe.read(), "");
}

TEST(PipeIOTest, LineReadingAndReadallFollowTheStreamBase) {
  PipeIO pipe;
  pipe.write("one\ntwo\nthree");
  EXPECT_EQ(pipe.readline(), "one\n");
  EXPECT_EQ(pipe.readline(2), "tw");
  // "three" has no newline and the ring is open, so readlines() waits. "\n" completes that line,
  // and close() ends "four".
  auto rest = std::async(std::launch::async, [&] { return pipe.readlines(); });
  EXPECT_TRUE(blocked(rest));  // "three" has no newline yet and the ring is open
  pipe.write("\nfour");
  pipe.close();
  EXPECT_EQ(finish(rest), (std::vector<std::string>{"o\n", "three\n", "four"}));
  EXPECT_EQ(pipe.readline(), "");

  PipeIO hinted;
  hinted.write("a\nbb\nccc\n");
  hinted.close();
  // The expected result stops after "bb\n", once 5 bytes reach the hint of 3.
  EXPECT_EQ(hinted.readlines(3), (std::vector<std::string>{"a\n", "bb\n"}));

  PipeIO all(4);
  // The reader starts first because a 10-byte write into a 4-byte ring finishes only as bytes are
  // drained.
  auto reader = std::async(std::launch::async, [&] { return all.readall(); });
  all.write("0123456789");
  all.close();
  EXPECT_EQ(finish(reader), "0123456789");

  PipeIO into;
  into.write("xyz");
  char buf[2];
  EXPECT_EQ(into.readinto(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "xy");
}

TEST(PipeIOTest, OneWriterOneReaderStress) {
  // Pieces of random sizes through a small ring; the reader must see every byte in order.
  const std::string data = pattern(1 << 20);
  PipeIO pipe(1000);
  std::thread writer([&] {
    std::mt19937 rng(7);
    std::size_t at = 0;
    while (at < data.size()) {
      // Pieces of up to 3000 bytes exceed the 1000-byte ring, so single writes wait and wrap.
      const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % 3000);
      EXPECT_EQ(pipe.write(std::string_view(data).substr(at, n)), n);
      at += n;
      if (rng() % 4 == 0) pipe.flush();
    }
    pipe.close();
  });
  std::string received;
  std::mt19937 rng(11);
  for (;;) {
    // Sizes from -100 to 2399: negative takes everything stored, 0 takes nothing.
    const auto size = static_cast<std::ptrdiff_t>(rng() % 2500) - 100;
    std::string piece = pipe.read(size);
    // An empty piece means the end only for a nonzero size, since read(0) returns "" at once.
    if (size != 0 && piece.empty()) break;  // the end
    received += piece;
  }
  writer.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(BytesIOTest, ReadsWritesAndTheStreamBaseLineReading) {
  BytesIO in("one\ntwo\nthree");
  EXPECT_EQ(in.readline(), "one\n");  // the base's readline, over read(1)
  EXPECT_EQ(in.readline(2), "tw");
  EXPECT_EQ(in.readlines(), (std::vector<std::string>{"o\n", "three"}));
  EXPECT_EQ(in.read(), "");
  in.seek(4);
  EXPECT_EQ(in.readall(), "two\nthree");
  char buf[3];
  in.seek(0);
  EXPECT_EQ(in.readinto(buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "one");

  BytesIO out;
  out.write("hello");
  out.seek(1);
  out.write("EY");
  out.seek(7);
  out.write("!");
  // Writing at 7, past the 5-byte value, is expected to leave positions 5 and 6 as zero bytes.
  EXPECT_EQ(out.getvalue(), std::string("hEYlo\0\0!", 8));
  EXPECT_EQ(out.tell(), 8u);
}

}  // namespace
}  // namespace plovix
