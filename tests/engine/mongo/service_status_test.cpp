// The MongoDB service record, the failover test and the alarm check built on
// them. Process discovery runs for real against a process named mongod.
#include "engine/mongo/service_status.hpp"

#include <gtest/gtest.h>

#include "alarm/check_fixture.hpp"
#include "engine/mongo/alarm_checks.hpp"
#include "engine/mongo/log_files.hpp"
#include "support/fake_env.hpp"
#include "support/mongod_process.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mongo {
namespace {

// Answers with the two replies given at construction, each either a value or an error. Calls
// change nothing, so a check may ask repeatedly and get the same answer.
class FakeAdmin : public MongoAdmin {
 public:
  FakeAdmin(Expected<ServerStatusReply> server, Expected<ReplSetStatusReply> repl)
      : server_(std::move(server)), repl_(std::move(repl)) {}
  Expected<ServerStatusReply> ServerStatus() override { return server_; }
  Expected<ReplSetStatusReply> ReplSetGetStatus() override { return repl_; }

 private:
  Expected<ServerStatusReply> server_;
  Expected<ReplSetStatusReply> repl_;
};

// Builds an opener whose connect step succeeds and hands out a new FakeAdmin per call. The replies
// are captured by copy because the lambda outlives the arguments. A connect failure can't be
// expressed here; the "no connection" case uses its own lambda for that.
MongoAdminOpener Opens(Expected<ServerStatusReply> server, Expected<ReplSetStatusReply> repl) {
  return [=]() -> Expected<std::unique_ptr<MongoAdmin>> {
    return std::make_unique<FakeAdmin>(server, repl);
  };
}

TEST(MongoServiceStatus, FromProcessAndServer) {
  const Error refused = Error::Connection("connection refused");
  const Error not_member = Error::Database("not running with --replSet");
  const ServerStatusReply healthy{.uptime = 100, .connections_current = 3};
  struct Case {
    const char* name;
    bool process;
    MongoAdminOpener open;
    const char* status;
    bool repl;
    const char* state;
    const char* error;
  };
  // Where an early step fails, the later replies are good ones, so the result must come from that
  // step: "no process" has a healthy server behind it and still expects FAIL!. The two DEGRADED
  // server cases carry replica state 1, yet expect no replica set and an empty state. An absent
  // uptime (ServerStatusReply{}) isn't treated as zero and still gives RUNNING. A failing replica
  // set query means STANDALONE, whereas a reply without a number means DEGRADED.
  const Case cases[] = {
      {"no process", false, Opens(healthy, ReplSetStatusReply{1}), "FAIL!", false, "",
       "MongoDB process could not be found!"},
      {"no connection", true,
       [=]() -> Expected<std::unique_ptr<MongoAdmin>> { return Fail(refused); }, "FAIL!", false, "",
       "MongoDB bağlantısı kurulamadı: connection refused"},
      {"serverStatus fails", true, Opens(Fail(refused), ReplSetStatusReply{1}), "FAIL!", false, "",
       "serverStatus komutu başarısız: connection refused"},
      {"zero uptime", true, Opens(ServerStatusReply{0, 3}, ReplSetStatusReply{1}), "DEGRADED",
       false, "", "MongoDB uptime sıfır veya negatif"},
      {"no connections", true, Opens(ServerStatusReply{5, 0}, ReplSetStatusReply{1}), "DEGRADED",
       false, "", "Aktif bağlantı yok"},
      {"uptime of another type", true, Opens(ServerStatusReply{}, ReplSetStatusReply{2}), "RUNNING",
       true, "SECONDARY", ""},
      {"standalone", true, Opens(healthy, Fail(not_member)), "RUNNING", false, "STANDALONE", ""},
      {"primary", true, Opens(healthy, ReplSetStatusReply{1}), "RUNNING", true, "PRIMARY", ""},
      {"arbiter", true, Opens(healthy, ReplSetStatusReply{7}), "RUNNING", true, "ARBITER", ""},
      {"state 3", true, Opens(healthy, ReplSetStatusReply{3}), "RUNNING", true, "STATE_3", ""},
      {"no numeric state", true, Opens(healthy, ReplSetStatusReply{}), "DEGRADED", true, "",
       "Node state belirlenemedi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeEnv env;
    // pgrep prints nothing and exits with 1 when no process matches, so output and exit code have
    // to change together.
    env.SetOutput({"pgrep", "-x", "mongod"}, c.process ? "4242\n" : "", c.process ? 0 : 1);
    const MongoServiceStatus s = GetMongoServiceStatus(env, Timings{}, c.open);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.IsReplSet, c.repl);
    EXPECT_EQ(s.CurrentState, c.state);
    EXPECT_EQ(s.ErrorMessage, c.error);
  }
}

// Leaves IsReplSet and ErrorMessage at their defaults, so the failover cases below differ in
// status and state alone.
MongoServiceStatus Rec(const char* status, const char* state) {
  MongoServiceStatus s;
  s.Status = status;
  s.CurrentState = state;
  return s;
}

TEST(MongoFailover, WhichStepsCount) {
  struct Case {
    MongoServiceStatus prev, cur;
    bool failover;
  };
  // A step counts when the node leaves a PRIMARY or SECONDARY role for the other role, or
  // SECONDARY for FAIL!. Coming back from FAIL!, or starting from STANDALONE, STATE_3 or DEGRADED,
  // doesn't count, even if the new role is PRIMARY.
  const Case cases[] = {
      {Rec("RUNNING", "PRIMARY"), Rec("RUNNING", "SECONDARY"), true},
      {Rec("RUNNING", "SECONDARY"), Rec("RUNNING", "PRIMARY"), true},
      {Rec("RUNNING", "SECONDARY"), Rec("FAIL!", ""), true},
      {Rec("FAIL!", ""), Rec("RUNNING", "PRIMARY"), false},
      {Rec("RUNNING", "STANDALONE"), Rec("RUNNING", "PRIMARY"), false},
      {Rec("RUNNING", "STATE_3"), Rec("RUNNING", "SECONDARY"), false},
      {Rec("DEGRADED", ""), Rec("FAIL!", ""), false},
      {Rec("RUNNING", "PRIMARY"), Rec("RUNNING", "PRIMARY"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckForFailover(&c.prev, &c.cur), c.failover)
        << c.prev.Status << "/" << c.prev.CurrentState << " -> " << c.cur.Status << "/"
        << c.cur.CurrentState;
  }
  // With no record on one side there is nothing to compare, so the answer is false and neither
  // pointer may be dereferenced unchecked.
  const MongoServiceStatus any = Rec("RUNNING", "PRIMARY");
  EXPECT_FALSE(CheckForFailover(nullptr, &any));
  EXPECT_FALSE(CheckForFailover(&any, nullptr));
}

class MongoStatusCheckTest : public alarm::CheckTest {
 protected:
  // Runs one cycle with the node in `status`/`state`; returns what was sent.
  std::vector<alarm::AlarmEvent> Cycle(const char* status, const char* state) {
    // Cleared first so the returned events belong to this cycle alone. The records in ctx_ stay,
    // and they make consecutive calls a history.
    sent_.clear();
    MongoServiceStatus s = Rec(status, state);
    // The empty state used with FAIL! also gives true here, because STANDALONE is the one state
    // that turns the flag off.
    s.IsReplSet = std::string(state) != "STANDALONE";
    // The check object is a temporary, so what it knows about the previous cycle has to come from
    // ctx_.
    MongoStatusCheck([s] { return s; }).Run(*ctx_);
    return sent_;
  }
};

TEST_F(MongoStatusCheckTest, StepDownAndBack) {
  EXPECT_TRUE(Cycle("RUNNING", "PRIMARY").empty());
  auto initial = ctx_->LookupAlarm(kMongoFailoverAlarm);
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->status(), "initial");
  EXPECT_EQ(initial->message(), "MongoDB başlangıç durumu: PRIMARY");

  auto down = Cycle("RUNNING", "SECONDARY");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].alarm_id(), kMongoFailoverAlarm);
  EXPECT_EQ(down[0].status(), "triggered");
  EXPECT_EQ(down[0].severity(), "warning");
  EXPECT_EQ(down[0].metric_value(), "RUNNING");
  EXPECT_EQ(down[0].message(),
            "MongoDB failover detected! Previous state: PRIMARY, New state: SECONDARY, Replica "
            "Set: true");

  EXPECT_TRUE(Cycle("RUNNING", "SECONDARY").empty());
  EXPECT_TRUE(
      HasLine("MongoDB failover durumu değişmedi. Önceki alarm aktif (ID: " + down[0].id() + ")"));

  // SECONDARY to PRIMARY resolves here because a triggered alarm is open. In the next test the
  // same step follows an "initial" record and triggers instead.
  auto back = Cycle("RUNNING", "PRIMARY");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].status(), "resolved");
  EXPECT_EQ(back[0].message(), "MongoDB failover has done. Current state: PRIMARY");
}

