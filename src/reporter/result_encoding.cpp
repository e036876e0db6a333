/*
 * Turns result maps into the protobuf wire form of a Struct and wraps the bytes in an Any inside
 * an AgentMessage, and reshapes maps beforehand where their kinds or nesting do not suit that
 * form. BuildQueryResultMessage runs EncodeStruct, which measures the map in a first pass and
 * writes it in a second, then hands the bytes to EncodedResultMessage. EncodeEntryList follows the
 * same two steps for a long list whose entries come from a callback, and cuts it at a byte budget.
 * Struct has no kind for times, text lists or map lists, so these are refused there;
 * serializeViaJSON turns them into plain strings and lists first. Failures come back as errors,
 * except a disagreement between the two passes, which aborts.
 */
#include "reporter/result_encoding.hpp"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace nodewarden::reporter {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

// Any carries this name next to the bytes, and a receiver uses it to unpack them as a Struct.
constexpr const char* kStructTypeUrl = "type.googleapis.com/google.protobuf.Struct";

// The visitors below see `v` as a const reference, so its type is decayed before the comparison; a
// plain is_same against the stored kind would never match.
template <typename T, typename U>
constexpr bool kIs = std::is_same_v<std::decay_t<T>, U>;

Error InvalidUtf8(std::string_view s) {
  return Error::Invalid("invalid UTF-8 in string: " + Quote(s));
}

// Parses a decimal text the way a float64 parser does: an optional sign,
// digits with an optional fraction and exponent, or inf/nan.
Expected<double> ParseFloat(std::string_view text) {
  // from_chars takes no leading plus, so it is stripped here: "+1.5" is parsed as "1.5".
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') s = {};  // "+-1" is not a number
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars leaves `d` untouched when out of range and does not tell overflow from underflow.
  // strtod does: "1e999" gives infinity and is refused, "1e-400" gives zero and is returned. It
  // needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero and is fine; only overflow is refused.
    const double rounded = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(rounded)) return Fail(Error::Invalid("value out of range"));
    return rounded;
  }
  // The end check refuses trailing text: "12abc" parses as 12 but stops before the "a". The empty
  // case covers both an empty text and the "+-1" emptied above.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(Error::Invalid("invalid syntax"));
  }
  return d;
}

// Declared ahead because maps and values contain each other: FillStruct and ToProtoValue recurse
// through one another.
Status ToProtoValue(const Value& value, pb::Value& out);

// On an error `out` keeps the fields filled so far, so a caller has to drop it, as ToStruct does.
Status FillStruct(const ValueMap& map, pb::Struct& out) {
  auto& fields = *out.mutable_fields();
  for (const auto& [key, value] : map) {
    if (!IsValidUtf8(key)) return Fail(InvalidUtf8(key));
    if (auto st = ToProtoValue(value, fields[key]); !st) return st;
  }
  return {};
}

// Struct knows a single number kind, a double, so integers beyond 2^53 lose precision:
// 9007199254740993 becomes 9007199254740992. Kinds without a branch here end in the "invalid type"
// error.
Status ToProtoValue(const Value& value, pb::Value& out) {
  return std::visit(
      [&](const auto& v) -> Status {
        using T = decltype(v);
        if constexpr (kIs<T, std::monostate>) {
          out.set_null_value(pb::NULL_VALUE);
        } else if constexpr (kIs<T, bool>) {
          out.set_bool_value(v);
        } else if constexpr (kIs<T, int64_t> || kIs<T, uint64_t> || kIs<T, double>) {
          out.set_number_value(static_cast<double>(v));
        } else if constexpr (kIs<T, JsonNumber>) {
          auto d = ParseFloat(v.text);
          if (!d) {
            return Fail(d.error().Wrap(
                fmt::format("invalid number format {}, expected a float64", Quote(v.text))));
          }
          out.set_number_value(*d);
        } else if constexpr (kIs<T, std::string>) {
          if (!IsValidUtf8(v)) return Fail(InvalidUtf8(v));
          out.set_string_value(v);
        } else if constexpr (kIs<T, Bytes>) {
          out.set_string_value(Base64Encode(v.data));
        } else if constexpr (kIs<T, ValueMap>) {
          return FillStruct(v, *out.mutable_struct_value());
        } else if constexpr (kIs<T, ValueList>) {
          // Asking for the mutable list selects the list kind even when no element follows, so an
          // empty list stays a list and is not left as an unset Value.
          auto& list = *out.mutable_list_value();
          for (const Value& element : v) {
            if (auto st = ToProtoValue(element, *list.add_values()); !st) return st;
          }
        } else {
          return Fail(Error::Invalid(fmt::format("invalid type: {}", TypeName(value))));
        }
        return {};
      },
      value.storage());
}

