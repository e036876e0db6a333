/*
 * Drives Program through its start and stop with fake runtimes handed in by a factory, and checks
 * which platform an installed service keeps. Program starts the runtime in the background, so the
 * tests wait for a sign from the fake before they ask for the stop. What Program logs is read
 * through a hook on the process-wide logger.
 */
#include "app/program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/logger.hpp"

namespace nodewarden::app {
namespace {

// Counts calls instead of doing work. The counters are atomic because the test thread reads them
// while Program may be calling Start on another one.
struct FakeRuntime : AgentRuntime {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  Status Start() override {
    ++starts;
    return {};
  }
  void Stop() override { ++stops; }
};

// Collects every logged line while it lives. The hook holds a pointer to this object, so the
// destructor must remove it. Tests declare the capture before the Program, so it is destroyed
// after it and still receives what Program logs while being torn down.
class LogCapture {
 public:
  LogCapture() {
    log::Logger::Global().SetHook([this](std::string_view line) {
      // Lines may come from Program's background thread while the test reads the text, so both
      // sides take the lock; text() hands out a copy for the same reason.
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::Logger::Global().SetHook(nullptr); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Polls for at least 2 s (400 rounds of 5 ms) and returns as soon as the condition holds.
bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

TEST(Program, StartRunsTheAgentAndStopStopsItOnce) {
  LogCapture logs;
  config::AgentConfig cfg;
  auto runtime = std::make_shared<FakeRuntime>();
  std::string seen_platform;
  Program program(cfg, "postgres", platform::RealEnv(),
                  [&](const config::AgentConfig&, const std::string& p, platform::Env&) {
                    // Written by the factory, maybe on another thread. The test reads it only
                    // after seeing starts at 1, and the runtime cannot be started before the
                    // factory has returned it, so the atomic counter orders the write before the
                    // read.
                    seen_platform = p;
                    return runtime;
                  });
  ASSERT_TRUE(program.Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return runtime->starts.load() == 1; }));
  EXPECT_TRUE(program.HasAgent());
  EXPECT_EQ(seen_platform, "postgres");
  EXPECT_TRUE(program.Stop().has_value());
  // A second stop request must neither crash nor stop the agent twice.
  EXPECT_TRUE(program.Stop().has_value());
  EXPECT_EQ(runtime->stops.load(), 1);
  const std::string text = logs.text();
  EXPECT_NE(text.find("NodeWarden Agent starting... Platform: postgres"), std::string::npos);
  EXPECT_NE(text.find("Agent stopped."), std::string::npos);
}

// A stop during the start (the agent still testing its database) makes the
// start give up; "Agent stopped." comes only once the start has ended.
TEST(Program, StopWaitsForAStartUnderWay) {
  LogCapture logs;
  config::AgentConfig cfg;
  // Start blocks until Stop closes the signal, then lingers for 200 ms. A Program::Stop that
  // returned right after asking the runtime to stop would find start_ended still false.
  struct SlowStart : AgentRuntime {
    StopSignal stop;
    std::atomic<bool> in_start{false};
    std::atomic<bool> start_ended{false};
    Status Start() override {
      in_start = true;
      stop.Wait();
      // The rest of a start that was told to give up.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      start_ended = true;
      return Fail(Error::Canceled("stopped during the start"));
    }
    void Stop() override { stop.Close(); }
  };
  auto runtime = std::make_shared<SlowStart>();
  Program program(
      cfg, "mongo", platform::RealEnv(),
      [&](const config::AgentConfig&, const std::string&, platform::Env&) { return runtime; });
  ASSERT_TRUE(program.Start().has_value());
  // Without this wait the stop could come before the runtime is in its start, and the test would
  // check another case.
  ASSERT_TRUE(WaitUntil([&] { return runtime->in_start.load(); }));
  EXPECT_TRUE(program.Stop().has_value());
  EXPECT_TRUE(runtime->start_ended.load());
  EXPECT_NE(logs.text().find("Agent stopped."), std::string::npos);
}

// A stop that something holds past the limit ends the process.
TEST(ProgramDeathTest, StopHeldPastTheLimitEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters because Program works with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct StuckStop : AgentRuntime {
    Status Start() override { return {}; }
    void Stop() override { std::this_thread::sleep_for(std::chrono::hours(1)); }
  };
  // The runtime's Stop sleeps for an hour while the limit passed to Program is 100 ms, so the
  // child must end by itself with exit code 1. The loop on HasAgent is needed: a stop before the
  // agent exists simply succeeds, and the child would then leave the block without exiting.
  EXPECT_EXIT(
      {
        config::AgentConfig cfg;
        auto runtime = std::make_shared<StuckStop>();
        Program program(
            cfg, "mongo", platform::RealEnv(),
            [&](const config::AgentConfig&, const std::string&, platform::Env&) { return runtime; },
            std::chrono::milliseconds(100));
        (void)program.Start();
        while (!program.HasAgent()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)program.Stop();
      },
      ::testing::ExitedWithCode(1), "");
}

// Start is not called here, so no agent is built and the null factory is not needed.
TEST(Program, StopBeforeTheAgentExistsSucceedsAndLogsNothing) {
  LogCapture logs;
  config::AgentConfig cfg;
  Program program(cfg, "mssql", platform::RealEnv(), nullptr);
  EXPECT_TRUE(program.Stop().has_value());
  EXPECT_FALSE(program.HasAgent());
  EXPECT_EQ(logs.text(), "");
}

// The installed service is started with no command line of its own, so the
// platform chosen at installation must travel with it.
TEST(AgentServiceDefinition, RecordsThePlatformGivenAtInstallation) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // Only the platform is recorded, and only when it was given; the "-service install" request
  // stays out of the arguments. Both spellings come out as two separate arguments:
  // "-platform=mongo" becomes "-platform", "mongo".
  const std::vector<Case> cases = {
      {"no platform given", {"-service", "install"}, {}},
      {"platform given",
       {"-platform", "postgres", "-service", "install"},
       {"-platform", "postgres"}},
      {"joined spelling", {"-service=install", "-platform=mongo"}, {"-platform", "mongo"}},
      // The default spelled out is still what the installer asked for.
      {"default given", {"-platform", "mssql", "-service", "install"}, {"-platform", "mssql"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagSet flags("nodewarden-agent");
    flags.Text("platform", "mssql", "Target platform (postgres, mongo, mssql)");
    flags.Text("service", "", "Control the system service: install, uninstall, start, stop");
    ASSERT_EQ(flags.Parse(c.args).outcome, FlagSet::Outcome::kOk);
    const platform::ServiceDefinition def = AgentServiceDefinition(flags);
    EXPECT_EQ(def.name, "NodeWardenAgent");
    EXPECT_EQ(def.display_name, "NodeWarden Agent");
    EXPECT_EQ(def.arguments, c.want);
  }
}

}  // namespace
}  // namespace nodewarden::app
