/*
 * Checks the PostgreSQL log analyzer: how raw lines become entries, what it logs meanwhile and how
 * it fails. Tests on a fixture and on small written files compare exact entries, with the clock
 * set through FakeEnv because the 24-hour report depends on it. For random logs the expected
 * result comes from Reference, a second parser that reads the same text from RandomLog. The slow
 * and multi-line query totals are checked through the closing log line. The last tests fill
 * PostgresLogAnalyzeResponse directly to check its storage.
 */
#include "engine/postgres/log_analyzer.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "engine/postgres/log_capture.hpp"
#include "engine/postgres/log_line.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::postgres {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kJan15 = 1705276800;  // 2024-01-15T00:00:00Z

std::string FixturePath(const std::string& name) {
  const char* root = std::getenv("NW_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/postgres/" + name;
}

system_clock::time_point At(int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Fields without a parameter keep their defaults, which lets ExpectSameEntries require that the
// analyzer left them empty.
PostgresLogEntry Entry(int64_t ts, std::string level, std::string pid, std::string message,
                       std::string query = "", int64_t duration = 0, std::string user = "",
                       std::string db = "") {
  PostgresLogEntry e;
  e.timestamp = ts;
  e.log_level = std::move(level);
  e.process_id = std::move(pid);
  e.message = std::move(message);
  e.internal_query = std::move(query);
  e.duration_ms = duration;
  e.user_name = std::move(user);
  e.database = std::move(db);
  return e;
}

// Compares field by field first, so that a failure names the field. A failed size check leaves
// just this helper, and the calling test goes on with its other expectations.
void ExpectSameEntries(const std::vector<PostgresLogEntry>& got,
                       const std::vector<PostgresLogEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + want[i].message);
    EXPECT_EQ(got[i].timestamp, want[i].timestamp);
    EXPECT_EQ(got[i].log_level, want[i].log_level);
    EXPECT_EQ(got[i].process_id, want[i].process_id);
    EXPECT_EQ(got[i].message, want[i].message);
    EXPECT_EQ(got[i].internal_query, want[i].internal_query);
    EXPECT_EQ(got[i].duration_ms, want[i].duration_ms);
    EXPECT_EQ(got[i].user_name, want[i].user_name);
    EXPECT_EQ(got[i].database, want[i].database);
    EXPECT_EQ(got[i], want[i]);  // and every other field empty
  }
}

class AnalyzePostgresLogTest : public ::testing::Test {
 protected:
  // Now is 2024-01-16T07:30:50Z, so the 24-hour cut-off falls among the fixture's entries. gtest
  // builds a new object for each test, so a clock moved by one test does not affect the next.
  AnalyzePostgresLogTest() { env_.SetNow(At(kJan15 + 86400 + 7 * 3600 + 30 * 60 + 50)); }

  testing::FakeEnv env_;
  testing::TempDir dir_;
  LogCapture log_;
};