// The wire form of Struct, Value and ListValue, written without message
// objects. Lengths come from a first pass over the values; the second pass
// writes into a buffer of exactly that size.
namespace bytes {

using Coded = pb::io::CodedOutputStream;

// One-byte tags: field number << 3 | wire type.
constexpr uint8_t kStructFields = 0x0A;  // Struct.fields, one map entry each
// In a map entry the key is field 1 and the value field 2, both length-delimited (wire type 2): 1
// << 3 | 2 is 0x0A and 2 << 3 | 2 is 0x12.
constexpr uint8_t kEntryKey = 0x0A;
constexpr uint8_t kEntryValue = 0x12;
constexpr uint8_t kNullValue = 0x08;
// Field 2 with wire type 1, eight fixed bytes: 2 << 3 | 1. Null and bool use wire type 0, a
// varint; the text, struct and list kinds use wire type 2.
constexpr uint8_t kNumberValue = 0x11;
constexpr uint8_t kStringValue = 0x1A;
constexpr uint8_t kBoolValue = 0x20;
constexpr uint8_t kStructValue = 0x2A;
constexpr uint8_t kListValue = 0x32;
constexpr uint8_t kListValues = 0x0A;  // ListValue.values

// Whole Value bodies, tag included: null and bool are a tag and a one-byte varint, a number is a
// tag and eight bytes.
constexpr uint64_t kNullSize = 2;
constexpr uint64_t kBoolSize = 2;
constexpr uint64_t kNumberSize = 9;

// A tag, a length and `n` bytes.
uint64_t Delimited(uint64_t n) { return 1 + Coded::VarintSize64(n) + n; }
// One Struct field whose Value takes `value` bytes.
uint64_t Field(size_t key_len, uint64_t value) {
  // For the key "count" and a number: the key takes 1 + 1 + 5 = 7 bytes, the value 1 + 1 + 9 = 11,
  // and the entry around these 18 bytes takes 20. Out::FieldHead followed by the value has to
  // write exactly this many.
  return Delimited(Delimited(key_len) + Delimited(value));
}
// Whole groups of three bytes become four characters, a partial last group is padded: 4 bytes give
// (4 + 2) / 3 * 4 = 8. The first pass counts with this while the second writes the real text, so
// it must match the length Base64Encode returns.
uint64_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

// A bare write cursor without a bounds check: whoever creates it must have sized the buffer
// beforehand. Filled compares the final position with the expected end, but only after everything
// is written.
class Out {
 public:
  explicit Out(char* at) : at_(reinterpret_cast<uint8_t*>(at)) {}
  void Head(uint8_t tag, uint64_t n) {
    *at_++ = tag;
    at_ = Coded::WriteVarint64ToArray(n, at_);
  }
  void Text(uint8_t tag, std::string_view s) {
    Head(tag, s.size());
    // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void Number(double d) {
    // The double's bits are copied into an integer so that they can be written in little-endian
    // order, as the wire format demands, whatever the byte order of the host.
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    *at_++ = kNumberValue;
    at_ = Coded::WriteLittleEndian64ToArray(bits, at_);
  }
  void Varint(uint8_t tag, uint64_t v) {
    *at_++ = tag;
    at_ = Coded::WriteVarint64ToArray(v, at_);
  }
  // A Struct field's map entry up to its Value's body.
  void FieldHead(std::string_view key, uint64_t value) {
    // `value` is the size of the whole Value body, its own tag and length included. For "count"
    // and a number this writes 0x0A 18, 0x0A 5 "count" and 0x12 9; the caller must then write
    // exactly those 9 bytes.
    Head(kStructFields, Delimited(key.size()) + Delimited(value));
    Text(kEntryKey, key);
    Head(kEntryValue, value);
  }
  const char* at() const { return reinterpret_cast<const char*>(at_); }

