#include "rns/interfaces/hdlc.h"

#include <algorithm>
#include <utility>

namespace rns {

namespace {

// Replaces every occurrence of the two bytes (a, b) by c, scanning left to right.
std::string replace_pair(std::string_view data, char a, char b, char c) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == a && i + 1 < data.size() && data[i + 1] == b) {
      out += c;
      ++i;
    } else {
      out += data[i];
    }
  }
  return out;
}

}  // namespace

namespace hdlc {

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 16 + 2);
  for (char ch : data) {
    auto byte = static_cast<uint8_t>(ch);
    if (byte == ESC || byte == FLAG) {
      out += static_cast<char>(ESC);
      out += static_cast<char>(byte ^ ESC_MASK);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string unescape(std::string_view data) {
  if (data.find(static_cast<char>(ESC)) == std::string_view::npos) return std::string(data);
  std::string first = replace_pair(data, static_cast<char>(ESC), static_cast<char>(FLAG ^ ESC_MASK),
                                   static_cast<char>(FLAG));
  return replace_pair(first, static_cast<char>(ESC), static_cast<char>(ESC ^ ESC_MASK), static_cast<char>(ESC));
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + payload.size() / 16 + 4);
  out += static_cast<char>(FLAG);
  out += escape(payload);
  out += static_cast<char>(FLAG);
  return out;
}

Deframer::Limits Deframer::tcp(std::size_t hw_mtu, std::size_t ifac_size) {
  Limits limits;
  limits.min_exclusive = 19;
  limits.max_frame = hw_mtu + ifac_size;
  limits.max_buffer = 2 * hw_mtu;
  limits.discard_without_flag = true;
  return limits;
}

Deframer::Limits Deframer::local(std::size_t max_buffer) {
  Limits limits;
  limits.min_exclusive = 19;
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

void Deframer::feed(std::string_view data, const FrameSink& on_frame, const InvalidSink& on_invalid) {
  const char flag = static_cast<char>(FLAG);
  _buffer.append(data);
  std::vector<std::string> frames;
  std::vector<std::size_t> invalid;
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
        invalid.push_back(frame.size());
      }
    }
    pos = end;  // the closing flag may open the next frame
    _scanned = 0;
  }
  if (on_invalid) {
    for (std::size_t size : invalid) on_invalid(size);
  }
  if (on_frame) {
    for (auto& frame : frames) on_frame(std::move(frame));
  }
}

std::vector<std::string> Deframer::feed(std::string_view data) {
  std::vector<std::string> frames;
  feed(data, [&frames](std::string frame) { frames.push_back(std::move(frame)); });
  return frames;
}

}  // namespace hdlc

namespace kiss {

std::string escape(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 16 + 2);
  for (char ch : data) {
    auto byte = static_cast<uint8_t>(ch);
    if (byte == FESC) {
      out += static_cast<char>(FESC);
      out += static_cast<char>(TFESC);
    } else if (byte == FEND) {
      out += static_cast<char>(FESC);
      out += static_cast<char>(TFEND);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string frame(std::string_view payload) {
  std::string out;
  out += static_cast<char>(FEND);
  out += static_cast<char>(CMD_DATA);
  out += escape(payload);
  out += static_cast<char>(FEND);
  return out;
}

Deframer::Deframer(std::size_t max_frame) : _max_frame(max_frame) {}

void Deframer::feed(std::string_view data, const std::function<void(std::string frame)>& on_frame) {
  std::vector<std::string> frames;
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
  if (on_frame) {
    for (auto& frame : frames) on_frame(std::move(frame));
  }
}

std::vector<std::string> Deframer::feed(std::string_view data) {
  std::vector<std::string> frames;
  feed(data, [&frames](std::string frame) { frames.push_back(std::move(frame)); });
  return frames;
}

}  // namespace kiss

}  // namespace rns
