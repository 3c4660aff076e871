#include "plovix/async.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plovix {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// --- Interruption -----------------------------------------------------------------------
// The SIGINT handler and interrupt_main() only touch these two lock-free atomics and call
// write(2): async-signal-safe. They may run on any thread; the pipe wakes the main thread's
// loop wherever it waits. The pipe is made by the first loop on the main thread and never
// closed, so that a late writer can never hit a file descriptor reused for something else.
std::atomic<bool> g_interrupt{false};
std::atomic<int> g_wakeup_fd{-1};  // write end; set once
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void request_interrupt() noexcept {
  int saved_errno = errno;
  g_interrupt.store(true);
  int fd = g_wakeup_fd.load();
  if (fd >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already wakes the loop
  }
  errno = saved_errno;
}

extern "C" void on_sigint(int) { request_interrupt(); }

bool on_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

// The read end of the wake-up pipe. REQUIRES: called on the main thread.
int wakeup_read_fd() {
  static const int read_fd = [] {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw std::runtime_error("event loop: cannot create its wake-up pipe");
    }
    g_wakeup_fd.store(fds[1]);
    return fds[0];
  }();
  return read_fd;
}

thread_local EventLoop* t_loop = nullptr;

// Hand-overs since the loop last resumed a coroutine on this thread: without tail calls each
// one is a stack frame.
constexpr int kMaxHops = 64;
thread_local int t_hops = 0;

}  // namespace

// A single-threaded loop: a FIFO of ready waiters and a queue of timed ones ordered by
// (deadline, arrival). Everything here runs on the loop's own thread, except
// request_interrupt().
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until `main` is done. Returns whether an interruption is still undelivered.
  bool run(std::coroutine_handle<> main);

  // Queues `w` to resume after `seconds`; 0 (or less, or NaN) means through the ready queue.
  // Returns false, with w.error set, when an interruption is pending: resume at once.
  bool suspend(Waiter& w, double seconds);
  // Queues `w` in the ready queue.
  void enqueue(Waiter& w);
  // Takes `w` out of whichever queue holds it.
  void remove(Waiter& w) noexcept;

 private:
  void make_ready(Waiter& w);
  void take_signals();
  void deliver_interrupt();
  void wait_for_timer();
  void drain_wakeup_pipe() noexcept;

  // Constant after construction.
  bool _interruptible = false;  // the main thread's loop: takes interruptions
  bool _owns_sigint = false;    // installed the SIGINT handler (restored on destruction)
  int _wakeup_fd = -1;          // read end of the wake-up pipe, when interruptible
  struct sigaction _previous {};

  // Touched only on the loop's thread.
  std::deque<Waiter*> _ready;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Waiter*> _timers;
  std::uint64_t _next_seq = 0;
  bool _interrupt_pending = false;
  Waiter _main;
};

EventLoop::EventLoop() {
  if (!on_main_thread()) return;
  _wakeup_fd = wakeup_read_fd();
  _interruptible = true;
  g_interrupt.store(false);  // what came while no loop ran is void
  drain_wakeup_pipe();
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      (current.sa_flags & SA_SIGINFO)) {
    return;  // someone else owns SIGINT (or ignores it): leave it alone
  }
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  _owns_sigint = ::sigaction(SIGINT, &action, &_previous) == 0;
}

EventLoop::~EventLoop() {
  // A loop left by an exception may still hold waiters whose frames outlive it.
  auto detach = [](Waiter* w) {
    w->loop = nullptr;
    w->where = Waiter::Where::kNone;
  };
  for (Waiter* w : _ready) detach(w);
  for (auto& entry : _timers) detach(entry.second);
  if (_owns_sigint) ::sigaction(SIGINT, &_previous, nullptr);
}

bool EventLoop::run(std::coroutine_handle<> main) {
  _main.handle = main;
  make_ready(_main);
  while (!main.done()) {
    take_signals();
    deliver_interrupt();
    if (!_ready.empty()) {
      Waiter* w = _ready.front();
      _ready.pop_front();
      w->where = Waiter::Where::kNone;
      t_hops = 0;
      w->handle.resume();  // coroutines keep their exceptions: resume() does not throw
      continue;
    }
    if (_timers.empty()) {
      throw std::logic_error("event loop stalled: the main task waits for nothing it can resume");
    }
    wait_for_timer();
    // Every timer now due becomes ready, in deadline order.
    Clock::time_point now = Clock::now();
    while (!_timers.empty() && _timers.begin()->first.first <= now) {
      Waiter* w = _timers.begin()->second;
      _timers.erase(_timers.begin());
      w->where = Waiter::Where::kNone;
      make_ready(*w);
    }
  }
  remove(_main);
  take_signals();
  return _interrupt_pending;
}