 private:
  uint8_t* at_;
};

// Texts of large answers (log lines) are mostly ASCII: eight bytes at a time
// up to the first byte that is not; the full check from there on.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, sizeof word);
    // The mask picks the top bit of each of the eight bytes, which is clear in ASCII. On a hit `i`
    // stays at the start of the word, and the byte loop below finds the exact place.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // Everything before `i` is ASCII, so the cut cannot fall inside a multi-byte character and
  // checking the rest alone gives the same answer as checking the whole text.
  return i == s.size() || IsValidUtf8(s.substr(i));
}

// A large answer is written once into fresh memory: in 4 KiB pages that is
// one fault per page, which on a virtual machine costs more than writing it.
void AdviseHugePages(char* data, size_t n) {
#if defined(__linux__)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto at = reinterpret_cast<uintptr_t>(data);
  // The range is rounded inwards to whole 2 MiB blocks so that the advice never touches memory
  // outside the buffer. A 4 MiB buffer starting at 1 MiB spans 1 to 5 MiB, and the block from 2 to
  // 4 MiB is advised. A buffer holding no whole block gets no call.
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + n) & ~(kHuge - 1);
  // The result is ignored because the advice affects speed, not contents.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A buffer of `n` bytes whose every byte `write` fills. (The size handed to
// the callback may be larger than asked for with libstdc++ 12; only `n`
// counts.)
template <typename Write>
std::string Filled(uint64_t n, Write&& write) {
  std::string out;
  // Unlike resize, this does not fill the buffer with zeros first, so each page is touched for the
  // first time by the real write. The callback's return value becomes the string's length.
  out.resize_and_overwrite(n, [&](char* data, size_t) {
    AdviseHugePages(data, n);
    Out o(data);
    write(o);
    if (o.at() != data + n) std::abort();  // the two passes disagree: a fault here
    return n;
  });
  return out;
}

// Result maps: the first pass records the body size of every map and list
// in the order the second pass meets them.
class MapEncoder {
 public:
  // Works once per encoder, since neither the recorded sizes nor the read position is reset. The
  // map must stay unchanged between the passes. Every refusal happens in the first pass, before
  // the buffer exists.
  Expected<std::string> Encode(const ValueMap& map) {
    auto size = StructBody(map);
    if (!size) return Fail(size.error());
    return Filled(*size, [&](Out& o) { WriteStruct(map, o); });
  }

 private:
  Expected<uint64_t> StructBody(const ValueMap& map) {
    // The slot is taken before the children are visited, so a parent's size stands ahead of
    // theirs: {a: {b: 1}} records 25, then 16. It is kept as an index because a nested push_back
    // may move the vector's storage.
    const size_t slot = sizes_.size();
    sizes_.push_back(0);
    uint64_t total = 0;
    for (const auto& [key, value] : map) {
      if (!IsValidUtf8(key)) return Fail(InvalidUtf8(key));
      auto v = ValueBody(value);
      if (!v) return v;
      total += Field(key.size(), *v);
    }
    sizes_[slot] = total;
    return total;
  }

