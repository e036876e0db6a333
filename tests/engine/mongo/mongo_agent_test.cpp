// The MongoDB commands through the running agent: the development server
// sends them on the stream, the agent answers from a real log folder, the
// wire-level test server and the mongosh stand-in on the PATH, and the
// answers are read as the server received them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "common/wire.hpp"
#include "devserver/dev_server.hpp"
#include "engine/engine.hpp"
#include "host/host.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/recording_sink.hpp"
#include "support/mongo_test_server.hpp"
#include "support/mongod_process.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mongo {
namespace {

using namespace std::chrono_literals;
using nodewarden::testing::LogCapture;
using nodewarden::testing::TempDir;

constexpr std::chrono::milliseconds kWait = 15s;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string JsonLine(const std::string& date, int64_t ms, const std::string& ctx) {
  return R"({"t":{"$date":")" + date + R"("},"s":"I","c":"COMMAND","ctx":")" + ctx +
         R"(","msg":"Slow query","attr":{"ns":"shop.orders","durationMillis":)" +
         std::to_string(ms) + R"(,"planSummary":"COLLSCAN"}})" + "\n";
}

class MongoAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before any agent thread runs: the stand-ins are found by name on the
    // PATH, and every mongosh call is recorded.
    static const std::string original = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(NW_STANDIN_DIR) + ":" + original).c_str(), 1);
    record_ = new TempDir();
    setenv("NW_MONGOSH_RECORD", record_->path().c_str(), 1);
    unsetenv("NW_MONGOSH_MODE");
  }
  static void TearDownTestSuite() {
    delete record_;
    record_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(mongod_.running());
    ASSERT_TRUE(server_.Start());
    (void)platform::RealEnv().Remove(record_->Path("count"));
    Mode("ok");
    auto mongo = testing::MongoTestServer::Start(
        {.role = testing::MongoRole::kPrimary, .user = "nw", .password = kPassword});
    ASSERT_TRUE(mongo) << mongo.error().message();
    mongo_ = std::move(*mongo);
    cfg_.Name = "node-1";
    cfg_.Key = "k";
    cfg_.GRPC.ServerAddress = server_.address();
    cfg_.Mongo.Host = "127.0.0.1";
    cfg_.Mongo.Port = std::to_string(mongo_->port());
    cfg_.Mongo.User = "nw";
    cfg_.Mongo.Pass = kPassword;
    cfg_.Mongo.Auth = true;
    cfg_.Mongo.Replset = "rs0";
    timings_.mongo_stepdown_settle = 10ms;
    timings_.mongo_connect_timeout = 3s;
    timings_.mongo_command_timeout = 3s;
  }
  void TearDown() override {
    if (agent_) {
      agent_->Stop();
      agent_.reset();
      reporter_.reset();
    }
  }

  void StartAgent() {
    context_ = std::make_unique<EngineContext>(
        EngineContext{cfg_, env_, host::NewHost(env_, timings_), timings_});
    auto engine = NewEngine(Platform::kMongo, *context_);
    reporter::ReporterParts parts;
    parts.engine = engine;
    parts.routes = BuildRouteTable(Platform::kMongo, *context_, engine);
    reporter_ = std::make_unique<reporter::Reporter>(cfg_, env_, timings_, std::move(parts));
    agent_ = std::make_unique<lifecycle::Agent>(cfg_, engine, *reporter_);
    agent_->SetPlatform("mongo");
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  }

  // Sends `command` and returns the answer map the server received for it.
  nlohmann::json Ask(const std::string& id, const std::string& command) {
    EXPECT_TRUE(server_.SendQuery(id, command, "admin"));
    auto result = server_.WaitForQueryResult(id, kWait);
    if (!result) {
      ADD_FAILURE() << "no answer to " << command << "\n" << logs_.Dump();
      return nullptr;
    }
    wire::AgentMessage m;
    *m.mutable_query_result() = *result;
    return reporter::AnswerJson(m);
  }

  // The stand-in's answers from now on.
  static void Mode(const std::string& mode) {
    std::ofstream(record_->Path("mode"), std::ios::trunc) << mode;
  }
  static int Calls() { return std::stoi("0" + Slurp(record_->Path("count"))); }
  static std::string Args(int i) {
    return Slurp(record_->Path("call" + std::to_string(i) + ".args"));
  }
  static std::string Script(int i) {
    return Slurp(record_->Path("call" + std::to_string(i) + ".js"));
  }

  static constexpr const char* kPassword = "pw-S3cret";
  static inline TempDir* record_ = nullptr;
  testing::MongodProcess mongod_{NW_MONGOD_STANDIN};
  LogCapture logs_;
  devserver::DevServer server_;
  std::unique_ptr<testing::MongoTestServer> mongo_;
  config::AgentConfig cfg_;
  Timings timings_ = testing::FastTimings();
  testing::LinkTestEnv env_;
  std::unique_ptr<EngineContext> context_;
  std::unique_ptr<reporter::Reporter> reporter_;
  std::unique_ptr<lifecycle::Agent> agent_;
};

