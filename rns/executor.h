// SerialExecutor: runs posted tasks one at a time, in the order they were posted, on a thread
// of its own.
//
// The stack gives each link one of these for its user callbacks (link established, stream
// ready, link closed), so that a callback which blocks stalls only its own link and never the
// I/O thread.
//
// Thread safety: post() and shutdown() may be called from any thread, also from a task.
#ifndef RNS_EXECUTOR_H_
#define RNS_EXECUTOR_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rns {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs every task already posted, then joins the thread. When called from one of its own
  // tasks the thread is detached instead, after it has drained the queue.
  ~SerialExecutor();

  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues a task. A task that throws is caught and dropped; later tasks still run.
  // Tasks posted after shutdown() are dropped.
  void post(std::function<void()> task);  // EXCLUDES(_state->mutex)

  // Stops accepting tasks; the ones queued still run. Does not wait.
  void shutdown();  // EXCLUDES(_state->mutex)

  // True when called from one of this executor's tasks.
  bool in_executor() const;

 private:
  // Shared with the thread, so that a thread detached by a destructor running inside one of
  // its own tasks still owns what it touches.
  struct State {
    std::mutex mutex;  // guards the queue and the stop flag
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;  // GUARDED_BY(mutex)
    bool stopping = false;                    // GUARDED_BY(mutex)
  };
  static void run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> _state;
  std::thread _thread;  // constant after construction
};

}  // namespace rns

#endif  // RNS_EXECUTOR_H_
