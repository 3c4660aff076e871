// Test support: an io_context run by a thread of its own for the life of the object.
//
//   rns::testing::IoThread thread;
//   auto iface = std::make_shared<rns::PipeInterface>(thread.io(), ...);   // handlers run there
//
// A work guard keeps the thread running while the io_context has nothing to do; the destructor
// drops it, stops the io_context and joins the thread. Objects made on io() must be gone, or
// detached, before the IoThread is destroyed.
#ifndef RNS_TESTING_IO_THREAD_H_
#define RNS_TESTING_IO_THREAD_H_

#include <thread>

#include <asio.hpp>

namespace rns::testing {

class IoThread {
 public:
  IoThread() : _work(asio::make_work_guard(_io)), _thread([this] { _io.run(); }) {}
  ~IoThread() {
    _work.reset();
    _io.stop();
    _thread.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return _io; }

 private:
  asio::io_context _io;
  asio::executor_work_guard<asio::io_context::executor_type> _work;
  std::thread _thread;
};

}  // namespace rns::testing

#endif  // RNS_TESTING_IO_THREAD_H_
