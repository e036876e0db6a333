// MongoDB log analysis and the log commands, against real files in a scratch
// directory and a fake clock; the sink records what would be sent.
#include "engine/mongo/log_analyzer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/wire.hpp"
#include "engine/mongo/log_commands.hpp"
#include "engine/mongo/log_files.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/recording_sink.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mongo {
namespace {

using nodewarden::testing::TempDir;
using std::chrono::seconds;

// 2024-01-15T12:00:00Z
constexpr int64_t kNow = 1705320000;

// The date and message are pasted in unescaped, so a caller can pass a broken date but must not
// pass quotes. The namespace is fixed to shop.orders, from which the database name "shop" is
// expected later.
std::string JsonLine(const std::string& date, int64_t ms, const std::string& msg = "Slow query") {
  return R"({"t":{"$date":")" + date + R"("},"s":"I","c":"COMMAND","ctx":"conn1","msg":")" + msg +
         R"(","attr":{"ns":"shop.orders","durationMillis":)" + std::to_string(ms) + "}}\n";
}

// The fake clock stands at kNow, so "recent" entries and the time given to undated ones do not
// depend on when the tests run. Without a version source the format is decided by the first line
// of the file.
class MongoLogTest : public ::testing::Test {
 protected:
  MongoLogTest() { env_.SetNow(std::chrono::system_clock::time_point(seconds(kNow))); }

  MongoLogAnalysis Analyze(const std::string& content, int64_t threshold,
                           VersionSource version = {}) {
    // Each call overwrites the same file, so one test can analyse several contents in turn.
    const std::string path = dir_.WriteFile("mongod.log", content);
    auto r = AnalyzeMongoLog(env_, path, threshold, version);
    EXPECT_TRUE(r) << r.error().message();
    // The expectation above does not stop the test, so a failed result is replaced by an empty
    // analysis and not dereferenced.
    return r ? std::move(*r) : MongoLogAnalysis{};
  }

  TempDir dir_;
  testing::FakeEnv env_;
};

TEST_F(MongoLogTest, ThresholdIsStrict) {
  // Four lines: two JSON entries of 250 and 90 ms, a line holding just "\r\n", and plain text. All
  // four count as read, but two as valid.
  const std::string log = JsonLine("2024-01-15T11:00:00Z", 250) +
                          JsonLine("2024-01-15T11:00:01Z", 90) + "\r\n" + "not a log line\n";
  auto at100 = Analyze(log, 100);
  ASSERT_EQ(at100.entries.size(), 1u);
  EXPECT_EQ(at100.entries[0].duration_millis, 250);
  EXPECT_EQ(at100.slow_queries, 1u);
  EXPECT_EQ(at100.valid_entries, 2u);
  EXPECT_EQ(at100.lines_read, 4u);

  // Nothing above 250: the fallback gives the recent entries instead.
  auto at250 = Analyze(log, 250);
  // 250 is not above 250, so nothing is slow. Both entries come back all the same, because they
  // lie within the recent period before the fake clock.
  EXPECT_EQ(at250.slow_queries, 0u);
  EXPECT_EQ(at250.entries.size(), 2u);

  auto all = Analyze(log, 0);
  EXPECT_EQ(all.entries.size(), 2u);
}

