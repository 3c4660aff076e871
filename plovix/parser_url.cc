// Request-target splitting and the printed form of bytes. Kept apart from parser.cc because
// http_parser.h and llhttp.h declare the same names and cannot share a translation unit.
#include "plovix/parser.h"

#include <http_parser.h>

namespace plovix {

ParsedURL parse_url(std::string_view url) {
  http_parser_url u;
  http_parser_url_init(&u);
  // Offsets of the parts are 16-bit: a longer target cannot be split reliably.
  if (url.size() > 0xffff || http_parser_parse_url(url.data(), url.size(), 0, &u) != 0) {
    throw HttpParserInvalidURLError("invalid url " + bytes_repr(url), "HPE_INVALID_URL");
  }
  auto part = [&](int field) -> std::optional<std::string> {
    if (!(u.field_set & (1 << field))) return std::nullopt;
    return std::string(url.substr(u.field_data[field].off, u.field_data[field].len));
  };
  ParsedURL parsed;
  parsed.schema = part(UF_SCHEMA);
  parsed.host = part(UF_HOST);
  if (u.field_set & (1 << UF_PORT)) parsed.port = u.port;
  parsed.path = part(UF_PATH);
  parsed.query = part(UF_QUERY);
  parsed.fragment = part(UF_FRAGMENT);
  parsed.userinfo = part(UF_USERINFO);
  return parsed;
}

namespace {

// Quotes and escapes as a host interpreter prints bytes (`is_bytes`) or text.
std::string repr(std::string_view data, bool is_bytes) {
  const bool dquote =
      data.find('\'') != std::string_view::npos && data.find('"') == std::string_view::npos;
  const char quote = dquote ? '"' : '\'';
  static const char kHex[] = "0123456789abcdef";
  std::string out = is_bytes ? "b" : "";
  out += quote;
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || (is_bytes && c > 0x7f)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string bytes_repr(std::string_view data) { return repr(data, true); }

std::string text_repr(std::string_view text) { return repr(text, false); }

}  // namespace plovix
