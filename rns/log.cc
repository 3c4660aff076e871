/*
 * Keeps the process-wide log settings in two places: the level and timestamp flag are atomics read
 * without a lock, while the destination, file path, callback and fallback flag sit in one
 * heap-allocated LogState behind a mutex. log() checks the level and formats the line before
 * locking, then writes it to the chosen destination under the lock. A failed file write or a
 * throwing callback sets always_stdout, and every later line goes to standard output until a
 * setter runs again. The duration helpers share in_units, which splits an amount into whole larger
 * units and a two-decimal rest.
 */
#include "rns/log.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

#include "rns/mutex.h"

namespace rns {
namespace {

struct LogState {
  Mutex mutex;  // serialises writing and guards the fields below
  int dest GUARDED_BY(mutex) = LOG_STDOUT;
  std::string file GUARDED_BY(mutex);
  std::function<void(const std::string&)> callback GUARDED_BY(mutex);
  // Set when the file or callback fails; it overrides dest, and every setter clears it.
  bool always_stdout GUARDED_BY(mutex) = false;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging may happen during exit
  return *s;
}

std::atomic<int> g_level{LOG_NOTICE};
std::atomic<bool> g_timestamps{true};
// True only while this thread is inside the locked part of log(), so a callback's own log() call
// writes to stdout instead of taking the mutex a second time.
thread_local bool t_in_log = false;

void write_stream(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  // Flushes each line so it is out before log() releases the lock.
  std::fflush(stream);
}

// Appends line to path, rotating the file when it has grown too large. False on failure.
bool append_to_file(const std::string& path, const std::string& line) {
  {
    // The stream is opened for each line and closed at the end of this block, so file_size below
    // already counts this line and the rename acts on a closed file.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) return false;
    out << line << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // Past LOG_MAXSIZE any old "<path>.1" is replaced by the current file, and the next line creates
  // a new one; remove and rename errors go to ec, and the result stays true.
  if (!ec && size > LOG_MAXSIZE) {
    std::string previous = path + ".1";
    std::filesystem::remove(previous, ec);
    std::filesystem::rename(path, previous, ec);
  }
  return true;
}

// A value rounded to two decimals in the reference's number form: "3.0", "3.5", "3.25".
std::string two_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string text(buf);
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

// A duration in `amount` of the smallest unit, written in whole larger units (largest first,
// each given as its size in the smallest unit) and the rest in the smallest unit, rounded to
// two decimals; units that come to zero are left out, and "0s" stands for nothing at all.
struct Unit {
  double size;
  const char* suffix;
};
std::string in_units(double amount, std::initializer_list<Unit> whole_units,
                     const char* smallest_suffix) {
  double rest = std::fabs(amount);
  std::vector<std::string> parts;
  for (const Unit& unit : whole_units) {
    // Example with prettytime(90061.25): 1 day leaves 3661.25, 1 hour leaves 61.25, 1 minute
    // leaves 1.25, which gives "1d, 1h, 1m and 1.25s".
    const auto count = static_cast<long long>(rest / unit.size);
    rest = std::fmod(rest, unit.size);
    if (count > 0) parts.push_back(std::to_string(count) + unit.suffix);
  }
  // The rest appears only if it rounds to at least 0.01. With 7200.004 the rest 0.004 gives
  // round(0.4) = 0, so the result is "2h". With 59.999 there are no whole minutes, and the rest is
  // written as "60.0s".
  if (std::round(rest * 100) > 0) parts.push_back(two_decimals(rest) + smallest_suffix);
  if (parts.empty()) return "0s";
  // The sign comes from the original amount because the arithmetic above used its absolute value.
  std::string text = amount < 0 ? "-" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string prettytime(double seconds) {
  return in_units(seconds, {{86400, "d"}, {3600, "h"}, {60, "m"}}, "s");
}

std::string prettyshorttime(double seconds) {
  // Works in microseconds: 0.00770998 s is 7709.98 µs, which gives 0 s, 7 ms and a rest of 709.98
  // µs.
  return in_units(seconds * 1e6, {{1e6, "s"}, {1e3, "ms"}}, "\u00b5s");
}

std::string loglevelname(int level) {
  switch (level) {
    case LOG_CRITICAL: return "[Critical]";
    case LOG_ERROR: return "[Error]   ";
    case LOG_WARNING: return "[Warning] ";
    case LOG_NOTICE: return "[Notice]  ";
    case LOG_INFO: return "[Info]    ";
    case LOG_VERBOSE: return "[Verbose] ";
    case LOG_DEBUG: return "[Debug]   ";
    case LOG_PATHING: return "[Pathing] ";
    case LOG_EXTREME: return "[Extra]   ";
    // Unlike the tags, this is not padded to 10 characters.
    default: return "Unknown";
  }
}

std::string format_log_line(std::string_view msg, int level, double time_s, bool timestamps) {
  std::string line;
  if (timestamps) {
    // Truncates to whole seconds; localtime_r uses the process time zone.
    std::time_t t = static_cast<std::time_t>(time_s);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    line += '[';
    line.append(buf, n);
    line += "] ";
  }
  line += loglevelname(level);
  line += ' ';
  line += msg;
  return line;
}

bool log_enabled(int level) {
  int current = g_level.load(std::memory_order_relaxed);
  // The explicit LOG_NONE test keeps a message logged at level LOG_NONE (-1) from passing current
  // >= level.
  return current != LOG_NONE && current >= level;
}

void log(std::string_view msg, int level) {
  if (!log_enabled(level)) return;
  std::string line = format_log_line(msg, level, static_cast<double>(std::time(nullptr)),
                                     g_timestamps.load(std::memory_order_relaxed));
  if (t_in_log) {  // called from a log callback: the lock is ours already
    write_stream(stdout, line);
    return;
  }
  LogState& s = state();
  MutexLock lock(s.mutex);
  t_in_log = true;
  // After a failure, always_stdout sends everything to stdout whatever dest holds.
  int dest = s.always_stdout ? LOG_STDOUT : s.dest;
  if (dest == LOG_STDERR) {
    write_stream(stderr, line);
  } else if (dest == LOG_FILE) {
    if (!append_to_file(s.file, line)) {
      s.always_stdout = true;
      write_stream(stdout, format_log_line("Exception occurred while writing log message to log file: cannot write " + s.file,
                                           LOG_CRITICAL, static_cast<double>(std::time(nullptr)), g_timestamps));
      write_stream(stdout, format_log_line("Dumping future log events to console!", LOG_CRITICAL,
                                           static_cast<double>(std::time(nullptr)), g_timestamps));
      // The line that failed is still written, after the two notices.
      write_stream(stdout, line);
    }
  } else if (dest == LOG_CALLBACK && s.callback) {
    try {
      s.callback(line);
    } catch (const std::exception& e) {
      s.always_stdout = true;
      write_stream(stdout, format_log_line(std::string("Exception occurred while calling external log handler: ") + e.what(),
                                           LOG_CRITICAL, static_cast<double>(std::time(nullptr)), g_timestamps));
      write_stream(stdout, format_log_line("Dumping future log events to console!", LOG_CRITICAL,
                                           static_cast<double>(std::time(nullptr)), g_timestamps));
      write_stream(stdout, line);
    }
  } else {
    write_stream(stdout, line);
  }
  // Cleared so this thread's next call takes the lock again.
  t_in_log = false;
}

int loglevel() { return g_level.load(std::memory_order_relaxed); }
void set_loglevel(int level) { g_level.store(level, std::memory_order_relaxed); }
bool logtimestamps() { return g_timestamps.load(std::memory_order_relaxed); }
void set_logtimestamps(bool on) { g_timestamps.store(on, std::memory_order_relaxed); }

void set_log_stdout() {
  LogState& s = state();
  MutexLock lock(s.mutex);
  s.dest = LOG_STDOUT;
  // Clearing the flag means choosing a destination again retries it after an earlier failure.
  s.always_stdout = false;
}

void set_log_stderr() {
  LogState& s = state();
  MutexLock lock(s.mutex);
  s.dest = LOG_STDERR;
  s.always_stdout = false;
}

void set_log_file(std::string path) {
  LogState& s = state();
  MutexLock lock(s.mutex);
  s.dest = LOG_FILE;
  // Only the path is stored; append_to_file opens it for each line.
  s.file = std::move(path);
  s.always_stdout = false;
}

void set_log_callback(std::function<void(const std::string& line)> callback) {
  LogState& s = state();
  MutexLock lock(s.mutex);
  s.dest = LOG_CALLBACK;
  s.callback = std::move(callback);
  s.always_stdout = false;
}

int logdest() {
  LogState& s = state();
  MutexLock lock(s.mutex);
  return s.dest;
}

}  // namespace rns
