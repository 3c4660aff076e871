// What plovix-client makes of its -H entries and of the response it prints.
#ifndef PLOVIX_TOOLS_CLIENT_OUTPUT_H_
#define PLOVIX_TOOLS_CLIENT_OUTPUT_H_

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plovix/http.h"

namespace plovix::tools {

// -H entries: cut at the first "="; entries without one are skipped; a repeated name keeps
// its first place and takes the last value.
inline plovix::HeaderList header_map(const std::vector<std::string>& entries) {
  plovix::HeaderList headers;
  for (const std::string& entry : entries) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    std::string value = entry.substr(equals + 1);
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& header) { return header.first == name; });
    if (it != headers.end()) {
      it->second = value;
    } else {
      headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return headers;
}

// Standard output could not take the response (its reader went away, the disk is full).
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `bytes` (and flushes them when `flush`); a failure throws OutputError
// "Could not write the response: REASON": the transfer cannot be delivered.
inline void write_out(std::FILE* out, std::string_view bytes, bool flush = false) {
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
      (!flush || std::fflush(out) == 0)) {
    return;
  }
  std::string reason = errno != 0 ? std::strerror(errno) : "write error";
  throw OutputError("Could not write the response: " + reason);
}

// Prints the response; returns its status code. A stream that ended before a status line
// (the server dropped the request, the link went away) is an error, not a response: its
// failure is thrown (IncompleteMessageError, or the time-out's error). So is a body that
// ends before its end, once what arrived of it is printed.
inline int print_response(plovix::ResponseIO& response, bool code_only, std::FILE* out) {
  int status = response.status();
  if (status == 0) {
    if (std::exception_ptr failure = response.failure()) std::rethrow_exception(failure);
    throw std::runtime_error("The response ended before its status line");
  }
  if (code_only) {
    write_out(out, std::to_string(status));
    // No body is read: closing the stream releases a stack thread that would wait to deliver it.
    response.close();
    return status;
  }
  write_out(out, "HTTP/1.1 " + std::to_string(status) + " " + response.reason() + "\n");
  for (const auto& [name, values] : response.headers()) {
    for (const std::string& value : values) write_out(out, name + ": " + value + "\n");
  }
  write_out(out, "\n", /*flush=*/true);
  for (std::string piece = response.read(4096); !piece.empty(); piece = response.read(4096)) {
    write_out(out, piece, /*flush=*/true);
  }
  return status;
}

// The program's exit status for a response status: 0 below 400, else 1.
inline int exit_status(int status) { return status < 400 ? 0 : 1; }

// Prints the response and returns the program's exit status. When the response fails while
// it is read (cut short, malformed, timed out: its stream's failure), what arrived stays
// printed, "Error: <what>" goes to `err` and the status is 1. Other errors pass on.
inline int output_response(plovix::ResponseIO& response, bool code_only, std::FILE* out,
                           std::FILE* err) {
  try {
    return exit_status(print_response(response, code_only, out));
  } catch (const std::runtime_error& error) {
    if (!response.failure()) throw;
    std::fflush(out);
    std::fprintf(err, "Error: %s\n", error.what());
    return 1;
  }
}

}  // namespace plovix::tools

#endif  // PLOVIX_TOOLS_CLIENT_OUTPUT_H_
