/*
 * Tests of the coroutine library. Each test builds a small Task, Generator or AsyncGenerator,
 * drives it with run() or next(), and checks the results, the thrown exceptions and a Log of
 * strings whose order shows how control passed between the coroutines. The InterruptTest fixture
 * resets SIGINT and SIGTERM to their defaults before each test and restores them afterwards,
 * because run() installs its SIGINT handler only over the default disposition. Several coroutines
 * start a helper thread and join it in a local guard's destructor, so the join happens however the
 * frame ends.
 */
#include "plovix/async.h"

#include <chrono>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plovix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Log = std::vector<std::string>;

// Checked at compile time: were KeyboardInterrupt derived from std::exception, any catch (const
// std::exception&) would swallow an interruption.
static_assert(!std::is_base_of_v<std::exception, KeyboardInterrupt>,
              "KeyboardInterrupt must pass through handlers of ordinary errors");

// The sleep(0) makes the task really suspend once through the ready queue, not only hand control
// over.
Task<int> add_later(int a, int b) {
  co_await sleep(0);
  co_return a + b;
}

// Trace: add_later(1, 2) gives 3, then add_later(3, 10) gives 13, which is returned and logged.
Task<int> twice_nested(Log& log) {
  log.push_back("outer start");
  int x = co_await add_later(1, 2);
  log.push_back("inner gave " + std::to_string(x));
  // Creating t runs nothing (lazy); its body starts only at the co_await below.
  Task<int> t = add_later(x, 10);
  int y = co_await t;  // awaiting an lvalue task works too
  log.push_back("second gave " + std::to_string(y));
  co_return y;
}

Task<void> fail_after_sleep(std::string text) {
  co_await sleep(0.001);
  throw std::invalid_argument(text);
}

