#include "engine/mongo/explain.hpp"

#include <gtest/gtest.h>

#include "engine/mongo/commands.hpp"
#include "reporter/recording_sink.hpp"
#include "support/mongo_test_server.hpp"

namespace nodewarden::engine::mongo {
namespace {

using testing::MongoRole;
using testing::MongoTestServer;
using namespace std::string_literals;

TEST(MongoExplainCommand, ReadsEveryForm) {
  struct Case {
    const char* name;
    std::string command;
    ExplainTarget want;
  };
  const std::string find = R"({"find": "orders", "filter": {"total": {"$gt": 5}}})";
  const std::string deep =
      R"({"database": "x", "query": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const Case cases[] = {
      {"long form", "MONGODB_EXPLAIN||sales||" + find, {"sales", find}},
      {"long form drops later pieces", "MONGODB_EXPLAIN||a||b||c", {"a", "b"}},
      {"long form without database", "MONGODB_EXPLAIN||" + find, {"test", find}},
      {"keyword alone", "MONGODB_EXPLAIN", {"test", "MONGODB_EXPLAIN"}},
      {"short form keeps bars in the query",
       R"(MONGO_EXPLAIN|sales|{"find": "o", "filter": {"x": "a|b"}})",
       {"sales", R"({"find": "o", "filter": {"x": "a|b"}})"}},
      {"short form without database", "MONGO_EXPLAIN|" + find, {"test", find}},
      {"plain command", find, {"test", find}},
      {"wrapper names database and query",
       R"({"database": "shop", "query": {"find": "o", "filter": {"a": 1}}})",
       {"shop", R"({"find":"o","filter":{"a":1}})"}},
      {"wrapper with a quoted query and database null",
       R"({"database": "null", "query": "{\"find\": \"o\"}"})",
       {"test", R"({"find": "o"})"}},
      {"wrapper inside the short form wins over its database",
       R"(MONGO_EXPLAIN|sales|{"database": "shop", "query": {"find": "o"}})",
       {"shop", R"({"find":"o"})"}},
      {"broken wrapper is kept as it is",
       R"({"database": "x", "query": )",
       {"test", R"({"database": "x", "query": )"}},
      {"wrapper whose database is no text",
       R"({"database": 5, "query": {"find": "o"}})",
       {"test", R"({"database": 5, "query": {"find": "o"}})"}},
      {"wrapper nested too deep is kept as it is", deep, {"test", deep}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExplainTarget got = ParseExplainCommand(c.command, "test");
    EXPECT_EQ(got.database, c.want.database);
    EXPECT_EQ(got.query, c.want.query);
  }
}

TEST(MongoPlanText, SectionsInOrderAsSortedIndentedJson) {
  auto result = Document::FromJson(R"({"serverInfo": {"port": 27017, "host": "h"},
      "ok": 1, "queryPlanner": {"winningPlan": {"stage": "IXSCAN", "keys": [1, {"b": 2, "a": 1}]},
      "namespace": "shop.o"}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(PlanText(*result),
            "## Query Planner\n"
            "{\n"
            "  \"namespace\": \"shop.o\",\n"
            "  \"winningPlan\": {\n"
            "    \"keys\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": 1,\n"
            "        \"b\": 2\n"
            "      }\n"
            "    ],\n"
            "    \"stage\": \"IXSCAN\"\n"
            "  }\n"
            "}\n\n"
            "## Server Info\n"
            "{\n"
            "  \"host\": \"h\",\n"
            "  \"port\": 27017\n"
            "}");

  auto bare = Document::FromJson(R"({"z": {"$date": "2024-01-02T03:04:05Z"}, "a": "x", "ok": 1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(PlanText(*bare),
            "{\n  \"a\": \"x\",\n  \"ok\": 1,\n  \"z\": {\n    \"$date\": "
            "\"2024-01-02T03:04:05Z\"\n  }\n}");
}

class MongoExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MongoTestServer::Start({.role = MongoRole::kPrimary});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    mongo_.Host = "127.0.0.1";
    mongo_.Port = std::to_string(server_->port());
    mongo_.Replset = "rs0";
    timings_.mongo_connect_timeout = 2s;
    timings_.mongo_command_timeout = 2s;
  }
  wire::ExplainQueryResponse Explain(std::string database, std::string query) {
    wire::ExplainQueryRequest request;
    request.set_agent_id("agent_x");
    request.set_database(std::move(database));
    request.set_query(std::move(query));
    return ExplainMongoQuery(mongo_, timings_, request);
  }
  std::unique_ptr<MongoTestServer> server_;
  config::MongoConfig mongo_;
  Timings timings_;
};

