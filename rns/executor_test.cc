#include "rns/executor.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rns/testing/threads.h"

namespace rns {
namespace {

using testing::process_threads;

TEST(SerialExecutorTest, RunsTasksInPostOrderAndDrainsOnDestruction) {
  std::vector<int> seen;  // touched only by the executor's thread until it is joined
  {
    SerialExecutor executor;
    for (int i = 0; i < 1000; ++i) executor.post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialExecutorTest, ThrowingTaskDoesNotStopLaterTasks) {
  std::atomic<int> ran = 0;
  {
    SerialExecutor executor;
    executor.post([] { throw std::runtime_error("boom"); });
    executor.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 1);
}

TEST(SerialExecutorTest, DropsTasksPostedAfterShutdown) {
  std::atomic<int> ran = 0;
  SerialExecutor executor;
  executor.shutdown();
  executor.post([&] { ++ran; });
  EXPECT_EQ(ran, 0);
}

TEST(SerialExecutorTest, CanBeDestroyedFromItsOwnTask) {
  auto executor = std::make_shared<SerialExecutor>();
  std::promise<bool> inside;
  executor->post([&inside, owner = executor]() mutable {
    bool in = owner->in_executor();
    owner.reset();  // not the last owner yet
    inside.set_value(in);
  });
  EXPECT_TRUE(inside.get_future().get());
  std::promise<void> done;
  auto* raw = new std::shared_ptr<SerialExecutor>(std::move(executor));
  (*raw)->post([raw, &done] {
    delete raw;  // last owner: destructor runs on the executor's own thread
    done.set_value();
  });
  done.get_future().wait();
}

TEST(ExecutorPoolTest, DefaultThreadCountIsClamped) {
  size_t count = ExecutorPool::default_thread_count();
  EXPECT_GE(count, ExecutorPool::THREADS_MIN);
  EXPECT_LE(count, ExecutorPool::THREADS_MAX);
}

// Many executors on a few threads, fed from several threads at once: each executor runs its
// tasks one at a time and, per posting thread, in the order they were posted.
TEST(ExecutorPoolTest, ExecutorsKeepTheirOrderWhileSharingThreads) {
  constexpr int kExecutors = 40;
  constexpr int kPosters = 4;
  constexpr int kTasksPerPoster = 300;
  struct Seen {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::vector<int>> by_poster = std::vector<std::vector<int>>(kPosters);
  };
  std::vector<Seen> seen(kExecutors);  // by_poster: touched by the executor's tasks only
  {
    ExecutorPool pool(4);
    std::vector<std::unique_ptr<SerialExecutor>> executors;
    for (int e = 0; e < kExecutors; ++e) executors.push_back(std::make_unique<SerialExecutor>(pool));
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kTasksPerPoster; ++i) {
          for (int e = 0; e < kExecutors; ++e) {
            executors[e]->post([&seen, e, p, i] {
              Seen& s = seen[e];
              if (s.running.fetch_add(1) != 0) s.overlapped = true;
              s.by_poster[p].push_back(i);
              s.running.fetch_sub(1);
            });
          }
        }
      });
    }
    for (auto& poster : posters) poster.join();
  }  // the executors wait for their queues, then the pool ends its threads
  for (int e = 0; e < kExecutors; ++e) {
    EXPECT_FALSE(seen[e].overlapped) << e;
    for (int p = 0; p < kPosters; ++p) {
      ASSERT_EQ(seen[e].by_poster[p].size(), static_cast<size_t>(kTasksPerPoster));
      for (int i = 0; i < kTasksPerPoster; ++i) ASSERT_EQ(seen[e].by_poster[p][i], i);
    }
  }
}

// Unordered tasks run side by side on the pool's threads; wait_idle() returns only once
// they ran, and what they posted in turn as well; a throwing one stops nothing.
TEST(ExecutorPoolTest, PostedTasksRunAnywhereAndWaitIdleWaitsForAllOfThem) {
  ExecutorPool pool(4);
  std::atomic<int> ran{0};
  std::promise<void> all_started;
  std::shared_future<void> started = all_started.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&, started] {
      // Four at once: none of them can finish until all four run on threads of their own.
      if (++waiting == 4) all_started.set_value();
      started.wait();
      pool.post([&ran] { ++ran; });
      ++ran;
    });
  }
  pool.post([] { throw std::runtime_error("dropped"); });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 8);
  pool.join();
  pool.post([&ran] { ++ran; });  // after join: dropped
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 8);
}

TEST(ExecutorPoolTest, ThreadsDoNotGrowWithExecutors) {
  ExecutorPool pool(3);
  size_t before = process_threads();
  std::vector<std::shared_ptr<SerialExecutor>> executors;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 500; ++i) {
    executors.push_back(std::make_shared<SerialExecutor>(pool));
    executors.back()->post([&] { ++ran; });
  }
  EXPECT_EQ(process_threads(), before);
  executors.clear();  // each waits for its task
  EXPECT_EQ(ran, 500);
}

TEST(ExecutorPoolTest, JoinRunsWhatIsQueuedAndLaterPostsAreDropped) {
  std::atomic<int> ran = 0;
  ExecutorPool pool(2);
  auto first = std::make_shared<SerialExecutor>(pool);
  auto second = std::make_shared<SerialExecutor>(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first->post([released] { released.wait(); });
  for (int i = 0; i < 100; ++i) first->post([&] { ++ran; });
  // A task that posts more while the pool is being joined: that still runs.
  second->post([&, second] { second->post([&] { ++ran; }); });
  std::thread joiner([&] { pool.join(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran, 101);
  first->post([&] { ++ran; });
  first.reset();  // does not wait for a task nothing will run
  EXPECT_EQ(ran, 101);
}

TEST(ExecutorPoolTest, AnExecutorOnAPoolCanBeDestroyedFromItsOwnTask) {
  ExecutorPool pool(2);
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::promise<bool> done;
  std::atomic<int> later = 0;
  auto* owner = new std::shared_ptr<SerialExecutor>(std::make_shared<SerialExecutor>(pool));
  SerialExecutor* executor = owner->get();  // alive until the gate opens
  executor->post([gate] { gate.wait(); });
  executor->post([owner, &done] {
    bool inside = (*owner)->in_executor();
    delete owner;  // the last owner: the executor is destroyed inside its own task
    done.set_value(inside);
  });
  executor->post([&later] { ++later; });  // queued behind: still runs
  open_gate.set_value();
  EXPECT_TRUE(done.get_future().get());
  pool.join();
  EXPECT_EQ(later, 1);
}

TEST(ExecutorPoolTest, JoinFromInsideATaskLeavesThatThreadToEnd) {
  auto pool = std::make_unique<ExecutorPool>(2);
  auto executor = std::make_shared<SerialExecutor>(*pool);
  std::promise<void> done;
  executor->post([&] {
    EXPECT_TRUE(pool->in_pool());
    pool.reset();  // joins the other thread, detaches this one
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_FALSE(pool);
}

}  // namespace
}  // namespace rns
