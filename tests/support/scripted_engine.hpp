/*
 * Test doubles for the engine and host interfaces, driven by public data members. ScriptedEngine
 * forwards calls to std::function members or returns plain fields, so a test can change an answer
 * between calls without subclassing. FixedHost draws its processor, memory and kernel figures from
 * one record, which keeps the single getters in step with SystemMetrics.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "host/host.hpp"

namespace nodewarden::testing {

// An engine whose every answer is set by the test.
class ScriptedEngine : public engine::Engine {
 public:
  std::string label = "PostgreSQL";
  bool auth = false;
  // Must hold a callable, as must `report`: both are invoked unchecked, and an empty std::function
  // throws std::bad_function_call.
  std::function<std::string()> test_connection = [] { return std::string("success"); };
  std::function<Expected<engine::NodeReport>(const engine::NodeIdentity&, const StopSignal&)>
      report = [](const engine::NodeIdentity&, const StopSignal&) -> Expected<engine::NodeReport> {
    return Fail(Error::NotFound("no report in this test"));
  };
  std::optional<engine::NodeReport> startup;
  std::vector<reporter::CommandRoute> routes;
  // While this is empty, OpenSession succeeds with a null session, which differs from returning an
  // error.
  std::function<Expected<std::unique_ptr<reporter::ListenerSession>>()> open_session;
  std::function<void()> interrupt;

  // The view points into `label`, so changing the label invalidates views handed out earlier.
  std::string_view Label() const override { return label; }
  bool Auth() const override { return auth; }
  std::string TestConnection() override { return test_connection(); }
  Expected<engine::NodeReport> BuildNodeReport(const engine::NodeIdentity& self,
                                               const StopSignal& stop) override {
    return report(self, stop);
  }
  std::optional<engine::NodeReport> StartupRecord() override { return startup; }
  std::vector<reporter::CommandRoute> Commands() override { return routes; }
  Expected<std::unique_ptr<reporter::ListenerSession>> OpenSession() override {
    if (!open_session) return std::unique_ptr<reporter::ListenerSession>();
    return open_session();
  }
  alarm::Checks AlarmChecks() override { return {}; }
  void Interrupt() override {
    if (interrupt) interrupt();
  }
};

// A host whose figures are fixed by the test.
class FixedHost : public host::Host {
 public:
  host::SystemMetricsRecord metrics;
  host::SystemMetricsRecord SystemMetrics() override { return metrics; }
  int32_t TotalvCpu() override { return metrics.cpu_cores; }
  int64_t TotalMemory() override { return metrics.total_memory; }
  // Disk usage and volumes ignore `metrics`: the first is value-initialised, the second a
  // successful empty list.
  host::DiskUsage DiskUsageOf(const std::string&) override { return {}; }
  Expected<double> CpuUsagePercent() override { return metrics.cpu_usage; }
  Expected<double> MemoryUsagePercent() override { return metrics.memory_usage; }
  Expected<std::vector<host::Volume>> Volumes() override { return std::vector<host::Volume>{}; }
  Expected<std::string> KernelRelease() override { return metrics.kernel_version; }
};

}  // namespace nodewarden::testing
