// Test support: the log lines written while a LogCapture lives.
#ifndef RNS_TESTING_LOG_CAPTURE_H_
#define RNS_TESTING_LOG_CAPTURE_H_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/log.h"
#include "rns/mutex.h"

namespace rns::testing {

// Sends the log to itself while alive, then back to standard output. Given a level, it also
// sets the process's log level while alive.
class LogCapture {
 public:
  explicit LogCapture(std::optional<int> level = std::nullopt) : _previous_level(loglevel()) {
    if (level) set_loglevel(*level);
    set_log_callback([this](const std::string& line) EXCLUDES(_mutex) {
      MutexLock lock(_mutex);
      _lines.push_back(line);
    });
  }
  ~LogCapture() {
    set_log_stdout();
    set_loglevel(_previous_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return _lines;
  }
  // Lines that contain `text`.
  size_t count(std::string_view text) EXCLUDES(_mutex) {
    MutexLock lock(_mutex);
    return static_cast<size_t>(std::count_if(_lines.begin(), _lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  const int _previous_level;
  Mutex _mutex;  // guards _lines, which the log's thread appends to
  std::vector<std::string> _lines GUARDED_BY(_mutex);
};

}  // namespace rns::testing

#endif  // RNS_TESTING_LOG_CAPTURE_H_
