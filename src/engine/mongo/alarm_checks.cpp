#include "engine/mongo/alarm_checks.hpp"

#include <fmt/format.h>

#include "common/logger.hpp"

namespace nodewarden::engine::mongo {

using alarm::kCritical;
using alarm::kInfo;
using alarm::kResolved;
using alarm::kTriggered;
using alarm::kWarning;

std::string RememberedState(std::string_view message) {
  for (const char* state : {"PRIMARY", "SECONDARY", "ARBITER"}) {
    if (message.find(state) != std::string_view::npos) return state;
  }
  return {};
}

void MongoStatusCheck::Run(alarm::CheckContext& ctx) {
  const MongoServiceStatus current = status_();

  auto service = ctx.LookupAlarm(kMongoServiceAlarm);
  if (current.Status != "RUNNING") {
    if (service && service->status() == kTriggered) {
      log::Logf("MongoDB servis durumu hala {}. Önceki alarm aktif (ID: {})", current.Status,
                service->id());
      return;
    }
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoServiceAlarm, kTriggered, current.Status,
                     fmt::format("MongoDB service is having issues: {} ", current.Status),
                     kCritical),
        "MongoDB servis alarmı gönderildi (ID: {})", "MongoDB servis alarmı gönderilemedi: {}");
  } else if (service && service->status() == kTriggered) {
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoServiceAlarm, kResolved, current.Status,
                     fmt::format("MongoDB service is running again ({})", current.CurrentState),
                     kInfo),
        "MongoDB servis çözüldü mesajı gönderildi (ID: {})",
        "MongoDB servis çözüldü mesajı gönderilemedi: {}");
  }

  auto record = ctx.LookupAlarm(kMongoFailoverAlarm);
  if (!record) {
    ctx.StoreAlarm(kMongoFailoverAlarm,
                   ctx.NewEvent(kMongoFailoverAlarm, "initial", current.Status,
                                "MongoDB başlangıç durumu: " + current.CurrentState, kInfo));
    log::Logf("MongoDB başlangıç durumu kaydedildi: {}", current.CurrentState);
    return;
  }
  MongoServiceStatus previous;
  previous.Status = record->metric_value();
  previous.CurrentState = RememberedState(record->message());
  previous.IsReplSet = true;
  const bool triggered = record->status() == kTriggered;
  if (triggered && ((previous.CurrentState == "PRIMARY" && current.CurrentState == "SECONDARY") ||
                    (previous.CurrentState == "SECONDARY" && current.CurrentState == "PRIMARY"))) {
    log::Logf("MongoDB failover durumu değişmedi. Önceki alarm aktif (ID: {})", record->id());
    return;
  }
  if (CheckForFailover(&previous, &current)) {
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoFailoverAlarm, kTriggered, current.Status,
                     fmt::format("MongoDB failover detected! Previous state: {}, New state: {}, "
                                 "Replica Set: {}",
                                 previous.CurrentState, current.CurrentState, current.IsReplSet),
                     kWarning),
        "MongoDB failover alarmı gönderildi (ID: {})", "MongoDB failover alarmı gönderilemedi: {}");
  } else if (triggered) {
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoFailoverAlarm, kResolved, current.Status,
                     "MongoDB failover has done. Current state: " + current.CurrentState, kInfo),
        "MongoDB failover çözüldü mesajı gönderildi (ID: {})",
        "MongoDB failover çözüldü mesajı gönderilemedi: {}");
  }
}

}  // namespace nodewarden::engine::mongo
