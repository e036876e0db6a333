/*
 * Checks the PostgreSQL alarms from the query text and row reading up to the events sent and the
 * lines logged. The plain tests cover the building blocks: the statement, a row read into an
 * ActiveStatement, and the summary of several. The fixture tests then store an earlier alarm in a
 * context, run a check and compare what was sent. That stored record is the state that links one
 * cycle to the next, so it must be in place before the check runs. Time and dial results come from
 * the fake environment, so ten minutes of outage pass without waiting.
 */
#include "engine/postgres/alarm_checks.hpp"

#include <gtest/gtest.h>

#include "alarm/check_fixture.hpp"
#include "alarm/host_checks.hpp"
#include "support/pg_cluster.hpp"

namespace nodewarden::engine::postgres {
namespace {

using alarm::AlarmEvent;
using alarm::CheckContext;
using alarm::Printed;
using alarm::Thresholds;
using namespace std::chrono_literals;

TEST(SlowQuerySQL, KeepsEveryLineApartAndTheThreshold) {
  const std::string sql = SlowQuerySQL(5000);
  // Some lines carry a trailing SQL comment. If the line break after the autovacuum filter were
  // lost, the VACUUM filter after it would become part of the comment and silently stop applying.
  for (const char* line : {
           "SELECT pid, usename, ",
           "COALESCE(datname, '') as datname, ",
           "COALESCE(query, '') as query, ",
           "EXTRACT(EPOCH FROM pg_catalog.now() - query_start) * 1000 as duration_ms",
           "FROM pg_catalog.pg_stat_activity",
           "WHERE state = 'active'",
           "AND query NOT ILIKE '%pg_stat_activity%'",
           "AND query NOT ILIKE '%START_REPLICATION%'",
           "AND query NOT ILIKE '%START_REPLICATION SLOT%'",
           "AND query NOT ILIKE '%autovacuum: %'   -- Autovacuum sorgularını hariç tut",
           "AND query NOT ILIKE '%VACUUM %'        -- Manual VACUUM sorgularını da hariç tut",
           "AND query NOT ILIKE '%EXPLAIN%'        -- EXPLAIN sorgularını hariç tut",
           "AND query_start < pg_catalog.now() - interval '5000 milliseconds'",
       }) {
    SCOPED_TRACE(line);
    // Each on a line of its own, so the comments end where they should.
    EXPECT_NE(sql.find(std::string(line) + "\n"), std::string::npos);
  }
}

TEST(SummarizeSlowQueries, TakesTheLongestStatementsDatabase) {
  // Only a strictly longer duration replaces the current maximum, so at 9000 ms the database stays
  // "billing" although "other" ties with it. The null user of process 102 is printed as "unknown".
  SlowQuerySummary s = SummarizeSlowQueries({
      {101, "app", "sales", "SELECT pg_sleep(7)", 7000},
      {102, std::nullopt, "billing", "SELECT pg_sleep(9)", 9000},
      {103, "app", "other", "SELECT pg_sleep(9.0)", 9000},  // equal: the first wins
  });
  ASSERT_EQ(s.lines.size(), 3u);
  // Lines keep the order of the input instead of being sorted by duration, and durations have two
  // decimals.
  EXPECT_EQ(s.lines[0],
            "PID=101, User=app, DB=sales, Duration=7000.00ms, Query=SELECT pg_sleep(7)");
  EXPECT_EQ(s.lines[1],
            "PID=102, User=unknown, DB=billing, Duration=9000.00ms, Query=SELECT pg_sleep(9)");
  EXPECT_DOUBLE_EQ(s.max_duration_ms, 9000);
  EXPECT_EQ(s.max_database, "billing");
  EXPECT_TRUE(SummarizeSlowQueries({}).lines.empty());
}

TEST(ReadActiveStatement, ReadsTypedColumnsAndANullUser) {
  // The duration arrives as a number in text form and must become a double, while a null user is
  // valid and stays empty.
  db::Row row{
      {"pid", "usename", "datname", "query", "duration_ms"},
      {Value(int64_t{42}), Value(), Value("db1"), Value("SELECT 1"), Value(JsonNumber{"1234.5"})}};
  auto s = ReadActiveStatement(row);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->pid, 42);
  EXPECT_FALSE(s->user.has_value());
  EXPECT_EQ(s->database, "db1");
  EXPECT_DOUBLE_EQ(s->duration_ms, 1234.5);