  // Returns the size of a Value body including its kind's tag and length, but not the head its
  // parent puts in front. For a container the bare body size goes into `sizes_` and the delimited
  // one is returned.
  Expected<uint64_t> ValueBody(const Value& value) {
    return std::visit(
        [&](const auto& v) -> Expected<uint64_t> {
          using T = decltype(v);
          if constexpr (kIs<T, std::monostate>) {
            return kNullSize;
          } else if constexpr (kIs<T, bool>) {
            return kBoolSize;
          } else if constexpr (kIs<T, int64_t> || kIs<T, uint64_t> || kIs<T, double>) {
            return kNumberSize;
          } else if constexpr (kIs<T, JsonNumber>) {
            // Parsed here just for the check, as the encoded size is the same for every number;
            // the second pass parses it again.
            auto d = Number(v);
            if (!d) return Fail(d.error());
            return kNumberSize;
          } else if constexpr (kIs<T, std::string>) {
            if (!IsUtf8(v)) return Fail(InvalidUtf8(v));
            return Delimited(v.size());
          } else if constexpr (kIs<T, Bytes>) {
            return Delimited(Base64Size(v.data.size()));
          } else if constexpr (kIs<T, ValueMap>) {
            auto s = StructBody(v);
            if (!s) return s;
            return Delimited(*s);
          } else if constexpr (kIs<T, ValueList>) {
            // Each element gets its own ListValue.values head: [true, null] has two bodies of 2
            // bytes, 4 with their heads, so 8 is recorded and Delimited(8) = 10 is returned.
            const size_t slot = sizes_.size();
            sizes_.push_back(0);
            uint64_t total = 0;
            for (const Value& element : v) {
              auto e = ValueBody(element);
              if (!e) return e;
              total += Delimited(*e);
            }
            sizes_[slot] = total;
            return Delimited(total);
          } else {
            return Fail(Error::Invalid(fmt::format("invalid type: {}", TypeName(value))));
          }
        },
        value.storage());
  }

  static Expected<double> Number(const JsonNumber& n) {
    auto d = ParseFloat(n.text);
    if (!d) {
      return Fail(d.error().Wrap(
          fmt::format("invalid number format {}, expected a float64", Quote(n.text))));
    }
    return *d;
  }

  // The body size of a value the second pass is about to write; containers
  // take theirs from the next recorded size.
  uint64_t Peek(const Value& value) const {
    // Reads the size without moving on, because the container's own writer consumes the slot
    // afterwards. The results here must agree with ValueBody for each kind, or the lengths written
    // in the heads are wrong.
    if (value.is<ValueMap>() || value.is<ValueList>()) return Delimited(sizes_[next_]);
    if (const auto* s = value.get_if<std::string>()) return Delimited(s->size());
    if (const auto* b = value.get_if<Bytes>()) return Delimited(Base64Size(b->data.size()));
    if (value.is_null()) return kNullSize;
    if (value.is<bool>()) return kBoolSize;
    // What remains is a number: the kinds Struct cannot hold ended the first pass with an error.
    return kNumberSize;
  }

  void WriteStruct(const ValueMap& map, Out& o) {
    // Consumes this map's slot before any child is written, so that Peek finds the first nested
    // container's size next. The traversal has to follow the order of StructBody exactly.
    ++next_;
    for (const auto& [key, value] : map) {
      o.FieldHead(key, Peek(value));
      WriteValue(value, o);
    }
  }

  void WriteValue(const Value& value, Out& o) {
    std::visit(
        [&](const auto& v) {
          using T = decltype(v);
          if constexpr (kIs<T, std::monostate>) {
            o.Varint(kNullValue, 0);
          } else if constexpr (kIs<T, bool>) {
            o.Varint(kBoolValue, v ? 1 : 0);
          } else if constexpr (kIs<T, int64_t> || kIs<T, uint64_t> || kIs<T, double>) {
            o.Number(static_cast<double>(v));
          } else if constexpr (kIs<T, JsonNumber>) {
            o.Number(*Number(v));  // checked by the first pass
          } else if constexpr (kIs<T, std::string>) {
            o.Text(kStringValue, v);
          } else if constexpr (kIs<T, Bytes>) {
            o.Text(kStringValue, Base64Encode(v.data));
          } else if constexpr (kIs<T, ValueMap>) {
            // `next_` is left alone here because WriteStruct advances it; the list branch has no
            // such helper and advances it itself.
            o.Head(kStructValue, sizes_[next_]);
            WriteStruct(v, o);
          } else if constexpr (kIs<T, ValueList>) {
            o.Head(kListValue, sizes_[next_++]);
            for (const Value& element : v) {
              o.Head(kListValues, Peek(element));
              WriteValue(element, o);
            }
          }
          // Other kinds were refused by the first pass.
        },
        value.storage());
  }

  // One body size per map or list, parents before children. `next_` is the slot of the next
  // container to be written.
  std::vector<uint64_t> sizes_;
  size_t next_ = 0;
};

