#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/value.hpp"

// Turning the server's text output of a column into a typed value.
namespace nodewarden::engine::postgres::db {

// Type identifiers of the built-in types that are decoded.
inline constexpr uint32_t kBoolOid = 16;
inline constexpr uint32_t kByteaOid = 17;
inline constexpr uint32_t kCharOid = 18;
inline constexpr uint32_t kNameOid = 19;
inline constexpr uint32_t kInt8Oid = 20;
inline constexpr uint32_t kInt2Oid = 21;
inline constexpr uint32_t kInt4Oid = 23;
inline constexpr uint32_t kTextOid = 25;
inline constexpr uint32_t kFloat4Oid = 700;
inline constexpr uint32_t kFloat8Oid = 701;
inline constexpr uint32_t kBpcharOid = 1042;
inline constexpr uint32_t kVarcharOid = 1043;
inline constexpr uint32_t kDateOid = 1082;
inline constexpr uint32_t kTimestampOid = 1114;
inline constexpr uint32_t kTimestamptzOid = 1184;
inline constexpr uint32_t kNumericOid = 1700;

// Decodes `text` (a column value in the server's text output, DateStyle ISO)
// of type `type_oid`:
//   bool -> bool; int2/int4/int8 -> int64; float4/float8 -> double;
//   numeric -> JsonNumber (text for NaN and the infinities);
//   bytea (hex or escape form) -> Bytes;
//   timestamp, timestamptz, date -> TimeValue (offset 0 for the first and
//   the last), or the text itself when it is infinite, BC, or outside the
//   years the clock can hold (1678..2261);
//   everything else (text, name, time, json, arrays, inet...) -> text.
// Text that does not parse as its type is kept as text rather than lost.
Value DecodeText(uint32_t type_oid, std::string_view text);

// `text` read whole as a number of type T (no blanks, no trailing bytes).
template <typename T>
std::optional<T> ParseWhole(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Parses the ISO output of timestamp, timestamptz or date:
// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]]". nullopt when malformed or
// out of the clock's range.
std::optional<TimeValue> ParseIsoTimestamp(std::string_view text);

// Decodes bytea output: "\x" followed by hex digits, or the escape form with
// backslash-octal triplets and doubled backslashes.
std::optional<std::string> DecodeBytea(std::string_view text);

}  // namespace nodewarden::engine::postgres::db
