// Test support: bounded waits on std::future, for tests of blocking calls run on a helper thread.
#ifndef PLOVIX_TESTING_FUTURES_H_
#define PLOVIX_TESTING_FUTURES_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace plovix {

// True when `f` is still running after a short grace period (it is blocked).
template <class T>
bool blocked(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

// Waits, bounded, for `f` to finish and returns its value.
template <class T>
T finish(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();  // a hang would otherwise stall the whole run
  }
  return f.get();
}

// Waits, bounded by `limit`, until `condition()` holds; returns whether it did.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace plovix

#endif  // PLOVIX_TESTING_FUTURES_H_
