/*
 * Runs a gRPC server that plays the agent's peer: it answers unary calls from settings and planned
 * faults, exchanges messages on Connect streams, and keeps what arrives for tests to query. Events
 * change state under mu_, take a number from BumpLocked, which also wakes waiters, and go to Emit
 * for the console and record file. Locks are taken in the order mu_, then out_mu_. A
 * ConnectReactor has a lock of its own and is told to read, write or finish with mu_ released,
 * because its reactions come back into the DevServer and lock mu_. A server can be started again
 * after Shutdown.
 */
#include "devserver/dev_server.hpp"

#include <absl/status/status.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "agent/agent.grpc.pb.h"
#include "common/time_text.hpp"
#include "common/wire.hpp"

namespace nodewarden::devserver {
namespace {

constexpr auto kShutdownGrace = std::chrono::milliseconds(100);
constexpr const char* kMasked = "***";

// Gives the code name, then the message if there is one: a refused stream reads "UNAVAILABLE:
// connections are refused", a normal end just "OK".
std::string StatusText(const grpc::Status& status) {
  // gRPC and absl share the code numbers.
  std::string text = absl::StatusCodeToString(static_cast<absl::StatusCode>(status.error_code()));
  if (!status.error_message().empty()) text += ": " + status.error_message();
  return text;
}

// "host:port" with a wildcard host replaced by the loopback address, so that
// the text can be dialled.
std::string DialAddress(const std::string& listen, int port) {
  std::string host = "127.0.0.1";
  if (auto colon = listen.rfind(':'); colon != std::string::npos) {
    std::string h = listen.substr(0, colon);
    if (!h.empty() && h != "0.0.0.0" && h != "[::]" && h != "::") host = h;
  }
  return host + ":" + std::to_string(port);
}

grpc::ByteBuffer Encode(const google::protobuf::Message& message) {
  grpc::ByteBuffer bytes;
  grpc::ProtoBufferWriter writer(&bytes, grpc::kProtoBufferWriterMaxBufferLength,
                                 static_cast<int>(message.ByteSizeLong()));
  message.SerializeToZeroCopyStream(&writer);
  return bytes;
}

// False covers both a buffer that cannot be read and bytes that do not parse as this message type.
bool Decode(grpc::ByteBuffer* bytes, google::protobuf::Message* message) {
  grpc::ProtoBufferReader reader(bytes);
  return reader.status().ok() && message->ParseFromZeroCopyStream(&reader);
}

}  // namespace

std::string MessageJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps keys as the .proto spells them, query_id rather than queryId.
  options.preserve_proto_field_names = true;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  // A failed conversion still yields a JSON object, so Emit can parse the text like any other
  // message.
  if (!status.ok())
    return "{\"error\":" + nlohmann::json(std::string(status.message())).dump() + "}";
  return out;
}

Expected<std::string> ResultJson(const wire::QueryResult& result) {
  google::protobuf::Struct data;
  // The payload is an Any. Unpacking fails for another type as well as for bytes that do not
  // parse, so the error names the type URL to tell the two apart.
  if (!result.result().UnpackTo(&data)) {
    return Fail(Error::Invalid("query result does not hold a google.protobuf.Struct (type \"" +
                               result.result().type_url() + "\")"));
  }
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(data, &out);
  if (!status.ok()) return Fail(Error::Invalid("struct to JSON: " + std::string(status.message())));
  return out;
}