// When no entry is above the threshold, the analysis tries recent entries, then the last 20 valid
// ones, then the first 20 raw lines. Each block below makes the earlier choices come up empty.
TEST_F(MongoLogTest, FallbacksInOrder) {
  // Recent entries first.
  std::string recent = JsonLine("2024-01-10T00:00:00Z", 5) + JsonLine("2024-01-15T11:59:00Z", 6);
  auto r = Analyze(recent, 1000);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].duration_millis, 6);

  // None recent: the last 20 valid entries.
  std::string old;
  // The durations 0 to 24 number the lines, so keeping the last 20 must leave 5 to 24 in file
  // order.
  for (int i = 0; i < 25; ++i) old += JsonLine("2024-01-01T00:00:00Z", i);
  r = Analyze(old, 1000);
  ASSERT_EQ(r.entries.size(), 20u);
  EXPECT_EQ(r.entries.front().duration_millis, 5);
  EXPECT_EQ(r.entries.back().duration_millis, 24);

  // Nothing valid: the first 20 raw lines.
  std::string junk;
  for (int i = 0; i < 30; ++i) junk += "junk " + std::to_string(i) + "\n";
  r = Analyze(junk, 1000);
  ASSERT_EQ(r.entries.size(), 20u);
  EXPECT_EQ(r.entries[0].message, "junk 0");
  // A raw line has no fields to read, so the entry is filled with fixed values and the current
  // time, and the text goes into the message.
  EXPECT_EQ(r.entries[0].severity, "I");
  EXPECT_EQ(r.entries[0].component, "COMMAND");
  EXPECT_EQ(r.entries[0].timestamp, kNow);
}

TEST_F(MongoLogTest, FormatByVersionOrFirstLine) {
  const std::string legacy = "2024-01-15T11:00:00.000+00:00 I COMMAND  [conn1] command x 300ms\n";
  // The durations differ, 300 ms for the plain line and 400 ms for the JSON line, so a result
  // tells which reader accepted which line.
  const std::string mixed = legacy + JsonLine("2024-01-15T11:00:00Z", 400);
  // First line plain text: JSON lines are not read as such.
  auto r = Analyze(mixed, 100);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].duration_millis, 300);
  // A 7.x server means JSON; plain lines still go to the plain reader.
  r = Analyze(mixed, 100, [] { return std::string("7.0.4"); });
  EXPECT_EQ(r.entries.size(), 2u);
  // A 5.0 server writing JSON is found by its first line.
  r = Analyze(JsonLine("2024-01-15T11:00:00Z", 400) + legacy, 100,
              [] { return std::string("5.0.3"); });
  EXPECT_EQ(r.entries.size(), 2u);
  // Empty file: plain text, nothing valid, nothing returned.
  r = Analyze("", 100);
  EXPECT_TRUE(r.entries.empty());
}

TEST_F(MongoLogTest, Errors) {
  auto missing = AnalyzeMongoLog(env_, dir_.Path("none.log"), 100, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "log dosyası bulunamadı: " + dir_.Path("none.log"));
  // Longer than the line reader accepts. The whole analysis fails, instead of skipping or cutting
  // the line.
  const std::string longline = std::string(70000, 'x') + "\n";
  auto too_long = AnalyzeMongoLog(env_, dir_.WriteFile("long.log", longline), 100, {});
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with("error reading log file: "));

  // A FIFO would hold the open until some writer came; a device reads forever.
  const std::string fifo = dir_.Path("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The check for a regular file has to come before any blocking open or read, in the analysis as
  // well as in the tail reader. The analysis puts its own prefix before the same inner message.
  for (const std::string& path : {fifo, std::string("/dev/urandom")}) {
    auto odd = AnalyzeMongoLog(env_, path, 100, {});
    ASSERT_FALSE(odd) << path;
    EXPECT_EQ(odd.error().message(),
              "failed to open log file: open " + path + ": not a regular file");
    auto tail = readLastLines(env_, path, 10);
    ASSERT_FALSE(tail) << path;
    EXPECT_EQ(tail.error().message(), "open " + path + ": not a regular file");
  }
}

