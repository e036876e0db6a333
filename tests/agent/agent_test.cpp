// The Agent's start-up against a real server peer, and the engines'
// connection tests (PostgreSQL against a real server).
#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "common/wire.hpp"
#include "devserver/dev_server.hpp"
#include "engine/engine.hpp"
#include "engine/postgres/db/connection.hpp"
#include "host/host.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/recording_sink.hpp"
#include "support/mongo_test_server.hpp"
#include "support/pg_cluster.hpp"
#include "support/silent_listener.hpp"

namespace nodewarden::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr std::chrono::milliseconds kWait = 10s;

// The connection test of `platform`'s engine on `cfg`.
std::string TestConnection(engine::Platform platform, const config::AgentConfig& cfg) {
  testing::LinkTestEnv env;
  const engine::EngineContext ctx{cfg, env, host::NewHost(env, Timings{}), Timings{}};
  return engine::NewEngine(platform, ctx)->TestConnection();
}

// ---- Collector against a real PostgreSQL ----

class CollectorPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = clusters_.Add(testing::PgCluster::Start());
    if (cluster_) {
      // A login whose password holds a blank, a quote, a backslash and
      // something that reads like a further parameter.
      auto st = cluster_->Psql("CREATE ROLE tricky LOGIN PASSWORD 'a b''c\\d host=192.0.2.1'");
      if (!st) clusters_.Add(Fail(st.error()));
    }
  }
  static void TearDownTestSuite() { clusters_.Clear(); }
  void SetUp() override { ASSERT_TRUE(clusters_.Ready()); }

  static config::AgentConfig Config(std::string user, std::string pass) {
    config::AgentConfig cfg = cluster_->MakeAgentConfig();
    cfg.PostgreSQL.User = std::move(user);
    cfg.PostgreSQL.Pass = std::move(pass);
    return cfg;
  }

  static inline testing::SuiteClusters clusters_;
  static inline testing::PgCluster* cluster_ = nullptr;
  LogCapture logs_;
};

