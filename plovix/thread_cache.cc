#include "plovix/thread_cache.h"

#include <pthread.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "plovix/async.h"

namespace plovix::detail {
namespace {

// The kernel keeps this many characters of a thread's name.
constexpr std::size_t kMaxThreadName = 15;

void join_all(std::list<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

void report_thread_error(const std::string& thread, std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const KeyboardInterrupt& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  std::string message = "Exception in thread " + thread + ": " + text + "\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

ThreadCache::ThreadCache(std::string thread_name, std::size_t max_idle, double idle_timeout)
    : _thread_name(thread_name.substr(0, kMaxThreadName)),
      _max_idle(max_idle),
      _idle_timeout(idle_timeout) {
  assert(idle_timeout >= 0);
}

ThreadCache::~ThreadCache() {
  std::list<std::thread> ended;
  {
    rns::MutexLock lock(_mutex);
    _stopping = true;
    _work.notify_all();
    while (!_running.empty()) _thread_ended.wait(_mutex);
    ended.splice(ended.end(), _ended);
  }
  join_all(ended);
}

void ThreadCache::run(std::function<void()> task) {
  std::list<std::thread> ended;
  bool handed = false;
  {
    rns::MutexLock lock(_mutex);
    ended = take_ended();
    if (_idle > 0) {
      --_idle;
      _handed.push_back(std::move(task));
      handed = true;
    } else {
      // Started under the lock, so that the thread finds its own entry complete when it ends.
      _running.emplace_back();
      auto self = std::prev(_running.end());
      try {
        *self = std::thread(&ThreadCache::serve, this, std::move(task), self);
      } catch (...) {
        _running.erase(self);
        lock.unlock();
        join_all(ended);
        throw;
      }
      ++_started;
    }
  }
  // Outside the lock, so that the thread woken does not wait for it at once.
  if (handed) _work.notify_one();
  join_all(ended);
}

std::size_t ThreadCache::thread_count() const {
  rns::MutexLock lock(_mutex);
  return _running.size();
}

std::size_t ThreadCache::idle_count() const {
  rns::MutexLock lock(_mutex);
  return _idle;
}

std::uint64_t ThreadCache::threads_started() const {
  rns::MutexLock lock(_mutex);
  return _started;
}

void ThreadCache::serve(std::function<void()> task, std::list<std::thread>::iterator self) {
  ::pthread_setname_np(::pthread_self(), _thread_name.c_str());
  for (;;) {
    try {
      task();
    } catch (...) {
      report_thread_error(_thread_name, std::current_exception());
    }
    task = nullptr;  // its captures go now, without the lock, not when the next task comes
    rns::MutexLock lock(_mutex);
    task = next_task();
    if (task) continue;
    // The thread's last step under the lock: from here on it touches nothing of the cache, so
    // whoever joins it next may destroy the cache. It joins the threads that ended before it.
    std::list<std::thread> ended = take_ended();
    _ended.splice(_ended.end(), _running, self);
    if (_stopping) _thread_ended.notify_all();
    lock.unlock();
    join_all(ended);
    return;
  }
}

std::function<void()> ThreadCache::next_task() {
  if (_stopping || _idle >= _max_idle) return {};
  ++_idle;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(_idle_timeout));
  // A task handed over is taken even after a time-out or during destruction: run() counted on
  // this thread (or on another waiter, which then leaves it to this one).
  while (_handed.empty()) {
    if (_stopping || _work.wait_until(_mutex, deadline) == std::cv_status::timeout) {
      if (!_handed.empty()) break;
      --_idle;
      return {};
    }
  }
  std::function<void()> task = std::move(_handed.front());
  _handed.pop_front();
  return task;
}

std::list<std::thread> ThreadCache::take_ended() {
  std::list<std::thread> ended;
  ended.splice(ended.end(), _ended);
  return ended;
}

}  // namespace plovix::detail
