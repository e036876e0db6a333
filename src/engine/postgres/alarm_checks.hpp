#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarm/check.hpp"
#include "common/error.hpp"
#include "common/timings.hpp"
#include "config/agent_config.hpp"
#include "engine/postgres/db/connection.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// The alarm checks of a PostgreSQL node.
namespace nodewarden::engine::postgres {

// Alarm keys (alarm_id and metric_name of the events).
inline constexpr const char* kPostgresServiceAlarm = "postgresql_service_status";
inline constexpr const char* kPostgresSlowQueriesAlarm = "postgresql_slow_queries";

// How long the service check trusts its own last event of the same state.
inline constexpr std::chrono::seconds kServiceEchoWindow{15};

// The checks of a PostgreSQL node in the order the monitor runs them: the
// service, slow queries, then the host's CPU, memory and disk. `cfg` and `env`
// must outlive the checks.
alarm::Checks PostgresAlarmChecks(const config::AgentConfig& cfg, platform::Env& env,
                                  std::shared_ptr<host::Host> host, Timings timings);

// Whether the server takes connections: one event when it stops doing so and
// one when it does again.
class ServiceStatusCheck final : public alarm::Check {
 public:
  // `cfg` and `env` must outlive the check.
  ServiceStatusCheck(const config::AgentConfig& cfg, platform::Env& env, Timings timings)
      : cfg_(cfg), env_(env), timings_(timings) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const config::AgentConfig& cfg_;
  platform::Env& env_;
  const Timings timings_;
};

// Statements running longer than the slow-query threshold; at most one event
// every five minutes, never resolved. The monitor's Stop interrupts a query
// the server does not answer.
class SlowQueryCheck final : public alarm::Check {
 public:
  // `cfg` must outlive the check.
  explicit SlowQueryCheck(const config::AgentConfig& cfg) : cfg_(cfg) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const config::AgentConfig& cfg_;
};

// Active statements (other than monitoring, replication, vacuum and explain)
// that started more than `threshold_ms` milliseconds ago.
std::string SlowQuerySQL(int64_t threshold_ms);

// One row of SlowQuerySQL.
struct ActiveStatement {
  int64_t pid = 0;
  std::optional<std::string> user;  // NULL user name
  std::string database;
  std::string query;
  double duration_ms = 0;
};
Expected<ActiveStatement> ReadActiveStatement(const db::Row& row);

struct SlowQuerySummary {
  // "PID=%d, User=%s, DB=%s, Duration=%.2fms, Query=%s", in row order.
  std::vector<std::string> lines;
  double max_duration_ms = 0;
  std::string max_database;  // of the longest statement; the first of equal ones
};
SlowQuerySummary SummarizeSlowQueries(const std::vector<ActiveStatement>& statements);

// The decision half of SlowQueryCheck: what was found running too long,
// against the cache.
void ReportSlowQueries(alarm::CheckContext& ctx, int64_t threshold_ms,
                       const std::vector<ActiveStatement>& statements);

}  // namespace nodewarden::engine::postgres
