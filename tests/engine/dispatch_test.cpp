// The command table of every platform: which row answers, in which order,
// and when nothing is sent. No gRPC here: the sink records what would be sent.
#include "reporter/dispatch.hpp"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/time_text.hpp"
#include "common/wire.hpp"
#include "engine/engine.hpp"
#include "engine/routes.hpp"
#include "host/host.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/log_text.hpp"
#include "reporter/recording_sink.hpp"

namespace nodewarden::reporter {
namespace {

using nlohmann::json;

// Sends commands through the route tables of several platforms and checks which row answers, what
// is sent back and what is logged. RouteOf swaps the handlers for recorders to test the matching
// alone, while Dispatch keeps the real ones; both go through Run, which empties the sink and hands
// the query to DispatchQuery. So sink_.sent holds the answers of the latest query only, whereas
// logs_ keeps the lines of the whole test. The last tests check the number and duration texts on
// their own.
struct Case {
  std::string name;
  std::string platform;
  std::string query_id;
  std::string command;
  // The row that answers (see RowName), or "none".
  std::string want;
};

// Rows by their place in the matching order.
std::string RowName(int order) {
  // Switching on the row constants keeps the expected names valid when rows are renumbered, as
  // long as the constants stay distinct.
  switch (order) {
    case engine::kRowSqlServerQueries:
      return "mssql_route";
    case engine::kRowMongoFreeze:
      return "mongo_freeze";
    case engine::kRowMongoStepDown:
      return "mongo_step_down";
    case engine::kRowMongoNodeStatus:
      return "mongo_node_status";
    case engine::kRowPostgresPromote:
      return "postgres_promote";
    case engine::kRowPing:
      return "ping";
    case engine::kRowListMongoLogs:
      return "list_mongo_logs";
    case engine::kRowSystemMetrics:
      return "metrics";
    case engine::kRowListPostgresLogs:
      return "list_postgres_logs";
    case engine::kRowReadPostgresConfig:
      return "read_postgres_config";
    case engine::kRowAnalyzePostgresLog:
      return "analyze_postgres_log";
    case engine::kRowAnalyzeMongoLog:
      return "analyze_mongo_log";
    case engine::kRowBeforeFallback:
      return "note";
    case engine::kRowEngineFallback:
      return "fallback";
  }
  // A row without a name here shows up as its number, for instance "row 7", so a new row fails the
  // comparison visibly.
  return "row " + std::to_string(order);
}

// GoogleTest builds a new fixture for each test, so configuration, log and sink start fresh and
// settings such as fail_sends do not carry over.
class DispatchTest : public ::testing::Test {
 protected:
  // The real command table of `platform`.
  RouteTable Table(const std::string& platform) {
    const engine::Platform kind = engine::ParsePlatform(platform);
    return engine::BuildRouteTable(kind, context_, engine::NewEngine(kind, context_));
  }

  // Runs one query through `platform`'s table with every handler replaced
  // by a recorder; returns the rows that ran, notes included.
  std::string RouteOf(const Case& r) {
    // The table is a local one built for this call, so the recorders put into it below do not
    // reach later cases or Dispatch.
    RouteTable table = Table(r.platform);
    std::vector<std::string> ran;
    for (CommandRoute& route : table) {
      // The order is copied because the loop variable is gone when the handler runs; ran is
      // captured by reference and outlives the table's use in Run.
      route.handler = [&ran, order = route.order](CommandContext&) {
        ran.push_back(RowName(order));
      };
    }
    Run(r, table);
    // No handler ran, which means that no row matched the query on this platform.
    if (ran.empty()) return "none";
    std::string out = ran.front();
    // Starts at 1 because the first name is already in the text: a note followed by the fallback
    // gives "note,fallback".
    for (size_t i = 1; i < ran.size(); ++i) out += "," + ran[i];
    return out;
  }

  // Runs one query through `platform`'s real table.
  void Dispatch(const Case& r) { Run(r, Table(r.platform)); }

  void Run(const Case& r, const RouteTable& table) {
    // Lets the tests count the answers to this query alone. The sink's fail_sends and reconnects
    // are left as they are.
    sink_.sent.clear();
    wire::Query q;
    q.set_query_id(r.query_id);
    q.set_command(r.command);
    q.set_database("qdb");
    CommandContext ctx{q, cfg_, env_, sink_};
    DispatchQuery(ctx, table);
  }

