#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.grpc.pb.h"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/wire.hpp"
#include "platform/env.hpp"

namespace nodewarden::alarm {

using AlarmEvent = wire::AlarmEvent;
using ThresholdSettings = wire::ThresholdSettings;

// Event status and severity words.
inline constexpr const char* kTriggered = "triggered";
inline constexpr const char* kResolved = "resolved";
inline constexpr const char* kCritical = "critical";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kInfo = "info";

// How long a sent event keeps a lasting condition from being sent again.
inline constexpr std::chrono::seconds kRepeatWindow{300};

// What a check gets from the monitor that runs it: the thresholds, the alarm
// cache, new events, the send with its record and log lines, the clock and
// the stop signal. One per monitor; it lives as long as the monitor.
//
// Threads: every method may be called from any thread. The cache sits under a
// reader/writer lock; `thresholds` and `send` must be safe to call from the
// check loop while other threads use the monitor.
class CheckContext {
 public:
  using ThresholdSource = std::function<std::shared_ptr<const ThresholdSettings>()>;
  // Delivers one event to the server; success means the server answered.
  using Sender = std::function<Status(const AlarmEvent&)>;

  // `env` and `stop` must outlive the context.
  CheckContext(std::string agent_id, platform::Env& env, const StopSignal& stop,
               ThresholdSource thresholds, Sender send);
  CheckContext(const CheckContext&) = delete;
  CheckContext& operator=(const CheckContext&) = delete;

  // The settings of the last successful fetch; null while none succeeded.
  std::shared_ptr<const ThresholdSettings> thresholds() const { return thresholds_(); }
  platform::Env& env() const { return env_; }
  // Closed when the monitor stops; long work should end early then.
  const StopSignal& stop() const { return stop_; }

  // The last recorded event of `key`, if any (reader lock, one lookup).
  std::optional<AlarmEvent> LookupAlarm(const std::string& key) const;
  // Records `event` under `key` (writer lock, one store).
  void StoreAlarm(const std::string& key, AlarmEvent event);

  // A new event of `key` with a fresh id and the current local time.
  AlarmEvent NewEvent(const std::string& key, std::string_view status, std::string metric_value,
                      std::string message, std::string_view severity,
                      std::string database = "") const;
  // How old `record` is by its timestamp; nullopt when the text does not parse.
  std::optional<std::chrono::nanoseconds> RecordAge(const AlarmEvent& record) const;

  // Sends `event`; on success stores it under its alarm key and logs
  // `sent_line` with its id in place of "{}", else `failed_line` with the
  // error.
  void SendAndRecord(const AlarmEvent& event, std::string_view sent_line,
                     std::string_view failed_line);

  // Lets Interrupt end the work a check has in flight (a database call that
  // may never answer). False, and nothing kept, once stopped: the check
  // should give up. At most one is kept; ClearInterrupt drops it.
  [[nodiscard]] bool SetInterrupt(std::function<void()> interrupt);
  void ClearInterrupt();
  // Runs the kept interrupt, if any. The monitor calls it after closing the
  // stop signal, so work that starts later sees the stop instead.
  void Interrupt();

 private:
  const std::string agent_id_;
  platform::Env& env_;
  const StopSignal& stop_;
  const ThresholdSource thresholds_;
  const Sender send_;

  mutable std::shared_mutex cache_mu_;
  std::map<std::string, AlarmEvent> alarm_cache_;

  std::mutex interrupt_mu_;
  std::function<void()> interrupt_;
};

// One alarm check. The monitor runs its checks in order, one at a time, on its
// check loop; a check measures, decides against the cache, sends at most its
// events and logs. It never fails: problems become log lines.
class Check {
 public:
  virtual ~Check() = default;
  virtual void Run(CheckContext& ctx) = 0;
};

using Checks = std::vector<std::unique_ptr<Check>>;

// Keeps an interrupt registered with `ctx` for the life of the scope.
class InterruptScope {
 public:
  InterruptScope(CheckContext& ctx, std::function<void()> interrupt)
      : ctx_(ctx), active_(ctx.SetInterrupt(std::move(interrupt))) {}
  ~InterruptScope() {
    if (active_) ctx_.ClearInterrupt();
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  // False when the monitor had already stopped.
  bool active() const { return active_; }

 private:
  CheckContext& ctx_;
  const bool active_;
};

}  // namespace nodewarden::alarm