TEST_F(MongoStatusCheckTest, StepUpResolvesOnTheNextCycle) {
  Cycle("RUNNING", "SECONDARY");
  auto up = Cycle("RUNNING", "PRIMARY");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].status(), "triggered");
  // The stored message names PRIMARY: no change is seen, the alarm ends.
  auto next = Cycle("RUNNING", "PRIMARY");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].status(), "resolved");
}

TEST_F(MongoStatusCheckTest, ServiceDownAndBack) {
  Cycle("RUNNING", "PRIMARY");
  auto down = Cycle("FAIL!", "");
  // One outage gives two events, service first: the node also lost its PRIMARY role, which counts
  // as a failover. The index checks below rely on that order.
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].alarm_id(), kMongoServiceAlarm);
  EXPECT_EQ(down[0].severity(), "critical");
  EXPECT_EQ(down[0].message(), "MongoDB service is having issues: FAIL! ");
  EXPECT_EQ(down[1].alarm_id(), kMongoFailoverAlarm);
  EXPECT_EQ(down[1].metric_value(), "FAIL!");

  EXPECT_TRUE(Cycle("FAIL!", "").empty());
  EXPECT_TRUE(
      HasLine("MongoDB servis durumu hala FAIL!. Önceki alarm aktif (ID: " + down[0].id() + ")"));

  auto back = Cycle("RUNNING", "PRIMARY");
  // Just the first event is checked; the failover alarm may send its own after it.
  ASSERT_GE(back.size(), 1u);
  EXPECT_EQ(back[0].alarm_id(), kMongoServiceAlarm);
  EXPECT_EQ(back[0].status(), "resolved");
  EXPECT_EQ(back[0].message(), "MongoDB service is running again (PRIMARY)");
}

