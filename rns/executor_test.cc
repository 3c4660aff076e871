#include "rns/executor.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace rns {
namespace {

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

}  // namespace
}  // namespace rns
