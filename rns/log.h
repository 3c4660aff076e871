// The stack's log, with the reference stack's levels and line format.
//
//   rns::set_loglevel(rns::LOG_DEBUG);
//   rns::log("Spawned new TCPClient Interface: " + iface.str(), rns::LOG_VERBOSE);
//   // prints "[2026-12-14 17:05:06] [Verbose]  Spawned new TCPClient Interface: ..."
//
// A line is "[YYYY-MM-DD HH:MM:SS] " (local time, only while timestamps are on), then the
// level's 10-character tag (loglevelname), one space and the message. A message is written when
// the process-wide level is >= its level, and never while the level is LOG_NONE.
//
// Destinations: standard output (the default, as the reference), standard error, a file
// (appended; renamed to "<file>.1" once it grows beyond LOG_MAXSIZE), or a callback that gets
// each finished line without a newline.
//
// Thread safety: every function may be called from any thread; lines are written whole, one
// at a time, in the order the calls take the log's lock.
#ifndef RNS_LOG_H_
#define RNS_LOG_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace rns {

// Levels, with the reference stack's values.
inline constexpr int LOG_NONE = -1;
inline constexpr int LOG_CRITICAL = 0;
inline constexpr int LOG_ERROR = 1;
inline constexpr int LOG_WARNING = 2;
inline constexpr int LOG_NOTICE = 3;
inline constexpr int LOG_INFO = 4;
inline constexpr int LOG_VERBOSE = 5;
inline constexpr int LOG_DEBUG = 6;
inline constexpr int LOG_PATHING = 7;
inline constexpr int LOG_EXTREME = 8;

// Destinations, with the reference stack's values (LOG_STDERR is this stack's own).
inline constexpr int LOG_STDOUT = 0x91;
inline constexpr int LOG_FILE = 0x92;
inline constexpr int LOG_CALLBACK = 0x93;
inline constexpr int LOG_STDERR = 0x94;

// A log file is rotated once it is larger than this many bytes.
inline constexpr std::size_t LOG_MAXSIZE = 5 * 1024 * 1024;

// Writes msg at level (LOG_NOTICE when omitted) if the current level admits it.
void log(std::string_view msg, int level = LOG_NOTICE);

// True when a message at level would be written (the reference's RNS.sl); lets callers skip
// building an expensive message.
bool log_enabled(int level);

// The process-wide level; LOG_NOTICE at start. Any int is stored as given.
int loglevel();
void set_loglevel(int level);

// Whether lines start with a timestamp; on at start.
bool logtimestamps();
void set_logtimestamps(bool on);

// Destination setters. set_log_file opens nothing up front: each line is appended to path
// (created when missing). If the file cannot be written, that line and every later one go to
// standard output after a LOG_CRITICAL line saying so, as the reference does.
void set_log_stdout();
void set_log_stderr();
void set_log_file(std::string path);
// The callback is called with the log's lock held: it must not call rns::log itself
// (a nested call is written to standard output instead of deadlocking).
void set_log_callback(std::function<void(const std::string& line)> callback);
// One of LOG_STDOUT, LOG_STDERR, LOG_FILE, LOG_CALLBACK.
int logdest();

// The 10-character tag of a level ("[Critical]", "[Error]   ", ... "[Extra]   "); "Unknown"
// for a value outside LOG_CRITICAL..LOG_EXTREME.
std::string loglevelname(int level);

// The line log() writes for msg at level, at time_s (seconds since the Unix epoch, local time
// zone), without a newline. Pure apart from reading the time zone.
std::string format_log_line(std::string_view msg, int level, double time_s, bool timestamps);

// Durations in log lines, in the reference's short forms. Days, hours and minutes are whole,
// the last unit is rounded to two decimals, and units that are zero are left out:
//   prettytime(83.5)             == "1m and 23.5s"
//   prettytime(90061.25)         == "1d, 1h, 1m and 1.25s"
//   prettyshorttime(0.00770998)  == "7ms and 709.98µs"   (seconds, milliseconds, microseconds)
// A negative duration starts with '-'. Where the reference prints nothing (a zero duration,
// or one that rounds to zero) these give "0s".
std::string prettytime(double seconds);
std::string prettyshorttime(double seconds);

}  // namespace rns

#endif  // RNS_LOG_H_
