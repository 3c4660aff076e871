/*
 * Tests the HDLC and KISS codecs and deframers. Constants and encodings are checked against the
 * shared framing vectors, and decoding against recorded read-loop streams fed both as recorded and
 * one byte at a time. Size bounds, garbage handling and recovery after an overlong frame are
 * checked on hand-built streams. Every short string over the relevant bytes compares escape() and
 * unescape() with simple models of the reference rules, and a seeded random stream checks that
 * arbitrary chunking loses, splits or reorders no packet.
 */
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

// Hex-encodes each frame so that a mismatch prints readably and compares directly with the hex
// strings the vectors hold.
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
    // The label alone picks the deframer: a vector whose label contains "KISS" goes to the KISS
    // deframer, every other vector to the HDLC one.
    bool is_kiss = label.find("KISS") != std::string::npos;
    std::vector<std::string> expected;
    for (const auto& f : c["delivered_frames"]) expected.push_back(f.get<std::string>());

    // Fresh deframers on each pass keep state from the recorded pass out of the bytewise one; both
    // passes must give the same frames, which shows a partial frame and a half-read escape survive
    // across feeds.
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
  // With hw_mtu 64 and ifac 4 the bound is 19 < size <= 68: 19 is dropped, 20 is the smallest
  // delivered, 68 = 64 + 4 the largest, and 69 the first too big. Every payload byte is 0x7e and
  // is escaped to two bytes, yet the bound applies to the unescaped size, which is also what
  // on_invalid reports.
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
    // The closing flag stays buffered as a possible opening of the next frame; reset() drops it so
    // each case starts empty.
    deframer.reset();
  }
}

TEST(HdlcTest, UnfinishedOverlongFrameIsDiscardedAndStreamRecovers) {
  // tcp(32, 0) bounds an unfinished frame at 2 x 32 = 64 buffered bytes.
  hdlc::Deframer deframer(hdlc::Deframer::tcp(32, 0));
  std::string good(24, 'g');
  EXPECT_TRUE(deframer.feed("\x7e" + std::string(40, 'a')).empty());
  EXPECT_EQ(deframer.buffered(), 41u);
  // The opening flag plus 40 bytes hold 41; 30 more would make 71 > 64, so the unfinished frame is
  // discarded and the buffer emptied.
  EXPECT_TRUE(deframer.feed(std::string(30, 'b')).empty());  // 71 > 64 bytes: dropped
  EXPECT_EQ(deframer.buffered(), 0u);
  // The tail of the dropped frame is garbage without a flag, then a good frame follows.
  EXPECT_TRUE(deframer.feed(std::string(10, 'c')).empty());
  // The 10 bytes fed just before arrived with no flag held, so the TCP limits discarded them; the
  // good frame's opening flag starts cleanly and its 24 bytes fit 19 < size <= 32.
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
  // The local limits keep flagless bytes, so all 7 stay buffered; they lie before the first flag,
  // so they never form a frame.
  EXPECT_EQ(local.buffered(), 7u);
  EXPECT_EQ(local.feed(framed), std::vector<std::string>{packet});
  // Local frames have no upper size bound.
  std::string big(100000, '\x7d');
  // 100000 bytes of 0x7d escape to 200000 bytes, far beyond any TCP bound, yet the frame fits the
  // 1 MiB buffer bound given to local().
  EXPECT_EQ(local.feed(hdlc::frame(big)), std::vector<std::string>{big});
}

TEST(HdlcTest, UnescapeFollowsTheReferenceForMalformedEscapes) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"7d5e", "7e"}, {"7d5d", "7d"}, {"7d", "7d"}, {"7d41", "7d41"},
      {"7d7d5e", "7d7e"},   // the first pass turns the second pair into 7e
      {"7d5d5e", "7d5e"},   // 7d5d is the only pair
      {"", ""}, {"41", "41"},
      {"417d", "417d"},                  // an escape as the last byte
      {"417d5e", "417e"}, {"417d5d", "417d"},
      {"7d5e7d5d", "7e7d"},              // consecutive pairs
      {"7d5d7d5e", "7d7e"},
      {"7d7d5d", "7d7d"},                // a stray escape, then a pair
      {"7d7d7d5e", "7d7d7e"},
      {"7d5d5d", "7d5d"},                // the unescaped 7d does not pair with what follows
      {"7d5e5e", "7e5e"},
      {"7e", "7e"}, {"7d7e", "7d7e"},    // a flag in the data is left alone
  };
  for (const Case& c : cases) EXPECT_EQ(hex(hdlc::unescape(unhex(c.in))), c.out) << c.in;
}

// The reference's two passes over the whole frame, as the model for unescape().
std::string unescape_in_two_passes(const std::string& data) {
  // Scans left to right, replacing each a-b pair by c and skipping both bytes, so a byte produced
  // by a replacement is not rescanned in the same pass.
  auto replace_pair = [](const std::string& in, char a, char b, char c) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == a && i + 1 < in.size() && in[i + 1] == b) {
        out += c;
        ++i;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  // The order matters: on 7d5d5e the first pass finds no 7d5e and the second gives 7d5e; in the
  // reverse order it would end as 7e.
  return replace_pair(replace_pair(data, '\x7d', '\x5e', '\x7e'), '\x7d', '\x5d', '\x7d');
}

