#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/wire.hpp"

namespace grpc {
class Server;
class ServerContext;
}  // namespace grpc

namespace nodewarden::devserver {

struct DevServerOptions {
  // host:port; port 0 picks a free port (see DevServer::port()).
  std::string listen_address = "127.0.0.1:0";
  // Node report calls fail with `refuse_code` instead of answering.
  bool refuse_node_reports = false;
  grpc::StatusCode refuse_code = grpc::StatusCode::UNIMPLEMENTED;
  // Answer of GetThresholdSettings. Without it the call fails with
  // NOT_FOUND, or answers without `settings` when
  // `answer_without_thresholds` is set.
  std::optional<wire::ThresholdSettings> thresholds;
  bool answer_without_thresholds = false;
  // `status` of every accepted node report answer.
  std::string node_report_status = "ok";
  // Ping policy. The agent pings after 60 s without activity while its
  // Connect call is open; gRPC's own server default takes a ping without
  // data only every 5 minutes and ends the connection (GOAWAY
  // ENHANCE_YOUR_CALM "too_many_pings") at the third closer one. A ping less
  // than `min_ping_interval` after the last one is a strike; more than
  // `max_ping_strikes` (0: no limit) end the connection.
  std::chrono::milliseconds min_ping_interval = std::chrono::seconds(30);
  int max_ping_strikes = 2;
  // When set, every event is appended here as one JSON line.
  std::string record_path;
  // When set, every event is printed here as one readable line. Must outlive
  // the server. Both outputs show AgentInfo.key and postgres_pass as "***".
  std::ostream* echo = nullptr;
  // Largest message accepted, in bytes; 0 keeps the RPC library's default.
  int max_receive_bytes = 0;
  // Query results are shown, recorded and kept as their size, "status" and
  // "count" only: benchmarks send answers of many megabytes.
  bool brief_results = false;
};

// One message received on a Connect stream.
struct StreamRecord {
  int64_t seq = 0;  // order among all recorded events of this server, from 1
  int stream = 0;   // which Connect call it arrived on, from 1
  wire::AgentMessage message;
};

// The unary calls the agent makes, for fault injection and counting.
enum class UnaryCall { kNodeReport, kThresholds, kAlarm, kVersion };

// One ReportAlarm call, accepted or failed on purpose.
struct AlarmReport {
  wire::ReportAlarmRequest request;
  bool accepted = false;
};

// A real AgentService peer for demos and tests, serving plain-text gRPC.
//
// Connect streams are accepted without a reply; every message received is
// recorded. The most recent stream is the "current" one: Send* write to it
// and EndStream finishes it. Node reports, alarms, versions and threshold
// requests are recorded too. Every other call answers UNIMPLEMENTED.
//
// Thread-safe: all methods may be called from any thread while the server
// runs. Getters return snapshots.
class DevServer {
 public:
  explicit DevServer(DevServerOptions options = {});
  ~DevServer();  // Shutdown()
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and starts serving. Fails when the address cannot be bound (for
  // example a port that another live server holds). After Shutdown, Start
  // listens again on the port of the previous run; recorded events are kept.
  Status Start();
  // Ends open streams with UNAVAILABLE, then stops the server. Never waits
  // long on a peer. Afterwards this or another server may bind the same port.
  void Shutdown();

  int port() const;             // valid after Start
  std::string address() const;  // "127.0.0.1:<port>" for a wildcard or loopback host

  // ---- Run-time settings ----
  void SetRefuseNodeReports(bool refuse, grpc::StatusCode code = grpc::StatusCode::UNIMPLEMENTED);
  void SetNodeReportStatus(std::string status);
  void SetThresholds(std::optional<wire::ThresholdSettings> thresholds);
  void SetAnswerWithoutThresholds(bool on);
  // While on, every new Connect call is finished at once with UNAVAILABLE
  // (the server listens but fails the stream); open streams are untouched.
  void SetRefuseConnect(bool refuse);
  // The next `n` calls of `call` fail with `status` (replacing any earlier
  // plan for that call). They count as failed and are not kept in the lists
  // below, except in AlarmReports and ThresholdRequests.
  void FailNext(UnaryCall call, int n, grpc::Status status);
  void FailNextAlarmReports(int n, grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE,
                            std::string message = "alarm report refused");
  // While on, GetThresholdSettings calls are recorded on arrival and then
  // wait before they are answered: until this is turned off, the agent gives
  // up on the call (cancelled, or past its deadline) or the server shuts down.
  void HoldThresholdRequests(bool hold);

  // ---- Current stream ----
  // Each returns false when no stream is open (or it is already ending);
  // true means the message was queued on the current stream. Writes go out
  // one at a time, in call order.
  bool SendQuery(const std::string& query_id, const std::string& command,
                 const std::string& database);
  bool SendMetricsRequest(const std::string& agent_id);
  bool SendServerMessage(const wire::ServerMessage& message);
  // Queues `bytes` as one message exactly as given, valid or not.
  bool SendRawBytes(const std::string& bytes);
  // While on, no stream reads its next message (a server that stops
  // reading): what the agent writes piles up until flow control stops it.
  // Off reads on. Test hook.
  void HoldReads(bool hold);
  // Finishes the current Connect call with `status` once queued writes are
  // out. OK is a normal end of stream for the peer. No-op without a stream.
  void EndStream(grpc::Status status = grpc::Status::OK);
  bool StreamOpen() const;

  // ---- Observation ----
  int connects() const;               // Connect calls opened so far
  int calls(UnaryCall call) const;    // received, failed ones included
  int failed(UnaryCall call) const;   // refused or failed on purpose
  int HeldThresholdRequests() const;  // waiting now
  std::vector<wire::AgentMessage> StreamMessages() const;
  std::vector<StreamRecord> StreamRecords() const;
  // Accepted unary node reports in arrival order; each holds postgres_info,
  // mongo_info or mssql_info.
  std::vector<wire::AgentMessage> NodeReports() const;
  // Every ReportAlarm call, failed ones included.
  std::vector<AlarmReport> AlarmReports() const;
  // Events of the accepted ReportAlarm calls.
  std::vector<wire::AlarmEvent> Alarms() const;
  // Accepted ReportVersion calls.
  std::vector<wire::ReportVersionRequest> Versions() const;
  // Every GetThresholdSettings call.
  std::vector<wire::GetThresholdSettingsRequest> ThresholdRequests() const;

  // Waits until `pred` holds, re-checking after every recorded event. `pred`
  // runs without the server's lock, so it may call the getters above.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  // The first query_result received with `query_id`.
  std::optional<wire::QueryResult> WaitForQueryResult(const std::string& query_id,
                                                      std::chrono::milliseconds timeout) const;

 private:
  class ConnectReactor;
  class Service;
  struct Fault {
    int remaining = 0;
    grpc::Status status;
  };
  struct Tally {
    int calls = 0;
    int failed = 0;
  };
  static constexpr int kUnaryCalls = 4;

  // Called by the service and the stream reactors.
  // A refused stream is recorded but never becomes the current one.
  void StreamOpened(const std::shared_ptr<ConnectReactor>& reactor, bool current);
  void StreamReceived(int stream, const wire::AgentMessage& message);
  bool ReadsHeld() const;
  // A message that is not a valid AgentMessage: shown, not recorded.
  void StreamUndecodable(int stream, size_t size);
  void StreamDone(ConnectReactor* reactor, const grpc::Status& status);
  // Counts one call of `call`; returns the status it must fail with, if any.
  // Needs mu_.
  std::optional<grpc::Status> BeginCallLocked(UnaryCall call);
  // Waits while threshold requests are held; needs mu_ in `lock`.
  void WaitWhileHeldLocked(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context);
  // Bumps the event counter and wakes waiters; needs mu_. Returns the new
  // sequence number.
  int64_t BumpLocked();
  // A query result under `brief_results`.
  void BriefResultReceived(int stream, const wire::AgentMessage& message);
  // The message as JSON when echo or record is on, else empty.
  std::string OutputJson(const google::protobuf::Message& message) const;
  // Writes the echo and record lines of one event. `locked` holds mu_ and is
  // released once the output lock is held, so lines keep sequence order.
  void Emit(std::unique_lock<std::mutex> locked, int64_t seq, std::string_view direction,
            std::string_view call, int stream, const std::string& json, std::string_view note);
  // `json` is the message as the echo and record outputs show it.
  bool SendOnCurrent(grpc::ByteBuffer bytes, const std::string& json);

  DevServerOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int64_t events_ = 0;
  int connects_ = 0;
  bool refuse_node_reports_ = false;
  grpc::StatusCode refuse_code_ = grpc::StatusCode::UNIMPLEMENTED;
  std::string node_report_status_;
  std::optional<wire::ThresholdSettings> thresholds_;
  bool answer_without_thresholds_ = false;
  bool refuse_connect_ = false;
  bool hold_reads_ = false;
  Fault faults_[kUnaryCalls];
  bool hold_thresholds_ = false;
  int held_thresholds_ = 0;
  Tally tallies_[kUnaryCalls];
  std::shared_ptr<ConnectReactor> current_;
  std::vector<std::shared_ptr<ConnectReactor>> open_;
  std::vector<StreamRecord> stream_;
  std::vector<wire::AgentMessage> node_reports_;
  std::vector<AlarmReport> alarms_;
  std::vector<wire::ReportVersionRequest> versions_;
  std::vector<wire::GetThresholdSettingsRequest> threshold_requests_;

  std::mutex out_mu_;  // keeps echo and record lines whole
  std::ofstream record_;
};

// The Struct packed in a query answer as JSON text; an error when `result`
// does not hold a google.protobuf.Struct.
Expected<std::string> ResultJson(const wire::QueryResult& result);
// Any message in the proto3 JSON mapping, on one line.
std::string MessageJson(const google::protobuf::Message& message);

}  // namespace nodewarden::devserver
