// One PostgreSQL log line through the hand-written scanners, each compared
// with RE2 running the pattern it replaces, and the prefix time stamp
// compared with the calendar of <chrono>.
#include <re2/re2.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "common/text.hpp"
#include "engine/postgres/log_line.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/log_line_patterns.hpp"

namespace {

namespace pg = nodewarden::engine::postgres;
namespace t = nodewarden::testing;
using nodewarden::fuzz::Within;

// Runs a line through each scanner and through its RE2 pattern, and demands the same verdict and
// the same captured bytes. Durations and time stamps have no pattern here, so they are checked
// against strtod and calendar arithmetic instead. When the line has a log prefix, its time stamp
// and message go through the checks again on their own, which reaches the later scanners with text
// shaped like their usual input.
struct Patterns {
  RE2 line{t::kLogLinePattern, t::Latin1()};
  RE2 duration{t::kDurationPattern, t::Latin1()};
  RE2 connection{t::kConnectionPattern, t::Latin1()};
  RE2 starts{t::kStatementStartPattern, t::Latin1()};
  RE2 ends{t::kStatementEndPattern, t::Latin1()};
};

// The static compiles the patterns once, on first use, instead of for each input.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// The same bytes at the same place.
bool Same(std::string_view got, re2::StringPiece want) {
  // Data pointers are compared only for non-empty text, because an empty group may point elsewhere
  // or nowhere.
  return got.size() == want.size() && (got.empty() || got.data() == want.data());
}

void CheckLine(std::string_view line) {
  re2::StringPiece g[4];
  // RE2 fills the groups with views into line, which is what lets Same compare positions and not
  // just contents.
  const bool want = RE2::PartialMatch(line, P().line, &g[0], &g[1], &g[2], &g[3]);
  const auto got = pg::MatchLogLine(line);
  FUZZ_CHECK(got.has_value() == want, "MatchLogLine {} where RE2 {}", got.has_value(), want);
  if (!got) return;
  FUZZ_CHECK(Same(got->timestamp, g[0]) && Same(got->process_id, g[1]) && Same(got->level, g[2]) &&
                 Same(got->message, g[3]),
             "groups differ from RE2's");
}

void CheckMessage(std::string_view text) {
  re2::StringPiece number;
  bool want = RE2::PartialMatch(text, P().duration, &number);
  const auto duration = pg::FindDuration(text);
  FUZZ_CHECK(duration.has_value() == want, "FindDuration {} where RE2 {}", duration.has_value(),
             want);
  FUZZ_CHECK(!duration || Same(*duration, number), "duration number differs from RE2's");

  re2::StringPiece user, database;
  want = RE2::PartialMatch(text, P().connection, &user, &database);
  const auto conn = pg::FindConnection(text);
  FUZZ_CHECK(conn.has_value() == want, "FindConnection {} where RE2 {}", conn.has_value(), want);
  FUZZ_CHECK(!conn || (Same(conn->user, user) && Same(conn->database, database)),
             "user or database differs from RE2's");

  want = RE2::PartialMatch(text, P().starts);
  FUZZ_CHECK(pg::StartsStatement(text) == want, "StartsStatement differs from RE2");
  want = RE2::PartialMatch(text, P().ends);
  FUZZ_CHECK(pg::EndsStatement(text) == want, "EndsStatement differs from RE2");
}

// A duration number (digits and dots) as a float parser reads it, truncated;
// the largest value instead of an overflow.
std::optional<int64_t> ReferenceDurationMs(const std::string& number) {
  size_t digits = 0, dots = 0;
  for (char c : number) (c == '.' ? dots : digits) += 1;
  // "." has no digits and "1.2.3" has two dots, so neither is a number. "12.9" passes and is cut
  // to 12 below.
  if (digits == 0 || dots > 1) return std::nullopt;
  const double v = std::strtod(number.c_str(), nullptr);
  // A digit run too long for a double becomes infinity in strtod, and the expected answer is then
  // no value rather than the largest one.
  if (!std::isfinite(v)) return std::nullopt;
  // The constant is 2^63, one past the int64_t maximum. Casting a double that large would be
  // undefined, so it is caught before the cast.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

void CheckDuration(std::string_view number) {
  const auto got = pg::ParseDurationMs(number);
  // Other text only exercises the parser. strtod also reads forms such as "1e5", so comparing
  // there would test a different grammar.
  if (number.find_first_not_of("0123456789.") != std::string_view::npos) return;
  const auto want = ReferenceDurationMs(std::string(number));
  FUZZ_CHECK(got == want, "ParseDurationMs(\"{}\") = {} where strtod gives {}", number,
             got ? std::to_string(*got) : "none", want ? std::to_string(*want) : "none");
}

// A parsed time stamp, moved back into its own zone, must show the date and
// time that were written.
void CheckTimestamp(std::string_view text) {
  const auto parsed = pg::ParseLogTimestamp(text);
  const auto widened = pg::ParseLogTimestamp(pg::ExpandLogZone(text));
  // Widening the zone must change neither whether the text is accepted nor the instant it gives.
  FUZZ_CHECK(parsed.has_value() == widened.has_value() && (!parsed || *parsed == *widened),
             "the widened zone reads differently: \"{}\"", pg::ExpandLogZone(text));
  if (!parsed) return;

  const std::string s(text);
  int year, month, day, hour, minute, second;
  FUZZ_CHECK(std::sscanf(s.c_str(), " %4d-%2d-%2d %d:%2d:%2d", &year, &month, &day, &hour, &minute,
                         &second) == 6,
             "accepted \"{}\" without a date and time", s);
  // The last sign belongs to the zone, since the dashes of the date come before it.
  const size_t sign = s.find_last_of("+-");
  const std::string zone(nodewarden::TrimEnd(std::string_view(s).substr(sign + 1)));
  const int zone_hours = std::stoi(zone.substr(0, 2));
  const int zone_minutes = zone.size() == 4 ? std::stoi(zone.substr(2)) : 0;
  // Seconds east of UTC: "+0530" gives 5 * 3600 + 30 * 60 = 19800, and "-03" gives -10800.
  const int offset = (s[sign] == '-' ? -1 : 1) * (zone_hours * 3600 + zone_minutes * 60);

  using namespace std::chrono;
  // Adding the offset undoes the conversion to UTC: 12:00:00+02 is parsed as 10:00 UTC, and 7200
  // seconds more show 12:00 again.
  const sys_seconds local{seconds(*parsed + offset)};
  // floor rounds down for times before 1970 too, so the time of day left over is never negative.
  const auto date = floor<days>(local);
  const year_month_day ymd{date};
  const hh_mm_ss hms{local - date};
  // An impossible date such as February 30 can't equal a date computed from a day count, so
  // accepting one fails the check.
  const year_month_day written{std::chrono::year(year), std::chrono::month(month),
                               std::chrono::day(day)};
  const bool same = ymd == written && hms.hours().count() == hour &&
                    hms.minutes().count() == minute && hms.seconds().count() == second;
  FUZZ_CHECK(same, "\"{}\" read as {}", s, *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = nodewarden::fuzz::AsText(data, size);
  CheckLine(line);
  CheckMessage(line);
  CheckTimestamp(line);
  if (auto parts = pg::MatchLogLine(line)) {
    FUZZ_CHECK(Within(parts->timestamp, line) && Within(parts->message, line),
               "views escape the line");
    CheckTimestamp(parts->timestamp);
    CheckMessage(parts->message);
    if (auto number = pg::FindDuration(parts->message)) CheckDuration(*number);
  }
  // The whole line can hold a different first duration than its message, or have no prefix at all,
  // so it is searched separately.
  if (auto number = pg::FindDuration(line)) CheckDuration(*number);
  CheckDuration(line);
  return 0;
}
