/*
 * Adapts alarm::AlarmMonitor to the interface the Reporter works with. Create builds the inner
 * monitor and hands it to a ReporterMonitor, which owns it and forwards start, stop and client
 * changes to it.
 */
#include "alarm/monitor_factory.hpp"

#include <utility>

#include "alarm/alarm_monitor.hpp"

namespace nodewarden::alarm {
namespace {

// The monitor behind the Reporter's interface.
class ReporterMonitor final : public reporter::AlarmMonitor {
 public:
  explicit ReporterMonitor(std::unique_ptr<alarm::AlarmMonitor> monitor) : monitor_(std::move(monitor)) {}
  void Start() override { monitor_->Start(); }
  void Stop() override { monitor_->Stop(); }
  void UpdateClient(reporter::AgentServiceClient client) override { monitor_->UpdateClient(std::move(client)); }

 private:
  std::unique_ptr<alarm::AlarmMonitor> monitor_;
};

}  // namespace

std::unique_ptr<reporter::AlarmMonitor> MonitorFactory::Create(reporter::AgentServiceClient client,
                                                               const std::string& agent_id,
                                                               const config::AgentConfig& /*cfg: the checks hold theirs*/,
                                                               const std::string& platform, StopSignal* cancel) {
  // checks_ is called anew on every Create, and its result goes straight to the new monitor; host_
  // is dereferenced here, so the factory needs a non-null host.
  return std::make_unique<ReporterMonitor>(alarm::AlarmMonitor::NewAlarmMonitor(
      std::move(client), agent_id, platform, checks_(), env_, *host_, timings_, cancel));
}

}  // namespace nodewarden::alarm
