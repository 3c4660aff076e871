/*
 * Encodes Value trees into MessagePack bytes and decodes them back. pack walks a Value
 * recursively: pack_int picks the shortest integer form, pack_length the shortest length header,
 * and floats always go out as float64. Decoding goes through Reader, which holds a pointer to the
 * caller's string_view and consumes bytes from its front, so unpack_front leaves the view just
 * past the value it read. Reader::value dispatches on the tag byte and recurses through array and
 * map with a depth counter; any failed read returns false straight up the chain.
 */
#include "rns/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace rns::msgpack {
namespace {

// Writes the low bytes of v, most significant first; v = 0x0100 with bytes = 2 gives 01 00. Bits
// above the requested width are dropped, so callers pick a width that holds v.
void put_be(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_head(std::string* out, uint8_t tag, uint64_t v, int bytes) {
  out->push_back(static_cast<char>(tag));
  put_be(out, v, bytes);
}

// Non-negative values take the first form that fits: 127 stays the single byte 7f, while 128
// becomes cc 80. Negative values are written in two's complement, cut to the width their range
// selects.
void pack_int(int64_t i, std::string* out) {
  if (i >= 0) {
    uint64_t u = static_cast<uint64_t>(i);
    if (u < 0x80) return out->push_back(static_cast<char>(u));
    if (u <= 0xff) return put_head(out, 0xcc, u, 1);
    if (u <= 0xffff) return put_head(out, 0xcd, u, 2);
    if (u <= 0xffffffff) return put_head(out, 0xce, u, 4);
    return put_head(out, 0xcf, u, 8);
  }
  uint64_t bits = static_cast<uint64_t>(i);
  // Negative fixint: -1 has low byte ff and -32 has e0, both inside the 0xe0..0xff range the
  // reader maps back to negatives; -33 has low byte df and so goes out as d0 df.
  if (i >= -32) return out->push_back(static_cast<char>(bits & 0xff));
  if (i >= -128) return put_head(out, 0xd0, bits & 0xff, 1);
  if (i >= -32768) return put_head(out, 0xd1, bits & 0xffff, 2);
  if (i >= std::numeric_limits<int32_t>::min()) return put_head(out, 0xd2, bits & 0xffffffff, 4);
  put_head(out, 0xd3, bits, 8);
}

// A length-prefixed item: fix form (tag fix_tag | n below fix_limit) when given, else 8/16/32.
void pack_length(std::string* out, size_t n, int fix_tag, size_t fix_limit, int tag8, int tag16,
                 int tag32) {
  // Only str (below 32), arrays and maps (below 16) have a fix form; callers pass -1 otherwise, so
  // a 3-byte bin still gets c4 03. Arrays and maps pass tag8 = -1 because they have no 8-bit count
  // form, so 16 elements go straight to dc 00 10.
  if (fix_tag >= 0 && n < fix_limit) {
    out->push_back(static_cast<char>(fix_tag | static_cast<int>(n)));
  } else if (tag8 >= 0 && n <= 0xff) {
    put_head(out, static_cast<uint8_t>(tag8), n, 1);
  } else if (n <= 0xffff) {
    put_head(out, static_cast<uint8_t>(tag16), n, 2);
  } else if (n <= 0xffffffff) {
    put_head(out, static_cast<uint8_t>(tag32), n, 4);
  } else {
    // MessagePack has no header for lengths above 32 bits, so this throws rather than write a
    // truncated one.
    throw std::length_error("msgpack item too long");
  }
}

// Lets an assignment end a && chain in Reader::value, so success is reported only after every read
// before it succeeded.
bool set(Value* out, Value v) {
  *out = std::move(v);
  return true;
}

// Reads the front of input; every reader checks the remaining length first.
class Reader {
 public:
  explicit Reader(std::string_view* input) : _in(input) {}

  bool byte(uint8_t* b) {
    if (_in->empty()) return false;
    *b = static_cast<uint8_t>(_in->front());
    _in->remove_prefix(1);
    return true;
  }
  bool be(int bytes, uint64_t* v) {
    if (_in->size() < static_cast<size_t>(bytes)) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v = (*v << 8) | static_cast<uint8_t>((*_in)[i]);
    _in->remove_prefix(static_cast<size_t>(bytes));
    return true;
  }
  // n comes straight from the input, so it is checked against what remains before substr copies
  // it.
  bool raw(uint64_t n, std::string* out) {
    if (_in->size() < n) return false;
    out->assign(_in->substr(0, n));
    _in->remove_prefix(n);
    return true;
  }
  // Each element takes at least one byte: refuse counts the input cannot hold before
  // reserving memory for them.
  bool plausible_count(uint64_t n, uint64_t bytes_per_item) const {
    // Refuses a count before any Values are allocated: for dc ff ff the count is 65535 but no
    // bytes remain, so this fails instead of building a vector of 65535 elements.
    return n <= _in->size() / bytes_per_item;
  }

  bool value(Value* out, int depth);

 private:
  bool array(uint64_t n, Value* out, int depth);
  bool map(uint64_t n, Value* out, int depth);
  std::string_view* _in;
};

bool Reader::array(uint64_t n, Value* out, int depth) {
  // depth counts the containers already open: the 64th nested array is opened at depth 63, and the
  // next one is refused.
  if (depth >= MAX_DEPTH || !plausible_count(n, 1)) return false;
  Value::Array items(static_cast<size_t>(n));
  for (Value& item : items) {
    if (!value(&item, depth + 1)) return false;
  }
  *out = Value::array(std::move(items));
  return true;
}

bool Reader::map(uint64_t n, Value* out, int depth) {
  if (depth >= MAX_DEPTH || !plausible_count(n, 2)) return false;
  // Each pair needs at least one key byte and one value byte, hence 2 per item. Duplicate keys
  // stay as separate entries in input order.
  Value::Map items(static_cast<size_t>(n));
  for (auto& [key, item] : items) {
    if (!value(&key, depth + 1) || !value(&item, depth + 1)) return false;
  }
  *out = Value::map(std::move(items));
  return true;
}

// The range tests leave only 0xc0..0xdf for the switch: 0x00..0x7f and 0xe0..0xff are fixints,
// 0x80..0x8f fixmaps, 0x90..0x9f fixarrays and 0xa0..0xbf fixstrs.
bool Reader::value(Value* out, int depth) {
  uint8_t tag = 0;
  if (!byte(&tag)) return false;
  uint64_t n = 0;
  std::string s;
  if (tag <= 0x7f) return set(out, Value::integer(tag));
  // Casting through int8_t sign-extends, so tag e0 decodes as -32 and ff as -1.
  if (tag >= 0xe0) return set(out, Value::integer(static_cast<int8_t>(tag)));
  if ((tag & 0xf0) == 0x80) return map(tag & 0x0f, out, depth);
  if ((tag & 0xf0) == 0x90) return array(tag & 0x0f, out, depth);
  if ((tag & 0xe0) == 0xa0) return raw(tag & 0x1f, &s) && set(out, Value::str(std::move(s)));
  switch (tag) {
    case 0xc0: return set(out, Value::nil());
    case 0xc2: return set(out, Value::boolean(false));
    case 0xc3: return set(out, Value::boolean(true));
    case 0xc4: case 0xc5: case 0xc6:
      // 1 << (tag - 0xc4) gives the width of the length field: c4 reads 1 byte, c5 2 and c6 4.
      return be(1 << (tag - 0xc4), &n) && raw(n, &s) && set(out, Value::bin(std::move(s)));
    case 0xd9: case 0xda: case 0xdb:
      return be(1 << (tag - 0xd9), &n) && raw(n, &s) && set(out, Value::str(std::move(s)));
    case 0xca: {
      if (!be(4, &n)) return false;
      // A float32 is widened to double, so a later pack writes it back as float64.
      float f = std::bit_cast<float>(static_cast<uint32_t>(n));
      return set(out, Value::float64(f));
    }
    case 0xcb:
      return be(8, &n) && set(out, Value::float64(std::bit_cast<double>(n)));
    case 0xcc: case 0xcd: case 0xce: case 0xcf:
      if (!be(1 << (tag - 0xcc), &n)) return false;
      // Value holds only int64_t, so uint64 values from 2^63 up are refused instead of wrapping to
      // negatives.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      return set(out, Value::integer(static_cast<int64_t>(n)));
    case 0xd0: return be(1, &n) && set(out, Value::integer(static_cast<int8_t>(n)));
    case 0xd1: return be(2, &n) && set(out, Value::integer(static_cast<int16_t>(n)));
    case 0xd2: return be(4, &n) && set(out, Value::integer(static_cast<int32_t>(n)));
    case 0xd3: return be(8, &n) && set(out, Value::integer(static_cast<int64_t>(n)));
    case 0xdc: case 0xdd:
      return be(tag == 0xdc ? 2 : 4, &n) && array(n, out, depth);
    case 0xde: case 0xdf:
      return be(tag == 0xde ? 2 : 4, &n) && map(n, out, depth);
    default:
      return false;  // 0xc1 (never used), ext and fixext types
  }
}

// Accessors call this before std::get, so a type mismatch surfaces as std::logic_error naming the
// wanted type.
[[noreturn]] void wrong_type(const char* wanted) {
  throw std::logic_error(std::string("msgpack value is not ") + wanted);
}

}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_type("a bool");
  return std::get<bool>(_v);
}

