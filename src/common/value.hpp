#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace nodewarden {

class Value;
// A result map: text keys to dynamic values. Ordered so answers and logs are
// deterministic.
using ValueMap = std::map<std::string, Value>;
using ValueList = std::vector<Value>;

// A decimal number held as text, as a JSON reader may produce it.
struct JsonNumber {
  std::string text;
};
// Raw bytes; encoded as standard Base64 on the wire.
struct Bytes {
  std::string data;
};
// A point in time with the zone offset it was read in.
struct TimeValue {
  std::chrono::system_clock::time_point time;
  std::chrono::seconds utc_offset{0};
};
// Typed containers that the wire encoding refuses until they are normalised
// (see serializeViaJSON); drivers and parsers may produce them.
using MapList = std::vector<ValueMap>;
using TextList = std::vector<std::string>;

// A dynamic value of a result map.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, JsonNumber, std::string, Bytes,
                   ValueMap, ValueList, TimeValue, MapList, TextList>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned u) : v_(uint64_t{u}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(double{f}) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(JsonNumber n) : v_(std::move(n)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueMap m) : v_(std::move(m)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(TimeValue t) : v_(std::move(t)) {}
  Value(MapList l) : v_(std::move(l)) {}
  Value(TextList l) : v_(std::move(l)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <typename T>
  T& as() {
    return std::get<T>(v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Value& other) const;

 private:
  Storage v_;
};

inline bool operator==(const JsonNumber& a, const JsonNumber& b) { return a.text == b.text; }
inline bool operator==(const Bytes& a, const Bytes& b) { return a.data == b.data; }
inline bool operator==(const TimeValue& a, const TimeValue& b) {
  return a.time == b.time && a.utc_offset == b.utc_offset;
}
inline bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// A short name of the value's kind, for error texts ("time", "list of maps").
inline const char* TypeName(const Value& v) {
  static constexpr const char* kNames[] = {
      "null",         "bool",         "integer", "unsigned integer",
      "float",        "decimal text", "text",    "bytes",
      "map",          "list",         "time",    "list of maps",
      "list of texts"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::Storage>);
  return kNames[v.storage().index()];
}

// The answer convention: {"status": "error", "message": text}.
inline ValueMap ErrorMap(std::string message) {
  return ValueMap{{"status", "error"}, {"message", std::move(message)}};
}

}  // namespace nodewarden
