// The MongoDB alarm checks through the real client against the wire-level
// test server: the member stepping down and back, and slow operations.
#include "engine/mongo/alarm_checks.hpp"

#include <gtest/gtest.h>

#include "alarm/check_fixture.hpp"
#include "support/mongo_test_server.hpp"

namespace nodewarden::engine::mongo {
namespace {

using namespace std::chrono_literals;
using testing::MongoRole;
using testing::MongoTestServer;
using testing::MongoTestServerOptions;

// Runs the MongoDB alarm checks one cycle at a time against a scripted test server and compares
// the alarms each cycle sends. SetUp starts a primary and points cfg_ at it; the tests then change
// the server's replies or stop it between calls to Cycle. The alarm context in ctx_ lasts through
// the whole test, so the order of the cycles matters: the first one records the starting state
// that later ones are compared with.
class MongoAlarmServerTest : public alarm::CheckTest {
 protected:
  void SetUp() override {
    alarm::CheckTest::SetUp();
    MongoTestServerOptions options;
    options.role = MongoRole::kPrimary;
    auto server = MongoTestServer::Start(options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    cfg_.Mongo.Host = "127.0.0.1";
    cfg_.Mongo.Port = std::to_string(server_->port());
    timings_.mongo_connect_timeout = 2s;
    timings_.mongo_command_timeout = 2s;
    // Answers the process lookup with a pid. The reply stays the same after server_->Stop(), so in
    // that test only the lost connection tells that the service is down.
    env_.SetOutput({"pgrep", "-x", "mongod"}, "4242\n");
  }

  std::vector<alarm::AlarmEvent> Cycle() {
    // Without this the result would also hold the alarms of earlier cycles, and the empty() checks
    // after a repeat would fail.
    sent_.clear();
    // The checks are built anew for every cycle, so the earlier alarms they compare with are
    // reached through the shared context.
    for (auto& check : MongoAlarmChecks(cfg_, env_, timings_)) check->Run(*ctx_);
    return sent_;
  }

  // Sets the myState that replSetGetStatus reports from the next cycle on: 1 is PRIMARY and 2 is
  // SECONDARY.
  void MemberState(int state) {
    ASSERT_TRUE(server_->Script("replSetGetStatus", R"({"ok": 1, "set": "rs0", "myState": )" +
                                                        std::to_string(state) + "}"));
  }

  std::unique_ptr<MongoTestServer> server_;
  config::AgentConfig cfg_;
};

TEST_F(MongoAlarmServerTest, PrimaryStepsDownAndBack) {
  SetThresholds(std::nullopt);  // slow operations not watched here
  // Sends nothing but stores the starting state; without this cycle the step-down below would have
  // no previous state to differ from.
  EXPECT_TRUE(Cycle().empty());
  EXPECT_EQ(ctx_->LookupAlarm(kMongoFailoverAlarm)->message(), "MongoDB başlangıç durumu: PRIMARY");
  MemberState(2);
  auto down = Cycle();
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].message(),
            "MongoDB failover detected! Previous state: PRIMARY, New state: SECONDARY, Replica "
            "Set: true");
  // The member is still SECONDARY, so the change already reported is not sent again.
  EXPECT_TRUE(Cycle().empty());
  MemberState(1);
  auto back = Cycle();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].status(), "resolved");
  EXPECT_TRUE(HasLine("Slow query threshold değeri ayarlanmamış"));
}

TEST_F(MongoAlarmServerTest, SlowOperations) {
  // Threshold 5000 ms (check fixture).
  ASSERT_TRUE(server_->Script("currentOp", R"({"ok": 1, "inprog": [
    {"opid": {"$numberLong": "11"}, "microsecs_running": {"$numberLong": "7000000"},
     "ns": "shop.orders", "op": "query", "client": "10.0.0.5:50000",
     "command": {"find": "orders", "filter": {"total": {"$lt": 5}}}},
    {"opid": {"$numberLong": "12"}, "microsecs_running": {"$numberLong": "9000000"},
     "ns": "local.oplog.rs", "op": "command", "command": {"replSetGetStatus": 1}},
    {"opid": {"$numberLong": "13"}, "microsecs_running": {"$numberLong": "9500000"},
     "ns": "app.jobs", "op": "command", "command": {"replSetGetStatus": 1}},
    {"opid": {"$numberLong": "14"}, "secs_running": 8, "ns": "app.x", "op": "query"},
    {"opid": {"$numberLong": "15"}, "microsecs_running": {"$numberLong": "100"}, "ns": "app.y"},
    {"secs_running": 6.5, "op": "getmore", "query": {"a": "<&>"}},
    "not a document"
  ]})"));
  // Three operations count: 11 with 7000 ms, 13 with 9500 ms and the getmore with 6.5 s = 6500 ms.
  // Number 12 is long enough but runs in the local database, and 15 lasts only 0.1 ms. Number 14,
  // which has neither a command nor a query document, and the entry that is no document are left
  // out too.
  auto sent = Cycle();
  ASSERT_EQ(sent.size(), 1u);
  const auto& e = sent[0];
  EXPECT_EQ(e.alarm_id(), kMongoSlowQueriesAlarm);
  // The value and the database both come from the longest operation, number 13: 9500000 µs / 1000
  // = 9500.00 ms in app.jobs, hence "app".
  EXPECT_EQ(e.metric_value(), "9500.00");
  EXPECT_EQ(e.database(), "app");
  EXPECT_EQ(e.severity(), "warning");
  EXPECT_EQ(e.message(),
            "Found 3 active slow operations in MongoDB exceeding 5000ms threshold. Max duration: "
            "9500.00ms\n"
            "DB=shop, Collection=shop.orders, Operation=query, Duration=7000.00ms, OpId=11, "
            "Client=10.0.0.5:50000, Query={ \"find\" : \"orders\", \"filter\" : { \"total\" : { "
            "\"$lt\" : { \"$numberInt\" : \"5\" } } } }\n"
            "DB=app, Collection=app.jobs, Operation=command, Duration=9500.00ms, OpId=13, "
            "Client=N/A, Query={ \"replSetGetStatus\" : { \"$numberInt\" : \"1\" } }\n"
            "DB=unknown, Collection=, Operation=getmore, Duration=6500.00ms, OpId=N/A, Client=N/A, "
            "Query={ \"a\" : \"\\u003c\\u0026\\u003e\" }");
  auto commands = server_->Commands("currentOp");
  ASSERT_FALSE(commands.empty());
  // The three fields in their order.
  EXPECT_TRUE(commands.back().body.starts_with(
      R"({ "currentOp" : true, "active" : true, "microsecs_running" : { "$exists" : true }, )"))
      << commands.back().body;

  // Within five minutes: not sent again.
  EXPECT_TRUE(Cycle().empty());
  EXPECT_TRUE(
      HasLine("MongoDB slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek"));
}

TEST_F(MongoAlarmServerTest, ServerGoneIsAServiceAlarm) {
  SetThresholds(std::nullopt);
  // Records the running primary first, so that the failover check has a state to compare the
  // outage with.
  Cycle();
  server_->Stop();
  auto down = Cycle();
  // A single outage raises two alarms, because the service check and the failover check each
  // notice it, in that order.
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].alarm_id(), kMongoServiceAlarm);
  EXPECT_EQ(down[0].metric_value(), "FAIL!");
  EXPECT_EQ(down[1].alarm_id(), kMongoFailoverAlarm);
}

}  // namespace
}  // namespace nodewarden::engine::mongo
