// Result maps of every shape through the answer encoding and the steps that
// prepare odd-shaped results for it. The map is built from the input; texts
// may be broken UTF-8, numbers NaN, times anywhere a clock can point.
#include <fuzzer/FuzzedDataProvider.h>
#include <google/protobuf/struct.pb.h>

#include <bit>
#include <cmath>
#include <string>

#include "common/text.hpp"
#include "common/wire.hpp"
#include "fuzz/fuzz_support.hpp"
#include "reporter/result_encoding.hpp"

namespace {

namespace rp = nodewarden::reporter;
namespace wire = nodewarden::wire;
using nodewarden::Bytes;
using nodewarden::JsonNumber;
using nodewarden::MapList;
using nodewarden::TextList;
using nodewarden::TimeValue;
using nodewarden::Value;
using nodewarden::ValueList;
using nodewarden::ValueMap;

// The top map's values are at depth 0, and a value at depth 4 draws only kinds 0 to 7, which hold
// no other values. So at most four levels of containers sit inside the top map, and the recursion
// ends.
constexpr int kMaxDepth = 4;

ValueMap MakeMap(FuzzedDataProvider& in, int depth);

// Kinds 0 to 7 must stay the flat ones, because the lower limit of 7 is what stops the nesting.
// Once the input runs out, FuzzedDataProvider gives the lowest number of a range, so the kind is 0
// and the value null.
Value MakeValue(FuzzedDataProvider& in, int depth) {
  const int kind = in.ConsumeIntegralInRange(0, depth < kMaxDepth ? 12 : 7);
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<int64_t>();
    case 3:
      return in.ConsumeIntegral<uint64_t>();
    case 4:
      return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());  // NaN and infinity too
    case 5:
      return JsonNumber{in.ConsumeRandomLengthString(24)};
    case 6:
      return in.ConsumeRandomLengthString(32);
    case 7:
      return Bytes{in.ConsumeRandomLengthString(32)};
    case 8:
      return MakeMap(in, depth + 1);
    case 9: {
      ValueList list(in.ConsumeIntegralInRange(0, 4));
      for (auto& v : list) v = MakeValue(in, depth + 1);
      return list;
    }
    case 10: {
      // Any instant the clock can hold; zone offsets as a zone can have them,
      // under 100 hours either way.
      const std::chrono::system_clock::duration since(in.ConsumeIntegral<int64_t>());
      const std::chrono::seconds offset(in.ConsumeIntegralInRange(-359999, 359999));
      return TimeValue{std::chrono::system_clock::time_point(since), offset};
    }
    case 11: {
      MapList maps(in.ConsumeIntegralInRange(0, 3));
      for (auto& m : maps) m = MakeMap(in, depth + 1);
      return maps;
    }
    default: {
      TextList texts(in.ConsumeIntegralInRange(0, 3));
      for (auto& t : texts) t = in.ConsumeRandomLengthString(16);
      return texts;
    }
  }
}

// `depth` is that of the values, not of the map, so callers that nest a map pass depth + 1. A
// repeated key replaces the earlier value, so the map can hold fewer entries than the count drawn.
ValueMap MakeMap(FuzzedDataProvider& in, int depth) {
  ValueMap map;
  for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) {
    // Read in its own statement: C++ leaves the evaluation order of function arguments open, and
    // the same input has to give the same map with each compiler.
    std::string key = in.ConsumeRandomLengthString(12);
    map.insert_or_assign(std::move(key), MakeValue(in, depth));
  }
  return map;
}

// What ToStruct must do with a map, where it can be told without parsing
// decimal texts.
enum class Outcome { kFails, kConverts, kDependsOnDecimals };

// One failure decides the whole; an undecided part matters only if nothing fails. kConverts leaves
// the other side as it is, which makes it the start value of the loops below.
Outcome Combine(Outcome a, Outcome b) {
  if (a == Outcome::kFails || b == Outcome::kFails) return Outcome::kFails;
  if (a == Outcome::kDependsOnDecimals || b == Outcome::kDependsOnDecimals)
    return Outcome::kDependsOnDecimals;
  return Outcome::kConverts;
}

