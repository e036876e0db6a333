#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent.grpc.pb.h"
#include "alarm/check.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/thread_set.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

namespace grpc {
class ClientContext;
}

namespace nodewarden::alarm {

// The AgentService client of the current connection; it keeps its channel
// alive.
using AgentServiceClient = std::shared_ptr<wire::AgentService::StubInterface>;

// The version this monitor reports, fixed here; the command line shows its own.
inline constexpr const char* kAgentVersion = "1.0.22";

// Runs the alarm checks of the node's engine and reports what they find to
// the server: problems ("triggered") and their end ("resolved"), with the
// alarm cache keeping a lasting condition from being reported at every cycle.
// Also keeps the thresholds fresh and reports the agent's version at start
// and then periodically.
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
  // limits). Each cycle runs `checks` in order; nullopt stands for a platform
  // without an engine, named by `platform` in the cycle's log line. `env` and
  // `host` (measured for the version record) must outlive the monitor.
  // Closing `cancel` ends that fetch early (after the call in flight); the
  // monitor is then stopped and must not be started.
  static std::unique_ptr<AlarmMonitor> NewAlarmMonitor(AgentServiceClient client,
                                                       std::string agent_id, std::string platform,
                                                       std::optional<Checks> checks,
                                                       platform::Env& env, host::Host& host,
                                                       Timings timings,
                                                       StopSignal* cancel = nullptr);
  ~AlarmMonitor();  // Stop()
  AlarmMonitor(const AlarmMonitor&) = delete;
  AlarmMonitor& operator=(const AlarmMonitor&) = delete;

  // Starts the check loop and the version task. Later calls, and calls after
  // Stop, do nothing.
  void Start();
  // Ends both loops at their next wait, cancels server calls and the check
  // work in flight and joins every thread of the monitor. Idempotent; never
  // call it from a thread of the monitor.
  void Stop();
  // Replaces the client and, on a task of its own, fetches the thresholds
  // again after timings.alarm_update_client_delay. Does not block.
  void UpdateClient(AgentServiceClient client);
  // The check period; read once when the loop starts.
  void SetCheckInterval(Duration interval);

  // The two loops Start runs, each on a thread of its own; each returns at
  // stop. Since both wait on the same clock, a test on a fake clock runs one
  // alone on its own thread instead of calling Start.
  void monitorLoop();
  void reportAgentVersion();

 private:
  AlarmMonitor(AgentServiceClient client, std::string agent_id, std::string platform,
               std::optional<Checks> checks, platform::Env& env, host::Host& host, Timings timings);

  // Every check in order, or the line of a platform without checks.
  void checkAlarms();
  // Fetches the thresholds (up to 5 attempts); on failure the previous ones
  // stay in force.
  void updateThresholds();
  // Sends one event (up to 5 attempts). Success: the server answered.
  Status reportAlarm(const AlarmEvent& event);
  // Sends the version record (up to 3 attempts).
  void sendVersionInfo();
  // The settings of the last successful fetch; null while none succeeded.
  std::shared_ptr<const ThresholdSettings> thresholds() const;
  AgentServiceClient client() const;

  // Runs one unary call with a deadline; Stop cancels it. `call` gets the
  // client and the context.
  template <typename Call>
  Status unaryCall(Duration deadline, Call&& call);
  // Runs `call` up to `attempts` times. After a connection error it waits
  // attempt × `step` and tries again; any other error, or the last attempt,
  // ends it. Each failure is logged as "<failed> (deneme n/N): ..." or
  // "<failed> (son deneme n/N): ...". True when a call succeeded.
  bool callWithRetries(int attempts, Duration step, std::string_view failed,
                       const std::function<Status()>& call);
  // Waits `d` unless stopped; false when stopped.
  bool wait(Duration d);

  const std::string agent_id_;
  const std::string platform_;
  const std::optional<Checks> checks_;
  platform::Env& env_;
  host::Host& host_;
  const Timings timings_;

  StopSignal stop_;
  CheckContext context_;  // the checks' view of the monitor, with the alarm cache

  mutable std::mutex mu_;  // guards the members below
  AgentServiceClient client_;
  std::shared_ptr<const ThresholdSettings> thresholds_;
  Duration check_interval_;
  bool started_ = false;
  bool stopped_ = false;
  std::set<grpc::ClientContext*> calls_;  // calls in flight, cancelled by Stop

  std::thread loop_thread_;
  std::thread version_thread_;
  ThreadSet tasks_;  // one-shot tasks of UpdateClient and reportAlarm
};

}  // namespace nodewarden::alarm