TEST_F(MongoAgentTest, LogFilesAreListed) {
  TempDir logs;
  const std::string current =
      logs.WriteFile("mongod.log", JsonLine("2024-01-15T11:00:00Z", 1, "a"));
  const std::string rotated = logs.WriteFile("mongod.log.2024-01-14", "x\n");
  logs.WriteFile("notes.txt", "not a server log\n");
  ASSERT_EQ(mkdir(logs.Path("mongo-archive").c_str(), 0755), 0);  // a folder is never listed
  const utimbuf when{1705316400, 1705316400};
  ASSERT_EQ(utime(current.c_str(), &when), 0);
  StartAgent();

  auto listed = Ask("l1", "list_mongo_logs | " + logs.path() + " ");
  ASSERT_EQ(listed["status"], "success") << listed.dump();
  EXPECT_EQ(listed["file_count"], 2);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& f : listed["log_files"]) by_name[f["name"].get<std::string>()] = f;
  ASSERT_EQ(by_name.size(), 2u) << listed.dump();
  EXPECT_EQ(by_name["mongod.log"]["path"], current);
  EXPECT_EQ(by_name["mongod.log"]["last_modified"], 1705316400);
  EXPECT_EQ(by_name["mongod.log"]["size"], JsonLine("2024-01-15T11:00:00Z", 1, "a").size());
  EXPECT_EQ(by_name["mongod.log.2024-01-14"]["path"], rotated);
  EXPECT_EQ(by_name["mongod.log.2024-01-14"]["size"], 2);
  EXPECT_TRUE(logs_.WaitForLine("MongoDB log dosyaları başarıyla gönderildi (2 dosya)"));

  // One file named directly.
  auto single = Ask("l2", "list_mongo_logs|" + current);
  EXPECT_EQ(single["file_count"], 1);
  EXPECT_EQ(single["log_files"][0]["path"], current);

  auto missing = Ask("l3", "list_mongo_logs|" + logs.Path("gone"));
  EXPECT_EQ(missing["status"], "error");
  EXPECT_TRUE(missing["message"].get<std::string>().starts_with(
      "MongoDB log dosyaları bulunamadı: belirtilen log dizini bulunamadı: "))
      << missing.dump();
}

