// The PostgreSQL host commands driven through the dispatch, against real
// files in a scratch directory; the sink records what would be sent.
#include "engine/postgres/commands.hpp"

#include <fcntl.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "common/wire.hpp"
#include "engine/postgres/config_reader.hpp"
#include "engine/postgres/log_analyzer.hpp"
#include "engine/postgres/postgres_engine.hpp"
#include "engine/postgres/rooted_env.hpp"
#include "host/host.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/recording_sink.hpp"
#include "support/fake_env.hpp"
#include "support/fixture_file.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::postgres {
namespace {

namespace pb = google::protobuf;
using nodewarden::testing::FixtureFile;
using nodewarden::testing::LogCapture;
using nodewarden::testing::TempDir;

// Sets access and modification time alike, in whole seconds. The ASSERT leaves just this helper;
// the calling test is marked as failed but continues.
void SetMtime(const std::string& path, int64_t unix_seconds) {
  struct utimbuf t {
    static_cast<time_t>(unix_seconds), static_cast<time_t>(unix_seconds)
  };
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

// Sorted keys of a Struct.
std::vector<std::string> Keys(const pb::Struct& s) {
  // The fields are a protobuf map, whose iteration order is unspecified. Sorting makes the
  // comparison stable, so the expected lists in the tests must be written in sorted order as well.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.fields()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Returns a reference into the Struct, which has to outlive its use. A missing key is recorded as
// a failure without ending the test, and an empty Value is returned so that the caller can go on.
const pb::Value& Field(const pb::Struct& s, const std::string& key) {
  // Static, so the reference returned for a missing key stays valid after the call.
  static const pb::Value kMissing;
  auto it = s.fields().find(key);
  if (it == s.fields().end()) {
    ADD_FAILURE() << "missing key " << key;
    return kMissing;
  }
  return it->second;
}

double Number(const pb::Struct& s, const std::string& key) {
  const pb::Value& v = Field(s, key);
  // The kind is checked because number_value() yields 0 for any other kind; an expected count of 0
  // would otherwise match a string or a null.
  EXPECT_EQ(v.kind_case(), pb::Value::kNumberValue) << key;
  return v.number_value();
}

std::string Text(const pb::Struct& s, const std::string& key) {
  const pb::Value& v = Field(s, key);
  // As in Number: string_value() yields an empty text for other kinds, which would satisfy checks
  // such as the empty "detail".
  EXPECT_EQ(v.kind_case(), pb::Value::kStringValue) << key;
  return v.string_value();
}

// Run sends a command line through the real route table, and the handler's answer lands in sink_
// while its log lines land in log_. Answer and the ExpectError helpers then read both. The
// environment is a fake for programs and the host name, while files come from dir_.
class HostCommandsTest : public ::testing::Test {
 protected:
  HostCommandsTest() {
    // Makes the process lookup find a running server. The listing test overrides it with exit code
    // 1 to play a stopped one.
    env_.SetOutput({"pgrep", "postgres"}, "4711\n");
    // The configuration test finds this name again in the agent id, as "agent_pghost".
    env_.SetHostName(std::string("pghost"));
    const engine::EngineContext ctx{cfg_, env_, host::NewHost(env_, Timings{}), Timings{}};
    // Only the routes are kept from the engine made here; every Run dispatches through this one
    // sorted table.
    routes_ = reporter::SortRoutes(engine::postgres::NewEngine(ctx)->Commands());
  }

  // Dispatches `command` as query "q-7" through the PostgreSQL engine's
  // commands.
  void Run(const std::string& command, platform::Env* env = nullptr) {
    // Clears the answers but not the log, so lines of earlier commands remain visible. Tests that
    // must tell runs apart call log_.emplace() first.
    sink_.sent.clear();
    wire::Query q;
    q.set_query_id("q-7");
    q.set_command(command);
    // `env` replaces the environment of this command alone. The engine behind routes_ was built
    // with env_ and is not rebuilt.
    reporter::CommandContext ctx{q, cfg_, env ? *env : env_, sink_};
    reporter::DispatchQuery(ctx, routes_);
  }

  // The single answer sent, as a Struct under query "q-7".
  pb::Struct Answer() {
    EXPECT_EQ(sink_.sent.size(), 1u) << log_->Dump();
    // The count check above does not stop the test, and back() on an empty list would be undefined
    // behaviour. The empty Struct returned here makes the caller's key checks fail instead.
    if (sink_.sent.empty()) return {};
    const auto& result = sink_.sent.back().query_result();
    EXPECT_EQ(result.query_id(), "q-7");
    pb::Struct s;
    // The result travels as a protobuf Any, and UnpackTo fails if it holds something other than a
    // Struct.
    EXPECT_TRUE(result.result().UnpackTo(&s));
    return s;
  }

  // `logged`: the answer's text is also a log line.
  void ExpectErrorAnswer(const std::string& message, bool logged = true) {
    pb::Struct s = Answer();
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"message", "status"}));
    EXPECT_EQ(Text(s, "status"), "error");
    EXPECT_EQ(Text(s, "message"), message);
    // Compared with `logged` in both directions: passing false demands that the text is absent
    // from the log, not merely that it may be.
    EXPECT_EQ(log_->Has(message), logged) << log_->Dump();
  }

