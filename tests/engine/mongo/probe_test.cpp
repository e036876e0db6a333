// The node probe and the node report against the wire-level test server in
// each of its roles, through the real driver.
#include "engine/mongo/probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include "engine/engine.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "support/mongo_test_server.hpp"

namespace nodewarden::engine::mongo {
namespace {

using testing::MongoRole;
using testing::MongoTestServer;
using testing::MongoTestServerOptions;

Timings QuickTimings() {
  Timings t;
  t.mongo_connect_timeout = 2s;
  t.mongo_command_timeout = 2s;
  t.mongo_dial_timeout = 1s;
  return t;
}

std::unique_ptr<MongoTestServer> StartServer(MongoTestServerOptions options) {
  auto server = MongoTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// With credentials the probes go to the configured host; without, to the
// loopback name.
config::MongoConfig ConfigFor(const MongoTestServer& server, bool auth) {
  config::MongoConfig mongo;
  mongo.Host = "127.0.0.1";
  mongo.Port = std::to_string(server.port());
  mongo.Replset = "rs0";
  mongo.Location = "dc1";
  if (auth) {
    mongo.User = "nw";
    mongo.Pass = "p@ss:w/rd";
    mongo.Auth = true;
  }
  return mongo;
}

TEST(MongoProbe, RoleReplicaSetAndLagByServerRole) {
  struct Case {
    const char* name;
    MongoRole role;
    double lag;
    const char* node_status;
    const char* replica_set;
    int64_t lag_sec;
  };
  const Case cases[] = {
      {"standalone refuses replSetGetStatus", MongoRole::kStandalone, 0, "STANDALONE", "Unknown",
       0},
      {"primary", MongoRole::kPrimary, 0, "PRIMARY", "rs0", 0},
      {"secondary 12.7 s behind truncates to 12", MongoRole::kSecondary, 12.7, "SECONDARY", "rs0",
       12},
      {"secondary ahead of the primary", MongoRole::kSecondary, -3.5, "SECONDARY", "rs0", 0},
      {"arbiter", MongoRole::kArbiter, 0, "ARBITER", "rs0", 0},
      {"member state 8", MongoRole::kState8, 0, "STATE_8", "rs0", 0},
  };
  for (const auto& c : cases) {
    for (bool auth : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (auth ? ", with login" : ", no login"));
      auto server = StartServer({.role = c.role,
                                 .lag_seconds = c.lag,
                                 .user = auth ? "nw" : "",
                                 .password = auth ? "p@ss:w/rd" : ""});
      ASSERT_TRUE(server);
      const config::MongoConfig mongo = ConfigFor(*server, auth);
      auto client = OpenDB(mongo, QuickTimings());
      ASSERT_TRUE(client) << client.error().message();
      const std::string status = GetNodeStatus(*client);
      EXPECT_EQ(status, c.node_status);
      EXPECT_EQ(GetReplicaSetName(*client), c.replica_set);
      EXPECT_EQ(GetReplicationLagSec(*client, status), c.lag_sec);
      EXPECT_EQ(GetMongoVersion(*client), "7.0.5");
      // Every command of the probes is { <name>: 1 } with an int32 on admin.
      for (const auto& cmd : server->Commands("replSetGetStatus")) {
        EXPECT_EQ(cmd.db, "admin");
        EXPECT_NE(cmd.body.find(R"({ "replSetGetStatus" : 1,)"), std::string::npos) << cmd.body;
      }
    }
  }
}

// Replies of other shapes, scripted: the member walk and isMaster decide.
TEST(MongoProbe, NodeStatusFromMembersWhenMyStateIsMissing) {
  struct Case {
    const char* name;
    const char* reply;
    const char* want;
  };
  const Case cases[] = {
      {"own stateStr returned as it is",
       R"({"set": "rs0", "members": [{"name": "peer:1", "stateStr": "PRIMARY", "state": 1},
           {"name": "127.0.0.1:PORT", "stateStr": "RECOVERING", "state": 3}], "ok": 1})",
       "RECOVERING"},
      {"own numeric state without stateStr",
       R"({"set": "rs0", "members": [{"name": "127.0.0.1:PORT", "state": 9}], "ok": 1})",
       "STATE_9"},
      {"myState of another type goes to the members",
       R"({"set": "rs0", "myState": {"$numberLong": "1"},
           "members": [{"name": "127.0.0.1:PORT", "state": 2}], "ok": 1})",
       "SECONDARY"},
      {"no member matches: isMaster says primary",
       R"({"set": "rs0", "members": [{"name": "elsewhere:1", "stateStr": "SECONDARY"}], "ok": 1})",
       "PRIMARY"},
      {"members missing", R"({"set": "rs0", "ok": 1})", "Unknown"},
  };
  // isMaster decides when no member is this server.
  const char* kNoMatch =
      R"({"set": "rs0", "members": [{"name": "elsewhere:1", "stateStr": "PRIMARY"}], "ok": 1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer({.role = MongoRole::kPrimary});
    ASSERT_TRUE(server);
    std::string reply = c.reply;
    for (size_t p = reply.find("PORT"); p != std::string::npos; p = reply.find("PORT"))
      reply.replace(p, 4, std::to_string(server->port()));
    ASSERT_TRUE(server->Script("replSetGetStatus", reply));
    EXPECT_EQ(GetNodeStatus(ConfigFor(*server, false), QuickTimings()), c.want);
  }
  const std::pair<const char*, const char*> hello_cases[] = {
      {R"({"ismaster": false, "secondary": true})", "SECONDARY"},
      {R"({"ismaster": false, "arbiterOnly": true})", "ARBITER"},
      {R"({"ismaster": false})", "Unknown"},
  };
  for (const auto& [hello, want] : hello_cases) {
    SCOPED_TRACE(hello);
    auto server = StartServer({.role = MongoRole::kPrimary});
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->Script("replSetGetStatus", kNoMatch));
    ASSERT_TRUE(server->Script("isMaster", hello));
    EXPECT_EQ(GetNodeStatus(ConfigFor(*server, false), QuickTimings()), want);
  }
}

