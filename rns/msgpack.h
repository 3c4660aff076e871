// A small MessagePack codec: the subset the reference stack writes into its storage folder
// (nil, bool, integers, float32/64, bin, str, array, map), encoded as the reference's
// umsgpack encodes it: the smallest form of each integer (non-negative numbers as fixint /
// uint8..uint64, negative ones as negative fixint / int8..int64), floats as float64, maps in
// insertion order. All lengths and numbers are big-endian.
//
//   msgpack::Value entry = msgpack::Value::array({msgpack::Value::float64(1700000000.5),
//                                                 msgpack::Value::bin(packet_hash),
//                                                 msgpack::Value::nil()});
//   std::string bytes = msgpack::pack(entry);
//   std::optional<msgpack::Value> back = msgpack::unpack(bytes);   // nullopt if malformed
//
// Thread safety: Values are plain values; the functions keep no state.
#ifndef RNS_MSGPACK_H_
#define RNS_MSGPACK_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rns::msgpack {

class Value {
 public:
  enum class Type { NIL, BOOL, INT, FLOAT, BIN, STR, ARRAY, MAP };
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // in order; keys need not be unique

  Value() = default;  // nil
  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value integer(int64_t i) { return Value(i); }
  static Value float64(double d) { return Value(d); }
  static Value bin(std::string bytes) { return Value(Bin{std::move(bytes)}); }
  static Value str(std::string text) { return Value(Str{std::move(text)}); }
  static Value array(Array items) { return Value(std::move(items)); }
  static Value map(Map items) { return Value(std::move(items)); }

  Type type() const { return static_cast<Type>(_v.index()); }
  bool is_nil() const { return type() == Type::NIL; }
  bool is_bool() const { return type() == Type::BOOL; }
  bool is_int() const { return type() == Type::INT; }
  bool is_float() const { return type() == Type::FLOAT; }
  bool is_bin() const { return type() == Type::BIN; }
  bool is_str() const { return type() == Type::STR; }
  bool is_array() const { return type() == Type::ARRAY; }
  bool is_map() const { return type() == Type::MAP; }
  bool is_number() const { return is_int() || is_float(); }

  // Accessors. REQUIRES: the matching type (else std::logic_error).
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;  // INT or FLOAT
  const std::string& as_bin() const;
  const std::string& as_str() const;
  const Array& as_array() const;
  const Map& as_map() const;

  // For a MAP: the value of the first entry whose key is the str key; nullptr if none or if
  // this is not a map.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a._v == b._v; }

 private:
  struct Bin {
    std::string bytes;
    friend bool operator==(const Bin&, const Bin&) = default;
  };
  struct Str {
    std::string text;
    friend bool operator==(const Str&, const Str&) = default;
  };
  explicit Value(bool b) : _v(b) {}
  explicit Value(int64_t i) : _v(i) {}
  explicit Value(double d) : _v(d) {}
  explicit Value(Bin b) : _v(std::move(b)) {}
  explicit Value(Str s) : _v(std::move(s)) {}
  explicit Value(Array a) : _v(std::move(a)) {}
  explicit Value(Map m) : _v(std::move(m)) {}

  std::variant<std::monostate, bool, int64_t, double, Bin, Str, Array, Map> _v;
};

// Appends the encoding of value to *out.
void pack(const Value& value, std::string* out);
std::string pack(const Value& value);

// Deepest nesting of arrays and maps unpack accepts.
inline constexpr int MAX_DEPTH = 64;

// Decodes one value from the front of *input and advances *input past it. False on malformed
// or truncated input, an unsupported type (ext, timestamps), an unsigned integer above
// INT64_MAX, or nesting deeper than MAX_DEPTH; *input is then unspecified.
[[nodiscard]] bool unpack_front(std::string_view* input, Value* out);
// Decodes input, which must hold exactly one value; nullopt otherwise.
[[nodiscard]] std::optional<Value> unpack(std::string_view input);

}  // namespace rns::msgpack

#endif  // RNS_MSGPACK_H_