// Server side of one Connect call. Owned jointly by the DevServer (while the
// call is open) and by callers that are using it; gRPC calls OnDone last.
// The call carries raw bytes, so a test can also send bytes that are not a
// valid message.
//
// No lock is held while calling into gRPC: a reaction may run inline in the
// calling thread.
class DevServer::ConnectReactor final
    : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  ConnectReactor(DevServer* owner, int number) : owner_(owner), number_(number) {}

  // Separate from the constructor because the first read may complete at once, and the reactor
  // must be registered through StreamOpened before that. Refused calls skip it and go straight to
  // End.
  void Begin() {
    StartSendInitialMetadata();
    StartRead(&in_);
  }

  int number() const { return number_; }

  // Turns true at the first End, although queued writes may still be going out and OnDone has yet
  // to come.
  bool ending() const {
    std::lock_guard lock(mu_);
    return finish_requested_;
  }

  // Queues one message; false when the call is ending.
  bool Send(grpc::ByteBuffer message) {
    // gRPC allows one outstanding write per call, so writing_ marks that a write is under way.
    // With three quick Sends the first starts a write and the other two just queue; OnWriteDone
    // then sends them one by one. True means queued, not delivered.
    std::unique_lock lock(mu_);
    if (finish_requested_) return false;
    queue_.push_back(std::move(message));
    if (writing_) return true;
    writing_ = true;
    // gRPC reads this buffer until OnWriteDone. The pointer stays valid because adding to the back
    // of a deque does not move its elements.
    const grpc::ByteBuffer* next = &queue_.front();
    lock.unlock();
    StartWrite(next);
    return true;
  }

  // Finishes the call with `status` after the queued writes; only the first
  // request counts.
  void End(const grpc::Status& status) {
    // Finish may be called once per call, and finish_requested_ ensures that. Setting it also
    // makes Send refuse new messages, while those already queued still go out before the status.
    std::unique_lock lock(mu_);
    if (finish_requested_) return;
    finish_requested_ = true;
    final_status_ = status;
    if (writing_) return;  // OnWriteDone finishes
    lock.unlock();
    Finish(status);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The agent closed its side or the call broke.
      End(grpc::Status::OK);
      return;
    }
    wire::AgentMessage message;
    const size_t size = in_.Length();
    if (Decode(&in_, &message)) {
      owner_->StreamReceived(number_, message);
    } else {
      owner_->StreamUndecodable(number_, size);
    }
    in_.Clear();
    // End may have been called while the message was handled; a call that is ending starts no
    // further read.
    if (ending()) return;
    if (owner_->ReadsHeld()) {
      std::lock_guard lock(mu_);
      read_held_ = true;
      return;
    }
    StartRead(&in_);
  }

  // Reads on after HoldReads(false), when a read was held back.
  void ResumeRead() {
    {
      // gRPC allows one outstanding read. If no message arrived during the hold, the earlier read
      // is still pending and read_held_ is false, so starting another here would break that rule.
      std::lock_guard lock(mu_);
      if (!read_held_ || finish_requested_) return;
      read_held_ = false;
    }
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    // The front element had to stay in the queue until now because gRPC was still using it. While
    // more follow, writing_ stays true, so a concurrent Send queues its message instead of
    // starting a second write.
    queue_.pop_front();
    if (!ok) queue_.clear();  // the call is broken: nothing more goes out
    if (!queue_.empty()) {
      const grpc::ByteBuffer* next = &queue_.front();
      lock.unlock();
      StartWrite(next);
      return;
    }
    writing_ = false;
    // An End that came during the write left its status behind, and the call is finished here.
    // Without such a request the stream just goes idle until the next Send or End.
    if (!finish_requested_) return;
    grpc::Status status = final_status_;
    lock.unlock();
    Finish(status);
  }

  // Goes through End, so a cancellation that arrives after a finish request changes nothing and
  // the earlier status is the one reported.
  void OnCancel() override { End(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled")); }

  void OnDone() override {
    // Copied out in its own scope so that mu_ is unlocked before StreamDone, which may destroy the
    // reactor and the mutex with it.
    grpc::Status status;
    {
      std::lock_guard lock(mu_);
      status = final_status_;
    }
    // May destroy this reactor: nothing may follow.
    owner_->StreamDone(this, status);
  }

 private:
  DevServer* const owner_;
  const int number_;
  grpc::ByteBuffer in_;

  mutable std::mutex mu_;
  std::deque<grpc::ByteBuffer> queue_;  // front is being written
  bool writing_ = false;
  bool read_held_ = false;
  bool finish_requested_ = false;
  grpc::Status final_status_;
};

// The unary calls use the generated synchronous service, while Connect is replaced by a raw
// callback method and so deals in byte buffers. The service itself holds no state: settings and
// records live in the owner under its mu_, which lets a test change answers while the server runs.
class DevServer::Service final
    : public wire::AgentService::WithRawCallbackMethod_Connect<wire::AgentService::Service> {
 public:
  explicit Service(DevServer* owner) : owner_(owner) {}

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Connect(
      grpc::CallbackServerContext* context) override {
    int number;
    bool refuse;
    {
      std::lock_guard lock(owner_->mu_);
      // Refused attempts are counted and numbered too. Numbering by pre-increment leaves 0 free,
      // which Emit takes to mean a call without a stream.
      number = ++owner_->connects_;
      refuse = owner_->refuse_connect_;
    }
    auto reactor = std::make_shared<ConnectReactor>(owner_, number);
    // Must come before End or Begin: it puts the reactor into open_, which keeps it alive after
    // this function returns the raw pointer and until StreamDone removes it. A refused stream is
    // listed there as well but never becomes current_.
    owner_->StreamOpened(reactor, !refuse);
    if (refuse) {
      reactor->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connections are refused"));
    } else {
      reactor->Begin();
    }
    return reactor.get();
  }

  grpc::Status SendPostgresInfo(grpc::ServerContext*, const wire::PostgresInfoRequest* request,
                                wire::PostgresInfoResponse* response) override {
    // Repacked as the message type used on the stream, so NodeReports() returns one type for all
    // three node calls.
    wire::AgentMessage report;
    *report.mutable_postgres_info() = request->postgres_info();
    return NodeReport("SendPostgresInfo", *request, report, response->mutable_status());
  }

  grpc::Status SendMongoInfo(grpc::ServerContext*, const wire::MongoInfoRequest* request,
                             wire::MongoInfoResponse* response) override {
    wire::AgentMessage report;
    *report.mutable_mongo_info() = request->mongo_info();
    return NodeReport("SendMongoInfo", *request, report, response->mutable_status());
  }

  grpc::Status SendMSSQLInfo(grpc::ServerContext*, const wire::MSSQLInfoRequest* request,
                             wire::MSSQLInfoResponse* response) override {
    wire::AgentMessage report;
    *report.mutable_mssql_info() = request->mssql_info();
    return NodeReport("SendMSSQLInfo", *request, report, response->mutable_status());
  }

  grpc::Status GetThresholdSettings(grpc::ServerContext* context,
                                    const wire::GetThresholdSettingsRequest* request,
                                    wire::GetThresholdSettingsResponse* response) override {
    // Built before mu_ is taken, so converting a large message does not hold up other calls.
    std::string json = owner_->OutputJson(*request);
    std::unique_lock lock(owner_->mu_);
    // Recorded ahead of the hold and of any fault, so tests can see a request that is still
    // waiting or that fails later.
    owner_->threshold_requests_.push_back(*request);
    owner_->WaitWhileHeldLocked(lock, context);
    auto status = owner_->BeginCallLocked(UnaryCall::kThresholds).value_or(grpc::Status::OK);
    // A planned fault wins over configured settings. With neither, the call fails with NOT_FOUND,
    // unless answer_without_thresholds_ is set; then it succeeds and the response has no settings.
    if (status.ok()) {
      if (owner_->thresholds_) {
        *response->mutable_settings() = *owner_->thresholds_;
      } else if (!owner_->answer_without_thresholds_) {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no threshold settings configured");
        owner_->tallies_[static_cast<int>(UnaryCall::kThresholds)].failed++;
      }
    }
    int64_t seq = owner_->BumpLocked();
    owner_->Emit(std::move(lock), seq, "recv", "GetThresholdSettings", 0, json,
                 status.ok() ? "-> " + MessageJson(*response) : "-> " + StatusText(status));
    return status;
  }

  grpc::Status ReportAlarm(grpc::ServerContext*, const wire::ReportAlarmRequest* request,
                           wire::ReportAlarmResponse* response) override {
    std::string json = owner_->OutputJson(*request);
    std::unique_lock lock(owner_->mu_);
    auto fault = owner_->BeginCallLocked(UnaryCall::kAlarm);
    // A refused alarm is kept as well, marked as not accepted, so retries can be counted. Versions
    // and node reports are stored on success alone.
    owner_->alarms_.push_back({*request, !fault.has_value()});
    if (!fault) response->set_status("ok");
    int64_t seq = owner_->BumpLocked();
    owner_->Emit(std::move(lock), seq, "recv", "ReportAlarm", 0, json,
                 fault ? "-> " + StatusText(*fault) : std::string("-> ok"));
    return fault.value_or(grpc::Status::OK);
  }

  grpc::Status ReportVersion(grpc::ServerContext*, const wire::ReportVersionRequest* request,
                             wire::ReportVersionResponse* response) override {
    std::string json = owner_->OutputJson(*request);
    std::unique_lock lock(owner_->mu_);
    auto fault = owner_->BeginCallLocked(UnaryCall::kVersion);
    if (!fault) {
      owner_->versions_.push_back(*request);
      response->set_status("ok");
    }
    int64_t seq = owner_->BumpLocked();
    owner_->Emit(std::move(lock), seq, "recv", "ReportVersion", 0, json,
                 fault ? "-> " + StatusText(*fault) : std::string("-> ok"));
    return fault.value_or(grpc::Status::OK);
  }

  // The calls the agent never makes keep the generated UNIMPLEMENTED answer.

 private:
  grpc::Status NodeReport(std::string_view call, const google::protobuf::Message& request,
                          const wire::AgentMessage& report, std::string* answer) {
    std::string json = owner_->OutputJson(request);
    std::unique_lock lock(owner_->mu_);
    auto fault = owner_->BeginCallLocked(UnaryCall::kNodeReport);
    // A planned fault takes precedence over the standing refusal and keeps its own status.
    // BeginCallLocked has already counted that failure, so the refusal counts itself here and a
    // call is never counted as failed twice.
    if (!fault && owner_->refuse_node_reports_) {
      fault = grpc::Status(owner_->refuse_code_, "node reports are refused");
      owner_->tallies_[static_cast<int>(UnaryCall::kNodeReport)].failed++;
    }
    if (!fault) {
      owner_->node_reports_.push_back(report);
      *answer = owner_->node_report_status_;
    }
    int64_t seq = owner_->BumpLocked();
    owner_->Emit(std::move(lock), seq, "recv", call, 0, json,
                 fault ? "-> " + StatusText(*fault) : "-> status \"" + *answer + "\"");
    return fault.value_or(grpc::Status::OK);
  }

  DevServer* const owner_;
};

// The settings that can change at run time are copied into members of their own, guarded by mu_.
// The functions below read options_ without a lock and do not modify it.
DevServer::DevServer(DevServerOptions options)
    : options_(std::move(options)),
      refuse_node_reports_(options_.refuse_node_reports),
      refuse_code_(options_.refuse_code),
      node_report_status_(options_.node_report_status),
      thresholds_(options_.thresholds),
      answer_without_thresholds_(options_.answer_without_thresholds) {}

DevServer::~DevServer() { Shutdown(); }

Status DevServer::Start() {
  std::string listen = options_.listen_address;
  {
    std::lock_guard lock(mu_);
    if (server_) return Fail(Error::Invalid("dev server already started"));
    // A restart keeps the address the peer knows.
    if (port_ != 0) listen = listen.substr(0, listen.rfind(':')) + ":" + std::to_string(port_);
  }
  if (!options_.record_path.empty()) {
    std::lock_guard lock(out_mu_);
    // Opened for appending, so a restart adds to the record of the earlier run.
    record_.open(options_.record_path, std::ios::app);
    if (!record_) {
      return Fail(
          Error::Io("cannot open record file " + options_.record_path + ": " + ErrnoText(errno)));
    }
  }
  // gRPC does not own a registered service, so it must outlive the server. On failure the locals
  // are destroyed in reverse order, server first; on success both move into members.
  auto service = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  // Without port sharing a second live server on the same port fails to
  // start instead of splitting the traffic.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(options_.min_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, options_.max_ping_strikes);
  // Zero or less keeps gRPC's default limit.
  if (options_.max_receive_bytes > 0) builder.SetMaxReceiveMessageSize(options_.max_receive_bytes);
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  // gRPC reports a failed bind through port, which then stays 0, so a server object alone does not
  // prove that it is listening.
  if (!server || port == 0) {
    if (server) server->Shutdown();
    std::lock_guard lock(out_mu_);
    record_.close();
    return Fail(Error::Connection("cannot listen on " + listen));
  }
  std::lock_guard lock(mu_);
  // The previous run's service is no longer referenced by any server.
  service_ = std::move(service);
  server_ = std::move(server);
  port_ = port;
  return {};
}

void DevServer::Shutdown() {
  std::unique_ptr<grpc::Server> server;
  std::vector<std::shared_ptr<ConnectReactor>> open;
  {
    std::lock_guard lock(mu_);
    // Clearing server_ also ends the loop in WaitWhileHeldLocked, so held threshold calls do not
    // block the shutdown. The reactors are copied because End must run without mu_.
    server = std::move(server_);
    open = open_;
  }
  // A second call, or one without a running server, ends here.
  if (!server) return;
  for (auto& reactor : open) {
    reactor->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "dev server shutting down"));
  }
  // Drops these references so that this function does not keep reactors alive after their
  // StreamDone.
  open.clear();
  // Calls still running after the grace period are cancelled, so a peer that
  // never reads cannot hold the shutdown.
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server.reset();
  {
    // Every call is finished by now; its reactor reports back through
    // StreamDone, which must not outlive this object.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_.empty(); });
  }
  // StreamDone's Emit takes out_mu_ before it releases mu_. Having seen open_ empty under mu_,
  // this lock therefore waits until the last "end" line is written, and the file is closed after
  // it.
  std::lock_guard lock(out_mu_);
  if (record_.is_open()) record_.close();
}

