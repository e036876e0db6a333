// Explain, best practices and the alarm checks through the real ODBC driver
// against our TDS test server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alarm/check_fixture.hpp"
#include "engine/mssql/alarm_checks.hpp"
#include "engine/mssql/best_practices.hpp"
#include "engine/mssql/explain.hpp"
#include "engine/mssql/odbc_session.hpp"
#include "support/tds_test_server.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mssql {
namespace {

using nodewarden::testing::TdsBinary;
using nodewarden::testing::TdsCell;
using nodewarden::testing::TdsColumn;
using nodewarden::testing::TdsDateTime;
using nodewarden::testing::TdsReply;
using nodewarden::testing::TdsResultSet;
using nodewarden::testing::TdsServerError;
using nodewarden::testing::TdsTestServer;
using nodewarden::testing::TdsType;
using namespace std::chrono_literals;

constexpr TdsType kText = TdsType::kNVarChar;

// Cells are matched to columns by position, so each row needs its values in column order and of
// the column's type.
TdsResultSet Set(std::vector<TdsColumn> columns, std::vector<std::vector<TdsCell>> rows) {
  return TdsResultSet{std::move(columns), std::move(rows)};
}

// Leaves the last field of the timestamp at 0; the tests work with whole seconds.
TdsDateTime At(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return TdsDateTime{y, mo, d, h, mi, s, 0};
}

// Written as escaped XML, with &gt; for the greater-than sign. The tests compare the whole string,
// so the plan has to pass through the XML column and the driver unchanged.
const std::string kPlan =
    R"(<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" )"
    R"(Version="1.564" Build="16.0.1000.6"><BatchSequence><Batch><Statements>)"
    R"(<StmtSimple StatementText="SELECT * FROM Orders WHERE Id &gt; 5" StatementId="1"/>)"
    R"(</Statements></Batch></BatchSequence></ShowPlanXML>)";

// Built from the running server, because its port is known only once it listens.
Login LoginFor(const TdsTestServer& server) {
  Login l;
  l.host = "127.0.0.1";
  l.port = std::to_string(server.port());
  l.user = "sa";
  l.password = "Secret-1";
  l.database = "master";
  return l;
}

// Runs the explain code against a server of its own for each test: the test scripts the answers,
// calls Explain, and then checks both the returned map and the batches the server received.
class WireExplainTest : public ::testing::Test {
 protected:
  ValueMap Explain(const std::string& query) {
    // The timeout bounds a statement that gets no answer, so a missing script cannot hold the test
    // for long.
    return processExplainMSSQLQuery(OdbcConnector({.query_timeout = 10s}), LoginFor(server_), query,
                                    "master");
  }
  // Returns the whole batches that contain `part`, in the server's order, so a test can count the
  // calls as well as read their text.
  std::vector<std::string> BatchesContaining(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& b : server_.Batches()) {
      if (b.find(part) != std::string::npos) out.push_back(b);
    }
    return out;
  }
  engine::postgres::LogCapture logs_;
  TdsTestServer server_;
};

TEST_F(WireExplainTest, TheActualPlanComesAsTheSecondResultSet) {
  // With STATISTICS XML on, the rows of the statement come first and the plan follows as a result
  // set of its own. The first set has two rows and a NULL, which the reader must step over to get
  // to the plan.
  server_.OnMatch(
      "SET STATISTICS XML ON",
      TdsReply{.result_sets = {
                   Set({{"Id", TdsType::kInt}, {"Total", TdsType::kFloat}},
                       {{int64_t{6}, 10.5}, {int64_t{7}, nullptr}}),
                   Set({{"Microsoft SQL Server 2005 XML Showplan", TdsType::kXml}}, {{kPlan}})}});
  const ValueMap m = Explain("SELECT * FROM Orders WHERE Id > 5");
  EXPECT_EQ(m.at("status"), Value("success"));
  EXPECT_EQ(m.at("plan"), Value(kPlan));
  // The key is present for placeholders, so its absence marks a plan that came from the server.
  EXPECT_FALSE(m.contains("estimated"));
  // A plan was found on the first attempt, so the plan cache must not be asked; that would run the
  // statement a second time.
  EXPECT_TRUE(BatchesContaining("sp_executesql").empty());
}

