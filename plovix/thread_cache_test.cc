#include "plovix/thread_cache.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plovix/event.h"
#include "plovix/testing/futures.h"
#include "rns/mutex.h"

namespace plovix::detail {
namespace {

constexpr double kWait = 20;  // seconds; generous, for sanitizer builds on a busy machine
constexpr double kNever = 3600;  // an idle time-out no test waits for

// Threads of this process named `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Runs `count` tasks that all wait for `release`; returns once all of them run at the same
// time (they can only all have arrived if each has a thread of its own).
void run_blocked_tasks(ThreadCache& cache, std::size_t count, Event& release) {
  auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < count; ++i) {
    cache.run([arrived, &release] {
      ++*arrived;
      release.wait(kWait);
    });
  }
  ASSERT_TRUE(eventually([&] { return arrived->load() == count; }));
}

// Each test declares its cache after what the tasks use: the cache is destroyed first, so
// that no task still runs when what it uses goes away.
TEST(ThreadCacheTest, ATaskAfterAFinishedOneReusesItsThread) {
  rns::Mutex mutex;
  std::set<std::thread::id> ids;  // guarded by mutex
  std::string name;
  ThreadCache cache("cache-test", 4, kNever);
  EXPECT_EQ(cache.thread_count(), 0u);  // none started before the first task
  for (int i = 0; i < 3; ++i) {
    Event done;
    cache.run([&] {
      {
        rns::MutexLock lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      name = this_thread_name();
      done.set();
    });
    ASSERT_TRUE(done.wait(kWait));
    ASSERT_TRUE(eventually([&] { return cache.idle_count() == 1; }));
  }
  rns::MutexLock lock(mutex);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(cache.threads_started(), 1u);
  EXPECT_EQ(cache.thread_count(), 1u);
  EXPECT_EQ(name, "cache-test");
}

TEST(ThreadCacheTest, TasksBeyondTheIdleThreadsGetNewThreadsAndAllRunAtOnce) {
  Event release;
  Event release_again;
  ThreadCache cache("cache-test", 2, kNever);
  run_blocked_tasks(cache, 8, release);
  EXPECT_EQ(cache.threads_started(), 8u);
  EXPECT_EQ(cache.thread_count(), 8u);
  EXPECT_EQ(cache.idle_count(), 0u);
  release.set();
  // Two threads stay for the next tasks, the others end.
  EXPECT_TRUE(eventually([&] { return cache.thread_count() == 2 && cache.idle_count() == 2; }));
  EXPECT_TRUE(eventually([] { return threads_named("cache-test") == 2; }));

  // The next burst takes the two idle threads and starts the rest.
  run_blocked_tasks(cache, 5, release_again);
  EXPECT_EQ(cache.threads_started(), 8u + 3u);
  EXPECT_EQ(cache.thread_count(), 5u);
  release_again.set();
}

TEST(ThreadCacheTest, AnIdleThreadEndsAfterItsIdleTime) {
  Event done;
  Event again;
  ThreadCache cache("cache-test", 4, /*idle_timeout=*/0.01);
  cache.run([&] { done.set(); });
  ASSERT_TRUE(done.wait(kWait));
  EXPECT_TRUE(eventually([&] { return cache.thread_count() == 0; }));
  EXPECT_EQ(cache.idle_count(), 0u);
  EXPECT_TRUE(eventually([] { return threads_named("cache-test") == 0; }));

  cache.run([&] { again.set(); });  // on a new thread
  EXPECT_TRUE(again.wait(kWait));
  EXPECT_EQ(cache.threads_started(), 2u);
}

TEST(ThreadCacheTest, WithNoIdleThreadsAllowedEveryThreadEndsWithItsTask) {
  ThreadCache cache("cache-test", 0, kNever);
  for (int i = 0; i < 2; ++i) {
    Event done;
    cache.run([&] { done.set(); });
    ASSERT_TRUE(done.wait(kWait));
    EXPECT_TRUE(eventually([&] { return cache.thread_count() == 0; }));
  }
  EXPECT_EQ(cache.threads_started(), 2u);
}

TEST(ThreadCacheTest, WhatATaskHoldsIsReleasedBeforeItsThreadWaitsIdle) {
  ThreadCache cache("cache-test", 4, kNever);
  auto held = std::make_shared<int>(0);
  cache.run([held] {});
  ASSERT_TRUE(eventually([&] { return cache.idle_count() == 1; }));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(ThreadCacheTest, AThrowingTaskIsReportedAndItsThreadGoesOnServing) {
  Event done;
  ThreadCache cache("cache-test", 4, kNever);
  ::testing::internal::CaptureStderr();
  cache.run([] { throw std::runtime_error("boom"); });
  bool idle = eventually([&] { return cache.idle_count() == 1; });
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(idle);
  EXPECT_EQ(errors, "Exception in thread cache-test: boom\n");

  cache.run([&] { done.set(); });
  EXPECT_TRUE(done.wait(kWait));
  EXPECT_EQ(cache.threads_started(), 1u);
}

TEST(ThreadCacheTest, ATaskMayRunAnother) {
  Event inner_done;
  Event outer_done;
  ThreadCache cache("cache-test", 4, kNever);
  cache.run([&] {
    cache.run([&] { inner_done.set(); });
    // The outer task holds its thread until the inner one ran: the inner one has its own.
    inner_done.wait(kWait);
    outer_done.set();
  });
  ASSERT_TRUE(outer_done.wait(kWait));
  EXPECT_TRUE(inner_done.is_set());
  EXPECT_EQ(cache.threads_started(), 2u);
}

TEST(ThreadCacheTest, DestructionEndsIdleThreadsAndWaitsForRunningTasks) {
  Event release;
  std::atomic<bool> finished = false;
  auto cache = std::make_unique<ThreadCache>("cache-test", 4, kNever);
  {
    Event idle_release;
    run_blocked_tasks(*cache, 2, idle_release);
    idle_release.set();
    ASSERT_TRUE(eventually([&] { return cache->idle_count() == 2; }));
  }
  cache->run([&] {
    release.wait(kWait);
    finished = true;
  });
  EXPECT_EQ(cache->threads_started(), 2u);  // the task took an idle thread
  EXPECT_EQ(threads_named("cache-test"), 2u);

  auto destroyed = std::async(std::launch::async, [&] { cache.reset(); });
  EXPECT_TRUE(blocked(destroyed));  // the running task holds the destructor
  EXPECT_FALSE(finished);
  release.set();
  finish(destroyed);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(eventually([] { return threads_named("cache-test") == 0; }));
}

}  // namespace
}  // namespace plovix::detail