// The escape rule byte by byte, as the model for escape() and frame().
std::string escape_bytewise(const std::string& data) {
  std::string out;
  for (char ch : data) {
    if (ch == '\x7d' || ch == '\x7e') {
      out += '\x7d';
      // XOR with 0x20 (ESC_MASK) maps 0x7d to 0x5d and 0x7e to 0x5e.
      out += static_cast<char>(ch ^ 0x20);
    } else {
      out += ch;
    }
  }
  return out;
}

// Every string of up to 6 bytes drawn from the bytes that matter (and one that does not)
// unescapes as the two passes do, and escapes as the byte-by-byte rule does.
TEST(HdlcTest, SinglePassCodecMatchesTheModelOnEveryShortString) {
  // The escape byte, the two bytes that follow it in a pair, the flag, and 'A', which neither rule
  // touches.
  const char alphabet[] = {'\x7d', '\x5d', '\x5e', '\x7e', '\x41'};
  std::vector<std::string> strings{""};
  // Builds the strings one length at a time: begin..end spans the strings of the previous length,
  // and each is extended by every alphabet byte, so each length from 0 to 6 appears exactly once.
  for (std::size_t begin = 0, length = 0; length < 6; ++length) {
    const std::size_t end = strings.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char ch : alphabet) strings.push_back(strings[i] + ch);
    }
    begin = end;
  }
  // 5^0 + 5^1 + ... + 5^6 = 19531 strings.
  ASSERT_EQ(strings.size(), 1u + 5 + 25 + 125 + 625 + 3125 + 15625);
  for (const std::string& s : strings) {
    ASSERT_EQ(hdlc::unescape(s), unescape_in_two_passes(s)) << hex(s);
    ASSERT_EQ(hdlc::escape(s), escape_bytewise(s)) << hex(s);
    ASSERT_EQ(hdlc::frame(s), "\x7e" + escape_bytewise(s) + "\x7e") << hex(s);
    // The round trip must hold for every string, including those that unescape() alone alters,
    // such as 7d5e.
    ASSERT_EQ(hdlc::unescape(hdlc::escape(s)), s) << hex(s);
  }
}

TEST(KissTest, EscapeTable) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"", ""}, {"41", "41"}, {"c0", "dbdc"}, {"db", "dbdd"}, {"dbc0", "dbdddbdc"},
      {"c0c0", "dbdcdbdc"}, {"41c0", "41dbdc"}, {"c041", "dbdc41"}, {"dcdd", "dcdd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(kiss::escape(unhex(c.in))), c.out) << c.in;
    // A KISS frame adds FEND, the data command 00 and a closing FEND around the escaped bytes.
    EXPECT_EQ(hex(kiss::frame(unhex(c.in))), std::string("c000") + c.out + "c0") << c.in;
    kiss::Deframer deframer(64);
    // Every payload here is at most 2 bytes, well under the cap of 64, so each must come back
    // whole.
    EXPECT_EQ(deframer.feed(kiss::frame(unhex(c.in))), std::vector<std::string>{unhex(c.in)}) << c.in;
  }
}

TEST(HdlcTest, RandomPacketsSurviveRandomChunking) {
  std::mt19937 rng(1234);
  std::vector<std::string> packets;
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    // Sizes 20 to 619 stay inside the tcp(8192, 16) bound of 19 < size <= 8208, so every packet
    // must be delivered.
    std::string p(20 + rng() % 600, '\0');
    // About a quarter of the bytes are 0x7e or 0x7f, so flags inside packets, and therefore
    // escapes, are frequent.
    for (auto& ch : p) ch = static_cast<char>(rng() % 4 == 0 ? 0x7e + rng() % 2 : rng() % 256);
    packets.push_back(p);
    stream += hdlc::frame(p);
  }
  hdlc::Deframer deframer(hdlc::Deframer::tcp(8192, 16));
  std::vector<std::string> got;
  for (std::size_t pos = 0; pos < stream.size();) {
    // Chunks of 1 to 700 bytes, clipped at the stream's end, put read boundaries anywhere,
    // including between an escape byte and its partner.
    std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - pos);
    for (auto& f : deframer.feed(std::string_view(stream).substr(pos, n))) got.push_back(f);
    pos += n;
  }
  EXPECT_EQ(got, packets);
}

TEST(KissTest, DeliversOnlyDataFramesAndCapsLength) {
  // With a cap of 8 the last frame is cut rather than dropped.
  kiss::Deframer deframer(8);
  std::string stream = kiss::frame("abc");
  stream += "\xc0\x01" "ignored" "\xc0";           // command 1: not data
  // 0x10 has a low nibble of 0, so only the command counts and the frame is data.
  stream += "\xc0\x10" "def" "\xc0";               // port nibble is dropped: data
  stream += kiss::frame("0123456789");             // longer than 8: cut at 8
  auto frames = deframer.feed(stream);
  EXPECT_EQ(frames, (std::vector<std::string>{"abc", "def", "01234567"}));
}

}  // namespace
}  // namespace rns