TEST_F(MongoLogTest, LastLinesAreTheTrueLastOnes) {
  std::string text;
  // Line i is 1000 + 500 * i copies of the letter 'a' + i, so length and letter both identify it.
  // The last three are h, i and j with 4500, 5000 and 5500 characters, too long for a guess based
  // on short lines.
  for (int i = 0; i < 10; ++i) text += std::string(1000 + i * 500, 'a' + i) + "\n";
  const std::string path = dir_.WriteFile("long.log", text);
  auto lines = readLastLines(env_, path, 3);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], std::string(1000 + 7 * 500, 'h'));
  EXPECT_EQ((*lines)[2], std::string(1000 + 9 * 500, 'j'));

  // Four lines: "a", an empty one, "b" with its carriage return dropped, and "c" without a line
  // end. The empty line counts, so the last three are "", "b" and "c".
  const std::string unterminated = dir_.WriteFile("u.log", "a\n\nb\r\nc");
  lines = readLastLines(env_, unterminated, 3);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"", "b", "c"}));
  lines = readLastLines(env_, unterminated, 10);
  ASSERT_TRUE(lines);
  // Asking for more lines than exist returns what there is and is no error.
  EXPECT_EQ(lines->size(), 4u);
  EXPECT_FALSE(readLastLines(env_, dir_.Path("absent"), 3));
}

// A file of `mb` megabytes: one JSON line (for the format), a hole, and at
// its end `lines` JSON lines of `line_bytes` each; only the tail is read.
std::string SparseLog(const TempDir& dir, double mb, int lines, size_t line_bytes) {
  const std::string path = dir.Path("big.log");
  // The cases of one test share this path. Without O_TRUNC the 60 MB case would keep the 120 MB
  // length of the file before it.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  std::string tail;
  const std::string base = JsonLine("2024-01-15T11:00:00Z", 500);
  // line_bytes must be at least the size of the base line, or this unsigned subtraction wraps
  // round. The padding goes before the newline, so a line is exactly line_bytes long with its line
  // end included.
  const std::string pad(line_bytes - base.size(), ' ');
  for (int i = 0; i < lines; ++i) tail += base.substr(0, base.size() - 1) + pad + "\n";
  const off_t size = static_cast<off_t>(mb * 1024 * 1024);
  EXPECT_EQ(::pwrite(fd, base.data(), base.size(), 0), static_cast<ssize_t>(base.size()));
  // Written so that its last byte is the last byte of the file. The tail must fit into the size:
  // 52000 lines of 1000 bytes are 52 million bytes, which fits into 60 MB. The gap before it is
  // never written and reads as zeros.
  EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  return path;
}

TEST_F(MongoLogTest, LargeFilesKeepTheirTails) {
  struct Case {
    double mb;
    uint64_t expected_lines;
  };
  // Long lines (1000 bytes): an estimate of 200 bytes a line would keep a
  // fifth of them.
  for (const Case c : {Case{120, 50000}, Case{60, 20000}}) {
    SCOPED_TRACE(c.mb);
    const std::string path = SparseLog(dir_, c.mb, 52000, 1000);
    auto r = AnalyzeMongoLog(env_, path, 100, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->lines_read, c.expected_lines);
    // Every kept line lasts 500 ms, above the threshold of 100, so a line damaged at the start of
    // the tail would show as a missing entry.
    EXPECT_EQ(r->entries.size(), c.expected_lines);
  }
}

// ---- the commands ----

class MongoLogCommandTest : public MongoLogTest {
 protected:
  // Runs a handler the way a query from the wire would and returns its answer as JSON. Old
  // messages are cleared first, so exactly one answer per command is checked, along with the query
  // id it must carry back.
  nlohmann::json Run(const reporter::CommandHandler& handler, const std::string& command) {
    sink_.sent.clear();
    wire::Query q;
    q.set_query_id("q-1");
    q.set_command(command);
    reporter::CommandContext ctx{q, cfg_, env_, sink_};
    handler(ctx);
    EXPECT_EQ(sink_.sent.size(), 1u);
    // The count check above lets the test go on, so an empty sink must be caught before it is
    // indexed.
    if (sink_.sent.empty()) return {};
    EXPECT_EQ(sink_.sent[0].query_result().query_id(), "q-1");
    return reporter::AnswerJson(sink_.sent[0]);
  }

  config::AgentConfig cfg_;
  reporter::RecordingSink sink_;
};

