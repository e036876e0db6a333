// The monitor with the MongoDB checks as it runs: real gRPC to the
// development server, the wire-level test server through the real client, a
// real process named mongod for pgrep, the real clock with scaled timings.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "alarm/alarm_monitor.hpp"
#include "common/wire.hpp"
#include "devserver/dev_server.hpp"
#include "engine/mongo/alarm_checks.hpp"
#include "host/host.hpp"
#include "reporter/link_test_support.hpp"
#include "support/mongo_test_server.hpp"
#include "support/mongod_process.hpp"
#include "support/monitor_timings.hpp"

namespace nodewarden::engine::mongo {
namespace {

using namespace std::chrono_literals;
using alarm::AlarmMonitor;
using nodewarden::testing::LogCapture;
using nodewarden::testing::MongoRole;
using nodewarden::testing::MongoTestServer;

// Runs the alarm monitor in the background against a gRPC development server and a MongoDB test
// server, and checks that each change of state arrives as a single alarm. The tests start the
// monitor, usually wait for the logged starting state, then change or stop the test server.
// Arrived waits for the expected alarm, and MoreCycles lets further cycles pass to show that it is
// not repeated. Since the cycles run on their own clock, the tests wait on log lines and received
// alarms instead of sleeping.
constexpr auto kWait = 20s;
// Start of the line logged at the beginning of each cycle; MoreCycles counts these lines to tell
// how far the monitor has come.
constexpr const char* kCycle = "Periyodik alarm kontrolü yapılıyor";

// Cycles every 200 ms; nothing else is waited for in these tests.
Timings Scaled() {
  // The MongoDB waits below stay at one or two seconds, so a stopped server is noticed well within
  // the 20 s of kWait.
  Timings t = testing::MonitorTimings(200ms);
  t.mongo_connect_timeout = 2s;
  t.mongo_command_timeout = 2s;
  t.mongo_dial_timeout = 1s;
  return t;
}

wire::ThresholdSettings Thresholds(int64_t slow_ms) {
  wire::ThresholdSettings t;
  t.set_slow_query_threshold_ms(slow_ms);
  return t;
}

// Each test gets its own servers, log and alarm list, so the exact event counts below are not
// disturbed by other tests.
class MongoAlarmIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service check looks for a process named mongod, so one has to be running before the
    // first cycle. A failed ASSERT here makes GoogleTest skip the test body.
    ASSERT_TRUE(mongod_.running());
    ASSERT_TRUE(server_.Start().has_value());
    StartMongo(0);
    cfg_.Mongo.Host = "127.0.0.1";
    // With port 0 the number is known only once the server has started, so this has to follow
    // StartMongo.
    cfg_.Mongo.Port = std::to_string(mongo_->port());
    // Has to match the user and password that StartMongo gives the server, or the checks could not
    // log in.
    cfg_.Mongo.User = "nw";
    cfg_.Mongo.Pass = "p@ss";
    cfg_.Mongo.Auth = true;
  }
  void TearDown() override {
    // The monitor is null when a test fails before StartMonitor. Tests that stop it themselves get
    // a second Stop here, so Stop has to tolerate being called twice.
    if (monitor_) monitor_->Stop();
  }

  // A primary on `port` (0: any free one); after a restart it comes back on
  // the same port with a fresh state.
  void StartMongo(uint16_t port) {
    auto mongo = MongoTestServer::Start(
        {.role = MongoRole::kPrimary, .user = "nw", .password = "p@ss", .port = port});
    ASSERT_TRUE(mongo) << mongo.error().message();
    // The old server object is destroyed only here, after the new one has started. For a restart
    // on the same port the old one must therefore have been stopped first.
    mongo_ = std::move(*mongo);
  }
  void MemberState(int state) {
    ASSERT_TRUE(mongo_->Script("replSetGetStatus", R"({"ok": 1, "set": "rs0", "myState": )" +
                                                       std::to_string(state) + "}"));
  }

