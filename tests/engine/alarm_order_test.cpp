// Each engine's alarm checks, in the order the monitor runs them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alarm/check_fixture.hpp"
#include "engine/engine.hpp"
#include "host/host.hpp"
#include "support/pg_cluster.hpp"

namespace nodewarden::engine {
namespace {

// Builds the engine for a platform through NewEngine and checks how many alarm checks it hands
// out; for SQL Server it also runs them and reads their order back from the log. ChecksOf passes
// cfg_ and the fixture's environment and timings to the engine, so cfg_ has to be filled in before
// it is called. The run leaves its lines in logs_ and its alarms in Sent(), and the assertions
// compare both with the expected sequence.
class EngineAlarmOrderTest : public alarm::CheckTest {
 protected:
  alarm::Checks ChecksOf(Platform platform) {
    const EngineContext ctx{cfg_, env_, host::NewWindowsHost(env_, timings_), timings_};
    auto engine = NewEngine(platform, ctx);
    // EXPECT, not ASSERT, because ASSERT returns without a value and this method must return one;
    // a null engine gives an empty list, so the size checks fail instead of crashing.
    EXPECT_NE(engine, nullptr);
    return engine ? engine->AlarmChecks() : alarm::Checks{};
  }
  config::AgentConfig cfg_;
};

TEST_F(EngineAlarmOrderTest, EachEngineGivesItsChecksInOrder) {
  EXPECT_EQ(ChecksOf(Platform::kMongo).size(), 2u);
  EXPECT_EQ(ChecksOf(Platform::kPostgres).size(), 5u);
  EXPECT_EQ(NewEngine(Platform::kOther, {cfg_, env_, nullptr, timings_}), nullptr);

  // SQL Server, with nothing listening at its port: the disk check, the
  // service (down), failover, blocking, CPU, slow requests, deadlocks, then
  // the line that ends the cycle.
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port.has_value());
  cfg_.MSSQL.Host = "127.0.0.1";
  cfg_.MSSQL.Port = std::to_string(*port);
  cfg_.MSSQL.User = "monitor";
  cfg_.MSSQL.Pass = "secret";
  auto checks = ChecksOf(Platform::kMssql);
  ASSERT_EQ(checks.size(), 8u);
  // With no thresholds, the disk, blocking, CPU and slow query checks each log a "not set" line,
  // which marks their place in the order.
  SetThresholds(std::nullopt);
  alarm::CheckContext& ctx = NewContext();
  // Drops what was logged while the engine and the context were set up, so only the checks' own
  // lines are compared.
  logs_.Clear();
  for (auto& check : checks) check->Run(ctx);
  std::vector<std::string> order;
  for (const auto& line : logs_.Lines()) {
    for (const char* prefix :
         {"Disk threshold değeri ayarlanmamış", "MSSQL servis alarmı gönderildi",
          "[ERROR] MSSQL failover kontrolü için bağlantı açılamadı: ",
          "MSSQL Blocking query threshold değeri ayarlanmamış",
          "MSSQL CPU threshold değeri ayarlanmamış",
          "MSSQL Slow query threshold değeri ayarlanmamış",
          "[ERROR] MSSQL deadlock kontrolü için bağlantı açılamadı: ",
          "MSSQL alarm kontrolleri yapılıyor..."}) {
      // Lines matching no prefix are ignored, but a check that logs its line twice appears twice
      // and fails the comparison.
      if (line.starts_with(prefix)) order.push_back(prefix);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Disk threshold değeri ayarlanmamış", "MSSQL servis alarmı gönderildi",
                       "[ERROR] MSSQL failover kontrolü için bağlantı açılamadı: ",
                       "MSSQL Blocking query threshold değeri ayarlanmamış",
                       "MSSQL CPU threshold değeri ayarlanmamış",
                       "MSSQL Slow query threshold değeri ayarlanmamış",
                       "[ERROR] MSSQL deadlock kontrolü için bağlantı açılamadı: ",
                       "MSSQL alarm kontrolleri yapılıyor..."}));
  // Failover and deadlock cannot connect either, but they only log it; the service check alone
  // sends an alarm.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].alarm_id(), "mssql_service_status");
  EXPECT_EQ(Sent()[0].metric_value(), "FAIL!_STANDALONE");
}

}  // namespace
}  // namespace nodewarden::engine
