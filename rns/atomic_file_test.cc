#include "rns/atomic_file.h"

#include <sys/stat.h>

#include <cstdlib>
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
    _dir = ::mkdtemp(tmpl.data());
  }
  ~AtomicFileTest() override { fs::remove_all(_dir); }
  std::string file(const std::string& name) const { return _dir + "/" + name; }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(_dir), fs::directory_iterator()));
  }

  std::string _dir;
};

TEST_F(AtomicFileTest, WritesReplacesAndReadsBack) {
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(write_file_atomically(file("f"), binary));
  EXPECT_EQ(read_file(file("f"), 4), binary);
  ASSERT_TRUE(write_file_atomically(file("f"), "second"));
  EXPECT_EQ(read_file(file("f"), 100), "second");
  ASSERT_TRUE(write_file_atomically(file("empty"), ""));
  EXPECT_EQ(read_file(file("empty"), 0), "");
  struct stat st {};
  ASSERT_EQ(::stat(file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 2u);  // no temporary files left
}

TEST_F(AtomicFileTest, ReadRefusesMissingOversizedAndNonRegularFiles) {
  ASSERT_TRUE(write_file_atomically(file("f"), "12345"));
  EXPECT_EQ(read_file(file("f"), 4), std::nullopt);
  EXPECT_EQ(read_file(file("missing"), 100), std::nullopt);
  EXPECT_EQ(read_file(_dir, 100), std::nullopt);
}

TEST_F(AtomicFileTest, FailedWriteLeavesNoTraceAndKeepsTheOldFile) {
  EXPECT_FALSE(write_file_atomically(file("no/such/dir/f"), "x"));
  ASSERT_TRUE(write_file_atomically(file("f"), "old"));
  fs::create_directory(file("d"));
  EXPECT_FALSE(write_file_atomically(file("d"), "x"));  // cannot rename over a directory
  EXPECT_EQ(read_file(file("f"), 10), "old");
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
}  // namespace rns