// The exception is thrown after a real suspension, yet it still surfaces at this co_await, where
// the try block catches it, so the last co_return is never reached.
Task<std::string> catch_inner() {
  try {
    co_await fail_after_sleep("inner");
  } catch (const std::invalid_argument& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not reached";
}

TEST(TaskTest, ReturnsResultsThroughNestedAwaits) {
  Log log;
  EXPECT_EQ(run(twice_nested(log)), 13);
  EXPECT_THAT(log, ElementsAre("outer start", "inner gave 3", "second gave 13"));
}

TEST(TaskTest, ExceptionsPropagateToTheAwaiterAndOutOfRun) {
  EXPECT_EQ(run(catch_inner()), "caught inner");
  // Uncaught in the task, the exception leaves run() through take_result().
  try {
    run(fail_after_sleep("boom"));
    FAIL() << "run did not rethrow";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

Task<void> set_flag(bool& flag) {
  flag = true;
  co_return;
}

// The task in the inner scope is destroyed while parked at its initial suspend, so its body never
// sets the flag.
TEST(TaskTest, IsLazyAndDestroyingItUnstartedRunsNothing) {
  bool ran = false;
  {
    Task<void> t = set_flag(ran);
    EXPECT_TRUE(t.valid());
    EXPECT_FALSE(t.done());
  }
  EXPECT_FALSE(ran);
  run(set_flag(ran));
  EXPECT_TRUE(ran);
}

// Works because the promise keeps the value in a std::optional and take() moves it out.
Task<std::unique_ptr<int>> move_only_result() {
  co_return std::make_unique<int>(7);
}

TEST(TaskTest, MoveOnlyResults) { EXPECT_EQ(*run(move_only_result()), 7); }

// A plain function, not a coroutine: the loop being visible here shows in_running_loop() is
// per-thread state.
bool plain_function_sees_loop() { return in_running_loop(); }

Task<bool> loop_seen_inside() {
  bool before = plain_function_sees_loop();
  co_await sleep(0);
  co_return before && in_running_loop();
}

TEST(RunTest, InRunningLoopOnlyInsideRun) {
  EXPECT_FALSE(in_running_loop());
  EXPECT_TRUE(run(loop_seen_inside()));
  EXPECT_FALSE(in_running_loop());
}

// The inner run() is called from a coroutine of the outer loop; it throws runtime_error before
// resuming the inner task, so the flag stays false and the message becomes the result.
Task<std::string> nested_run(bool& inner_started) {
  try {
    run(set_flag(inner_started));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no error";
}

TEST(RunTest, NestedRunThrowsWithoutStartingTheTask) {
  bool inner_started = false;
  EXPECT_EQ(run(nested_run(inner_started)),
            "asyncio.run() cannot be called from a running event loop");
  EXPECT_FALSE(inner_started);
}

// await_suspend keeps no handle, so nothing can ever resume the coroutine and the loop has nothing
// left to run.
struct Never {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

Task<void> await_never(bool& destroyed) {
  struct Guard {
    bool& flag;
    ~Guard() { flag = true; }
  } guard{destroyed};
  co_await Never{};
}

// The Guard's destructor runs because the stalled frame is destroyed along with the task after
// run() throws.
TEST(RunTest, StalledChainIsAnErrorAndItsFrameIsFreed) {
  bool destroyed = false;
  EXPECT_THROW(run(await_never(destroyed)), std::logic_error);
  EXPECT_TRUE(destroyed);
}

// An infinite sleep; off the main thread nothing can interrupt it, so run() must report a stall.
Task<void> sleep_forever() { co_await sleep(std::numeric_limits<double>::infinity()); }

TEST(RunTest, SleepingForeverOffTheMainThreadIsAnErrorNotAHang) {
  std::string error;
  std::thread t([&] {
    try {
      run(sleep_forever());
    } catch (const std::logic_error& e) {
      error = e.what();
    }
  });
  t.join();
  EXPECT_THAT(error, HasSubstr("stalled"));
}

Task<void> sleeps(Log& log, std::vector<double> delays) {
  for (double d : delays) {
    co_await sleep(d);
    log.push_back(std::to_string(d));
  }
}

// One chain awaits each sleep only after the previous one ends, so the log follows the list order
// even for 0, -1 and NaN.
TEST(SleepTest, ResumesInOrderForAnyDelay) {
  Log log;
  run(sleeps(log, {0.002, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 0.001}));
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], std::to_string(0.002));
  EXPECT_EQ(log[4], std::to_string(0.001));
}

// The sleeps run one after another and none wakes early, so at least 20 + 10 = 30 ms pass.
TEST(SleepTest, NeverWakesBeforeItsDeadline) {
  auto start = std::chrono::steady_clock::now();
  Log log;
  run(sleeps(log, {0.02, 0.01}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// await_suspend is called directly, outside any run(); it must throw before it would queue
// anything.
TEST(SleepTest, OutsideALoopIsAnError) {
  auto awaiter = sleep(0);
  try {
    awaiter.await_suspend(std::noop_coroutine());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no running event loop");
  }
}

// Each thread runs its own loop and writes only results[i], giving 13 + i; all are joined before
// the checks.
TEST(RunTest, LoopsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<int> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&results, i] {
      Log log;
      results[i] = run(twice_nested(log)) + i;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], 13 + i);
}

// --- Generator --------------------------------------------------------------------------

Generator counted(Log& log, int n, bool fail) {
  // Logs "frame gone" when the body's scope exits, either at its end or when an unfinished frame
  // is destroyed.
  struct Guard {
    Log& log;
    ~Guard() { log.push_back("frame gone"); }
  } guard{log};
  for (int i = 0; i < n; ++i) {
    log.push_back("yield " + std::to_string(i));
    // With n ints yielded, plus the two yields below, a full run takes n + 2 true steps.
    co_yield i;  // any value: discarded
  }
  co_yield {};
  co_yield std::string("text");
  if (fail) throw std::runtime_error("generator failed");
  log.push_back("end");
}

// Trace for n = 2: yields 0, 1, {}, "text" are four true steps; the fifth next() runs to the end,
// logging "end" and then "frame gone".
TEST(GeneratorTest, StepsLazilyAndInOrder) {
  Log log;
  Generator g = counted(log, 2, false);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(g.next());
  EXPECT_THAT(log, ElementsAre("yield 0"));
  int steps = 1;
  while (g.next()) ++steps;
  EXPECT_EQ(steps, 4);  // two ints, {}, a string
  EXPECT_TRUE(g.done());
  EXPECT_FALSE(g.next());
  EXPECT_THAT(log, ElementsAre("yield 0", "yield 1", "end", "frame gone"));
}

// With n = 0 two yields succeed; the third next() reaches the throw, which is stored, rethrown
// once, and leaves the generator done.
TEST(GeneratorTest, ExceptionIsRethrownOnceThenFinished) {
  Log log;
  Generator g = counted(log, 0, true);
  EXPECT_TRUE(g.next());
  EXPECT_TRUE(g.next());
  EXPECT_THROW(g.next(), std::runtime_error);
  EXPECT_TRUE(g.done());
  EXPECT_FALSE(g.next());
}

// Only the moved-to generator destroys the frame, so "frame gone" is logged exactly once.
TEST(GeneratorTest, DestroyingUnfinishedGeneratorDestroysItsFrame) {
  Log log;
  {
    Generator g = counted(log, 5, false);
    g.next();
    Generator moved = std::move(g);
    EXPECT_FALSE(g.valid());
    EXPECT_TRUE(moved.valid());
  }
  EXPECT_THAT(log, ElementsAre("yield 0", "frame gone"));
}

// --- AsyncGenerator ---------------------------------------------------------------------

AsyncGenerator ticking(Log& log, int n, bool fail) {
  // Each step suspends on the loop and awaits a nested task before yielding i + 100.
  for (int i = 0; i < n; ++i) {
    co_await sleep(0.001);
    int v = co_await add_later(i, 100);
    log.push_back("tick " + std::to_string(v));
    co_yield v;
  }
  if (fail) throw std::invalid_argument("async generator failed");
}

// Takes the generator by value, so its frame is destroyed when drain's frame ends.
Task<int> drain(AsyncGenerator gen, Log& log) {
  int steps = 0;
  for (;;) {
    bool more = co_await gen.next();  // not in the condition: see async.h
    if (!more) break;
    log.push_back("consumed");
    ++steps;
  }
  co_return steps;
}

TEST(AsyncGeneratorTest, InterleavesWithItsConsumer) {
  Log log;
  // Each yield transfers straight back to the consumer, so ticks and consumptions alternate.
  EXPECT_EQ(run(drain(ticking(log, 2, false), log)), 2);
  EXPECT_THAT(log, ElementsAre("tick 100", "consumed", "tick 101", "consumed"));
}

TEST(AsyncGeneratorTest, ExceptionReachesTheConsumer) {
  Log log;
  EXPECT_THROW(run(drain(ticking(log, 1, true), log)), std::invalid_argument);
  EXPECT_THAT(log, ElementsAre("tick 100", "consumed"));
}

TEST(AsyncGeneratorTest, ContinuesOnASecondLoop) {
  Log log;
  AsyncGenerator gen = ticking(log, 2, false);
  // Takes the generator by reference: its frame, parked at a yield, outlives each run() and is
  // resumed by the next loop; the third step ends the body and gives false.
  auto one_step = [](AsyncGenerator& g) -> Task<bool> { co_return co_await g.next(); };
  EXPECT_TRUE(run(one_step(gen)));
  EXPECT_TRUE(run(one_step(gen)));
  EXPECT_FALSE(run(one_step(gen)));
  EXPECT_THAT(log, ElementsAre("tick 100", "tick 101"));
}

// Neither many_yields nor one() ever suspends on the loop: every step is a pure hand-over.
AsyncGenerator many_yields(int n) {
  for (int i = 0; i < n; ++i) co_yield i;
}

Task<int> one() { co_return 1; }

// n awaits of one() add n and drain counts n steps, so the total is 2n, 400000 here.
Task<long> long_chains(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await one();
  Log log;
  sum += co_await drain(many_yields(n), log);
  co_return sum;
}

// Hundreds of thousands of hand-overs without a real suspension: without tail calls (-O0,
// sanitizers) the stack would overflow unless hand-overs bounce through the loop now and then.
TEST(AsyncGeneratorTest, LongSynchronousChainsKeepTheStackBounded) {
  constexpr int kCount = 200000;
  EXPECT_EQ(run(long_chains(kCount)), 2L * kCount);
}

// --- KeyboardInterrupt ------------------------------------------------------------------

class InterruptTest : public ::testing::Test {
 protected:
  // Starts from the default dispositions (a test runner started in the background may hand
  // down an ignored SIGINT) and puts back what it found.
  void SetUp() override {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &dfl, &_old_int), 0);
    ASSERT_EQ(sigaction(SIGTERM, &dfl, &_old_term), 0);
  }
  void TearDown() override {
    sigaction(SIGINT, &_old_int, nullptr);
    sigaction(SIGTERM, &_old_term, nullptr);
  }
  // Passing a null new action reads the current SIGINT disposition without changing it.
  static sighandler_t sigint_handler() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    return current.sa_handler;
  }

 private:
  struct sigaction _old_int {};
  struct sigaction _old_term {};
};

Task<std::string> raise_then_sleep(Log& log) {
  std::raise(SIGINT);
  log.push_back("after raise");  // the signal does not interrupt plain code
  try {
    // The interruption is already pending when this sleep is awaited, so it throws
    // KeyboardInterrupt instead of waiting five seconds.
    co_await sleep(5);
  } catch (const KeyboardInterrupt&) {
    co_return "interrupted";
  }
  co_return "slept";
}

TEST_F(InterruptTest, RaisedAtTheNextAwaitAndCatchable) {
  Log log;
  EXPECT_EQ(run(raise_then_sleep(log)), "interrupted");
  EXPECT_THAT(log, ElementsAre("after raise"));
  EXPECT_EQ(sigint_handler(), SIG_DFL);  // restored
}

// The first step yields without suspending; the second sleeps inside the generator.
AsyncGenerator sleepy_generator() {
  co_yield {};
  co_await sleep(5);
  co_yield {};
}

Task<int> poll_loop(Log& log) {
  // Like the server tool: sleep in a loop until interrupted; the signal comes from another
  // thread, so the loop's wake-up pipe must end the wait.
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::raise(SIGINT);
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{signaller};
  try {
    // Up to 50 sleeps of 0.1 s; the signal after about 20 ms ends the first one.
    for (int i = 0; i < 50; ++i) co_await sleep(0.1);
  } catch (const KeyboardInterrupt&) {
    log.push_back("stopping");
  }
  co_await sleep(0.001);  // the loop goes on after the interruption
  co_return 0;
}

Task<long> spin_until_interrupted() {
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    interrupt_main();
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{signaller};
  // The ten-second bound makes a missed interruption return -1 and fail the test instead of
  // hanging.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long rounds = 0;
  try {
    while (std::chrono::steady_clock::now() < give_up) {
      co_await sleep(0);  // through the ready queue: the interruption may land there
      ++rounds;
    }
  } catch (const KeyboardInterrupt&) {
    co_return rounds;
  }
  co_return -1;
}

TEST_F(InterruptTest, EndsABusyChainOfZeroSleeps) { EXPECT_GE(run(spin_until_interrupted()), 0); }

TEST_F(InterruptTest, SignalFromAnotherThreadWakesTheLoop) {
  Log log;
  EXPECT_EQ(run(poll_loop(log)), 0);
  EXPECT_THAT(log, ElementsAre("stopping"));
}

Task<void> uncaught_in_generator(Log& log) {
  AsyncGenerator gen = sleepy_generator();
  // The interruption taken by the sleep inside the generator's step propagates out of that step to
  // here, is not caught, and leaves run(); the log stays empty.
  bool first = co_await gen.next();  // not inside EXPECT_TRUE's condition: see async.h
  EXPECT_TRUE(first);
  std::raise(SIGINT);
  co_await gen.next();  // sleeps inside the generator: interrupted there
  log.push_back("not reached");
}

TEST_F(InterruptTest, UncaughtInterruptLeavesRun) {
  Log log;
  EXPECT_THROW(run(uncaught_in_generator(log)), KeyboardInterrupt);
  EXPECT_TRUE(log.empty());
}

// Never suspends after the raise, so no await takes the interruption; run() throws
// KeyboardInterrupt anyway and the result 1 is discarded.
Task<int> raise_and_return() {
  std::raise(SIGINT);
  co_return 1;
}

TEST_F(InterruptTest, UndeliveredInterruptStillEndsRun) {
  EXPECT_THROW(run(raise_and_return()), KeyboardInterrupt);
}

Task<void> raise_and_fail() {
  std::raise(SIGINT);
  throw std::out_of_range("own error");
  // Unreachable, but this co_return is what makes the function a coroutine, as the body has no
  // other co_ keyword.
  co_return;
}

TEST_F(InterruptTest, TheTasksOwnErrorWins) { EXPECT_THROW(run(raise_and_fail()), std::out_of_range); }

Task<sighandler_t> handler_inside() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  co_return current.sa_handler;
}