// The fixture holds one case per line shape; the cut-off lies at
// 2024-01-15T07:30:50Z.
TEST_F(AnalyzePostgresLogTest, ReadsEveryEntryShapeOfTheFixture) {
  auto result = AnalyzePostgresLog(env_, FixturePath("server_prefixed.log"), 1000);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const int64_t t = kJan15 + 7 * 3600 + 30 * 60;  // 07:30:00Z = 10:30 at +03
  // Offsets are subtracted to get UTC: 10:30:49 at -08 is 18:30:49Z, and 10:30:50 at +05 is
  // 05:30:50Z. The list follows file order, so the timestamps jump back and forth. Durations lose
  // their fraction: 1520.330 becomes 1520 and 0.250 becomes 0.
  ExpectSameEntries(
      result->Entries(),
      {
          Entry(t + 45, "LOG", "4711", "duration: 1520.330 ms  statement: SELECT 1;", "SELECT 1;",
                1520),
          Entry(t + 46, "LOG", "4711", "statement: SELECT id,", "SELECT id,\nname\nFROM users;"),
          Entry(t + 47, "LOG", "4712", "statement: SELECT 1", "SELECT 1"),
          Entry(t + 48, "LOG", "4713",
                "connection authorized: user=app database=sales application_name=psql", "", 0,
                "app", "sales"),
          Entry(kJan15 + 18 * 3600 + 30 * 60 + 49, "ERROR", "4714",
                "relation \"missing\" does not exist at character 15"),
          // STATEMENT is the level here; only "statement:" in a message is a query.
          Entry(kJan15 + 18 * 3600 + 30 * 60 + 49, "STATEMENT", "4714", "SELECT * FROM missing;"),
          Entry(kJan15 + 5 * 3600 + 30 * 60 + 50, "ERROR", "4715",
                "duplicate key value violates unique constraint \"users_pkey\""),
          // A zone given by name does not start an entry.
          Entry(kJan15 + 5 * 3600 + 30 * 60 + 50, "DETAIL", "4715",
                "Key (id)=(5) already exists.\n2024-01-15 10:30:51.000 UTC [4716] LOG:  zone "
                "given by name"),
          // The month-13 line and its continuation are dropped.
          Entry(t + 53, "WARNING", "4718",
                "there is no transaction in progress\nfirst continuation of the message\nsecond "
                "continuation"),
          Entry(t + 54, "LOG", "4719", "duration: 0.250 ms"),
          Entry(t + 55, "LOG", "4720", "duration: 2.5 ms  statement: UPDATE t",
                "UPDATE t\nSET a = 1\nWHERE b = 2", 2),
          Entry(t + 56, "LOG", "4721", "checkpoint complete: wrote 3 buffers"),
      });

  auto lines = log_.Lines();
  auto has = [&lines](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("PostgreSQL log analizi başlıyor: " + FixturePath("server_prefixed.log") +
                  " (Eşik: 1000 ms)"));
  EXPECT_TRUE(has("Duration bulundu: 1520 ms"));
  EXPECT_TRUE(has("Duration bulundu: 0 ms"));
  // This is the "SELECT id," query with its two continuation lines, the last of which ends in ';'.
  // The two queries reported as unfinished below reach no ';' before the next entry begins.
  EXPECT_TRUE(has("Çok satırlı sorgu tamamlandı (3 satır)"));
  // The query's own line feeds are escaped: one log line per message.
  EXPECT_EQ(log_.Starting("Eksik sonlandırılmış çok satırlı sorgu: "),
            (std::vector<std::string>{"Eksik sonlandırılmış çok satırlı sorgu: SELECT 1",
                                      "Eksik sonlandırılmış çok satırlı sorgu: UPDATE t\\nSET a = "
                                      "1\\nWHERE b = 2"}));
  EXPECT_TRUE(
      has("Timestamp ayrıştırma hatası (2024-13-01 10:30:52.000 +0300): month out of range"));
  EXPECT_TRUE(has(
      "Yeni log satırı ayrıştırılamadı: 2024-13-01 10:30:52.000 +03 [4717] LOG:  month thirteen"));
  EXPECT_EQ(log_.Starting("Yavaş sorgu bulundu"),
            (std::vector<std::string>{"Yavaş sorgu bulundu (1520 ms): SELECT 1;"}));
  // At or after the cut-off: the two -08 entries and the last four.
  EXPECT_EQ(log_.Starting("Son 24 saat logu bulundu: ").size(), 6u);
  EXPECT_TRUE(has("Son 24 saat logu bulundu: checkpoint complete: wrote 3 buffers"));
  // The summary has to be the last line logged. Its 12 valid entries are those listed above, and
  // just the one with 1520 ms reaches the threshold of 1000.
  EXPECT_EQ(lines.back(),
            "PostgreSQL log analizi tamamlandı: Toplam satır=24, Geçerli girdiler=12, Yavaş "
            "sorgular=1, Çok satırlı sorgular=1");
}

