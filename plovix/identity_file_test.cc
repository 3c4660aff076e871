#include "plovix/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "rns/identity.h"
#include "rns/testing/temp_dir.h"

namespace plovix {
namespace {

using rns::testing::TempDir;

// The error load_or_create_identity(path) throws, "" when none. Runs on another thread, so that
// a call stuck opening a FIFO fails the test instead of hanging it (the FIFO is then opened
// for writing, which releases the stuck open).
std::string error_loading(const std::string& path) {
  auto result = std::async(std::launch::async, [path]() -> std::string {
    try {
      load_or_create_identity(path);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "load_or_create_identity(" << path << ") is blocked";
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return result.get();
}

TEST(IdentityFileTest, CreatesTheFileOnceAndLoadsItAfterwards) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/identity";
  auto made = load_or_create_identity(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_identity(path)->hash(), made->hash());
}

TEST(IdentityFileTest, RefusesAnythingButARegularFileWithoutOpeningIt) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  const std::string folder = dir.path() + "/folder";
  const std::string link_to_fifo = dir.path() + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  std::filesystem::create_symlink(fifo, link_to_fifo);
  for (const std::string& path : {fifo, folder, link_to_fifo, std::string("/dev/null")}) {
    EXPECT_EQ(error_loading(path),
              "Could not load identity from " + path + ": not a regular file (left unchanged)");
  }
  // The FIFO was never opened nor replaced, and nothing was written into the folder.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK), -1);
  EXPECT_EQ(errno, ENXIO);  // no reader has it open
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(IdentityFileTest, RefusesAFileThatIsNotAnIdentity) {
  TempDir dir;
  const std::string path = dir.path() + "/identity";
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs("short", file);
    std::fclose(file);
  }
  EXPECT_EQ(error_loading(path), "Could not load identity from " + path +
                                     ": not a Reticulum identity file (left unchanged)");
  EXPECT_EQ(std::filesystem::file_size(path), 5u);
}

}  // namespace
}  // namespace plovix
