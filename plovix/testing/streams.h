// Test support for the HTTP layer.
#ifndef PLOVIX_TESTING_STREAMS_H_
#define PLOVIX_TESTING_STREAMS_H_

#include <string>

#include "plovix/compat.h"

namespace plovix {

// Reads `stream` to its end in pieces of 4096 bytes (an empty piece is the end).
inline std::string read_body(Reader& stream) {
  std::string body;
  for (std::string piece = stream.read(4096); !piece.empty(); piece = stream.read(4096)) {
    body += piece;
  }
  return body;
}

}  // namespace plovix

#endif  // PLOVIX_TESTING_STREAMS_H_