bool EventLoop::suspend(Waiter& w, double seconds) {
  take_signals();
  if (_interrupt_pending) {
    _interrupt_pending = false;
    w.error = std::make_exception_ptr(KeyboardInterrupt());
    return false;
  }
  w.loop = this;
  if (!(seconds > 0)) {  // also NaN
    make_ready(w);
    return true;
  }
  Clock::time_point deadline = Clock::time_point::max();
  // Durations beyond ~100 years are "forever"; this also keeps the conversion in range.
  if (seconds < 3.0e9) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
  }
  w.where = Waiter::Where::kTimed;
  w.deadline = deadline;
  w.seq = _next_seq++;
  _timers.emplace(std::pair(deadline, w.seq), &w);
  return true;
}

void EventLoop::enqueue(Waiter& w) {
  w.loop = this;
  make_ready(w);
}

void EventLoop::remove(Waiter& w) noexcept {
  if (w.where == Waiter::Where::kTimed) {
    _timers.erase(std::pair(w.deadline, w.seq));
  } else if (w.where == Waiter::Where::kReady) {
    std::erase(_ready, &w);
  }
  w.where = Waiter::Where::kNone;
}

void EventLoop::make_ready(Waiter& w) {
  w.where = Waiter::Where::kReady;
  _ready.push_back(&w);
}

void EventLoop::take_signals() {
  if (!_interruptible) return;
  if (g_interrupt.exchange(false)) {
    _interrupt_pending = true;
    drain_wakeup_pipe();
  }
}

// The one chain of awaits has at most one sleep in the queues; that sleep is the main
// task's current await. (Hand-overs in the ready queue are not awaits that can end early.)
void EventLoop::deliver_interrupt() {
  if (!_interrupt_pending) return;
  Waiter* target = nullptr;
  if (!_timers.empty()) {
    target = _timers.begin()->second;
  } else {
    for (Waiter* w : _ready) {
      if (w->sleep) {
        target = w;
        break;
      }
    }
  }
  if (target == nullptr) return;  // not in a sleep: the next sleep takes it
  _interrupt_pending = false;
  remove(*target);
  target->error = std::make_exception_ptr(KeyboardInterrupt());
  make_ready(*target);
}

void EventLoop::wait_for_timer() {
  Clock::time_point deadline = _timers.begin()->first.first;
  if (!_interruptible) {
    if (deadline == Clock::time_point::max()) {
      throw std::logic_error("event loop stalled: the main task sleeps forever");
    }
    std::this_thread::sleep_until(deadline);
    return;
  }
  // Wait on the wake-up pipe so that a SIGINT handled on any thread ends the wait.
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= deadline || g_interrupt.load()) return;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd fd{_wakeup_fd, POLLIN, 0};
    int n = ::poll(&fd, 1, timeout_ms);
    if (n > 0) {
      drain_wakeup_pipe();
      if (g_interrupt.load()) return;
    }
  }
}

void EventLoop::drain_wakeup_pipe() noexcept {
  char buffer[64];
  while (::read(_wakeup_fd, buffer, sizeof buffer) > 0) {
  }
}

Waiter::~Waiter() {
  if (loop != nullptr && where != Where::kNone) loop->remove(*this);
}

std::coroutine_handle<> transfer(std::coroutine_handle<> target, Waiter& hop) noexcept {
  EventLoop* loop = t_loop;
  if (loop == nullptr || ++t_hops < kMaxHops) return target;
  hop.handle = target;
  loop->enqueue(hop);
  return std::noop_coroutine();
}

bool run_loop(std::coroutine_handle<> main) {
  if (t_loop != nullptr) {
    throw std::runtime_error("asyncio.run() cannot be called from a running event loop");
  }
  EventLoop loop;
  t_loop = &loop;
  struct Reset {
    ~Reset() { t_loop = nullptr; }
  } reset;
  return loop.run(main);
}

}  // namespace detail

bool in_running_loop() noexcept { return detail::t_loop != nullptr; }

void interrupt_main() noexcept { detail::request_interrupt(); }

// --- Generator ----------------------------------------------------------------------------

bool Generator::next() {
  if (done()) return false;
  const std::coroutine_handle<promise_type> handle = _handle.get();
  handle.resume();
  if (std::exception_ptr error = std::exchange(handle.promise().error, {})) {
    std::rethrow_exception(error);
  }
  return !handle.done();
}

// --- AsyncGenerator -----------------------------------------------------------------------

bool AsyncGenerator::NextAwaiter::await_resume() const {
  if (!_handle) return false;
  if (std::exception_ptr error = std::exchange(_handle.promise().error, {})) {
    std::rethrow_exception(error);
  }
  return !_handle.done();
}

// --- sleep --------------------------------------------------------------------------------

bool SleepAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  detail::EventLoop* loop = detail::t_loop;
  if (loop == nullptr) throw std::runtime_error("no running event loop");
  _waiter.handle = awaiting;
  return loop->suspend(_waiter, _seconds);
}

void SleepAwaiter::await_resume() {
  if (_waiter.loop != nullptr) {
    _waiter.loop->remove(_waiter);  // no-op after a normal wake-up
    _waiter.loop = nullptr;
  }
  if (std::exception_ptr error = std::exchange(_waiter.error, {})) {
    std::rethrow_exception(error);
  }
}

}  // namespace plovix