  // A pid that isn't a number fails the whole row, so no statement with a made-up pid gets into an
  // alarm.
  db::Row bad{{"pid", "usename", "datname", "query", "duration_ms"},
              {Value("x"), Value("u"), Value("db1"), Value("SELECT 1"), Value(1.0)}};
  EXPECT_FALSE(ReadActiveStatement(bad).has_value());
}

// Adds a PostgreSQL configuration and the two checks to the common alarm fixture. The base SetUp
// has to run first, as the derived one builds on it.
class PostgresCheckTest : public alarm::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    cfg_.PostgreSQL.Host = "127.0.0.1";
    // Nothing listens there: a check that really connects finds no server.
    auto port = testing::FreeLoopbackPort();
    ASSERT_TRUE(port.has_value());
    cfg_.PostgreSQL.Port = std::to_string(*port);
  }

  // Must stay ahead of the two checks, whose initializers take it.
  config::AgentConfig cfg_;
  ServiceStatusCheck service_{cfg_, env_, timings_};
  SlowQueryCheck slow_queries_{cfg_};
};

TEST_F(PostgresCheckTest, ChecksRunServiceSlowQueriesThenTheHost) {
  namespace ps = alarm::ps;
  // A Windows host makes the volume check use PowerShell, while the CPU and memory figures still
  // come from the scripts run by sh. Of the three answers only the CPU figure of 95 raises an
  // alarm: memory is at 10 and the volume list is empty.
  std::shared_ptr<host::Host> windows = host::NewWindowsHost(env_, timings_);
  env_.SetOutput({"sh", "-c", alarm::kCPUScriptProc}, "95\n");
  env_.SetOutput({"sh", "-c", alarm::kMemoryScript}, "10\n");
  env_.SetOutput({"powershell", "-Command", std::string(ps::kVolumeList)}, "[]");
  auto checks = PostgresAlarmChecks(cfg_, env_, windows, timings_);
  ASSERT_EQ(checks.size(), 5u);
  // Clearing after the checks are built leaves only the calls and lines that Run produces.
  env_.ClearCalls();
  logs_.Clear();
  for (auto& check : checks) check->Run(*ctx_);

  std::vector<std::string> programs;
  // The last argument is the script itself, which tells the calls apart when the program and its
  // flag are the same.
  for (const auto& call : env_.Calls()) programs.push_back(call.argv.back());
  // Five checks make only three calls, because the service and slow-query checks run no program.
  EXPECT_EQ(programs, (std::vector<std::string>{alarm::kCPUScriptProc, alarm::kMemoryScript,
                                                std::string(ps::kVolumeList)}));
  // The server is down: the service alarm, the failed slow-query read, then
  // the CPU alarm.
  std::vector<std::string> order;
  // Only the known prefixes are collected, since the rest of a line can hold an id or an error
  // text that varies. They are kept in the order logged, which gives the order of the checks.
  for (const auto& line : logs_.Lines()) {
    for (const char* prefix : {"PostgreSQL servis FAIL! alarmı gönderildi",
                               "Uzun süren sorgular alınamadı: ", "CPU usage alarmı gönderildi"}) {
      if (line.starts_with(prefix)) order.push_back(prefix);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "PostgreSQL servis FAIL! alarmı gönderildi",
                       "Uzun süren sorgular alınamadı: ", "CPU usage alarmı gönderildi"}));
  // The slow-query check sends nothing when its read fails; it only logs.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].alarm_id(), "postgresql_service_status");
  EXPECT_EQ(Sent()[1].alarm_id(), "system_cpu_usage");
}

