/*
 * Tests write_file_atomically and read_file inside a fresh temporary directory per test, made by
 * mkdtemp and removed with all its contents afterwards. The cases cover binary and empty content,
 * the 0600 mode and leftover temporary files, counted through entries(). They also cover the
 * max_size limit and the exact failure reasons for FIFOs, symbolic links, directories, sockets,
 * devices and missing paths. Failed writes must leave the old file in place.
 */
#include "rns/atomic_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace rns {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    std::string tmpl = (fs::temp_directory_path() / "atomic_file_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory, so every test starts empty.
    _dir = ::mkdtemp(tmpl.data());
  }
  ~AtomicFileTest() override { fs::remove_all(_dir); }
  std::string file(const std::string& name) const { return _dir + "/" + name; }
  size_t entries() const {
    // Counts every entry, so a leftover temporary file shows up as an extra one.
    return static_cast<size_t>(std::distance(fs::directory_iterator(_dir), fs::directory_iterator()));
  }

  std::string _dir;
};

TEST_F(AtomicFileTest, WritesReplacesAndReadsBack) {
  // Built with an explicit length so the NUL byte is kept; reading it with max_size 4, equal to
  // its length, is still allowed.
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(write_file_atomically(file("f"), binary));
  EXPECT_EQ(read_file(file("f"), 4), binary);
  ASSERT_TRUE(write_file_atomically(file("f"), "second"));
  EXPECT_EQ(read_file(file("f"), 100), "second");
  ASSERT_TRUE(write_file_atomically(file("empty"), ""));
  // An empty file reads as "" even with max_size 0.
  EXPECT_EQ(read_file(file("empty"), 0), "");
  ASSERT_TRUE(write_file_atomically(file("f"), "cached", /*flush_to_disk=*/false));
  EXPECT_EQ(read_file(file("f"), 100), "cached");
  struct stat st {};
  ASSERT_EQ(::stat(file("f").c_str(), &st), 0);
  // The 0600 mode given by mkstemp survives the rename, also after a write without flush.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 2u);  // no temporary files left
}

TEST_F(AtomicFileTest, ReadRefusesMissingOversizedAndNonRegularFiles) {
  ASSERT_TRUE(write_file_atomically(file("f"), "12345"));
  // 5 bytes exceed max_size 4.
  EXPECT_EQ(read_file(file("f"), 4), std::nullopt);
  EXPECT_EQ(read_file(file("missing"), 100), std::nullopt);
  EXPECT_EQ(read_file(_dir, 100), std::nullopt);
}

// Reads `path` on another thread, so that a read stuck in open() fails the test instead of
// hanging it; a stuck reader of a FIFO is then released by opening the FIFO for writing.
std::pair<std::optional<std::string>, std::string> read_bounded(const std::string& path,
                                                                size_t max_size) {
  auto result = std::async(std::launch::async, [path, max_size] {
    std::string why;
    std::optional<std::string> data = read_file(path, max_size, &why);
    return std::make_pair(data, why);
  });
  // A read still running after ten seconds counts as blocked, so the test fails instead of
  // hanging.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "read_file(" << path << ") is blocked";
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  // get() waits for the reading thread, which the open for writing above releases if it was stuck.
  return result.get();
}

TEST_F(AtomicFileTest, ReadRefusesWhatIsNotARegularFileWithoutOpeningIt) {
  ASSERT_TRUE(write_file_atomically(file("f"), "12345"));
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  fs::create_directory(file("dir"));
  fs::create_symlink(file("f"), file("to_f"));
  fs::create_symlink(file("fifo"), file("to_fifo"));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = file("socket");
  // sun_path must hold the path plus its terminating NUL, which the memcpy copies along.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // bind creates the socket file at the path, which read_file must then refuse.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    std::optional<std::string> data;
    std::string why;
  };
  const Case cases[] = {
      {file("f"), "12345", ""},
      {file("to_f"), "12345", ""},
      {file("f"), std::nullopt, "longer than 4 bytes"},
      {file("fifo"), std::nullopt, "not a regular file"},
      {file("to_fifo"), std::nullopt, "not a regular file"},
      {file("dir"), std::nullopt, "Is a directory"},
      {file("socket"), std::nullopt, "not a regular file"},
      {"/dev/null", std::nullopt, "not a regular file"},
      {file("missing"), std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    // Only the case whose reason starts with "longer" uses max_size 4, which the 5-byte file
    // exceeds; the others allow 100.
    auto [data, why] = read_bounded(c.path, c.why.rfind("longer", 0) == 0 ? 4 : 100);
    EXPECT_EQ(data, c.data) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
  // The FIFO was never opened: it is still there and still has no reader.
  struct stat st {};
  // lstat does not follow links, so this looks at the FIFO itself.
  ASSERT_EQ(::lstat(file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A non-blocking write-only open of a FIFO fails with ENXIO while nothing has it open for
  // reading.
  EXPECT_EQ(::open(file("fifo").c_str(), O_WRONLY | O_NONBLOCK), -1);
  EXPECT_EQ(errno, ENXIO);
  ::close(listener);
}

TEST_F(AtomicFileTest, FailedWriteLeavesNoTraceAndKeepsTheOldFile) {
  // No temporary file can be created in a missing directory.
  EXPECT_FALSE(write_file_atomically(file("no/such/dir/f"), "x"));
  ASSERT_TRUE(write_file_atomically(file("f"), "old"));
  fs::create_directory(file("d"));
  // The temporary file is written, the rename fails, and the temporary file is removed.
  EXPECT_FALSE(write_file_atomically(file("d"), "x"));  // cannot rename over a directory
  EXPECT_EQ(read_file(file("f"), 10), "old");
  // Only "f" and "d" remain: neither failed write left a temporary file.
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace rns
