/*
 * Builds SQL Server logins from the configuration and converts loosely typed column values into
 * the exact types callers ask for. The Read functions take one Value and either convert it without
 * loss or return an error, and the Opt forms catch NULL first and leave the rest to their required
 * counterparts. SingleText and SingleInt chain these pieces: SingleRow runs the batch and picks a
 * row, and a RowReader then applies ReadText or ReadInt to its first column. The functions share
 * no state, so their results depend on their arguments and on what the session returns.
 */
#include "engine/mssql/sql_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "engine/mssql/row_reader.hpp"

namespace nodewarden::engine::mssql {
namespace {

Error NullError(const char* into) {
  return Error::Invalid(fmt::format("converting NULL to {} is unsupported", into));
}

Error KindError(const Value& v, const char* into) {
  return Error::Invalid(fmt::format("unsupported conversion of {} to {}", TypeName(v), into));
}

// Parses the whole trimmed text or nothing: " 42 " gives 42, while "42x", "" and a number too
// large for T give nullopt.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  text = Trim(text);
  // from_chars accepts a minus sign but not a plus sign, so a leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T out{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// Reads a fixed-width decimal field; false unless all of it is digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check comes first, so callers may probe a text that is too short. On failure `out`
  // is left as it was.
  if (pos + n > s.size()) return false;
  const std::string_view field = s.substr(pos, n);
  if (!std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::from_chars(field.data(), field.data() + field.size(), out);
  return true;
}

// Works by fixed positions: the date fills bytes 0 to 9, an optional time the next nine including
// its separator, then come an optional fraction and an optional zone. Anything left over makes the
// text invalid. A date alone means midnight at offset 0.
std::optional<TimeValue> ParseTimeText(std::string_view s) {
  s = Trim(s);
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test stands before the single-byte checks because those index the text directly.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  size_t pos = 10;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    if (!Digits(s, pos + 1, 2, h) || s.size() < pos + 9 || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, mi) || s[pos + 6] != ':' || !Digits(s, pos + 7, 2, sec)) {
      return std::nullopt;
    }
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that, so
      // ".25" adds 200,000,000 and 50,000,000 ns. After nine digits the scale reaches 0 and
      // further digits are consumed without effect.
      int64_t scale = 100000000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
        scale /= 10;
        ++pos;
      }
    }
  }
  std::chrono::seconds offset{0};
  if (pos < s.size()) {
    int oh, om;
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      // UTC
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':' &&
               Digits(s, pos + 1, 2, oh) && Digits(s, pos + 4, 2, om)) {
      // The sign applies to hours and minutes together, so "-03:30" becomes minus 210 minutes.
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      if (s[pos] == '-') offset = -offset;
    } else {
      return std::nullopt;
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Digits only proves that the fields are numeric; this rejects dates such as 30 February. Second
  // 60 is let through for leap seconds and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const auto wall = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                    std::chrono::seconds(sec) + fraction;
  TimeValue t;
  // The text holds local time, so the offset is subtracted to get UTC: 13:45:00+03:00 is stored as
  // 10:45 with an offset of three hours. Keeping the offset lets WallClockText restore the
  // original reading.
  t.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall - offset);
  t.utc_offset = offset;
  return t;
}

}  // namespace

Login MonitorLogin(const config::MSSQLConfig& cfg) {
  Login l;
  // The driver refuses an empty server name or port; the checks watch the
  // same instance the probe does.
  l.host = cfg.Host.empty() ? "localhost" : cfg.Host;
  l.port = cfg.Port.empty() ? "1433" : cfg.Port;
  l.windows_auth = cfg.WindowsAuth;
  // Under Windows authentication the user and password stay empty, even if the configuration has
  // them.
  if (!cfg.WindowsAuth) {
    l.user = cfg.User;
    l.password = cfg.Pass;
  }
  return l;
}

