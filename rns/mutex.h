// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with the lock
// annotations of thread_annotations.h, so that clang's -Wthread-safety checks every
// GUARDED_BY field and REQUIRES function against the locks actually held.
//
// A wrapper because libstdc++ declares std::mutex, std::scoped_lock and std::unique_lock
// without capability attributes: the analysis cannot see them take or release anything. Every
// member is inline and forwards to the standard type, so the wrapper costs nothing at run time.
//
//   class Queue {
//    public:
//     void push(int v) EXCLUDES(_mutex) {
//       {
//         rns::MutexLock lock(_mutex);
//         _items.push_back(v);
//       }
//       _nonempty.notify_one();
//     }
//     int pop() EXCLUDES(_mutex) {
//       rns::MutexLock lock(_mutex);
//       _nonempty.wait(_mutex, [&]() REQUIRES(_mutex) { return !_items.empty(); });
//       int v = _items.front();
//       _items.pop_front();
//       return v;
//     }
//    private:
//     rns::Mutex _mutex;         // guards _items
//     rns::CondVar _nonempty;    // signalled when _items gains an element
//     std::deque<int> _items GUARDED_BY(_mutex);
//   };
//
// Waiting on guarded state. A lambda is analysed as a function of its own, which holds no lock,
// so a predicate that reads guarded fields must say it is called with the lock held:
//   cv.wait(_mutex, [&]() REQUIRES(_mutex) { return _done; });
// The analysis then checks the predicate's body; that the wait calls it with _mutex held is
// CondVar's promise, which the analysis takes on trust. The alternative, which it checks
// entirely, is the loop written out in the caller:
//   while (!_done) cv.wait(_mutex);
// Either way the predicate is re-checked after each wake-up, since wake-ups may be spurious.
//
// Thread safety: Mutex and CondVar are safe to use from any thread, as their std counterparts;
// a MutexLock belongs to the thread that made it.
#ifndef RNS_MUTEX_H_
#define RNS_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "rns/thread_annotations.h"

namespace rns {

class CondVar;

// A non-recursive exclusive lock. Not copyable or movable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { _mutex.lock(); }
  void unlock() RELEASE() { _mutex.unlock(); }
  // True when the lock was free and is now held by the caller.
  bool try_lock() TRY_ACQUIRE(true) { return _mutex.try_lock(); }

 private:
  friend class CondVar;
  std::mutex _mutex;
};

// Holds a Mutex from construction to destruction. Not copyable or movable.
//
// unlock() and lock() let a scope drop the lock for a while, to call user code or do I/O
// without it; the destructor releases the lock only if it is held at that point.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : _mu(mu) { _mu.lock(); }
  ~MutexLock() RELEASE() {
    if (_held) _mu.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // REQUIRES: the lock is held by this holder.
  void unlock() RELEASE() {
    _held = false;
    _mu.unlock();
  }
  // REQUIRES: the lock was released with unlock().
  void lock() ACQUIRE() {
    _mu.lock();
    _held = true;
  }

 private:
  Mutex& _mu;
  bool _held = true;
};

// A condition variable for a Mutex the caller holds. Each wait releases the mutex while it
// blocks and holds it again when it returns, also on time-out and on exception. The predicate
// forms return as std::condition_variable's do: the predicate's last value.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { _cv.notify_one(); }
  void notify_all() noexcept { _cv.notify_all(); }

  // Blocks until notified or woken spuriously.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu._mutex, std::adopt_lock);
    Adopted adopted{lock};
    _cv.wait(lock);
  }

  // Blocks until notified, woken spuriously or deadline passes; std::cv_status::timeout when
  // it returns because the deadline passed.
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu._mutex, std::adopt_lock);
    Adopted adopted{lock};
    return _cv.wait_until(lock, deadline);
  }

  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout);
  }

  // The predicate forms. pred is called with mu held; the analysis cannot follow the call
  // into a caller's lambda, so these bodies are not analysed (callers still must hold mu; see
  // the file comment for how to write a predicate that reads guarded fields).

  // Blocks until pred() is true.
  template <class Predicate>
  void wait(Mutex& mu, Predicate pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(mu);
  }

  // Blocks until pred() is true or deadline passes; returns pred()'s last value.
  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (wait_until(mu, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  // Blocks until pred() is true or timeout has passed; returns pred()'s last value.
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }

 private:
  // Gives the mutex back to its holder when a wait ends, also by exception: the caller owned
  // it before the wait and still owns it after.
  struct Adopted {
    std::unique_lock<std::mutex>& lock;
    ~Adopted() { lock.release(); }
  };

  std::condition_variable _cv;
};

}  // namespace rns

#endif  // RNS_MUTEX_H_