// The first run is on the test's own thread, which the expectation takes to be the main thread, so
// a handler is installed; the second thread's loop leaves SIG_DFL.
TEST_F(InterruptTest, OnlyTheMainThreadsLoopTakesSigint) {
  EXPECT_NE(run(handler_inside()), SIG_DFL);
  sighandler_t seen = nullptr;
  std::thread t([&] { seen = run(handler_inside()); });
  t.join();
  EXPECT_EQ(seen, SIG_DFL);
}

// With SIGINT ignored, the raise does nothing and the sleep ends normally.
Task<std::string> ignored_signal() {
  std::raise(SIGINT);
  co_await sleep(0.001);
  co_return "slept";
}

TEST_F(InterruptTest, LeavesAnotherSigintDispositionAlone) {
  std::signal(SIGINT, SIG_IGN);
  EXPECT_EQ(run(ignored_signal()), "slept");
  EXPECT_EQ(sigint_handler(), SIG_IGN);
}

// extern "C" so it can be given to std::signal; interrupt_main() is documented as
// async-signal-safe.
extern "C" void on_sigterm(int) { interrupt_main(); }

Task<std::string> terminated() {
  std::raise(SIGTERM);
  try {
    co_await sleep(5);
  } catch (const KeyboardInterrupt&) {
    co_return "interrupted";
  }
  co_return "slept";
}

// The second run shows interrupt_main() works whatever SIGINT's own disposition is.
TEST_F(InterruptTest, InterruptMainFromAnotherSignalsHandler) {
  std::signal(SIGTERM, on_sigterm);
  EXPECT_EQ(run(terminated()), "interrupted");
  std::signal(SIGINT, SIG_IGN);  // works also when SIGINT itself is ignored
  EXPECT_EQ(run(terminated()), "interrupted");
}

Task<std::string> interrupted_from_thread() {
  // The thread is joined before the sleep, so the interruption is already pending when the sleep
  // is awaited.
  std::thread t([] { interrupt_main(); });
  t.join();
  try {
    co_await sleep(5);
  } catch (const KeyboardInterrupt&) {
    co_return "interrupted";
  }
  co_return "slept";
}

TEST_F(InterruptTest, InterruptMainFromAThreadAndOnlyWhileALoopRuns) {
  // Without a running loop this has no effect: the next run's single sleep completes and logs its
  // entry.
  interrupt_main();  // no loop: no effect on the next one
  Log log;
  run(sleeps(log, {0.001}));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(run(interrupted_from_thread()), "interrupted");
}

}  // namespace
}  // namespace plovix
