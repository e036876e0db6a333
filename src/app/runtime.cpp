// First: it brings in the Reporter's headers before namespace
// nodewarden::agent opens.
#include "agent/agent.hpp"

#include <memory>

#include "app/program.hpp"
#include "common/timings.hpp"

namespace nodewarden::app {
namespace {

// The engine pieces of the server link (probes, query processors, command
// handlers, alarm monitor). Each engine's work plugs its part in here; what
// is left empty is answered as not built in.
reporter::ReporterParts EngineParts(const config::AgentConfig& /*cfg*/, platform::Env& /*env*/) {
  return {};
}

// The agent as the program runs it: the collector, the server link and the
// lifecycle that ties them, destroyed in reverse order.
class AgentRuntimeImpl final : public AgentRuntime {
 public:
  AgentRuntimeImpl(const config::AgentConfig& cfg, const std::string& platform, platform::Env& env)
      : collector_(cfg), reporter_(cfg, env, Timings{}, EngineParts(cfg, env)),
        agent_(cfg, collector_, reporter_) {
    agent_.SetPlatform(platform);
  }

  Status Start() override { return agent_.Start(); }
  void Stop() override { agent_.Stop(); }

 private:
  agent::Collector collector_;
  reporter::Reporter reporter_;
  agent::Agent agent_;
};

}  // namespace

RuntimeFactory DefaultRuntimeFactory() {
  return [](const config::AgentConfig& cfg, const std::string& platform, platform::Env& env) {
    return std::make_shared<AgentRuntimeImpl>(cfg, platform, env);
  };
}

}  // namespace nodewarden::app