TEST_F(MongoExplainTest, ExplainsInTheNamedDatabaseWithAllPlansExecution) {
  auto response = Explain("test", R"(MONGO_EXPLAIN|sales|{"find": "orders", "filter": {"n": 1}})");
  EXPECT_EQ(response.status(), "success") << response.error_message();
  EXPECT_TRUE(response.plan().starts_with("## Query Planner\n{\n  \"namespace\": \"sales.orders\""))
      << response.plan();
  EXPECT_NE(response.plan().find("\n\n## Execution Stats\n"), std::string::npos);
  EXPECT_NE(response.plan().find("\n\n## Server Info\n"), std::string::npos);
  auto explains = server_->Commands("explain");
  ASSERT_EQ(explains.size(), 1u);
  EXPECT_EQ(explains[0].db, "sales");
  EXPECT_TRUE(explains[0].body.starts_with(
      R"({ "explain" : { "find" : "orders", "filter" : { "n" : 1 } }, "verbosity" : "allPlansExecution")"))
      << explains[0].body;

  // "null" in place of the database keeps the request's.
  server_->ClearCommands();
  EXPECT_EQ(Explain("test", R"(MONGO_EXPLAIN|null|{"find": "orders"})").status(), "success");
  ASSERT_EQ(server_->Commands("explain").size(), 1u);
  EXPECT_EQ(server_->Commands("explain")[0].db, "test");
}

TEST_F(MongoExplainTest, FailuresAreErrorResponses) {
  struct Case {
    const char* name;
    std::string database;
    std::string query;
    const char* message_part;
  };
  const Case cases[] = {
      {"no database", "", R"({"find": "o"})", "Veritabanı adı gereklidir"},
      {"no query", "test", "", "Sorgu metni gereklidir"},
      {"not Extended JSON", "test", R"({"find": )", "sorgu JSON formatına çevrilemedi"},
      {"bad canonical value", "test", R"({"find": "o", "n": {"$numberInt": "x"}})",
       "sorgu JSON formatına çevrilemedi"},
      {"wrapper nested too deep", "test",
       R"({"database": "x", "query": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "sorgu JSON formatına çevrilemedi"},
      // The driver would cut the name at the NUL and explain in "ad".
      {"NUL in the database", "ad\0min"s, R"({"find": "o"})",
       "the database name holds a NUL character"},
      {"NUL in the command's database", "test", "MONGO_EXPLAIN|ad\0min|{\"find\": \"o\"}"s,
       "the database name holds a NUL character"},
      {"NUL in the query", "test", "{\"find\": \"o\0x\"}"s, "the query text holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Explain(c.database, c.query);
    EXPECT_EQ(response.status(), "error");
    EXPECT_TRUE(response.plan().empty());
    EXPECT_NE(response.error_message().find(c.message_part), std::string::npos)
        << response.error_message();
  }
  EXPECT_TRUE(server_->Commands("explain").empty());
}

TEST_F(MongoExplainTest, RefusedInTheDatabaseTriesAdminThenFails) {
  ASSERT_TRUE(server_->Script("explain", R"({"ok": 0, "errmsg": "ns not found", "code": 26})"));
  auto response = Explain("sales", R"({"find": "orders"})");
  EXPECT_EQ(response.status(), "error");
  EXPECT_NE(response.error_message().find("MongoDB sorgu planı alınamadı"), std::string::npos);
  EXPECT_NE(response.error_message().find("ns not found"), std::string::npos);
  auto explains = server_->Commands("explain");
  ASSERT_EQ(explains.size(), 2u);
  EXPECT_EQ(explains[0].db, "sales");
  EXPECT_EQ(explains[1].db, "admin");
}

TEST_F(MongoExplainTest, ReplyWithoutSectionsIsTheWholeResult) {
  ASSERT_TRUE(server_->Script("explain", R"({"stages": [{"$cursor": {}}], "ok": 1})"));
  auto response = Explain("sales", R"({"aggregate": "o", "pipeline": [], "cursor": {}})");
  EXPECT_EQ(response.status(), "success");
  EXPECT_EQ(response.plan(),
            "{\n  \"ok\": 1,\n  \"stages\": [\n    {\n      \"$cursor\": {}\n    }\n  ]\n}");
}

TEST_F(MongoExplainTest, CommandAnswers) {
  struct Case {
    const char* name;
    std::string command;
    const char* status;
    const char* message_part;  // empty: no message key
  };
  const Case cases[] = {
      {"not an explain", "db.users.drop()", "error",
       "Bu komut MongoDB platformunda desteklenmiyor"},
      {"explained", R"(MONGODB_EXPLAIN||sales||{"find": "orders"})", "success", ""},
      // A failed explain is an error answer, not a success without a plan.
      {"explain fails", R"(MONGODB_EXPLAIN||sales||{"find": )", "error",
       "sorgu JSON formatına çevrilemedi"},
      {"NUL in the database", "MONGODB_EXPLAIN||ad\0min||{\"find\": \"o\"}"s, "error",
       "MongoDB sorgu planı alınamadı: the database name holds a NUL character"},
      {"NUL in the wrapper's database", R"({"database": "ad\u0000min", "query": {"find": "o"}})",
       "error", "MongoDB sorgu planı alınamadı: the database name holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Query query;
    query.set_query_id("q1");
    query.set_command(c.command);
    query.set_database("test");
    config::AgentConfig cfg;
    reporter::RecordingSink sink;
    reporter::CommandContext ctx{query, cfg, platform::RealEnv(), sink};
    MongoQueryHandler(mongo_, timings_)(ctx);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].query_result().query_id(), "q1");
    auto answer = reporter::AnswerJson(sink.sent[0]);
    EXPECT_EQ(answer["status"], c.status) << answer.dump();
    if (std::string(c.message_part).empty()) {
      EXPECT_FALSE(answer.contains("message")) << answer.dump();
      EXPECT_TRUE(answer["plan"].get<std::string>().starts_with("## Query Planner"))
          << answer.dump();
    } else {
      EXPECT_NE(answer["message"].get<std::string>().find(c.message_part), std::string::npos)
          << answer.dump();
    }
  }
}

}  // namespace
}  // namespace nodewarden::engine::mongo