Login ClientLogin(const config::MSSQLConfig& cfg) {
  // Starts from MonitorLogin so that both logins share the same host, port and authentication
  // rules.
  Login l = MonitorLogin(cfg);
  l.instance = cfg.Instance;
  l.database = cfg.Database.empty() ? "master" : cfg.Database;
  l.trust_cert = cfg.TrustCert;
  return l;
}

Expected<int64_t> ReadInt(const Value& v) {
  if (v.is_null()) return Fail(NullError("int64"));
  if (auto* i = v.get_if<int64_t>()) return *i;
  if (auto* b = v.get_if<bool>()) return *b ? 1 : 0;
  if (auto* u = v.get_if<uint64_t>()) {
    // Checked before the cast, since a larger unsigned value would turn negative.
    if (*u > static_cast<uint64_t>(INT64_MAX)) return Fail(Error::Invalid("value out of range"));
    return static_cast<int64_t>(*u);
  }
  if (auto* d = v.get_if<double>()) {
    // Only whole numbers within range pass: 3.0 gives 3, 3.5 is an error. The limit lies slightly
    // below the int64 maximum of about 9.22e18, because casting a double beyond the range is
    // undefined behaviour.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) {
      return Fail(Error::Invalid(fmt::format("converting {} to int64 loses its value", *d)));
    }
    return static_cast<int64_t>(*d);
  }
  const std::string* text = v.get_if<std::string>();
  // A JsonNumber keeps its digits as text, so it shares the string path below. That path wants
  // integer syntax: "3" is read, "3.0" is refused.
  if (auto* n = v.get_if<JsonNumber>()) text = &n->text;
  if (text) {
    if (auto n = ParseNumber<int64_t>(*text)) return *n;
    return Fail(
        Error::Invalid(fmt::format("converting {} to int64: invalid syntax", Quote(*text))));
  }
  return Fail(KindError(v, "int64"));
}

Expected<std::optional<int64_t>> ReadOptInt(const Value& v) {
  if (v.is_null()) return std::optional<int64_t>{};
  auto i = ReadInt(v);
  if (!i) return Fail(i.error());
  return std::optional<int64_t>{*i};
}

// Integers beyond 2^53 may be rounded by the cast. A bool is refused here, although ReadInt takes
// it as 0 or 1.
Expected<double> ReadDouble(const Value& v) {
  if (v.is_null()) return Fail(NullError("float64"));
  if (auto* d = v.get_if<double>()) return *d;
  if (auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto* u = v.get_if<uint64_t>()) return static_cast<double>(*u);
  const std::string* text = v.get_if<std::string>();
  if (auto* n = v.get_if<JsonNumber>()) text = &n->text;
  if (text) {
    if (auto n = ParseNumber<double>(*text)) return *n;
    return Fail(
        Error::Invalid(fmt::format("converting {} to float64: invalid syntax", Quote(*text))));
  }
  return Fail(KindError(v, "float64"));
}

Expected<std::optional<double>> ReadOptDouble(const Value& v) {
  if (v.is_null()) return std::optional<double>{};
  auto d = ReadDouble(v);
  if (!d) return Fail(d.error());
  return std::optional<double>{*d};
}

Expected<std::string> ReadText(const Value& v) {
  if (v.is_null()) return Fail(NullError("string"));
  if (auto* s = v.get_if<std::string>()) return *s;
  // Bytes are passed on unchanged, with no check of their encoding.
  if (auto* b = v.get_if<Bytes>()) return b->data;
  if (auto* n = v.get_if<JsonNumber>()) return n->text;
  if (auto* i = v.get_if<int64_t>()) return fmt::format("{}", *i);
  if (auto* u = v.get_if<uint64_t>()) return fmt::format("{}", *u);
  if (auto* d = v.get_if<double>()) return fmt::format("{}", *d);
  if (auto* b = v.get_if<bool>()) return std::string(*b ? "true" : "false");
  if (auto* t = v.get_if<TimeValue>()) return FormatRFC3339(t->time, t->utc_offset);
  return Fail(KindError(v, "string"));
}

