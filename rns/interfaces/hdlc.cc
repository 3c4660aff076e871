#include "rns/interfaces/hdlc.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rns/packet.h"

namespace rns {

namespace {

// Position of the first `byte` in [from, end), or end.
const char* find_byte(const char* from, const char* end, char byte) {
  if (from == end) return end;  // memchr must not see the null data() of an empty view
  const void* found = std::memchr(from, byte, static_cast<std::size_t>(end - from));
  return found ? static_cast<const char*>(found) : end;
}

// Appends data to out with every `a` written as (escape, a_sub) and every `b` as
// (escape, b_sub), in one pass: the stretches between special bytes are copied whole, found
// with memchr, which beats a byte-by-byte loop on packets where escapes are rare.
void append_escaped(std::string& out, std::string_view data, char escape, char a, char a_sub, char b,
                    char b_sub) {
  const char* from = data.data();
  const char* const end = from + data.size();
  const char* next_a = find_byte(from, end, a);
  const char* next_b = find_byte(from, end, b);
  for (;;) {
    const char* special = std::min(next_a, next_b);
    out.append(from, static_cast<std::size_t>(special - from));
    if (special == end) return;
    out += escape;
    if (special == next_a) {
      out += a_sub;
      next_a = find_byte(special + 1, end, a);
    } else {
      out += b_sub;
      next_b = find_byte(special + 1, end, b);
    }
    from = special + 1;
  }
}

}  // namespace

namespace hdlc {

namespace {

constexpr char kFlag = static_cast<char>(FLAG);
constexpr char kEsc = static_cast<char>(ESC);
constexpr char kEscapedFlag = static_cast<char>(FLAG ^ ESC_MASK);
constexpr char kEscapedEsc = static_cast<char>(ESC ^ ESC_MASK);

// Room for the usual escapes of random data (2 in 256 bytes) without a reallocation.
std::size_t escaped_capacity(std::size_t size) { return size + size / 16 + 4; }

}  // namespace

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(escaped_capacity(data.size()));
  append_escaped(out, data, kEsc, kEsc, kEscapedEsc, kFlag, kEscapedFlag);
  return out;
}

// The reference replaces 7D 5E by 7E across the whole frame, then 7D 5D by 7D across the
// result. One left-to-right pass gives the same bytes: the first replacement never makes a new
// 7D (it writes 7E), a 7D followed by 5E or 5D is always the first byte of its pair (neither
// 5E nor 5D is a 7D), and a 7D followed by anything else is kept as it is.
std::string unescape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  const char* from = data.data();
  const char* const end = from + data.size();
  for (;;) {
    const char* esc = find_byte(from, end, kEsc);
    out.append(from, static_cast<std::size_t>(esc - from));
    if (esc == end) return out;
    const char* next = esc + 1;
    if (next != end && (*next == kEscapedFlag || *next == kEscapedEsc)) {
      out += static_cast<char>(*next ^ static_cast<char>(ESC_MASK));
      from = next + 1;
    } else {
      out += kEsc;
      from = next;
    }
  }
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(escaped_capacity(payload.size()) + 2);
  out += kFlag;
  append_escaped(out, payload, kEsc, kEsc, kEscapedEsc, kFlag, kEscapedFlag);
  out += kFlag;
  return out;
}

Deframer::Limits Deframer::tcp(std::size_t hw_mtu, std::size_t ifac_size) {
  Limits limits;
  limits.min_exclusive = Packet::HEADER_MINSIZE;
  limits.max_frame = hw_mtu + ifac_size;
  limits.max_buffer = 2 * hw_mtu;
  limits.discard_without_flag = true;
  return limits;
}

Deframer::Limits Deframer::local(std::size_t max_buffer) {
  Limits limits;
  limits.min_exclusive = Packet::HEADER_MINSIZE;
  limits.max_frame = 0;
  limits.max_buffer = max_buffer;
  limits.discard_without_flag = false;
  return limits;
}

Deframer::Deframer(Limits limits) : _limits(limits) {}

void Deframer::reset() {
  _buffer.clear();
  _scanned = 0;
}

void Deframer::scan(std::string_view data, std::vector<std::string>& frames, std::vector<std::size_t>& invalid_sizes) {
  const char flag = static_cast<char>(FLAG);
  _buffer.append(data);
  std::size_t pos = 0;  // bytes before pos are consumed
  for (;;) {
    std::size_t start = _buffer.find(flag, pos);
    if (start == std::string::npos) {
      if (_limits.discard_without_flag) {
        _buffer.clear();
      } else {
        _buffer.erase(0, pos);
        if (_limits.max_buffer != 0 && _buffer.size() > _limits.max_buffer) _buffer.clear();
      }
      _scanned = 0;
      break;
    }
    std::size_t from = start + 1;
    if (pos == 0) from = std::max(from, _scanned);
    std::size_t end = _buffer.find(flag, from);
    if (end == std::string::npos) {
      _buffer.erase(0, pos);
      if (_limits.max_buffer != 0 && _buffer.size() > _limits.max_buffer) {
        _buffer.clear();
        _scanned = 0;
      } else {
        _scanned = _buffer.size();
      }
      break;
    }
    std::string frame = unescape(std::string_view(_buffer).substr(start + 1, end - start - 1));
    if (!frame.empty()) {
      if (frame.size() > _limits.min_exclusive && (_limits.max_frame == 0 || frame.size() <= _limits.max_frame)) {
        frames.push_back(std::move(frame));
      } else {
        ++_invalid;
        invalid_sizes.push_back(frame.size());
      }
    }
    pos = end;  // the closing flag may open the next frame
    _scanned = 0;
  }
}

}  // namespace hdlc

namespace kiss {

namespace {

constexpr char kFend = static_cast<char>(FEND);
constexpr char kFesc = static_cast<char>(FESC);

void append_kiss_escaped(std::string& out, std::string_view data) {
  append_escaped(out, data, kFesc, kFesc, static_cast<char>(TFESC), kFend, static_cast<char>(TFEND));
}

}  // namespace

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 16 + 4);
  append_kiss_escaped(out, data);
  return out;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + payload.size() / 16 + 6);
  out += kFend;
  out += static_cast<char>(CMD_DATA);
  append_kiss_escaped(out, payload);
  out += kFend;
  return out;
}

Deframer::Deframer(std::size_t max_frame) : _max_frame(max_frame) {}

void Deframer::scan(std::string_view data, std::vector<std::string>& frames, std::vector<std::size_t>&) {
  for (char ch : data) {
    auto byte = static_cast<uint8_t>(ch);
    if (_in_frame && byte == FEND && _command == CMD_DATA) {
      _in_frame = false;
      frames.push_back(std::move(_buffer));
      _buffer.clear();
    } else if (byte == FEND) {
      _in_frame = true;
      _command = CMD_UNKNOWN;
      _buffer.clear();
    } else if (_in_frame && _buffer.size() < _max_frame) {
      if (_buffer.empty() && _command == CMD_UNKNOWN) {
        _command = byte & 0x0F;  // one port only: the high nibble is dropped
      } else if (_command == CMD_DATA) {
        if (byte == FESC) {
          _escape = true;
        } else {
          if (_escape) {
            if (byte == TFEND) byte = FEND;
            if (byte == TFESC) byte = FESC;
            _escape = false;
          }
          _buffer += static_cast<char>(byte);
        }
      }
    }
  }
}

}  // namespace kiss

}  // namespace rns
