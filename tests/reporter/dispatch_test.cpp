// The routing of one query: which component answers, in which order, and
// when nothing is sent. No gRPC here: the sink records what would be sent.
#include "reporter/dispatch.hpp"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reporter/link_test_support.hpp"
#include "reporter/log_text.hpp"
#include "reporter/recording_sink.hpp"

namespace nodewarden::reporter {
namespace {

using nlohmann::json;

// Turns the packed answer into JSON so tests can compare it by key and value, whatever the field
// order: the payload is unpacked as a protobuf Struct, printed as JSON text and parsed again.
json AnswerJson(const agent::AgentMessage& m) {
  google::protobuf::Struct s;
  // UnpackTo fails when the payload is not a Struct. The marker object matches no expected answer,
  // so Dispatch reports it as unrecognised and the row fails with a readable text.
  if (!m.query_result().result().UnpackTo(&s)) return json{{"undecodable", true}};
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(s, &text);
  return json::parse(text);
}

// One table row: the query's inputs and the one string Dispatch must return for them. The name
// only labels failures.
struct Route {
  std::string name;
  std::string platform;
  std::string query_id;
  std::string command;
  // What answers: "pong", "none", a handler slot name, "sql:<db>|<text>",
  // "mssql_sql:<db>|<text>", "explain:<db>|<query>", "format_error", "metrics".
  std::string want;
};

// Runs a query through DispatchQuery with recorders in place of the real components, then reduces
// what happened to one string. GoogleTest builds a new fixture for each test, but one test may
// call Dispatch many times.
class DispatchTest : public ::testing::Test {
 protected:
  // Runs one query with every slot and processor recording its use.
  std::string Dispatch(const Route& r) {
    // Both records must start empty, or the answer of the previous row would be read as this
    // one's. The captured logs and sink_.reconnects are not reset here.
    sink_.sent.clear();
    used_.clear();
    agent::Query q;
    q.set_query_id(r.query_id);
    q.set_command(r.command);
    // A fixed database name lets the expected text prove which database was passed on:
    // "sql:qdb|..." comes from the query, while "explain:master|..." comes from the command text.
    q.set_database("qdb");
    ListenerProcessors processors;
    auto runner = [this](std::string tag) {
      // The tag is captured by copy because the inner lambda outlives the runner call that made
      // it. Processors receive the text first and the database second; the record puts the
      // database first.
      return [this, tag](const std::string& text, const std::string& db) {
        used_.push_back(tag + ":" + db + "|" + text);
        return ValueMap{{"status", "success"}};
      };
    };
    processors.processQuery = runner("sql");
    processors.processMSSQLQuery = runner("mssql_sql");
    processors.processExplainMSSQLQuery = [this](const std::string& query, const std::string& db) {
      used_.push_back("explain:" + db + "|" + query);
      return ValueMap{{"status", "success"}};
    };
    NodeProbes probes;
    // An empty metrics message is enough: the route is recognised by the cpu_usage key in the
    // answer, not by its value.
    probes.system_metrics = [] { return Expected<agent::SystemMetrics>(agent::SystemMetrics()); };
    CommandContext ctx{q, r.platform, cfg_, env_, sink_, processors, probes};
    DispatchQuery(ctx, Handlers());
    // Recorders are looked at before the sink. A handler slot sends nothing and would otherwise
    // read as "none", and a processor's plain success result would otherwise read as unrecognised.
    if (!used_.empty()) return used_.front();
    if (sink_.sent.empty()) return "none";
    const json answer = AnswerJson(sink_.sent.front());
    // The whole object is compared, so an extra or changed field no longer counts as a pong.
    if (answer == json{{"status", "success"}, {"message", "pong"}}) return "pong";
    // The contains check must come first, since operator[] on a const json object requires the key
    // to exist.
    if (answer.contains("message") &&
        answer["message"] == "Geçersiz MSSQL_EXPLAIN format. Doğru format: MSSQL_EXPLAIN|database|query") {
      return "format_error";
    }
    if (answer.contains("cpu_usage")) return "metrics";
    // The full answer goes into the returned string, so a failed comparison shows what was sent.
    return "unrecognised answer: " + answer.dump();
  }

  // Fills each slot with a recorder that notes the slot's own name and sends nothing. A new slot
  // needs a line here and its name in the expected column.
  CommandHandlers Handlers() {
    CommandHandlers h;
    auto slot = [this](std::string name) {
      return [this, name](CommandContext&) { used_.push_back(name); };
    };
    h.mongo_freeze = slot("mongo_freeze");
    h.mongo_step_down = slot("mongo_step_down");
    h.mongo_node_status = slot("mongo_node_status");
    h.postgres_promote = slot("postgres_promote");
    h.list_mongo_logs = slot("list_mongo_logs");
    h.list_postgres_logs = slot("list_postgres_logs");
    h.read_postgres_config = slot("read_postgres_config");
    h.analyze_postgres_log = slot("analyze_postgres_log");
    h.analyze_mongo_log = slot("analyze_mongo_log");
    h.mongo_query = slot("mongo_query");
    h.mssql_best_practices = slot("mssql_best_practices");
    return h;
  }