// Optimes as the server reports them, scripted: the lag is their difference
// even where the two dates lie far apart.
TEST(MongoProbe, LagFromScriptedOptimes) {
  struct Case {
    const char* name;
    const char* primary_ms;
    const char* mine_ms;
    int64_t want_min;
    int64_t want_max;
  };
  const Case cases[] = {
      {"2.5 s behind", "1700000002500", "1700000000000", 2, 2},
      {"ahead of the primary", "1700000000000", "1700000002500", 0, 0},
      {"dates at both ends of the range", "9223372036854775807", "-9223372036854775808",
       18446744073709000, 18446744073709999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer({.role = MongoRole::kSecondary});
    ASSERT_TRUE(server);
    const std::string reply = fmt::format(
        R"({{"set": "rs0", "myState": 2, "members": [
            {{"name": "peer:1", "state": 1, "stateStr": "PRIMARY",
              "optimeDate": {{"$date": {{"$numberLong": "{}"}}}}}},
            {{"name": "{}", "state": 2, "stateStr": "SECONDARY",
              "optimeDate": {{"$date": {{"$numberLong": "{}"}}}}}}], "ok": 1}})",
        c.primary_ms, server->address(), c.mine_ms);
    ASSERT_TRUE(server->Script("replSetGetStatus", reply));
    auto client = OpenDB(ConfigFor(*server, false), QuickTimings());
    ASSERT_TRUE(client) << client.error().message();
    const int64_t lag = GetReplicationLagSec(*client, "SECONDARY");
    EXPECT_GE(lag, c.want_min);
    EXPECT_LE(lag, c.want_max);
  }
}