TEST_F(WireExplainTest, ARejectedStatementGetsThePlaceholder) {
  // The server refuses the statement itself, so there is neither a result set nor a plan to read.
  server_.OnMatch(
      "SET STATISTICS XML ON",
      TdsReply{.error = TdsServerError{.number = 208, .text = "Invalid object name 'Orders'."}});
  const ValueMap m = Explain("SELECT * FROM Orders WHERE Id > 5");
  // A placeholder plan is built from the query text: the statement is escaped for use in an XML
  // attribute, and the table name is taken from its FROM clause.
  EXPECT_EQ(m.at("estimated"), Value(true));
  EXPECT_NE(m.at("plan").as<std::string>().find(
                R"(StatementText="SELECT * FROM Orders WHERE Id &gt; 5")"),
            std::string::npos);
  EXPECT_NE(m.at("plan").as<std::string>().find(R"(Table="[Orders]")"), std::string::npos);
  // The rejection is logged once, even though the caller gets a plan.
  EXPECT_EQ(logs_.Starting("[ERROR] STATISTICS XML sorgusu çalıştırılırken hata: ").size(), 1u);
}

TEST_F(WireExplainTest, ThePlanCacheRunIsRolledBackOnTheServer) {
  // No plan with the statement: the cache is asked, in a transaction that
  // is rolled back, with the statement's quotes intact.
  server_.OnMatch("SET STATISTICS XML ON",
                  TdsReply{.result_sets = {Set({{"n", TdsType::kInt}}, {{int64_t{1}}})}});
  // Here too the statement's own rows come before the plan, so the reader has to go on to the
  // second result set.
  server_.OnMatch("sp_executesql",
                  TdsReply{.result_sets = {Set({{"n", TdsType::kInt}}, {{int64_t{1}}}),
                                           Set({{"query_plan", TdsType::kXml}}, {{kPlan}})}});
  // A data change, because the cache batch really executes the statement and the rollback is what
  // undoes it. The doubled quote inside the literal tests the quoting.
  const std::string query = "UPDATE Orders SET Note = 'it''s' WHERE Id = 5";
  const ValueMap m = Explain(query);
  EXPECT_EQ(m.at("plan"), Value(kPlan));
  const auto cache = BatchesContaining("sp_executesql");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0], PlanCacheBatch(query));
  // Each quote is doubled once more inside the N'...' literal: the single quotes around the text
  // become two, and the pair in the middle becomes four.
  EXPECT_NE(cache[0].find("N'UPDATE Orders SET Note = ''it''''s'' WHERE Id = 5'"),
            std::string::npos);
  // The position of the EXEC is the reference point: the transaction has to open before it and be
  // rolled back after it.
  const size_t exec = cache[0].find("EXEC sp_executesql @query;");
  EXPECT_LT(cache[0].find("BEGIN TRANSACTION;"), exec);
  EXPECT_GT(cache[0].find("ROLLBACK TRANSACTION;"), exec);

  // The cache has nothing either: the placeholder.
  server_.OnMatch("sp_executesql", TdsReply{.result_sets = {Set({{"query_plan", kText}}, {})}});
  // The second call goes through both steps again, and the new answer has a plan column but no
  // row.
  EXPECT_EQ(Explain(query).at("estimated"), Value(true));
}

