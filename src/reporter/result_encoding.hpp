#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"
#include "common/wire.hpp"

// Turns result maps into the Struct-in-Any answers of the Connect stream, and
// the preparation steps that make odd-shaped results convertible. All
// functions are stateless and safe to call from any thread.
namespace nodewarden::reporter {

// Converts a result map to a Struct. Numbers of every kind become doubles,
// decimal texts are parsed, byte strings become padded standard Base64.
// Fails on the first text or key that is not valid UTF-8, a decimal text that
// is not a number, or a value of a kind a Struct cannot hold (times, typed
// lists); see convertTimeValues and serializeViaJSON for those.
Expected<google::protobuf::Struct> ToStruct(const ValueMap& map);

// ToStruct, packed into an Any under the standard Struct type URL.
Expected<google::protobuf::Any> PackResult(const ValueMap& map);

// The serialised google.protobuf.Struct of a result map, written straight
// from the map: an answer of a million values costs one buffer instead of a
// message object per value. Fails as ToStruct does, on the same first value.
Expected<std::string> EncodeStruct(const ValueMap& map);

// A text or number field of one entry of a list answer; texts must be
// UTF-8 (checked by the encoder).
struct EntryField {
  std::string_view key = {};
  std::string_view text = {};
  double number = 0;
  bool is_number = false;
};
// Fills `out` (cleared by the caller) with the fields of entry `i`; called
// twice per entry, and must give the same fields both times.
using EntryFieldsFn = std::function<void(size_t i, std::vector<EntryField>& out)>;

// A list answer's serialised Struct and how many entries it holds.
struct EncodedList {
  std::string bytes;
  size_t kept = 0;
};
// The serialised Struct {"status": "success", "count": kept, <list_key>:
// [one map per entry]} of a list answer, written straight from the
// caller's records. Entries stop before the one that would take the list
// past `budget_bytes`; the Struct then also holds "data_truncated": true.
// Fails with "invalid UTF-8 in string: %q" on the first text that is not
// UTF-8.
Expected<EncodedList> EncodeEntryList(std::string_view list_key, size_t count,
                                      const EntryFieldsFn& fields, size_t budget_bytes = SIZE_MAX);

// The answer message for an already serialised Struct; fails with "Any
// tipine dönüştürülemedi: <cause>" when it is too large for one message.
Expected<wire::AgentMessage> EncodedResultMessage(const std::string& query_id,
                                                  std::string struct_bytes);

// The complete answer to one query: an AgentMessage whose query_result
// carries `query_id` unchanged (empty included) and the packed result. Errors
// read "Struct'a dönüştürme hatası: <cause>" or
// "Any tipine dönüştürülemedi: <cause>", ready to be logged by the sender.
Expected<wire::AgentMessage> BuildQueryResultMessage(const std::string& query_id,
                                                     const ValueMap& result);

// Returns a copy of `value` in which every time inside maps, lists of values
// and lists of maps is replaced by its RFC 3339 text (whole seconds, the
// time's own offset). Other containers are not entered.
Value convertTimeValues(const Value& value);

// Normalises a map by writing it as JSON and reading it back: numbers become
// doubles, typed lists become lists, byte strings Base64 texts, times RFC 3339
// texts, and invalid UTF-8 the replacement character. On failure (NaN or
// infinity, a decimal text that is not a JSON number) the input map is
// returned unchanged together with the error, so callers can go on with it.
std::pair<ValueMap, std::optional<Error>> serializeViaJSON(const ValueMap& map);

// True when the map holds a list (of values or of maps) at any depth of
// nested maps. Lists inside lists are not looked into.
bool hasNestedArrays(const ValueMap& map);

// Flattens nested maps and lists into one level of keys joined with "_";
// each list also yields "<key>_count". The keys "status",
// "analysis_timestamp", "database_name" and "server_name" keep their values
// as they are. Values taken from list elements are not flattened further.
ValueMap flattenMap(const ValueMap& data);

}  // namespace nodewarden::reporter