TEST_F(PostgresCheckTest, ServiceStatusReportsAnOutageOnceEachWay) {
  // One row is one run of the service check: the record left by an earlier cycle, the state of the
  // port now, and the event and log line that should follow.
  struct Case {
    std::string name;
    std::optional<AlarmEvent> record;
    bool up;
    std::string want_status;  // "" for none sent
    std::string want_line;    // a line that must appear ("" for none)
  };
  const std::string guard_tail = " önce raporlandı, tekrar gönderilmeyecek.";
  // An event is sent only when the state differs from the record, and with no record only an
  // outage counts. A record of the same state from 5 seconds ago hits the short guard; after a
  // minute an ongoing outage gets the "hala FAIL!" line instead. A time that can't be parsed
  // counts as outside the guard, but the recorded status still holds, so a continuing outage isn't
  // sent again.
  const std::vector<Case> cases = {
      {"no record, down", std::nullopt, false, "triggered",
       "PostgreSQL servis FAIL! alarmı gönderildi (ID: "},
      {"no record, up", std::nullopt, true, "", ""},
      {"triggered 5 s ago, down", Record(kPostgresServiceAlarm, "triggered", 5s), false, "",
       "PostgreSQL servis durumu son 5s" + guard_tail},
      {"triggered a minute ago, down", Record(kPostgresServiceAlarm, "triggered", 60s), false, "",
       "PostgreSQL servis durumu hala FAIL! Alarm zaten gönderildi "
       "(00000000-0000-4000-8000-000000000001)"},
      {"triggered 5 s ago, up", Record(kPostgresServiceAlarm, "triggered", 5s), true, "resolved",
       "PostgreSQL servis çözüldü mesajı gönderildi (ID: "},
      {"resolved 5 s ago, up", Record(kPostgresServiceAlarm, "resolved", 5s), true, "",
       "PostgreSQL servis durumu son 5s" + guard_tail},
      // The guard covers the same state only.
      {"resolved 5 s ago, down", Record(kPostgresServiceAlarm, "resolved", 5s), false, "triggered",
       ""},
      {"resolved a minute ago, up", Record(kPostgresServiceAlarm, "resolved", 60s), true, "", ""},
      {"triggered, time unparsable, down", Record(kPostgresServiceAlarm, "triggered", 0s, "x"),
       false, "",
       "PostgreSQL servis durumu hala FAIL! Alarm zaten gönderildi "
       "(00000000-0000-4000-8000-000000000001)"},
      {"triggered, time unparsable, up", Record(kPostgresServiceAlarm, "triggered", 0s, "x"), true,
       "resolved", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a context of its own, because the check stores what it sends and a leftover
    // record would change the next decision.
    CheckContext& ctx = NewContext();
    if (c.record) ctx.StoreAlarm(kPostgresServiceAlarm, *c.record);
    // The dial result alone decides whether the service counts as up, so no server is needed.
    env_.SetDialResult(c.up ? Status{} : Fail(Error::Connection("connect: connection refused")));
    logs_.Clear();
    service_.Run(ctx);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), c.want_status.empty() ? 0u : 1u);
    if (!c.want_line.empty()) {
      EXPECT_EQ(LinesStarting(c.want_line).size(), 1u) << ::testing::PrintToString(logs_.Lines());
    }
    if (c.want_status.empty()) continue;
    const auto& e = sent.back();
    EXPECT_EQ(e.status(), c.want_status);
    EXPECT_EQ(e.alarm_id(), "postgresql_service_status");
    if (c.want_status == "triggered") {
      EXPECT_EQ(e.metric_value(), "FAIL!");
      EXPECT_EQ(e.message(), "PostgreSQL service is having issues (FAIL!)");
      EXPECT_EQ(e.severity(), "critical");
    } else {
      EXPECT_EQ(e.metric_value(), "RUNNING");
      EXPECT_EQ(e.message(), "PostgreSQL service is running again (RUNNING)");
      EXPECT_EQ(e.severity(), "info");
    }
    // The event just sent must replace the stored record, as the next cycle compares against it.
    EXPECT_EQ(ctx.LookupAlarm(kPostgresServiceAlarm)->id(), e.id());
  }
}

TEST_F(PostgresCheckTest, ServiceDownForTenMinutesIsOneEventEachWay) {
  env_.SetDialResult(Fail(Error::Connection("connect: connection refused")));
  // Twenty cycles of 30 seconds make the ten minutes. The first sends the alarm and the other 19
  // find the record.
  for (int cycle = 0; cycle < 20; ++cycle) {
    service_.Run(*ctx_);
    env_.Advance(30s);
  }
  env_.SetDialResult({});
  service_.Run(*ctx_);
  // The second healthy run must stay silent, since the record now says resolved.
  service_.Run(*ctx_);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status(), "triggered");
  EXPECT_EQ(sent[1].status(), "resolved");
  // All 19 repeats log the "still failing" line with the id of the first event, so 30 seconds is
  // already outside the short guard.
  EXPECT_EQ(LinesStarting("PostgreSQL servis durumu hala FAIL! Alarm zaten gönderildi (" +
                          sent[0].id() + ")")
                .size(),
            19u);
}

