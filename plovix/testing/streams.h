// Test support for the HTTP layer.
#ifndef PLOVIX_TESTING_STREAMS_H_
#define PLOVIX_TESTING_STREAMS_H_

#include <string>

#include "plovix/compat.h"
#include "plovix/http.h"

namespace plovix {

// Reads `stream` to its end in pieces of 4096 bytes (an empty piece is the end).
inline std::string read_body(Reader& stream) {
  std::string body;
  for (std::string piece = stream.read(4096); !piece.empty(); piece = stream.read(4096)) {
    body += piece;
  }
  return body;
}

// Reads `stream` to its end in pieces of `piece` bytes: the body, followed by
// "|error: <what>" when the end was an IncompleteMessageError.
inline std::string read_body_or_error(Reader& stream, std::ptrdiff_t piece = 4096) {
  std::string body;
  try {
    for (std::string p; !(p = stream.read(piece)).empty();) body += p;
  } catch (const IncompleteMessageError& e) {
    return body + "|error: " + e.what();
  }
  return body;
}

}  // namespace plovix

#endif  // PLOVIX_TESTING_STREAMS_H_
