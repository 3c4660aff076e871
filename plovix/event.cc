#include "plovix/event.h"

#include <chrono>

namespace plovix {

void Event::set() {
  {
    std::scoped_lock lock(_mutex);
    _flag = true;
    ++_sets;
  }
  _changed.notify_all();
}

void Event::clear() {
  std::scoped_lock lock(_mutex);
  _flag = false;
}

bool Event::is_set() const {
  std::scoped_lock lock(_mutex);
  return _flag;
}

bool Event::wait(std::optional<double> timeout) {
  std::unique_lock lock(_mutex);
  if (_flag) return true;
  const std::uint64_t sets = _sets;
  auto woken = [&] { return _flag || _sets != sets; };
  if (!timeout) {
    _changed.wait(lock, woken);
    return true;
  }
  if (*timeout <= 0) return false;
  // Clamp very long timeouts so that the deadline cannot overflow the clock's range.
  const double seconds = *timeout < 1e9 ? *timeout : 1e9;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  return _changed.wait_until(lock, deadline, woken);
}

}  // namespace plovix