// Keeps its value after Shutdown, because Start reuses it.
int DevServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string DevServer::address() const { return DialAddress(options_.listen_address, port()); }

void DevServer::SetRefuseNodeReports(bool refuse, grpc::StatusCode code) {
  std::lock_guard lock(mu_);
  refuse_node_reports_ = refuse;
  refuse_code_ = code;
}

void DevServer::SetNodeReportStatus(std::string status) {
  std::lock_guard lock(mu_);
  node_report_status_ = std::move(status);
}

void DevServer::SetThresholds(std::optional<wire::ThresholdSettings> thresholds) {
  std::lock_guard lock(mu_);
  thresholds_ = std::move(thresholds);
}

void DevServer::SetAnswerWithoutThresholds(bool on) {
  std::lock_guard lock(mu_);
  answer_without_thresholds_ = on;
}

// Affects new streams; those already open stay open.
void DevServer::SetRefuseConnect(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_connect_ = refuse;
}

// Replaces whatever is left of an earlier plan for the same call, so n = 0 cancels it. With n = 2
// the next two calls fail with `status` and the third is handled normally.
void DevServer::FailNext(UnaryCall call, int n, grpc::Status status) {
  std::lock_guard lock(mu_);
  faults_[static_cast<int>(call)] = Fault{n, std::move(status)};
}