uint64_t EntryFieldBody(const EntryField& f) {
  return f.is_number ? kNumberSize : Delimited(f.text.size());
}

}  // namespace bytes

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumberLiteral(std::string_view s) {
  // `i` moves through the text as each part of the grammar is matched, and the literal is good
  // only if it ends up at the very end.
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for "01" the scan stops after the 0, the 1 is left over and the
  // final check refuses it.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

Expected<json> ToJson(const Value& value);

// Fails on the first element JSON cannot express, and the error replaces the half-built object.
Expected<json> ObjectToJson(const ValueMap& map) {
  json object = json::object();
  for (const auto& [key, element] : map) {
    auto j = ToJson(element);
    if (!j) return j;
    object[key] = std::move(*j);
  }
  return object;
}

Expected<json> ToJson(const Value& value) {
  return std::visit(
      [&](const auto& v) -> Expected<json> {
        using T = decltype(v);
        if constexpr (kIs<T, std::monostate>) {
          return json(nullptr);
        } else if constexpr (kIs<T, bool> || kIs<T, int64_t> || kIs<T, uint64_t> ||
                             kIs<T, std::string>) {
          return json(v);
        } else if constexpr (kIs<T, double>) {
          // JSON has no spelling for these; writing null would hide the fault.
          if (std::isnan(v)) return Fail(Error::Invalid("unsupported value: NaN"));
          if (std::isinf(v)) {
            return Fail(
                Error::Invalid(v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"));
          }
          return json(v);
        } else if constexpr (kIs<T, JsonNumber>) {
          const auto bad = [&] {
            return Fail(Error::Invalid("invalid number literal " + Quote(v.text)));
          };
          // The grammar is checked first because ParseFloat is more lenient: it would also take
          // "+1", "inf" or "nan", none of which is a JSON number.
          if (!IsJsonNumberLiteral(v.text)) return bad();
          auto d = ParseFloat(v.text);
          if (!d || !std::isfinite(*d)) return bad();
          return json(*d);
        } else if constexpr (kIs<T, Bytes>) {
          return json(Base64Encode(v.data));
        } else if constexpr (kIs<T, TimeValue>) {
          return json(FormatRFC3339Nano(v.time, v.utc_offset));
        } else if constexpr (kIs<T, TextList>) {
          return json(v);
        } else if constexpr (kIs<T, ValueMap>) {
          return ObjectToJson(v);
        } else if constexpr (kIs<T, ValueList>) {
          json array = json::array();
          for (const Value& element : v) {
            auto j = ToJson(element);
            if (!j) return j;
            array.push_back(std::move(*j));
          }
          return array;
        } else {
          // A kind added to Value without a branch above stops the build here, whereas the Struct
          // encoders would refuse it at run time.
          static_assert(kIs<T, MapList>);
          json array = json::array();
          for (const ValueMap& element : v) {
            auto j = ObjectToJson(element);
            if (!j) return j;
            array.push_back(std::move(*j));
          }
          return array;
        }
      },
      value.storage());
}

// All numbers come back as doubles, integers included, so an int64_t 7 returns as 7.0. Arrays
// always become a ValueList, even if they were a MapList or TextList before the round trip.
Value FromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return j.get<double>();
    case json::value_t::string:
      return j.get<std::string>();
    case json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const auto& element : j) list.push_back(FromJson(element));
      return list;
    }
    case json::value_t::object: {
      ValueMap map;
      for (const auto& [key, element] : j.items()) map.emplace(key, FromJson(element));
      return map;
    }
    default:  // null; a parser never yields binary or discarded values
      return nullptr;
  }
}

void StoreEntries(const std::string& prefix, const ValueMap& entries, ValueMap& out) {
  // Values are copied as they are, without further flattening, so a map or list inside an entry
  // stays nested. An existing key is overwritten.
  for (const auto& [key, value] : entries) out[prefix + "_" + key] = value;
}

void StoreCount(const std::string& prefix, size_t n, ValueMap& out) {
  out[prefix + "_count"] = static_cast<int64_t>(n);
}