  testing::LogCapture logs_;
  config::AgentConfig cfg_;
  testing::LinkTestEnv env_;
  // Members are initialized in the order of declaration, and this one uses cfg_ and env_, so it
  // has to stay below them.
  const engine::EngineContext context_{cfg_, env_, host::NewHost(env_, Timings{}), Timings{}};
  RecordingSink sink_;
};

TEST_F(DispatchTest, RoutesEachCommandToItsRow) {
  // The expected rows show the matching rules. Ping ignores case but needs the whole text, so
  // "ping now" goes to the MongoDB fallback and " ping" on oracle gets no answer. In the same way
  // get_system_metrics takes no argument, while the list, read and analyze commands accept
  // arguments after a bar. MongoDB shell texts such as rs.freeze(1) match their own rows on mongo
  // only.
  const std::vector<Case> routes = {
      {"freeze on mongo", "mongo", "q", "rs.freeze(120)", "mongo_freeze"},
      {"freeze text on postgres is SQL", "postgres", "q", "rs.freeze(1)", "fallback"},
      {"step down", "mongo", "q", "rs.stepDown()", "mongo_step_down"},
      {"hello", "mongo", "q", "db.hello()", "mongo_node_status"},
      {"rs.status on mongo", "mongo", "q", "rs.status()", "mongo_node_status"},
      {"rs.status on postgres is SQL", "postgres", "q", "rs.status()", "fallback"},
      {"promote", "postgres", "q", "pg_ctl promote -D /data", "postgres_promote"},
      {"promote text on mongo", "mongo", "q", "pg_ctl promote", "fallback"},
      {"ping lower", "oracle", "q", "ping", "ping"},
      {"ping mixed case", "postgres", "q", "PiNg", "ping"},
      {"ping before freeze row on mssql", "mssql", "q", "PING", "ping"},
      {"leading blank is not ping", "oracle", "q", " ping", "none"},
      {"argument after ping is not ping", "mongo", "q", "ping now", "fallback"},
      {"mongo logs on postgres", "postgres", "q", "list_mongo_logs|/var/log", "list_mongo_logs"},
      {"mongo logs on mssql", "mssql", "q1", "list_mongo_logs", "list_mongo_logs"},
      {"metrics", "oracle", "q", "get_system_metrics", "metrics"},
      {"metrics with argument falls through", "oracle", "q", "get_system_metrics now", "none"},
      {"postgres logs", "mongo", "q", "list_postgres_logs", "list_postgres_logs"},
      {"config", "mssql", "q", "read_postgres_config|/etc/pg.conf", "read_postgres_config"},
      {"pg log analysis", "oracle", "q", "analyze_postgres_log|/x|10", "analyze_postgres_log"},
      {"mongo log analysis", "oracle", "q", "analyze_mongo_log|/x", "analyze_mongo_log"},
      {"SQL on postgres", "postgres", "q", "SELECT 1", "fallback"},
      {"anything on mongo", "mongo", "q", "db.version()", "fallback"},
      {"SQL on another platform", "oracle", "q", "SELECT 1", "none"},
      {"SQL on mssql without its prefix", "mssql", "q1", "SELECT 1", "none"},
      {"mssql route by id", "mssql", "mssql_top_queries", "SELECT 1", "mssql_route"},
      // The identifier wins over every keyword row.
      {"ping in the mssql route", "mssql", "mssql_x", "ping", "mssql_route"},
      {"mssql id on postgres", "postgres", "mssql_x", "SELECT 2", "fallback"},
      {"explain without the mssql id", "mssql", "q1", "MSSQL_EXPLAIN|master|SELECT 1", "none"},
      // The cache-hit-ratio note runs before the fallbacks, on every platform.
      {"cache hit ratio on postgres", "postgres", "pg_cachehitratio", "SELECT 1", "note,fallback"},
      {"cache hit ratio on mongo", "mongo", "pg_cachehitratio", "x", "note,fallback"},
      {"cache hit ratio elsewhere", "oracle", "pg_cachehitratio", "SELECT 1", "note"},
      {"cache hit ratio id with ping", "postgres", "pg_cachehitratio", "ping", "ping"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RouteOf(r), r.want);
  }
}

TEST_F(DispatchTest, SqlServerRouteSplitsExplainAndRefusesWhatIsNotBuilt) {
  // Nothing listens there: explain and best practices answer without a server.
  cfg_.MSSQL.Host = "127.0.0.1";
  cfg_.MSSQL.Port = "1";
  cfg_.MSSQL.User = "sa";
  cfg_.MSSQL.Pass = "secret";
  // Hides the outer Case inside this test. The braced lists given to Dispatch below still build
  // the outer one, because its parameter type was fixed in the fixture.
  struct Case {
    std::string name, query_id, command;
    json want;  // the whole answer, or its "status" and "message" prefix
    std::string want_log;
  };
  // The explain path reports the connection error with its prefix twice, so both copies belong to
  // the expected start of the message.
  const std::string no_server = "MSSQL bağlantısı kurulamadı: MSSQL bağlantısı kurulamadı: ";
  const std::vector<Case> cases = {
      {"explain",
       "mssql_x1",
       "MSSQL_EXPLAIN|master|SELECT 1",
       {{"status", "error"}, {"message", no_server}},
       "MSSQL explain işleniyor: Database=master, Sorgu=SELECT 1"},
      {"explain keeps later bars",
       "mssql_x",
       "MSSQL_EXPLAIN|db|SELECT a FROM t WHERE b = 'x|y'",
       {{"status", "error"}, {"message", no_server}},
       "MSSQL explain işleniyor: Database=db, Sorgu=SELECT a FROM t WHERE b = 'x|y'"},
      {"explain with one bar",
       "mssql_x",
       "MSSQL_EXPLAIN|db",
       {{"status", "error"},
        {"message", "Geçersiz MSSQL_EXPLAIN format. Doğru format: MSSQL_EXPLAIN|database|query"}},
       "Geçersiz MSSQL_EXPLAIN format: MSSQL_EXPLAIN|db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name and the wanted row stay empty because Run reads only the query id and the command,
    // and Dispatch only the platform.
    Dispatch({"", "mssql", c.query_id, c.command, ""});
    ASSERT_EQ(sink_.sent.size(), 1u);
    EXPECT_EQ(sink_.sent[0].query_result().query_id(), c.query_id);
    const json got = AnswerJson(sink_.sent[0]);
    EXPECT_EQ(got["status"], c.want["status"]);
    // Only the start of the message is compared, since the connection error's own text follows the
    // prefix.
    EXPECT_TRUE(got["message"].get<std::string>().starts_with(c.want["message"].get<std::string>()))
        << got.dump();
    // The log shows how the command was split: the first two bars separate the database from the
    // query, and later bars stay in the query. So 'x|y' arrives whole with Database=db, while a
    // command with a single bar is refused as a format error.
    EXPECT_TRUE(logs_.Has(c.want_log)) << logs_.Dump();
  }

  // Best practices: every step fails to connect, so only the labels remain.
  Dispatch({"", "mssql", "mssql_bpa", "MSSQL_BPA| db |srv", ""});
  ASSERT_EQ(sink_.sent.size(), 1u);
  json bpa = AnswerJson(sink_.sent[0]);
  EXPECT_TRUE(bpa.contains("analysis_timestamp"));
  // The timestamp differs from run to run, so its presence is checked first and it is then removed
  // to let the rest be compared exactly.
  bpa.erase("analysis_timestamp");
  // The command carried " db ", so the blanks around the database name are cut off. The status is
  // "success" even though no step could connect.
  EXPECT_EQ(bpa, (json{{"status", "success"}, {"database_name", "db"}, {"server_name", "srv"}}));
  EXPECT_TRUE(logs_.Has("MSSQL Best Practices Analysis başlatılıyor: Database=db, Server=srv"));
  // Plain SQL goes to the query processor, which reports the failed login.
  sink_.sent.clear();
  Dispatch({"", "mssql", "mssql_top_queries", "SELECT 1", ""});
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_TRUE(logs_.Has("MSSQL sorgusu tespit edildi (ID: mssql_top_queries)"));
  EXPECT_TRUE(AnswerJson(sink_.sent[0])["message"].get<std::string>().starts_with(
      "MSSQL bağlantısı kurulamadı: "));
}

TEST_F(DispatchTest, AnswersOnTheWireAndTheLogLines) {
  // 7 + 200 = 207 characters, well over the 100 that the log line keeps before its "...".
  const std::string long_sql = "SELECT " + std::string(200, 'x');
  Dispatch({"", "oracle", "pg_cachehitratio", long_sql, ""});
  EXPECT_TRUE(
      logs_.Has("Yeni sorgu geldi: " + long_sql.substr(0, 100) + "... (ID: pg_cachehitratio)"));
  EXPECT_TRUE(logs_.Has("pg_cachehitratio sorgusu tespit edildi, boyut sınırlaması uygulanıyor"));
  EXPECT_TRUE(sink_.sent.empty());  // no engine answers on that platform

  // The sink was empty after the previous query, so the one answer counted below can only come
  // from this ping.
  Dispatch({"", "oracle", "q", "ping", ""});
  EXPECT_TRUE(logs_.Has("Yeni sorgu geldi: ping (ID: q)"));
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(AnswerJson(sink_.sent[0]), (json{{"status", "success"}, {"message", "pong"}}));
  EXPECT_TRUE(logs_.Has("Sorgu cevabı başarıyla gönderildi"));
  // The boundary case: a text of exactly 100 characters stays whole and gets no dots.
  EXPECT_EQ(ShortenForLog(std::string(100, 'a')), std::string(100, 'a'));

  Dispatch({"", "mssql", "m", "get_system_metrics", ""});
  ASSERT_EQ(sink_.sent.size(), 1u);
  const json metrics = AnswerJson(sink_.sent[0]);
  // Pins the number of metrics in the answer, so adding or dropping a field has to be matched
  // here.
  EXPECT_EQ(metrics.size(), 13u) << metrics.dump();
  EXPECT_GE(metrics["cpu_cores"].get<double>(), 1);
}

TEST_F(DispatchTest, SqlWithoutTheListenersHandleIsAnErrorNotASuccess) {
  // SQL on PostgreSQL without the listener's handle: an error answer, no
  // success line.
  const int successes = logs_.Count("Sorgu cevabı başarıyla gönderildi");
  Dispatch({"", "postgres", "f2", "SELECT 1", ""});
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(AnswerJson(sink_.sent[0])["status"], "error");
  // Compares counts instead of looking for the line, so only what this dispatch added matters,
  // whatever was logged before.
  EXPECT_EQ(logs_.Count("Sorgu cevabı başarıyla gönderildi"), successes);
}

TEST_F(DispatchTest, SendQueryResultLogsEncodingAndSendFailuresWithoutSending) {
  // A time value has no place in the answer's Struct, so encoding fails and the method returns
  // before it reaches the sink.
  ValueMap with_time{{"at", TimeValue{}}};
  sendQueryResult(sink_, "t1", with_time);
  EXPECT_TRUE(sink_.sent.empty());
  EXPECT_TRUE(logs_.HasPrefix("Struct'a dönüştürme hatası: invalid type: "));

  // This map encodes without trouble, so the failure now comes from the send itself and is logged
  // as "EOF".
  sink_.fail_sends = true;
  sendQueryResult(sink_, "t2", ValueMap{{"status", "success"}});
  EXPECT_TRUE(logs_.Has("Sorgu cevabı gönderilemedi: EOF"));
  // The log still holds the lines of both calls, so this covers the encoding failure as well as
  // the send failure.
  EXPECT_FALSE(logs_.Has("Sorgu cevabı başarıyla gönderildi"));
  EXPECT_EQ(sink_.reconnects, 0);  // answers are never retried here
}

TEST_F(DispatchTest, FailedMetricsQueryAnswerReconnects) {
  // Unlike sendQueryResult in the test above, the metrics command asks for one reconnect when its
  // answer cannot be sent, and it logs the failure in its own words.
  sink_.fail_sends = true;
  Dispatch({"", "oracle", "m", "get_system_metrics", ""});
  EXPECT_EQ(sink_.reconnects, 1);
  EXPECT_TRUE(logs_.Has("Sistem metrikleri sorgusu yanıtı gönderilemedi: EOF"));
}

TEST(LogText, NumbersInTheirNaturalForm) {
  struct Case {
    double in;
    std::string want;
  };
  // Large and small values switch to an exponent of at least two digits: 123456 stays plain but
  // 1234567 becomes 1.234567e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. Whole numbers
  // get no decimal point, and 1.0 / 3 gets the 16 digits needed to read the same double back.
  const std::vector<Case> cases = {
      {0, "0"},
      {30, "30"},
      {4.5, "4.5"},
      {6.75, "6.75"},
      {10.125, "10.125"},
      {0.02, "0.02"},
      {0.0675, "0.0675"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(NumberText(c.in), c.want);
  }
}

TEST(LogText, DurationsAsLogLinesShowThem) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds in;
    std::string want;
  };
  // Below one second the unit is ms; from there it is seconds, with a fraction only where needed,
  // so 4500 ms gives 4.5s. Once a larger unit appears, the smaller ones follow even when they are
  // zero: 90000 ms is 60 s + 30 s, so 1m30s, and 3600000 ms gives 1h0m0s.
  const std::vector<Case> cases = {
      {milliseconds(0), "0s"},        {milliseconds(500), "500ms"},
      {milliseconds(30000), "30s"},   {milliseconds(4500), "4.5s"},
      {milliseconds(90000), "1m30s"}, {milliseconds(3600000), "1h0m0s"},
      {milliseconds(150), "150ms"},   {milliseconds(1250), "1.25s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.in), c.want);
  }
}

}  // namespace
}  // namespace nodewarden::reporter
