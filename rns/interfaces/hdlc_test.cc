#include "rns/interfaces/hdlc.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rns/hex.h"
#include "rns/testing/vectors.h"

namespace rns {
namespace {

using testing::bytes_of;
using testing::load_vectors;

std::vector<std::string> hex_all(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(hex(f));
  return out;
}

TEST(HdlcTest, ConstantsMatchVectors) {
  auto v = load_vectors("framing.json")["constants"];
  EXPECT_EQ(bytes_of(v["FLAG"]), std::string(1, static_cast<char>(hdlc::FLAG)));
  EXPECT_EQ(bytes_of(v["ESC"]), std::string(1, static_cast<char>(hdlc::ESC)));
  EXPECT_EQ(bytes_of(v["ESC_MASK"]), std::string(1, static_cast<char>(hdlc::ESC_MASK)));
  EXPECT_EQ(bytes_of(v["KISS_FEND"]), std::string(1, static_cast<char>(kiss::FEND)));
  EXPECT_EQ(bytes_of(v["KISS_FESC"]), std::string(1, static_cast<char>(kiss::FESC)));
  EXPECT_EQ(bytes_of(v["KISS_TFEND"]), std::string(1, static_cast<char>(kiss::TFEND)));
  EXPECT_EQ(bytes_of(v["KISS_TFESC"]), std::string(1, static_cast<char>(kiss::TFESC)));
  EXPECT_EQ(bytes_of(v["KISS_CMD_DATA"]), std::string(1, static_cast<char>(kiss::CMD_DATA)));
}

TEST(HdlcTest, EncodesEveryVector) {
  const auto vectors = load_vectors("framing.json");
  for (const auto& c : vectors["encode"]) {
    std::string payload = bytes_of(c["payload"]);
    SCOPED_TRACE(hex(payload));
    EXPECT_EQ(hex(hdlc::escape(payload)), c["hdlc_escaped"].get<std::string>());
    EXPECT_EQ(hex(hdlc::frame(payload)), c["hdlc_frame"].get<std::string>());
    EXPECT_EQ(hex(kiss::escape(payload)), c["kiss_escaped"].get<std::string>());
    EXPECT_EQ(hex(kiss::frame(payload)), c["kiss_frame"].get<std::string>());
    EXPECT_EQ(hdlc::unescape(hdlc::escape(payload)), payload);
  }
}

// Decodes every read-loop vector, fed in the recorded chunks and again one byte at a time.
TEST(HdlcTest, DecodesEveryReadLoopVector) {
  const auto vectors = load_vectors("framing.json");
  for (const auto& c : vectors["decode_tcp_read_loop"]) {
    std::string label = c["label"];
    SCOPED_TRACE(label);
    bool is_kiss = label.find("KISS") != std::string::npos;
    std::vector<std::string> expected;
    for (const auto& f : c["delivered_frames"]) expected.push_back(f.get<std::string>());

    for (bool bytewise : {false, true}) {
      hdlc::Deframer deframer(hdlc::Deframer::tcp(8192, 16));
      kiss::Deframer kiss_deframer(8192);
      std::vector<std::string> got;
      auto sink = [&got](std::string frame) { got.push_back(std::move(frame)); };
      for (const auto& chunk_hex : c["stream_chunks"]) {
        std::string chunk = bytes_of(chunk_hex);
        std::vector<std::string> pieces;
        if (bytewise) {
          for (char ch : chunk) pieces.emplace_back(1, ch);
        } else {
          pieces.push_back(chunk);
        }
        for (const auto& piece : pieces) {
          if (is_kiss) kiss_deframer.feed(piece, sink);
          else deframer.feed(piece, sink);
        }
      }
      EXPECT_EQ(hex_all(got), expected) << (bytewise ? "byte by byte" : "as recorded");
    }
  }
}

TEST(HdlcTest, DropsFramesOutsideTheSizeBounds) {
  const std::size_t hw_mtu = 64, ifac = 4;
  hdlc::Deframer deframer(hdlc::Deframer::tcp(hw_mtu, ifac));
  struct Case { std::size_t size; bool delivered; };
  const Case cases[] = {{1, false}, {19, false}, {20, true}, {67, true}, {68, true}, {69, false}, {120, false}};
  for (const Case& c : cases) {
    std::vector<std::size_t> invalid;
    std::vector<std::string> got;
    deframer.feed(hdlc::frame(std::string(c.size, '\x7e')), [&](std::string f) { got.push_back(f); },
                  [&](std::size_t n) { invalid.push_back(n); });
    SCOPED_TRACE(c.size);
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], std::string(c.size, '\x7e'));
      EXPECT_TRUE(invalid.empty());
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(invalid, std::vector<std::size_t>{c.size});
    }
    deframer.reset();
  }
}