TEST_F(AnalyzePostgresLogTest, ThresholdOnlyChangesTheSlowQueryCount) {
  auto strict = AnalyzePostgresLog(env_, FixturePath("server_prefixed.log"), 1000);
  ASSERT_TRUE(strict.has_value());
  // Otherwise the slow query line of the first run would be counted again below, giving three
  // instead of two.
  log_.Clear();
  // 0 counts every entry with a positive duration.
  auto all = AnalyzePostgresLog(env_, FixturePath("server_prefixed.log"), 0);
  ASSERT_TRUE(all.has_value());
  ExpectSameEntries(all->Entries(), strict->Entries());
  // These are the entries with 1520 and 2 ms. The 0.250 ms one was cut to 0, so it does not count
  // even with a threshold of 0.
  EXPECT_EQ(log_.Starting("Yavaş sorgu bulundu").size(), 2u);
  EXPECT_TRUE(log_.Lines().back().ends_with("Yavaş sorgular=2, Çok satırlı sorgular=1"));
}

TEST_F(AnalyzePostgresLogTest, CutOffIncludesItsOwnSecond) {
  // Exactly 24 hours after the first entry.
  env_.SetNow(At(kJan15 + 7 * 3600 + 30 * 60 + 45 + 86400));
  ASSERT_TRUE(AnalyzePostgresLog(env_, FixturePath("server_prefixed.log"), 1000).has_value());
  auto recent = log_.Starting("Son 24 saat logu bulundu: ");
  // All but the two entries written at +05, which are two hours older.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front(),
            "Son 24 saat logu bulundu: duration: 1520.330 ms  statement: SELECT 1;");
}

TEST_F(AnalyzePostgresLogTest, LineEndingsAndFileEnds) {
  struct Case {
    std::string name, content;
    std::vector<PostgresLogEntry> want;
  };
  const int64_t t = kJan15 + 7 * 3600 + 30 * 60 + 45;
  // In the carriage return case both the '\r' and the leading tab of the continuation are removed.
  // An empty first query line is kept, which is why that query begins with a line feed. In the
  // last case n/a is no number, so the search moves on to the second "duration:" and cuts 7.9 to
  // 7.
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"no entry at all", "just text\nmore text\n", {}},
      {"carriage returns",
       "2024-01-15 10:30:45 +03 [1] LOG:  statement: SELECT a\r\n\tFROM b;\r\n",
       {Entry(t, "LOG", "1", "statement: SELECT a", "SELECT a\nFROM b;")}},
      {"last line without line feed",
       "2024-01-15 10:30:45 +03 [1] LOG:  a\n2024-01-15 10:30:45 +03 [2] ERROR:  b",
       {Entry(t, "LOG", "1", "a"), Entry(t, "ERROR", "2", "b")}},
      // "statement:" with nothing after it: the query is its continuation lines.
      {"empty statement text",
       "2024-01-15 10:30:45 +03 [1] LOG:  statement:\n  SELECT 1;\n",
       {Entry(t, "LOG", "1", "statement:", "\nSELECT 1;")}},
      {"first duration that has a number",
       "2024-01-15 10:30:45 +03 [1] LOG:  duration: n/a duration: 7.9 ms\n",
       {Entry(t, "LOG", "1", "duration: n/a duration: 7.9 ms", "", 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = AnalyzePostgresLog(env_, dir_.WriteFile("case.log", c.content), 100);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ExpectSameEntries(result->Entries(), c.want);
  }
}

TEST_F(AnalyzePostgresLogTest, FailsOnMissingFileAndOverlongLine) {
  auto missing = AnalyzePostgresLog(env_, dir_.Path("nope.log"), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("log dosyası açılamadı: "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().Is(Error::Kind::kNotFound));

  // A directory gets past the opening step and fails while being read, so the message has the
  // other prefix.
  auto directory = AnalyzePostgresLog(env_, dir_.path(), 0);
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().message().starts_with("log dosyası okuma hatası: "))
      << directory.error().message();

  // A FIFO would hold the open until some writer came; a device reads forever.
  const std::string fifo = dir_.Path("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/urandom")}) {
    auto odd = AnalyzePostgresLog(env_, path, 0);
    ASSERT_FALSE(odd.has_value()) << path;
    EXPECT_EQ(odd.error().message(),
              "log dosyası açılamadı: open " + path + ": not a regular file");
    EXPECT_TRUE(odd.error().Is(Error::Kind::kIo));
  }

  const std::string head = "2024-01-15 10:30:45 +03 [1] LOG:  ";
  // 65536 bytes with the line feed is the longest line accepted.
  std::string longest = head + std::string(kMaxLogLineBytes - 1 - head.size(), 'x');
  auto ok = AnalyzePostgresLog(env_, dir_.WriteFile("ok.log", longest + "\n"), 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->View(0).message.size(), longest.size() - head.size());

  // One byte more fails with a line feed and also without one at the end of the file, where 65536
  // bytes of text are already too many. The third content shows that a single overlong line
  // between short ones fails the whole analysis and is not skipped.
  for (const std::string& content : {longest + "x\n", longest + "x", "a\n" + longest + "xx\nb\n"}) {
    auto too_long = AnalyzePostgresLog(env_, dir_.WriteFile("long.log", content), 0);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().message().starts_with("log dosyası okuma hatası: "))
        << too_long.error().message();
  }
}