int64_t Value::as_int() const {
  if (!is_int()) wrong_type("an integer");
  return std::get<int64_t>(_v);
}

double Value::as_double() const {
  if (is_int()) return static_cast<double>(std::get<int64_t>(_v));
  if (!is_float()) wrong_type("a number");
  return std::get<double>(_v);
}

const std::string& Value::as_bin() const {
  if (!is_bin()) wrong_type("bin");
  return std::get<Bin>(_v).bytes;
}

const std::string& Value::as_str() const {
  if (!is_str()) wrong_type("str");
  return std::get<Str>(_v).text;
}

const Value::Array& Value::as_array() const {
  if (!is_array()) wrong_type("an array");
  return std::get<Array>(_v);
}

const Value::Map& Value::as_map() const {
  if (!is_map()) wrong_type("a map");
  return std::get<Map>(_v);
}

// Linear scan. Only str keys are compared, so a bin key with the same bytes never matches; among
// duplicate keys the first entry wins.
const Value* Value::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : std::get<Map>(_v)) {
    if (k.is_str() && k.as_str() == key) return &v;
  }
  return nullptr;
}

void pack(const Value& value, std::string* out) {
  switch (value.type()) {
    case Value::Type::NIL: out->push_back('\xc0'); return;
    case Value::Type::BOOL: out->push_back(value.as_bool() ? '\xc3' : '\xc2'); return;
    case Value::Type::INT: pack_int(value.as_int(), out); return;
    case Value::Type::FLOAT:
      // Floats always go out as float64 (tag cb), including values that were decoded from float32.
      put_head(out, 0xcb, std::bit_cast<uint64_t>(value.as_double()), 8);
      return;
    case Value::Type::BIN: {
      const std::string& b = value.as_bin();
      pack_length(out, b.size(), -1, 0, 0xc4, 0xc5, 0xc6);
      out->append(b);
      return;
    }
    case Value::Type::STR: {
      const std::string& s = value.as_str();
      pack_length(out, s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
      out->append(s);
      return;
    }
    case Value::Type::ARRAY: {
      const Value::Array& a = value.as_array();
      pack_length(out, a.size(), 0x90, 16, -1, 0xdc, 0xdd);
      // Elements, and below them map pairs, are written recursively in stored order, so maps keep
      // their insertion order on the wire.
      for (const Value& item : a) pack(item, out);
      return;
    }
    case Value::Type::MAP: {
      const Value::Map& m = value.as_map();
      pack_length(out, m.size(), 0x80, 16, -1, 0xde, 0xdf);
      for (const auto& [k, v] : m) {
        pack(k, out);
        pack(v, out);
      }
      return;
    }
  }
}

std::string pack(const Value& value) {
  std::string out;
  pack(value, &out);
  return out;
}

// Reader stores the pointer, so bytes it consumes are removed from the caller's view; each call
// starts again at depth 0.
bool unpack_front(std::string_view* input, Value* out) { return Reader(input).value(out, 0); }

std::optional<Value> unpack(std::string_view input) {
  Value value;
  // input is a local copy of the view that unpack_front advances; any bytes left after one value
  // are trailing data, and the result is nullopt.
  if (!unpack_front(&input, &value) || !input.empty()) return std::nullopt;
  return value;
}

}  // namespace rns::msgpack
