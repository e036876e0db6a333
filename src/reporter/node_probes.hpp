#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent/agent.pb.h"
#include "common/error.hpp"

namespace nodewarden::reporter {

// Where the node reports and host metrics get their figures. Each engine's
// probe fills its members; a member left empty stands for a probe that is not
// built in, and the Reporter then uses the fallback value the probe itself
// would give on failure ("Unknown", "N/A", 0, empty text) or reports that no
// record exists. The functions are called from several threads (reporting,
// listener, first report) and must be thread-safe.
struct NodeProbes {
  // PostgreSQL host and server, in the order the report gathers them.
  std::function<std::pair<std::string, int32_t>()> pg_disk_usage;  // free text, used percent
  std::function<std::string()> pg_node_status;
  std::function<int32_t()> pg_total_vcpu;
  std::function<int64_t()> pg_total_memory;
  std::function<std::string()> pg_config_path;  // empty when not found
  std::function<std::string()> pg_service_status;
  std::function<std::string()> pg_version;
  std::function<double()> pg_replication_lag_sec;
  std::function<std::string()> pg_bouncer_status;

  // Whole node records of the other engines; nullopt when there is none.
  std::function<std::optional<::agent::MongoInfo>()> mongo_info;
  std::function<std::optional<::agent::MSSQLInfo>()> mssql_info;

  // Host metrics for metrics requests and get_system_metrics.
  std::function<Expected<::agent::SystemMetrics>()> system_metrics;
};

}  // namespace nodewarden::reporter
