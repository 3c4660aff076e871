// Coroutines and the event loop they run on.
//
//   Task<T>         an asynchronous operation: lazy (nothing runs until it is awaited or given
//                   to run()), awaited once, its result or exception handed to the awaiter.
//   Generator       a synchronous generator: co_yield any value; the values are discarded,
//                   only the stepping counts (handlers yield to mark progress, not data).
//   AsyncGenerator  the same, but it may co_await inside; it is stepped with co_await next().
//   run(task)       runs a task to its end on a fresh event loop on the calling thread and
//                   returns its result or rethrows its exception.
//   sleep(seconds)  suspends the awaiting coroutine on the running loop.
//
// Example:
//   Task<int> answer() { co_await sleep(0.01); co_return 42; }
//   int v = run(answer());  // 42
//
// The loop is single-threaded: a ready queue and a timer queue. Nothing spawns side tasks,
// so at any moment the loop runs one chain of awaits: the main task given to run(), the task
// it awaits, and so on down to the one sleep (or the one generator step) that is suspended.
// Only sleep() suspends on the loop; awaiting a Task or an AsyncGenerator step hands control
// directly to it (symmetric transfer; a long run of such hand-overs bounces through the ready
// queue now and then, so that the stack stays bounded also where the compiler makes no tail
// call, as at -O0 and under the sanitizers).
//
// Interruption: the loop of run() on the process's main thread can be interrupted, by SIGINT
// or by interrupt_main(). While it runs and SIGINT has its default disposition, a SIGINT
// handler is installed (the previous disposition is restored when run() ends). An
// interruption raises KeyboardInterrupt at the main task's current await; if the chain is not
// suspended at that moment, at its next sleep; if it finishes without suspending again, run()
// throws KeyboardInterrupt instead of returning (the task's own exception wins). Loops on
// other threads leave signals alone and cannot be interrupted.
//
// Compiler note: GCC 12 miscompiles a co_await inside the condition of if, while, do-while
// or for (the awaited operation never runs, or the program crashes). Await into a variable
// first, then test it:
//   for (;;) { bool more = co_await gen.next(); if (!more) break; }
// GCC 12 is also known to mishandle a co_await in the same full expression as a lambda with
// captures; keep those apart too. Clang 14 cannot assemble a coroutine that is a free
// function or a static member when -fsanitize=function (part of "undefined") meets coverage
// instrumentation (the fuzz build): in library code, write coroutines as non-static members
// or lambdas.
//
// Thread safety: a loop belongs to the thread that called run(); many threads may each run
// their own loop at the same time. A Task, Generator or AsyncGenerator may move between
// threads but is used by one thread at a time.
#ifndef PLOVIX_ASYNC_H_
#define PLOVIX_ASYNC_H_

