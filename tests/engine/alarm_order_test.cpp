// Each engine's alarm checks, in the order the monitor runs them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alarm/check_fixture.hpp"
#include "engine/engine.hpp"
#include "host/host.hpp"

namespace nodewarden::engine {
namespace {

class EngineAlarmOrderTest : public alarm::CheckTest {
 protected:
  alarm::Checks ChecksOf(Platform platform) {
    const EngineContext ctx{cfg_, env_, host::NewWindowsHost(env_, timings_), timings_};
    auto engine = NewEngine(platform, ctx);
    EXPECT_NE(engine, nullptr);
    return engine ? engine->AlarmChecks() : alarm::Checks{};
  }
  config::AgentConfig cfg_;
};

TEST_F(EngineAlarmOrderTest, EachEngineGivesItsChecksInOrder) {
  EXPECT_EQ(ChecksOf(Platform::kMongo).size(), 2u);
  EXPECT_EQ(ChecksOf(Platform::kPostgres).size(), 5u);
  EXPECT_EQ(NewEngine(Platform::kOther, {cfg_, env_, nullptr, timings_}), nullptr);

  // SQL Server: the disk check, then the line that ends the cycle.
  auto checks = ChecksOf(Platform::kMssql);
  ASSERT_EQ(checks.size(), 2u);
  SetThresholds(std::nullopt);
  alarm::CheckContext& ctx = NewContext();
  logs_.Clear();
  for (auto& check : checks) check->Run(ctx);
  std::vector<std::string> lines;
  for (const auto& line : logs_.Lines()) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"Disk threshold değeri ayarlanmamış",
                                             "MSSQL alarm kontrolleri yapılıyor..."}));
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace nodewarden::engine
