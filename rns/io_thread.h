// IoThread: a thread that runs an Asio io_context, as the instance's I/O thread and the RPC
// server's thread do. Internal to rns (it includes Asio); not installed.
//
//   asio::io_context io;
//   rns::IoThread thread(io, "Unhandled error on the I/O thread");
//   ...                       // handlers run on the thread
//   thread.stop();            // or let the destructor do it
//
// A handler that lets an exception escape does not end the thread or the process: the
// exception is logged at LOG_ERROR as "<error line>: <what>" (a std::exception) or as the
// error line alone (anything else), and the io_context runs on.
//
// Thread safety: construct, stop and destroy from the owning thread; never from the IoThread
// itself.
#ifndef RNS_IO_THREAD_H_
#define RNS_IO_THREAD_H_

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <asio.hpp>

namespace rns {

// Runs `io` on the calling thread until it is stopped or runs out of work, logging every
// exception a handler lets escape (see the file comment) and running on after it.
void run_io_context(asio::io_context& io, std::string_view error_line);

class IoThread {
 public:
  // Starts the thread. keep_running: hold a work guard, so that the thread stays while the
  // io_context has no work; without it the thread ends when the work runs out. Throws
  // std::system_error when the thread cannot be started. `io` must outlive the IoThread.
  IoThread(asio::io_context& io, std::string error_line, bool keep_running = true);
  // Calls stop().
  ~IoThread();

  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Drops the work guard, stops the io_context and joins the thread. Idempotent.
  void stop();
  // True until stop().
  bool running() const { return _thread.joinable(); }

 private:
  asio::io_context& _io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work;
  std::thread _thread;
};

}  // namespace rns

#endif  // RNS_IO_THREAD_H_
