/*
 * Turns one server log line into a MongoLogEntry. Structured lines go through JsonLogReader in two
 * steps: Parse fills cheap views, and ToEntry copies them into an entry that owns its text, so a
 * caller can drop a line before paying for the copy. ToEntry must follow the Parse that produced
 * its fields, because the command stays inside the reader. Plain-text lines are matched with RE2
 * in parseLogEntry instead. CanonicalJson and ToEntry share one writer, so equal commands come out
 * as equal text whatever their key order or spacing.
 */
#include "engine/mongo/log_line.hpp"

#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/civil_date.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace nodewarden::engine::mongo {
namespace {

// Parse hands the caller's buffer to simdjson without a copy, so the padding promised in the
// header must cover what simdjson may read past the end.
static_assert(JsonLogReader::kPadding >= simdjson::SIMDJSON_PADDING);

// The same set that \s matches in RE2; the vertical tab is not in it.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Checks the length before reading and leaves `out` untouched on failure. Callers pass n of 2 or
// 4, so the int cannot overflow.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::string ErrorName(simdjson::error_code e) { return simdjson::error_message(e); }

using simdjson::dom::element;
using simdjson::dom::element_type;

// A text member: a string or null (which leaves it empty).
simdjson::error_code GetText(element v, std::string_view& out) {
  if (v.is_null()) {
    out = {};
    return simdjson::SUCCESS;
  }
  return v.get_string().get(out);
}

// An integer member: a whole number in 64 bits, or null. 2.0 or 1e2 are
// no integers.
simdjson::error_code GetInt(element v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return simdjson::SUCCESS;
  }
  // The explicit type test refuses doubles as well as integers above the int64 range, which
  // simdjson gives a type of their own.
  if (v.type() != element_type::INT64) return simdjson::INCORRECT_TYPE;
  return v.get_int64().get(out);
}

// Shortest text of a double: plain decimals between 1e-6 and 1e21, else an
// exponent without leading zeros ("1e+21", "1e-7"). Built from the shortest
// round-trip digits, so 2^64 reads 18446744073709552000.
void AppendNumber(std::string& out, double d) {
  char buf[64];
  // The longest shortest-form double, such as "-1.7976931348623157e+308", takes 24 characters, so
  // the buffer suffices and `ec` needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // The text is split into bare digits and a decimal exponent: 1500 arrives as "1.5e+03" and
  // becomes digits "15" with exp 3. The branches below only place the point.
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus. Reading the exponent as an int also drops
  // its leading zeros.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise be written with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // 0.00012 has digits "12" and exp -4, so three zeros follow the point before the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // Number of digits before the point. 1500 has digits "15" and whole 4, so two zeros are
  // appended; 12.5 has "125" and whole 2, so the point goes after "12". Negative zero comes out as
  // "-0".
  const size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Each `continue` here goes on with the for loop, so just the default case reaches the checks
    // below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029: E2 80 A8 / E2 80 A9.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this steps over all three bytes. Other multi-byte
      // characters are copied unchanged.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

// Recurses into objects and arrays. The depth is bounded by the parser, which refuses documents
// nested beyond its limit. The value_unsafe calls rely on the type having been matched by the
// switch.
void AppendCanonical(std::string& out, simdjson::dom::element el) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (auto [key, value] : el.get_object()) members.emplace_back(key, value);
      // Stable: of repeated keys the last one wins, as a map reader keeps it.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        // Equal keys are neighbours after sorting, so all but the last are skipped:
        // {"b":1,"a":2,"a":3} is written as {"a":3,"b":1}.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out += ',';
        first = false;
        AppendString(out, members[i].first);
        out += ':';
        AppendCanonical(out, members[i].second);
      }
      out += '}';
      return;
    }
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (auto item : el.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendCanonical(out, item);
      }
      out += ']';
      return;
    }
    case element_type::STRING:
      AppendString(out, el.get_string().value_unsafe());
      return;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      // Integers pass through double on purpose, so those beyond 2^53 may be rounded:
      // 9007199254740993 is written as 9007199254740992.
      AppendNumber(out, el.get_double().value_unsafe());
      return;
    case element_type::BOOL:
      out += el.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::NULL_VALUE:
      out += "null";
      return;
  }
}

