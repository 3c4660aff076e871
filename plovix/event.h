// Event: a manual-reset flag shared between threads.
//
// A thread waits until another one sets the flag. The flag stays set until someone clears it,
// so a set() that happens between a waiter's test and its wait is never lost. A waiter that was
// blocked when set() ran returns true even if the flag is cleared again before it wakes up,
// which is how a host interpreter's threading event behaves.
//
//   plovix::Event ready;
//   std::thread t([&] { ...; ready.set(); });
//   if (!ready.wait(0.5)) { /* timed out */ }
//
// Thread safety: every member may be called from any thread at any time.
#ifndef PLOVIX_EVENT_H_
#define PLOVIX_EVENT_H_

#include <atomic>
#include <cstdint>
#include <optional>

#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace plovix {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter.
  void set() EXCLUDES(_mutex);

  // Clears the flag; later waits block until the next set().
  void clear() EXCLUDES(_mutex);

  // True while the flag is set.
  bool is_set() const;

  // Blocks until the flag is set, or a set() happened while waiting, or `timeout` seconds
  // have passed. No timeout means no limit; a timeout of 0 or less only tests the flag.
  // Returns true when the flag was set, false when the time ran out.
  bool wait(std::optional<double> timeout = std::nullopt) EXCLUDES(_mutex);

  // The event's lock, for the lock-order annotations of its owners (ACQUIRED_BEFORE); never to
  // be taken outside this class.
  rns::Mutex& mutex() RETURN_CAPABILITY(_mutex) { return _mutex; }

 private:
  // Orders each change of the flags below with the waits: a waiter tests them and goes to
  // sleep on _changed under this lock, so a set() between its test and its sleep is not lost.
  rns::Mutex _mutex;
  rns::CondVar _changed;  // signalled by set()
  // Written under _mutex; atomic so that is_set() and a wait on a set flag need no lock.
  std::atomic<bool> _flag{false};
  std::atomic<std::uint64_t> _sets{0};  // number of set() calls so far
};

}  // namespace plovix

#endif  // PLOVIX_EVENT_H_