TEST_F(MongoAgentTest, LogAnalysisInBothForms) {
  TempDir logs;
  const std::string json =
      logs.WriteFile("mongod.log", JsonLine("2024-01-15T11:00:00Z", 250, "conn1") +
                                       JsonLine("2024-01-15T11:00:01Z", 90, "conn2") +
                                       JsonLine("2024-01-15T11:00:02Z", 1200, "conn3"));
  const std::string legacy = logs.WriteFile(
      "mongod-old.log",
      "2024-01-15T10:00:00.123+03:00 I COMMAND  [conn7] command shop.orders command: "
      "{ find: \"orders\" } planSummary: IXSCAN { a: 1 } ns: shop.orders db: shop 412ms\n"
      "2024-01-15T10:00:01.000+03:00 I NETWORK  [listener] connection accepted 3ms\n");
  StartAgent();

  // JSON lines above the threshold, in file order.
  auto slow = Ask("a1", "analyze_mongo_log|" + json + "|100");
  ASSERT_EQ(slow["status"], "success") << slow.dump();
  ASSERT_EQ(slow["count"], 2);
  ASSERT_EQ(slow["log_entries"].size(), 2u);
  const auto& first = slow["log_entries"][0];
  EXPECT_EQ(first["duration_millis"], 250);
  EXPECT_EQ(first["timestamp"], 1705316400);
  EXPECT_EQ(first["severity"], "I");
  EXPECT_EQ(first["component"], "COMMAND");
  EXPECT_EQ(first["context"], "conn1");
  EXPECT_EQ(first["namespace"], "shop.orders");
  EXPECT_EQ(first["plan_summary"], "COLLSCAN");
  EXPECT_EQ(slow["log_entries"][1]["duration_millis"], 1200);
  EXPECT_TRUE(logs_.WaitForLine("MongoDB log analizi sonuçları başarıyla gönderildi (2 girdi)"));
  // The analysing operation and the command each log the outcome.
  EXPECT_EQ(logs_.Count("MongoDB log analizi tamamlandı. 2 kayıt bulundu"), 2);
  EXPECT_TRUE(logs_.Has("MongoDB kolektörüne analiz talebi gönderiliyor..."));
  EXPECT_TRUE(logs_.Has("MongoDB log analizi başlatılıyor: Dosya=" + json + ", Eşik=100 ms"));

  // Legacy lines; a threshold that is no number means every valid entry.
  auto old = Ask("a2", "analyze_mongo_log | " + legacy + " | abc");
  ASSERT_EQ(old["status"], "success") << old.dump();
  ASSERT_EQ(old["count"], 2);
  const auto& cmd = old["log_entries"][0];
  EXPECT_EQ(cmd["timestamp"], 1705302000);
  EXPECT_EQ(cmd["context"], "conn7");
  EXPECT_EQ(cmd["command"], "{ find: \"orders\" }");
  EXPECT_EQ(cmd["db_name"], "shop");
  EXPECT_EQ(cmd["duration_millis"], 412);
  EXPECT_EQ(old["log_entries"][1]["component"], "NETWORK");
  EXPECT_TRUE(logs_.Has("MongoDB log analizi başlatılıyor: Dosya=" + legacy + ", Eşik=0 ms"));

  // No bar at all: the format error, and the analyser is not reached.
  const int started = logs_.CountPrefix("MongoDB log analizi başlatılıyor");
  auto bad = Ask("a3", "analyze_mongo_log " + json);
  EXPECT_EQ(bad, (nlohmann::json{{"status", "error"},
                                 {"message",
                                  "Geçersiz sorgu formatı, beklenen format: "
                                  "analyze_mongo_log|/path/to/logfile.log|1000"}}));
  EXPECT_TRUE(logs_.Has("Geçersiz sorgu formatı: analyze_mongo_log " + json));
  EXPECT_EQ(logs_.CountPrefix("MongoDB log analizi başlatılıyor"), started);

  auto gone = Ask("a4", "analyze_mongo_log|" + logs.Path("gone.log") + "|100");
  EXPECT_EQ(gone, (nlohmann::json{{"status", "error"},
                                  {"message",
                                   "MongoDB log analizi başarısız: log dosyası "
                                   "bulunamadı: " +
                                       logs.Path("gone.log")}}));
  EXPECT_EQ(logs_.Count("MongoDB log analizi başarısız: log dosyası bulunamadı: " +
                        logs.Path("gone.log")),
            2);
  // A bar and nothing after it: the analyser gets the empty path.
  auto empty = Ask("a5", "analyze_mongo_log|");
  EXPECT_EQ(empty["status"], "error");
  EXPECT_TRUE(logs_.Has("MongoDB log analizi başlatılıyor: Dosya=, Eşik=0 ms"));
}

