#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.grpc.pb.h"
#include "alarm/postgres_checks.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/timings.hpp"
#include "config/agent_config.hpp"
#include "engine/postgres/db/connection.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "common/thread_set.hpp"

namespace grpc {
class ClientContext;
}

namespace nodewarden::alarm {

// The AgentService client of the current connection; it keeps its channel
// alive.
using AgentServiceClient = std::shared_ptr<::agent::AgentService::StubInterface>;
using AlarmEvent = ::agent::AlarmEvent;
using ThresholdSettings = ::agent::ThresholdSettings;

// The version this monitor reports, fixed here; the command line shows its own.
inline constexpr const char* kAgentVersion = "1.0.22";

// Alarm keys (alarm_id and metric_name of the events).
inline constexpr const char* kPostgresServiceAlarm = "postgresql_service_status";
inline constexpr const char* kPostgresSlowQueriesAlarm = "postgresql_slow_queries";
inline constexpr const char* kCPUAlarm = "system_cpu_usage";
inline constexpr const char* kMemoryAlarm = "system_memory_usage";
inline constexpr const char* kDiskAlarm = "system_disk_usage";

// Event status and severity words.
inline constexpr const char* kTriggered = "triggered";
inline constexpr const char* kResolved = "resolved";
inline constexpr const char* kCritical = "critical";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kInfo = "info";

// How long a sent event keeps a lasting condition from being sent again, and
// how long the PostgreSQL service check trusts its own last event.
inline constexpr std::chrono::seconds kRepeatWindow{300};
inline constexpr std::chrono::seconds kServiceEchoWindow{15};

// Watches the host and the database engine and reports problems ("triggered")
// and their end ("resolved") to the server, remembering what it sent in the
// alarm cache so a lasting condition is not reported at every cycle. Also
// reports the agent's version at start and then periodically.
//
// One monitor per registration. The Reporter's thread calls NewAlarmMonitor,
// Start, UpdateClient and Stop; the check loop, the version task and short
// one-shot tasks run on threads of the monitor, all joined by Stop. The client
// and the thresholds are swapped whole under a mutex while other threads read
// them; the cache sits under a reader/writer lock. Waits go through the Env so
// a fake clock drives tests; every period and wait comes from Timings.
class AlarmMonitor {
 public:
  // Builds the monitor with an empty cache and fetches the thresholds before
  // it returns, so it blocks while the server is asked (up to the retry
  // limits). `cfg`, `env` and `host` must outlive the monitor. Closing `cancel`
  // ends that fetch early (after the call in flight); the monitor is then
  // stopped and must not be started.
  static std::unique_ptr<AlarmMonitor> NewAlarmMonitor(AgentServiceClient client, std::string agent_id,
                                                       const config::AgentConfig& cfg, std::string platform,
                                                       platform::Env& env, host::Host& host, Timings timings,
                                                       StopSignal* cancel = nullptr);
  ~AlarmMonitor();  // Stop()
  AlarmMonitor(const AlarmMonitor&) = delete;
  AlarmMonitor& operator=(const AlarmMonitor&) = delete;

  // Starts the check loop and the version task. Later calls, and calls after
  // Stop, do nothing.
  void Start();
  // Ends both loops at their next wait, cancels server calls in flight and
  // joins every thread of the monitor. Idempotent; never call it from a
  // thread of the monitor.
  void Stop();
  // Replaces the client and, on a task of its own, fetches the thresholds
  // again after timings.alarm_update_client_delay. Does not block.
  void UpdateClient(AgentServiceClient client);
  // The check period; read once when the loop starts.
  void SetCheckInterval(Duration interval);

  // ---- The two loops. Start runs each on its own thread; they are public so
  // tests can drive one alone on a fake clock. Each returns at stop.
  void monitorLoop();
  void reportAgentVersion();

  // ---- One step each; the loops call them.
  // All checks of the platform, in their fixed order.
  void checkAlarms();
  // Fetches the thresholds (up to 5 attempts); on failure the previous ones
  // stay in force.
  void updateThresholds();
  // Sends one event (up to 5 attempts). Success: the server answered.
  Status reportAlarm(const AlarmEvent& event);
  // Sends the version record (up to 3 attempts).
  void sendVersionInfo();