Expected<std::optional<std::string>> ReadOptText(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = ReadText(v);
  if (!s) return Fail(s.error());
  return std::optional<std::string>{std::move(*s)};
}

Expected<bool> ReadBool(const Value& v) {
  if (v.is_null()) return Fail(NullError("bool"));
  if (auto* b = v.get_if<bool>()) return *b;
  // Texts are settled here and do not reach ReadInt, so " TRUE " is true but "01" is an error.
  if (auto* s = v.get_if<std::string>()) {
    const std::string_view t = Trim(*s);
    if (t == "1" || EqualsIgnoringCase(t, "true")) return true;
    if (t == "0" || EqualsIgnoringCase(t, "false")) return false;
    return Fail(Error::Invalid(fmt::format("converting {} to bool: invalid syntax", Quote(*s))));
  }
  // Numbers must be exactly 0 or 1 once read as an integer; 2 is an error and not true.
  auto i = ReadInt(v);
  if (!i) return Fail(i.error());
  if (*i != 0 && *i != 1) return Fail(Error::Invalid(fmt::format("{} is not a bool", *i)));
  return *i == 1;
}

Expected<TimeValue> ReadTime(const Value& v) {
  if (v.is_null()) return Fail(NullError("time"));
  if (auto* t = v.get_if<TimeValue>()) return *t;
  if (auto* s = v.get_if<std::string>()) {
    if (auto t = ParseTimeText(*s)) return *t;
    return Fail(Error::Invalid(fmt::format("converting {} to time: invalid syntax", Quote(*s))));
  }
  return Fail(KindError(v, "time"));
}

Expected<std::optional<TimeValue>> ReadOptTime(const Value& v) {
  if (v.is_null()) return std::optional<TimeValue>{};
  auto t = ReadTime(v);
  if (!t) return Fail(t.error());
  return std::optional<TimeValue>{*t};
}

std::string WallClockText(const TimeValue& t) {
  // Fractions are dropped by rounding down, which also holds for times before 1970. Adding the
  // offset makes the UTC calendar functions below yield local date and time.
  const auto wall = std::chrono::floor<std::chrono::seconds>(t.time) + t.utc_offset;
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{wall - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The ellipsis comes on top of the limit, so the result can be `max_bytes` + 3 bytes long. With a
// limit of 2, "aé" (three bytes) would be split inside the second character, so the cut moves back
// to 1 and gives "a...".
std::string CutWithEllipsis(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // Text is cut before a character that would straddle the limit, so the
  // event carrying it stays valid UTF-8.
  if (IsValidUtf8(text)) {
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace nodewarden::engine::mssql

namespace nodewarden::engine::mssql {

Expected<ValueList> SingleRow(SqlSession& db, const std::string& sql) {
  auto batch = db.Run(sql);
  if (!batch) return Fail(batch.error());
  if (batch->empty() || batch->front().rows.empty()) {
    // A read that broke off before its first row reports its own error, not "no rows". If a row
    // did arrive before the break, that row is returned and the error is not looked at.
    if (!batch->empty() && batch->front().error) return Fail(*batch->front().error);
    return Fail(Error::NotFound("sql: no rows in result set"));
  }
  return batch->front().rows.front();
}

Expected<std::string> SingleText(SqlSession& db, const std::string& sql) {
  auto row = SingleRow(db, sql);
  if (!row) return Fail(row.error());
  RowReader r(*row);
  std::string text = r.Text(0);
  // A failed read yields an empty text, which looks like a real empty value; only error() tells
  // them apart.
  if (r.error()) return Fail(*r.error());
  return text;
}

Expected<int64_t> SingleInt(SqlSession& db, const std::string& sql) {
  auto row = SingleRow(db, sql);
  if (!row) return Fail(row.error());
  RowReader r(*row);
  int64_t n = r.Int(0);
  // The 0 from a failed read is told from a real 0 here.
  if (r.error()) return Fail(*r.error());
  return n;
}

}  // namespace nodewarden::engine::mssql
