#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "alarm/check.hpp"
#include "common/timings.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "reporter/alarm_monitor_factory.hpp"

namespace nodewarden::alarm {

// Makes the Reporter's alarm monitors: each Create builds an AlarmMonitor
// (fetching its thresholds before it returns) for the given connection, with
// a fresh list from `checks` (nullopt: the platform has no engine).
// `env` must outlive the factory and every monitor it made; the version
// record reads the host through `host`.
class MonitorFactory final : public reporter::AlarmMonitorFactory {
 public:
  using CheckSource = std::function<std::optional<Checks>()>;

  MonitorFactory(platform::Env& env, std::shared_ptr<host::Host> host, Timings timings, CheckSource checks)
      : env_(env), host_(std::move(host)), timings_(timings), checks_(std::move(checks)) {}

  std::unique_ptr<reporter::AlarmMonitor> Create(reporter::AgentServiceClient client, const std::string& agent_id,
                                                 const config::AgentConfig& cfg,
                                                 const std::string& platform, StopSignal* cancel) override;

 private:
  platform::Env& env_;
  const std::shared_ptr<host::Host> host_;
  const Timings timings_;
  const CheckSource checks_;
};

}  // namespace nodewarden::alarm
