#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/postgres/db/connection.hpp"

// The slow-query statement of the PostgreSQL checks and the pure reading of
// its rows; the checks themselves are members of AlarmMonitor.
namespace nodewarden::alarm {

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
Expected<ActiveStatement> ReadActiveStatement(const db::pg::Row& row);

struct SlowQuerySummary {
  // "PID=%d, User=%s, DB=%s, Duration=%.2fms, Query=%s", in row order.
  std::vector<std::string> lines;
  double max_duration_ms = 0;
  std::string max_database;  // of the longest statement; the first of equal ones
};
SlowQuerySummary SummarizeSlowQueries(const std::vector<ActiveStatement>& statements);

}  // namespace nodewarden::alarm