TEST_F(CollectorPostgresTest, ResultTextPerStage) {
  struct Case {
    std::string name;
    std::string user, pass, port;
    std::string want_prefix;
    std::string want_log_prefix;
  };
  const std::vector<Case> cases = {
      {"right credentials", cluster_->user(), cluster_->password(), "", "success",
       "PostgreSQL bağlantısı başarılı. Versiyon: PostgreSQL 15"},
      {"wrong password", cluster_->user(), "wrong", "",
       "fail:ping_error:", "PostgreSQL bağlantı testi başarısız: "},
      {"quoted tricky password", "tricky", "a b'c\\d host=192.0.2.1", "", "success",
       "PostgreSQL bağlantısı başarılı. Versiyon: "},
      {"server not listening", cluster_->user(), cluster_->password(), "1",
       "fail:ping_error:", "PostgreSQL bağlantı testi başarısız: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AgentConfig cfg = Config(c.user, c.pass);
    if (!c.port.empty()) cfg.PostgreSQL.Port = c.port;
    const int logged = logs_.CountPrefix(c.want_log_prefix);
    const std::string result = TestConnection(engine::Platform::kPostgres, cfg);
    EXPECT_TRUE(result.starts_with(c.want_prefix)) << result;
    if (c.want_prefix == "success") {
      EXPECT_EQ(result, "success");
    } else {
      // The failure text is libpq's own, as a plain blocking login gives it.
      EXPECT_EQ(result, c.want_prefix + testing::LibpqLoginText(engine::postgres::db::AgentParams(
                                            cfg.PostgreSQL.Host, cfg.PostgreSQL.Port,
                                            cfg.PostgreSQL.User, cfg.PostgreSQL.Pass, "postgres")));
    }
    EXPECT_EQ(logs_.CountPrefix(c.want_log_prefix), logged + 1) << logs_.Dump();
  }
  // No password ever reaches the log.
  for (const auto& line : logs_.Texts()) {
    EXPECT_EQ(line.find(cluster_->password()), std::string::npos) << line;
    EXPECT_EQ(line.find("a b'c"), std::string::npos) << line;
  }
}

// ---- MongoDB and SQL Server tests ----

TEST(EngineMongo, TestsTheConnectionAndMasksThePassword) {
  LogCapture logs;
  const std::string password = "s3cret@pa:ss/";
  auto server = testing::MongoTestServer::Start(
      {.role = testing::MongoRole::kPrimary, .user = "admin", .password = password});
  ASSERT_TRUE(server) << server.error().message();
  config::AgentConfig cfg;
  cfg.Mongo.Host = "127.0.0.1";
  cfg.Mongo.Port = std::to_string((*server)->port());
  cfg.Mongo.User = "admin";
  cfg.Mongo.Pass = password;
  cfg.Mongo.Auth = true;
  EXPECT_EQ(TestConnection(engine::Platform::kMongo, cfg), "success") << logs.Dump();
  EXPECT_TRUE(logs.Has("MongoDB bağlantısı test ediliyor: mongodb://admin:****@127.0.0.1:" +
                       cfg.Mongo.Port + "/?directConnection=true"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has("MongoDB bağlantısı başarılı. Versiyon: 7.0.5")) << logs.Dump();
  EXPECT_FALSE((*server)->Commands("saslContinue").empty());

  // Nothing listens any more: the failure is the server's answer, not success.
  (*server)->Stop();
  const std::string result = TestConnection(engine::Platform::kMongo, cfg);
  EXPECT_TRUE(result.starts_with("fail:ping_error:")) << result;
  for (const auto& line : logs.Texts()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret%40"), std::string::npos) << line;
  }
}

TEST(EngineMSSQL, ServerNotListeningIsAConnectionError) {
  LogCapture logs;
  config::AgentConfig cfg;
  cfg.MSSQL.Host = "127.0.0.1";
  cfg.MSSQL.Port = "1";  // nothing listens there
  EXPECT_TRUE(TestConnection(engine::Platform::kMssql, cfg)
                  .starts_with("fail:connection_error:MSSQL bağlantısı kurulamadı: "));
  EXPECT_TRUE(logs.HasPrefix("MSSQL bağlantısı açılamadı: MSSQL bağlantısı kurulamadı: "))
      << logs.Dump();
}

TEST(EnginePlatform, ParsedFromTheExactText) {
  EXPECT_EQ(engine::ParsePlatform("postgres"), engine::Platform::kPostgres);
  EXPECT_EQ(engine::ParsePlatform("mongo"), engine::Platform::kMongo);
  EXPECT_EQ(engine::ParsePlatform("mssql"), engine::Platform::kMssql);
  for (const char* other : {"", "Postgres", "postgres ", "oracle", "MSSQL"}) {
    EXPECT_EQ(engine::ParsePlatform(other), engine::Platform::kOther) << other;
  }
}

// ---- Agent against a real server peer ----

class AgentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    cfg_.Name = "node-1";
    cfg_.Key = "k";
    cfg_.PostgreSQL.Cluster = "c1";
    cfg_.PostgreSQL.Location = "dc1";
    cfg_.PostgreSQL.Host = "127.0.0.1";
    cfg_.PostgreSQL.Port = "1";  // nothing listens: the test fails at the ping
    cfg_.MSSQL.Host = "127.0.0.1";
    cfg_.MSSQL.Port = "1";  // nor here: the SQL Server login fails
    cfg_.PostgreSQL.User = "u";
    cfg_.PostgreSQL.Pass = "p";
    cfg_.GRPC.ServerAddress = server_.address();
    auto mongo = testing::MongoTestServer::Start({.role = testing::MongoRole::kSecondary,
                                                  .lag_seconds = 12.7,
                                                  .user = "nw",
                                                  .password = "p@ss"});
    ASSERT_TRUE(mongo) << mongo.error().message();
    mongo_ = std::move(*mongo);
    cfg_.Mongo.Host = "127.0.0.1";
    cfg_.Mongo.Port = std::to_string(mongo_->port());
    cfg_.Mongo.User = "nw";
    cfg_.Mongo.Pass = "p@ss";
    cfg_.Mongo.Auth = true;
    cfg_.Mongo.Replset = "rs0";
  }

  // Starts an agent for `platform`; returns Start's result.
  Status StartAgent(const std::string& platform) {
    const engine::Platform kind = engine::ParsePlatform(platform);
    context_ = std::make_unique<engine::EngineContext>(engine::EngineContext{
        cfg_, env_, host::NewHost(env_, testing::FastTimings()), testing::FastTimings()});
    auto engine = engine::NewEngine(kind, *context_);
    reporter::ReporterParts parts;
    parts.engine = engine;
    parts.routes = engine::BuildRouteTable(kind, *context_, engine);
    reporter_ =
        std::make_unique<reporter::Reporter>(cfg_, env_, testing::FastTimings(), std::move(parts));
    agent_ = std::make_unique<Agent>(cfg_, engine, *reporter_);
    agent_->SetPlatform(platform);
    return agent_->Start();
  }
  void StopAgent() {
    agent_->Stop();
    agent_.reset();
    reporter_.reset();
  }
  std::vector<wire::AgentMessage> OnStream(int stream) const {
    std::vector<wire::AgentMessage> out;
    for (const auto& r : server_.StreamRecords()) {
      if (r.stream == stream) out.push_back(r.message);
    }
    return out;
  }
  void TearDown() override {
    if (agent_) StopAgent();
  }

  LogCapture logs_;
  std::unique_ptr<testing::MongoTestServer> mongo_;
  devserver::DevServer server_;
  config::AgentConfig cfg_;
  testing::LinkTestEnv env_;
  std::unique_ptr<engine::EngineContext> context_;
  std::unique_ptr<reporter::Reporter> reporter_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentStartTest, RegistersWithThePlatformsTestResult) {
  struct Case {
    std::string platform;
    std::string want_test_prefix;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"postgres", "fail:ping_error:", "PostgreSQL bağlantı testi sonucu: fail:ping_error:"},
      {"mongo", "success", "MongoDB bağlantı testi sonucu: success"},
      {"mssql", "fail:connection_error:MSSQL bağlantısı kurulamadı: ",
       "MSSQL bağlantı testi sonucu: fail:connection_error:"},
      {"oracle", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    // The server may count the new stream only after the agent has written
    // on it, so the number is taken before the start.
    const int stream = server_.connects() + 1;
    auto st = StartAgent(c.platform);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(server_.WaitFor([&] { return !OnStream(stream).empty(); }, kWait));
    const auto info = OnStream(stream).front().agent_info();
    EXPECT_TRUE(info.test().starts_with(c.want_test_prefix)) << info.test();
    if (c.platform == "oracle") {
      EXPECT_EQ(info.test(), "");
      EXPECT_FALSE(logs_.HasPrefix("Oracle"));
    } else {
      EXPECT_TRUE(logs_.HasPrefix(c.want_log)) << logs_.Dump();
    }
    EXPECT_TRUE(logs_.Has("Agent başlatılıyor: node-1 (Platform: " + c.platform + ")"));
    StopAgent();
  }
  EXPECT_EQ(logs_.Count("Agent başarıyla başlatıldı: node-1"), 4);
  EXPECT_EQ(logs_.Count("Agent durduruluyor: node-1"), 4);
  EXPECT_TRUE(logs_.Has("Agent platformu ayarlandı: mssql"));
}

