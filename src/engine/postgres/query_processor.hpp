#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "config/agent_config.hpp"
#include "engine/postgres/db/connection.hpp"
#include "engine/shared/row_answer.hpp"

// Runs server-sent SQL on the watched PostgreSQL server and shapes the answer.
namespace nodewarden::engine::postgres {

// The bounds and conversions of the answers are those every SQL engine
// shares.
using engine::AnswerValue;
using engine::ConvertAnswerValue;
using engine::kMaxResultBytes;
using engine::kMaxResultRows;
using engine::kMaxValueBytes;

// The processor of the command listener. It owns one database handle for its
// whole life and may replace it when a command names another database.
// Not thread-safe: used by the listener thread only.
class QueryProcessor {
 public:
  // `db` is the handle from OpenDB; `cfg` must outlive the processor (its
  // PostgreSQL user and password are used to switch database).
  QueryProcessor(db::Connection db, const config::AgentConfig& cfg);

  // Runs `command` on `database` (empty: the current one) and returns the
  // result map; every failure is an error map. A database switch keeps the
  // old handle unless the new one answers its ping.
  ValueMap processQuery(const std::string& command, const std::string& database);

  // Stops the running statement and fails all later ones. Any thread.
  void Interrupt();

 private:
  // Makes `db` the handle Interrupt reaches (interrupting it at once when
  // Interrupt already ran).
  void watch(const db::Connection& db);
  // Reads SELECT current_database(); empty on failure.
  std::string currentDatabase();
  // Switches to `database`; an error map on failure, nothing on success.
  std::optional<ValueMap> switchDatabase(const std::string& database);
  void checkSuperuser();
  void logIndexes();

  db::Connection db_;
  const config::AgentConfig& cfg_;

  std::mutex interrupt_mu_;  // guards the two members below
  bool interrupted_ = false;
  db::Interrupter interrupter_;
};

// The zero-scan index report that replaces commands naming "unused_indexes"
// or "stats_child.idx_scan = 0".
extern const std::string kUnusedIndexReportQuery;

}  // namespace nodewarden::engine::postgres
