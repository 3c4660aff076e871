#include "rns/executor.h"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <utility>

namespace rns {

namespace {

// What the calling thread is running: set on pool threads only.
thread_local const void* t_core = nullptr;    // the pool the thread belongs to
thread_local const void* t_strand = nullptr;  // the executor whose task runs now
// Set when a task joined its own pool: its batch no longer counts as running.
thread_local bool t_left_running = false;

}  // namespace

// --- ExecutorPool ---

size_t ExecutorPool::default_thread_count() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), THREADS_MIN, THREADS_MAX);
}

ExecutorPool::ExecutorPool(size_t threads)
    : _core(std::make_shared<Core>()), _thread_count(threads) {
  assert(threads >= 1);
  MutexLock lock(_join_mutex);
  try {
    for (size_t i = 0; i < threads; ++i) {
      _threads.emplace_back([core = _core] { work(core); });
    }
  } catch (...) {
    {
      MutexLock core_lock(_core->mutex);
      _core->stopping = true;
      wake_all(*_core);
    }
    for (std::thread& thread : _threads) thread.join();
    throw;
  }
}

ExecutorPool::~ExecutorPool() { join(); }

void ExecutorPool::join() {
  MutexLock lock(_join_mutex);
  {
    MutexLock core_lock(_core->mutex);
    _core->stopping = true;
    if (in_pool() && !t_left_running) {
      // The other threads wait for running batches to end before they do; this one ends
      // only after its task returns, so it stops counting.
      t_left_running = true;
      --_core->running;
    }
    wake_all(*_core);
  }
  for (std::thread& thread : _threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // joining from inside a task: this thread ends when it is done
    } else {
      thread.join();
    }
  }
  _threads.clear();
}

bool ExecutorPool::in_pool() const { return t_core == _core.get(); }

void ExecutorPool::post(std::function<void()> task) {
  // A strand of its own: nothing queues behind it.
  auto strand = std::make_shared<Strand>();
  {
    MutexLock lock(strand->mutex);
    strand->queue.push_back(std::move(task));
    strand->scheduled = true;
  }
  schedule(*_core, std::move(strand));
}

void ExecutorPool::wait_idle() {
  MutexLock lock(_core->mutex);
  _core->quiet.wait(_core->mutex, [&]() REQUIRES(_core->mutex) {
    return _core->closed || (_core->ready.empty() && _core->running == 0);
  });
}

void ExecutorPool::wake_one(Core& core) {
  if (core.idle.empty()) return;
  Idler* idler = core.idle.back();
  core.idle.pop_back();
  idler->wake.notify_one();
}

void ExecutorPool::wake_all(Core& core) {
  while (!core.idle.empty()) wake_one(core);
}

bool ExecutorPool::schedule(Core& core, std::shared_ptr<Strand> strand) {
  MutexLock lock(core.mutex);
  if (core.closed) return false;
  core.ready.push_back(std::move(strand));
  wake_one(core);
  return true;
}

void ExecutorPool::work(const std::shared_ptr<Core>& core) {
  t_core = core.get();
  Idler self;
  MutexLock lock(core->mutex);
  for (;;) {
    while (core->ready.empty() && !(core->stopping && core->running == 0)) {
      core->idle.push_back(&self);
      // Woken means taken out of the idle list by wake_one().
      self.wake.wait(core->mutex, [&]() REQUIRES(core->mutex) {
        return std::find(core->idle.begin(), core->idle.end(), &self) == core->idle.end();
      });
    }
    if (core->ready.empty()) {
      // Stopping, nothing queued and no batch running that could queue more: done. Later
      // posts are refused rather than left for threads that are gone.
      core->closed = true;
      wake_all(*core);
      core->quiet.notify_all();
      return;
    }
    std::shared_ptr<Strand> strand = std::move(core->ready.front());
    core->ready.pop_front();
    ++core->running;
    lock.unlock();
    run_batch(core, strand);
    strand.reset();
    lock.lock();
    if (t_left_running) {
      t_left_running = false;  // already uncounted by join()
    } else {
      --core->running;
    }
    if (core->running == 0 && core->ready.empty()) core->quiet.notify_all();
    if (core->stopping && core->running == 0) wake_all(*core);  // the idle ones may end now
  }
}

void ExecutorPool::run_batch(const std::shared_ptr<Core>& core,
                             const std::shared_ptr<Strand>& strand) {
  t_strand = strand.get();
  for (;;) {
    for (size_t done = 0; done < BATCH; ++done) {
      std::function<void()> task;
      {
        MutexLock lock(strand->mutex);
        if (strand->queue.empty()) {
          strand->scheduled = false;
          strand->idle.notify_all();
          t_strand = nullptr;
          return;
        }
        task = std::move(strand->queue.front());
        strand->queue.pop_front();
      }
      try {
        task();
      } catch (...) {
        // One callback's failure must not cancel the link's later callbacks.
      }
      // Released here, inside the executor: what the task held (possibly the executor's last
      // owner) goes away on this thread.
      task = nullptr;
    }
    // More may be queued. When other executors wait, go to the back of the line, so that one
    // busy link does not starve them; otherwise carry on here rather than hand over to
    // another thread.
    MutexLock lock(core->mutex);
    if (core->ready.empty()) continue;
    core->ready.push_back(strand);  // still `scheduled`: nobody else queues it
    wake_one(*core);
    t_strand = nullptr;
    return;
  }
}

// --- SerialExecutor ---

SerialExecutor::SerialExecutor(ExecutorPool& pool)
    : _core(pool._core), _strand(std::make_shared<Strand>()) {}

SerialExecutor::SerialExecutor()
    : _own_pool(std::make_unique<ExecutorPool>(1)),
      _core(_own_pool->_core),
      _strand(std::make_shared<Strand>()) {}

SerialExecutor::~SerialExecutor() {
  shutdown();
  // On a thread of the pool, waiting could hold up the very thread that would run the rest
  // (or be that task itself): the queue lives on in the pool and still runs.
  if (t_core == _core.get()) return;
  MutexLock lock(_strand->mutex);
  _strand->idle.wait(_strand->mutex, [&]() REQUIRES(_strand->mutex) { return !_strand->scheduled; });
}

void SerialExecutor::post(std::function<void()> task) {
  // Once the task is queued it may run and destroy this executor: from then on only these
  // local references are used.
  std::shared_ptr<Strand> strand = _strand;
  std::shared_ptr<ExecutorPool::Core> core = _core;
  {
    MutexLock lock(strand->mutex);
    if (strand->stopping) return;
    strand->queue.push_back(std::move(task));
    if (strand->scheduled) return;  // the batch running or queued takes it
    strand->scheduled = true;
  }
  if (ExecutorPool::schedule(*core, strand)) return;
  // The pool's threads are gone: nothing will ever run these.
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(strand->mutex);
    dropped.swap(strand->queue);
    strand->scheduled = false;
  }
  strand->idle.notify_all();
}

void SerialExecutor::shutdown() {
  MutexLock lock(_strand->mutex);
  _strand->stopping = true;
}

bool SerialExecutor::in_executor() const { return t_strand == _strand.get(); }

}  // namespace rns
