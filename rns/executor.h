// ExecutorPool and SerialExecutor: ordered task queues that share a small, fixed set of threads.
//
// The stack gives each link one SerialExecutor for its user callbacks (link established,
// stream ready, link closed) and for channel delivery, so that a link's events run one at a
// time and in order, never on the I/O thread. The executors of one Transport all run on that
// Transport's ExecutorPool (about one thread per CPU), so threads do not grow with the number
// of links:
//
//   rns::ExecutorPool pool;                       // default_thread_count() threads
//   auto executor = std::make_shared<rns::SerialExecutor>(pool);
//   executor->post([] { /* runs after every task posted to this executor before it */ });
//   ...
//   pool.join();                                  // runs what is queued, then ends the threads
//
// Since executors share the threads, a task must not block for long: while it waits, one of
// the pool's threads waits with it, and when every thread of the pool is waiting, no other
// link's callbacks run.
//
// Thread safety: every method of both classes may be called from any thread, also from a task.
#ifndef RNS_EXECUTOR_H_
#define RNS_EXECUTOR_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rns/mutex.h"

namespace rns {

class SerialExecutor;

// A fixed set of threads that run the tasks of many SerialExecutors.
class ExecutorPool {
 public:
  static constexpr size_t THREADS_MIN = 2;
  static constexpr size_t THREADS_MAX = 16;
  // Tasks one executor runs in a row before the thread turns to the next executor waiting.
  static constexpr size_t BATCH = 16;

  // std::thread::hardware_concurrency(), clamped to [THREADS_MIN, THREADS_MAX].
  static size_t default_thread_count();

  // Starts `threads` threads. Throws std::system_error when a thread cannot be started (none
  // is left running then). REQUIRES: threads >= 1.
  explicit ExecutorPool(size_t threads = default_thread_count());
  // Calls join().
  ~ExecutorPool();

  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  // Runs every task queued on the pool's executors, including those posted meanwhile, then
  // ends and joins the threads. Tasks posted after that are dropped. Waits as long as a task
  // runs. Idempotent. Called from one of the pool's own tasks, that thread is left to finish
  // its task and end on its own (a thread cannot join itself).
  void join() EXCLUDES(_join_mutex, _core->mutex);

  size_t thread_count() const { return _thread_count; }

  // Runs `task` on one of the pool's threads, in no particular order with other tasks: for
  // work that needs no ordering (a link request's key exchange, say). A task that throws is
  // caught and dropped. Dropped once the pool was joined.
  void post(std::function<void()> task) EXCLUDES(_core->mutex);

  // Blocks until no task is queued or running (for tests that must see a posted task's effect
  // before they look; tasks posted meanwhile are waited for as well).
  void wait_idle() EXCLUDES(_core->mutex);

  // True when called from one of this pool's threads.
  bool in_pool() const;

 private:
  friend class SerialExecutor;
  // The queue of one SerialExecutor. Shared by the executor, the pool's ready queue and the
  // thread running it, so that an executor destroyed by one of its own tasks leaves its queue
  // intact until it ran empty.
  struct Strand {
    Mutex mutex;   // guards the fields below
    CondVar idle;  // signalled when `scheduled` falls
    std::deque<std::function<void()>> queue GUARDED_BY(mutex);
    bool scheduled GUARDED_BY(mutex) = false;  // in the ready queue or in a batch
    bool stopping GUARDED_BY(mutex) = false;
  };
  // A thread with nothing to do, waiting to be handed work: it is handed work (or told to
  // end) by being taken out of Core::idle, and then signalled.
  struct Idler {
    CondVar wake;
  };
  // Shared with the threads, so that a thread left to end on its own still owns what it
  // touches.
  struct Core {
    Mutex mutex;  // guards the fields below
    std::deque<std::shared_ptr<Strand>> ready GUARDED_BY(mutex);  // executors with tasks
    // Idle threads, the one idle for the shortest time last: work goes to it, as its cache
    // and CPU are still warm.
    std::vector<Idler*> idle GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;  // join() was called
    bool closed GUARDED_BY(mutex) = false;    // threads are ending
    size_t running GUARDED_BY(mutex) = 0;     // threads inside a batch
    CondVar quiet;  // signalled when nothing is ready and nothing runs (wait_idle)
  };

  // Queues `strand` for a thread; false once the threads are ending (nothing would run it).
  static bool schedule(Core& core, std::shared_ptr<Strand> strand) EXCLUDES(core.mutex);

  static void work(const std::shared_ptr<Core>& core) EXCLUDES(core->mutex);
  static void wake_one(Core& core) REQUIRES(core.mutex);
  static void wake_all(Core& core) REQUIRES(core.mutex);
  static void run_batch(const std::shared_ptr<Core>& core, const std::shared_ptr<Strand>& strand)
      EXCLUDES(core->mutex);

  const std::shared_ptr<Core> _core;
  const size_t _thread_count;
  Mutex _join_mutex;  // serialises join()
  std::vector<std::thread> _threads GUARDED_BY(_join_mutex);
};

// Runs posted tasks one at a time, in the order they were posted, on the threads of an
// ExecutorPool (or on a thread of its own when built without one).
class SerialExecutor {
 public:
  // On `pool`'s threads. The pool must outlive the executor's use (posts after pool.join()
  // are dropped), not the executor object itself.
  explicit SerialExecutor(ExecutorPool& pool);
  // On a pool of one thread owned by this executor.
  SerialExecutor();
  // Stops accepting tasks and waits until every task already posted has run, except when
  // called from a thread of the executor's pool: the queued tasks then still run, later.
  ~SerialExecutor();

  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues a task: it runs after every task posted before it, never at the same time as
  // another task of this executor. A task that throws is caught and dropped; later tasks still
  // run. Tasks posted after shutdown(), or once the pool was joined, are dropped.
  void post(std::function<void()> task) EXCLUDES(_strand->mutex);

  // Stops accepting tasks; the ones queued still run. Does not wait.
  void shutdown() EXCLUDES(_strand->mutex);

  // True when called from one of this executor's tasks.
  bool in_executor() const;

 private:
  using Strand = ExecutorPool::Strand;

  std::unique_ptr<ExecutorPool> _own_pool;  // set by the default constructor only
  const std::shared_ptr<ExecutorPool::Core> _core;
  const std::shared_ptr<Strand> _strand;
};

}  // namespace rns

#endif  // RNS_EXECUTOR_H_
