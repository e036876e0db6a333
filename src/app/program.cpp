#include "app/program.hpp"

#include "common/logger.hpp"

namespace nodewarden::app {

Program::Program(const config::AgentConfig& cfg, std::string platform, platform::Env& env,
                 RuntimeFactory factory)
    : cfg_(cfg), platform_(std::move(platform)), env_(env), factory_(std::move(factory)) {}

Program::~Program() {
  done_.Close();
  if (run_thread_.joinable()) run_thread_.join();
}

Status Program::Start() {
  std::lock_guard lock(mu_);
  if (!run_thread_.joinable()) run_thread_ = std::thread([this] { run(); });
  return {};
}

void Program::run() {
  log::Logf("NodeWarden Agent starting... Platform: {}", platform_);
  std::shared_ptr<AgentRuntime> agent;
  if (factory_) agent = factory_(cfg_, platform_, env_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // stopped while the agent was being built
    agent_ = agent;
  }
  if (agent) {
    if (auto st = agent->Start(); !st) {
      // A stop request that arrives mid-start breaks the link on purpose; the
      // process then ends normally instead of as a failed start.
      if (!stop_requested()) log::Fatalf("Agent could not start: {}", st.error());
    }
  }
  // The agent's own threads do the work from here on.
  done_.Wait();
}

Status Program::Stop() {
  std::shared_ptr<AgentRuntime> agent;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    agent = agent_;
  }
  if (agent) {
    agent->Stop();
    log::Log("Agent stopped.");
  }
  done_.Close();
  return {};
}

bool Program::stop_requested() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Program::HasAgent() const {
  std::lock_guard lock(mu_);
  return agent_ != nullptr;
}

platform::ServiceDefinition AgentServiceDefinition(const FlagSet& flags) {
  platform::ServiceDefinition definition{"NodeWardenAgent", "NodeWarden Agent",
                                         "Database monitoring agent for NodeWarden platform."};
  if (flags.Given("platform")) definition.arguments = {"-platform", flags.GetText("platform")};
  return definition;
}

}  // namespace nodewarden::app
