/*
 * Splits a prefixed log line into its parts and turns pieces of them into values, by moving an
 * index forward through the text. MatchLogLine comes first: its time stamp suits
 * ParseLogTimestamp, its message suits the finders, and a number from FindDuration suits
 * ParseDurationMs. Returned views point into the caller's text, which has to outlive them. No
 * state is kept between calls, so joining continuation lines is left to the caller.
 */
#include "engine/postgres/log_line.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/civil_date.hpp"
#include "engine/postgres/text_scan.hpp"

namespace nodewarden::engine::postgres {
namespace {

// Character classes as lambdas so that RunEnd inlines them. RE2's \s has
// no \v.
constexpr auto IsRegexSpace = [](char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
};
constexpr auto IsDigit = [](char c) { return c >= '0' && c <= '9'; };
constexpr auto IsWord = [](char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
};

// Index just past the run of characters from `i` that satisfy `pred`.
template <typename Pred>
size_t RunEnd(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  // An empty run gives back i itself, which is how callers test for the "one or more" of a
  // pattern.
  return i;
}

// Reads exactly `n` digits at `i`.
bool FixedNumber(std::string_view s, size_t& i, size_t n, int& out) {
  // The subtraction is unsigned, so i must not lie beyond the end of s. Both i and out change only
  // on success.
  if (s.size() - i < n) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

// A literal blank of the layout matches one or more spaces.
bool SkipSpaces(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != ' ') return false;
  i = RunEnd(s, i, [](char c) { return c == ' '; });
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

Error Bad(std::string_view what) { return Error::Invalid(std::string(what)); }

}  // namespace

std::optional<LogLineParts> MatchLogLine(std::string_view line) {
  // Every class boundary in the pattern falls between disjoint character
  // sets, so each greedy run has exactly one way to end and no backtracking
  // is needed.
  LogLineParts parts;
  // In "2024-01-15 10:30:45.123 +03 [4711] LOG:  ready", i stops at 10 after the date and j at 23
  // after the time; the time stamp becomes the first 27 characters.
  size_t i = RunEnd(line, 0, [](char c) { return IsDigit(c) || c == '-'; });
  if (i == 0 || i >= line.size() || line[i] != ' ') return std::nullopt;
  size_t j = RunEnd(line, i + 1, [](char c) { return IsDigit(c) || c == ':' || c == '.'; });
  if (j == i + 1) return std::nullopt;
  i = RunEnd(line, j, IsRegexSpace);
  if (i == j || i >= line.size() || (line[i] != '+' && line[i] != '-')) return std::nullopt;
  j = RunEnd(line, i + 1, IsDigit);
  if (j == i + 1) return std::nullopt;
  parts.timestamp = line.substr(0, j);

  i = RunEnd(line, j, IsRegexSpace);
  if (i == j || i >= line.size() || line[i] != '[') return std::nullopt;
  j = RunEnd(line, i + 1, IsDigit);
  if (j == i + 1 || j >= line.size() || line[j] != ']') return std::nullopt;
  parts.process_id = line.substr(i + 1, j - i - 1);

  i = RunEnd(line, j + 1, IsRegexSpace);
  if (i == j + 1) return std::nullopt;
  j = RunEnd(line, i, IsWord);
  if (j == i || j >= line.size() || line[j] != ':') return std::nullopt;
  parts.level = line.substr(i, j - i);

  // Blanks after the colon are required but not kept, so "LOG:" alone does not match while "LOG: "
  // gives an empty message.
  i = RunEnd(line, j + 1, IsRegexSpace);
  if (i == j + 1) return std::nullopt;
  // (.*)$: '.' stops only at a line feed.
  std::string_view rest = line.substr(i);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  parts.message = rest;
  return parts;
}

std::string ExpandLogZone(std::string_view timestamp) {
  std::string s(Trim(timestamp));
  size_t digits = 0;
  while (digits < s.size() && IsDigit(s[s.size() - 1 - digits])) ++digits;
  if (digits == 2 && s.size() >= 4) {
    // The sign and the blank before it tell a zone from other two-digit endings: "10:30:45" has no
    // sign, and "2024-01-15" has a digit before its last "-".
    const char sign = s[s.size() - 3];
    if ((sign == '+' || sign == '-') && IsBlank(s[s.size() - 4])) s += "00";
  }
  return s;
}

Expected<int64_t> ParseLogTimestamp(std::string_view text) {
  std::string_view s = Trim(text);
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!FixedNumber(s, i, 4, year) || !Expect(s, i, '-') || !FixedNumber(s, i, 2, month) ||
      !Expect(s, i, '-') || !FixedNumber(s, i, 2, day)) {
    return Fail(Bad("cannot parse the date"));
  }
  // The month has to be valid before DaysInMonth sees it; the day depends on month and year and is
  // checked at the end.
  if (month < 1 || month > 12) return Fail(Bad("month out of range"));
  if (!SkipSpaces(s, i)) return Fail(Bad("cannot parse the time"));
  // The hour may have one or two digits; minutes and seconds have two.
  if (i >= s.size() || !IsDigit(s[i])) return Fail(Bad("cannot parse the hour"));
  hour = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) hour = hour * 10 + (s[i++] - '0');
  if (hour >= 24) return Fail(Bad("hour out of range"));
  if (!Expect(s, i, ':') || !FixedNumber(s, i, 2, minute)) {
    return Fail(Bad("cannot parse the minutes"));
  }
  if (minute >= 60) return Fail(Bad("minute out of range"));
  if (!Expect(s, i, ':') || !FixedNumber(s, i, 2, second)) {
    return Fail(Bad("cannot parse the seconds"));
  }
  if (second >= 60) return Fail(Bad("second out of range"));
  // Fraction of any length; whole seconds are all that is kept.
  if (s.size() - i >= 2 && s[i] == '.' && IsDigit(s[i + 1])) i = RunEnd(s, i + 1, IsDigit);
  // A point without digits after it was left in place and fails here, as does a zone joined to the
  // time without a space.
  if (!SkipSpaces(s, i)) return Fail(Bad("cannot parse the zone"));

  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return Fail(Bad("cannot parse the zone"));
  const bool west = s[i] == '-';
  ++i;
  int zone_hours = 0, zone_minutes = 0;
  // The text is already trimmed, so what remains is the zone alone and its length picks the form:
  // "+03" leaves 2 characters, "+0530" leaves 4, and "+3" fails.
  if (s.size() - i == 2) {
    // A zone of whole hours ("+03", "-08") as the server writes it.
    if (!FixedNumber(s, i, 2, zone_hours)) return Fail(Bad("cannot parse the zone"));
  } else if (!FixedNumber(s, i, 2, zone_hours) || !FixedNumber(s, i, 2, zone_minutes)) {
    return Fail(Bad("cannot parse the zone"));
  }
  if (zone_hours > 24) return Fail(Bad("time zone offset hour out of range"));
  if (zone_minutes > 60) return Fail(Bad("time zone offset minute out of range"));
  if (i != s.size()) return Fail(Bad("extra text after the zone"));
  if (day < 1 || day > DaysInMonth(year, month)) return Fail(Bad("day out of range"));

