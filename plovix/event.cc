#include "plovix/event.h"

#include <chrono>

namespace plovix {

void Event::set() {
  {
    rns::MutexLock lock(_mutex);
    _flag.store(true, std::memory_order_release);
    _sets.fetch_add(1, std::memory_order_release);
  }
  _changed.notify_all();
}

void Event::clear() {
  rns::MutexLock lock(_mutex);
  _flag.store(false, std::memory_order_release);
}

bool Event::is_set() const { return _flag.load(std::memory_order_acquire); }

bool Event::wait(std::optional<double> timeout) {
  // A set() that happens after this point releases the wait, even if a clear() follows it.
  const std::uint64_t sets = _sets.load(std::memory_order_acquire);
  auto woken = [&] {
    return _flag.load(std::memory_order_acquire) ||
           _sets.load(std::memory_order_acquire) != sets;
  };
  if (woken()) return true;
  if (timeout && *timeout <= 0) return false;
  rns::MutexLock lock(_mutex);
  if (!timeout) {
    _changed.wait(_mutex, woken);
    return true;
  }
  // Clamp very long timeouts so that the deadline cannot overflow the clock's range.
  const double seconds = *timeout < 1e9 ? *timeout : 1e9;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  return _changed.wait_until(_mutex, deadline, woken);
}

}  // namespace plovix