// The description's algorithm written out plainly with the literal patterns,
// to compare against on large random logs (which cross the reader's block
// boundaries many times).
struct Reference {
  std::vector<PostgresLogEntry> entries;
  int64_t slow = 0;
  // Counts continuation lines that end in ';', not entries: a query with two such lines adds 2,
  // and one that is complete on its first line adds nothing.
  int64_t multi = 0;

  // Keeps the open entry in b and appends it to entries when the next entry line or the end of the
  // text comes. The totals are not reset here, so each text needs a new Reference.
  void Run(const std::string& text, int64_t threshold) {
    // The zone must be a sign and digits, so a line stamped UTC does not match and is treated as a
    // continuation. Group 1 holds time and zone together, followed by process id, level and
    // message.
    static const RE2 line_re(
        R"(^([\d-]+ [\d:.]+(?:\.\d+)?\s+(?:\+|\-)\d+)\s+\[(\d+)\]\s+(\w+):\s+(.*)$)");
    static const RE2 duration_re(R"((?:.*?)duration:\s*([\d.]+)\s*ms)");
    static const RE2 connection_re(R"(user=(\S+)\s+database=(\S+))");
    static const RE2 start_re(
        "(?i)^(SELECT|INSERT|UPDATE|DELETE|WITH|CREATE|ALTER|DROP|TRUNCATE|BEGIN|COMMIT|ROLLBACK)");
    static const RE2 end_re(R"(;\s*$)");
    // An empty pid means that no entry is open. The line pattern requires at least one digit
    // there, so an open entry cannot look closed.
    struct Buffer {
      int64_t ts = 0;
      std::string pid, level, user, db;
      std::vector<std::string> message, query;
      int64_t duration = 0;
      bool is_statement = false, is_multi = false;
    } b;
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (size_t i = 0; i < v.size(); ++i) s += (i ? "\n" : "") + v[i];
      return s;
    };
    auto trim = [](std::string s) { return std::string(Trim(s)); };
    // Emptying b at the end also clears user, database and duration, which the next entry sets
    // just when its message carries them.
    auto finish = [&] {
      PostgresLogEntry e;
      e.timestamp = b.ts;
      e.process_id = b.pid;
      e.log_level = b.level;
      e.message = join(b.message);
      e.internal_query = join(b.query);
      e.duration_ms = b.duration;
      e.user_name = b.user;
      e.database = b.db;
      // The first condition matters when the threshold is 0: an entry without a duration holds 0
      // and would otherwise count as slow.
      if (e.duration_ms > 0 && e.duration_ms >= threshold) ++slow;
      entries.push_back(e);
      b = Buffer{};
    };
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line =
          text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string g1, g2, g3, g4;
      if (RE2::PartialMatch(line, line_re, &g1, &g2, &g3, &g4)) {
        // The open entry is closed before the new timestamp is parsed. If parsing fails, b stays
        // empty, so the lines that follow are dropped up to the next good entry line and are not
        // attached to the earlier entry.
        if (!b.pid.empty()) finish();
        auto ts = ParseLogTimestamp(ExpandLogZone(g1));
        if (!ts) continue;
        b.ts = *ts;
        b.pid = g2;
        b.level = g3;
        std::string msg = trim(g4);
        b.message.push_back(msg);
        if (size_t at = msg.find("statement:"); at != std::string::npos) {
          // 10 is the length of "statement:". The rest is added even when it is empty, so
          // continuation lines then start after a line feed.
          std::string q = trim(msg.substr(at + 10));
          b.query.push_back(q);
          b.is_statement = true;
          if (RE2::PartialMatch(q, start_re) && !RE2::PartialMatch(q, end_re)) b.is_multi = true;
        }
        std::string number;
        // The pattern accepts digits and dots in any mix, so strtod has to use up the whole match:
        // for "1.2.3" it stops after 1.2 and the duration stays 0. The cast cuts the fraction, so
        // 12.5 becomes 12.
        if (RE2::PartialMatch(msg, duration_re, &number)) {
          char* end = nullptr;
          double v = std::strtod(number.c_str(), &end);
          if (end == number.c_str() + number.size() && number != ".") {
            b.duration = static_cast<int64_t>(v);
          }
        }
        // The pair may stand anywhere in the message, so disconnection lines fill user and
        // database too. Without a match both stay empty.
        RE2::PartialMatch(msg, connection_re, &b.user, &b.db);
      } else if (!b.pid.empty()) {
        std::string t = trim(line);
        if (t.empty()) continue;
        // After a statement, further lines go to the query alone, and the message keeps just its
        // first line.
        if (b.is_statement) {
          b.query.push_back(t);
          b.is_multi = true;
          if (RE2::PartialMatch(t, end_re)) ++multi;
        } else {
          b.message.push_back(t);
        }
      }
    }
    if (!b.pid.empty()) finish();
  }
};