TEST_F(MongoAgentTest, StepDownAndFreezeRunMongosh) {
  StartAgent();
  auto down = Ask("s1", "rs.stepDown()");
  EXPECT_EQ(down, (nlohmann::json{{"status", "success"},
                                  {"message",
                                   "MongoDB node stepDown başarılı. Çıktı: { ok: 1 }\nYeni Durum: "
                                   "{ set: 'rs0', myState: 2 }"}}));
  ASSERT_EQ(Calls(), 2);
  EXPECT_NE(Script(0).find("printjson(rs.stepDown(60, 10));"), std::string::npos) << Script(0);
  EXPECT_NE(Script(0).find("connect(\"mongodb://testhost:" + cfg_.Mongo.Port + "/admin\")"),
            std::string::npos)
      << Script(0);
  EXPECT_NE(Script(1).find("printjson(rs.status());"), std::string::npos);

  Mode("not_primary");
  auto refused = Ask("s2", "rs.stepDown(120)");
  EXPECT_EQ(refused, (nlohmann::json{{"status", "error"},
                                     {"message", ""},
                                     {"error",
                                      "MongoDB primary promotion başarısız: bu node primary "
                                      "değil, stepDown işlemi yapılamaz: exit status 1"}}));
  EXPECT_EQ(Calls(), 3);  // no status check after a failed step-down

  Mode("status_fails");
  auto unchecked = Ask("s3", "rs.stepDown()");
  EXPECT_EQ(unchecked, (nlohmann::json{{"status", "success"},
                                       {"message",
                                        "MongoDB node stepDown tamamlandı, ancak durum kontrolü "
                                        "başarısız: { ok: 1 }"}}));
  auto frozen_unchecked = Ask("f1", "rs.freeze(30)");
  EXPECT_EQ(frozen_unchecked,
            (nlohmann::json{{"status", "success"},
                            {"message",
                             "MongoDB node freeze tamamlandı, ancak durum kontrolü başarısız: "
                             "{ ok: 1 }"}}));
  EXPECT_NE(Script(Calls() - 2).find("printjson(rs.freeze(30));"), std::string::npos);

  Mode("ok");
  auto frozen = Ask("f2", "rs.freeze()");
  EXPECT_EQ(frozen, (nlohmann::json{{"status", "success"},
                                    {"message",
                                     "MongoDB node freeze başarılı (60 saniye). Çıktı: { ok: 1 }\n"
                                     "Yeni Durum: { set: 'rs0', myState: 2 }"}}));

  // The member is now a secondary: the step-down is refused before mongosh.
  ASSERT_TRUE(mongo_->Script("replSetGetStatus", R"({"ok": 1, "set": "rs0", "myState": 2})"));
  const int before = Calls();
  auto secondary = Ask("s4", "rs.stepDown()");
  EXPECT_EQ(secondary, (nlohmann::json{{"status", "error"},
                                       {"message",
                                        "StepDown komutu sadece PRIMARY node'da çalışır, mevcut "
                                        "node durumu: SECONDARY"}}));
  EXPECT_EQ(Calls(), before);

  // The password reached mongosh only inside its private script file, never
  // on an argument list, and no script was left behind.
  ASSERT_GE(Calls(), 9);
  for (int i = 0; i < Calls(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Args(i).find(kPassword), std::string::npos) << Args(i);
    EXPECT_EQ(Args(i).find("nw:"), std::string::npos) << Args(i);
    EXPECT_EQ(Slurp(record_->Path("call" + std::to_string(i) + ".mode")), "600\n");
    EXPECT_NE(Script(i).find(std::string("db.auth(\"nw\", \"") + kPassword + "\");"),
              std::string::npos);
    const std::string script_path = Args(i).substr(Args(i).rfind("--quiet\n") + 8);
    EXPECT_FALSE(platform::RealEnv().Stat(script_path.substr(0, script_path.size() - 1)));
  }
  for (const auto& line : logs_.Texts()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace nodewarden::engine::mongo