// Collects everything from one server and checks the flattened answer, so it covers both the
// conversion of the column types and the building of the key names.
TEST(WireBestPractices, ReadsTypedRowsFromTheServer) {
  TdsTestServer server;
  // The scripts are patterns, which is why the parentheses of SERVERPROPERTY are escaped. The two
  // columns have no name, so their values have to be read by position.
  server.OnMatch(R"(SELECT @@VERSION, SERVERPROPERTY\('Edition'\))",
                 TdsReply{.result_sets = {Set({{"", kText}, {"", kText}},
                                              {{"Microsoft SQL Server 2022 (RTM) - 16.0.1000.6",
                                                "Enterprise Edition"}})}});
  // One user database. The bit columns are scripted as the integers 0 and 1 and have to come out
  // as booleans.
  server.OnMatch(
      R"(FROM sys\.databases\s+WHERE database_id > 4)",
      TdsReply{.result_sets = {
                   Set({{"name", kText},
                        {"state_desc", kText},
                        {"recovery_model_desc", kText},
                        {"compatibility_level", TdsType::kInt},
                        {"collation_name", kText},
                        {"create_date", TdsType::kDateTime2},
                        {"is_auto_shrink_on", TdsType::kBit},
                        {"is_auto_create_stats_on", TdsType::kBit},
                        {"is_auto_update_stats_on", TdsType::kBit},
                        {"is_read_only", TdsType::kBit},
                        {"is_published", TdsType::kBit},
                        {"is_subscribed", TdsType::kBit}},
                       {{"sales", "ONLINE", "FULL", int64_t{160}, "SQL_Latin1_General_CP1_CI_AS",
                         At(2024, 1, 15, 9, 30, 0), int64_t{0}, int64_t{1}, int64_t{1}, int64_t{0},
                         int64_t{0}, int64_t{0}}})}});
  // An error on this query must not end the collection: the HADR flag scripted next is still
  // expected in the answer.
  server.OnMatch("sys.availability_groups",
                 TdsReply{.error = TdsServerError{.number = 208,
                                                  .text = "Invalid object name "
                                                          "'sys.availability_groups'."}});
  server.OnMatch("IsHadrEnabled",
                 TdsReply{.result_sets = {Set({{"", TdsType::kInt}}, {{int64_t{0}}})}});
  server.OnMatch("Buffer Manager",
                 TdsReply{.result_sets = {Set({{"hit_ratio", TdsType::kFloat},
                                               {"page_life_expectancy", TdsType::kBigInt}},
                                              {{0.9987, int64_t{299}}})}});
  // A job whose run date and time are both 0. The status is taken from run_status alone, where 0
  // stands for failed, so the job is expected to be listed and counted as failed.
  server.OnMatch("msdb.dbo.sysjobs",
                 TdsReply{.result_sets = {Set({{"name", kText},
                                               {"enabled", TdsType::kBit},
                                               {"date_created", TdsType::kDateTime2},
                                               {"date_modified", TdsType::kDateTime2},
                                               {"last_run_date", TdsType::kInt},
                                               {"last_run_time", TdsType::kInt},
                                               {"run_status", TdsType::kInt},
                                               {"last_run_duration", TdsType::kInt},
                                               {"last_run_message", kText}},
                                              {{"Never ran", int64_t{1}, At(2024, 4, 1, 0, 0, 0),
                                                At(2024, 4, 1, 0, 0, 0), int64_t{0}, int64_t{0},
                                                int64_t{0}, int64_t{0}, ""}})}});
  engine::postgres::LogCapture logs;
  // Turns the nested result into flat keys joined by underscores. The database row above becomes
  // Databases_sales_create_date, and the first job becomes sql_agent_jobs_jobs_0 under
  // SystemMetrics.
  ValueMap flat = EncodeBestPracticesAnswer(
      BestPracticesCollector(OdbcConnector({.query_timeout = 10s}), LoginFor(server)).CollectAll(),
      "", "SQL01", "2024-05-01T13:45:00+03:00");
  EXPECT_EQ(flat.at("SqlServerEdition"), Value("Enterprise Edition"));
  // The datetime2 value of 09:30:00 comes out as ISO 8601 text with a Z.
  EXPECT_EQ(flat.at("Databases_sales_create_date"), Value("2024-01-15T09:30:00Z"));
  EXPECT_EQ(flat.at("Databases_sales_is_auto_create_stats_on"), Value(true));
  EXPECT_EQ(flat.at("HighAvailabilityStatus_is_hadr_enabled"), Value(false));
  // Follows from the 299 scripted for page_life_expectancy, not from the hit ratio in the same
  // row.
  EXPECT_EQ(flat.at("SystemMetrics_buffer_cache_page_life_expectancy_status"), Value("Poor"));
  EXPECT_EQ(flat.at("SystemMetrics_sql_agent_jobs_jobs_0_last_run_status"), Value("Failed"));
  // A number in the answer is compared as a double, hence 1.0 and not 1.
  EXPECT_EQ(flat.at("SystemMetrics_sql_agent_jobs_failed_count"), Value(1.0));
  EXPECT_EQ(flat.at("server_name"), Value("SQL01"));
  EXPECT_FALSE(flat.contains("database_name"));
  // Counts the connections of the whole collection. Splitting or merging the collector's sessions
  // changes this number.
  EXPECT_EQ(server.Logins().size(), 6u);
}

