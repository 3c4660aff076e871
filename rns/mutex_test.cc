#include "rns/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace rns {
namespace {

// True when another thread finds mu taken (the caller holds it, or someone else does).
bool held_elsewhere(Mutex& mu) {
  bool taken = false;
  std::thread probe([&] {
    if (mu.try_lock()) {
      mu.unlock();
    } else {
      taken = true;
    }
  });
  probe.join();
  return taken;
}

// Guarded state as the stack's classes hold it, so the analysis checks these tests as well.
struct Shared {
  Mutex mutex;  // guards turn and rounds
  CondVar changed;  // signalled when turn changes
  int turn GUARDED_BY(mutex) = 0;
  int rounds GUARDED_BY(mutex) = 0;
};

TEST(CondVarTest, PredicateWaitReturnsOnceTheNotifiedStateHolds) {
  Shared s;
  std::thread setter([&] {
    {
      MutexLock lock(s.mutex);
      s.turn = 1;
    }
    s.changed.notify_one();
  });
  {
    MutexLock lock(s.mutex);
    s.changed.wait(s.mutex, [&]() REQUIRES(s.mutex) { return s.turn == 1; });
    EXPECT_EQ(s.turn, 1);
    EXPECT_TRUE(held_elsewhere(s.mutex));
  }
  setter.join();
  EXPECT_FALSE(held_elsewhere(s.mutex));
}

// Two threads hand the turn back and forth, each waiting in the explicit loop form; each
// round's increment happens under the lock the wait gave back.
TEST(CondVarTest, PingPongHandsTheTurnOverEveryRound) {
  constexpr int kRounds = 200;
  Shared s;
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lock(s.mutex);
      while (s.turn != me) s.changed.wait(s.mutex);
      ++s.rounds;
      s.turn = 1 - me;
      s.changed.notify_all();
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  MutexLock lock(s.mutex);
  EXPECT_EQ(s.rounds, 2 * kRounds);
}

TEST(CondVarTest, TimedWaitsGiveThePredicateAndHoldTheLockAgain) {
  Shared s;
  MutexLock lock(s.mutex);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(s.changed.wait_until(s.mutex, past, [&]() REQUIRES(s.mutex) { return s.turn == 1; }));
  EXPECT_TRUE(held_elsewhere(s.mutex));
  EXPECT_FALSE(s.changed.wait_for(s.mutex, std::chrono::milliseconds(1),
                                  [&]() REQUIRES(s.mutex) { return s.turn == 1; }));
  EXPECT_TRUE(held_elsewhere(s.mutex));
  EXPECT_EQ(s.changed.wait_until(s.mutex, past), std::cv_status::timeout);
  EXPECT_TRUE(held_elsewhere(s.mutex));

  s.turn = 1;
  EXPECT_TRUE(s.changed.wait_until(s.mutex, past, [&]() REQUIRES(s.mutex) { return s.turn == 1; }));
  EXPECT_TRUE(s.changed.wait_for(s.mutex, std::chrono::hours(1),
                                 [&]() REQUIRES(s.mutex) { return s.turn == 1; }));
  EXPECT_TRUE(held_elsewhere(s.mutex));
}

TEST(MutexLockTest, UnlockAndLockDropAndRetakeTheMutex) {
  Shared s;
  {
    MutexLock lock(s.mutex);
    EXPECT_TRUE(held_elsewhere(s.mutex));
    lock.unlock();
    EXPECT_FALSE(held_elsewhere(s.mutex));
    lock.lock();
    EXPECT_TRUE(held_elsewhere(s.mutex));
    s.turn = 1;
  }
  EXPECT_FALSE(held_elsewhere(s.mutex));
  {
    // Left while dropped: the destructor must not release it a second time.
    MutexLock lock(s.mutex);
    lock.unlock();
  }
  EXPECT_FALSE(held_elsewhere(s.mutex));
  if (s.mutex.try_lock()) {
    EXPECT_TRUE(held_elsewhere(s.mutex));
    s.mutex.unlock();
  } else {
    ADD_FAILURE() << "the mutex is still held";
  }
}

}  // namespace
}  // namespace rns