TEST_F(MongoLogCommandTest, AnalyzeAnswers) {
  const std::string path = dir_.WriteFile(
      "mongod.log", JsonLine("2024-01-15T11:00:00Z", 250) + JsonLine("bad date", 300));
  auto handler = AnalyzeMongoLogHandler({});
  auto a = Run(handler, "analyze_mongo_log|" + path + "|100");
  EXPECT_EQ(a["status"], "success");
  EXPECT_EQ(a["count"], 2);
  ASSERT_EQ(a["log_entries"].size(), 2u);
  const auto& e = a["log_entries"][0];
  // 11:00:00Z, one hour before the fake clock: 1705320000 - 3600.
  EXPECT_EQ(e["timestamp"], 1705316400);
  EXPECT_EQ(e["duration_millis"], 250);
  EXPECT_EQ(e["db_name"], "shop");
  EXPECT_EQ(e["namespace"], "shop.orders");
  // These members must be present as text even where the line gave no value, as with the command
  // and the plan summary here.
  for (const char* key :
       {"severity", "component", "context", "message", "command", "plan_summary"}) {
    EXPECT_TRUE(e[key].is_string()) << key;
  }
  EXPECT_EQ(a["log_entries"][1]["timestamp"], kNow);  // unreadable date

  auto no_bar = Run(handler, "analyze_mongo_log " + path);
  EXPECT_EQ(no_bar, (nlohmann::json{{"status", "error"},
                                    {"message",
                                     "Geçersiz sorgu formatı, beklenen format: "
                                     "analyze_mongo_log|/path/to/logfile.log|1000"}}));
  // A bar and nothing after it: an empty path, analysed (and not found).
  auto empty = Run(handler, "analyze_mongo_log|");
  EXPECT_EQ(empty["status"], "error");
  EXPECT_EQ(empty["message"], "MongoDB log analizi başarısız: log dosyası bulunamadı: ");
  // A threshold that is no number is 0: every entry.
  auto abc = Run(handler, "analyze_mongo_log|" + path + "|abc");
  EXPECT_EQ(abc["count"], 2);
}

TEST_F(MongoLogCommandTest, ListAnswers) {
  auto handler = ListMongoLogsHandler(Timings{}, MongoLocations{});
  // No output and exit status 1 from pgrep mean that no server process was found. The command then
  // answers with an error and lists nothing.
  env_.SetOutput({"pgrep", "mongod"}, "", 1);
  auto down = Run(handler, "list_mongo_logs");
  EXPECT_EQ(down, (nlohmann::json{{"status", "error"},
                                  {"message",
                                   "MongoDB log dosyaları bulunamadı: MongoDB servisi çalışmıyor, "
                                   "log dosyaları listelenemedi"}}));

  env_.SetOutput({"pgrep", "mongod"}, "4242\n");
  // Six files, of which app.log and syslog.mongo must be left out. They are created in a different
  // order from the expected list, so the order by name is checked too.
  dir_.WriteFile("mongod.log", "x");
  dir_.WriteFile("mongod.log.2024-01-15T00-00-00", "xy");
  dir_.WriteFile("mongodb-audit.json", "xyz");
  dir_.WriteFile("app.log", "");
  dir_.WriteFile("syslog.mongo", "");
  dir_.WriteFile("mongod.conf", "");
  auto listed = Run(handler, "list_mongo_logs|" + dir_.path());
  EXPECT_EQ(listed["status"], "success");
  EXPECT_EQ(listed["file_count"], 4);
  std::vector<std::string> names;
  for (const auto& f : listed["log_files"]) names.push_back(f["name"]);
  // A name without ".log" that contains "mongo" is taken, the .conf too.
  EXPECT_EQ(names,
            (std::vector<std::string>{"mongod.conf", "mongod.log", "mongod.log.2024-01-15T00-00-00",
                                      "mongodb-audit.json"}));

  // A folder without server logs (and no server holding one open) is no error.
  TempDir empty;
  // The list must be an empty array and not null, with a count of 0.
  EXPECT_EQ(Run(handler, "list_mongo_logs|" + empty.path()),
            (nlohmann::json{
                {"status", "success"}, {"log_files", nlohmann::json::array()}, {"file_count", 0}}));
}

