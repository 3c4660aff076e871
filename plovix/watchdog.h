// Watchdog: one thread that runs actions at their deadlines, for the time-outs of the server
// and the client (a request head that never completes, a response that stops arriving).
//
// The thread sleeps until the earliest deadline (a condition variable's wait_until, woken when
// an earlier deadline is scheduled), so waiting costs nothing and the number of pending
// deadlines costs no threads. The thread starts with the first schedule().
//
//   plovix::Watchdog watchdog;
//   auto id = watchdog.schedule(plovix::Watchdog::after(0.3), [stream] { stream->close(); });
//   ...
//   watchdog.cancel(id);  // the head came in time
//
// Thread safety: every member may be called from any thread, also from inside an action.
// Actions run on the watchdog's thread, one at a time, with no lock held; an action should be
// short (it holds back the later deadlines) and must not throw (that ends the program).
#ifndef PLOVIX_WATCHDOG_H_
#define PLOVIX_WATCHDOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace plovix {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  Watchdog() = default;
  // Drops the pending actions unrun and joins the thread (waiting for an action in progress).
  // REQUIRES: not called from inside an action.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The time `seconds` from now (at most about a century, so that a huge time-out means none).
  static Clock::time_point after(double seconds);

  // Runs `action` once at `deadline` (at once when it has passed) unless cancelled first.
  // Returns the id that cancel() takes; ids are never 0 and never reused.
  Id schedule(Clock::time_point deadline, std::function<void()> action) EXCLUDES(_mutex);

  // Removes the action of `id`; true when it was still pending (it will not run), false when
  // it has run or is running, or the id is unknown (0 included).
  bool cancel(Id id) EXCLUDES(_mutex);

  // Actions scheduled and neither run nor cancelled.
  std::size_t pending() const EXCLUDES(_mutex);

 private:
  void run() EXCLUDES(_mutex);  // the thread

  mutable rns::Mutex _mutex;  // guards the fields below
  rns::CondVar _changed;      // signalled by an earlier deadline, or stopping
  // Pending actions by (deadline, id): the first entry is the next one due.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> _due GUARDED_BY(_mutex);
  std::map<Id, Clock::time_point> _deadlines GUARDED_BY(_mutex);
  Id _next_id GUARDED_BY(_mutex) = 1;
  bool _stopping GUARDED_BY(_mutex) = false;
  std::thread _thread GUARDED_BY(_mutex);  // started by the first schedule()
};

}  // namespace plovix

#endif  // PLOVIX_WATCHDOG_H_
