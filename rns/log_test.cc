/*
 * Tests the log mostly through its callback destination. The fixture collects lines in a vector
 * and turns timestamps off, and TearDown puts back stdout, timestamps and LOG_NOTICE, because
 * these settings are process-wide and would otherwise carry into later tests. The cases cover
 * level values and tags, line format, level filtering and LOG_NONE, timestamp layout, whole lines
 * under concurrent writers, a callback that logs, file appending and rotation, and duration text.
 */
#include "rns/log.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rns {
namespace {

// Captures log lines through the callback destination and restores the defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vector is only appended to from inside log(), under the log's lock.
    set_log_callback([this](const std::string& line) { lines.push_back(line); });
    set_logtimestamps(false);
  }
  void TearDown() override {
    set_log_stdout();
    set_logtimestamps(true);
    set_loglevel(LOG_NOTICE);
  }
  std::vector<std::string> lines;  // written under the log's lock
};

TEST_F(LogTest, LevelValuesAndTagsAreTheReferences) {
  struct Case { int level; int value; const char* tag; };
  const Case cases[] = {
      {LOG_CRITICAL, 0, "[Critical]"}, {LOG_ERROR, 1, "[Error]   "},
      {LOG_WARNING, 2, "[Warning] "},  {LOG_NOTICE, 3, "[Notice]  "},
      {LOG_INFO, 4, "[Info]    "},     {LOG_VERBOSE, 5, "[Verbose] "},
      {LOG_DEBUG, 6, "[Debug]   "},    {LOG_PATHING, 7, "[Pathing] "},
      {LOG_EXTREME, 8, "[Extra]   "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.level, c.value);
    EXPECT_EQ(loglevelname(c.level), c.tag);
    // Each tag is padded to 10 characters so messages line up.
    EXPECT_EQ(loglevelname(c.level).size(), 10u);
  }
  EXPECT_EQ(LOG_NONE, -1);
  EXPECT_EQ(loglevelname(9), "Unknown");
  EXPECT_EQ(LOG_STDOUT, 0x91);
  EXPECT_EQ(LOG_FILE, 0x92);
  EXPECT_EQ(LOG_CALLBACK, 0x93);
}

TEST_F(LogTest, LineFormatMatchesTheReference) {
  // With TZ set to UTC, local time equals UTC, so the expected timestamp does not depend on the
  // machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-14 17:05:06 UTC
  double t = 1797267906;
  EXPECT_EQ(format_log_line("Started shared instance interface: Shared Instance[rns/x]", LOG_DEBUG, t, true),
            "[2026-12-14 17:05:06] [Debug]    Started shared instance interface: Shared Instance[rns/x]");
  // The two pad spaces of "[Notice]  " plus the separator give three spaces before the message.
  EXPECT_EQ(format_log_line("hello", LOG_NOTICE, t, false), "[Notice]   hello");
}

TEST_F(LogTest, WritesOnlyMessagesAtOrBelowTheLevel) {
  set_loglevel(LOG_INFO);
  // NOTICE (3) and INFO (4) are at or below INFO; VERBOSE (5) is dropped.
  log("notice");              // default level NOTICE
  log("info", LOG_INFO);
  log("verbose", LOG_VERBOSE);
  log("critical", LOG_CRITICAL);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[Notice]   notice");
  EXPECT_EQ(lines[1], "[Info]     info");
  EXPECT_EQ(lines[2], "[Critical] critical");
  EXPECT_TRUE(log_enabled(LOG_INFO));
  EXPECT_FALSE(log_enabled(LOG_VERBOSE));

  // LOG_NONE silences even LOG_CRITICAL.
  set_loglevel(LOG_NONE);
  log("nothing", LOG_CRITICAL);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_FALSE(log_enabled(LOG_CRITICAL));
}

TEST_F(LogTest, TimestampedLinesCarryTheCurrentTime) {
  set_logtimestamps(true);
  log("stamped", LOG_CRITICAL);
  ASSERT_EQ(lines.size(), 1u);
  // "[YYYY-MM-DD HH:MM:SS] [Critical] stamped"
  ASSERT_EQ(lines[0].size(), 22u + 10u + 1u + 7u);
  EXPECT_EQ(lines[0][0], '[');
  EXPECT_EQ(lines[0].substr(20, 2), "] ");
  EXPECT_EQ(lines[0].substr(22), "[Critical] stamped");
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  set_loglevel(LOG_DEBUG);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log("writer " + std::to_string(t) + " line " + std::to_string(i), LOG_DEBUG);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 lines; the callback appends to a vector without its own lock, so an exact
  // count also depends on log() serialising callback calls.
  ASSERT_EQ(lines.size(), 800u);
  // rfind at position 0 tests for a prefix.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("[Debug]    writer ", 0), 0u) << line;
}

TEST_F(LogTest, CallbackThatLogsDoesNotDeadlock) {
  set_log_callback([this](const std::string& line) {
    lines.push_back(line);
    // The nested call goes to stdout, so only "outer" reaches the vector.
    log("nested", LOG_CRITICAL);  // goes to stdout
  });
  log("outer", LOG_CRITICAL);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Critical] outer");
}

TEST_F(LogTest, FileDestinationAppendsAndRotates) {
  // The pid in the directory name keeps concurrent test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("rns_log_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "logfile").string();
  set_log_file(path);
  EXPECT_EQ(logdest(), LOG_FILE);
  log("first", LOG_CRITICAL);
  {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "[Critical] first");
  }
  std::string big(64 * 1024, 'x');
  // Each line is 65548 bytes with tag and newline. After "first" and 80 such lines the file holds
  // 5243857 bytes, past the 5242880 limit, so it rotates once; the 81st line starts a new file.
  for (std::size_t written = 0; written <= LOG_MAXSIZE; written += big.size()) log(big, LOG_CRITICAL);
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  // A rotated file can exceed the limit by at most the one line that pushed it over.
  EXPECT_LE(std::filesystem::file_size(path + ".1"), LOG_MAXSIZE + big.size() + 64);
  std::filesystem::remove_all(dir);
}

TEST(LogDurationTest, DurationsReadAsTheReferencePrintsThem) {
  struct Case { double seconds; const char* text; };
  // 59.999 shows the rest rounding up to "60.0s" without carrying into a minute.
  const Case long_cases[] = {
      {83.5, "1m and 23.5s"}, {90061.25, "1d, 1h, 1m and 1.25s"}, {3600, "1h"},
      {0.42, "0.42s"},        {120.0, "2m"},                    {59.999, "60.0s"},
      {-2.5, "-2.5s"},        {7200.004, "2h"},                 {0, "0s"},
  };
  for (const Case& c : long_cases) EXPECT_EQ(prettytime(c.seconds), c.text) << c.seconds;
  const Case short_cases[] = {
      {0.00770998, "7ms and 709.98\u00b5s"}, {1.5, "1s and 500ms"}, {0.000001, "1.0\u00b5s"},
      {0.25, "250ms"}, {2.0000004, "2s and 0.4\u00b5s"}, {0, "0s"},
  };
  for (const Case& c : short_cases) EXPECT_EQ(prettyshorttime(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace rns