  // ---- Checks (host_checks.cpp, postgres_checks.cpp). Each measures,
  // decides against the cache, sends at most its events and logs; none fails.
  void checkCPUUsage();
  void checkMemoryUsage();
  void checkDiskUsage();
  void checkPostgreSQLServiceStatus();
  void checkSlowQueries();
  // The decision half of checkSlowQueries: what was found running too long.
  void reportSlowQueries(int64_t threshold_ms, const std::vector<ActiveStatement>& statements);
  // CPU usage in percent from the host backend; its failure worded as the
  // check logs it.
  Expected<double> getCPUUsage();

  // ---- State the checks share.
  // The last recorded event of `key`, if any (reader lock, one lookup).
  std::optional<AlarmEvent> LookupAlarm(const std::string& key) const;
  // Records `event` under `key` (writer lock, one store).
  void StoreAlarm(const std::string& key, AlarmEvent event);
  // The settings of the last successful fetch; null while none succeeded.
  std::shared_ptr<const ThresholdSettings> thresholds() const;
  AgentServiceClient client() const;
  const std::string& agentID() const { return agent_id_; }
  const std::string& platform() const { return platform_; }

  // A new event of `key` with a fresh id and the current local time.
  AlarmEvent NewEvent(const std::string& key, std::string_view status, std::string metric_value,
                      std::string message, std::string_view severity, std::string database = "");
  // How old `record` is by its timestamp; nullopt when the text does not parse.
  std::optional<std::chrono::nanoseconds> RecordAge(const AlarmEvent& record);

 private:
  AlarmMonitor(AgentServiceClient client, std::string agent_id, const config::AgentConfig& cfg,
               std::string platform, platform::Env& env, host::Host& host, Timings timings);

  // Sends `event`; on success stores it under its alarm key and writes
  // `sent_line` with its id, else `failed_line` with the error.
  void sendAndRecord(const AlarmEvent& event, std::string_view sent_line, std::string_view failed_line);
  // The decision and events of the CPU and memory alarms; `noun` and `title`
  // name the resource in the event texts and in the log lines.
  void reportUsage(const char* key, double usage, double threshold, bool repeat_while_high, std::string_view noun,
                   std::string_view title);
  // Runs one unary call with a deadline; Stop cancels it. `call` gets the
  // client and the context.
  template <typename Call>
  Status unaryCall(Duration deadline, Call&& call);
  // Runs `call` up to `attempts` times. After a connection error it waits
  // attempt × `step` and tries again; any other error, or the last attempt,
  // ends it. Each failure is logged as "<failed> (deneme n/N): ..." or
  // "<failed> (son deneme n/N): ...". True when a call succeeded.
  bool callWithRetries(int attempts, Duration step, std::string_view failed, const std::function<Status()>& call);
  // Waits `d` unless stopped; false when stopped.
  bool wait(Duration d);
  // Lets Stop interrupt `db` while a check uses it; false when stopped.
  bool watchDb(const db::pg::Interrupter& db);
  void unwatchDb();

  const std::string agent_id_;
  const config::AgentConfig& cfg_;
  const std::string platform_;
  platform::Env& env_;
  host::Host& host_;
  const Timings timings_;

  StopSignal stop_;

  mutable std::shared_mutex cache_mu_;  // alarmCacheLock
  std::map<std::string, AlarmEvent> alarm_cache_;

  mutable std::mutex mu_;  // guards the members below
  AgentServiceClient client_;
  std::shared_ptr<const ThresholdSettings> thresholds_;
  Duration check_interval_;
  bool started_ = false;
  bool stopped_ = false;
  std::set<grpc::ClientContext*> calls_;  // calls in flight, cancelled by Stop
  db::pg::Interrupter check_db_;          // the slow-query check's handle, interrupted by Stop

  std::thread loop_thread_;
  std::thread version_thread_;
  ThreadSet tasks_;  // one-shot tasks of UpdateClient and reportAlarm
};

}  // namespace nodewarden::alarm
