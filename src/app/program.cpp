#include "app/program.hpp"

#include <cstdlib>

#include "common/logger.hpp"

namespace nodewarden::app {

Program::Program(const config::AgentConfig& cfg, std::string platform, platform::Env& env,
                 RuntimeFactory factory, std::chrono::milliseconds stop_limit)
    : cfg_(cfg),
      platform_(std::move(platform)),
      env_(env),
      factory_(std::move(factory)),
      stop_limit_(stop_limit) {}

Program::~Program() {
  done_.Close();
  if (run_thread_.joinable()) run_thread_.join();
}

Status Program::Start() {
  std::lock_guard lock(mu_);
  if (!stopped_ && !run_thread_.joinable()) run_thread_ = std::thread([this] { run(); });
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
  StopSignal finished;
  // Every wait of the agent has an interrupt; should one still be missed, the
  // process ends in time all the same, without the line that says it
  // stopped. Exiting at once: the threads still running may hold anything.
  std::thread backstop([&finished, limit = stop_limit_] {
    if (finished.WaitFor(limit)) return;
    log::Logf("Agent did not stop within {}ms; the process ends now", limit.count());
    std::_Exit(1);
  });
  if (agent) agent->Stop();
  done_.Close();
  // The start may still be under way on `run`'s thread (the stop has made
  // it give up): the agent has stopped only once that thread is done.
  std::thread runner;
  {
    std::lock_guard lock(mu_);
    runner = std::move(run_thread_);
  }
  if (runner.joinable()) runner.join();
  finished.Close();
  backstop.join();
  if (agent) log::Log("Agent stopped.");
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