// Builds entry lines from short lists of parts, each line followed by zero to three continuation
// lines. The size is checked between rounds, so the result can exceed target_bytes by part of the
// last one.
std::string RandomLog(std::mt19937& rng, size_t target_bytes) {
  // UTC fails the line pattern, so about one line in seven becomes a continuation of whatever came
  // before it.
  const std::vector<std::string> zones = {"+03", "+0300", "-08", "+05", "UTC", "+3", "-0530"};
  const std::vector<std::string> levels = {"LOG", "ERROR", "STATEMENT", "DETAIL", "HINT", "FATAL"};
  const std::vector<std::string> messages = {
      "duration: 12.5 ms  statement: SELECT 1;",
      "duration: 3000.1 ms  statement: SELECT a,",
      "statement: UPDATE t SET a = 1",
      "statement: vacuum",
      "duration: 0.1 ms",
      "connection authorized: user=app database=sales application_name=psql",
      "disconnection: session time: 0:00:01.2 user=web database=crm host=10.0.0.1",
      "relation \"x\" does not exist",
      "checkpoint starting: time",
      "statement:   ",
  };
  const std::vector<std::string> continuations = {
      "\tFROM t", "  WHERE a = 1;", "", "   ", "ORDER BY 1", ";", "plain text", "\r"};
  std::uniform_int_distribution<int> pct(0, 99);
  auto pick = [&rng](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::string out;
  int64_t second = 0;
  while (out.size() < target_bytes) {
    second += pct(rng) % 3;
    // The day wraps from 28 back to 1, so the computed date exists in February; the impossible one
    // comes from the replacement below.
    int day = 1 + static_cast<int>(second / 86400) % 28;
    int64_t s = second % 86400;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2024-02-%02d %02d:%02d:%02d", day,
                  static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    std::string line = stamp;
    if (pct(rng) < 50) line += ".123";
    if (pct(rng) < 3) line = "2024-02-30 10:00:00";  // a date that does not exist
    line += " " + pick(zones) + " [" + std::to_string(1000 + pct(rng)) + "] " + pick(levels) +
            ":  " + pick(messages);
    out += line + (pct(rng) < 5 ? "\r\n" : "\n");
    for (int n = pct(rng) % 4; n > 0; --n) out += pick(continuations) + "\n";
  }
  return out;
}

TEST_F(AnalyzePostgresLogTest, AgreesWithAPlainRendering) {
  // The fixed seed makes a failure repeatable with the same standard library, though the
  // distributions may differ between libraries. The generator runs on from one size to the next,
  // so the second log does not begin as a copy of the first.
  std::mt19937 rng(3);
  for (size_t size : {size_t{4096}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string text = RandomLog(rng, size);
    Reference ref;
    ref.Run(text, 1000);
    // Keeps the comparison from passing on next to nothing: the small log has to give more than
    // 4096 / 200 = 20 entries.
    ASSERT_GT(ref.entries.size(), size / 200);

    log_.Clear();
    auto result = AnalyzePostgresLog(env_, dir_.WriteFile("random.log", text), 1000);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ExpectSameEntries(result->Entries(), ref.entries);
    EXPECT_TRUE(
        log_.Lines().back().ends_with("Yavaş sorgular=" + std::to_string(ref.slow) +
                                      ", Çok satırlı sorgular=" + std::to_string(ref.multi)))
        << log_.Lines().back();
  }
}

TEST(PostgresLogAnalyzeResponse, KeepsPlainEntriesIntact) {
  PostgresLogAnalyzeResponse r;
  PostgresLogEntry a = Entry(1, "LOG", "7", "m", "q", 5, "u", "d");
  PostgresLogEntry b = Entry(-2, "ERROR", "8", "only message");
  // Larger than any arena block: gets one of its own.
  PostgresLogEntry big = Entry(3, "LOG", "9", std::string(5 << 20, 'm'));
  // A message that carries a query comes from one line, so it is short.
  PostgresLogEntry too_long = Entry(4, "LOG", "9", std::string(70000, 'm'), "SELECT 1;");
  EXPECT_TRUE(r.Append(a));
  EXPECT_TRUE(r.Append(b));
  EXPECT_TRUE(r.Append(big));
  // The 70000 characters are refused because a query comes with them, whereas the 5 MiB message
  // without a query was taken. A refused entry leaves nothing behind in the list.
  EXPECT_FALSE(r.Append(too_long));
  ExpectSameEntries(r.Entries(), {a, b, big});

  // After the move the source has to be empty, and the short query and the 5 MiB message have to
  // be readable through the new owner.
  PostgresLogAnalyzeResponse moved = std::move(r);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(moved.View(0).internal_query, "q");
  EXPECT_EQ(moved.View(2).message.size(), size_t{5} << 20);
}

TEST(PostgresLogAnalyzeResponse, IndexesManyEntries) {
  // Enough entries to fill the growing index chunks and a few fixed-size ones.
  PostgresLogAnalyzeResponse r;
  const size_t n = 1200000;
  // Process id, message and duration are derived from i, so a lookup that lands on a wrong entry
  // shows up. The ids run from 1 to 7 digits, which varies the length of the stored text.
  for (size_t i = 0; i < n; ++i) {
    std::string pid = std::to_string(i);
    r.Append(static_cast<int64_t>(i), static_cast<int64_t>(i % 7), "LOG", pid, "", "", "msg " + pid,
             0, PostgresLogAnalyzeResponse::kNoQuery);
  }
  ASSERT_EQ(r.size(), n);
  // Mismatches are counted and just the first is reported by its index, since one broken chunk
  // could otherwise print a failure for a great many entries.
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    auto v = r.View(i);
    const std::string pid = std::to_string(i);
    if (v.timestamp != static_cast<int64_t>(i) || v.process_id != pid ||
        v.message != "msg " + pid || v.duration_ms != static_cast<int64_t>(i % 7)) {
      if (wrong++ == 0) ADD_FAILURE() << "first wrong entry: " << i;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace nodewarden::engine::postgres