// Elements of a list of values: maps spread their entries under
// <prefix>_<i>_<key>, anything else lands under <prefix>_<i>.
void StoreListElements(const std::string& prefix, const ValueList& list, ValueMap& out) {
  // For the prefix "rows" the list [{id: 1}, 5] gives rows_0_id = 1 and rows_1 = 5.
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string element_prefix = fmt::format("{}_{}", prefix, i);
    if (const auto* m = list[i].get_if<ValueMap>()) {
      StoreEntries(element_prefix, *m, out);
    } else {
      out[element_prefix] = list[i];
    }
  }
}

void StoreMapList(const std::string& prefix, const MapList& list, ValueMap& out) {
  for (size_t i = 0; i < list.size(); ++i)
    StoreEntries(fmt::format("{}_{}", prefix, i), list[i], out);
}

void LogMapList(std::string_view name, size_t n) {
  log::Logf("Array düzleştiriliyor: {} (eleman sayısı: {})", name, n);
}

// Joins the path to each value with underscores, recursing through maps. With the prefix "db",
// {size: 4, tables: [{n: 1}]} becomes db_size = 4, db_tables_count = 1 and db_tables_0_n = 1. An
// empty list still leaves its count of 0, an empty map leaves nothing, and when two paths join to
// the same key the later one wins.
void Flatten(const std::string& prefix, const Value& value, ValueMap& out) {
  if (const auto* list = value.get_if<MapList>()) {
    LogMapList(prefix, list->size());
    StoreCount(prefix, list->size(), out);
    StoreMapList(prefix, *list, out);
  } else if (const auto* map = value.get_if<ValueMap>()) {
    for (const auto& [key, inner] : *map) {
      const std::string entry_key = prefix.empty() ? key : prefix + "_" + key;
      // Element keys are always built as <prefix>_<key>_<i>, even for an
      // empty prefix; the server reads them that way.
      const std::string element_prefix = prefix + "_" + key;
      if (const auto* maps = inner.get_if<MapList>()) {
        LogMapList(element_prefix, maps->size());
        StoreCount(entry_key, maps->size(), out);
        StoreMapList(element_prefix, *maps, out);
      } else if (const auto* values = inner.get_if<ValueList>()) {
        StoreCount(entry_key, values->size(), out);
        StoreListElements(element_prefix, *values, out);
      } else {
        // Nested maps and plain values both come through here; a map goes one level deeper,
        // anything else is stored under `entry_key`.
        Flatten(entry_key, inner, out);
      }
    }
  } else if (const auto* values = value.get_if<ValueList>()) {
    StoreCount(prefix, values->size(), out);
    StoreListElements(prefix, *values, out);
  } else {
    out[prefix] = value;
  }
}

// Values under these keys identify the answer and are passed through whole.
constexpr std::array<std::string_view, 4> kKeptKeys = {"status", "analysis_timestamp",
                                                       "database_name", "server_name"};

}  // namespace

Expected<pb::Struct> ToStruct(const ValueMap& map) {
  pb::Struct s;
  if (auto st = FillStruct(map, s); !st) return Fail(st.error());
  return s;
}

Expected<pb::Any> PackResult(const ValueMap& map) {
  auto s = EncodeStruct(map);
  if (!s) return Fail(s.error());
  pb::Any any;
  any.set_type_url(kStructTypeUrl);
  any.set_value(std::move(*s));
  return any;
}

// A fresh encoder per call, as it carries the sizes of one map only.
Expected<std::string> EncodeStruct(const ValueMap& map) { return bytes::MapEncoder().Encode(map); }

