#include "rns/io_thread.h"

#include <exception>
#include <utility>

#include "rns/log.h"

namespace rns {

void run_io_context(asio::io_context& io, std::string_view error_line) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log(std::string(error_line) + ": " + e.what(), LOG_ERROR);
    } catch (...) {
      // Not a std::exception: still no reason to take the process down with the thread.
      log(std::string(error_line), LOG_ERROR);
    }
  }
}

IoThread::IoThread(asio::io_context& io, std::string error_line, bool keep_running) : _io(io) {
  if (keep_running) _work.emplace(io.get_executor());
  _thread = std::thread([&io, line = std::move(error_line)] { run_io_context(io, line); });
}

IoThread::~IoThread() { stop(); }

void IoThread::stop() {
  _work.reset();
  _io.stop();
  if (_thread.joinable()) _thread.join();
}

}  // namespace rns
