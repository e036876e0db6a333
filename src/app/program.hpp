#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/flags.hpp"
#include "common/stop_signal.hpp"
#include "config/agent_config.hpp"
#include "platform/env.hpp"
#include "platform/service.hpp"

namespace nodewarden::app {

inline constexpr const char* kVersionText = "NodeWarden Agent v1.0.23";

// The longest a stop may take: past it the process ends at once, so that the
// service manager or the console is never held by a call nothing could end.
inline constexpr std::chrono::milliseconds kStopLimit{1500};

// The running agent as the program sees it: started once by `run`, stopped
// once by Stop.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

// Builds the agent for `run`; the real one wires the collector and the server
// link together.
using RuntimeFactory = std::function<std::shared_ptr<AgentRuntime>(
    const config::AgentConfig&, const std::string& platform, platform::Env&)>;

// The service implementation handed to the service host.
class Program final : public platform::ServiceProgram {
 public:
  Program(const config::AgentConfig& cfg, std::string platform, platform::Env& env,
          RuntimeFactory factory, std::chrono::milliseconds stop_limit = kStopLimit);
  ~Program() override;

  // Starts `run` on its own thread and returns at once.
  Status Start() override;
  // Stops the agent when `run` has created it, lets `run` return and waits
  // for it (a start under way ends early), then logs "Agent stopped.". Safe
  // to call more than once and before Start; `run` is not started again.
  // When all this takes longer than the stop limit, the process ends with
  // status 1 instead.
  Status Stop() override;

  // True once `run` has stored the agent.
  bool HasAgent() const;

 private:
  void run();
  bool stop_requested() const;

  const config::AgentConfig& cfg_;
  const std::string platform_;
  platform::Env& env_;
  RuntimeFactory factory_;
  const std::chrono::milliseconds stop_limit_;

  mutable std::mutex mu_;
  std::shared_ptr<AgentRuntime> agent_;
  bool stopped_ = false;
  StopSignal done_;  // `run` blocks on this until Stop
  std::thread run_thread_;
};

// The agent's service. An installed service is started without the command
// line of its installation, so a -platform given there is recorded as the
// service's arguments.
platform::ServiceDefinition AgentServiceDefinition(const FlagSet& flags);

// The factory the executable uses.
RuntimeFactory DefaultRuntimeFactory();

}  // namespace nodewarden::app