// `fields` is called twice for every entry that is kept, once to measure and once to write, and
// must deliver the same fields both times; a different total size aborts in Filled. It is also
// called once for the entry that breaks the budget.
Expected<EncodedList> EncodeEntryList(std::string_view list_key, size_t count,
                                      const EntryFieldsFn& fields, size_t budget_bytes) {
  using namespace bytes;
  std::vector<EntryField> f;
  // Body size of every entry's Struct, then of the list; entries stop at
  // the first one that would take the list past the budget.
  std::vector<uint64_t> sizes;
  sizes.reserve(count);
  uint64_t list = 0;
  for (size_t i = 0; i < count; ++i) {
    f.clear();
    fields(i, f);
    uint64_t total = 0;
    for (const EntryField& field : f) {
      if (!IsValidUtf8(field.key)) return Fail(InvalidUtf8(field.key));
      if (!field.is_number && !IsUtf8(field.text)) return Fail(InvalidUtf8(field.text));
      total += Field(field.key.size(), EntryFieldBody(field));
    }
    // The inner Delimited is the element's Value with its struct_value head, the outer one the
    // ListValue.values head: a 20-byte Struct body takes 22, then 24 bytes.
    const uint64_t entry = Delimited(Delimited(total));
    // The budget covers the list body alone; the other top-level fields and the heads around the
    // list come on top. An entry that lands exactly on the budget is kept. If the first one is
    // already too large, the list is empty and marked as truncated.
    if (list + entry > budget_bytes) break;
    sizes.push_back(total);
    list += entry;
  }
  const size_t kept = sizes.size();
  const bool cut = kept < count;
  constexpr std::string_view kCount = "count", kStatus = "status", kSuccess = "success",
                             kTruncated = "data_truncated";
  // Must add up the same fields the writers below emit, including the truncation mark only when
  // entries were dropped.
  const uint64_t size =
      Field(kCount.size(), kNumberSize) + (cut ? Field(kTruncated.size(), kBoolSize) : 0) +
      Field(list_key.size(), Delimited(list)) + Field(kStatus.size(), Delimited(kSuccess.size()));
  std::string written = Filled(size, [&](Out& o) {
    // Written in key order, as a deterministic Struct writer would.
    struct Top {
      std::string_view key;
      std::function<void()> write;
    };
    std::vector<Top> top;
    // Writers are collected first and run after sorting, because the place of `list_key` is known
    // only at run time: "logs" falls between "data_truncated" and "status", after "count".
    top.push_back({list_key, [&] {
                     o.FieldHead(list_key, Delimited(list));
                     o.Head(kListValue, list);
                     for (size_t i = 0; i < kept; ++i) {
                       // These two heads mirror the two Delimited calls of the measuring loop,
                       // from the outside in.
                       o.Head(kListValues, Delimited(sizes[i]));
                       o.Head(kStructValue, sizes[i]);
                       f.clear();
                       fields(i, f);
                       for (const EntryField& field : f) {
                         o.FieldHead(field.key, EntryFieldBody(field));
                         if (field.is_number) {
                           o.Number(field.number);
                         } else {
                           o.Text(kStringValue, field.text);
                         }
                       }
                     }
                   }});
    top.push_back({kCount, [&] {
                     o.FieldHead(kCount, kNumberSize);
                     // The number of entries actually in the list, not the `count` asked for.
                     o.Number(static_cast<double>(kept));
                   }});
    top.push_back({kStatus, [&] {
                     o.FieldHead(kStatus, Delimited(kSuccess.size()));
                     o.Text(kStringValue, kSuccess);
                   }});
    if (cut) {
      top.push_back({kTruncated, [&] {
                       o.FieldHead(kTruncated, kBoolSize);
                       o.Varint(kBoolValue, 1);
                     }});
    }
    std::stable_sort(top.begin(), top.end(),
                     [](const Top& a, const Top& b) { return a.key < b.key; });
    for (const Top& t : top) t.write();
  });
  // `kept` tells the caller where the list stopped, in case entries were dropped.
  return EncodedList{std::move(written), kept};
}

Expected<wire::AgentMessage> EncodedResultMessage(const std::string& query_id,
                                                  std::string struct_bytes) {
  // A message holds at most 2 GiB, as the protobuf library would refuse it.
  if (struct_bytes.size() + query_id.size() > std::numeric_limits<int32_t>::max() - 1024) {
    return Fail(
        Error::Invalid("Struct could not be serialised").Wrap("Any tipine dönüştürülemedi"));
  }
  wire::AgentMessage message;
  auto* query_result = message.mutable_query_result();
  query_result->set_query_id(query_id);
  auto* any = query_result->mutable_result();
  any->set_type_url(kStructTypeUrl);
  any->set_value(std::move(struct_bytes));
  return message;
}