TEST_F(PostgresCheckTest, SlowQueriesRepeatOnlyAfterFiveMinutes) {
  const std::vector<ActiveStatement> slow = {
      {201, "app", "sales", "SELECT pg_sleep(7)", 7000},
      {202, "app", "billing", "SELECT pg_sleep(9)", 9000},
  };
  struct Case {
    std::string name;
    std::optional<AlarmEvent> record;
    std::vector<ActiveStatement> statements;
    bool want_sent;
  };
  // The limit is inclusive: a record 60 seconds old suppresses the alarm, one exactly 300 seconds
  // old no longer does. Unlike the service check, the status of the record is ignored, and a time
  // that can't be parsed lets the alarm through.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, slow, true},
      {"none slow", std::nullopt, {}, false},
      {"sent a minute ago", Record(kPostgresSlowQueriesAlarm, "triggered", 60s), slow, false},
      {"any status counts", Record(kPostgresSlowQueriesAlarm, "resolved", 60s), slow, false},
      {"sent five minutes ago", Record(kPostgresSlowQueriesAlarm, "triggered", 300s), slow, true},
      {"time unparsable", Record(kPostgresSlowQueriesAlarm, "triggered", 0s, "?"), slow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckContext& ctx = NewContext();
    if (c.record) ctx.StoreAlarm(kPostgresSlowQueriesAlarm, *c.record);
    logs_.Clear();
    // Passing the statements in directly leaves out the database, so only the decision and the
    // message are tested.
    ReportSlowQueries(ctx, 5000, c.statements);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), c.want_sent ? 1u : 0u);
    // The suppression line is due only when a record held the alarm back; a run without slow
    // statements has none to explain.
    if (c.record && !c.want_sent) {
      EXPECT_TRUE(
          HasLine("Slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek"));
    }
    if (!c.want_sent) continue;
    const auto& e = sent.back();
    EXPECT_EQ(e.alarm_id(), "postgresql_slow_queries");
    EXPECT_EQ(e.status(), "triggered");
    EXPECT_EQ(e.severity(), "warning");
    // The metric and the database both come from the longest statement, process 202, though it is
    // second in the list.
    EXPECT_EQ(e.metric_value(), "9000.00");
    EXPECT_EQ(e.database(), "billing");
    EXPECT_EQ(e.message(),
              "Found 2 slow queries exceeding 5000ms threshold. Max duration: 9000.00ms\n"
              "PID=201, User=app, DB=sales, Duration=7000.00ms, Query=SELECT pg_sleep(7)\n"
              "PID=202, User=app, DB=billing, Duration=9000.00ms, Query=SELECT pg_sleep(9)");
    EXPECT_TRUE(HasLine("Slow query alarmı gönderildi (ID: " + e.id() + ")"));
  }
}

TEST_F(PostgresCheckTest, SlowQueriesWithoutThresholdOrServerOnlyLog) {
  SetThresholds(std::nullopt);
  slow_queries_.Run(*ctx_);
  // The last figure is the slow-query threshold in milliseconds. Zero counts as not set, so this
  // run logs the same line as the one without thresholds.
  SetThresholds(Thresholds(80, 70, 90, 0));
  slow_queries_.Run(*ctx_);
  EXPECT_EQ(LinesStarting("Slow query threshold değeri ayarlanmamış").size(), 2u);

  SetThresholds(Thresholds(80, 70, 90, 5000));
  // The fixture's configuration names a port where nothing listens.
  slow_queries_.Run(*ctx_);
  // Exactly one failed read in three runs shows that the two runs without a threshold stopped
  // before querying the server.
  EXPECT_EQ(LinesStarting("Uzun süren sorgular alınamadı: ").size(), 1u)
      << ::testing::PrintToString(logs_.Lines());
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace nodewarden::engine::postgres
