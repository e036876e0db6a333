#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/size_bounds.hpp"
#include "common/value.hpp"
#include "engine/mssql/sql_session.hpp"

// A snapshot of an instance's configuration and health facts for the
// server's best-practices judgement; the agent derives only a few figures.
namespace nodewarden::engine::mssql {

// The query texts of the analysis, in the order the steps run them.
namespace bpa_sql {
extern const char* const kVersion;
extern const char* const kConfigurations;
extern const char* const kTempDbFiles;
extern const char* const kOnlineSchedulers;
extern const char* const kDatabases;
extern const char* const kDbccCheck;
extern const char* const kDatabaseFiles;
extern const char* const kTopCpuQueries;
extern const char* const kMissingIndexes;
extern const char* const kWaitStats;
extern const char* const kAvailabilityGroups;
extern const char* const kHadrEnabled;
extern const char* const kIntegratedSecurity;
extern const char* const kEncryptedDatabases;
extern const char* const kPrivilegedLogins;
extern const char* const kBufferCache;
extern const char* const kAgentJobs;
}  // namespace bpa_sql

// What an answer may still take, in bytes of its flattened form. Entries
// past it are left out, so the answer fits one server message.
class AnswerBudget {
 public:
  explicit AnswerBudget(size_t bytes) : left_(bytes) {}
  // Takes what `entry` adds as the fields of "<prefix>_..." keys; false,
  // taking nothing, once it does not fit (and for every entry after).
  bool Take(std::string_view prefix, const ValueMap& entry);
  bool exhausted() const { return exhausted_; }

 private:
  size_t left_;
  bool exhausted_ = false;
};

// Collects the analysis; each of the six steps opens its own connection and
// adds only what it could read. Never fails: what cannot be collected is
// missing from the map. Lists stop before the answer would outgrow one
// server message; "data_truncated" is then true.
class BestPracticesCollector {
 public:
  BestPracticesCollector(Connector connect, Login login, size_t budget_bytes = kAnswerBudgetBytes)
      : connect_(std::move(connect)), login_(std::move(login)), budget_(budget_bytes) {}

  ValueMap CollectAll();

 private:
  void collectSystemConfiguration();
  void collectDatabaseHealth();
  void collectPerformanceMetrics();
  void collectHighAvailabilityStatus();
  void collectSecuritySettings();
  void collectSystemMetrics();

  const Connector connect_;
  const Login login_;
  AnswerBudget budget_;
  ValueMap results_;
};

// The answer to a best-practices command: times as texts, normalised through
// JSON, "status", "analysis_timestamp" (`now_text`), the two labels when not
// empty, then flattened to one level.
ValueMap EncodeBestPracticesAnswer(ValueMap results, std::string_view database,
                                   std::string_view server, const std::string& now_text);

}  // namespace nodewarden::engine::mssql
