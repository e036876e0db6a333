/*
 * Bounds and reshapes SQL rows so that a result set fits one flat answer map. CollectAnswerRows
 * pulls rows from the reader one at a time, passes each value through ConvertAnswerValue and adds
 * up the counted bytes until the rows end or a bound is hit. Its AnswerRows then goes by value to
 * ShapeAnswer, which moves the kept rows out and picks the layout by how many there are. The
 * counted size is the length of a value's text form, even for numbers and flags that stay typed in
 * the answer.
 */
#include "engine/shared/row_answer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace nodewarden::engine {

namespace {

// The text form whose length a float counts: the shortest digits that read
// back the same, in exponent form below 1e-4 and from 1e+06 on.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is written first only to learn the exponent: 1234567 gives "1.234567e+06",
  // exponent 6, and is returned as it is, while 0.5 gives "5e-01", exponent -1, and is written
  // again as "0.5".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  auto e = s.find('e');
  // from_chars takes a minus sign but no plus sign, so a '+' after the 'e' has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// `s` cut to at most `limit` bytes. Valid UTF-8 is cut before a character
// that would straddle the limit, so the result stays valid.
std::string CutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s is longer than limit here, so s[end] below is in range. With a limit of 1000 and a two-byte
  // character at bytes 999 and 1000, s[1000] is a continuation byte and the cut moves back to 999.
  size_t end = limit;
  if (IsValidUtf8(s)) {
    // Back off over continuation bytes (10xxxxxx) to a character start.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(s.substr(0, end));
}

}  // namespace

AnswerValue ConvertAnswerValue(const Value& v) {
  return std::visit(
      [&](const auto& x) -> AnswerValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {Value(""), 0};
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          std::string text = FormatRFC3339(x.time, x.utc_offset);
          auto n = static_cast<int64_t>(text.size());
          return {Value(std::move(text)), n};
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string text = CutText(x, kMaxValueBytes);
          auto n = static_cast<int64_t>(text.size());
          return {Value(std::move(text)), n};
        } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, JsonNumber>) {
          // Binds to the text inside the variant; the explicit reference return type keeps the
          // lambda from copying a large value before it is cut.
          const std::string& raw = [&]() -> const std::string& {
            if constexpr (std::is_same_v<T, Bytes>)
              return x.data;
            else
              return x.text;
          }();
          std::string text = CutText(raw, kMaxValueBytes);
          auto n = static_cast<int64_t>(text.size());
          return {Value(std::move(text)), n};
        } else if constexpr (std::is_same_v<T, bool>) {
          // Length of "true" or "false".
          return {v, x ? 4 : 5};
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return {v, static_cast<int64_t>(fmt::formatted_size("{}", x))};
        } else if constexpr (std::is_same_v<T, double>) {
          return {v, static_cast<int64_t>(FloatText(x).size())};
        } else {
          // Containers never come from a row; keep them out of the answer.
          return {Value(""), 0};
        }
      },
      v.storage());
}

Expected<AnswerRows> CollectAnswerRows(const std::vector<std::string>& columns,
                                       const RowReader& next) {
  AnswerRows out;
  while (true) {
    // Checked before the next read, so after row 100 the loop logs and stops without asking
    // whether another row exists.
    if (out.rows_read >= kMaxResultRows) {
      log::Logf("Maksimum satır sayısına ulaşıldı ({}), sonuçlar kırpılıyor", kMaxResultRows);
      break;
    }
    auto values = next();
    // A failure midway gives up the rows already collected; no partial answer is returned.
    if (!values) return Fail(values.error());
    if (*values == nullptr) break;
    ValueMap row;
    int64_t row_size = 0;
    // Stops at the shorter of the two lists, so neither a missing column name nor a missing value
    // is indexed.
    for (size_t i = 0; i < (*values)->size() && i < columns.size(); ++i) {
      AnswerValue converted = ConvertAnswerValue((**values)[i]);
      row_size += converted.counted;
      // When two columns share a name the later value wins, though both have been added to
      // row_size.
      row.insert_or_assign(columns[i], std::move(converted.value));
    }
    // Both counters move before the size check, so a row that is dropped for size still shows in
    // rows_read and total. A total of exactly kMaxResultBytes is kept.
    ++out.rows_read;
    out.total += row_size;
    if (out.total > kMaxResultBytes) {
      log::Logf("Maksimum veri boyutuna ulaşıldı ({}), sonuçlar kırpılıyor", kMaxResultBytes);
      break;
    }
    out.kept.push_back(std::move(row));
  }
  return out;
}

ValueMap ShapeAnswer(AnswerRows rows, int64_t duration_ms, std::string_view empty_message) {
  auto& kept = rows.kept;
  if (kept.empty()) {
    return ValueMap{{"status", "success"},
                    {"message", std::string(empty_message)},
                    {"rows_returned", int64_t{0}},
                    {"duration_ms", duration_ms}};
  }
  if (kept.size() == 1) {
    ValueMap result = std::move(kept.front());
    // Set after the row's own columns, so a column called "status" or "duration_ms" is replaced by
    // the answer's field.
    result.insert_or_assign("status", "success");
    result.insert_or_assign("rows_processed", rows.rows_read);
    result.insert_or_assign("data_size", rows.total);
    result.insert_or_assign("duration_ms", duration_ms);
    return result;
  }
  ValueMap result{
      {"status", "success"},
      {"row_count", static_cast<int64_t>(kept.size())},
      {"rows_processed", rows.rows_read},
      {"data_size", rows.total},
      {"duration_ms", duration_ms},
      {"data_truncated", rows.rows_read >= kMaxResultRows || rows.total >= kMaxResultBytes}};
  // The row number starts at 0: column "name" of two rows becomes "name_0" and "name_1". Values
  // are moved out, which leaves the kept rows spent.
  for (size_t n = 0; n < kept.size(); ++n) {
    for (auto& [name, value] : kept[n]) {
      result.insert_or_assign(fmt::format("{}_{}", name, n), std::move(value));
    }
  }
  return result;
}

}  // namespace nodewarden::engine
