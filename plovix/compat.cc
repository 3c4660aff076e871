/*
 * Builds RawIO's line, bulk and buffer reads out of the subclass's own read(), and gives BytesIO
 * its read and write over one std::string with one position that reads and writes share. The
 * derived reads only ever call read(), so a subclass that overrides read() gets all of them.
 */
#include "plovix/compat.h"

#include <algorithm>
#include <cstring>

namespace plovix {

std::string RawIO::readall() {
  std::string result;
  for (;;) {
    std::string piece = read(8192);
    // An empty piece is the end of the stream; any bytes gathered so far are returned then.
    if (piece.empty()) return result;
    result += piece;
  }
}

std::string RawIO::readline(std::ptrdiff_t size) {
  std::string line;
  while (size < 0 || static_cast<std::ptrdiff_t>(line.size()) < size) {
    // One byte per read, so no byte after the newline is taken from the stream.
    std::string b = read(1);
    if (b.empty()) break;
    line += b;
    if (line.back() == '\n') break;
  }
  return line;
}

std::vector<std::string> RawIO::readlines(std::ptrdiff_t hint) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (;;) {
    std::string line = readline();
    if (line.empty()) break;
    total += line.size();
    lines.push_back(std::move(line));
    if (hint > 0 && total >= static_cast<std::size_t>(hint)) break;
  }
  return lines;
}

std::size_t RawIO::readinto(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  std::string data = read(static_cast<std::ptrdiff_t>(buffer.size()));
  // The min keeps the copy inside `buffer` even when a read() returns more than it was asked for.
  const std::size_t n = std::min(data.size(), buffer.size());
  std::memcpy(buffer.data(), data.data(), n);
  return n;
}

std::string BytesIO::read(std::ptrdiff_t size) {
  if (_pos >= _data.size()) return {};
  const std::size_t rest = _data.size() - _pos;
  const std::size_t n = size < 0 ? rest : std::min(rest, static_cast<std::size_t>(size));
  std::string piece = _data.substr(_pos, n);
  _pos += n;
  return piece;
}

std::size_t BytesIO::write(std::string_view data) {
  // After seek() past the end, the gap is filled with zero bytes before the new data.
  if (_pos > _data.size()) _data.resize(_pos, '\0');
  // Overwrites as many bytes as exist after the position and appends the rest: with "hello" at
  // position 3, writing "XYZ" replaces "lo" and gives "helXYZ".
  _data.replace(_pos, std::min(data.size(), _data.size() - _pos), data);
  _pos += data.size();
  return data.size();
}

}  // namespace plovix
