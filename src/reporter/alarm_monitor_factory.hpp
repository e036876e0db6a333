#pragma once

#include <memory>
#include <string>

#include "agent/agent.grpc.pb.h"
#include "common/stop_signal.hpp"
#include "config/agent_config.hpp"

namespace nodewarden::reporter {

// The AgentService client the alarm monitor calls; it keeps its channel alive.
using AgentServiceClient = std::shared_ptr<::agent::AgentService::StubInterface>;

// What the Reporter needs of an alarm monitor. Start and Stop are each called
// once; UpdateClient hands over the client of a new channel after a
// reconnection. Calls come from the Reporter's threads, never concurrently.
class AlarmMonitor {
 public:
  virtual ~AlarmMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void UpdateClient(AgentServiceClient client) = 0;
};

// Builds one monitor per successful registration. Create may block while it
// asks the server for thresholds; closing `cancel` cuts that short (the
// monitor it then returns is not to be started).
class AlarmMonitorFactory {
 public:
  virtual ~AlarmMonitorFactory() = default;
  virtual std::unique_ptr<AlarmMonitor> Create(AgentServiceClient client, const std::string& agent_id,
                                               const config::AgentConfig& cfg, const std::string& platform,
                                               StopSignal* cancel) = 0;
};

}  // namespace nodewarden::reporter
