/*
 * Converts one column value from the server's text output into a typed value. DecodeText picks a
 * parser by type identifier, and a parser that cannot read the whole text reports failure, which
 * leads to the shared last return, where the text is kept unchanged. The timestamp parser walks
 * its input with one position that small helpers move forward, so its checks must run in the order
 * of the format. No state survives between calls.
 */
#include "engine/postgres/db/text_values.hpp"

#include <chrono>
#include <string>

namespace nodewarden::engine::postgres::db {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // The position moves and the output is written only once every digit has matched, so a failed
  // read leaves both as they were.
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "-?digits(.digits)?", the only shapes numeric output takes besides the
// special values.
bool IsPlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    if (frac == 0) return false;
  }
  return i == s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<TimeValue> ParseIsoTimestamp(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  size_t year_digits = 0;
  while (pos + year_digits < s.size() && IsDigit(s[pos + year_digits])) ++year_digits;
  if (year_digits < 4) return std::nullopt;
  int year = 0, month = 0, day = 0;
  // The year's width varies, so its digits are counted first; the cap of six keeps the sum in
  // ReadDigits within an int.
  if (year_digits > 6 || !ReadDigits(s, pos, year_digits, year)) return std::nullopt;
  if (!Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !ReadDigits(s, pos, 2, day)) {
    return std::nullopt;
  }
  // The clock holds nanoseconds in 64 bits: about 1677-09 to 2262-04.
  if (year < 1678 || year > 2261) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Rejects days the calendar lacks, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;

  nanoseconds since_midnight{0};
  seconds offset{0};
  // A date alone skips this block and stands for midnight with offset 0.
  if (pos < s.size()) {
    int h = 0, m = 0, sec = 0;
    if (!Expect(s, pos, ' ') || !ReadDigits(s, pos, 2, h) || !Expect(s, pos, ':') ||
        !ReadDigits(s, pos, 2, m) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, sec)) {
      return std::nullopt;
    }
    // Hour 24 and second 60 pass and roll over in the sum below: 23:59:60 becomes midnight of the
    // next day.
    if (h > 24 || m > 59 || sec > 60) return std::nullopt;
    since_midnight = hours(h) + minutes(m) + seconds(sec);
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int64_t frac = 0;
      int scale = 0;
      while (pos < s.size() && IsDigit(s[pos])) {
        // Digits after the ninth are consumed but dropped, since the result counts nanoseconds.
        if (scale < 9) {
          frac = frac * 10 + (s[pos] - '0');
          ++scale;
        }
        ++pos;
      }
      if (scale == 0) return std::nullopt;
      // Scales the fraction to nanoseconds: ".5" has frac 5 and scale 1, and eight multiplications
      // give 500000000.
      for (int i = scale; i < 9; ++i) frac *= 10;
      since_midnight += nanoseconds(frac);
    }
    if (pos < s.size()) {
      int sign = s[pos] == '-' ? -1 : (s[pos] == '+' ? 1 : 0);
      if (sign == 0) return std::nullopt;
      ++pos;
      int oh = 0, om = 0, os = 0;
      if (!ReadDigits(s, pos, 2, oh)) return std::nullopt;
      if (pos < s.size() && (!Expect(s, pos, ':') || !ReadDigits(s, pos, 2, om)))
        return std::nullopt;
      if (pos < s.size() && (!Expect(s, pos, ':') || !ReadDigits(s, pos, 2, os)))
        return std::nullopt;
      if (pos != s.size()) return std::nullopt;
      // The sign covers minutes and seconds too: "-03:30" is -12600 seconds, not -3 hours plus 30
      // minutes.
      offset = sign * (hours(oh) + minutes(om) + seconds(os));
    }
  }
  // Local wall time minus the offset east of UTC gives UTC.
  auto local = sys_days(ymd).time_since_epoch() + since_midnight;
  TimeValue tv;
  // For example, 2024-01-01 02:00:00+05:30 is stored as 2023-12-31 20:30:00 UTC, with the offset
  // kept beside it.
  tv.time = system_clock::time_point(duration_cast<system_clock::duration>(local - offset));
  tv.utc_offset = offset;
  return tv;
}

std::optional<std::string> DecodeBytea(std::string_view s) {
  std::string out;
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    // Digits are read in pairs, so an odd count fails here and s[i + 1] below stays in bounds. A
    // bare prefix gives an empty result.
    if (s.size() % 2 != 0) return std::nullopt;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
      int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
    }
    return out;
  }
  // Escape form (bytea_output = escape).
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A doubled backslash must be tested before the octal form, which would reject it.
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= s.size()) return std::nullopt;  // needs three octal digits
    int v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      v = v * 8 + (c - '0');
    }
    // Three octal digits reach 511, more than a byte holds; \101 gives 65.
    if (v > 255) return std::nullopt;
    out += static_cast<char>(v);
    // Skips the three digits; the loop's own increment passes the backslash.
    i += 3;
  }
  return out;
}

Value DecodeText(uint32_t type_oid, std::string_view text) {
  switch (type_oid) {
    case kBoolOid:
      if (text == "t") return true;
      if (text == "f") return false;
      break;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      if (auto v = ParseWhole<int64_t>(text)) return *v;
      break;
    case kFloat4Oid:
    case kFloat8Oid:
      if (auto v = ParseWhole<double>(text)) return *v;
      break;
    case kNumericOid:
      // The digits are kept as text, so no precision is lost to a double.
      if (IsPlainDecimal(text)) return JsonNumber{std::string(text)};
      break;  // NaN, Infinity, -Infinity
    case kByteaOid:
      if (auto bytes = DecodeBytea(text)) return Bytes{std::move(*bytes)};
      break;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid:
      if (auto t = ParseIsoTimestamp(text)) return *t;
      break;  // infinity, BC dates and far years stay text
    default:
      break;
  }
  return std::string(text);
}

}  // namespace nodewarden::engine::postgres::db