Outcome Predict(const Value& v);

Outcome Predict(const ValueMap& m) {
  Outcome out = Outcome::kConverts;
  for (const auto& [key, value] : m) {
    // A key with broken UTF-8 fails the map whatever its value is.
    out = Combine(out, nodewarden::IsValidUtf8(key) ? Predict(value) : Outcome::kFails);
  }
  return out;
}

Outcome Predict(const Value& v) {
  if (const auto* s = v.get_if<std::string>())
    return nodewarden::IsValidUtf8(*s) ? Outcome::kConverts : Outcome::kFails;
  if (v.is<JsonNumber>()) return Outcome::kDependsOnDecimals;
  // These fail even when empty: a MapList of no maps is still refused. Apart from maps and lists,
  // what is left after this line converts, NaN and infinity included.
  if (v.is<TimeValue>() || v.is<MapList>() || v.is<TextList>()) return Outcome::kFails;
  if (const auto* m = v.get_if<ValueMap>()) return Predict(*m);
  Outcome out = Outcome::kConverts;
  if (const auto* list = v.get_if<ValueList>()) {
    for (const Value& e : *list) out = Combine(out, Predict(e));
  }
  return out;
}

// Whether `pred` holds for `v` or for anything inside its maps and lists.
template <typename Pred>
bool Anywhere(const Value& v, Pred pred) {
  if (pred(v)) return true;
  if (const auto* m = v.get_if<ValueMap>()) {
    for (const auto& [key, e] : *m) {
      if (Anywhere(e, pred)) return true;
    }
  }
  if (const auto* list = v.get_if<ValueList>()) {
    for (const Value& e : *list) {
      if (Anywhere(e, pred)) return true;
    }
  }
  if (const auto* maps = v.get_if<MapList>()) {
    for (const ValueMap& m : *maps) {
      // Each map is passed as a Value, so the predicate sees the map itself and then its entries.
      if (Anywhere(m, pred)) return true;
    }
  }
  return false;
}

// A NaN, an infinity or a decimal text: the only things the JSON round trip
// refuses.
bool JsonTrouble(const Value& v) {
  if (const auto* d = v.get_if<double>()) return !std::isfinite(*d);
  return v.is<JsonNumber>();
}

bool IsTime(const Value& v) { return v.is<TimeValue>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const ValueMap map = MakeMap(in, 0);

  const auto message = rp::BuildQueryResultMessage("q1", map);
  const Outcome want = Predict(map);
  // kDependsOnDecimals passes both checks, since either result is acceptable for it.
  FUZZ_CHECK(want != Outcome::kFails || !message, "a map that cannot be sent was encoded");
  FUZZ_CHECK(want != Outcome::kConverts || message, "encoding failed: {}",
             message.error().message());
  if (message) {
    wire::AgentMessage received;
    FUZZ_CHECK(received.ParseFromString(message->SerializeAsString()),
               "the answer does not decode");
    google::protobuf::Struct s;
    // Keys in the map are unique, so the Struct must have as many fields; only the top level is
    // counted.
    FUZZ_CHECK(received.query_result().result().UnpackTo(&s) &&
                   s.fields_size() == static_cast<int>(map.size()),
               "the result is not the map's Struct");
  }

  auto [normal, error] = rp::serializeViaJSON(map);
  // This holds one way only: a failure needs a cause, but a map with a decimal text may also get
  // through.
  FUZZ_CHECK(!error || Anywhere(map, JsonTrouble), "JSON round trip failed: {}", error->message());
  if (!error) {
    // Holds also where Predict said kFails: a map with a TextList must encode once it has been
    // through the round trip.
    const auto encoded = rp::ToStruct(normal);
    FUZZ_CHECK(encoded.has_value(), "a normalised map does not encode: {}",
               encoded.error().message());
  }

  const Value converted = rp::convertTimeValues(map);
  FUZZ_CHECK(!Anywhere(converted, IsTime), "a time is left after conversion");
  (void)rp::hasNestedArrays(map);
  (void)rp::flattenMap(map);
  return 0;
}