// Runs single checks directly on ctx_, without the monitor, so one call of Run stands for one
// cycle. The alarms sent are collected by the base fixture and read through Sent().
class WireCheckTest : public alarm::CheckTest {
 protected:
  void SetUp() override {
    // Comes first, so that the settings below are laid over those of the base fixture.
    CheckTest::SetUp();
    cfg_.MSSQL.Host = "127.0.0.1";
    cfg_.MSSQL.Port = std::to_string(server_.port());
    cfg_.MSSQL.User = "sa";
    cfg_.MSSQL.Pass = "Secret-1";
    // A scratch directory per test keeps files written by the checks, such as the remembered HA
    // state, from reaching other tests.
    env_.SetTempDir(tmp_.path());
    // The last value, 10000, is the one the blocking test looks for in the query text.
    SetThresholds(alarm::Thresholds(80, 70, 90, 5000, 100, 30, 10000));
  }
  // Builds the dependencies anew for each check. Change cfg_ before calling it, as the host and
  // port tests do.
  CheckDeps Deps() {
    return CheckDeps{cfg_, env_, OdbcConnector({.query_timeout = 10s}), timings_};
  }

  config::AgentConfig cfg_;
  TdsTestServer server_;
  nodewarden::testing::TempDir tmp_;
};

TEST_F(WireCheckTest, BlockingRowsFromTheServer) {
  std::vector<TdsColumn> columns;
  for (const char* name :
       {"blocked_session_id", "wait_duration_ms", "blocking_session_id", "resource_description",
        "blocked_login", "blocked_host", "blocked_program", "blocked_db", "blocked_statement",
        "blocked_request_seconds", "blocking_login", "blocking_host", "blocking_program",
        "blocking_db", "blocking_statement"}) {
    columns.push_back({name, kText});
  }
  // The columns start out as text; these four hold int64_t cells and must be declared as numbers
  // to match the rows below.
  for (int i : {0, 1, 2, 9}) columns[i].type = TdsType::kBigInt;
  // Only the session, the wait and the blocked database vary. A null `db` becomes an SQL NULL.
  auto row = [](int64_t session, int64_t wait, TdsCell db) -> std::vector<TdsCell> {
    return {session,
            wait,
            int64_t{51},
            "KEY: 5:72057594043236352",
            "app",
            "WEB01",
            "app",
            db,
            "SELECT * FROM Orders WITH (UPDLOCK)",
            int64_t{30},
            "etl",
            "JOB1",
            "sqlcmd",
            "sales",
            "UPDATE Orders SET a = 1"};
  };
  // The longest wait comes first with a NULL database, so the row that leads the message is also
  // the one with the missing value.
  server_.OnMatch(
      "WITH BlockingTree AS",
      TdsReply{.result_sets = {Set(columns, {row(62, 30000, nullptr), row(61, 12000, "hr")})}});
  BlockingCheck(Deps()).Run(*ctx_);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].metric_value(), "2");
  // Taken from the blocking side, which is sales in both rows. The blocked databases are NULL and
  // hr.
  EXPECT_EQ(Sent()[0].database(), "sales");
  // Row order is kept, 30000 ms is shown as 30.00 seconds, and the NULL database reads as unknown.
  EXPECT_NE(Sent()[0].message().find("Max wait time: 30.00 seconds\nBlocked: SessionID=62, "
                                     "Login=app, DB=unknown, Wait=30.00s"),
            std::string::npos);
  // The server returns its rows without filtering, so the text of the batch is what shows that the
  // threshold is part of the query.
  bool threshold_sent = false;
  for (const auto& b : server_.Batches()) {
    threshold_sent |= b.find("w.wait_duration_ms >= 10000") != std::string::npos;
  }
  EXPECT_TRUE(threshold_sent);
}