void DevServer::FailNextAlarmReports(int n, grpc::StatusCode code, std::string message) {
  FailNext(UnaryCall::kAlarm, n, grpc::Status(code, std::move(message)));
}

void DevServer::HoldThresholdRequests(bool hold) {
  std::lock_guard lock(mu_);
  hold_thresholds_ = hold;
  changed_.notify_all();
}

void DevServer::WaitWhileHeldLocked(std::unique_lock<std::mutex>& lock,
                                    grpc::ServerContext* context) {
  // Called with mu_ held and returns with it held, but the wait releases it, so setters and other
  // calls go on meanwhile. Each change of held_thresholds_ is followed by a bump, so a WaitFor on
  // HeldThresholdRequests() notices it.
  if (!hold_thresholds_) return;
  held_thresholds_++;
  BumpLocked();
  // A cancelled call wakes no one here, so the wait looks again now and then.
  while (hold_thresholds_ && server_ && !context->IsCancelled()) {
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  held_thresholds_--;
  BumpLocked();
}

// Counts the call and uses up one planned fault, if any is left. An empty result means the caller
// should go on; otherwise the caller returns the given status, and the call counts in both calls
// and failed.
std::optional<grpc::Status> DevServer::BeginCallLocked(UnaryCall call) {
  int i = static_cast<int>(call);
  tallies_[i].calls++;
  if (faults_[i].remaining <= 0) return std::nullopt;
  faults_[i].remaining--;
  tallies_[i].failed++;
  return faults_[i].status;
}

// The counter is both the sequence number of an event and the mark by which WaitFor notices a
// change. It must be raised under mu_, or a waiter could miss the wake-up.
int64_t DevServer::BumpLocked() {
  ++events_;
  changed_.notify_all();
  return events_;
}

bool DevServer::SendOnCurrent(grpc::ByteBuffer bytes, const std::string& json) {
  std::shared_ptr<ConnectReactor> reactor;
  {
    std::lock_guard lock(mu_);
    reactor = current_;
  }
  // Runs without mu_, since the write may react inline. The number is taken after the message is
  // queued, so a very quick answer from the agent can get a lower number than the "send" line.
  if (!reactor || !reactor->Send(std::move(bytes))) return false;
  std::unique_lock lock(mu_);
  int64_t seq = BumpLocked();
  Emit(std::move(lock), seq, "send", "Connect", reactor->number(), json, "");
  return true;
}

bool DevServer::SendQuery(const std::string& query_id, const std::string& command,
                          const std::string& database) {
  wire::ServerMessage message;
  auto* query = message.mutable_query();
  query->set_query_id(query_id);
  query->set_command(command);
  query->set_database(database);
  return SendServerMessage(message);
}

bool DevServer::SendMetricsRequest(const std::string& agent_id) {
  wire::ServerMessage message;
  message.mutable_metrics_request()->set_agent_id(agent_id);
  return SendServerMessage(message);
}

bool DevServer::SendServerMessage(const wire::ServerMessage& message) {
  return SendOnCurrent(Encode(message), OutputJson(message));
}

bool DevServer::SendRawBytes(const std::string& bytes) {
  grpc::Slice slice(bytes);
  std::string shown;
  // The bytes need not be valid JSON or even text, so the output shows their count: three bytes
  // appear as {"raw_bytes":3}. Nothing is built when there is no output.
  if (options_.echo != nullptr || !options_.record_path.empty()) {
    shown = nlohmann::json{{"raw_bytes", bytes.size()}}.dump();
  }
  return SendOnCurrent(grpc::ByteBuffer(&slice, 1), shown);
}

void DevServer::EndStream(grpc::Status status) {
  std::shared_ptr<ConnectReactor> reactor;
  {
    std::lock_guard lock(mu_);
    reactor = current_;
  }
  // Ends the current stream alone; an older one that is still open goes on.
  if (reactor) reactor->End(status);
}

void DevServer::HoldReads(bool hold) {
  std::vector<std::shared_ptr<ConnectReactor>> resume;
  {
    // Holding does not cancel a read already started, so an open stream can still deliver one more
    // message before it pauses. Resuming happens outside mu_ because a read may complete inline
    // and lock it.
    std::lock_guard lock(mu_);
    if (hold_reads_ == hold) return;
    hold_reads_ = hold;
    if (!hold) resume = open_;
  }
  for (const auto& reactor : resume) reactor->ResumeRead();
}

bool DevServer::ReadsHeld() const {
  std::lock_guard lock(mu_);
  return hold_reads_;
}

bool DevServer::StreamOpen() const {
  std::shared_ptr<ConnectReactor> reactor;
  {
    std::lock_guard lock(mu_);
    reactor = current_;
  }
  // Asks the reactor after mu_ is released, so the two locks are never held together. The result
  // is false as soon as End is called, before the stream is gone.
  return reactor && !reactor->ending();
}

void DevServer::StreamOpened(const std::shared_ptr<ConnectReactor>& reactor, bool current) {
  std::unique_lock lock(mu_);
  open_.push_back(reactor);
  // The newest accepted stream takes over sending even if an earlier one is still open; that one
  // stays in open_ and its messages are still recorded.
  if (current) current_ = reactor;
  int64_t seq = BumpLocked();
  Emit(std::move(lock), seq, "open", "Connect", reactor->number(), "", "");
}

void DevServer::StreamReceived(int stream, const wire::AgentMessage& message) {
  if (options_.brief_results && message.has_query_result())
    return BriefResultReceived(stream, message);
  std::string json = OutputJson(message);
  std::string note;
  // Empty JSON means there is no output, which saves unpacking the result for a note nobody would
  // see.
  if (!json.empty() && message.has_query_result()) {
    auto result = ResultJson(message.query_result());
    note = "result " + message.query_result().query_id() + ": " +
           (result ? *result : "(" + result.error().message() + ")");
  }
  std::unique_lock lock(mu_);
  int64_t seq = BumpLocked();
  stream_.push_back(StreamRecord{seq, stream, message});
  Emit(std::move(lock), seq, "recv", "Connect", stream, json, note);
}

void DevServer::BriefResultReceived(int stream, const wire::AgentMessage& message) {
  const auto& result = message.query_result();
  // Logs the size of the payload with its status and count instead of the payload itself. A field
  // the Struct lacks is left out; one of another kind shows as an empty string or 0.
  nlohmann::json brief{{"query_id", result.query_id()},
                       {"result_bytes", result.result().value().size()}};
  google::protobuf::Struct data;
  if (result.result().UnpackTo(&data)) {
    const auto& fields = data.fields();
    if (auto it = fields.find("status"); it != fields.end())
      brief["status"] = it->second.string_value();
    if (auto it = fields.find("count"); it != fields.end())
      brief["count"] = it->second.number_value();
  } else {
    brief["status"] = "(not a Struct)";
  }
  // The stored copy has just the query id and the type URL. WaitForQueryResult still finds it, but
  // its payload is empty.
  wire::AgentMessage kept;
  kept.mutable_query_result()->set_query_id(result.query_id());
  kept.mutable_query_result()->mutable_result()->set_type_url(result.result().type_url());
  std::unique_lock lock(mu_);
  int64_t seq = BumpLocked();
  stream_.push_back(StreamRecord{seq, stream, std::move(kept)});
  Emit(std::move(lock), seq, "recv", "Connect", stream,
       nlohmann::json{{"query_result", std::move(brief)}}.dump(), "");
}

void DevServer::StreamUndecodable(int stream, size_t size) {
  // Nothing is added to stream_, so this shows up as an event and an output line. The stream stays
  // open and reads on.
  std::unique_lock lock(mu_);
  int64_t seq = BumpLocked();
  Emit(std::move(lock), seq, "recv", "Connect", stream, "",
       "undecodable message of " + std::to_string(size) + " bytes");
}

void DevServer::StreamDone(ConnectReactor* reactor, const grpc::Status& status) {
  int number = reactor->number();
  std::shared_ptr<ConnectReactor> last;  // released after the lock
  std::unique_lock lock(mu_);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->get() == reactor) {
      last = std::move(*it);
      open_.erase(it);
      break;
    }
  }
  // `last` still holds a reference, so this reset cannot destroy the reactor while mu_ is locked.
  // When an older stream ends, the newer current_ is left alone.
  if (current_.get() == reactor) current_.reset();
  // Also wakes Shutdown, which waits for open_ to become empty.
  int64_t seq = BumpLocked();
  Emit(std::move(lock), seq, "end", "Connect", number, "", StatusText(status));
}

