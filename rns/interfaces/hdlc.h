// HDLC-style framing as the reference stack uses it on TCP and on the shared-instance socket,
// and the KISS framing a TCP client may use instead.
//
//   hdlc::frame("\x01\x7e")   == "\x7e\x01\x7d\x5e\x7e"
//   hdlc::Deframer d(hdlc::Deframer::tcp(8192, 16));
//   d.feed(bytes_from_socket, [](std::string packet) { ... });
//
// HDLC: a packet goes out as FLAG || escape(packet) || FLAG; escape replaces 0x7D by 7D 5D,
// then 0x7E by 7D 5E. The receiver takes the bytes between two flags and keeps the closing
// flag, so it may open the next frame; empty frames (FLAG FLAG) are skipped.
//
// KISS: FEND 00 || escape(packet) || FEND, where escape turns DB into DB DD and C0 into DB DC.
// Only data frames (command nibble 0) are delivered.
//
// Thread safety: the free functions are pure; a Deframer is not thread-safe (one per stream).
#ifndef RNS_INTERFACES_HDLC_H_
#define RNS_INTERFACES_HDLC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/packet.h"

namespace rns {

namespace detail {

// The feed both deframers share. A deframer derives from FrameFeed<itself> and supplies
// scan(data, frames, invalid_sizes): its framing's own read loop, which appends the frames that
// data completes and the sizes of frames it dropped for their size. feed() hands them out
// after the scan, the dropped sizes first, so a sink never runs inside the read loop.
template <class Deframer>
class FrameFeed {
 public:
  using FrameSink = std::function<void(std::string frame)>;
  // Called with the unescaped size of a frame that was dropped for its size.
  using InvalidSink = std::function<void(std::size_t size)>;

  // Appends data and reports every frame it completes, in order.
  void feed(std::string_view data, const FrameSink& on_frame, const InvalidSink& on_invalid = nullptr) {
    std::vector<std::string> frames;
    std::vector<std::size_t> invalid_sizes;
    static_cast<Deframer*>(this)->scan(data, frames, invalid_sizes);
    if (on_invalid) {
      for (std::size_t size : invalid_sizes) on_invalid(size);
    }
    if (on_frame) {
      for (auto& frame : frames) on_frame(std::move(frame));
    }
  }
  // Convenience: the frames completed by data.
  std::vector<std::string> feed(std::string_view data) {
    std::vector<std::string> frames;
    feed(data, [&frames](std::string frame) { frames.push_back(std::move(frame)); });
    return frames;
  }
};

}  // namespace detail

namespace hdlc {

inline constexpr uint8_t FLAG = 0x7E;
inline constexpr uint8_t ESC = 0x7D;
inline constexpr uint8_t ESC_MASK = 0x20;

std::string escape(std::string_view data);
// Undoes escape() the way the reference does: 7D 5E becomes 7E, then 7D 5D becomes 7D; other
// bytes stay as they are (also a stray 7D).
std::string unescape(std::string_view data);
// FLAG || escape(payload) || FLAG.
std::string frame(std::string_view payload);

// Incremental HDLC deframer: fed the bytes of a stream in pieces of any size, it reports each
// complete frame, unescaped. Garbage before a flag, frames of the wrong size and an
// overlong unfinished frame are dropped, after the reference's TCP read loop.
class Deframer : public detail::FrameFeed<Deframer> {
 public:
  struct Limits {
    // A frame is delivered only if min_exclusive < size <= max_frame (max_frame 0: no bound).
    std::size_t min_exclusive = Packet::HEADER_MINSIZE;
    std::size_t max_frame = 0;
    // An unfinished frame is dropped once the buffer holds more than this (0: no bound).
    std::size_t max_buffer = 0;
    // Bytes that contain no flag at all are dropped (TCP) or kept (the local socket).
    bool discard_without_flag = true;
  };
  // The reference TCP interface's limits: 19 < size <= hw_mtu + ifac_size, buffer 2 x hw_mtu.
  static Limits tcp(std::size_t hw_mtu, std::size_t ifac_size);
  // The reference local-socket limits, with a buffer bound of its own (the reference has none).
  static Limits local(std::size_t max_buffer);

  explicit Deframer(Limits limits);

  // feed(data, on_frame, on_invalid) and feed(data): see detail::FrameFeed.

  // Drops any partial frame.
  void reset();
  // Bytes held for an unfinished frame.
  std::size_t buffered() const { return _buffer.size(); }
  // Frames dropped for their size since construction.
  std::size_t invalid_frames() const { return _invalid; }

 private:
  friend class detail::FrameFeed<Deframer>;
  void scan(std::string_view data, std::vector<std::string>& frames, std::vector<std::size_t>& invalid_sizes);

  const Limits _limits;
  std::string _buffer;        // starts at a flag, except before the first one is seen
  std::size_t _scanned = 0;   // bytes of _buffer after the opening flag known to hold no flag
  std::size_t _invalid = 0;
};

}  // namespace hdlc

namespace kiss {

inline constexpr uint8_t FEND = 0xC0;
inline constexpr uint8_t FESC = 0xDB;
inline constexpr uint8_t TFEND = 0xDC;
inline constexpr uint8_t TFESC = 0xDD;
inline constexpr uint8_t CMD_DATA = 0x00;
inline constexpr uint8_t CMD_UNKNOWN = 0xFE;

std::string escape(std::string_view data);
// FEND || CMD_DATA || escape(payload) || FEND.
std::string frame(std::string_view payload);

// Incremental KISS deframer after the reference's TCP read loop: a frame starts at FEND, its
// first byte's low nibble is the command, and a data frame is delivered at the next FEND.
// Bytes beyond max_frame are dropped from the frame (the reference caps at HW_MTU).
class Deframer : public detail::FrameFeed<Deframer> {
 public:
  explicit Deframer(std::size_t max_frame);
  // feed(data, on_frame) and feed(data): see detail::FrameFeed. No frame is dropped for its
  // size (an overlong one is cut), so on_invalid is never called.

 private:
  friend class detail::FrameFeed<Deframer>;
  void scan(std::string_view data, std::vector<std::string>& frames, std::vector<std::size_t>& invalid_sizes);

  const std::size_t _max_frame;
  bool _in_frame = false;
  bool _escape = false;
  uint8_t _command = CMD_UNKNOWN;
  std::string _buffer;
};

}  // namespace kiss

}  // namespace rns

#endif  // RNS_INTERFACES_HDLC_H_