// Pattern set of the plain-text format, compiled once.
struct LegacyPatterns {
  // Groups: time, one-character severity, component, optional bracketed context, message. The time
  // needs a fraction and a numeric offset with a colon; a line ending its time in "Z" does not
  // match.
  RE2 entry{
      R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+[+-]\d{2}:\d{2})\s+(\w)\s+(\w+)\s*(?:\[([^\]]+)\])?\s+(.+)$)"};
  RE2 duration{R"((\d+)ms)"};
  RE2 command{R"(command:\s+(\{[^}]+\}))"};
  // The value ends at the first blank or comma, as it does for `db` below.
  RE2 ns{R"((?:ns|namespace):\s+([^\s,]+))"};
  RE2 db{R"(db:\s+([^\s,]+))"};
  RE2 plan{R"(planSummary:\s+([^\n]+))"};
};

const LegacyPatterns& Legacy() {
  // Built on the first call; the language makes this initialisation happen once even with several
  // threads, and the patterns are constant afterwards.
  static const LegacyPatterns patterns;
  return patterns;
}

}  // namespace

// A cheap test of the outer braces, not a parse: "{oops}" passes here and is refused later by
// JsonLogReader::Parse.
bool IsJsonLogLine(std::string_view line) {
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  // "." stops at a line feed, so one inside the braces fails the match.
  return line.size() >= 2 && line.front() == '{' && line.back() == '}' &&
         line.find('\n') == std::string_view::npos;
}

