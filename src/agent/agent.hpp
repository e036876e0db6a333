#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "config/agent_config.hpp"
#include "engine/engine.hpp"
#include "reporter/reporter.hpp"

namespace nodewarden::lifecycle {

// Ties the start-up together: connects the server link, runs the engine's
// connection test, registers with its result, and sends one more node report
// in the background. Start runs on the program's `run` thread, Stop on the
// service wrapper's; both may overlap.
class Agent {
 public:
  // `cfg` and `reporter` must outlive the Agent; `engine` may be null (a
  // platform without one: the test result is empty and no report is sent).
  Agent(const config::AgentConfig& cfg, std::shared_ptr<engine::Engine> engine,
        reporter::Reporter& reporter);
  ~Agent();  // joins the first-report thread
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Call before Start.
  void SetPlatform(std::string platform);
  Status Start();
  // Disconnects the server link and waits for the first-report thread.
  void Stop();

 private:
  void collectData();

  const config::AgentConfig& cfg_;
  const std::shared_ptr<engine::Engine> engine_;
  reporter::Reporter& reporter_;
  std::string platform_;

  std::mutex mu_;
  bool stopped_ = false;
  std::thread collect_thread_;
};

}  // namespace nodewarden::lifecycle
