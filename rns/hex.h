// Hexadecimal text forms of byte strings, as the reference stack prints them.
//
//   hex("\x01\xab")           == "01ab"
//   hexrep("\x01\xab")        == "01:ab"
//   prettyhexrep("\x01\xab")  == "<01ab>"
//   unhex("01AB")             == "\x01\xab"
#ifndef RNS_HEX_H_
#define RNS_HEX_H_

#include <optional>
#include <string>
#include <string_view>

namespace rns {

// Lowercase hex, no separators.
std::string hex(std::string_view bytes);

// Lowercase hex with ':' between bytes (the reference's RNS.hexrep).
std::string hexrep(std::string_view bytes);

// '<' + hex + '>' (the reference's RNS.prettyhexrep).
std::string prettyhexrep(std::string_view bytes);

// Bytes from hex text of either case; nullopt on an odd length or a non-hex character.
[[nodiscard]] std::optional<std::string> from_hex(std::string_view text);

// Like from_hex, for trusted text (tests, constants): throws std::invalid_argument on bad input.
std::string unhex(std::string_view text);

}  // namespace rns

#endif  // RNS_HEX_H_