std::optional<int64_t> ParseRFC3339Seconds(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Twenty characters are the 19 of "2024-01-15T10:00:00" plus at least a zone letter, so the
  // fixed indexes below stay within the text.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The day is checked against the month and year, so February 29 passes in leap years alone. A
  // leap second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // The fraction is skipped, not rounded, so 10:00:00.999 counts as 10:00:00. A point without
    // digits is an error.
    const size_t digits = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else {
    int oh, om;
    // Exactly six characters, "+03:00", must remain. That test comes first, so the indexes after
    // it are within range.
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !Digits(s, i + 1, 2, oh) ||
        s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC and is therefore subtracted at the end:
    // 2024-01-15T10:00:00+03:00 is 07:00:00 UTC, which gives 1705302000.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  }
  if (i != s.size()) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

namespace {

// `json` with a ".0" after the integer -0 and, with `long_integers`, after
// every integer of 19 or more digits, outside strings: so that each reads as
// the decimal every other JSON reader makes of it.
std::string WidenIntegers(std::string_view json, bool long_integers) {
  auto digits_from = [&](size_t i) {
    while (i < json.size() && json[i] >= '0' && json[i] <= '9') ++i;
    return i;
  };
  std::string out;
  out.reserve(json.size() + 8);
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (in_string || c == '"' || c < '0' || c > '9') {
      // After a backslash the next character is taken as it is, so an escaped quote does not end
      // the string. Digits inside strings come through this branch too and are copied unchanged.
      if (escaped) {
        escaped = false;
      } else if (in_string && c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = !in_string;
      }
      out += c;
      ++i;
      continue;
    }
    // One whole number token: integer part, then any fraction and exponent.
    const size_t int_end = digits_from(i);
    // The whole token is consumed at once; otherwise the digits of a fraction or exponent would be
    // taken for a new integer.
    size_t end = int_end;
    if (end < json.size() && json[end] == '.') end = digits_from(end + 1);
    if (end < json.size() && (json[end] == 'e' || json[end] == 'E')) {
      ++end;
      if (end < json.size() && (json[end] == '+' || json[end] == '-')) ++end;
      end = digits_from(end);
    }
    out.append(json.substr(i, end - i));
    // The sign was copied in an earlier round, so it is looked up in the input. "-0" becomes
    // "-0.0", while "-0.5" is left alone because its token goes on past the integer part.
    const bool negative_zero = int_end - i == 1 && c == '0' && i > 0 && json[i - 1] == '-';
    // The largest int64, 9223372036854775807, has 19 digits, so shorter integers fit for certain.
    // A 19-digit integer that would fit is widened as well.
    if (end == int_end && (negative_zero || (long_integers && int_end - i >= 19))) out += ".0";
    i = end;
  }
  return out;
}

// Whether `json` may hold the integer -0: "-0" not followed by more of a
// number. Dates ("2024-01-15") do not match, so most lines skip the rewrite.
bool MayHoldNegativeZero(std::string_view json) {
  // A false hit, such as "-0" inside a string, costs one needless rewrite and does not change the
  // result.
  for (size_t i = json.find("-0"); i != std::string_view::npos; i = json.find("-0", i + 2)) {
    if (i + 2 == json.size()) return true;
    const char c = json[i + 2];
    if ((c < '0' || c > '9') && c != '.' && c != 'e' && c != 'E') return true;
  }
  return false;
}

simdjson::error_code ParseJsonDom(simdjson::dom::parser& parser, std::string_view json, bool padded,
                                  simdjson::dom::element& root) {
  // The parser reads the integer -0 as 0, and -0 written back would then
  // read as 0; as a decimal it keeps its sign.
  if (MayHoldNegativeZero(json)) {
    // This string ends with the block, which is fine because a simdjson document keeps its own
    // copy of the texts.
    const std::string widened = WidenIntegers(json, false);
    // If the widened text does not parse, for instance because it also holds an oversized integer,
    // the normal path below takes over.
    if (widened != json && parser.parse(widened).get(root) == simdjson::SUCCESS) {
      return simdjson::SUCCESS;
    }
  }
  auto e = parser.parse(json.data(), json.size(), !padded).get(root);
  // The parser refuses integers beyond 64 bits, which are valid JSON (and
  // what CanonicalJson writes for doubles from 2^64 up to 1e21); such text
  // is read once more with those integers as decimals.
  if (e != simdjson::NUMBER_ERROR) return e;
  const std::string widened = WidenIntegers(json, true);
  // Nothing was widened, so a second parse would fail in the same way.
  if (widened == json) return e;
  // If the retry fails as well, the first error is returned, since it describes the text as the
  // caller gave it.
  return parser.parse(widened).get(root) ? e : simdjson::SUCCESS;
}

}  // namespace

Expected<std::string> CanonicalJson(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The caller promises no padding here, so `padded` is false and the parser makes its own padded
  // copy.
  if (auto e = ParseJsonDom(parser, json, false, root)) return Fail(Error::Invalid(ErrorName(e)));
  std::string out;
  out.reserve(json.size());
  AppendCanonical(out, root);
  return out;
}

struct JsonLogReader::Impl {
  // The DOM parser picks the fastest code for the processor at run time;
  // it also checks the whole line, members not read included.
  simdjson::dom::parser parser;
  // Refers into the parser's document, so it is valid until the next Parse on the same reader.
  element command;
};

JsonLogReader::JsonLogReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header merely
// declares it.
JsonLogReader::~JsonLogReader() = default;

Expected<JsonLogFields> JsonLogReader::Parse(std::string_view line) {
  auto fail = [](simdjson::error_code e) { return Fail(Error::Invalid(ErrorName(e))); };
  JsonLogFields f;
  element root;
  // Passing true for `padded` avoids a copy of the line and relies on the caller having provided
  // kPadding readable bytes after it.
  if (auto e = ParseJsonDom(impl_->parser, line, true, root)) return fail(e);
  simdjson::dom::object top;
  if (auto e = root.get_object().get(top)) return fail(e);
  // Of repeated members the last one counts.
  for (auto [key, v] : top) {
    simdjson::error_code e = simdjson::SUCCESS;
    if (key == "s") {
      e = GetText(v, f.severity);
    } else if (key == "c") {
      e = GetText(v, f.component);
    } else if (key == "ctx") {
      e = GetText(v, f.context);
    } else if (key == "msg") {
      e = GetText(v, f.message);
    } else if (key == "t") {
      if (v.is_null()) continue;
      simdjson::dom::object t;
      if ((e = v.get_object().get(t))) return fail(e);
      for (auto [k, member] : t) {
        if (k != "$date") continue;
        if ((e = GetText(member, f.date))) return fail(e);
        // Also set for a null date, which leaves the text empty; ToEntry therefore tests both.
        f.has_date = true;
      }
    } else if (key == "attr") {
      if (v.is_null()) continue;
      simdjson::dom::object attr;
      if ((e = v.get_object().get(attr))) return fail(e);
      for (auto [k, a] : attr) {
        std::string_view unused;
        int64_t working = 0;
        if (k == "type") {
          // The value is dropped, as is that of workingMillis below. Reading them still matters,
          // because a wrong type in either makes the whole line an error.
          e = GetText(a, unused);
        } else if (k == "ns") {
          e = GetText(a, f.ns);
        } else if (k == "$db") {
          e = GetText(a, f.db);
        } else if (k == "planSummary") {
          e = GetText(a, f.plan_summary);
        } else if (k == "durationMillis") {
          e = GetInt(a, f.duration_millis);
        } else if (k == "workingMillis") {
          e = GetInt(a, working);
        } else if (k == "command") {
          f.has_command = !a.is_null();
          impl_->command = a;
          // Cleared first so that a repeated command does not inherit the database of the earlier
          // one. A missing or non-string "$db" inside the command is ignored, unlike a wrongly
          // typed member of `attr`.
          f.command_db = {};
          std::string_view db;
          if (a.is_object() && a["$db"].get(db) == simdjson::SUCCESS) f.command_db = db;
        }
        if (e) return fail(e);
      }
    }
    if (e) return fail(e);
  }
  return f;
}

Expected<MongoLogEntry> JsonLogReader::ToEntry(const JsonLogFields& f, int64_t now) const {
  MongoLogEntry entry;
  // Set first, so that a missing, empty or unreadable date leaves `now` in place instead of
  // failing the line.
  entry.timestamp = now;
  if (f.has_date && !f.date.empty()) {
    if (auto t = ParseRFC3339Seconds(f.date)) entry.timestamp = *t;
  }
  entry.severity = f.severity;
  entry.component = f.component;
  entry.context = f.context;
  entry.message = f.message;
  entry.duration_millis = f.duration_millis;
  entry.plan_summary = f.plan_summary;
  entry.ns = f.ns;
  // The database comes from the attributes, then from the command, then from the namespace up to
  // its first dot: "shop.orders.eu" gives "shop". A namespace without a dot is used whole.
  if (!f.db.empty()) {
    entry.db_name = f.db;
  } else if (!f.command_db.empty()) {
    entry.db_name = f.command_db;
  } else {
    entry.db_name = f.ns.substr(0, f.ns.find('.'));
  }
  // The command is taken from the reader, not from `f`, so fields of an earlier line would be
  // paired with the wrong command.
  if (f.has_command) AppendCanonical(entry.command, impl_->command);
  return entry;
}

Expected<MongoLogEntry> parseJSONLogEntry(std::string_view line, int64_t now) {
  std::string padded(line);
  padded.append(JsonLogReader::kPadding, '\0');
  JsonLogReader reader;
  // The view covers the line alone; the zero bytes behind it are there to be readable, not to be
  // parsed.
  auto fields = reader.Parse(std::string_view(padded.data(), line.size()));
  if (!fields) return Fail(fields.error().Wrap("failed to parse JSON log"));
  auto entry = reader.ToEntry(*fields, now);
  if (!entry) return Fail(entry.error().Wrap("failed to parse JSON log"));
  return entry;
}

Expected<std::optional<MongoLogEntry>> parseLogEntry(std::string_view line) {
  const LegacyPatterns& p = Legacy();
  auto sv = [](const re2::StringPiece& piece) { return std::string(piece.data(), piece.size()); };
  re2::StringPiece time, severity, component, context, message;
  // The captured pieces point into `line` without copying, so they are turned into strings before
  // the entry is returned.
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), p.entry, &time, &severity,
                         &component, &context, &message)) {
    return std::optional<MongoLogEntry>();
  }
  auto seconds = ParseRFC3339Seconds(std::string_view(time.data(), time.size()));
  // The pattern checks digits and punctuation, not ranges, so a time with month 13 gets this far
  // and is an error rather than a nullopt.
  if (!seconds) {
    Error err = Error::Invalid("cannot parse " + sv(time) + " as RFC 3339");
    log::Logf("Error parsing timestamp: {}", err);
    return Fail(std::move(err));
  }
  MongoLogEntry e;
  e.timestamp = *seconds;
  e.severity = sv(severity);
  e.component = sv(component);
  e.context = sv(context);
  e.message = sv(message);
  re2::StringPiece group;
  if (RE2::PartialMatch(message, p.duration, &group)) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), ms);
    // A number too large for int64 fails the conversion and leaves the duration at 0.
    if (ec == std::errc() && end == group.data() + group.size()) e.duration_millis = ms;
  }
  // These searches cover the message, not the whole line, and a pattern that is not found leaves
  // its field empty. Unlike ToEntry, db_name is not derived from the namespace here.
  if (RE2::PartialMatch(message, p.command, &group)) e.command = sv(group);
  if (RE2::PartialMatch(message, p.ns, &group)) e.ns = sv(group);
  if (RE2::PartialMatch(message, p.db, &group)) e.db_name = sv(group);
  if (RE2::PartialMatch(message, p.plan, &group)) e.plan_summary = sv(group);
  return std::optional<MongoLogEntry>(std::move(e));
}

}  // namespace nodewarden::engine::mongo
