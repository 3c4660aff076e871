// Test support: counting the threads of this process.
#ifndef RNS_TESTING_THREADS_H_
#define RNS_TESTING_THREADS_H_

#include <cstddef>
#include <filesystem>

namespace rns::testing {

// Threads of this process, as the kernel lists them in /proc/self/task.
inline size_t process_threads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

}  // namespace rns::testing

#endif  // RNS_TESTING_THREADS_H_