#include <cassert>
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace plovix {

// Raised at the main task's current await when SIGINT arrives (or interrupt_main() is called)
// while a loop runs on the main thread. Like the interpreter's own interruption it is deliberately NOT a std::exception, so
// that `catch (const std::exception&)` handlers of ordinary errors let it pass.
class KeyboardInterrupt {
 public:
  const char* what() const noexcept { return "KeyboardInterrupt"; }
};

// True when the calling thread is inside run() (its loop is running), also from plain code
// that a coroutine of that loop calls.
bool in_running_loop() noexcept;

// Interrupts the loop running on the main thread as a SIGINT would (Python's
// _thread.interrupt_main()), also when SIGINT itself is ignored or handled elsewhere. For a
// program that stops on further signals too, e.g. SIGTERM: call it from that signal's handler.
// Async-signal-safe; callable from any thread. Without a loop on the main thread it has no
// effect (the next loop there starts clean).
void interrupt_main() noexcept;

template <typename T = void>
class Task;

namespace detail {

class EventLoop;

// One suspension on the loop: a coroutine waiting in the ready queue or the timer queue. It
// lives in the suspended coroutine's frame (inside its awaiter) and leaves the loop's queues
// when destroyed there.
struct Waiter {
  enum class Where { kNone, kReady, kTimed };
  std::coroutine_handle<> handle;
  std::exception_ptr error;  // thrown by the await when it resumes (KeyboardInterrupt)
  EventLoop* loop = nullptr;  // set while queued
  Where where = Where::kNone;
  bool sleep = false;  // a sleep (an await that an interruption may end), not a hand-over
  std::chrono::steady_clock::time_point deadline{};
  std::uint64_t seq = 0;  // tie-break of equal deadlines: first come, first resumed

  Waiter() noexcept = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();
};

// Hands control from one coroutine to `target` (symmetric transfer). Compilers make that a
// tail call only when optimising, and never under the sanitizers; so after a run of
// consecutive hand-overs without a return to the loop, the next one goes through the loop's
// ready queue (using `hop`), which bounds the stack whatever the compiler does.
std::coroutine_handle<> transfer(std::coroutine_handle<> target, Waiter& hop) noexcept;

// Runs `main` to completion on a fresh loop of this thread. Returns true when a SIGINT arrived
// that no await took (the caller then throws KeyboardInterrupt unless the task failed).
// Throws std::runtime_error when this thread already runs a loop (without resuming `main`),
// std::logic_error when the chain waits on nothing the loop could ever resume.
bool run_loop(std::coroutine_handle<> main);

// Where a finished (or yielding) coroutine goes on: to whoever awaited it, else nowhere (the
// loop's main task).
struct FinalAwaiter {
  std::coroutine_handle<> continuation;
  Waiter hop{};
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
    return continuation ? transfer(continuation, hop) : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

// The sole owner of a coroutine frame, as Task, Generator and AsyncGenerator hold theirs:
// destroys the frame when dropped or assigned over; a move leaves the source empty.
template <typename Promise>
class OwnedHandle {
 public:
  OwnedHandle() noexcept = default;
  explicit OwnedHandle(std::coroutine_handle<Promise> handle) noexcept : _handle(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      _handle = std::exchange(other._handle, {});
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  std::coroutine_handle<Promise> get() const noexcept { return _handle; }
  explicit operator bool() const noexcept { return static_cast<bool>(_handle); }

 private:
  void reset() noexcept {
    if (_handle) std::exchange(_handle, {}).destroy();
  }

  std::coroutine_handle<Promise> _handle;
};

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {continuation}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
    requires std::convertible_to<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    assert(value.has_value());
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// An asynchronous operation yielding T (or nothing for Task<void>). Lazy: the body starts when
// the task is awaited or run. Move-only; destroying a task that has not finished destroys its
// frame (the locals' destructors run; the body does not go on).
template <typename T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "Task<T&> is not supported");

 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : _handle(handle) {}

  // False for a default-constructed or moved-from task.
  bool valid() const noexcept { return static_cast<bool>(_handle); }
  // True once the body has finished (returned or thrown).
  bool done() const noexcept { return _handle && _handle.get().done(); }

  class Awaiter {
   public:
    explicit Awaiter(std::coroutine_handle<promise_type> handle) noexcept : _handle(handle) {}
    bool await_ready() const noexcept { return _handle.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      _handle.promise().continuation = awaiting;
      return detail::transfer(_handle, _hop);
    }
    T await_resume() const { return _handle.promise().take(); }

   private:
    std::coroutine_handle<promise_type> _handle;
    detail::Waiter _hop;
  };

  // Awaiting starts the task and resumes the awaiter with its result, or rethrows its exception.
  // REQUIRES: valid(), and the task has not been awaited before (its result is moved out).
  Awaiter operator co_await() & noexcept {
    assert(_handle);
    return Awaiter(_handle.get());
  }
  Awaiter operator co_await() && noexcept {
    assert(_handle);
    return Awaiter(_handle.get());
  }

  // For run(): the frame, and the outcome once done() (rethrows the task's exception).
  std::coroutine_handle<> handle() const noexcept { return _handle.get(); }
  T take_result() { return _handle.get().promise().take(); }

 private:
  detail::OwnedHandle<promise_type> _handle;
};

namespace detail {
template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// A synchronous generator. `co_yield` accepts any value (`co_yield {};` for none) and
// discards it: the consumer only steps the generator. A generator cannot co_await (compile
// error). Lazy: the body starts at the first next(). Move-only; destroying an unfinished
// generator destroys its frame.
class [[nodiscard]] Generator {
 public:
  struct promise_type {
    std::exception_ptr error;

    Generator get_return_object() noexcept {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    std::suspend_always yield_value(std::monostate) const noexcept { return {}; }
    template <typename U>
    std::suspend_always yield_value(U&&) const noexcept {
      return {};
    }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    template <typename U>
    void await_transform(U&&) = delete;  // a synchronous generator cannot await
  };

  Generator() noexcept = default;
  explicit Generator(std::coroutine_handle<promise_type> handle) noexcept : _handle(handle) {}

  bool valid() const noexcept { return static_cast<bool>(_handle); }
  // True once the body has ended (returned or thrown); next() then returns false.
  bool done() const noexcept { return !_handle || _handle.get().done(); }

  // Runs the body to its next co_yield (true) or to its end (false). An exception of the body
  // is rethrown here once; the generator is finished afterwards.
  bool next();

 private:
  detail::OwnedHandle<promise_type> _handle;
};

// An asynchronous generator: like Generator, but its body may co_await (Task, sleep, another
// AsyncGenerator's next()). Stepped only from a coroutine, one step per
// `bool more = co_await gen.next();` (see the compiler note above).
class [[nodiscard]] AsyncGenerator {
 public:
  struct promise_type {
    std::coroutine_handle<> consumer;
    std::exception_ptr error;

    AsyncGenerator get_return_object() noexcept {
      return AsyncGenerator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    detail::FinalAwaiter final_suspend() const noexcept { return {consumer}; }
    detail::FinalAwaiter yield_value(std::monostate) const noexcept { return {consumer}; }
    template <typename U>
    detail::FinalAwaiter yield_value(U&&) const noexcept {
      return {consumer};
    }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  AsyncGenerator() noexcept = default;
  explicit AsyncGenerator(std::coroutine_handle<promise_type> handle) noexcept
      : _handle(handle) {}

  bool valid() const noexcept { return static_cast<bool>(_handle); }
  bool done() const noexcept { return !_handle || _handle.get().done(); }

  class NextAwaiter {
   public:
    explicit NextAwaiter(std::coroutine_handle<promise_type> handle) noexcept
        : _handle(handle) {}
    bool await_ready() const noexcept { return !_handle || _handle.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> consumer) noexcept {
      _handle.promise().consumer = consumer;
      return detail::transfer(_handle, _hop);
    }
    bool await_resume() const;

   private:
    std::coroutine_handle<promise_type> _handle;
    detail::Waiter _hop;
  };

  // co_await next(): runs the body to its next co_yield (true) or its end (false); an
  // exception of the body is rethrown there once. REQUIRES: no other next() is in progress.
  NextAwaiter next() noexcept { return NextAwaiter(_handle.get()); }

 private:
  detail::OwnedHandle<promise_type> _handle;
};

// Awaitable of sleep(): suspends the awaiting coroutine on the running loop of this thread.
class [[nodiscard]] SleepAwaiter {
 public:
  explicit SleepAwaiter(double seconds) noexcept : _seconds(seconds) { _waiter.sleep = true; }
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting);
  void await_resume();

 private:
  double _seconds;
  detail::Waiter _waiter;
};

// Suspends for `seconds` (0, negative or NaN: once through the ready queue, letting the loop
// look at interruptions). Never resumes before its deadline. +inf (or more than ~95 years)
// waits until interrupted; where nothing can interrupt it (off the main thread), run() fails
// with std::logic_error instead of hanging.
// Throws std::runtime_error "no running event loop" when awaited outside run();
// KeyboardInterrupt when interrupted (see the file comment).
inline SleepAwaiter sleep(double seconds) noexcept { return SleepAwaiter(seconds); }

// Runs `task` to its end on a fresh event loop on the calling thread (asyncio.run): returns
// its result or rethrows its exception; the loop is gone when run() returns.
// Throws std::runtime_error "asyncio.run() cannot be called from a running event loop" when
// the calling thread already runs a loop; the task is then not started.
// REQUIRES: task.valid() and the task has not been started.
template <typename T>
T run(Task<T> task) {
  assert(task.valid() && !task.done());
  bool interrupted = detail::run_loop(task.handle());
  if (interrupted) {
    task.take_result();  // the task's own exception wins
    throw KeyboardInterrupt();
  }
  return task.take_result();
}

}  // namespace plovix

#endif  // PLOVIX_ASYNC_H_
