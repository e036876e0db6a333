#include "reporter/result_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace nodewarden::reporter {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

template <typename T, typename U>
constexpr bool kIs = std::is_same_v<std::decay_t<T>, U>;

Error InvalidUtf8(std::string_view s) {
  return Error::Invalid("invalid UTF-8 in string: " + Quote(s));
}

// Parses a decimal text the way a float64 parser does: an optional sign,
// digits with an optional fraction and exponent, or inf/nan.
Expected<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') s = {};  // "+-1" is not a number
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero and is fine; only overflow is refused.
    const double rounded = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(rounded)) return Fail(Error::Invalid("value out of range"));
    return rounded;
  }
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(Error::Invalid("invalid syntax"));
  }
  return d;
}

Status ToProtoValue(const Value& value, pb::Value& out);

Status FillStruct(const ValueMap& map, pb::Struct& out) {
  auto& fields = *out.mutable_fields();
  for (const auto& [key, value] : map) {
    if (!IsValidUtf8(key)) return Fail(InvalidUtf8(key));
    if (auto st = ToProtoValue(value, fields[key]); !st) return st;
  }
  return {};
}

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

Expected<pb::Any> PackStruct(const pb::Struct& s) {
  pb::Any any;
  if (!any.PackFrom(s)) return Fail(Error::Invalid("Struct could not be serialised"));
  return any;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumberLiteral(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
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
  for (const auto& [key, value] : entries) out[prefix + "_" + key] = value;
}

void StoreCount(const std::string& prefix, size_t n, ValueMap& out) {
  out[prefix + "_count"] = static_cast<int64_t>(n);
}

// Elements of a list of values: maps spread their entries under
// <prefix>_<i>_<key>, anything else lands under <prefix>_<i>.
void StoreListElements(const std::string& prefix, const ValueList& list, ValueMap& out) {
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
  auto s = ToStruct(map);
  if (!s) return Fail(s.error());
  return PackStruct(*s);
}

Expected<wire::AgentMessage> BuildQueryResultMessage(const std::string& query_id,
                                                     const ValueMap& result) {
  auto s = ToStruct(result);
  if (!s) return Fail(s.error().Wrap("Struct'a dönüştürme hatası"));
  auto any = PackStruct(*s);
  if (!any) return Fail(any.error().Wrap("Any tipine dönüştürülemedi"));
  wire::AgentMessage message;
  auto* query_result = message.mutable_query_result();
  query_result->set_query_id(query_id);
  *query_result->mutable_result() = std::move(*any);
  return message;
}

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
  if (!parsed.is_object()) {
    return {map, Error::Invalid("not a JSON object").Wrap("JSON deserialization error")};
  }
  return {FromJson(parsed).as<ValueMap>(), std::nullopt};
}

bool hasNestedArrays(const ValueMap& map) {
  for (const auto& [key, value] : map) {
    if (value.is<ValueList>() || value.is<MapList>()) return true;
    if (const auto* inner = value.get_if<ValueMap>(); inner && hasNestedArrays(*inner)) return true;
  }
  return false;
}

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
    if (std::find(kKeptKeys.begin(), kKeptKeys.end(), key) != kKeptKeys.end()) {
      out[key] = value;
      continue;
    }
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