  // The message of the error answer, which starts with `prefix` and is
  // logged as it stands.
  std::string ExpectErrorPrefix(const std::string& prefix) {
    // For messages that end in text from the system. The full message is returned so that a caller
    // can look at the rest.
    pb::Struct s = Answer();
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"message", "status"}));
    EXPECT_EQ(Text(s, "status"), "error");
    const std::string message = Text(s, "message");
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_TRUE(log_->Has(message)) << log_->Dump();
    return message;
  }

  // Position of the first line equal to `text`, or -1.
  int LineIndex(const std::string& text) {
    // Used to compare the order of lines. Only the first match counts, and -1 for a missing line
    // makes a check such as "at least 0" fail.
    auto lines = log_->Texts();
    auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }

  // Optional so that emplace() can swap in an empty capture between cases; it destroys the old one
  // before it builds the new one. Declared first, it is in place before the members that may log.
  std::optional<LogCapture> log_{std::in_place};
  TempDir dir_;
  testing::FakeEnv env_;
  config::AgentConfig cfg_;
  reporter::RecordingSink sink_;
  reporter::RouteTable routes_;
};

TEST(CommandArguments, SplitsOnBarsAndTrims) {
  struct Case {
    std::string name, command;
    std::vector<std::string> want;
  };
  // No bar gives no arguments, while a bar with nothing behind it gives one empty argument.
  // "x||5|" has three bars and so three arguments: empty, "5" and empty. Blanks and tabs are
  // trimmed at the ends, but the blank inside "/a b.log" stays.
  const std::vector<Case> cases = {
      {"no bar", "list_postgres_logs", {}},
      {"one empty", "list_postgres_logs|", {""}},
      {"trimmed", "analyze_postgres_log| /a b.log \t| 100 ", {"/a b.log", "100"}},
      {"empty middle", "x||5|", {"", "5", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reporter::CommandArguments(c.command), c.want);
  }
}

TEST(ParseThresholdMs, SignedDecimalElseZero) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The whole text must be a number: "12ms" gives 0, not 12. One more than INT64_MAX also gives 0
  // instead of being clamped. The leading blank in " 7" is refused here, which does not hurt
  // commands because their arguments are trimmed beforehand.
  const std::vector<Case> cases = {
      {"1000", 1000},
      {"-5", -5},
      {"+25", 25},
      {"", 0},
      {"abc", 0},
      {"12ms", 0},
      {"1.5", 0},
      {"+-1", 0},
      {"0x10", 0},
      {" 7", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseThresholdMs(c.text), c.want);
  }
}

