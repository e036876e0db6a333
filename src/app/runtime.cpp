#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "app/program.hpp"
#include "common/timings.hpp"
#include "engine/engine.hpp"
#include "host/host.hpp"
#include "reporter/reporter.hpp"

namespace nodewarden::app {
namespace {

// The agent as the program runs it: the engine of the platform, the server
// link and the lifecycle that ties them, destroyed in reverse order.
class AgentRuntimeImpl final : public AgentRuntime {
 public:
  AgentRuntimeImpl(const config::AgentConfig& cfg, const std::string& platform, platform::Env& env)
      : context_{cfg, env, host::NewHost(env, Timings{}), Timings{}},
        platform_(engine::ParsePlatform(platform)),
        engine_(engine::NewEngine(platform_, context_)),
        reporter_(cfg, env, Timings{}, Parts()),
        agent_(cfg, engine_, reporter_) {
    agent_.SetPlatform(platform);
  }

  Status Start() override { return agent_.Start(); }
  void Stop() override {
    // First, so that a job's program (a promotion, a mongosh step) does not
    // hold its listener thread, and with it the stop, to its time limit.
    context_.env.EndPrograms();
    agent_.Stop();
  }

 private:
  reporter::ReporterParts Parts() {
    reporter::ReporterParts parts;
    parts.engine = engine_;
    parts.routes = engine::BuildRouteTable(platform_, context_, engine_);
    parts.host = context_.host;
    // One alarm monitor per registration, on every platform.
    // Without an engine the monitor logs the platform as unknown each cycle.
    parts.alarm_checks = [engine = engine_]() -> std::optional<alarm::Checks> {
      if (!engine) return std::nullopt;
      return engine->AlarmChecks();
    };
    return parts;
  }

  const engine::EngineContext context_;
  const engine::Platform platform_;
  const std::shared_ptr<engine::Engine> engine_;
  reporter::Reporter reporter_;
  lifecycle::Agent agent_;
};

}  // namespace

RuntimeFactory DefaultRuntimeFactory() {
  return [](const config::AgentConfig& cfg, const std::string& platform, platform::Env& env) {
    return std::make_shared<AgentRuntimeImpl>(cfg, platform, env);
  };
}

}  // namespace nodewarden::app