std::string DevServer::OutputJson(const google::protobuf::Message& message) const {
  if (options_.echo == nullptr && options_.record_path.empty()) return "";
  // Credentials the agent announces stay out of the console and the record
  // file; tests read them from StreamMessages().
  if (const auto* m = dynamic_cast<const wire::AgentMessage*>(&message); m && m->has_agent_info()) {
    // Masks a copy, because the caller goes on to store the original. Empty fields stay empty, so
    // the output still shows that none was announced.
    wire::AgentMessage shown = *m;
    auto* info = shown.mutable_agent_info();
    if (!info->key().empty()) info->set_key(kMasked);
    if (!info->postgres_pass().empty()) info->set_postgres_pass(kMasked);
    return MessageJson(shown);
  }
  return MessageJson(message);
}

void DevServer::Emit(std::unique_lock<std::mutex> locked, int64_t seq, std::string_view direction,
                     std::string_view call, int stream, const std::string& json,
                     std::string_view note) {
  // The lock is taken over by value, so mu_ is released on this path too. Callers must not touch
  // guarded state after Emit.
  if (options_.echo == nullptr && options_.record_path.empty()) return;
  // Taking the output lock before letting go of mu_ keeps lines in
  // sequence order.
  std::lock_guard out(out_mu_);
  locked.unlock();
  auto now = std::chrono::system_clock::now();
  if (options_.echo) {
    std::string line = FormatRFC3339Local(now) + " #" + std::to_string(seq) + " " +
                       std::string(direction) + " " + std::string(call);
    // Unary calls pass stream 0 and get no bracket: "#7 recv ReportAlarm" as against "#8 recv
    // Connect[2]".
    if (stream > 0) line += "[" + std::to_string(stream) + "]";
    if (!json.empty()) line += " " + json;
    if (!note.empty()) line += " " + std::string(note);
    line += "\n";
    *options_.echo << line << std::flush;
  }
  if (record_.is_open()) {
    nlohmann::json entry = {{"time", FormatRFC3339Nano(now, std::chrono::seconds(0))},
                            {"seq", seq},
                            {"direction", direction},
                            {"call", call}};
    if (stream > 0) entry["stream"] = stream;
    // Parsed back so that the message is nested as an object instead of a quoted string. The last
    // argument turns exceptions off, so bad text cannot throw out of a gRPC handler here.
    if (!json.empty()) entry["message"] = nlohmann::json::parse(json, nullptr, false);
    if (!note.empty()) entry["note"] = note;
    record_ << entry.dump() << "\n" << std::flush;
  }
}