TEST(HdlcTest, UnfinishedOverlongFrameIsDiscardedAndStreamRecovers) {
  hdlc::Deframer deframer(hdlc::Deframer::tcp(32, 0));
  std::string good(24, 'g');
  EXPECT_TRUE(deframer.feed("\x7e" + std::string(40, 'a')).empty());
  EXPECT_EQ(deframer.buffered(), 41u);
  EXPECT_TRUE(deframer.feed(std::string(30, 'b')).empty());  // 71 > 64 bytes: dropped
  EXPECT_EQ(deframer.buffered(), 0u);
  // The tail of the dropped frame is garbage without a flag, then a good frame follows.
  EXPECT_TRUE(deframer.feed(std::string(10, 'c')).empty());
  EXPECT_EQ(deframer.feed(hdlc::frame(good)), std::vector<std::string>{good});
}

TEST(HdlcTest, GarbageWithoutFlagIsDroppedOnTcpAndKeptOnLocal) {
  std::string packet(30, 'p');
  std::string framed = hdlc::frame(packet);
  hdlc::Deframer tcp(hdlc::Deframer::tcp(8192, 16));
  EXPECT_TRUE(tcp.feed("garbage").empty());
  EXPECT_EQ(tcp.buffered(), 0u);
  EXPECT_EQ(tcp.feed(framed), std::vector<std::string>{packet});

  hdlc::Deframer local(hdlc::Deframer::local(1 << 20));
  EXPECT_TRUE(local.feed("garbage").empty());
  EXPECT_EQ(local.buffered(), 7u);
  EXPECT_EQ(local.feed(framed), std::vector<std::string>{packet});
  // Local frames have no upper size bound.
  std::string big(100000, '\x7d');
  EXPECT_EQ(local.feed(hdlc::frame(big)), std::vector<std::string>{big});
}

TEST(HdlcTest, UnescapeFollowsTheReferenceForMalformedEscapes) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"7d5e", "7e"}, {"7d5d", "7d"}, {"7d", "7d"}, {"7d41", "7d41"},
      {"7d7d5e", "7d7e"},   // the first pass turns the second pair into 7e
      {"7d5d5e", "7d5e"},   // 7d5d is the only pair
  };
  for (const Case& c : cases) EXPECT_EQ(hex(hdlc::unescape(unhex(c.in))), c.out) << c.in;
}

TEST(HdlcTest, RandomPacketsSurviveRandomChunking) {
  std::mt19937 rng(1234);
  std::vector<std::string> packets;
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    std::string p(20 + rng() % 600, '\0');
    for (auto& ch : p) ch = static_cast<char>(rng() % 4 == 0 ? 0x7e + rng() % 2 : rng() % 256);
    packets.push_back(p);
    stream += hdlc::frame(p);
  }
  hdlc::Deframer deframer(hdlc::Deframer::tcp(8192, 16));
  std::vector<std::string> got;
  for (std::size_t pos = 0; pos < stream.size();) {
    std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - pos);
    for (auto& f : deframer.feed(std::string_view(stream).substr(pos, n))) got.push_back(f);
    pos += n;
  }
  EXPECT_EQ(got, packets);
}

TEST(KissTest, DeliversOnlyDataFramesAndCapsLength) {
  kiss::Deframer deframer(8);
  std::string stream = kiss::frame("abc");
  stream += "\xc0\x01" "ignored" "\xc0";           // command 1: not data
  stream += "\xc0\x10" "def" "\xc0";               // port nibble is dropped: data
  stream += kiss::frame("0123456789");             // longer than 8: cut at 8
  auto frames = deframer.feed(stream);
  EXPECT_EQ(frames, (std::vector<std::string>{"abc", "def", "01234567"}));
}

}  // namespace
}  // namespace rns
