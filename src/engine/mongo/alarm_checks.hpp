#pragma once

#include <functional>

#include "alarm/check.hpp"
#include "engine/mongo/service_status.hpp"

// The alarm checks of a MongoDB node.
namespace nodewarden::engine::mongo {

// Alarm keys (alarm_id and metric_name of the events).
inline constexpr const char* kMongoServiceAlarm = "mongodb_service_status";
inline constexpr const char* kMongoFailoverAlarm = "mongodb_failover";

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

// The state a stored failover record remembers, read from its message.
std::string RememberedState(std::string_view message);

}  // namespace nodewarden::engine::mongo
