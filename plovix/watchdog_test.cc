#include "plovix/watchdog.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plovix/event.h"
#include "rns/mutex.h"

namespace plovix {
namespace {

// Each test declares its watchdog last: it is destroyed first, so that no action still runs
// when what the actions use goes away.
TEST(WatchdogTest, RunsDueActionsInDeadlineOrderAndSkipsCancelledOnes) {
  rns::Mutex mutex;
  std::vector<std::string> ran;  // guarded by mutex
  Event done;
  Event all_scheduled;
  Watchdog watchdog;
  auto record = [&](std::string name) {
    return [&, name] {
      rns::MutexLock lock(mutex);
      ran.push_back(name);
    };
  };
  const auto start = Watchdog::Clock::now();
  // Scheduled out of order; the gate action holds the thread until all are in place.
  watchdog.schedule(start, [&] { all_scheduled.wait(20); });
  watchdog.schedule(start + std::chrono::milliseconds(30), record("third"));
  watchdog.schedule(start + std::chrono::milliseconds(10), record("first"));
  Watchdog::Id cancelled = watchdog.schedule(start + std::chrono::milliseconds(20), record("no"));
  watchdog.schedule(start + std::chrono::milliseconds(20), record("second"));
  watchdog.schedule(start + std::chrono::milliseconds(40), [&] { done.set(); });
  EXPECT_TRUE(watchdog.cancel(cancelled));
  EXPECT_FALSE(watchdog.cancel(cancelled));
  EXPECT_FALSE(watchdog.cancel(0));
  all_scheduled.set();
  ASSERT_TRUE(done.wait(20));
  rns::MutexLock lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(watchdog.pending(), 0u);
}

TEST(WatchdogTest, AnEarlierDeadlineWakesTheSleepingThread) {
  Event far, near;
  Watchdog watchdog;
  watchdog.schedule(Watchdog::after(3600), [&] { far.set(); });
  watchdog.schedule(Watchdog::after(0.01), [&] { near.set(); });
  EXPECT_TRUE(near.wait(20));
  EXPECT_FALSE(far.is_set());
  EXPECT_EQ(watchdog.pending(), 1u);
}  // the destructor drops the far action unrun

TEST(WatchdogTest, AnActionMayScheduleAndCancel) {
  Event again;
  Watchdog watchdog;
  Watchdog::Id later = watchdog.schedule(Watchdog::after(3600), [] {});
  watchdog.schedule(Watchdog::after(0), [&] {
    EXPECT_TRUE(watchdog.cancel(later));
    watchdog.schedule(Watchdog::after(0), [&] { again.set(); });
  });
  EXPECT_TRUE(again.wait(20));
  EXPECT_EQ(watchdog.pending(), 0u);
}

TEST(WatchdogTest, HugeAndNegativeDelaysAreBounded) {
  const auto now = Watchdog::Clock::now();
  EXPECT_GT(Watchdog::after(1e300), now + std::chrono::hours(24 * 365));
  const auto past = Watchdog::after(-5);
  EXPECT_LE(past, Watchdog::Clock::now());
}

}  // namespace
}  // namespace plovix