Expected<wire::AgentMessage> BuildQueryResultMessage(const std::string& query_id,
                                                     const ValueMap& result) {
  auto s = EncodeStruct(result);
  if (!s) return Fail(s.error().Wrap("Struct'a dönüştürme hatası"));
  return EncodedResultMessage(query_id, std::move(*s));
}

// Builds a converted copy and leaves the input alone. Containers keep their kind, which the cast
// to ValueMap in the map list branch relies on; other values are returned unchanged.
Value convertTimeValues(const Value& value) {
  if (const auto* t = value.get_if<TimeValue>()) return FormatRFC3339(t->time, t->utc_offset);
  if (const auto* list = value.get_if<ValueList>()) {
    ValueList out;
    out.reserve(list->size());
    for (const Value& element : *list) out.push_back(convertTimeValues(element));
    return out;
  }
  if (const auto* maps = value.get_if<MapList>()) {
    MapList out;
    out.reserve(maps->size());
    for (const ValueMap& m : *maps) out.push_back(convertTimeValues(m).as<ValueMap>());
    return out;
  }
  if (const auto* map = value.get_if<ValueMap>()) {
    ValueMap out;
    for (const auto& [key, element] : *map) out.emplace(key, convertTimeValues(element));
    return out;
  }
  return value;
}

// On failure at any step the original map is returned with the error, so the caller always has a
// map to go on with. On success times, bytes and text lists have become strings and lists of
// strings, and map lists plain lists, all of which a Struct can hold.
std::pair<ValueMap, std::optional<Error>> serializeViaJSON(const ValueMap& map) {
  std::string text;
  auto tree = ObjectToJson(map);
  if (!tree) return {map, tree.error().Wrap("JSON serialization error")};
  try {
    // replace: invalid UTF-8 in texts and keys becomes U+FFFD.
    text = tree->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return {map, Error::Invalid(e.what()).Wrap("JSON serialization error")};
  }
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return {map, Error::Invalid(e.what()).Wrap("JSON deserialization error")};
  }
  // The cast to ValueMap below relies on this check, since FromJson yields a map only for an
  // object.
  if (!parsed.is_object()) {
    return {map, Error::Invalid("not a JSON object").Wrap("JSON deserialization error")};
  }
  return {FromJson(parsed).as<ValueMap>(), std::nullopt};
}

bool hasNestedArrays(const ValueMap& map) {
  for (const auto& [key, value] : map) {
    // The first list found settles the answer, so lists are never searched. A TextList does not
    // count as one.
    if (value.is<ValueList>() || value.is<MapList>()) return true;
    if (const auto* inner = value.get_if<ValueMap>(); inner && hasNestedArrays(*inner)) return true;
  }
  return false;
}

// This first loop only logs the map lists one level down; the flattening starts with `out`.
ValueMap flattenMap(const ValueMap& data) {
  for (const auto& [key, value] : data) {
    const auto* map = value.get_if<ValueMap>();
    if (map == nullptr) continue;
    for (const auto& [inner_key, inner] : *map) {
      if (const auto* maps = inner.get_if<MapList>()) {
        log::Logf("[DEBUG] Map listesi bulundu: {}.{} (eleman sayısı: {})", key, inner_key,
                  maps->size());
      }
    }
  }

  ValueMap out;
  for (const auto& [key, value] : data) {
    // The kept names count at the top level only: {status: "ok", data: {status: 1}} gives status =
    // "ok" and data_status = 1.
    if (std::find(kKeptKeys.begin(), kKeptKeys.end(), key) != kKeptKeys.end()) {
      out[key] = value;
      continue;
    }
    // Both branches choose a log line and nothing else; Flatten runs for the value either way.
    if (const auto* map = value.get_if<ValueMap>(); map && hasNestedArrays(*map)) {
      log::Logf("İç içe map düzleştiriliyor: {}", key);
    } else if (const auto* values = value.get_if<ValueList>()) {
      log::Logf("İnteface array düzleştiriliyor: {} (eleman sayısı: {})", key, values->size());
    }
    Flatten(key, value, out);
  }
  return out;
}

}  // namespace nodewarden::reporter