TEST(MongoProbe, UnreachableOrStalledServerGivesFallbacks) {
  auto stalled = StartServer({.role = MongoRole::kStall});
  ASSERT_TRUE(stalled);
  Timings t = QuickTimings();
  t.mongo_connect_timeout = 300ms;
  t.mongo_command_timeout = 300ms;
  const config::MongoConfig mongo = ConfigFor(*stalled, false);
  auto client = OpenDB(mongo, t);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("MongoDB ping başarısız: "))
      << client.error().message();
  EXPECT_EQ(GetNodeStatus(mongo, t), "Unknown");
  EXPECT_EQ(GetMongoVersion(mongo, t), "Unknown");
  EXPECT_EQ(GetReplicaSetName(mongo, t), "Unknown");
  // The port takes connections, so the reachability probe says running.
  EXPECT_EQ(GetMongoStatus(platform::RealEnv(), mongo, t), "RUNNING");
  stalled->Stop();
  EXPECT_EQ(GetMongoStatus(platform::RealEnv(), mongo, t), "FAIL!");
}

TEST(MongoProbe, ConnectionStrings) {
  config::MongoConfig mongo;
  mongo.Host = "db.example";
  mongo.User = "ad:m";
  mongo.Pass = "p@ss/1";
  mongo.Port = "27018";
  mongo.Replset = "rs1";
  mongo.Auth = true;
  EXPECT_EQ(BuildUri(OpenDBUri(mongo)),
            "mongodb://ad%3Am:p%40ss%2F1@db.example:27018/?directConnection=true");
  EXPECT_EQ(BuildUri(GetClientUri(mongo)),
            "mongodb://ad%3Am:p%40ss%2F1@db.example:27018/?replicaSet=rs1");
  // Without credentials the probes go to the loopback name whatever the host.
  mongo = config::MongoConfig();
  mongo.Host = "db.example";
  mongo.Port = "27018";
  EXPECT_EQ(BuildUri(OpenDBUri(mongo)), "mongodb://localhost:27018");
  EXPECT_EQ(BuildUri(GetClientUri(mongo)), "mongodb://db.example:27018");
}

// Volumes as the host lists them; the other figures are not asked.
class VolumesHost final : public host::Host {
 public:
  explicit VolumesHost(Expected<std::vector<host::Volume>> volumes)
      : volumes_(std::move(volumes)) {}
  Expected<std::vector<host::Volume>> Volumes() override { return volumes_; }
  host::SystemMetricsRecord SystemMetrics() override { return {}; }
  int32_t TotalvCpu() override { return 0; }
  int64_t TotalMemory() override { return 0; }
  host::DiskUsage DiskUsageOf(const std::string&) override { return {}; }
  Expected<double> CpuUsagePercent() override { return 0.0; }
  Expected<double> MemoryUsagePercent() override { return 0.0; }
  Expected<std::string> KernelRelease() override { return std::string(); }

 private:
  Expected<std::vector<host::Volume>> volumes_;
};