TEST_F(WireCheckTest, CpuFromTheRingBufferThenDeadlockGraphs) {
  // A single sample of 93 percent, above the CPU threshold of 80, is enough to raise the alarm.
  server_.OnMatch("SELECT TOP 15 CAST",
                  TdsReply{.result_sets = {Set({{"record_id", TdsType::kInt},
                                                {"cpu_utilization", TdsType::kInt},
                                                {"system_idle", TdsType::kInt},
                                                {"event_time", TdsType::kDateTime2}},
                                               {{int64_t{4711}, int64_t{93}, int64_t{2},
                                                 At(2024, 5, 1, 10, 39, 0)}})}});
  CpuUsageCheck(Deps()).Run(*ctx_);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].metric_value(), "93.00");

  // The deadlock sits inside an event wrapper. The message is expected to carry this text
  // unchanged, wrapper included.
  const std::string graph =
      R"(<event name="xml_deadlock_report" package="sqlserver"><data name="xml_report"><value>)"
      R"(<deadlock><victim-list><victimProcess id="process1"/></victim-list></deadlock>)"
      R"(</value></data></event>)";
  server_.OnMatch(
      "xml_deadlock_report",
      TdsReply{.result_sets = {
                   Set({{"DeadlockGraph", TdsType::kXml}, {"LocalTimeStamp", TdsType::kDateTime2}},
                       {{graph, At(2024, 5, 1, 10, 12, 5)}, {graph, At(2024, 5, 1, 10, 2, 44)}})}});
  DeadlockCheck(Deps()).Run(*ctx_);
  // Sent() keeps growing over the test: index 0 is still the CPU alarm, and the deadlock alarm is
  // index 1.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].metric_value(), "2");
  // The graphs are numbered in the order of the rows, here newest first, each with the timestamp
  // of its own row.
  EXPECT_EQ(Sent()[1].message(),
            "Found 2 deadlocks in SQL Server in the last hour.\n\nDeadlock #1 (at 2024-05-01 "
            "10:12:05):\n" +
                graph + "\n\nDeadlock #2 (at 2024-05-01 10:02:44):\n" + graph);
}

// The default configuration leaves the host empty: the checks watch the
// local instance, as the probe does, instead of reporting it down.
TEST_F(WireCheckTest, AnEmptyHostIsTheLocalInstance) {
  cfg_.MSSQL.Host = "";
  server_.OnMatch("SELECT @@VERSION",
                  TdsReply{.result_sets = {Set({{"", kText}}, {{"Microsoft SQL Server 2022"}})}});
  ServiceStatusCheck(Deps()).Run(*ctx_);
  // The message after << is evaluated only when the expectation fails, that is when there is an
  // element 0 to read.
  EXPECT_TRUE(Sent().empty()) << Sent()[0].message();
  // A first healthy result is stored as the starting point for later comparisons and is not sent.
  auto record = ctx_->LookupAlarm(kServiceAlarm);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status(), "initial");
  EXPECT_EQ(record->metric_value(), "RUNNING");
  // Shows that the connection reached this test server, through the port that SetUp put into the
  // configuration.
  ASSERT_EQ(server_.Logins().size(), 1u);
}

