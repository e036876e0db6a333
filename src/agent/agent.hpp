#pragma once

// The Reporter's headers come first: they name the wire types as `agent::`.
#include "reporter/reporter.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/collector.hpp"
#include "common/error.hpp"
#include "config/agent_config.hpp"

namespace nodewarden::agent {

// Ties the start-up together: connects the server link, runs the platform's
// connection test, registers with its result, and sends one more node report
// in the background. Start runs on the program's `run` thread, Stop on the
// service wrapper's; both may overlap.
class Agent {
 public:
  // All three must outlive the Agent.
  Agent(const config::AgentConfig& cfg, Collector& collector, reporter::Reporter& reporter);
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
  std::string testMongoConnection();
  std::string testMSSQLConnection();
  void reportMongoInfo();
  void reportMSSQLInfo();
  // One node report with the log lines of `engine` ("MongoDB", "MSSQL").
  void reportNodeInfo(std::string_view engine, const std::function<Status()>& send);

  const config::AgentConfig& cfg_;
  Collector& collector_;
  reporter::Reporter& reporter_;
  std::string platform_;

  std::mutex mu_;
  bool stopped_ = false;
  std::thread collect_thread_;
};

}  // namespace nodewarden::agent
