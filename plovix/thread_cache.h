// A cache of threads for work that needs a thread of its own.
//
// Starting and joining a thread costs more than a small request takes to serve, so a thread
// that finished its task waits a while for the next one instead of ending. Each task still
// gets a thread to itself for as long as it runs: a task may block for as long as it likes,
// and the cache never makes a task wait for another one to finish. What it bounds is what it
// keeps: at most `max_idle` threads wait for work, each for at most `idle_timeout` seconds.
//
//   detail::ThreadCache threads("http-request");
//   threads.run([] { serve_one_request(); });  // on an idle thread, else a new one
//
// Thread safety: run() and the accessors may be called from any thread, tasks included; the
// destructor must not run concurrently with a run() from outside the cache's own tasks.
#ifndef PLOVIX_THREAD_CACHE_H_
#define PLOVIX_THREAD_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "rns/mutex.h"
#include "rns/thread_annotations.h"

namespace plovix::detail {

class ThreadCache {
 public:
  // The default bound of threads kept waiting for work: enough for the bursts of a busy
  // server; a burst beyond it starts threads again.
  static constexpr std::size_t kMaxIdleThreads = 64;
  // The default time, in seconds, an idle thread waits for work before it ends.
  static constexpr double kIdleTimeout = 20.0;

  // Starts no thread. Threads are named `thread_name` (at most 15 characters, as the kernel
  // keeps them). REQUIRES: idle_timeout >= 0.
  explicit ThreadCache(std::string thread_name, std::size_t max_idle = kMaxIdleThreads,
                       double idle_timeout = kIdleTimeout);
  // Ends the idle threads at once, waits for every task handed over (tasks still running
  // finish, tasks not yet picked up run), then joins every thread: none outlives the cache.
  ~ThreadCache();

  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Runs `task` on an idle thread if one waits, else on a new thread. A thread that cannot be
  // started throws std::system_error, and `task` is neither run nor kept. A task that throws
  // has its error reported on standard error; its thread goes on serving. What the task holds
  // is released when it returns, before its thread waits for the next one.
  void run(std::function<void()> task) EXCLUDES(_mutex);

  // Threads alive: running a task or waiting for one (a thread on its way out not counted).
  std::size_t thread_count() const EXCLUDES(_mutex);
  // Threads waiting for a task, not counting one a task was just handed to.
  std::size_t idle_count() const EXCLUDES(_mutex);
  // Threads started since construction.
  std::uint64_t threads_started() const EXCLUDES(_mutex);

 private:
  // The body of every thread: runs `task`, then the tasks handed to it while it waits idle,
  // until the idle time runs out, the idle bound is reached or the cache is destroyed.
  void serve(std::function<void()> task, std::list<std::thread>::iterator self)
      EXCLUDES(_mutex);
  // Waits idle for a task handed over by run(); an empty function means the thread ends.
  std::function<void()> next_task() REQUIRES(_mutex);
  // Moves the threads that have ended out, for the caller to join without the lock.
  std::list<std::thread> take_ended() REQUIRES(_mutex);

  // Constant after construction.
  const std::string _thread_name;
  const std::size_t _max_idle;
  const double _idle_timeout;

  mutable rns::Mutex _mutex;  // guards the fields below
  rns::CondVar _work;         // signalled when a task is handed over or the cache is destroyed
  rns::CondVar _thread_ended;  // signalled when a thread leaves _running during destruction
  // Tasks handed to idle threads and not picked up yet; never more than the threads waiting.
  std::deque<std::function<void()>> _handed GUARDED_BY(_mutex);
  // Threads waiting for a task and not promised one of _handed: those run() may still use.
  std::size_t _idle GUARDED_BY(_mutex) = 0;
  // Every thread alive; a thread moves itself to _ended as its last step.
  std::list<std::thread> _running GUARDED_BY(_mutex);
  std::list<std::thread> _ended GUARDED_BY(_mutex);  // not joined yet
  std::uint64_t _started GUARDED_BY(_mutex) = 0;
  bool _stopping GUARDED_BY(_mutex) = false;  // the destructor has begun
};

// How a thread with no caller to hand an error to reports it: "Exception in thread <thread>:
// <text>" on standard error.
void report_thread_error(const std::string& thread, std::exception_ptr error);

}  // namespace plovix::detail

#endif  // PLOVIX_THREAD_CACHE_H_
