#pragma once

#include <bson/bson.h>

#include <functional>
#include <string>
#include <vector>

#include "alarm/check.hpp"
#include "common/timings.hpp"
#include "config/agent_config.hpp"
#include "engine/mongo/service_status.hpp"

// The alarm checks of a MongoDB node.
namespace nodewarden::engine::mongo {

// Alarm keys (alarm_id and metric_name of the events).
inline constexpr const char* kMongoServiceAlarm = "mongodb_service_status";
inline constexpr const char* kMongoFailoverAlarm = "mongodb_failover";
inline constexpr const char* kMongoSlowQueriesAlarm = "mongodb_slow_queries";

// The checks of a MongoDB node in the order the monitor runs them: the
// service and failover check, then the slow operations.
// Their clients join `group`.
alarm::Checks MongoAlarmChecks(const config::AgentConfig& cfg, platform::Env& env, Timings timings,
                               const InterruptGroup& group = InterruptGroup());

using ServiceStatusSource = std::function<MongoServiceStatus()>;

// The service and its member state: one event when the service stops
// running and one when it is back; one when the member changes between
// PRIMARY and SECONDARY and one when that is over. The last known state
// lives only in the text of the stored failover record.
class MongoStatusCheck final : public alarm::Check {
 public:
  explicit MongoStatusCheck(ServiceStatusSource status) : status_(std::move(status)) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const ServiceStatusSource status_;
};

// Operations running at least the slow-query threshold, from currentOp on a
// client of GetClient; at most one event every five minutes, never resolved.
class MongoSlowOpsCheck final : public alarm::Check {
 public:
  // `cfg` must outlive the check.
  MongoSlowOpsCheck(const config::AgentConfig& cfg, Timings timings,
                    const InterruptGroup& group = InterruptGroup())
      : cfg_(cfg), timings_(timings), group_(group) {}
  void Run(alarm::CheckContext& ctx) override;

 private:
  const config::AgentConfig& cfg_;
  const Timings timings_;
  const InterruptGroup group_;
};

struct SlowOpsSummary {
  // "DB=%s, Collection=%s, Operation=%s, Duration=%.2fms, OpId=%s,
  // Client=%s, Query=%s", in the order of "inprog".
  std::vector<std::string> lines;
  double max_duration_ms = 0;
  std::string max_database;
};

// The slow operations of a currentOp reply; monitoring commands on admin,
// config and local are left out.
SlowOpsSummary SummarizeSlowOps(const bson_t* reply, int64_t threshold_ms);

// The state a stored failover record remembers, read from its message.
std::string RememberedState(std::string_view message);

}  // namespace nodewarden::engine::mongo
