/*
 * Checks the codec in both directions, byte for byte, against recorded storage files from the test
 * vectors. It then checks it against hand-written tables of encodings and length boundaries,
 * lenient decoding, malformed input, the nesting limit, incremental decoding and the accessors'
 * type checks. Most tests build a Value, compare hex(pack(...)) with the expected hex, and compare
 * unpack of the expected bytes with that same Value, so a change in either direction fails.
 */
#include "rns/msgpack.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rns/hex.h"
#include "rns/testing/vectors.h"

namespace rns::msgpack {
namespace {

using rns::testing::bytes_of;

TEST(MsgpackTest, KnownDestinationsFileDecodesAndEncodesByteForByte) {
  // file_bytes holds hex text, as the final comparison with hex(pack(...)) shows; bytes_of yields
  // the raw bytes that unpack reads.
  auto v = rns::testing::load_vectors("storage.json")["known_destinations"];
  std::string bytes = bytes_of(v["file_bytes"]);
  std::optional<Value> value = unpack(bytes);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->is_map());
  const Value::Map& map = value->as_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(hex(map[0].first.as_bin()), "b99425e335ed140f72bebdbebcd4db9b");
  const Value::Array& first = map[0].second.as_array();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_TRUE(first[0].is_float());
  // Exact equality holds because 1700000000.5 is exactly representable as a double.
  EXPECT_EQ(first[0].as_double(), 1700000000.5);
  EXPECT_EQ(first[1].as_bin().size(), 32u);
  EXPECT_EQ(first[2].as_bin().size(), 64u);
  // as_bin returns the raw bytes as a std::string, so it compares directly with text.
  EXPECT_EQ(first[3].as_bin(), "plovix");
  EXPECT_TRUE(first[4].is_int());
  EXPECT_EQ(first[4].as_int(), 0);
  const Value::Array& second = map[1].second.as_array();
  EXPECT_EQ(hex(map[1].first.as_bin()), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(second[0].as_double(), 1700000001.0);
  EXPECT_TRUE(second[3].is_nil());
  EXPECT_EQ(second[4].as_int(), -1);
  // Re-encoding reproduces the file only because Map keeps insertion order, floats go out as
  // float64 and integers in their smallest form.
  EXPECT_EQ(hex(pack(*value)), v["file_bytes"]);
}

TEST(MsgpackTest, RatchetStoreDecodesAndEncodesByteForByte) {
  auto v = rns::testing::load_vectors("storage.json")["ratchet_store"];
  // Keys are listed in file order; pack writes entries in stored order, so swapping them would
  // change the bytes.
  Value built = Value::map({{Value::str("ratchet"), Value::bin(bytes_of(v["ratchet_public"]))},
                            {Value::str("received"), Value::float64(v["received"].get<double>())}});
  EXPECT_EQ(hex(pack(built)), v["file_bytes"]);
  std::optional<Value> back = unpack(bytes_of(v["file_bytes"]));
  ASSERT_TRUE(back);
  // Equality compares variant alternatives, so this also checks that the keys came back as str and
  // the ratchet as bin.
  EXPECT_EQ(*back, built);
  ASSERT_NE(back->find("received"), nullptr);
  EXPECT_EQ(back->find("received")->as_double(), v["decoded"]["received"].get<double>());
  EXPECT_EQ(hex(back->find("ratchet")->as_bin()), v["decoded"]["ratchet"]);
  EXPECT_EQ(back->find("missing"), nullptr);
}

TEST(MsgpackTest, AnnounceCacheEntriesDecodeAndEncodeByteForByte) {
  auto samples = rns::testing::load_vectors("storage.json")["announce_cache"]["samples"];
  ASSERT_FALSE(samples.empty());
  for (const auto& v : samples) {
    Value built = Value::array({Value::bin(bytes_of(v["decoded"][0])),
                                Value::str(v["decoded"][1].get<std::string>())});
    EXPECT_EQ(hex(pack(built)), v["file_bytes"]);
    // Comparing std::optional<Value> with a Value gives false when unpack returned nullopt, so a
    // decode failure also fails this check.
    EXPECT_EQ(unpack(bytes_of(v["file_bytes"])), built);
  }
}

TEST(MsgpackTest, DestinationRatchetFileDecodesAndEncodesByteForByte) {
  auto v = rns::testing::load_vectors("announce.json")["destination_ratchet_file"];
  Value::Array inner;
  for (const auto& key : v["inner_list"]) inner.push_back(Value::bin(bytes_of(key)));
  // The inner list is packed on its own and then stored as a bin field of the outer map, giving
  // one msgpack encoding nested in another.
  std::string ratchets = pack(Value::array(inner));
  EXPECT_EQ(hex(ratchets), v["ratchets_field"]);
  Value file = Value::map({{Value::str("signature"), Value::bin(bytes_of(v["signature_field"]))},
                           {Value::str("ratchets"), Value::bin(ratchets)}});
  EXPECT_EQ(hex(pack(file)), v["bytes"]);
  EXPECT_EQ(unpack(bytes_of(v["bytes"])), file);
}

// Each value with the bytes the reference's encoder writes for it.
struct Case {
  Value value;
  // Expected encoding, in lower-case hex to match the output of hex().
  std::string hex;
};

TEST(MsgpackTest, EncodesTheSmallestFormLikeTheReference) {
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  // Entries sit on each side of a form boundary: 127 still fits the fixint 7f while 128 needs cc
  // 80, and -32 is the last negative fixint (e0) while -33 becomes d0 df.
  const Case cases[] = {
      {Value::nil(), "c0"},
      {Value::boolean(false), "c2"},
      {Value::boolean(true), "c3"},
      {Value::integer(0), "00"},
      {Value::integer(127), "7f"},
      {Value::integer(128), "cc80"},
      {Value::integer(255), "ccff"},
      {Value::integer(256), "cd0100"},
      {Value::integer(65535), "cdffff"},
      {Value::integer(65536), "ce00010000"},
      {Value::integer(4294967295), "ceffffffff"},
      {Value::integer(4294967296), "cf0000000100000000"},
      {Value::integer(-1), "ff"},
      {Value::integer(-32), "e0"},
      {Value::integer(-33), "d0df"},
      {Value::integer(-128), "d080"},
      {Value::integer(-129), "d1ff7f"},
      {Value::integer(-32768), "d18000"},
      {Value::integer(-32769), "d2ffff7fff"},
      {Value::integer(-2147483648), "d280000000"},
      {Value::integer(-2147483649), "d3ffffffff7fffffff"},
      {Value::integer(i64min), "d38000000000000000"},
      {Value::float64(1.5), "cb3ff8000000000000"},
      {Value::float64(-0.0), "cb8000000000000000"},
      {Value::str(""), "a0"},
      {Value::str("abc"), "a3616263"},
      {Value::bin(""), "c400"},
      {Value::bin("\x01"), "c40101"},
      {Value::array({}), "90"},
      {Value::array({Value::integer(1), Value::nil()}), "9201c0"},
      {Value::map({}), "80"},
      {Value::map({{Value::str("a"), Value::integer(1)}}), "81a16101"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(pack(c.value)), c.hex);
    // Decoding the expected bytes must give back the same Value; << c.hex names the failing case.
    EXPECT_EQ(unpack(unhex(c.hex)), c.value) << c.hex;
  }
}

TEST(MsgpackTest, EncodesLengthsAtEveryBoundary) {
  // head keeps only the first n bytes of the encoding, which is just the header, so long payloads
  // need not be spelled out.
  auto head = [](const Value& v, size_t n) { return hex(pack(v).substr(0, n)); };
  // 31 is the longest fixstr (a0 | 31 = bf); at 32 the encoder switches to str8, d9 20.
  EXPECT_EQ(head(Value::str(std::string(31, 'x')), 1), "bf");
  EXPECT_EQ(head(Value::str(std::string(32, 'x')), 2), "d920");
  EXPECT_EQ(head(Value::str(std::string(255, 'x')), 2), "d9ff");
  EXPECT_EQ(head(Value::str(std::string(256, 'x')), 3), "da0100");
  EXPECT_EQ(head(Value::str(std::string(65536, 'x')), 5), "db00010000");
  // bin has no fix form, so short bins already use c4; 256 is the first length that needs the
  // 16-bit c5 header.
  EXPECT_EQ(head(Value::bin(std::string(255, 'x')), 2), "c4ff");
  EXPECT_EQ(head(Value::bin(std::string(256, 'x')), 3), "c50100");
  EXPECT_EQ(head(Value::bin(std::string(65536, 'x')), 5), "c600010000");
  EXPECT_EQ(head(Value::array(Value::Array(15)), 1), "9f");
  // Arrays have no 8-bit count form, so 16 elements go straight to dc 00 10.
  EXPECT_EQ(head(Value::array(Value::Array(16)), 3), "dc0010");
  EXPECT_EQ(head(Value::array(Value::Array(65536)), 5), "dd00010000");
  // 16 pairs is the first count past the fixmap limit of 15.
  Value::Map sixteen(16, {Value::nil(), Value::nil()});
  EXPECT_EQ(head(Value::map(Value::Map(15, {Value::nil(), Value::nil()})), 1), "8f");
  EXPECT_EQ(head(Value::map(sixteen), 3), "de0010");
  for (const Value& v : {Value::str(std::string(70000, 'y')), Value::bin(std::string(300, 'z')),
                         Value::array(Value::Array(70000)), Value::map(sixteen)}) {
    EXPECT_EQ(unpack(pack(v)), v);
  }
}

TEST(MsgpackTest, DecodesFormsTheEncoderDoesNotWrite) {
  // Non-minimal integers, float32, str8 for short text, 16/32-bit counts.
  EXPECT_EQ(unpack(unhex("cd0001")), Value::integer(1));
  EXPECT_EQ(unpack(unhex("cf7fffffffffffffff")),
            Value::integer(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(unpack(unhex("d0ff")), Value::integer(-1));
  EXPECT_EQ(unpack(unhex("d1fffe")), Value::integer(-2));
  // float32 1.5 widens exactly to double, so it equals float64(1.5).
  EXPECT_EQ(unpack(unhex("ca3fc00000")), Value::float64(1.5));
  EXPECT_EQ(unpack(unhex("d9026869")), Value::str("hi"));
  EXPECT_EQ(unpack(unhex("da00026869")), Value::str("hi"));
  EXPECT_EQ(unpack(unhex("c6000000026869")), Value::bin("hi"));
  EXPECT_EQ(unpack(unhex("dd00000001c0")), Value::array({Value::nil()}));
  EXPECT_EQ(unpack(unhex("df00000001c0c3")), Value::map({{Value::nil(), Value::boolean(true)}}));
  // NaN compares unequal to itself, so Value equality cannot be used here; isnan checks the
  // decoded double instead.
  EXPECT_TRUE(std::isnan(unpack(unhex("cb7ff8000000000000"))->as_double()));
}

TEST(MsgpackTest, RefusesMalformedInput) {
  // Each string goes through unhex before unpack. For the count entries such as dcffff the refusal
  // happens in plausible_count, before anything is allocated.
  const char* bad[] = {
      "",                       // nothing
      "c1",                     // never used
      "d40100", "c70100",       // ext types
      "cc", "cd00", "cb000000", // truncated numbers
      "a2", "a261", "c402aa",   // truncated str / bin
      "d9", "c5ff",             // truncated lengths
      "92c0",                   // array one short
      "82a161",                 // map key without value
      "dcffff",                 // a count the input cannot hold
      "ddffffffff", "dfffffffff",
      "c6ffffffff",             // a length the input cannot hold
      "cf8000000000000000",     // above INT64_MAX
      "c0c0",                   // trailing bytes
  };
  for (const char* b : bad) EXPECT_EQ(unpack(unhex(b)), std::nullopt) << b;
}

TEST(MsgpackTest, RefusesNestingDeeperThanTheLimit) {
  // 0x91 is a one-element fixarray, so MAX_DEPTH of them around a nil (c0) is the deepest input
  // accepted; one more level is refused.
  std::string ok(MAX_DEPTH, '\x91');
  ok.push_back('\xc0');
  EXPECT_TRUE(unpack(ok));
  std::string deep(MAX_DEPTH + 1, '\x91');
  deep.push_back('\xc0');
  EXPECT_EQ(unpack(deep), std::nullopt);
  // Each 0x81 opens a one-pair map, and decoding stops at depth MAX_DEPTH instead of recursing
  // 100000 levels.
  EXPECT_EQ(unpack(std::string(100000, '\x81')), std::nullopt);  // no stack overflow
}

TEST(MsgpackTest, UnpackFrontConsumesOneValue) {
  // Three values back to back: fixint 1, a one-byte fixstr and nil.
  std::string_view input = "\x01\xa1x\xc0";
  Value v;
  ASSERT_TRUE(unpack_front(&input, &v));
  EXPECT_EQ(v, Value::integer(1));
  ASSERT_TRUE(unpack_front(&input, &v));
  EXPECT_EQ(v, Value::str("x"));
  ASSERT_TRUE(unpack_front(&input, &v));
  EXPECT_TRUE(v.is_nil());
  EXPECT_TRUE(input.empty());
  // With the view empty, the tag read fails, so unpack_front returns false.
  EXPECT_FALSE(unpack_front(&input, &v));
}

TEST(MsgpackTest, AccessorsCheckTheType) {
  Value v = Value::integer(3);
  // as_double also accepts an INT and converts it, while the other accessors throw on any type but
  // their own.
  EXPECT_EQ(v.as_double(), 3.0);
  EXPECT_THROW(v.as_bin(), std::logic_error);
  EXPECT_THROW(v.as_str(), std::logic_error);
  EXPECT_THROW(v.as_bool(), std::logic_error);
  EXPECT_THROW(Value::float64(1).as_int(), std::logic_error);
  EXPECT_THROW(Value::str("a").as_array(), std::logic_error);
  EXPECT_THROW(Value::nil().as_map(), std::logic_error);
  // Equality compares variant alternatives, so str and bin holding the same bytes differ, as do
  // integer 1 and float 1.0.
  EXPECT_NE(Value::str("a"), Value::bin("a"));  // str and bin stay apart
  EXPECT_NE(Value::integer(1), Value::float64(1));
  // find on a non-map returns nullptr rather than throwing.
  EXPECT_EQ(v.find("a"), nullptr);
}

}  // namespace
}  // namespace rns::msgpack
