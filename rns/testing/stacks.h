// Test support: whole Reticulum instances in one process, each with a config folder of its
// own, joined by an in-process pipe or by loopback TCP.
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

#include <asio.hpp>

#include "rns/interfaces/pipe.h"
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
    if (medium == Medium::PIPE) {
      auto [a, b] = PipeInterface::create_pair(first->io_context(), second->io_context(),
                                               "First", "Second");
      first->add_interface(a);
      second->add_interface(b);
    }
  }
};

}  // namespace rns::testing

#endif  // RNS_TESTING_STACKS_H_
