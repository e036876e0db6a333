#pragma once

#include <memory>
#include <string>

#include "common/timings.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "reporter/alarm_monitor_factory.hpp"

namespace nodewarden::alarm {

// Makes the Reporter's alarm monitors: each Create builds an AlarmMonitor
// (fetching its thresholds before it returns) for the given connection.
// `env` must outlive the factory and every monitor it made; the monitors
// measure the host through `host`.
class MonitorFactory final : public reporter::AlarmMonitorFactory {
 public:
  MonitorFactory(platform::Env& env, std::shared_ptr<host::Host> host, Timings timings)
      : env_(env), host_(std::move(host)), timings_(timings) {}

  std::unique_ptr<reporter::AlarmMonitor> Create(reporter::AgentServiceClient client, const std::string& agent_id,
                                                 const config::AgentConfig& cfg,
                                                 const std::string& platform, StopSignal* cancel) override;

 private:
  platform::Env& env_;
  const std::shared_ptr<host::Host> host_;
  const Timings timings_;
};

}  // namespace nodewarden::alarm