TEST_F(HostCommandsTest, ListsLogFilesOfADirectoryOrOneFile) {
  // POSIX time zone strings count westwards, so "XST-3" lies three hours ahead of UTC. Midnight
  // UTC is therefore logged as 03:00:00+03:00, whatever zone the machine uses.
  testing::ScopedTimeZone tz("XST-3");
  ASSERT_EQ(::mkdir(dir_.Path("logs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Path("empty").c_str(), 0755), 0);
  const std::string a = dir_.WriteFile("logs/postgresql-2024-01-15_000000.log", "abc");
  const std::string b = dir_.WriteFile("logs/postgresql-2024-01-16_000000.log", "12345");
  // Must not show up in the listing, which is expected to hold just the two log files.
  dir_.WriteFile("logs/notes.txt", "not a log");
  SetMtime(a, 1705276800);  // 2024-01-15T00:00:00Z
  // One day, 86400 seconds, after the first, so the two files differ in time as well as in size.
  SetMtime(b, 1705363200);

  struct File {
    std::string name, path;
    double size, modified;
    std::string line;
  };
  // The number in the log line is the position in the listing, so this line holds for the
  // directory and for the single file alike, as the file comes first in both.
  const File fa{"postgresql-2024-01-15_000000.log", a, 3, 1705276800,
                "  1. " + a + " (Boyut: 3, Son değiştirilme: 2024-01-15T03:00:00+03:00)"};
  const File fb{"postgresql-2024-01-16_000000.log", b, 5, 1705363200,
                "  2. " + b + " (Boyut: 5, Son değiştirilme: 2024-01-16T03:00:00+03:00)"};
  struct Case {
    std::string name, command;
    std::vector<File> want;
  };
  // The blanks around the directory check that the path is trimmed. A directory without logs is a
  // success with a count of 0, not an error.
  const std::vector<Case> cases = {
      {"directory", "list_postgres_logs| " + dir_.Path("logs") + " ", {fa, fb}},
      {"one file", "list_postgres_logs|" + a, {fa}},
      {"no logs", "list_postgres_logs|" + dir_.Path("empty"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case; otherwise a line left by the directory case would satisfy the check
    // of the single file.
    log_.emplace();
    Run(c.command);
    pb::Struct s = Answer();
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"file_count", "log_files", "status"}));
    EXPECT_EQ(Text(s, "status"), "success");
    EXPECT_EQ(Number(s, "file_count"), static_cast<double>(c.want.size()));
    const auto& list = Field(s, "log_files").list_value().values();
    // Fatal, because the loop below indexes the list by the expected count.
    ASSERT_EQ(list.size(), static_cast<int>(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      const pb::Struct& f = list[static_cast<int>(i)].struct_value();
      EXPECT_EQ(Keys(f), (std::vector<std::string>{"last_modified", "name", "path", "size"}));
      EXPECT_EQ(Text(f, "name"), c.want[i].name);
      EXPECT_EQ(Text(f, "path"), c.want[i].path);
      EXPECT_EQ(Number(f, "size"), c.want[i].size);
      EXPECT_EQ(Number(f, "last_modified"), c.want[i].modified);
      EXPECT_TRUE(log_->Has(c.want[i].line)) << log_->Dump();
    }
    const std::string n = std::to_string(c.want.size());
    const int found = LineIndex("PostgreSQL log dosyaları sorgusu tespit edildi");
    const int listed = LineIndex("Bulunan PostgreSQL log dosyaları (" + n + " adet):");
    const int sent = LineIndex("PostgreSQL log dosyaları başarıyla gönderildi (" + n + " dosya)");
    // Together these require all three lines and their order: recognised, listed, sent. A missing
    // line has index -1 and breaks one of the comparisons.
    EXPECT_GE(found, 0);
    EXPECT_GT(listed, found);
    EXPECT_GT(sent, listed) << log_->Dump();
  }
}

TEST_F(HostCommandsTest, ListFailuresAreErrorAnswers) {
  Run("list_postgres_logs|" + dir_.Path("missing"));
  {
    SCOPED_TRACE("missing path");
    ExpectErrorPrefix("PostgreSQL log dosyaları bulunamadı: belirtilen log dizini bulunamadı");
    EXPECT_FALSE(log_->HasPrefix("PostgreSQL log dosyaları başarıyla gönderildi"));
  }
  // An empty output with exit code 1 is how pgrep reports that nothing matched. The command below
  // names no path, so it depends on a running server.
  env_.SetOutput({"pgrep", "postgres"}, "", 1);
  Run("list_postgres_logs");
  SCOPED_TRACE("no server");
  ExpectErrorAnswer(
      "PostgreSQL log dosyaları bulunamadı: PostgreSQL servisi çalışmıyor, log dosyaları "
      "listelenemedi");
}

TEST_F(HostCommandsTest, AnalysesALogWithTheGivenThreshold) {
  const std::string path =
      dir_.WriteFile("server.log", FixtureFile("postgres/server_prefixed.log"));
  // The handler's answer is compared with a direct call of the analyzer on the same file. The
  // threshold of 0 serves for all cases: the one with 1000 is expected to return the same entries.
  auto direct = AnalyzePostgresLog(env_, path, 0);
  ASSERT_TRUE(direct);
  ASSERT_GE(direct->size(), 2u);

  struct Case {
    std::string name, args;
    int64_t want_threshold;
  };
  // A threshold that is missing, empty or not a number counts as 0 and does not fail the command.
  const std::vector<Case> cases = {
      {"threshold", "|" + path + " | 1000", 1000},
      {"no threshold", "|" + path, 0},
      {"bad threshold", "|" + path + "|abc", 0},
      {"empty threshold", "|" + path + "|", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.emplace();
    const std::string command = "analyze_postgres_log" + c.args;
    Run(command);
    EXPECT_TRUE(log_->Has("PostgreSQL log analizi sorgusu tespit edildi: " + command));
    // The logged threshold is the parsed value, so this is where "abc" is seen to become 0.
    EXPECT_TRUE(log_->Has("PostgreSQL log analizi başlatılıyor: Dosya=" + path +
                          ", Eşik=" + std::to_string(c.want_threshold) + " ms"))
        << log_->Dump();
    pb::Struct s = Answer();
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"count", "log_entries", "status"}));
    EXPECT_EQ(Text(s, "status"), "success");
    EXPECT_EQ(Number(s, "count"), static_cast<double>(direct->size()));
    const auto& list = Field(s, "log_entries").list_value().values();
    ASSERT_EQ(list.size(), static_cast<int>(direct->size()));
    for (size_t i = 0; i < direct->size(); ++i) {
      SCOPED_TRACE(i);
      const pb::Struct& e = list[static_cast<int>(i)].struct_value();
      const PostgresLogEntry want = direct->Entry(i);
      // The full set of keys is present in each entry, including those with empty values, so a
      // receiver need not test for them.
      EXPECT_EQ(Keys(e), (std::vector<std::string>{
                             "command_tag", "connection_from", "database", "detail", "duration_ms",
                             "error_severity", "hint", "internal_query", "log_level", "message",
                             "process_id", "session_id", "session_line_num", "session_start_time",
                             "sql_state_code", "timestamp", "transaction_id", "user_name",
                             "virtual_transaction_id"}));
      // Numbers in a Struct are doubles, hence the casts of the integer fields.
      EXPECT_EQ(Number(e, "timestamp"), static_cast<double>(want.timestamp));
      EXPECT_EQ(Number(e, "duration_ms"), static_cast<double>(want.duration_ms));
      EXPECT_EQ(Text(e, "log_level"), want.log_level);
      EXPECT_EQ(Text(e, "process_id"), want.process_id);
      EXPECT_EQ(Text(e, "message"), want.message);
      EXPECT_EQ(Text(e, "internal_query"), want.internal_query);
      EXPECT_EQ(Text(e, "user_name"), want.user_name);
      EXPECT_EQ(Text(e, "database"), want.database);
      EXPECT_EQ(Text(e, "detail"), "");
    }
    const int before = LineIndex("Stream üzerinden analiz sonuçları gönderiliyor...");
    const int after = LineIndex("PostgreSQL log analizi sonuçları başarıyla gönderildi (" +
                                std::to_string(direct->size()) + " girdi)");
    // The first line is written before the send and the second after it, so their order shows that
    // success was not logged too early.
    EXPECT_GE(before, 0);
    EXPECT_GT(after, before) << log_->Dump();
  }
  // The first entry is a slow statement; make sure the fixture shows it.
  EXPECT_GT(direct->Entry(0).duration_ms, 1000);
}

TEST_F(HostCommandsTest, AnalysisFailuresAreErrorAnswers) {
  {
    SCOPED_TRACE("no bar");
    // A blank in place of the bar still reaches the handler, which then finds no argument and
    // refuses the command.
    Run("analyze_postgres_log /var/log/x.log");
    // Passing false here because the log gets a different line, one that quotes the command
    // received, while the answer explains the expected format.
    ExpectErrorAnswer(
        "Geçersiz sorgu formatı, beklenen format: analyze_postgres_log|/path/to/logfile.log|1000",
        false);
    EXPECT_TRUE(log_->Has("Geçersiz sorgu formatı: analyze_postgres_log /var/log/x.log"));
    EXPECT_FALSE(log_->HasPrefix("PostgreSQL log analizi başlatılıyor"));
  }
  struct Case {
    std::string name, command, want_file;
  };
  const std::vector<Case> cases = {
      {"missing file", "analyze_postgres_log|" + dir_.Path("none.log") + "|10",
       dir_.Path("none.log")},
      {"empty path", "analyze_postgres_log|", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.command);
    // The command without a path has no second argument either, so its threshold is logged as 0.
    // The other case passes 10.
    EXPECT_TRUE(log_->Has("PostgreSQL log analizi başlatılıyor: Dosya=" + c.want_file +
                          ", Eşik=" + (c.want_file.empty() ? "0" : "10") + " ms"));
    ExpectErrorPrefix("PostgreSQL log analizi başarısız: log dosyası açılamadı");
  }
}

TEST_F(HostCommandsTest, AnalysisThatCannotBeEncodedOrSentIsLogged) {
  // The bytes ff and fe cannot occur in UTF-8, and protobuf strings must be valid UTF-8, so the
  // entry can be read from the file but not put into a Struct.
  const std::string bad = dir_.WriteFile(
      "bad.log", "2024-01-15 10:30:45.123 +03 [4711] LOG:  statement: SELECT '\xff\xfe';\n");
  // The listener's "processing" flag stays clear (nothing is left running).
  Run("analyze_postgres_log|" + bad);
  // Nothing is sent in this case, not even an error answer; the log line is the sole trace.
  EXPECT_TRUE(sink_.sent.empty());
  EXPECT_TRUE(log_->HasPrefix("Struct'a dönüştürme hatası: invalid UTF-8")) << log_->Dump();
  EXPECT_FALSE(log_->HasPrefix("Stream üzerinden"));
  EXPECT_FALSE(log_->HasPrefix("PostgreSQL log analizi sonuçları başarıyla"));

  const std::string good = dir_.WriteFile("good.log", FixtureFile("postgres/server_prefixed.log"));
  // Makes the sink refuse the answer of an otherwise good analysis. The handler then logs the
  // failure in place of the success line.
  sink_.fail_sends = true;
  Run("analyze_postgres_log|" + good + "|5");
  EXPECT_TRUE(log_->Has("Stream yanıtı gönderilemedi: EOF")) << log_->Dump();
  EXPECT_FALSE(log_->HasPrefix("PostgreSQL log analizi sonuçları başarıyla"));
  // A failed send is logged and does not make the handler ask for a reconnection.
  EXPECT_EQ(sink_.reconnects, 0);
}

TEST_F(HostCommandsTest, ReadsTheConfigurationAtTheGivenPath) {
  const std::string path =
      dir_.WriteFile("postgresql.conf", FixtureFile("postgres/postgresql.conf"));
  // The expected parameters come from the reader itself, so this test covers how they are passed
  // on and not how the file is parsed.
  auto direct = ReadPostgresConfig(env_, path);
  ASSERT_TRUE(direct);
  ASSERT_FALSE(direct->empty());

  const std::string command = "read_postgres_config| " + path;
  Run(command);
  pb::Struct s = Answer();
  EXPECT_EQ(Keys(s),
            (std::vector<std::string>{"config_path", "configurations", "count", "status"}));
  EXPECT_EQ(Text(s, "status"), "success");
  EXPECT_EQ(Text(s, "config_path"), path);
  EXPECT_EQ(Number(s, "count"), static_cast<double>(direct->size()));
  const auto& list = Field(s, "configurations").list_value().values();
  ASSERT_EQ(list.size(), static_cast<int>(direct->size()));
  for (size_t i = 0; i < direct->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& want = (*direct)[i];
    const pb::Struct& e = list[static_cast<int>(i)].struct_value();
    EXPECT_EQ(Keys(e), (std::vector<std::string>{"category", "description", "is_default",
                                                 "parameter", "value"}));
    EXPECT_EQ(Text(e, "parameter"), want.parameter);
    EXPECT_EQ(Text(e, "value"), want.value);
    EXPECT_EQ(Text(e, "description"), want.description);
    EXPECT_EQ(Text(e, "category"), want.category);
    // Checked separately because bool_value() gives false for a value of another kind.
    EXPECT_EQ(Field(e, "is_default").kind_case(), pb::Value::kBoolValue);
    EXPECT_EQ(Field(e, "is_default").bool_value(), want.is_default);
    // The log escapes what a value holds (tabs of trailing comments).
    std::string line;
    log::AppendEscaped("PostgreSQL Konfigürasyonu: " + want.parameter + " = " + want.value + " (" +
                           want.category + ")",
                       line);
    EXPECT_TRUE(log_->Has(line)) << line;
  }
  const std::string n = std::to_string(direct->size());
  for (const std::string& line : {
           "PostgreSQL config sorgusu tespit edildi: " + command,
           "ReadPostgresConfig metodu çağrıldı. AgentID: agent_pghost, ConfigPath: " + path,
           "PostgreSQL konfigürasyon dosyası okundu: " + path + ", " + n +
               " adet parametre bulundu",
           "PostgreSQL konfigürasyon bilgileri başarıyla gönderildi (" + n + " parametre)",
       }) {
    EXPECT_TRUE(log_->Has(line)) << line << "\n" << log_->Dump();
  }
  // Twice: once for the direct call above and once for the command, both under the same capture.
  EXPECT_EQ(log_->Count("PostgreSQL konfigürasyon dosyası okunuyor: " + path), 2);
}

TEST_F(HostCommandsTest, ConfigurationFailuresAreErrorAnswers) {
  const std::string missing = dir_.Path("nope/postgresql.conf");
  // The directory is missing too. An absent file gets its own message with the path, unlike a path
  // that exists but cannot be read.
  Run("read_postgres_config|" + missing);
  {
    SCOPED_TRACE("missing file");
    ExpectErrorAnswer(
        "PostgreSQL konfigürasyon dosyası okunamadı: konfigürasyon dosyası bulunamadı: " + missing);
    EXPECT_TRUE(log_->Has("Konfigürasyon dosyası bulunamadı: " + missing));
  }
  // A directory exists but cannot be read as a file: the reader's error.
  Run("read_postgres_config|" + dir_.path());
  {
    SCOPED_TRACE("unreadable");
    ExpectErrorPrefix(
        "PostgreSQL konfigürasyon dosyası okunamadı: konfigürasyon dosyası okunamadı: ");
  }
}

TEST_F(HostCommandsTest, WithoutAPathTheServersFileIsSearched) {
  TempDir root;
  // File access is redirected below a scratch directory, so the search does not depend on a
  // PostgreSQL installation of the machine.
  RootedEnv rooted(root.path());
  // This environment is separate from env_, so the host name set in the fixture does not apply to
  // it.
  rooted.SetHostName(std::string("pghost"));
  Run("read_postgres_config", &rooted);
  {
    SCOPED_TRACE("none found");
    ExpectErrorPrefix(
        "PostgreSQL konfigürasyon dosyası okunamadı: PostgreSQL konfigürasyon dosyası "
        "bulunamadı: ");
    EXPECT_TRUE(log_->HasPrefix("PostgreSQL konfigürasyon dosyası bulunamadı: "));
  }

  // mkdir creates one level at a time, so parents have to come before their children.
  for (const char* d : {"etc", "etc/postgresql", "etc/postgresql/16", "etc/postgresql/16/main"}) {
    ASSERT_EQ(::mkdir(root.Path(d).c_str(), 0755), 0);
  }
  root.WriteFile("etc/postgresql/16/main/postgresql.conf", "shared_buffers = 1GB\n");
  // With the bar but nothing behind it the path is empty, and the search takes place just as for
  // the command without a bar.
  Run("read_postgres_config|", &rooted);
  SCOPED_TRACE("found");
  pb::Struct s = Answer();
  EXPECT_EQ(Text(s, "status"), "success");
  // The path is reported as the server would see it, without the scratch directory in front.
  EXPECT_EQ(Text(s, "config_path"), "/etc/postgresql/16/main/postgresql.conf");
  EXPECT_EQ(Number(s, "count"), 1);
  const auto& list = Field(s, "configurations").list_value().values();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(Text(list[0].struct_value(), "parameter"), "shared_buffers");
  EXPECT_EQ(Text(list[0].struct_value(), "value"), "1GB");
  EXPECT_FALSE(list[0].struct_value().fields().at("is_default").bool_value());
}

// A server command naming a FIFO, a device, a kernel file or a huge file is
// answered with an error at once: such reads used to block the listener (and
// the stop) for good or grow memory without end.
TEST_F(HostCommandsTest, CommandsNamingWhatIsNoFileAreRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none.
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2 << 20 is 2097152 bytes, twice the limit of 1048576 named in the expected message. It is a
  // regular file with an ordinary name, so its size is the reason for the refusal.
  const std::string huge = dir_.WriteFile("postgresql.conf", std::string(2 << 20, '#'));
  const std::string log = dir_.WriteFile("postgresql-2024-01-15.log", "");
  const std::string link = dir_.Path("postgresql-link.log");
  // The target is a regular log file in the same directory, so it is the link itself that gets
  // refused.
  std::filesystem::create_symlink(log, link);
  const std::string analysis = "PostgreSQL log analizi başarısız: log dosyası açılamadı: open ";
  // The phrase about the unreadable file appears twice because the messages are nested; the cases
  // add the reason for each path.
  const std::string config =
      "PostgreSQL konfigürasyon dosyası okunamadı: konfigürasyon dosyası okunamadı: konfigürasyon "
      "dosyası okunamadı: ";
  struct Case {
    std::string command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"analyze_postgres_log|/proc/kmsg|1",
       analysis + "/proc/kmsg: a file of a kernel pseudo file system"},
      {"analyze_postgres_log|" + fifo + "|1", analysis + fifo + ": not a regular file"},
      {"analyze_postgres_log|/dev/zero|1", analysis + "/dev/zero: not a regular file"},
      {"analyze_postgres_log|/sys/kernel/uevent_seqnum|1",
       analysis + "/sys/kernel/uevent_seqnum: a file of a kernel pseudo file system"},
      // The log directory belongs to the database's user.
      {"analyze_postgres_log|" + link + "|1", analysis + link + ": a symbolic link"},
      {"read_postgres_config|/dev/zero", config + "open /dev/zero: not a regular file"},
      {"read_postgres_config|" + fifo, config + "open " + fifo + ": not a regular file"},
      {"read_postgres_config|/proc/kmsg",
       config + "open /proc/kmsg: a file of a kernel pseudo file system"},
      {"read_postgres_config|" + huge,
       config + "read " + huge + ": 2097152 bytes, more than the 1048576 allowed"},
  };
  // The peak is a high-water mark that does not fall, so it also catches memory that was freed
  // again before the check at the end.
  const uint64_t peak_before = platform::RealEnv().SelfMemory().peak_rss_bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    log_.emplace();
    // Run on another thread so that a command that blocks becomes a failure after five seconds
    // instead of hanging the whole test program.
    auto run = std::async(std::launch::async, [&] { Run(c.command); });
    if (run.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the command blocked";
      // A writer ends an open of the FIFO that waits for one.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // Waits for the command to finish, which must come before sink_ and log_ are read, since the
    // other thread writes to them.
    run.get();
    ExpectErrorAnswer(c.want);
  }
  // All refusals together may raise the peak by less than 32 MiB, so reading an endless device
  // into memory would be noticed.
  EXPECT_LT(platform::RealEnv().SelfMemory().peak_rss_bytes - peak_before, 32u << 20);
}

}  // namespace
}  // namespace nodewarden::engine::postgres