  testing::LogCapture logs_;
  config::AgentConfig cfg_;
  testing::LinkTestEnv env_;
  RecordingSink sink_;
  std::vector<std::string> used_;
};

TEST_F(DispatchTest, RoutesEachCommandToItsAnswer) {
  // Many rows come in pairs that differ in one input, to pin what decides the route. With id
  // "mssql_x", "MSSQL_EXPLAIN|db|SELECT a FROM t WHERE b = 'x|y'" is split at the first two bars
  // only, so the third stays in the query; "MSSQL_EXPLAIN|db" has one bar and gets the format
  // error. With id "q1" the same kind of command gets no answer.
  const std::vector<Route> routes = {
      {"freeze on mongo", "mongo", "q", "rs.freeze(120)", "mongo_freeze"},
      {"freeze text on postgres is SQL", "postgres", "q", "rs.freeze(1)", "sql:qdb|rs.freeze(1)"},
      {"step down", "mongo", "q", "rs.stepDown()", "mongo_step_down"},
      {"hello", "mongo", "q", "db.hello()", "mongo_node_status"},
      {"rs.status on mongo", "mongo", "q", "rs.status()", "mongo_node_status"},
      {"rs.status on postgres is SQL", "postgres", "q", "rs.status()", "sql:qdb|rs.status()"},
      {"promote", "postgres", "q", "pg_ctl promote -D /data", "postgres_promote"},
      {"promote text on mongo", "mongo", "q", "pg_ctl promote", "mongo_query"},
      {"ping lower", "oracle", "q", "ping", "pong"},
      {"ping mixed case", "postgres", "q", "PiNg", "pong"},
      {"ping before freeze row on mssql", "mssql", "q", "PING", "pong"},
      {"leading blank is not ping", "oracle", "q", " ping", "none"},
      {"argument after ping is not ping", "mongo", "q", "ping now", "mongo_query"},
      {"mongo logs on postgres", "postgres", "q", "list_mongo_logs|/var/log", "list_mongo_logs"},
      {"mongo logs on mssql", "mssql", "q1", "list_mongo_logs", "list_mongo_logs"},
      {"metrics", "oracle", "q", "get_system_metrics", "metrics"},
      {"metrics with argument falls through", "oracle", "q", "get_system_metrics now", "none"},
      {"postgres logs", "mongo", "q", "list_postgres_logs", "list_postgres_logs"},
      {"config", "mssql", "q", "read_postgres_config|/etc/pg.conf", "read_postgres_config"},
      {"pg log analysis", "oracle", "q", "analyze_postgres_log|/x|10", "analyze_postgres_log"},
      {"mongo log analysis", "oracle", "q", "analyze_mongo_log|/x", "analyze_mongo_log"},
      {"SQL on postgres", "postgres", "q", "SELECT 1", "sql:qdb|SELECT 1"},
      {"anything on mongo", "mongo", "q", "db.version()", "mongo_query"},
      {"SQL on another platform", "oracle", "q", "SELECT 1", "none"},
      {"SQL on mssql without its prefix", "mssql", "q1", "SELECT 1", "none"},
      {"mssql route by id", "mssql", "mssql_top_queries", "SELECT 1", "mssql_sql:qdb|SELECT 1"},
      // The identifier wins over every keyword row.
      {"ping in the mssql route", "mssql", "mssql_x", "ping", "mssql_sql:qdb|ping"},
      {"mssql id on postgres", "postgres", "mssql_x", "SELECT 2", "sql:qdb|SELECT 2"},
      {"explain", "mssql", "mssql_x1", "MSSQL_EXPLAIN|master|SELECT 1", "explain:master|SELECT 1"},
      {"explain keeps later bars", "mssql", "mssql_x",
       "MSSQL_EXPLAIN|db|SELECT a FROM t WHERE b = 'x|y'",
       "explain:db|SELECT a FROM t WHERE b = 'x|y'"},
      {"explain without the mssql id", "mssql", "q1", "MSSQL_EXPLAIN|master|SELECT 1", "none"},
      {"explain with one bar", "mssql", "mssql_x", "MSSQL_EXPLAIN|db", "format_error"},
      {"best practices", "mssql", "mssql_bpa", "MSSQL_BPA|db|srv", "mssql_best_practices"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Dispatch(r), r.want);
    // At most one answer per query.
    EXPECT_LE(sink_.sent.size(), 1u);
    // Runs zero times for rows where nothing is sent; any answer must carry the id of its query.
    for (const auto& m : sink_.sent) EXPECT_EQ(m.query_result().query_id(), r.query_id);
  }
}

TEST_F(DispatchTest, LogsTheShortenedCommandAndTheCacheHitRatioLine) {
  // 7 + 200 = 207 characters, so the logged form is "SELECT " with 93 x's, followed by three dots.
  const std::string long_sql = "SELECT " + std::string(200, 'x');
  Dispatch({"", "postgres", "pg_cachehitratio", long_sql, ""});
  EXPECT_TRUE(logs_.Has("Yeni sorgu geldi: " + long_sql.substr(0, 100) + "... (ID: pg_cachehitratio)"));
  EXPECT_TRUE(logs_.Has("pg_cachehitratio sorgusu tespit edildi, boyut sınırlaması uygulanıyor"));
  Dispatch({"", "oracle", "q", "ping", ""});
  EXPECT_TRUE(logs_.Has("Yeni sorgu geldi: ping (ID: q)"));
  EXPECT_TRUE(logs_.Has("Sorgu cevabı başarıyla gönderildi"));
  // Exactly 100 characters is still within the limit and stays uncut, without dots.
  EXPECT_EQ(ShortenForLog(std::string(100, 'a')), std::string(100, 'a'));
}

TEST_F(DispatchTest, CommandsWithoutAHandlerAreRefusedNotFaked) {
  agent::Query q;
  q.set_query_id("f1");
  q.set_command("rs.freeze(30)");
  ListenerProcessors none;
  NodeProbes probes;
  const std::string platform = "mongo";
  CommandContext ctx{q, platform, cfg_, env_, sink_, none, probes};
  // Default-constructed handlers leave the slots empty. The refusal names the command without its
  // argument: "rs.freeze(30)" is reported as "rs.freeze".
  DispatchQuery(ctx, CommandHandlers{});
  // ASSERT rather than EXPECT, because the next check indexes the first element.
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(AnswerJson(sink_.sent[0]),
            (json{{"status", "error"}, {"message", "not supported in this build: rs.freeze"}}));

  // SQL on PostgreSQL without a processor: an error answer, no success line.
  sink_.sent.clear();
  q.set_command("SELECT 1");
  const std::string pg = "postgres";
  CommandContext pg_ctx{q, pg, cfg_, env_, sink_, none, probes};
  DispatchQuery(pg_ctx, CommandHandlers{});
  ASSERT_EQ(sink_.sent.size(), 1u);
  EXPECT_EQ(AnswerJson(sink_.sent[0])["status"], "error");
}

TEST_F(DispatchTest, SendQueryResultLogsEncodingAndSendFailuresWithoutSending) {
  // A time value has no Struct encoding here, so the conversion fails before anything reaches the
  // sink.
  ValueMap with_time{{"at", TimeValue{}}};
  sendQueryResult(sink_, "t1", with_time);
  EXPECT_TRUE(sink_.sent.empty());
  EXPECT_TRUE(logs_.HasPrefix("Struct'a dönüştürme hatası: invalid type: "));

  sink_.fail_sends = true;
  sendQueryResult(sink_, "t2", ValueMap{{"status", "success"}});
  EXPECT_TRUE(logs_.Has("Sorgu cevabı gönderilemedi: EOF"));
  EXPECT_FALSE(logs_.Has("Sorgu cevabı başarıyla gönderildi"));
  EXPECT_EQ(sink_.reconnects, 0);  // answers are never retried here
}

TEST_F(DispatchTest, FailedMetricsQueryAnswerReconnects) {
  sink_.fail_sends = true;
  Dispatch({"", "oracle", "m", "get_system_metrics", ""});
  // Unlike a failure in sendQueryResult, a failed send of the metrics answer asks for a reconnect,
  // exactly once.
  EXPECT_EQ(sink_.reconnects, 1);
  EXPECT_TRUE(logs_.Has("Sistem metrikleri sorgusu yanıtı gönderilemedi: EOF"));
}

TEST(LogText, NumbersInTheirNaturalForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The cases pin both switches to exponent form: 123456 and 0.0001 stay plain, 1e6 and 0.00001 do
  // not. Exponents have at least two digits, and 1/3 keeps sixteen digits instead of being rounded
  // to six.
  const std::vector<Case> cases = {
      {0, "0"},          {30, "30"},       {4.5, "4.5"},          {6.75, "6.75"},
      {10.125, "10.125"}, {0.02, "0.02"},  {0.0675, "0.0675"},    {-2.5, "-2.5"},
      {123456, "123456"}, {1e6, "1e+06"},  {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1.0 / 3, "0.3333333333333333"},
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
  // Below one second the unit is ms, except that zero is "0s". From a minute up the smaller units
  // are kept even when zero: 90000 ms is 1m30s, 3600000 ms is 1h0m0s. Fractions drop trailing
  // zeros, so 4500 ms is 4.5s.
  const std::vector<Case> cases = {
      {milliseconds(0), "0s"},       {milliseconds(500), "500ms"},   {milliseconds(30000), "30s"},
      {milliseconds(4500), "4.5s"},  {milliseconds(90000), "1m30s"}, {milliseconds(3600000), "1h0m0s"},
      {milliseconds(150), "150ms"},  {milliseconds(1250), "1.25s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(c.in), c.want);
  }
}

}  // namespace
}  // namespace nodewarden::reporter
