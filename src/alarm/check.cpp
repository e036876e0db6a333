/*
 * Gives alarm checks their shared services: building events, sending them, remembering the last
 * one sent per key, and ending blocked work at a stop. An event goes from NewEvent through
 * SendAndRecord to the sender and enters the cache only if the send succeeds, where later cycles
 * find it with LookupAlarm. The cache and the interrupt each have their own lock.
 */
#include "alarm/check.hpp"

#include <fmt/format.h>

#include <utility>

#include "alarm/alarm_text.hpp"
#include "alarm/uuid.hpp"
#include "common/logger.hpp"
#include "common/size_bounds.hpp"
#include "common/time_text.hpp"

namespace nodewarden::alarm {

CheckContext::CheckContext(std::string agent_id, platform::Env& env, const StopSignal& stop,
                           ThresholdSource thresholds, Sender send)
    : agent_id_(std::move(agent_id)),
      env_(env),
      stop_(stop),
      thresholds_(std::move(thresholds)),
      send_(std::move(send)) {}

std::optional<AlarmEvent> CheckContext::LookupAlarm(const std::string& key) const {
  std::shared_lock lock(cache_mu_);
  auto it = alarm_cache_.find(key);
  if (it == alarm_cache_.end()) return std::nullopt;
  // The copy is made while the reader lock is held, so a later store cannot change it.
  return it->second;
}

void CheckContext::StoreAlarm(const std::string& key, AlarmEvent event) {
  std::unique_lock lock(cache_mu_);
  alarm_cache_[key] = std::move(event);
}

AlarmEvent CheckContext::NewEvent(const std::string& key, std::string_view status,
                                  std::string metric_value, std::string message,
                                  std::string_view severity, std::string database) const {
  AlarmEvent e;
  e.set_id(NewUUID());
  // SendAndRecord uses this alarm_id as the cache key, so it must match the key a check looks up.
  e.set_alarm_id(key);
  e.set_agent_id(agent_id_);
  e.set_status(std::string(status));
  e.set_metric_name(key);
  e.set_metric_value(std::move(metric_value));
  e.set_message(std::move(message));
  e.set_timestamp(FormatRFC3339Local(env_.Now()));
  e.set_severity(std::string(severity));
  e.set_database(std::move(database));
  // Texts come from the database and the host (statements, names); one
  // field may not carry a whole answer's worth to the server.
  BoundTextFields(e);
  return e;
}

std::optional<std::chrono::nanoseconds> CheckContext::RecordAge(const AlarmEvent& record) const {
  auto at = ParseRFC3339(record.timestamp());
  if (!at) return std::nullopt;
  // Negative if the clock was set back after the event; an age test against kRepeatWindow then
  // counts the record as recent.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(env_.Now() - *at);
}

void CheckContext::SendAndRecord(const AlarmEvent& event, std::string_view sent_line,
                                 std::string_view failed_line) {
  // A failed send leaves the cache as it was, so the next cycle decides from the same record and
  // can try again.
  if (auto st = send_(event); !st) {
    log::Logf(fmt::runtime(failed_line), st.error());
    return;
  }
  StoreAlarm(event.alarm_id(), event);
  log::Logf(fmt::runtime(sent_line), event.id());
}

bool CheckContext::SetInterrupt(std::function<void()> interrupt) {
  std::lock_guard lock(interrupt_mu_);
  // Checked under the lock Interrupt takes: a stop that closed the signal
  // before this point finds nothing to interrupt, so the caller must see it.
  if (stop_.IsClosed()) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

void CheckContext::ClearInterrupt() {
  std::lock_guard lock(interrupt_mu_);
  interrupt_ = nullptr;
}

void CheckContext::Interrupt() {
  // The callback runs under the lock, so ClearInterrupt waits for it to finish and what it uses
  // can be freed afterwards. It must not call SetInterrupt or ClearInterrupt, which would
  // deadlock.
  std::lock_guard lock(interrupt_mu_);
  if (interrupt_) interrupt_();
}

}  // namespace nodewarden::alarm