namespace nodewarden::engine::mongo {
namespace {

TEST(MongoNodeStatusCommand, AnswersWithTheProbesAndTheServiceState) {
  auto started = MongoTestServer::Start({.role = MongoRole::kSecondary, .lag_seconds = 3});
  ASSERT_TRUE(started) << started.error().message();
  config::MongoConfig mongo;
  mongo.Port = std::to_string((*started)->port());
  Timings timings;
  timings.mongo_connect_timeout = 2s;
  timings.mongo_command_timeout = 2s;
  struct Case {
    const char* name;
    std::string service_state;
    const char* want_state;
  };
  const Case cases[] = {
      {"state from the service check", "SECONDARY", "SECONDARY"},
      {"no state: standalone", "", "STANDALONE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Query query;
    query.set_query_id("q-hello");
    query.set_command("db.hello()");
    config::AgentConfig cfg;
    reporter::RecordingSink sink;
    reporter::CommandContext ctx{query, cfg, platform::RealEnv(), sink};
    NodeStatusHandler(mongo, timings, [&] { return c.service_state; })(ctx);
    ASSERT_EQ(sink.sent.size(), 1u);
    auto answer = reporter::AnswerJson(sink.sent[0]);
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["node_status"], "SECONDARY");
    EXPECT_EQ(answer["replica_set"], "rs0");
    EXPECT_EQ(answer["mongo_status"], "RUNNING");
    EXPECT_EQ(answer["mongo_version"], "7.0.5");
    EXPECT_EQ(answer["state"], c.want_state);
    EXPECT_FALSE(answer["hostname"].get<std::string>().empty());
    EXPECT_EQ(answer["message"],
              std::string("MongoDB node durumu: ") + c.want_state + ", replica set: rs0");
  }
}

}  // namespace
}  // namespace nodewarden::engine::mongo