TEST_F(AgentStartTest, FirstReportFollowsTheRegistration) {
  // PostgreSQL: the four-field record goes out on the stream.
  ASSERT_TRUE(StartAgent("postgres"));
  ASSERT_TRUE(server_.WaitFor(
      [&] {
        for (const auto& m : OnStream(1)) {
          if (m.has_postgres_info()) return true;
        }
        return false;
      },
      kWait));
  for (const auto& m : OnStream(1)) {
    if (!m.has_postgres_info()) continue;
    EXPECT_EQ(m.postgres_info().cluster_name(), "c1");
    EXPECT_EQ(m.postgres_info().location(), "dc1");
    EXPECT_EQ(m.postgres_info().hostname(), "");  // only four fields are set
  }
  // The registration's own full report went by the unary call.
  EXPECT_EQ(server_.NodeReports().size(), 1u);
  StopAgent();

  // MongoDB: the registration's report and the first one, each complete,
  // by the unary call.
  ASSERT_TRUE(StartAgent("mongo"));
  auto mongo_reports = [&] {
    std::vector<wire::MongoInfo> out;
    for (const auto& m : server_.NodeReports())
      if (m.has_mongo_info()) out.push_back(m.mongo_info());
    return out;
  };
  ASSERT_TRUE(server_.WaitFor([&] { return mongo_reports().size() >= 2; }, kWait)) << logs_.Dump();
  for (const auto& info : mongo_reports()) {
    EXPECT_EQ(info.node_status(), "SECONDARY");
    EXPECT_EQ(info.replication_lag_sec(), 12);
    EXPECT_EQ(info.replica_set_name(), "rs0");
    EXPECT_EQ(info.mongo_version(), "7.0.5");
    EXPECT_EQ(info.mongo_status(), "RUNNING");
    EXPECT_EQ(info.hostname(), "testhost");
    EXPECT_EQ(info.ip(), "10.1.2.3");
  }
  EXPECT_TRUE(logs_.WaitForLine("MongoDB bilgileri başarıyla raporlandı")) << logs_.Dump();
  StopAgent();

  // Another platform sends nothing after the announcement.
  const int oracle_stream = server_.connects() + 1;
  ASSERT_TRUE(StartAgent("oracle"));
  ASSERT_TRUE(server_.WaitFor([&] { return !OnStream(oracle_stream).empty(); }, kWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(OnStream(oracle_stream).size(), 1u);
}

TEST_F(AgentStartTest, MongoExplainIsAnsweredOnTheStream) {
  // Explain reads from the replica set's primary: this node is one.
  auto primary = testing::MongoTestServer::Start(
      {.role = testing::MongoRole::kPrimary, .user = "nw", .password = "p@ss"});
  ASSERT_TRUE(primary) << primary.error().message();
  mongo_ = std::move(*primary);
  cfg_.Mongo.Port = std::to_string(mongo_->port());
  ASSERT_TRUE(StartAgent("mongo"));
  ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  ASSERT_TRUE(server_.SendQuery("q-explain", R"(MONGO_EXPLAIN|sales|{"find": "orders"})", "test"));
  ASSERT_TRUE(server_.SendQuery("q-drop", "db.orders.drop()", "test"));
  std::map<std::string, nlohmann::json> answers;
  ASSERT_TRUE(server_.WaitFor(
      [&] {
        for (const auto& m : server_.StreamMessages()) {
          if (m.has_query_result()) answers[m.query_result().query_id()] = reporter::AnswerJson(m);
        }
        return answers.size() == 2;
      },
      kWait))
      << logs_.Dump();
  EXPECT_EQ(answers["q-explain"]["status"], "success") << answers["q-explain"].dump();
  EXPECT_TRUE(answers["q-explain"]["plan"].get<std::string>().starts_with("## Query Planner\n"));
  EXPECT_EQ(answers["q-drop"]["message"], "Bu komut MongoDB platformunda desteklenmiyor");
  auto explains = mongo_->Commands("explain");
  ASSERT_FALSE(explains.empty());
  EXPECT_EQ(explains.back().db, "sales");
}

TEST_F(AgentStartTest, ConnectFailureIsReturnedUnchanged) {
  server_.Shutdown();
  auto st = StartAgent("mongo");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("stream bağlantısı kurulamadı: "))
      << st.error().message();
  EXPECT_FALSE(logs_.HasPrefix("MongoDB bağlantısı test ediliyor"));
}

TEST_F(AgentStartTest, DefaultRuntimeWiresTheRealAgent) {
  auto runtime = app::DefaultRuntimeFactory()(cfg_, "oracle", env_);
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(logs_.Has("Agent platformu ayarlandı: oracle"));
  auto st = runtime->Start();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(server_.WaitFor([&] { return !OnStream(1).empty(); }, kWait));
  EXPECT_EQ(OnStream(1).front().agent_info().agent_id(), "agent_testhost");
  runtime->Stop();
  EXPECT_TRUE(logs_.Has("GRPC bağlantısı kapatıldı"));
}

// The server's statement may run for an hour; stopping the agent must not
// wait for it.
TEST_F(AgentStartTest, StopDoesNotWaitForARunningStatement) {
  testing::SuiteClusters clusters;
  testing::PgCluster* cluster = clusters.Add(testing::PgCluster::Start());
  ASSERT_TRUE(clusters.Ready());
  config::AgentConfig cfg = cluster->MakeAgentConfig();
  cfg.Key = cfg_.Key;
  cfg.GRPC.ServerAddress = cfg_.GRPC.ServerAddress;

  auto runtime = app::DefaultRuntimeFactory()(cfg, "postgres", env_);
  ASSERT_TRUE(runtime->Start());
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor")) << logs_.Dump();
  ASSERT_TRUE(server_.SendQuery("long", "SELECT pg_sleep(3600)", ""));
  const std::string active =
      "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(3600)' AND state = "
      "'active'";
  ASSERT_TRUE(cluster->WaitForPsql(active, "1")) << logs_.Dump();

  const auto start = std::chrono::steady_clock::now();
  runtime->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(logs_.Has("Komut dinleme durduruldu")) << logs_.Dump();
  EXPECT_TRUE(cluster->WaitForPsql(active, "0"));
}

// The start's connection test waits on a server that took the connection
// and never answers; a stop during the start ends that wait.
TEST_F(AgentStartTest, StopDuringStartEndsAConnectionTestTheServerNeverAnswers) {
  testing::SilentListener silent;
  ASSERT_TRUE(silent.valid());
  cfg_.PostgreSQL.Port = silent.port();
  auto runtime = app::DefaultRuntimeFactory()(cfg_, "postgres", env_);
  auto starting = std::async(std::launch::async, [&] { return runtime->Start(); });
  ASSERT_TRUE(logs_.WaitForPrefix("NodeWarden sunucusuna bağlandı")) << logs_.Dump();
  EXPECT_EQ(starting.wait_for(300ms), std::future_status::timeout) << logs_.Dump();

  const auto stopping = std::chrono::steady_clock::now();
  runtime->Stop();
  const bool ended = starting.wait_for(5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - stopping;
  silent.Close();  // also ends a hanging start, so the suite goes on
  ASSERT_TRUE(ended) << logs_.Dump();
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(starting.get().has_value());
  EXPECT_TRUE(
      logs_.Has("PostgreSQL bağlantı testi sonucu: fail:ping_error:database handle is interrupted"))
      << logs_.Dump();
}

}  // namespace
}  // namespace nodewarden::lifecycle