TEST_F(MongoLogCommandTest, ListOneFileOrItsDirectory) {
  auto handler = ListMongoLogsHandler(Timings{}, MongoLocations{});
  env_.SetOutput({"pgrep", "mongod"}, "4242\n");
  const std::string log = dir_.WriteFile("mongod.log", "abc");
  // This name is not one of a MongoDB log, so giving its path lists the directory it lies in,
  // where mongod.log is the single match.
  const std::string conf = dir_.WriteFile("other.cfg.log", "");
  auto one = Run(handler, "list_mongo_logs|" + log);
  ASSERT_EQ(one["file_count"], 1);
  EXPECT_EQ(one["log_files"][0]["path"], log);
  // The size is in bytes, here the three of "abc".
  EXPECT_EQ(one["log_files"][0]["size"], 3);
  auto dir = Run(handler, "list_mongo_logs|" + conf);
  EXPECT_EQ(dir["file_count"], 1);
  auto missing = Run(handler, "list_mongo_logs|" + dir_.Path("nope"));
  EXPECT_EQ(missing["status"], "error");
}

TEST(MongoLogNames, ArtifactsAndProcessText) {
  EXPECT_TRUE(isMongoDBArtifact("mongodb-audit.json"));
  // Names are compared without regard to case.
  EXPECT_TRUE(isMongoDBArtifact("MongoS.LOG"));
  EXPECT_FALSE(isMongoDBArtifact("app.log"));
  EXPECT_FALSE(isMongoDBArtifact("syslog.mongo"));
  // A narrower test than isMongoDBArtifact: a rotated name with a number at its end does not
  // match.
  EXPECT_FALSE(isMatchingMongoDBLogName("mongod.log.1"));
  // The path may follow --logpath after a blank or an equals sign, and ends at the next blank or
  // line end. The nginx line below has the option too, but is not a mongod process.
  EXPECT_EQ(LogPathFromProcessList("mongodb 1 0 mongod --dbpath /d --logpath /var/log/m.log\n"),
            "/var/log/m.log");
  EXPECT_EQ(LogPathFromProcessList("u 1 0 mongod --logpath=/l/m.log --fork\n"), "/l/m.log");
  EXPECT_EQ(LogPathFromProcessList("u 1 0 nginx --logpath /x\n"), "");
  const std::string lsof =
      "mongod 4242 u 3w REG 8,1 100 12 /var/log/mongodb/mongod.log\n"
      "mongod 4242 u 4w REG 8,1 100 13 /var/log/other.log\n";
  // The caller decides which paths count. The first lsof line passes both conditions, while
  // /var/log/other.log lacks "mongo".
  auto mongo_log = [](std::string_view lower) {
    return lower.find("mongo") != std::string_view::npos && lower.ends_with(".log");
  };
  EXPECT_EQ(PathFromLsof(lsof, mongo_log), "/var/log/mongodb/mongod.log");
}

TEST(MongoLogConfig, LogPathLines) {
  TempDir dir;
  testing::FakeEnv env;
  struct Case {
    const char* text;
    const char* path;
  };
  // Both the YAML form and the older key=value form are read. Quotes round a value are kept as
  // they stand, and a dbPath line is not taken for a log path.
  for (const Case c :
       {Case{"systemLog:\n  destination: file\n  path: /var/log/m.log\n", "/var/log/m.log"},
        Case{"logpath=/old/m.log\n", "/old/m.log"}, Case{"  logPath: \"/q.log\"\n", "\"/q.log\""},
        Case{"storage:\n  dbPath: /d\n", ""}}) {
    EXPECT_EQ(getLogPathFromConfig(env, dir.WriteFile("mongod.conf", c.text)), c.path);
  }
}

}  // namespace
}  // namespace nodewarden::engine::mongo
