/*
 * Checks the scanners for log lines and messages in two ways. Random texts go both to a scanner
 * and to an RE2 pattern for the same syntax, and the two must agree on whether there is a match
 * and on the captured parts. Tables of fixed cases then pin single rules, such as how a line
 * prefix is split and how timestamps and durations become integers. Counters in the random tests
 * make sure that real matches came up often enough for the agreement to mean something.
 */
#include "engine/postgres/log_line.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/log_line_patterns.hpp"

namespace nodewarden::engine::postgres {
namespace {

using testing::kConnectionPattern;
using testing::kDurationPattern;
using testing::kLogLinePattern;
using testing::kStatementEndPattern;
using testing::kStatementStartPattern;
using testing::Latin1;

// Random text made of pieces that the patterns care about, so that near
// misses are common.
std::string RandomText(std::mt19937& rng, const std::vector<std::string>& pieces, int max_pieces) {
  // Both ends are included, so the empty text occurs too.
  std::uniform_int_distribution<int> count(0, max_pieces);
  // The list must not be empty: size() - 1 would wrap around to a huge upper bound.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

// A valid prefixed line with one random edit (or none).
std::string MutatedLine(std::mt19937& rng) {
  // The lines differ in zone width, fraction digits and blanks, so one edit can strike each of
  // these forms.
  static const std::vector<std::string> kValid = {
      "2024-01-15 10:30:45.123 +03 [4711] LOG:  duration: 1520.330 ms  statement: SELECT 1;",
      "2024-01-15 10:30:45 +0300 [1] ERROR: relation \"x\" does not exist",
      "2024-01-15 10:30:45.123456 -08 [99] DETAIL:\tKey (id)=(5) already exists.",
      "2024-01-15 10:30:45.1   +05\t[7]  STATEMENT:  SELECT * FROM t;",
  };
  // RE2's \s leaves out \v while isspace accepts it, so a scanner that relies on isspace would be
  // caught where a pattern uses \s.
  static const std::string kChars = "0123456789-:.+ \t\r\n[]LOGx_:;\v";
  std::uniform_int_distribution<size_t> which(0, kValid.size() - 1);
  std::string s = kValid[which(rng)];
  std::uniform_int_distribution<int> op(0, 3);
  // Drawn from the unedited length, which stays right because one edit at most is made. An
  // insertion therefore lands before the last character at the latest, never after it.
  std::uniform_int_distribution<size_t> at(0, s.size() - 1);
  std::uniform_int_distribution<size_t> ch(0, kChars.size() - 1);
  switch (op(rng)) {
    case 0:
      s[at(rng)] = kChars[ch(rng)];
      break;
    case 1:
      s.insert(at(rng), 1, kChars[ch(rng)]);
      break;
    case 2:
      s.erase(at(rng), 1);
      break;
    // The fourth choice keeps the line whole, so about a quarter of the lines are certain to be
    // unedited.
    default:
      break;
  }
  return s;
}

TEST(MatchLogLine, AgreesWithThePatternOnMutatedAndRandomLines) {
  RE2 re(kLogLinePattern, Latin1());
  ASSERT_TRUE(re.ok());
  // The fixed seed repeats the same texts on each run with one standard library. Another library
  // may draw others, since the distributions are not specified exactly.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"2024", "-",   "01", " ",  "  ", "\t", "10:30", ":",
                                           ".",    "123", "+",  "03", "[",  "]",  "4711",  "LOG",
                                           ":",    "x",   "_",  "\r", "\n", "\v", "UTC"};
  int matched = 0;
  for (int i = 0; i < 40000; ++i) {
    // Even rounds edit a valid line and odd rounds join random pieces, 20000 of each. Some 5000
    // edited lines stay as they were, and harmless edits, for instance inside the message, add
    // further matches.
    std::string line = i % 2 == 0 ? MutatedLine(rng) : RandomText(rng, pieces, 16);
    SCOPED_TRACE(line);
    std::string g1, g2, g3, g4;
    bool want = RE2::PartialMatch(line, re, &g1, &g2, &g3, &g4);
    auto got = MatchLogLine(line);
    // Must be fatal, because got is dereferenced below whenever the pattern matched.
    ASSERT_EQ(got.has_value(), want);
    if (!want) continue;
    ++matched;
    EXPECT_EQ(got->timestamp, g1);
    EXPECT_EQ(got->process_id, g2);
    EXPECT_EQ(got->level, g3);
    EXPECT_EQ(got->message, g4);
  }
  // The comparison means little unless both outcomes were exercised often.
  EXPECT_GT(matched, 5000);
  EXPECT_LT(matched, 35000);
}

TEST(MatchLogLine, SplitsThePrefix) {
  struct Case {
    std::string name, line;
    bool match;
    std::string timestamp, pid, level, message;
  };
  // The timestamp keeps its fraction and zone, while the blanks after the colon belong to neither
  // level nor message: "LOG:  duration: 1 ms" gives "duration: 1 ms". At least one blank is needed
  // there, even before an empty message.
  const std::vector<Case> cases = {
      {"two-digit zone", "2024-01-15 10:30:45.123 +03 [4711] LOG:  duration: 1 ms", true,
       "2024-01-15 10:30:45.123 +03", "4711", "LOG", "duration: 1 ms"},
      {"four-digit zone, no fraction", "2024-01-15 10:30:45 -0800 [1] ERROR: boom", true,
       "2024-01-15 10:30:45 -0800", "1", "ERROR", "boom"},
      {"empty message", "2024-01-15 10:30:45 +03 [1] LOG: ", true, "2024-01-15 10:30:45 +03", "1",
       "LOG", ""},
      // A zone name is not numeric: the line continues the previous entry.
      {"zone name", "2024-01-15 10:30:45.123 UTC [4711] LOG:  x", false, "", "", "", ""},
      {"no blank after colon", "2024-01-15 10:30:45 +03 [1] LOG:x", false, "", "", "", ""},
      {"indented", " 2024-01-15 10:30:45 +03 [1] LOG: x", false, "", "", "", ""},
      {"no process id", "2024-01-15 10:30:45 +03 [] LOG: x", false, "", "", "", ""},
      {"two blanks after the date", "2024-01-15  10:30:45 +03 [1] LOG: x", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MatchLogLine(c.line);
    ASSERT_EQ(got.has_value(), c.match);
    if (!c.match) continue;
    EXPECT_EQ(got->timestamp, c.timestamp);
    EXPECT_EQ(got->process_id, c.pid);
    EXPECT_EQ(got->level, c.level);
    EXPECT_EQ(got->message, c.message);
  }
}

TEST(MessageScanners, AgreeWithTheirPatterns) {
  RE2 duration(kDurationPattern, Latin1());
  RE2 connection(kConnectionPattern, Latin1());
  RE2 starts(kStatementStartPattern, Latin1());
  RE2 ends(kStatementEndPattern, Latin1());
  ASSERT_TRUE(duration.ok() && connection.ok() && starts.ok() && ends.ok());
  // One generator feeds all three loops, so changing the pieces or the rounds of an early loop
  // also changes the texts of the later ones.
  std::mt19937 rng(11);
  int seen = 0;

  // Single pieces make near misses, and the joined "duration: 1" and " ms" make full matches
  // likely enough to pass the floor of 500.
  const std::vector<std::string> duration_pieces = {
      "duration:", "duration", " ", "\t", "\v", "1",           "2.5", ".",
      "ms",        "m",        "s", "x",  "\n", "duration: 1", " ms"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = RandomText(rng, duration_pieces, 8);
    SCOPED_TRACE(text);
    std::string number;
    bool want = RE2::PartialMatch(text, duration, &number);
    auto got = FindDuration(text);
    ASSERT_EQ(got.has_value(), want);
    // The number is compared as text, so a difference such as "2.5" against "2" shows up before
    // any conversion.
    if (want) EXPECT_EQ(*got, number);
    seen += want;
  }
  EXPECT_GT(seen, 500);

  // Starts again from zero, or the duration matches would already satisfy the floor for
  // connections.
  seen = 0;
  const std::vector<std::string> connection_pieces = {
      "user=", "database=", "app", " ", "\t", "\v", "=", "x", "\r", "user=app", " database=crm"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = RandomText(rng, connection_pieces, 8);
    SCOPED_TRACE(text);
    std::string user, db;
    bool want = RE2::PartialMatch(text, connection, &user, &db);
    auto got = FindConnection(text);
    ASSERT_EQ(got.has_value(), want);
    if (want) {
      EXPECT_EQ(got->user, user);
      EXPECT_EQ(got->database, db);
    }
    seen += want;
  }
  EXPECT_GT(seen, 500);

  // Counted apart because both scanners read the same text: "SELECT" may count for the start only
  // and ";" for the end only, and one sum could hide a side that hardly ever matched.
  int started = 0, ended = 0;
  // Mixed case tests that letter case is treated alike, and pieces such as "Sel" and "x" give
  // cut-off keywords and keywords with a letter stuck to them.
  const std::vector<std::string> statement_pieces = {
      "SELECT", "select", "Sel", "with", "rollback", "drop", "TRUNCATE", "begin",
      "commiT", " ",      ";",   "\t",   "\v",       "\r",   "x",        "\n"};
  for (int i = 0; i < 20000; ++i) {
    std::string text = RandomText(rng, statement_pieces, 5);
    SCOPED_TRACE(text);
    bool want = RE2::PartialMatch(text, starts);
    ASSERT_EQ(StartsStatement(text), want);
    started += want;
    want = RE2::PartialMatch(text, ends);
    ASSERT_EQ(EndsStatement(text), want);
    ended += want;
  }
  EXPECT_GT(started, 500);
  EXPECT_GT(ended, 500);
}

TEST(ParseLogTimestamp, ReadsTheServerPrefixTime) {
  // Expected values are this midnight plus the time of day in UTC. For 10:30:45 +03 that is
  // 07:30:45, so 27045 seconds are added and the result is 1705303845.
  constexpr int64_t kJan15 = 1705276800;  // 2024-01-15T00:00:00Z
  struct Case {
    std::string name, text;
    std::optional<int64_t> want;
  };
  // Fractions are dropped, not rounded: 45.9 seconds count as 45. A zone with minutes shifts both
  // parts, so 10:30:45 +0530 is 05:00:45 UTC. The result -1 is a real time, one second before
  // 1970, and must not be taken for a failure.
  const std::vector<Case> cases = {
      {"two-digit zone", "2024-01-15 10:30:45.123 +03", kJan15 + 7 * 3600 + 30 * 60 + 45},
      // Widening the zone must leave a four-digit zone alone.
      {"four-digit zone", "2024-01-15 10:30:45.123 +0300", kJan15 + 7 * 3600 + 30 * 60 + 45},
      {"other two-digit zone east", "2024-01-15 10:30:45 +05", kJan15 + 5 * 3600 + 30 * 60 + 45},
      {"two-digit zone west", "2024-01-15 10:30:45 -08", kJan15 + 18 * 3600 + 30 * 60 + 45},
      {"minutes in the zone", "2024-01-15 10:30:45 +0530", kJan15 + 5 * 3600 + 45},
      {"six fraction digits", "2024-01-15 10:30:45.123456 +03", kJan15 + 7 * 3600 + 30 * 60 + 45},
      {"one fraction digit", "2024-01-15 10:30:45.9 +00", kJan15 + 10 * 3600 + 30 * 60 + 45},
      {"one-digit hour", "2024-01-15 9:30:45 +00", kJan15 + 9 * 3600 + 30 * 60 + 45},
      {"blanks before the zone", "2024-01-15 10:30:45   +00", kJan15 + 10 * 3600 + 30 * 60 + 45},
      {"surrounding blanks", "  2024-01-15 10:30:45 +00 ", kJan15 + 10 * 3600 + 30 * 60 + 45},
      {"crosses the date line", "2024-01-01 01:00:00 +03", 1704060000},
      {"leap day", "2024-02-29 00:00:00 +00", 1709164800},
      {"before 1970", "1969-12-31 23:59:59 +00", -1},
      {"month 13", "2024-13-01 10:30:45 +03", std::nullopt},
      {"not a leap year", "2023-02-29 10:30:45 +03", std::nullopt},
      {"hour 24", "2024-01-15 24:00:00 +03", std::nullopt},
      {"second 60", "2024-01-15 10:30:60 +03", std::nullopt},
      {"six-digit zone", "2024-01-15 10:30:45 +030000", std::nullopt},
      {"one-digit zone", "2024-01-15 10:30:45 +3", std::nullopt},
      {"three-digit zone", "2024-01-15 10:30:45 +030", std::nullopt},
      {"zone hour above 24", "2024-01-15 10:30:45 +25", std::nullopt},
      {"dot without fraction", "2024-01-15 10:30:45. +03", std::nullopt},
      {"two-digit year", "24-01-15 10:30:45 +03", std::nullopt},
      {"tab before the zone", "2024-01-15 10:30:45\t+03", std::nullopt},
      {"no zone", "2024-01-15 10:30:45", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLogTimestamp(c.text);
    if (!c.want) {
      // The value is streamed only when the check fails, that is when got holds one, so the
      // dereference is valid.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ExpandLogZone, WidensOnlyTwoDigitZones) {
  EXPECT_EQ(ExpandLogZone("2024-01-15 10:30:45 +03"), "2024-01-15 10:30:45 +0300");
  EXPECT_EQ(ExpandLogZone("2024-01-15 10:30:45 -08"), "2024-01-15 10:30:45 -0800");
  EXPECT_EQ(ExpandLogZone("2024-01-15 10:30:45 +0300"), "2024-01-15 10:30:45 +0300");
  // A one-digit zone comes back unchanged instead of being padded by a guess. ParseLogTimestamp
  // rejects that form.
  EXPECT_EQ(ExpandLogZone("2024-01-15 10:30:45 +3"), "2024-01-15 10:30:45 +3");
}

TEST(ParseDurationMs, TruncatesTowardZero) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // A digit on one side of the dot is enough, so "1." and ".5" are read, but a lone dot is not.
  // Unreadable text gives no value, which keeps it apart from a true 0 such as the one from
  // "0.999".
  const std::vector<Case> cases = {
      {"1520.330", 1520},
      {"0.999", 0},
      {"2.5", 2},
      {"1.", 1},
      {".5", 0},
      {"42", 42},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      // Too large for 64 bits: the nearest end, not a wrapped value.
      {"99999999999999999999999", INT64_MAX},
      {"-0777777777777777777777777777777777777777777777777777777777777777", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares the optionals as a whole, so the cases without a value need no branch of their own.
    EXPECT_EQ(ParseDurationMs(c.text), c.want);
  }
}

}  // namespace
}  // namespace nodewarden::engine::postgres