TEST(MongoDiskUsage, LargestVolumeOrTheRootWhenMet) {
  constexpr double kGiB = 1073741824.0;
  const host::Volume root{"/", 40.0, 50 * kGiB, 30 * kGiB};
  const host::Volume data{"/data", 10.4, 500 * kGiB, 448 * kGiB};
  struct Case {
    const char* name;
    Expected<std::vector<host::Volume>> volumes;
    host::DiskUsage want;
  };
  const Case cases[] = {
      // 52 of 500 GiB used is 10.4 %, which the listing rounds up.
      {"the larger one after the root", std::vector{root, data}, {"448G", 11}},
      {"the root met after a larger one", std::vector{data, root}, {"30G", 40}},
      {"no volume", std::vector<host::Volume>{}, {"N/A", 0}},
      {"unreadable", Fail(Error::Io("statvfs failed")), {"N/A", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VolumesHost host(c.volumes);
    EXPECT_EQ(GetDiskUsage(host), c.want);
  }
}

TEST(MongoDiskUsage, FreeTextAsTheDiskListingWritesIt) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {512, "512"},
      {1536, "1.5K"},
      {4096, "4.0K"},
      {9.55 * kGiB, "9.6G"},    // rounded up to a tenth
      {9.96 * kGiB, "10G"},     // a tenth past 9.9 drops the decimal
      {37.2 * kGiB, "38G"},     // rounded up to a whole unit
      {1023.5 * kMiB, "1.0G"},  // rounding up crosses into the next unit
      {448 * kGiB, "448G"},
      {3.5 * kGiB * 1024, "3.5T"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(DfSizeText(bytes), want) << bytes;
  }
}

TEST(MongoNodeReport, CarriesTheProbesFiguresAndConfiguration) {
  auto server = StartServer({.role = MongoRole::kSecondary, .lag_seconds = 12.7});
  ASSERT_TRUE(server);
  config::AgentConfig cfg;
  cfg.Mongo = ConfigFor(*server, false);
  platform::Env& env = platform::RealEnv();
  const Timings timings = QuickTimings();
  EngineContext ctx{cfg, env, host::NewHost(env, timings), timings};
  auto engine = NewEngine(Platform::kMongo, ctx);
  ASSERT_TRUE(engine);
  StopSignal stop;
  auto report = engine->BuildNodeReport({"node-a", "10.0.0.7"}, stop);
  ASSERT_TRUE(report) << report.error().message();
  const auto& info = std::get<wire::MongoInfo>(*report);
  EXPECT_EQ(info.hostname(), "node-a");
  EXPECT_EQ(info.ip(), "10.0.0.7");
  EXPECT_EQ(info.node_status(), "SECONDARY");
  EXPECT_EQ(info.mongo_version(), "7.0.5");
  EXPECT_EQ(info.mongo_status(), "RUNNING");
  EXPECT_EQ(info.replica_set_name(), "rs0");
  EXPECT_EQ(info.replication_lag_sec(), 12);
  EXPECT_EQ(info.cluster_name(), "rs0");
  EXPECT_EQ(info.location(), "dc1");
  EXPECT_EQ(info.port(), cfg.Mongo.Port);
  EXPECT_GT(info.total_vcpu(), 0);
  EXPECT_GT(info.total_memory(), 0);
  EXPECT_NE(info.free_disk(), "N/A");
}

TEST(MongoConnectionTest, ResultTextByServer) {
  struct Case {
    const char* name;
    MongoRole role;
    const char* buildinfo;  // scripted reply, or null
    const char* want_prefix;
  };
  const Case cases[] = {
      {"a server that answers", MongoRole::kPrimary, nullptr, "success"},
      {"login refused", MongoRole::kAuthRefused, nullptr, "fail:ping_error:"},
      {"buildInfo refused", MongoRole::kPrimary, R"({"ok": 0, "errmsg": "nope", "code": 13})",
       "fail:query_error:"},
      {"buildInfo without a version", MongoRole::kPrimary, R"({"ok": 1})", "fail:query_error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer({.role = c.role, .user = "nw", .password = "p@ss:w/rd"});
    ASSERT_TRUE(server);
    if (c.buildinfo) {
      ASSERT_TRUE(server->Script("buildInfo", c.buildinfo));
    }
    config::AgentConfig cfg;
    cfg.Mongo = ConfigFor(*server, true);
    platform::Env& env = platform::RealEnv();
    EngineContext ctx{cfg, env, host::NewHost(env, QuickTimings()), QuickTimings()};
    auto engine = NewEngine(Platform::kMongo, ctx);
    const std::string result = engine->TestConnection();
    EXPECT_TRUE(result.starts_with(c.want_prefix)) << result;
    EXPECT_EQ(result.find("p@ss"), std::string::npos) << result;
  }
}

}  // namespace
}  // namespace nodewarden::engine::mongo
