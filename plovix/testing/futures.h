// Test support: bounded waits on std::future, for tests of blocking calls run on a helper thread.
#ifndef PLOVIX_TESTING_FUTURES_H_
#define PLOVIX_TESTING_FUTURES_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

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

}  // namespace plovix

#endif  // PLOVIX_TESTING_FUTURES_H_