  // Subtracting the offset leads to UTC: 2024-01-15 10:30:45 +03 is day 19737, so 1705276800 +
  // 37845 - 10800 = 1705303845.
  int64_t offset = (zone_hours * 60 + zone_minutes) * 60;
  if (west) offset = -offset;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

std::optional<std::string_view> FindDuration(std::string_view message) {
  constexpr std::string_view kKey = "duration:";
  // A key without a number and "ms" behind it does not end the search: "duration: n/a, duration:
  // 12.5 ms" gives "12.5".
  for (size_t at = FindKey(message, kKey); at != std::string_view::npos;
       at = FindKey(message, kKey, at + 1)) {
    size_t i = RunEnd(message, at + kKey.size(), IsRegexSpace);
    size_t j = RunEnd(message, i, [](char c) { return IsDigit(c) || c == '.'; });
    if (j == i) continue;
    size_t k = RunEnd(message, j, IsRegexSpace);
    if (message.substr(k, 2) == "ms") return message.substr(i, j - i);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseDurationMs(std::string_view number) {
  // Up to 15 digits the integer part is exactly what truncating the nearest
  // double gives, so the common short numbers skip the float conversion.
  if (number.size() <= 16) {
    int64_t whole = 0;
    size_t digits = 0;
    size_t dots = 0;
    for (char c : number) {
      if (c == '.') {
        ++dots;
      } else if (c >= '0' && c <= '9') {
        ++digits;
        if (dots == 0) whole = whole * 10 + (c - '0');
      } else {
        // A count above 1 rules out the short path, so a minus sign reaches from_chars, which
        // accepts it.
        dots = 2;  // not a number: leave it to the full parse below
      }
    }
    // "1234.567" returns 1234 here. Beyond 15 digits a double may round up to another integer:
    // 9999999999999999 becomes 10000000000000000.
    if (dots <= 1 && digits > 0 && digits <= 15) return whole;
  }
  double value = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
  // Comparing ptr with end rejects text read only in part: "1.2.3" stops after "1.2". A lone "."
  // already fails through ec.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  // Too large for milliseconds in 64 bits either way: keep the nearest end
  // rather than wrapping.
  if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  // The bounds differ because -2^63 fits in int64_t while 2^63 does not; casting a value outside
  // the range would be undefined.
  if (value < -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

std::optional<ConnectionFields> FindConnection(std::string_view message) {
  constexpr std::string_view kUser = "user=";
  constexpr std::string_view kDatabase = "database=";
  auto not_space = [](char c) { return !IsRegexSpace(c); };
  for (size_t at = FindKey(message, kUser); at != std::string_view::npos;
       at = FindKey(message, kUser, at + 1)) {
    size_t i = at + kUser.size();
    size_t j = RunEnd(message, i, not_space);
    if (j == i) continue;
    size_t k = RunEnd(message, j, IsRegexSpace);
    // The two fields have to be neighbours: in "user=a host=h user=b database=c" the first user is
    // passed over and the result is b and c.
    if (k == j || message.substr(k, kDatabase.size()) != kDatabase) continue;
    size_t d = k + kDatabase.size();
    size_t e = RunEnd(message, d, not_space);
    if (e == d) continue;
    return ConnectionFields{message.substr(i, j - i), message.substr(d, e - d)};
  }
  return std::nullopt;
}

bool StartsStatement(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "SELECT", "INSERT", "UPDATE",   "DELETE", "WITH",   "CREATE",
      "ALTER",  "DROP",   "TRUNCATE", "BEGIN",  "COMMIT", "ROLLBACK"};
  // Only the beginning is compared, without a word boundary, so "Selected rows" also counts, while
  // a leading blank prevents a match.
  for (std::string_view w : kWords) {
    if (StartsWithIgnoringCase(text, w)) return true;
  }
  return false;
}

bool EndsStatement(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && IsRegexSpace(text[e - 1])) --e;
  // Testing e first makes empty and all-blank text false; blanks or a carriage return after the
  // semicolon do not matter.
  return e > 0 && text[e - 1] == ';';
}

}  // namespace nodewarden::engine::postgres