// An empty port is the standard one, as for the probe, not a refused
// connection reported as an outage.
TEST_F(WireCheckTest, AnEmptyPortIsTheStandardOne) {
  // Declared outside the try block so that the server outlives it.
  std::unique_ptr<TdsTestServer> standard;
  try {
    // The standard port is fixed and may be in use, by a real SQL Server for example. The
    // constructor then throws, and the test is skipped instead of failing.
    standard = std::make_unique<TdsTestServer>(TdsTestServer::Options{.port = 1433});
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 1433 is taken on this machine";
  }
  cfg_.MSSQL.Port = "";
  // Scripted on the server at 1433. The fixture's own server is listening on a different port and
  // has no answer for this query.
  standard->OnMatch("SELECT @@VERSION",
                    TdsReply{.result_sets = {Set({{"", kText}}, {{"Microsoft SQL Server 2022"}})}});
  ServiceStatusCheck(Deps()).Run(*ctx_);
  EXPECT_TRUE(Sent().empty()) << Sent()[0].message();
  // The login arrived at the standard port, so the check did not use the port of server_.
  EXPECT_EQ(standard->Logins().size(), 1u);
}

TEST_F(WireCheckTest, LongRequestsAndTheServiceState) {
  std::vector<TdsColumn> columns;
  for (const char* name : {"session_id", "login_name", "database_name", "execution_time_ms",
                           "command", "status", "wait_type", "wait_time", "last_wait_type",
                           "host_name", "program_name", "current_statement", "batch_text",
                           "cpu_time", "total_elapsed_time", "reads", "writes", "logical_reads"}) {
    columns.push_back({name, kText});
  }
  // Positions of the int64_t cells. wait_time, at index 7, is a number as well but arrives as
  // NULL.
  for (int i : {0, 3, 7, 13, 14, 15, 16, 17}) columns[i].type = TdsType::kBigInt;
  server_.OnMatch(
      "AS execution_time_ms",
      TdsReply{.result_sets = {Set(
                   columns,
                   {{int64_t{71}, "app", "sales", int64_t{42500}, "SELECT", "running", nullptr,
                     nullptr, "CXPACKET", "WEB01", "app.exe", "SELECT * FROM big", nullptr,
                     int64_t{9000}, int64_t{42500}, int64_t{10}, int64_t{0}, int64_t{123456}}})}});
  SlowRequestCheck(Deps()).Run(*ctx_);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].metric_value(), "42.50");
  // wait_type is NULL and reads as none; the CXPACKET in last_wait_type is not used in its place.
  EXPECT_NE(Sent()[0].message().find("CPU=9000, Reads=10, Writes=0, LogicalReads=123456, "
                                     "WaitType=none"),
            std::string::npos);

  server_.OnMatch(
      "SELECT @@VERSION",
      TdsReply{
          .result_sets = {Set({{"", kText}}, {{"Microsoft SQL Server 2022 (RTM)\n\tCopyright"}})}});
  server_.OnMatch("name = 'tempdb'",
                  TdsReply{.result_sets = {Set({{"", TdsType::kInt}}, {{int64_t{95}}})}});
  server_.OnMatch("SELECT TOP 1\\s+ag.name",
                  TdsReply{.result_sets = {Set({{"ag_name", kText}, {"role_desc", kText}},
                                               {{"ag_sales", "PRIMARY"}})}});
  // One object serves both runs: the first learns the role PRIMARY, the second needs it once the
  // server is gone.
  ServiceStatusCheck service(Deps());
  service.Run(*ctx_);
  auto record = ctx_->LookupAlarm(kServiceAlarm);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->message(),
            "SQL Server is running. Version: Microsoft SQL Server 2022 (RTM), Uptime: 95 "
            "minutes, AlwaysOn: PRIMARY in ag_sales");
  // From here on the check cannot connect, so what it reports about the group has to come from the
  // first run.
  server_.Stop();
  service.Run(*ctx_);
  // The slow request alarm and the outage. The healthy first run of the service check added
  // nothing.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].metric_value(), "FAIL!_ALWAYSON");
  EXPECT_TRUE(Sent()[1].message().ends_with(" (Last known AlwaysOn state: PRIMARY)"));
}

}  // namespace
}  // namespace nodewarden::engine::mssql