  void StartMonitor() {
    // The checks are made from cfg_ and timings_ at this point, so both have to be complete before
    // the call. The agent name given here comes back as agent_id in the alarms.
    monitor_ = AlarmMonitor::NewAlarmMonitor(
        wire::AgentService::NewStub(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        "agent_itest", "mongo", MongoAlarmChecks(cfg_, platform::RealEnv(), timings_),
        platform::RealEnv(), *host_, timings_);
    monitor_->Start();
  }
  // Waits for `n` more check cycles to finish.
  bool MoreCycles(int n) {
    const int seen = logs_.CountPrefix(kCycle);
    // A cycle is over once the next one has begun.
    return logs_.WaitForPrefix(kCycle, seen + n + 1, kWait);
  }
  // Waits until `pred` holds over what the server received.
  bool Arrived(const std::function<bool()>& pred) { return server_.WaitFor(pred, kWait); }
  std::vector<wire::AlarmEvent> Events(const std::string& key) const {
    // Keeps the order in which the server lists the alarms, so the tests can read index 0 as the
    // trigger and index 1 as its resolution.
    std::vector<wire::AlarmEvent> out;
    for (const auto& e : server_.Alarms())
      if (e.alarm_id() == key) out.push_back(e);
    return out;
  }

  testing::MongodProcess mongod_{NW_MONGOD_STANDIN};
  LogCapture logs_;
  devserver::DevServer server_;
  std::unique_ptr<MongoTestServer> mongo_;
  config::AgentConfig cfg_;
  Timings timings_ = Scaled();
  std::shared_ptr<host::Host> host_ = host::NewHost(platform::RealEnv(), timings_);
  // Declared last and so destroyed first, while the host, the servers and the log capture it works
  // with still exist.
  std::unique_ptr<AlarmMonitor> monitor_;
};

TEST_F(MongoAlarmIntegrationTest, ServiceDownAndBackIsReportedOnceEachWay) {
  StartMonitor();
  // The starting state must be recorded before the server goes down; otherwise the outage could be
  // the first state seen, with no change to report.
  ASSERT_TRUE(logs_.WaitForLine("MongoDB başlangıç durumu kaydedildi: PRIMARY", 1, kWait))
      << logs_.Dump();
  ASSERT_TRUE(MoreCycles(2));
  EXPECT_TRUE(server_.Alarms().empty());
  EXPECT_TRUE(logs_.Has("Slow query threshold değeri ayarlanmamış"));

  // Read before the stop, so that the restart can take the same port, which cfg_ and the running
  // checks still point at.
  const uint16_t port = mongo_->port();
  mongo_->Stop();
  ASSERT_TRUE(Arrived([&] { return !Events(kMongoServiceAlarm).empty(); })) << logs_.Dump();
  // Gives three whole cycles the chance to send the alarm again before the events are counted.
  ASSERT_TRUE(MoreCycles(3));
  auto service = Events(kMongoServiceAlarm);
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0].status(), "triggered");
  EXPECT_EQ(service[0].severity(), "critical");
  EXPECT_EQ(service[0].metric_value(), "FAIL!");
  EXPECT_EQ(service[0].message(), "MongoDB service is having issues: FAIL! ");
  EXPECT_EQ(service[0].agent_id(), "agent_itest");
  // The same cycle saw the service leave RUNNING as a failover.
  auto failover = Events(kMongoFailoverAlarm);
  ASSERT_EQ(failover.size(), 1u);
  EXPECT_EQ(failover[0].status(), "triggered");
  EXPECT_EQ(failover[0].metric_value(), "FAIL!");
  // The id in the line is that of the alarm already sent, which shows that later cycles found it
  // still active instead of raising a new one.
  EXPECT_TRUE(logs_.Has(
      "MongoDB servis durumu hala FAIL!. Önceki alarm aktif (ID: " + service[0].id() + ")"))
      << logs_.Dump();

  StartMongo(port);
  // Waits for at least two events because the exact count is checked only after further cycles
  // have passed.
  ASSERT_TRUE(Arrived([&] { return Events(kMongoServiceAlarm).size() >= 2; })) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  // Stopped before the events are read, so no cycle can add one between the checks below.
  monitor_->Stop();
  service = Events(kMongoServiceAlarm);
  ASSERT_EQ(service.size(), 2u);
  EXPECT_EQ(service[1].status(), "resolved");
  EXPECT_EQ(service[1].severity(), "info");
  EXPECT_EQ(service[1].metric_value(), "RUNNING");
  EXPECT_EQ(service[1].message(), "MongoDB service is running again (PRIMARY)");
  failover = Events(kMongoFailoverAlarm);
  ASSERT_EQ(failover.size(), 2u);
  EXPECT_EQ(failover[1].status(), "resolved");
  EXPECT_EQ(failover[1].message(), "MongoDB failover has done. Current state: PRIMARY");
}