int DevServer::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

int DevServer::calls(UnaryCall call) const {
  std::lock_guard lock(mu_);
  return tallies_[static_cast<int>(call)].calls;
}

int DevServer::failed(UnaryCall call) const {
  std::lock_guard lock(mu_);
  return tallies_[static_cast<int>(call)].failed;
}

int DevServer::HeldThresholdRequests() const {
  std::lock_guard lock(mu_);
  return held_thresholds_;
}

// Returns copies, like the getters below, so a test can examine them without a lock while more
// messages arrive.
std::vector<wire::AgentMessage> DevServer::StreamMessages() const {
  std::lock_guard lock(mu_);
  std::vector<wire::AgentMessage> out;
  out.reserve(stream_.size());
  for (const auto& r : stream_) out.push_back(r.message);
  return out;
}

std::vector<StreamRecord> DevServer::StreamRecords() const {
  std::lock_guard lock(mu_);
  return stream_;
}

std::vector<wire::AgentMessage> DevServer::NodeReports() const {
  std::lock_guard lock(mu_);
  return node_reports_;
}

std::vector<AlarmReport> DevServer::AlarmReports() const {
  std::lock_guard lock(mu_);
  return alarms_;
}

std::vector<wire::AlarmEvent> DevServer::Alarms() const {
  std::lock_guard lock(mu_);
  std::vector<wire::AlarmEvent> out;
  for (const auto& report : alarms_) {
    // Events of refused reports are skipped; otherwise an alarm that was refused and then sent
    // again would appear twice.
    if (!report.accepted) continue;
    for (const auto& event : report.request.events()) out.push_back(event);
  }
  return out;
}

std::vector<wire::ReportVersionRequest> DevServer::Versions() const {
  std::lock_guard lock(mu_);
  return versions_;
}

std::vector<wire::GetThresholdSettingsRequest> DevServer::ThresholdRequests() const {
  std::lock_guard lock(mu_);
  return threshold_requests_;
}

bool DevServer::WaitFor(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // Noted before pred runs, so an event that arrives during the check ends the wait below at
    // once. pred runs without mu_ and may therefore call the locking getters. Changes made without
    // BumpLocked, such as by the setters, do not wake it.
    const int64_t seen = events_;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    // At the deadline pred gets one last look, which catches a change that raised no event.
    if (!changed_.wait_until(lock, deadline, [&] { return events_ != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

std::optional<wire::QueryResult> DevServer::WaitForQueryResult(
    const std::string& query_id, std::chrono::milliseconds timeout) const {
  std::optional<wire::QueryResult> found;
  WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        // Takes the first match in arrival order, so a result that came before this call counts,
        // and a repeated query id yields the oldest one. On timeout `found` stays empty.
        for (const auto& r : stream_) {
          if (r.message.has_query_result() && r.message.query_result().query_id() == query_id) {
            found = r.message.query_result();
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace nodewarden::devserver
