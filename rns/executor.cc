#include "rns/executor.h"

#include <utility>

namespace rns {

SerialExecutor::SerialExecutor()
    : _state(std::make_shared<State>()), _thread([state = _state] { run(state); }) {}

SerialExecutor::~SerialExecutor() {
  shutdown();
  if (in_executor()) {
    // The last owner let go inside one of our own tasks: a thread cannot join itself. It
    // keeps the shared state alive, drains the queue and ends on its own.
    _thread.detach();
  } else {
    _thread.join();
  }
}

void SerialExecutor::post(std::function<void()> task) {
  // Once the task is queued it may run and destroy this executor (its last owner let go
  // inside it): from then on only the local reference to the state is used.
  std::shared_ptr<State> state = _state;
  {
    std::scoped_lock lock(state->mutex);
    if (state->stopping) return;
    state->queue.push_back(std::move(task));
  }
  state->wake.notify_one();
}

void SerialExecutor::shutdown() {
  {
    std::scoped_lock lock(_state->mutex);
    _state->stopping = true;
  }
  _state->wake.notify_one();
}

bool SerialExecutor::in_executor() const { return std::this_thread::get_id() == _thread.get_id(); }

void SerialExecutor::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;  // stopping and drained
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      // One callback's failure must not cancel the link's later callbacks.
    }
  }
}

}  // namespace rns
