#include "plovix/identity_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "rns/identity.h"

namespace plovix {
namespace {

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "~";
}

// Creates `directory` and its missing parents with mode 0700; existing ones are left as they are.
void make_directories(const std::filesystem::path& directory) {
  if (directory.empty() || std::filesystem::is_directory(directory)) return;
  make_directories(directory.parent_path());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Could not create directory " + directory.string() + ": " +
                             std::strerror(errno));
  }
}

}  // namespace

std::string default_identity_path() {
  return (std::filesystem::path(home_directory()) / ".plovix" / "identity").string();
}

std::shared_ptr<rns::Identity> load_or_create_identity(const std::string& path) {
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    // A FIFO, a directory or a device is refused before anything opens it: opening a FIFO
    // would wait for a writer for ever.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw std::runtime_error("Could not load identity from " + path +
                               ": not a regular file (left unchanged)");
    }
    std::shared_ptr<rns::Identity> identity = rns::Identity::from_file(path);
    if (!identity) {
      throw std::runtime_error("Could not load identity from " + path +
                               ": not a Reticulum identity file (left unchanged)");
    }
    return identity;
  }
  auto identity = std::make_shared<rns::Identity>();
  make_directories(std::filesystem::path(path).parent_path());
  // Written aside, then linked into place, which fails rather than replace a file that another
  // program created meanwhile: that one is then the identity of both.
  std::string aside = path + ".new-" + std::to_string(::getpid());
  if (!identity->to_file(aside)) throw std::runtime_error("Could not write identity to " + path);
  int linked = ::link(aside.c_str(), path.c_str());
  int link_error = errno;
  ::unlink(aside.c_str());
  if (linked == 0) return identity;
  if (link_error == EEXIST) {
    if (std::shared_ptr<rns::Identity> existing = rns::Identity::from_file(path)) return existing;
  }
  throw std::runtime_error("Could not write identity to " + path + ": " + std::strerror(link_error));
}

}  // namespace plovix
