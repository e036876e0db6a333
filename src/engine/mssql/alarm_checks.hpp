#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "alarm/check.hpp"
#include "common/timings.hpp"
#include "config/agent_config.hpp"
#include "engine/mssql/sql_session.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// The alarm checks of a SQL Server node: whether it answers, its
// availability-group role and health, and its workload (blocking, CPU, long
// requests, deadlocks).
namespace nodewarden::engine::mssql {

// Alarm keys (alarm_id and metric_name of the events).
inline constexpr const char* kServiceAlarm = "mssql_service_status";
inline constexpr const char* kHaStateRecord = "mssql_ha_state";
inline constexpr const char* kFailoverAlarm = "mssql_failover";
inline constexpr const char* kAgHealthAlarm = "mssql_ag_health";
inline constexpr const char* kBlockingAlarm = "mssql_blocking_queries";
inline constexpr const char* kCpuAlarm = "mssql_cpu_usage";
inline constexpr const char* kSlowQueriesAlarm = "mssql_slow_queries";
inline constexpr const char* kDeadlocksAlarm = "mssql_deadlocks";

// A down instance is reported again once its last event is this old.
inline constexpr std::chrono::seconds kServiceRepeatWindow{60};
// Deadlocks of the same count are reported again after this.
inline constexpr std::chrono::seconds kDeadlockRepeatWindow{1800};
// The service check's ping gives up after this.
inline constexpr std::chrono::seconds kServicePingDeadline{5};

// Everything the checks share: the settings, the Env (clock, programs, temp
// directory) and how to open a connection. `cfg` and `env` must outlive it.
struct CheckDeps {
  const config::AgentConfig& cfg;
  platform::Env& env;
  Connector connect;
  Timings timings;
};

// The checks in the order the monitor runs them: host disk, service,
// failover and group health, blocking, CPU, slow requests, deadlocks, then
// the line that closes the cycle.
alarm::Checks SqlServerAlarmChecks(const CheckDeps& deps, std::shared_ptr<host::Host> host);

// The query texts; the threshold is inserted as a decimal integer.
std::string BlockingSQL(int64_t threshold_ms);
std::string SlowRequestSQL(int64_t threshold_ms);
extern const char* const kRingBufferProcessSQL;
extern const char* const kRingBufferMachineSQL;
extern const char* const kActiveRequestsCpuSQL;
extern const char* const kDeadlockSQL;
extern const char* const kVersionSQL;
extern const char* const kUptimeSQL;
extern const char* const kAgRoleSQL;
extern const char* const kReplicaStateSQL;
// The Windows counter of CPU method 4.
extern const char* const kProcessorCounterScript;

// Writes "role|group" as the whole HA state cache file in the temporary
// directory, replacing it in one step.
Status SaveHAStateToDisk(platform::Env& env, const std::string& role, const std::string& group);

class ServiceStatusCheck final : public alarm::Check {
 public:
  explicit ServiceStatusCheck(CheckDeps deps) : deps_(std::move(deps)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const CheckDeps deps_;
};

class FailoverCheck final : public alarm::Check {
 public:
  explicit FailoverCheck(CheckDeps deps) : deps_(std::move(deps)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const CheckDeps deps_;
};

class BlockingCheck final : public alarm::Check {
 public:
  explicit BlockingCheck(CheckDeps deps) : deps_(std::move(deps)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const CheckDeps deps_;
};

class CpuUsageCheck final : public alarm::Check {
 public:
  explicit CpuUsageCheck(CheckDeps deps) : deps_(std::move(deps)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const CheckDeps deps_;
};

class SlowRequestCheck final : public alarm::Check {
 public:
  explicit SlowRequestCheck(CheckDeps deps) : deps_(std::move(deps)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const CheckDeps deps_;
};

class DeadlockCheck final : public alarm::Check {
 public:
  explicit DeadlockCheck(CheckDeps deps) : deps_(std::move(deps)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const CheckDeps deps_;
};

}  // namespace nodewarden::engine::mssql
