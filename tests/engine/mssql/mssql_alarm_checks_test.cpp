/*
 * Runs the SQL Server alarm checks against scripted query answers and a clock moved by hand, then
 * compares events, log lines and stored alarm records with exact texts. A test builds a check from
 * Deps(), scripts answers under a piece of the SQL text and calls Run(), which also verifies that
 * connections were closed. What a check decides depends on the record an earlier run left in the
 * context, so runs, clock steps and script changes must keep their order within a test.
 * ServiceCheckTest and FailoverCheckTest add helpers that script a whole server state.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "alarm/check_fixture.hpp"
#include "engine/mssql/alarm_checks.hpp"
#include "engine/mssql/scripted_sql.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mssql {
namespace {

using alarm::AlarmEvent;
using alarm::Thresholds;
using testing::ScriptedSql;
using testing::Table;
using namespace std::chrono_literals;

// BlockedRow returns its values in exactly this order. A column added or moved here needs the same
// change there, or values land under the wrong names.
const std::vector<std::string> kBlockingColumns = {
    "blocked_session_id",      "wait_duration_ms", "blocking_session_id",
    "resource_description",    "blocked_login",    "blocked_host",
    "blocked_program",         "blocked_db",       "blocked_statement",
    "blocked_request_seconds", "blocking_login",   "blocking_host",
    "blocking_program",        "blocking_db",      "blocking_statement"};

// Varies the fields the alarm text depends on and fixes the rest; the blocker is session 51 in
// every row. Passing Value() gives a NULL, Value("") an empty string, and the tests use both
// because each must read as "unknown".
ValueList BlockedRow(int64_t session, int64_t wait_ms, Value db, Value statement,
                     Value blocking_db = Value("sales"), Value blocking_stmt = Value("UPDATE t")) {
  return {session,
          wait_ms,
          int64_t{51},
          "KEY: 5:72057594043236352 (8194443284a0)",
          "app_user",
          "WEB01",
          "app",
          std::move(db),
          std::move(statement),
          int64_t{12},
          "batch_user",
          "JOB01",
          "etl",
          std::move(blocking_db),
          std::move(blocking_stmt)};
}

// Rows for this table are written out by hand in the tests, so each needs 18 values in this order,
// with Value() for NULL.
const std::vector<std::string> kSlowColumns = {
    "session_id",     "login_name",   "database_name",      "execution_time_ms",
    "command",        "status",       "wait_type",          "wait_time",
    "last_wait_type", "host_name",    "program_name",       "current_statement",
    "batch_text",     "cpu_time",     "total_elapsed_time", "reads",
    "writes",         "logical_reads"};

// A file that can't be opened yields an empty string, so a missing cache file shows up as a failed
// comparison. Binary mode keeps line endings as they were written.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shared base for the SQL Server tests. Checks are built once and the script is changed between
// runs, so the connector has to look at sql_ when a check runs, not when Deps() is called.
class SqlServerCheckTest : public alarm::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    cfg_.MSSQL.Host = "db01";
    cfg_.MSSQL.Port = "1433";
    cfg_.MSSQL.User = "monitor";
    cfg_.MSSQL.Pass = "p;w";
    // Files that a check writes to the temp directory land in tmp_; the service test reads
    // mssql_ha_state.txt back from there.
    env_.SetTempDir(tmp_.path());
    // The arguments are positional: the first is the CPU limit in percent (80), the fourth the
    // slow request limit in ms (5000), the seventh the blocking wait in ms (10000).
    SetThresholds(Thresholds(80, 70, 90, 5000, 100, 30, 10000));
  }
  CheckDeps Deps() { return CheckDeps{cfg_, env_, sql_.connector(), timings_}; }
  // Use this instead of calling check.Run directly, so that early returns and error paths are also
  // tested for a connection left open. EXPECT lets the rest of the test continue.
  void Run(alarm::Check& check) {
    check.Run(*ctx_);
    EXPECT_EQ(sql_.OpenConnections(), 0) << "a check left its connection open";
  }

  config::AgentConfig cfg_;
  ScriptedSql sql_;
  nodewarden::testing::TempDir tmp_;
};

TEST_F(SqlServerCheckTest, ChecksConnectWithTheMonitorLogin) {
  struct Case {
    bool windows_auth;
    std::string user, password;
  };
  // The configured user and password stay set in both rounds. With Windows authentication they
  // must still be left out of the login, hence the empty strings in the second case.
  for (const Case& c : {Case{false, "monitor", "p;w"}, Case{true, "", ""}}) {
    cfg_.MSSQL.WindowsAuth = c.windows_auth;
    cfg_.MSSQL.Instance = "INST1";
    cfg_.MSSQL.Database = "appdb";
    const Login l = MonitorLogin(cfg_.MSSQL);
    EXPECT_EQ(l.host, "db01");
    EXPECT_EQ(l.port, "1433");
    EXPECT_EQ(l.windows_auth, c.windows_auth);
    EXPECT_EQ(l.user, c.user);
    EXPECT_EQ(l.password, c.password);
    // The checks use the login's default database and no instance.
    EXPECT_EQ(l.instance, "");
    EXPECT_EQ(l.database, "");
    EXPECT_FALSE(l.trust_cert);
  }
}

TEST_F(SqlServerCheckTest, ChecksWithoutTheirThresholdOnlySaySo) {
  // Zero in the CPU, slow request and blocking positions must behave like an unset threshold. The
  // nullopt further down covers having no thresholds whatsoever.
  SetThresholds(Thresholds(0, 70, 90, 0, 100, 30, 0));
  BlockingCheck blocking(Deps());
  CpuUsageCheck cpu(Deps());
  SlowRequestCheck slow(Deps());
  Run(blocking);
  Run(cpu);
  Run(slow);
  SetThresholds(std::nullopt);
  Run(blocking);
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{"MSSQL Blocking query threshold değeri ayarlanmamış",
                                      "MSSQL CPU threshold değeri ayarlanmamış",
                                      "MSSQL Slow query threshold değeri ayarlanmamış",
                                      "MSSQL Blocking query threshold değeri ayarlanmamış"}));
  // No login at all: the threshold is tested before a connection is opened.
  EXPECT_TRUE(sql_.Logins().empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SqlServerCheckTest, OpenAndPingFailuresEndTheCheckWithItsLine) {
  DeadlockCheck deadlocks(Deps());
  sql_.FailConnect(Error::Connection("unable to open tcp connection"));
  Run(deadlocks);
  // Clears the connect failure so the second run gets as far as the ping. The two stages have
  // different log lines, and neither may lead to a query.
  sql_.FailConnect(std::nullopt);
  sql_.FailPing(Error::Connection("login failed for user 'monitor'"));
  Run(deadlocks);
  EXPECT_EQ(logs_.Lines(),
            (std::vector<std::string>{
                "[ERROR] MSSQL deadlock kontrolü için bağlantı açılamadı: unable to open tcp "
                "connection",
                "[ERROR] MSSQL sunucusuna bağlantı kurulamadı: login failed for user 'monitor'"}));
  EXPECT_TRUE(sql_.Batches().empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SqlServerCheckTest, BlockingIsReportedPerCountAndResolved) {
  BlockingCheck check(Deps());
  // 250 characters, longer than the 200 the message shows, so the expected text has 200 of them
  // followed by "...".
  const std::string long_statement(250, 'x');
  // The server orders by wait, longest first.
  sql_.OnRows("WITH BlockingTree AS",
              Table(kBlockingColumns, {BlockedRow(62, 30000, Value(), long_statement),
                                       BlockedRow(61, 12000, "sales", Value(""))}));
  Run(check);
  // The threshold is written into the SQL and the server does the filtering, so the scripted rows
  // must already be at or above 10000 ms.
  const std::string sql = sql_.Batches().at(0);
  EXPECT_NE(sql.find("AND w.wait_duration_ms >= 10000 -- Threshold değeri ile filtreleme\n"),
            std::string::npos);
  ASSERT_EQ(Sent().size(), 1u);
  const AlarmEvent& e = Sent()[0];
  EXPECT_EQ(e.alarm_id(), "mssql_blocking_queries");
  EXPECT_EQ(e.status(), "triggered");
  EXPECT_EQ(e.metric_value(), "2");
  EXPECT_EQ(e.severity(), "warning");
  // The longest wait had no database of its own: the blocker's.
  EXPECT_EQ(e.database(), "sales");
  // The wait is shown in seconds: 30000 ms becomes 30.00. The NULL database of session 62 and the
  // empty statement of session 61 both print as "unknown", although the event's database field
  // falls back to the blocker's.
  EXPECT_EQ(e.message(),
            "Found 2 blocking queries in SQL Server exceeding 10000ms threshold. Max wait time: "
            "30.00 seconds\n"
            "Blocked: SessionID=62, Login=app_user, DB=unknown, Wait=30.00s, Query=" +
                std::string(200, 'x') +
                "...\nBlocker: SessionID=51, Login=batch_user, Query=UPDATE t\n\n"
                "Blocked: SessionID=61, Login=app_user, DB=sales, Wait=12.00s, Query=unknown\n"
                "Blocker: SessionID=51, Login=batch_user, Query=UPDATE t");
  EXPECT_EQ(
      LinesStarting("MSSQL blokaj alarmı gönderildi"),
      std::vector<std::string>{"MSSQL blokaj alarmı gönderildi (ID: " + e.id() + ", 2 blokaj)"});

  // Two minutes later, the same two: nothing; a third: reported at once.
  env_.Advance(2min);
  Run(check);
  EXPECT_EQ(Sent().size(), 1u);
  // The count goes from 2 to 3, and that change is enough to send without waiting. Longer waits on
  // the same two sessions would not be.
  sql_.OnRows("WITH BlockingTree AS",
              Table(kBlockingColumns, {BlockedRow(62, 150000, "sales", "SELECT 1"),
                                       BlockedRow(61, 132000, "sales", "SELECT 2"),
                                       BlockedRow(63, 11000, "hr", "SELECT 3")}));
  Run(check);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].metric_value(), "3");
  EXPECT_TRUE(Sent()[1].message().starts_with("Found 3 blocking queries"));

  // Blocking ends: resolved once; one blocked row a minute later is new.
  sql_.OnRows("WITH BlockingTree AS", Table(kBlockingColumns));
  // The first empty result resolves the alarm with a count of 0. The second finds the record
  // already resolved and must stay silent.
  Run(check);
  Run(check);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2].status(), "resolved");
  EXPECT_EQ(Sent()[2].metric_value(), "0");
  EXPECT_EQ(Sent()[2].severity(), "info");
  EXPECT_EQ(Sent()[2].message(), "All blocking queries in SQL Server have been resolved");
  // One minute is enough after a resolved record. The slow request check differs: it waits until
  // that record is five minutes old.
  env_.Advance(1min);
  sql_.OnRows("WITH BlockingTree AS",
              Table(kBlockingColumns, {BlockedRow(70, 20000, "hr", "SELECT 4")}));
  Run(check);
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent()[3].metric_value(), "1");
  EXPECT_EQ(Sent()[3].database(), "hr");
}

TEST_F(SqlServerCheckTest, BlockingSkipsUnreadableRowsAndKeepsTheCacheOnSendFailure) {
  BlockingCheck check(Deps());
  ValueList unreadable = BlockedRow(64, 40000, "sales", "SELECT 1");
  unreadable[0] = Value();  // a NULL session id cannot be read as an integer
  sql_.OnRows("WITH BlockingTree AS",
              Table(kBlockingColumns, {unreadable, BlockedRow(61, 12000, "hr", "SELECT 2")}));
  // The refused send must leave no record behind. Otherwise the second run would see the same
  // count as already reported and the alarm would be lost.
  refuse_sends_ = 1;
  Run(check);
  EXPECT_EQ(LinesStarting("[ERROR] MSSQL blokaj satırı okunamadı: ").size(), 1u);
  EXPECT_EQ(LinesStarting("MSSQL blokaj alarmı gönderilemedi: ").size(), 1u);
  EXPECT_FALSE(ctx_->LookupAlarm(kBlockingAlarm).has_value());
  Run(check);  // the same decision again
  ASSERT_EQ(Sent().size(), 1u);
  // The unreadable row is left out of the count and of the choice of database: it had the longest
  // wait and "sales", but the event says 1 and "hr".
  EXPECT_EQ(Sent()[0].metric_value(), "1");
  EXPECT_EQ(Sent()[0].database(), "hr");

  sql_.OnError("WITH BlockingTree AS", "The SELECT permission was denied");
  Run(check);
  EXPECT_EQ(LinesStarting("[ERROR] MSSQL blokaj sorgusu çalıştırılamadı: ").size(), 1u);
}

// Statements are cut by bytes; a cut inside a character would leave text
// that the server cannot decode, and the event would never arrive.
TEST_F(SqlServerCheckTest, CutStatementsKeepWholeCharacters) {
  // The two-byte character occupies bytes 200 and 201, so a plain cut at 200 bytes would keep its
  // first half. The cut must step back to 199 bytes.
  const std::string blocked = std::string(199, 'x') + "\xC5\x9F" + std::string(60, 'y');
  sql_.OnRows("WITH BlockingTree AS",
              Table(kBlockingColumns, {BlockedRow(62, 30000, "sales", blocked)}));
  BlockingCheck blocking(Deps());
  Run(blocking);
  // The same for the 500 byte limit of slow requests: the character starts at byte 500, so 499
  // bytes remain.
  const std::string slow = std::string(499, 'q') + "\xC4\x9F" + std::string(200, 'r');
  sql_.OnRows("DATEDIFF(millisecond, r.start_time, GETDATE()) AS execution_time_ms",
              Table(kSlowColumns, {{int64_t{71}, "app", "sales", int64_t{42500}, "SELECT",
                                    "running", Value(), Value(), Value(), Value(), Value(), slow,
                                    Value(), Value(), Value(), Value(), Value(), Value()}}));
  SlowRequestCheck slow_check(Deps());
  Run(slow_check);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_NE(Sent()[0].message().find("Query=" + std::string(199, 'x') + "...\nBlocker"),
            std::string::npos)
      << Sent()[0].message();
  EXPECT_TRUE(Sent()[1].message().ends_with("Query=" + std::string(499, 'q') + "..."))
      << Sent()[1].message();
  // Protobuf string fields must hold valid UTF-8, so the round trip through the serialised form
  // covers the other text fields as well as the message.
  for (const AlarmEvent& e : Sent()) {
    AlarmEvent received;
    EXPECT_TRUE(received.ParseFromString(e.SerializeAsString())) << e.alarm_id();
  }
}

TEST_F(SqlServerCheckTest, CpuTakesTheFirstMethodThatReadsAndReportsOncePerEpisode) {
  CpuUsageCheck check(Deps());
  // Builds a one-row ring buffer answer in which just the CPU value varies. Taking a Value lets a
  // test pass NULL or an integer.
  const auto rb = [](Value cpu) {
    return Table({"record_id", "cpu_utilization", "system_idle", "event_time"},
                 {{int64_t{4711}, std::move(cpu), int64_t{5}, "2024-05-01 10:39:00"}});
  };
  // Method 1 sees a NULL: the warning, then method 2.
  sql_.OnRows("SELECT TOP 15 CAST(record AS xml)", rb(Value()));
  sql_.OnRows("100 - SystemIdle AS SqlCpuUtilization", Table({"SqlCpuUtilization"}, {{91.5}}));
  Run(check);
  EXPECT_TRUE(HasLine("[WARN] Ring buffer metodu ile MSSQL CPU kullanımı alınamadı: <nil>"));
  EXPECT_TRUE(HasLine("[DEBUG] MSSQL sunucusu CPU kullanımı: 91.50% (Performance counters)"));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].alarm_id(), "mssql_cpu_usage");
  EXPECT_EQ(Sent()[0].metric_value(), "91.50");
  EXPECT_EQ(Sent()[0].message(), "High SQL Server CPU usage detected: 91.50% (threshold: 80.00%)");
  EXPECT_EQ(Sent()[0].database(), "");

  // Still high (method 1 reads now, exactly at the threshold): once per episode.
  sql_.OnRows("SELECT TOP 15 CAST(record AS xml)", rb(int64_t{80}));
  // Still one event means two things: the alarm wasn't repeated, and 80.00 against a limit of 80
  // didn't count as back to normal, since that would have sent a "resolved".
  Run(check);
  EXPECT_EQ(Sent().size(), 1u);

  // 35 is below the limit, so the open alarm is resolved with the current reading as its value.
  sql_.OnRows("SELECT TOP 15 CAST(record AS xml)", rb(int64_t{35}));
  Run(check);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].status(), "resolved");
  EXPECT_EQ(Sent()[1].metric_value(), "35.00");
  EXPECT_EQ(Sent()[1].severity(), "info");
  EXPECT_EQ(Sent()[1].message(),
            "SQL Server CPU usage returned to normal: 35.00% (threshold: 80.00%)");
}

TEST_F(SqlServerCheckTest, CpuFallsBackToActiveRequestsThenTheWindowsCounter) {
  CpuUsageCheck check(Deps());
  // Methods 1 and 2 fail in different ways, by a query error and by a NULL, so the third has to
  // answer. Its value arrives as decimal text and must read as 12.5. That is below 80 with no
  // alarm open, so nothing is sent.
  sql_.OnError("SELECT TOP 15 CAST(record AS xml)", "VIEW SERVER STATE permission was denied");
  sql_.OnRows("100 - SystemIdle AS SqlCpuUtilization", Table({"SqlCpuUtilization"}, {{Value()}}));
  sql_.OnRows("AVG(cpu_percent) AS avg_cpu", Table({"avg_cpu"}, {{JsonNumber{"12.50"}}}));
  Run(check);
  EXPECT_TRUE(
      HasLine("[WARN] Ring buffer metodu ile MSSQL CPU kullanımı alınamadı: VIEW SERVER "
              "STATE permission was denied"));
  EXPECT_TRUE(HasLine("[WARN] Performance counters ile MSSQL CPU kullanımı alınamadı: <nil>"));
  EXPECT_TRUE(HasLine("[DEBUG] MSSQL sunucusu CPU kullanımı: 12.50% (Active queries)"));
  EXPECT_TRUE(Sent().empty());

  const std::vector<std::string> ps = {"powershell", "-Command", kProcessorCounterScript};
  // An empty result also counts as a failed method. With the first two still scripted to fail, the
  // PowerShell counter is the last source left.
  sql_.OnRows("AVG(cpu_percent) AS avg_cpu", Table({"avg_cpu"}));  // no row
  // The leading blank and the Windows line ending must be stripped before the number is read.
  env_.SetOutput(ps, " 97\r\n");
  logs_.Clear();
  Run(check);
  EXPECT_TRUE(HasLine("[DEBUG] Sistem CPU kullanımı (Windows): 97.00%"));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].metric_value(), "97.00");

  // Several processors print several numbers: no reading at all.
  env_.SetOutput(ps, "97\n12\n");
  logs_.Clear();
  Run(check);
  EXPECT_TRUE(HasLine("[ERROR] Hiçbir yöntemle MSSQL CPU kullanımı alınamadı"));
  // Having no reading must neither resolve nor repeat the open alarm, so the count stays at one.
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(SqlServerCheckTest, SlowRequestsAreSummedUpRepeatedAfterFiveMinutesAndResolved) {
  SetThresholds(Thresholds(80, 70, 90, 5000));
  SlowRequestCheck check(Deps());
  const std::string long_text(600, 'q');
  // The first row has an empty wait type, shown as "none"; its last_wait_type isn't used in its
  // place. Its current statement is empty too, so the batch text is shown, cut to 500 characters.
  // The second row is mostly NULL: names print as "unknown", counters as 0, host and program as
  // blanks.
  sql_.OnRows("DATEDIFF(millisecond, r.start_time, GETDATE()) AS execution_time_ms",
              Table(kSlowColumns,
                    {{int64_t{71}, "app", "sales", int64_t{42500}, "SELECT", "running", Value(""),
                      int64_t{0}, "CXPACKET", "WEB01", "app.exe", Value(""), long_text,
                      int64_t{9000}, int64_t{42500}, int64_t{10}, int64_t{0}, int64_t{123456}},
                     {int64_t{72}, Value(), Value(), int64_t{7000}, Value(), Value(), "LCK_M_S",
                      Value(), Value(), Value(), Value(), "UPDATE t SET a = 1", Value(), Value(),
                      Value(), Value(), Value(), Value()}}));
  Run(check);
  const std::string sql = sql_.Batches().at(0);
  // The limit is strict here (more than 5000 ms), whereas the blocking query uses >=.
  for (const char* line :
       {"AND DATEDIFF(millisecond, r.start_time, GETDATE()) > 5000\n",
        "AND r.command NOT LIKE '%BACKUP%'\n", "ORDER BY execution_time_ms DESC"}) {
    EXPECT_NE(sql.find(line), std::string::npos) << line;
  }
  ASSERT_EQ(Sent().size(), 1u);
  const AlarmEvent& e = Sent()[0];
  EXPECT_EQ(e.alarm_id(), "mssql_slow_queries");
  // The value is the longest duration in seconds (42500 ms gives 42.50), not the number of
  // requests. The database comes from that same longest request.
  EXPECT_EQ(e.metric_value(), "42.50");
  EXPECT_EQ(e.database(), "sales");
  EXPECT_EQ(e.message(),
            "Found 2 slow queries in SQL Server exceeding 5000ms threshold. Max duration: 42.50s\n"
            "SessionID=71, Login=app, DB=sales, Duration=42.50s, Status=running, Command=SELECT\n"
            "CPU=9000, Reads=10, Writes=0, LogicalReads=123456, WaitType=none\n"
            "Host=WEB01, Program=app.exe\n"
            "Query=" +
                std::string(500, 'q') +
                "...\n\n"
                "SessionID=72, Login=unknown, DB=unknown, Duration=7.00s, Status=unknown, "
                "Command=unknown\n"
                "CPU=0, Reads=0, Writes=0, LogicalReads=0, WaitType=LCK_M_S\n"
                "Host=, Program=\n"
                "Query=UPDATE t SET a = 1");
  EXPECT_EQ(LinesStarting("MSSQL slow query alarmı gönderildi"),
            std::vector<std::string>{"MSSQL slow query alarmı gönderildi (ID: " + e.id() +
                                     ", 2 yavaş sorgu)"});

  // Completed: resolved; seen again 4 minutes later: held back until the
  // resolved record is five minutes old.
  sql_.OnRows("DATEDIFF(millisecond, r.start_time, GETDATE()) AS execution_time_ms",
              Table(kSlowColumns));
  Run(check);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].status(), "resolved");
  EXPECT_EQ(Sent()[1].metric_value(), "0");
  EXPECT_EQ(Sent()[1].message(), "All slow queries in SQL Server have completed");
  sql_.OnRows("DATEDIFF(millisecond, r.start_time, GETDATE()) AS execution_time_ms",
              Table(kSlowColumns, {{int64_t{73}, "app", "hr", int64_t{6000}, "SELECT", "running",
                                    Value(), Value(), Value(), Value(), Value(), "SELECT 1",
                                    Value(), Value(), Value(), Value(), Value(), Value()}}));
  env_.Advance(4min);
  Run(check);
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(
      HasLine("MSSQL slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek"));
  // Four minutes plus one makes exactly five, and that is already enough to send again.
  env_.Advance(1min);
  Run(check);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2].database(), "hr");
}

TEST_F(SqlServerCheckTest, DeadlocksShowFiveAndCountTheRest) {
  DeadlockCheck check(Deps());
  std::vector<ValueList> rows;
  // Rows run from newest to oldest: i = 0 is stamped 10:30:07 and i = 6 is 10:24:07. The message
  // must keep that order.
  for (int i = 0; i < 7; ++i) {
    rows.push_back(
        {fmt::format("<event name=\"xml_deadlock_report\"><victim id=\"{}\"/></event>", i),
         fmt::format("2024-05-01 10:{:02}:07", 30 - i)});
  }
  ValueList unreadable = {Value(), "2024-05-01 10:00:00"};
  // The NULL graph sits between ids 1 and 2. It must be skipped without using up a number, so
  // "Deadlock #3" is still id 2, and 8 rows count as 7.
  rows.insert(rows.begin() + 2, unreadable);
  ResultSet rs = Table({"DeadlockGraph", "LocalTimeStamp"}, rows);
  // The error follows the rows, as when a connection breaks during reading. What was read up to
  // then must still be reported, with the error logged beside it.
  rs.error = Error::Connection("connection reset while reading rows");
  sql_.On("sys.fn_xe_file_target_read_file", BatchResult{rs});
  Run(check);
  EXPECT_NE(sql_.Batches().at(0).find(
                "FROM sys.fn_xe_file_target_read_file('system_health*.xel', NULL, NULL, NULL)"),
            std::string::npos);
  EXPECT_EQ(LinesStarting("[ERROR] Deadlock bilgisi okunamadı: ").size(), 1u);
  EXPECT_TRUE(
      HasLine("[ERROR] Deadlock satırları okunurken hata: connection reset while reading rows"));
  EXPECT_TRUE(HasLine("Son 1 saat içinde 7 deadlock bulundu"));
  ASSERT_EQ(Sent().size(), 1u);
  const AlarmEvent& e = Sent()[0];
  EXPECT_EQ(e.alarm_id(), "mssql_deadlocks");
  EXPECT_EQ(e.metric_value(), "7");
  EXPECT_EQ(e.severity(), "critical");
  std::string expected = "Found 7 deadlocks in SQL Server in the last hour.\n\n";
  for (int i = 0; i < 5; ++i) {
    expected += fmt::format(
        "Deadlock #{} (at 2024-05-01 10:{:02}:07):\n<event name=\"xml_deadlock_report\"><victim "
        "id=\"{}\"/></event>\n\n",
        i + 1, 30 - i, i);
  }
  // Seven deadlocks less the five shown leaves 2 hidden.
  expected += "(Fazla deadlock nedeniyle diğer 2 deadlock detayı gizlendi)";
  EXPECT_EQ(e.message(), expected);

  // The same count within 30 minutes: nothing; a lower count: a change.
  env_.Advance(10min);
  Run(check);
  EXPECT_EQ(Sent().size(), 1u);
  // The four remaining rows include the unreadable one at index 2, so the new count is 3.
  rows.resize(4);
  sql_.OnRows("sys.fn_xe_file_target_read_file", Table({"DeadlockGraph", "LocalTimeStamp"}, rows));
  Run(check);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].metric_value(), "3");
  // The same three after 30 minutes: again.
  env_.Advance(30min);
  // The 30 minutes run from the event with the count of 3, sent just before, and reaching exactly
  // 30 is enough.
  Run(check);
  EXPECT_EQ(Sent().size(), 3u);

  sql_.OnRows("sys.fn_xe_file_target_read_file", Table({"DeadlockGraph", "LocalTimeStamp"}));
  Run(check);
  EXPECT_TRUE(HasLine("Son 1 saat içinde deadlock bulunmadı"));
  EXPECT_EQ(Sent().size(), 3u);  // never resolved
}

class ServiceCheckTest : public SqlServerCheckTest {
 protected:
  // Puts the server into a running state. With a pair, the availability group query returns its
  // name and role; with nullopt it fails as on a server without that feature. Clears a connect
  // failure but not a ping failure, which a test has to reset itself.
  void Up(std::optional<std::pair<std::string, std::string>> ag) {
    sql_.FailConnect(std::nullopt);
    // The version text spans several lines. The alarm message keeps only the first, up to "(X64)".
    sql_.OnRows("SELECT @@VERSION",
                Table({""}, {{"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)\n\tSep 24 "
                              "2019 13:48:23\n\tDeveloper Edition"}}));
    sql_.OnRows("WHERE name = 'tempdb'", Table({""}, {{int64_t{1440}}}));
    if (ag) {
      sql_.OnRows("SELECT TOP 1\n        ag.name AS ag_name",
                  Table({"ag_name", "role_desc"}, {{ag->first, ag->second}}));
    } else {
      sql_.OnError("SELECT TOP 1\n        ag.name AS ag_name",
                   "Invalid object name 'sys.availability_groups'.");
    }
  }
  void Down() {
    sql_.FailConnect(Error::Connection("unable to open tcp connection with host 'db01:1433'"));
  }
};

TEST_F(ServiceCheckTest, DownIsReportedEverySixtySecondsAndResolvedWithTheRunningText) {
  ServiceStatusCheck check(Deps());
  Up(std::nullopt);
  // The first run finds no record and stores one as "initial" without sending. Later runs are
  // judged against it, so an outage before this point would be a different case.
  Run(check);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(HasLine("[DEBUG] MSSQL sunucusunda AlwaysOn yapılandırması bulunmuyor"));
  EXPECT_TRUE(HasLine("MSSQL servis durumu kaydedildi"));
  auto initial = ctx_->LookupAlarm(kServiceAlarm);
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(initial->status(), "initial");
  EXPECT_EQ(initial->metric_value(), "RUNNING");
  const std::string running =
      "SQL Server is running. Version: Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64), "
      "Uptime: 1440 minutes";
  EXPECT_EQ(initial->message(), running);

  Down();
  Run(check);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].status(), "triggered");
  // The suffix tells which kind of server is down. No group role was ever recorded here, so it is
  // STANDALONE; the next test gets ALWAYSON.
  EXPECT_EQ(Sent()[0].metric_value(), "FAIL!_STANDALONE");
  EXPECT_EQ(Sent()[0].severity(), "critical");
  EXPECT_EQ(Sent()[0].message(),
            "SQL Server service is having issues: unable to open tcp connection with host "
            "'db01:1433'");
  // 30 seconds after the alarm it is held back. The second step brings the total to 60, where it
  // is repeated.
  env_.Advance(30s);
  Run(check);
  EXPECT_EQ(Sent().size(), 1u);
  env_.Advance(30s);
  Run(check);
  EXPECT_EQ(Sent().size(), 2u);

  Up(std::nullopt);
  Run(check);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2].status(), "resolved");
  EXPECT_EQ(Sent()[2].metric_value(), "RUNNING");
  EXPECT_EQ(Sent()[2].message(), running);
  // The record is resolved now, so a server that keeps running sends nothing more.
  Run(check);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ServiceCheckTest, ALastKnownGroupRoleMarksTheOutageAndReachesTheCacheFile) {
  ServiceStatusCheck check(Deps());
  Up(std::make_pair("ag_sales", "SECONDARY"));
  Run(check);
  // The file holds role and group separated by "|". The same pair is also kept as an "info" record
  // in the context, checked below.
  EXPECT_EQ(ReadWholeFile(tmp_.Path("mssql_ha_state.txt")), "SECONDARY|ag_sales");
  EXPECT_TRUE(HasLine("[DEBUG] HA durumu dosyaya kaydedildi: SECONDARY, ag_sales"));
  auto ha = ctx_->LookupAlarm(kHaStateRecord);
  ASSERT_TRUE(ha.has_value());
  EXPECT_EQ(ha->status(), "info");
  EXPECT_EQ(ha->message(), "SQL Server AlwaysOn state cache: Role=SECONDARY, Group=ag_sales");
  EXPECT_TRUE(
      ctx_->LookupAlarm(kServiceAlarm)->message().ends_with(", AlwaysOn: SECONDARY in ag_sales"));

  // A ping failure counts as down too.
  sql_.FailPing(Error::Connection("read tcp: connection reset by peer"));
  // The connection opens but the ping fails, so no role can be queried. The one in the message
  // comes from what the first run stored.
  Run(check);
  sql_.FailPing(std::nullopt);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].metric_value(), "FAIL!_ALWAYSON");
  EXPECT_EQ(Sent()[0].message(),
            "SQL Server service is having issues: read tcp: connection reset by peer (Last known "
            "AlwaysOn state: SECONDARY)");
  EXPECT_TRUE(
      HasLine("[INFO] MSSQL servis kapalıyken son bilinen AlwaysOn durumu kullanılıyor: "
              "SECONDARY"));
}

class FailoverCheckTest : public SqlServerCheckTest {
 protected:
  // Scripts one replica row that is online and connected. Role and synchronisation health are the
  // two things the tests change.
  void Replica(const std::string& role, const std::string& sync = "HEALTHY") {
    sql_.OnRows(
        "hars.recovery_health_desc",
        Table({"ag_name", "replica_server_name", "role_desc", "operational_state_desc",
               "connected_state_desc", "synchronization_health_desc", "recovery_health_desc"},
              {{"ag_sales", "DB01", role, "ONLINE", "CONNECTED", sync, "ONLINE"}}));
  }
};

TEST_F(FailoverCheckTest, ARoleChangeIsReportedOnceAndResolvedWhenHealthy) {
  FailoverCheck check(Deps());
  Replica("SECONDARY");
  Run(check);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(HasLine("MSSQL AlwaysOn başlangıç durumu kaydedildi: SECONDARY"));
  EXPECT_EQ(ctx_->LookupAlarm(kFailoverAlarm)->message(),
            "SQL Server AlwaysOn başlangıç durumu - Grup: ag_sales, Rol: SECONDARY, Durum: ONLINE");

  // The role differs from the one in the stored initial record, and that alone makes it a
  // failover. The replica is healthy, so this run triggers while the next, seeing no further
  // change, resolves.
  Replica("PRIMARY");
  Run(check);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].alarm_id(), "mssql_failover");
  EXPECT_EQ(Sent()[0].status(), "triggered");
  EXPECT_EQ(Sent()[0].metric_value(), "PRIMARY");
  EXPECT_EQ(Sent()[0].message(),
            "SQL Server failover detected! Previous state: SECONDARY, New state: PRIMARY, Group: "
            "ag_sales, Operational: ONLINE, Connected: CONNECTED");
  Run(check);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].status(), "resolved");
  EXPECT_EQ(Sent()[1].message(),
            "SQL Server failover has completed. Current state: PRIMARY, Group: ag_sales, All "
            "health metrics normal");
  Run(check);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(FailoverCheckTest, UnhealthyReplicaIsRepeatedAfterFiveMinutesThenResolved) {
  FailoverCheck check(Deps());
  Replica("PRIMARY", "NOT_HEALTHY");
  // A first sighting is stored as the starting point even when the replica is unhealthy, so the
  // health alarm appears one run later.
  Run(check);  // the initial record only
  EXPECT_TRUE(Sent().empty());
  Run(check);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].alarm_id(), "mssql_ag_health");
  EXPECT_EQ(Sent()[0].metric_value(), "WARNING");
  EXPECT_EQ(Sent()[0].message(),
            "SQL Server AlwaysOn health issues detected! Role: PRIMARY, Group: ag_sales, "
            "Operational: ONLINE, Connected: CONNECTED, Sync Health: NOT_HEALTHY");
  // Exactly 300 seconds is still too early; the repeat needs more than five minutes, hence the
  // extra second below.
  env_.Advance(300s);
  Run(check);
  EXPECT_EQ(Sent().size(), 1u);
  env_.Advance(1s);
  Run(check);
  EXPECT_EQ(Sent().size(), 2u);
  Replica("PRIMARY");
  Run(check);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2].status(), "resolved");
  EXPECT_EQ(Sent()[2].metric_value(), "HEALTHY");
  EXPECT_EQ(Sent()[2].message(),
            "SQL Server AlwaysOn health has returned to normal. Role: PRIMARY, Group: ag_sales");
}

TEST_F(FailoverCheckTest, TheRememberedRoleComesFromTheRecordsMessageWhenItsValueIsOdd) {
  FailoverCheck check(Deps());
  struct Case {
    std::string message;
    size_t sent;
  };
  // RESOLVING isn't usable as a previous role, so the role is looked up after "Rol: " in the
  // message. PRIMARY there against SECONDARY now gives one event; without a role in the text there
  // is nothing to compare and none is sent.
  for (const Case& c : {Case{"Grup: ag_sales, Rol: PRIMARY", 1}, Case{"no role here", 0}}) {
    // The same check object serves both cases, so what it remembers must come from the context. A
    // new one keeps the first case's record and event out of the second.
    NewContext();
    AlarmEvent record = Record(kFailoverAlarm, "initial", 10s);
    record.set_metric_value("RESOLVING");
    record.set_message(c.message);
    ctx_->StoreAlarm(kFailoverAlarm, record);
    Replica("SECONDARY");
    Run(check);
    EXPECT_EQ(Sent().size(), c.sent) << c.message;
  }
}

TEST_F(FailoverCheckTest, NoGroupFeatureNoRowAndUnreadableRowsEndQuietly) {
  FailoverCheck check(Deps());
  // The four runs each end in one log line, matched by position below. A missing catalog object or
  // an empty result is normal for a server without a group and logs as INFO; an unreadable row or
  // another query error logs as ERROR.
  sql_.OnError("hars.recovery_health_desc", "Invalid object name 'sys.availability_groups'.");
  Run(check);
  sql_.OnRows("hars.recovery_health_desc", Table({"ag_name"}));
  Run(check);
  sql_.OnRows("hars.recovery_health_desc",
              Table({"ag_name", "replica_server_name", "role_desc", "operational_state_desc",
                     "connected_state_desc", "synchronization_health_desc", "recovery_health_desc"},
                    {{"ag", "DB01", "PRIMARY", "ONLINE", "CONNECTED", "HEALTHY", Value()}}));
  Run(check);
  sql_.OnError("hars.recovery_health_desc", "timeout");
  Run(check);
  const auto lines = logs_.Lines();
  // ASSERT, not EXPECT, because the lines are indexed next and a shorter list would be read out of
  // range.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[INFO] MSSQL sunucusunda AlwaysOn yapılandırması bulunmuyor");
  EXPECT_EQ(lines[1], "[INFO] MSSQL sunucusunda aktif AlwaysOn yapılandırması bulunamadı");
  EXPECT_TRUE(lines[2].starts_with("[ERROR] MSSQL AlwaysOn satırı okunamadı: "));
  EXPECT_EQ(lines[3], "[ERROR] MSSQL AlwaysOn durumu sorgulanamadı: timeout");
  // None of the four may leave a record, or a later good reading would be compared with a state
  // that was never seen.
  EXPECT_FALSE(ctx_->LookupAlarm(kFailoverAlarm).has_value());
}

TEST_F(SqlServerCheckTest, TheChecksRunInTheirOrder) {
  auto checks = SqlServerAlarmChecks(Deps(), host::NewWindowsHost(env_, timings_));
  ASSERT_EQ(checks.size(), 8u);
  // With no thresholds and no connection the checks stop early, and their log lines reveal the
  // order in which they ran.
  SetThresholds(std::nullopt);
  sql_.FailConnect(Error::Connection("down"));
  for (auto& check : checks) Run(*check);
  std::vector<std::string> lines;
  for (const auto& line : logs_.Lines()) {
    // The service check's line is left out of the comparison; its event, asserted at the end,
    // shows that it ran.
    if (!line.starts_with("MSSQL servis alarmı")) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Disk threshold değeri ayarlanmamış",
                       "[ERROR] MSSQL failover kontrolü için bağlantı açılamadı: down",
                       "MSSQL Blocking query threshold değeri ayarlanmamış",
                       "MSSQL CPU threshold değeri ayarlanmamış",
                       "MSSQL Slow query threshold değeri ayarlanmamış",
                       "[ERROR] MSSQL deadlock kontrolü için bağlantı açılamadı: down",
                       "MSSQL alarm kontrolleri yapılıyor..."}));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].alarm_id(), "mssql_service_status");
}

}  // namespace
}  // namespace nodewarden::engine::mssql
