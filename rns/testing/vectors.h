// Test support: the reference stack's byte-exact vectors (rns/testdata/*.json).
#ifndef RNS_TESTING_VECTORS_H_
#define RNS_TESTING_VECTORS_H_

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rns/hex.h"

namespace rns::testing {

// Loads rns/testdata/<name> (e.g. "crypto.json"); throws if it is missing or not JSON.
inline nlohmann::json load_vectors(std::string_view name) {
  std::string path = std::string(RNS_VECTORS_DIR) + "/" + std::string(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open vectors " + path);
  return nlohmann::json::parse(in);
}

// The bytes of a JSON string of lowercase hex.
inline std::string bytes_of(const nlohmann::json& value) { return unhex(value.get<std::string>()); }

}  // namespace rns::testing

#endif  // RNS_TESTING_VECTORS_H_
