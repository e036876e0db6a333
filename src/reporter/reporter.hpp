#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/agent.grpc.pb.h"
#include "alarm/alarm_monitor.hpp"
#include "alarm/check.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/thread_set.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "engine/engine.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "reporter/dispatch.hpp"

namespace nodewarden::reporter {

// What the server link serves. Every member may be left empty.
struct ReporterParts {
  // The agent's engine; none on a platform without one (no node reports, no
  // connection test, no session).
  std::shared_ptr<engine::Engine> engine;
  // The command table; a query no row matches gets no answer.
  RouteTable routes;
  // Host figures for the metrics requests and the alarm monitor's version
  // record; none: metrics requests are not answered and no alarm monitor runs.
  std::shared_ptr<host::Host> host;
  // The checks of each new alarm monitor, asked afresh at every registration;
  // nullopt stands for a platform without an engine (its monitor logs the
  // platform as unknown each cycle). Empty: no alarm monitor runs.
  std::function<std::optional<alarm::Checks>()> alarm_checks;
};

// The agent's single link to the central server: the gRPC channel and the
// Connect stream, registration and reconnection, node reports, the command
// listener.
//
// Threads: Connect and the first AgentRegistration run on the caller's
// thread; afterwards the listener thread reconnects, the reporting thread
// sends node reports, registration sends run on short sender threads. One
// mutex guards the current channel and stream and every swap of them; each
// stream serialises its own writes, so a write stuck on a dead stream never
// blocks a reconnection (which cancels that stream). No lock is held while
// waiting. Every thread the Reporter starts is joined by Disconnect.
class Reporter final : public AnswerSink {
 public:
  // `cfg` and `env` must outlive the Reporter.
  Reporter(const config::AgentConfig& cfg, platform::Env& env, Timings timings,
           ReporterParts parts = {});
  ~Reporter() override;  // Disconnect()
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Opens a channel to grpc.server_address and the Connect stream on it.
  // Fails promptly when the server cannot be reached.
  Status Connect();
  // Announces the agent on the current stream (three attempts) and, on
  // success, starts the listener, the periodic reports, one report now and
  // a new alarm monitor.
  Status AgentRegistration(const std::string& test_result, const std::string& platform);
  // Stops everything and joins every thread; later calls do nothing.
  void Disconnect();

  // (Re)starts the periodic node reports; only the newest timer reports.
  void StartPeriodicReporting(Duration interval, const std::string& platform);
  // Gathers one node report from the engine and sends it: unary call
  // first, the stream when that fails. Does nothing without an engine.
  Status SendNodeReport();
  // Sends `report` on the stream as it is.
  Status ReportOnStream(const engine::NodeReport& report);

  // AnswerSink.
  Status Send(const wire::AgentMessage& message) override;
  Status Reconnect() override { return reconnect(); }

 private:
  struct StreamHandle;

  // What a registration does before its second and third attempt. A
  // registration reconnects, and a reconnection registers again; the
  // registration inside such a reconnection keeps to the stream it was given,
  // so a server that accepts connections but never takes the announcement
  // cannot drive the two into endless recursion.
  enum class OnRetry { kReconnect, kSameStream };

  // Announces the agent (three attempts) and starts what follows a success.
  Status registerAgent(const std::string& test_result, const std::string& platform,
                       OnRetry on_retry);
  // Replaces the channel and the stream (five attempts) and registers again;
  // `on_retry` is passed to that registration.
  Status reconnect(OnRetry on_retry = OnRetry::kReconnect);
  void listenForCommands();
  // Reconnects after a receive error named `cause` in the log; a failure is
  // logged and followed by `retry_wait`, jittered. True on success.
  bool reconnectAfter(std::string_view cause, Duration retry_wait);
  void answerMetricsRequest(const wire::SystemMetricsRequest& request, bool processing_query);
  // One registration send on a sender thread, awaited for the time limit.
  Status sendRegistration(const wire::AgentMessage& message);
  void afterRegistration(const std::string& platform);
  void reportingLoop(std::shared_ptr<StopSignal> ticker_stop, Duration interval,
                     std::string platform);
  Status sendRecord(const wire::PostgresInfo& info);
  Status sendRecord(const wire::MongoInfo& info);
  Status sendRecord(const wire::MSSQLInfo& info);
  Status streamRecord(const wire::PostgresInfo& info);
  Status streamRecord(const wire::MongoInfo& info);
  Status streamRecord(const wire::MSSQLInfo& info);

  std::shared_ptr<StreamHandle> currentStream();
  std::shared_ptr<grpc::Channel> currentChannel();
  std::string currentPlatform();
  // Waits on the agent's stop signal; false when stopped.
  bool Wait(Duration d);
  // Waits until the channel is ready (true) or its first connection attempt
  // has failed (false); fails on shutdown, the set-up limit or stop.
  Expected<bool> waitForReady(const std::shared_ptr<grpc::Channel>& channel);
  // Runs one unary call whose context Disconnect can cancel.
  template <typename Call>
  grpc::Status unaryCall(Call&& call);

  std::string hostName();
  std::string localIP();

  const config::AgentConfig& cfg_;
  platform::Env& env_;
  const Timings timings_;
  ReporterParts parts_;

  StopSignal stop_;

  std::mutex monitor_swap_mu_;  // held while an alarm monitor is replaced
  std::mutex mu_;               // guards the members below
  std::shared_ptr<StreamHandle> stream_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string platform_;
  bool is_listening_ = false;
  bool disconnected_ = false;
  std::shared_ptr<StopSignal> ticker_stop_;
  std::unique_ptr<alarm::AlarmMonitor> alarm_monitor_;
  std::function<void()> listener_interrupt_;                   // the running listener's processors
  const ListenerSession* listener_interrupt_owner_ = nullptr;  // whose they are
  std::set<grpc::ClientContext*> unary_calls_;

  ThreadSet listener_threads_;
  ThreadSet report_threads_;
  ThreadSet sender_threads_;
};

}  // namespace nodewarden::reporter
