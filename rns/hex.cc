/*
 * Converts byte strings to lowercase hex text and back. The three text forms all go through
 * encode, which writes two digits per byte, high nibble first; from_hex reads character pairs
 * through nibble and fails on any bad pair, and unhex turns that failure into an exception.
 */
#include "rns/hex.h"

#include <stdexcept>

namespace rns {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns the digit's value from 0 to 15 in either case, or -1 so that from_hex can reject the
// pair.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view bytes, bool delimit) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char b : bytes) {
    // The separator goes before every byte but the first, so "\x01\xab" gives "01:ab", and one
    // byte gets none.
    if (delimit && !out.empty()) out.push_back(':');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace

std::string hex(std::string_view bytes) { return encode(bytes, false); }

std::string hexrep(std::string_view bytes) { return encode(bytes, true); }

std::string prettyhexrep(std::string_view bytes) {
  std::string out = "<";
  out += hex(bytes);
  out += '>';
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

std::string unhex(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes) throw std::invalid_argument("not hex: " + std::string(text));
  return *bytes;
}

}  // namespace rns