TEST_F(MongoAlarmIntegrationTest, PrimaryStepsDownAndBack) {
  StartMonitor();
  ASSERT_TRUE(logs_.WaitForLine("MongoDB başlangıç durumu kaydedildi: PRIMARY", 1, kWait))
      << logs_.Dump();

  // The server stays up and only its reported role changes to SECONDARY, which keeps this apart
  // from the outage in the test above.
  MemberState(2);
  ASSERT_TRUE(Arrived([&] { return !Events(kMongoFailoverAlarm).empty(); })) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  auto events = Events(kMongoFailoverAlarm);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status(), "triggered");
  EXPECT_EQ(events[0].severity(), "warning");
  // The service is still reachable, so the value stays RUNNING and the severity is "warning";
  // after a stop the value is "FAIL!".
  EXPECT_EQ(events[0].metric_value(), "RUNNING");
  EXPECT_EQ(events[0].message(),
            "MongoDB failover detected! Previous state: PRIMARY, New state: SECONDARY, Replica "
            "Set: true");
  EXPECT_TRUE(logs_.Has(
      "MongoDB failover durumu değişmedi. Önceki alarm aktif (ID: " + events[0].id() + ")"));

  MemberState(1);
  ASSERT_TRUE(Arrived([&] { return Events(kMongoFailoverAlarm).size() >= 2; })) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  monitor_->Stop();
  events = Events(kMongoFailoverAlarm);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status(), "resolved");
  EXPECT_EQ(events[1].severity(), "info");
  EXPECT_EQ(events[1].message(), "MongoDB failover has done. Current state: PRIMARY");
  // A change of role alone must not count as a service problem, neither on the way down nor on the
  // way back.
  EXPECT_TRUE(Events(kMongoServiceAlarm).empty());
}

TEST_F(MongoAlarmIntegrationTest, SlowOperationIsReportedOnce) {
  // The threshold and the scripted operations are in place before the monitor starts, so its
  // cycles find both from the beginning.
  server_.SetThresholds(Thresholds(5000));
  ASSERT_TRUE(mongo_->Script("currentOp", R"({"ok": 1, "inprog": [
    {"opid": {"$numberLong": "41"}, "microsecs_running": {"$numberLong": "7250000"},
     "ns": "shop.orders", "op": "query", "client": "10.0.0.5:50000",
     "command": {"find": "orders"}},
    {"opid": {"$numberLong": "42"}, "microsecs_running": {"$numberLong": "1000"},
     "ns": "shop.carts", "op": "query"}
  ]})"));
  StartMonitor();
  ASSERT_TRUE(Arrived([&] { return !Events(kMongoSlowQueriesAlarm).empty(); })) << logs_.Dump();
  // Later cycles still see it and hold the alarm back.
  ASSERT_TRUE(logs_.WaitForLine(
      "MongoDB slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek", 2,
      kWait));
  monitor_->Stop();
  auto events = Events(kMongoSlowQueriesAlarm);
  // The wait above saw two cycles hold the alarm back, so a single event here means that the
  // repeats were really suppressed.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status(), "triggered");
  EXPECT_EQ(events[0].severity(), "warning");
  // 7250000 µs / 1000 = 7250.00 ms, above the limit of 5000. Operation 42 with 1000 µs = 1 ms is
  // below it, so the message speaks of one operation.
  EXPECT_EQ(events[0].metric_value(), "7250.00");
  EXPECT_EQ(events[0].database(), "shop");
  EXPECT_EQ(events[0].message(),
            "Found 1 active slow operations in MongoDB exceeding 5000ms threshold. Max duration: "
            "7250.00ms\n"
            "DB=shop, Collection=shop.orders, Operation=query, Duration=7250.00ms, OpId=41, "
            "Client=10.0.0.5:50000, Query={ \"find\" : \"orders\" }");
  // Asked over the authenticated client, on admin.
  auto asked = mongo_->Commands("currentOp");
  // The operations are asked for again in later cycles even while the alarm is held back, so there
  // are at least two requests.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].db, "admin");
  EXPECT_TRUE(Events(kMongoServiceAlarm).empty());
  EXPECT_TRUE(Events(kMongoFailoverAlarm).empty());
}

}  // namespace
}  // namespace nodewarden::engine::mongo