TEST_F(MongoStatusCheckTest, RefusedSendIsDecidedAgain) {
  Cycle("RUNNING", "PRIMARY");
  // One send is refused. The record must stay "initial", or the next cycle would compare SECONDARY
  // with SECONDARY and the failover would go unreported.
  refuse_sends_ = 1;
  EXPECT_TRUE(Cycle("RUNNING", "SECONDARY").empty());
  EXPECT_EQ(ctx_->LookupAlarm(kMongoFailoverAlarm)->status(), "initial");
  EXPECT_EQ(Cycle("RUNNING", "SECONDARY").size(), 1u);
}

TEST(MongodDiscovery, ProcessAndItsLogPath) {
  testing::TempDir dir;
  const std::string log = dir.WriteFile("mongod.log", "{}\n");
  const std::string conf = dir.WriteFile("mongod.conf", "systemLog:\n  path: " + log + "\n");
  platform::Env& env = platform::RealEnv();
  // Declared after dir, so it is destroyed before the directory that holds its log and config
  // files.
  testing::MongodProcess mongod(NW_MONGOD_STANDIN,
                                {"--dbpath", dir.path(), "--logpath", log, "--config", conf});
  ASSERT_TRUE(mongod.running());
  EXPECT_TRUE(MongodProcessRuns(env, Timings{}));
  auto files = FindMongoLogFiles(env, Timings{}, MongoLocations{}, "");
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_FALSE(files->empty());
  // The first entry must lie under the temp directory, while the exact log path may stand anywhere
  // in the list.
  EXPECT_EQ((*files)[0].path.substr(0, dir.path().size()), dir.path());
  bool found = false;
  for (const auto& f : *files) found = found || f.path == log;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nodewarden::engine::mongo
