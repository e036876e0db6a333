// The PostgreSQL engine's node report against a real server that logs every
// login, so the number of logins a report costs can be counted.
#include "engine/postgres/postgres_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "engine/postgres/log_capture.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "support/pg_cluster.hpp"

namespace nodewarden::engine::postgres {
namespace {

using namespace std::chrono_literals;

class PostgresEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PgClusterOptions options;
    options.settings = {
        {"logging_collector", "on"}, {"log_directory", "'log'"}, {"log_connections", "on"}};
    cluster_ = clusters_.Add(testing::PgCluster::Start(options));
  }
  static void TearDownTestSuite() { clusters_.Clear(); }
  void SetUp() override { ASSERT_TRUE(clusters_.Ready()); }

  // Logins of clients other than psql that the server has logged so far.
  static int AgentLogins() {
    int n = 0;
    for (const auto& file : std::filesystem::directory_iterator(cluster_->data_dir() + "/log")) {
      std::ifstream in(file.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("connection authorized:") != std::string::npos &&
            line.find("application_name=psql") == std::string::npos) {
          ++n;
        }
      }
    }
    return n;
  }
  // Waits until the count stops at `want`; the server writes its log a moment later.
  static bool WaitForLogins(int want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (AgentLogins() == want) {
        std::this_thread::sleep_for(200ms);
        return AgentLogins() == want;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline testing::SuiteClusters clusters_;
  static inline testing::PgCluster* cluster_ = nullptr;
};

TEST_F(PostgresEngineTest, ANodeReportLogsInOnceForStatusVersionAndLag) {
  const config::AgentConfig cfg = cluster_->MakeAgentConfig();
  platform::Env& env = platform::RealEnv();
  const EngineContext ctx{cfg, env, host::NewHost(env, Timings{}), Timings{}};
  auto engine = NewEngine(ctx);
  auto version = cluster_->Psql("SHOW server_version");
  ASSERT_TRUE(version);

  const int before = AgentLogins();
  StopSignal open;
  auto report = engine->BuildNodeReport({"h", "10.0.0.1"}, open);
  ASSERT_TRUE(report);
  const auto& info = std::get<wire::PostgresInfo>(*report);
  EXPECT_EQ(info.node_status(), "MASTER");
  EXPECT_EQ(info.pg_version(), version->substr(0, version->find_first_of(" (")));
  EXPECT_EQ(info.replication_lag_sec(), 0);
  EXPECT_EQ(info.hostname(), "h");
  EXPECT_EQ(info.ip(), "10.0.0.1");
  EXPECT_TRUE(WaitForLogins(before + 1)) << AgentLogins() - before << " logins";

  // A refused login: every probe tries and logs its own failure.
  config::AgentConfig wrong = cfg;
  wrong.PostgreSQL.Pass = "wrong";
  const EngineContext wrong_ctx{wrong, env, ctx.host, Timings{}};
  LogCapture logs;
  auto refused = NewEngine(wrong_ctx)->BuildNodeReport({"h", "ip"}, open);
  ASSERT_TRUE(refused);
  const auto& fallback = std::get<wire::PostgresInfo>(*refused);
  EXPECT_EQ(fallback.node_status(), "Unknown");
  EXPECT_EQ(fallback.pg_version(), "Unknown");
  EXPECT_EQ(fallback.replication_lag_sec(), 0);
  EXPECT_EQ(logs.Starting("Node durumu alınamadı: ").size(), 2u);  // the status, then the lag's
  EXPECT_EQ(logs.Starting("Versiyon bilgisi alınamadı: ").size(), 1u);

  // Once the link stops, no probe starts.
  StopSignal closed;
  closed.Close();
  const int stopped_before = AgentLogins();
  auto stopped = engine->BuildNodeReport({"h", "ip"}, closed);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<wire::PostgresInfo>(*stopped).node_status(), "Unknown");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AgentLogins(), stopped_before);
}

}  // namespace
}  // namespace nodewarden::engine::postgres
