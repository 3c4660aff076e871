#include "plovix/watchdog.h"

#include <algorithm>

namespace plovix {

Watchdog::~Watchdog() {
  std::thread thread;
  {
    rns::MutexLock lock(_mutex);
    _stopping = true;
    _due.clear();
    _deadlines.clear();
    thread = std::move(_thread);
  }
  _changed.notify_all();
  if (thread.joinable()) thread.join();
}

Watchdog::Clock::time_point Watchdog::after(double seconds) {
  constexpr double kCentury = 100.0 * 365 * 24 * 3600;
  const double bounded = std::clamp(seconds, 0.0, kCentury);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(bounded));
}

Watchdog::Id Watchdog::schedule(Clock::time_point deadline, std::function<void()> action) {
  bool earliest;
  Id id;
  {
    rns::MutexLock lock(_mutex);
    id = _next_id++;
    auto [it, inserted] = _due.emplace(std::pair(deadline, id), std::move(action));
    _deadlines.emplace(id, deadline);
    earliest = it == _due.begin();
    if (!_thread.joinable() && !_stopping) _thread = std::thread([this] { run(); });
  }
  if (earliest) _changed.notify_all();
  return id;
}

bool Watchdog::cancel(Id id) {
  rns::MutexLock lock(_mutex);
  auto found = _deadlines.find(id);
  if (found == _deadlines.end()) return false;
  _due.erase(std::pair(found->second, id));
  _deadlines.erase(found);
  return true;  // a later deadline needs no wake-up: the thread re-checks when it wakes
}

std::size_t Watchdog::pending() const {
  rns::MutexLock lock(_mutex);
  return _due.size();
}

void Watchdog::run() {
  rns::MutexLock lock(_mutex);
  while (!_stopping) {
    if (_due.empty()) {
      _changed.wait(_mutex);  // the loop re-checks: stopping, or an action to wait for
      continue;
    }
    const Clock::time_point next = _due.begin()->first.first;
    if (Clock::now() < next) {
      // Woken early by an earlier deadline, a cancel or stopping: look again.
      _changed.wait_until(_mutex, next);
      continue;
    }
    auto entry = _due.extract(_due.begin());
    _deadlines.erase(entry.key().second);
    lock.unlock();
    entry.mapped()();  // no lock held: the action may schedule or cancel
    lock.lock();
  }
}

}  // namespace plovix
