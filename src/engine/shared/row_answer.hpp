#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"

// Turning the rows of server-sent SQL into an answer map, the same way for
// every SQL engine: the bounds, the value conversions and the shapes.
namespace nodewarden::engine {

// Bounds of one answer.
inline constexpr int kMaxResultRows = 100;
inline constexpr size_t kMaxValueBytes = 1000;
inline constexpr int64_t kMaxResultBytes = 1048576;

// A column value as it goes into the answer, with the bytes it counts.
struct AnswerValue {
  Value value;
  int64_t counted = 0;
};

// Converts one decoded column value: NULL -> "" (0 bytes); a time -> its RFC
// 3339 text; bytes and decimals -> their text; text cut to kMaxValueBytes
// (at a character boundary when the text is valid UTF-8, so the answer stays
// encodable); numbers and flags unchanged, counting the length of their text
// form (at most kMaxValueBytes).
AnswerValue ConvertAnswerValue(const Value& v);

// The rows kept within the bounds.
struct AnswerRows {
  std::vector<ValueMap> kept;
  int64_t rows_read = 0;
  int64_t total = 0;  // counted bytes, the row that went past the limit included
};

// Gives the next row's values, null at the end of the rows.
using RowReader = std::function<Expected<const std::vector<Value>*>()>;

// Reads at most kMaxResultRows rows through `next`, and stops without
// keeping the row that takes the counted total past kMaxResultBytes; each
// bound logs its line. A failure of `next` is returned as it is.
Expected<AnswerRows> CollectAnswerRows(const std::vector<std::string>& columns,
                                       const RowReader& next);

// The answer by the number of rows kept: none (with `empty_message`), one
// (the row itself), or several (keys "<column>_<n>").
ValueMap ShapeAnswer(AnswerRows rows, int64_t duration_ms, std::string_view empty_message);

}  // namespace nodewarden::engine
