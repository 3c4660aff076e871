// Test support: whole Reticulum instances in one process, each with a config folder of its
// own, joined by an in-process pipe or by loopback TCP. Needs no Asio: the pipe is joined in
// stacks.cc (the rns_testing library), so that plovix's tests compile without it.
#ifndef RNS_TESTING_STACKS_H_
#define RNS_TESTING_STACKS_H_

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "rns/testing/temp_dir.h"
#include "rns/log.h"
#include "rns/reticulum.h"

namespace rns::testing {

// A config with no shared instance, transport off and the given [interfaces] entries.
inline std::string config_text(const std::string& interfaces) {
  return "[reticulum]\n  enable_transport = No\n  share_instance = No\n\n[logging]\n"
         "  loglevel = 2\n\n[interfaces]\n" +
         interfaces;
}

inline void write_config(const std::string& dir, const std::string& text) {
  std::ofstream(dir + "/config") << text;
}

// Adds an in-process pipe interface between the two instances, named `first_name` on `first`
// and `second_name` on `second`.
void connect_by_pipe(Reticulum& first, Reticulum& second, const std::string& first_name = "First",
                     const std::string& second_name = "Second");

enum class Medium { PIPE, TCP };

// Two instances: `first` starts first (the process default), `second` after it. Over TCP the
// first listens on loopback and the second connects to it.
struct StackPair {
  TempDir first_dir;
  TempDir second_dir;
  std::unique_ptr<Reticulum> first;
  std::unique_ptr<Reticulum> second;

  explicit StackPair(Medium medium) {
    if (medium == Medium::PIPE) {
      write_config(first_dir.path(), config_text(""));
      write_config(second_dir.path(), config_text(""));
    } else {
      std::string port = std::to_string(free_tcp_port());
      write_config(first_dir.path(),
                   config_text("  [[Listener]]\n    type = TCPServerInterface\n"
                               "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                               "    listen_port = " + port + "\n"));
      write_config(second_dir.path(),
                   config_text("  [[Uplink]]\n    type = TCPClientInterface\n"
                               "    enabled = yes\n    target_host = 127.0.0.1\n"
                               "    target_port = " + port + "\n"));
    }
    first = std::make_unique<Reticulum>(first_dir.path(), LOG_WARNING);
    second = std::make_unique<Reticulum>(second_dir.path(), LOG_WARNING);
    if (medium == Medium::PIPE) connect_by_pipe(*first, *second);
  }
};

}  // namespace rns::testing

#endif  // RNS_TESTING_STACKS_H_
