// The dev server driven by a real gRPC client over loopback, the way the
// agent uses it: a Connect stream plus the unary calls.
#include "devserver/dev_server.hpp"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.grpc.pb.h"
#include "common/wire.hpp"

namespace nodewarden::devserver {
namespace {

using namespace std::chrono_literals;

// Upper bound for anything the tests wait for; only reached when a test fails.
constexpr std::chrono::milliseconds kDeadline = 10s;

// A gRPC channel connects when the first call needs it, so this returns even if nothing listens at
// the address. The stub shares ownership of the channel; callers need to keep only the stub.
std::unique_ptr<wire::AgentService::Stub> StubFor(const std::string& address) {
  return wire::AgentService::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

// gRPC allows a ClientContext to serve one call only, so a new one is made for each unary call.
// Callers may pass CallContext().get() inline: the temporary lives until the end of the full
// expression, by which time the blocking call has returned.
std::unique_ptr<grpc::ClientContext> CallContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kDeadline);
  return ctx;
}

// The agent id is the part that varies; platform and test are fixed filler. A test that needs more
// fields, such as credentials, sets them on the returned message.
wire::AgentMessage AgentInfoMessage(const std::string& agent_id) {
  wire::AgentMessage m;
  m.mutable_agent_info()->set_agent_id(agent_id);
  m.mutable_agent_info()->set_platform("postgres");
  m.mutable_agent_info()->set_test("OK");
  return m;
}

// Parses the text into a Struct and packs that into the result, so json must be a JSON object. A
// Struct holds numbers as doubles, which is why tests compare answers as parsed JSON and not as
// text. Bad json marks the test failed, but a message is still returned.
wire::AgentMessage AnswerMessage(const std::string& query_id, const std::string& json) {
  google::protobuf::Struct data;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &data).ok()) << json;
  wire::AgentMessage m;
  m.mutable_query_result()->set_query_id(query_id);
  m.mutable_query_result()->mutable_result()->PackFrom(data);
  return m;
}

// One agent-side Connect stream.
struct AgentStream {
  // The stub comes from the initializer list and ctx is built before the body runs, so both are
  // ready for Connect. Getting a stream back does not show that the server has picked up the call,
  // so tests wait for StreamOpen() or for a recorded message before they send queries.
  explicit AgentStream(const std::string& address) : stub(StubFor(address)) {
    stream = stub->Connect(&ctx);
  }
  // Members are destroyed in reverse order: the stream goes first, then the context it was started
  // with, then the stub. Keep the context declared ahead of the stream, which must not outlive it.
  std::unique_ptr<wire::AgentService::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<wire::AgentMessage, wire::ServerMessage>> stream;
};

// Walks one stream through its whole life and then opens a second, to show which state belongs to
// a stream and which runs on across streams.
TEST(DevServerStream, QueryRoundTripAndNormalEnd) {
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(server.SendQuery("q0", "ping", "")) << "no stream is open yet";

  AgentStream agent(server.address());
  ASSERT_TRUE(agent.stream->Write(AgentInfoMessage("agent_host1")));
  // A successful Write means the message was handed to the transport, not that the server has
  // handled it. Waiting for the record makes the checks on counters and records below independent
  // of timing.
  ASSERT_TRUE(server.WaitFor([&] { return server.StreamMessages().size() == 1; }, kDeadline));
  EXPECT_EQ(server.connects(), 1);
  EXPECT_TRUE(server.StreamOpen());
  auto records = server.StreamRecords();
  EXPECT_EQ(records[0].stream, 1);
  EXPECT_EQ(records[0].message.agent_info().agent_id(), "agent_host1");

  ASSERT_TRUE(server.SendQuery("q1", "SELECT 1", "postgres"));
  wire::ServerMessage in;
  ASSERT_TRUE(agent.stream->Read(&in));
  ASSERT_TRUE(in.has_query());
  EXPECT_EQ(in.query().query_id(), "q1");
  EXPECT_EQ(in.query().command(), "SELECT 1");
  EXPECT_EQ(in.query().database(), "postgres");

  ASSERT_TRUE(agent.stream->Write(AnswerMessage("q1", R"({"status":"success","rows":[1,"a"]})")));
  // The answer is matched by its query id, which must be the id given to SendQuery.
  auto answer = server.WaitForQueryResult("q1", kDeadline);
  ASSERT_TRUE(answer.has_value());
  auto json = ResultJson(*answer);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // Comparing parsed values ignores key order and number format: the 1 travels as a double, and
  // nlohmann treats 1 and 1.0 as equal.
  EXPECT_EQ(nlohmann::json::parse(*json),
            nlohmann::json::parse(R"({"status":"success","rows":[1,"a"]})"));
  // This wait is expected to run out, so it gets 1ms in place of kDeadline to keep the test fast.
  EXPECT_FALSE(server.WaitForQueryResult("q-unknown", 1ms).has_value());

  ASSERT_TRUE(server.SendMetricsRequest("agent_host1"));
  ASSERT_TRUE(agent.stream->Read(&in));
  ASSERT_TRUE(in.has_metrics_request());
  EXPECT_EQ(in.metrics_request().agent_id(), "agent_host1");

  server.EndStream();
  // Read must return false before Finish is called; Finish then delivers the status the server
  // ended the call with.
  EXPECT_FALSE(agent.stream->Read(&in)) << "a normal end is end of stream for the agent";
  grpc::Status status = agent.stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The agent can see the end of the call before the server has updated its own state, so the
  // closed stream is waited for and not checked at once.
  ASSERT_TRUE(server.WaitFor([&] { return !server.StreamOpen(); }, kDeadline));
  EXPECT_FALSE(server.SendQuery("q2", "ping", "")) << "the ended stream is no longer current";

  // The next stream is counted and tagged separately.
  AgentStream again(server.address());
  ASSERT_TRUE(again.stream->Write(AgentInfoMessage("agent_host1")));
  // Three messages in all: the agent info and the answer from the first stream, plus the agent
  // info from this one. Records are not cleared between streams.
  ASSERT_TRUE(server.WaitFor([&] { return server.StreamMessages().size() == 3; }, kDeadline));
  EXPECT_EQ(server.connects(), 2);
  EXPECT_EQ(server.StreamRecords().back().stream, 2);
  // Record 1 is the answer on stream 1 and record 2 the agent info on stream 2, so this checks
  // that seq keeps rising across a change of stream.
  EXPECT_LT(server.StreamRecords()[1].seq, server.StreamRecords()[2].seq);
}

// One server handles all the cases in turn, so each round also shows that an end with an error
// status leaves it able to accept the next stream.
TEST(DevServerStream, EndStreamStatusReachesTheAgent) {
  struct Case {
    std::string name;
    grpc::Status end;
  };
  const std::vector<Case> cases = {
      {"normal end", grpc::Status::OK},
      {"closing transport", grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing")},
      {"throttling", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "ENHANCE_YOUR_CALM")},
  };
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStream agent(server.address());
    // The agent has written nothing here: opening the call is enough to make the stream current.
    ASSERT_TRUE(server.WaitFor([&] { return server.StreamOpen(); }, kDeadline));
    // Queued writes go out before the end.
    ASSERT_TRUE(server.SendQuery("last", "ping", ""));
    // The query queued just before must still arrive, so the first Read yields "last" and the
    // second reports the end.
    server.EndStream(c.end);
    wire::ServerMessage in;
    ASSERT_TRUE(agent.stream->Read(&in));
    EXPECT_EQ(in.query().query_id(), "last");
    EXPECT_FALSE(agent.stream->Read(&in));
    grpc::Status status = agent.stream->Finish();
    EXPECT_EQ(status.error_code(), c.end.error_code());
    EXPECT_EQ(status.error_message(), c.end.error_message());
    // Needed before the next round. Otherwise its StreamOpen() wait could be met by this ending
    // stream, and its query could go to the wrong one.
    ASSERT_TRUE(server.WaitFor([&] { return !server.StreamOpen(); }, kDeadline));
  }
}

// Checks that refusal affects new Connect calls and leaves the stream that is already open in
// place as the target for queries.
TEST(DevServerStream, RefusedConnectFailsWhileTheOpenStreamStaysCurrent) {
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  AgentStream first(server.address());
  ASSERT_TRUE(first.stream->Write(AgentInfoMessage("agent_first")));
  ASSERT_TRUE(server.WaitFor([&] { return server.StreamMessages().size() == 1; }, kDeadline));

  server.SetRefuseConnect(true);
  {
    AgentStream refused(server.address());
    wire::ServerMessage in;
    // The refused agent writes nothing; the failing Read is enough to show that the server ended
    // the call, and Finish gives the reason.
    EXPECT_FALSE(refused.stream->Read(&in));
    grpc::Status status = refused.stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "connections are refused");
  }
  EXPECT_EQ(server.connects(), 2) << "a refused call is still counted";

  // The refused call did not take over: queries still reach the first stream.
  ASSERT_TRUE(server.SendQuery("q1", "ping", ""));
  wire::ServerMessage in;
  ASSERT_TRUE(first.stream->Read(&in));
  EXPECT_EQ(in.query().query_id(), "q1");

  server.EndStream();
  EXPECT_FALSE(first.stream->Read(&in));
  EXPECT_TRUE(first.stream->Finish().ok());
  // Makes sure the first stream is gone, so that q2 below can only go to the newly accepted one.
  ASSERT_TRUE(server.WaitFor([&] { return !server.StreamOpen(); }, kDeadline));

  server.SetRefuseConnect(false);
  AgentStream accepted(server.address());
  ASSERT_TRUE(accepted.stream->Write(AgentInfoMessage("agent_again")));
  // Two records: one from the first stream and one from this one, since the refused agent sent no
  // message.
  ASSERT_TRUE(server.WaitFor([&] { return server.StreamMessages().size() == 2; }, kDeadline));
  // Stream numbers follow the count of Connect calls, refused ones included: first is 1, refused
  // is 2, accepted is 3.
  EXPECT_EQ(server.StreamRecords().back().stream, 3);
  ASSERT_TRUE(server.SendQuery("q2", "ping", ""));
  ASSERT_TRUE(accepted.stream->Read(&in));
  EXPECT_EQ(in.query().query_id(), "q2");
}

// Four threads send 50 queries each, 200 in total. The order between threads is left open; within
// one thread it must be kept. Ids have the form "thread:index" so the reader can check each sender
// on its own.
TEST(DevServerStream, WritesFromManyThreadsArriveWholeAndInOrderPerThread) {
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  AgentStream agent(server.address());
  ASSERT_TRUE(server.WaitFor([&] { return server.StreamOpen(); }, kDeadline));

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(server.SendQuery(std::to_string(t) + ":" + std::to_string(i), "ping", ""));
      }
    });
  }
  // next[t] is the index expected next from thread t. For id "2:7", next[2] must be 7 and then
  // becomes 8. A lost, repeated or swapped message breaks the match.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    wire::ServerMessage in;
    ASSERT_TRUE(agent.stream->Read(&in)) << "after " << n << " messages";
    const std::string& id = in.query().query_id();
    int t = std::stoi(id.substr(0, id.find(':')));
    int i = std::stoi(id.substr(id.find(':') + 1));
    EXPECT_EQ(i, next[t]) << id;
    // Set from the received index and not simply incremented, so one gap is reported once and not
    // again for every later message of that thread.
    next[t] = i + 1;
  }
  for (auto& s : senders) s.join();
  server.EndStream();
  wire::ServerMessage in;
  // All 200 messages have been read, so anything still arriving here would be a surplus or
  // duplicate.
  EXPECT_FALSE(agent.stream->Read(&in));
  EXPECT_TRUE(agent.stream->Finish().ok());
}

// Sends the three kinds of node report under each case. Accepted ones must be kept and answered
// with the configured status text; refused ones must return the chosen code and leave the stored
// list unchanged.
TEST(DevServerUnary, NodeReportsAcceptedOrRefused) {
  struct Case {
    std::string name;
    bool refuse;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"accepted", false, grpc::StatusCode::OK},
      {"refused as unimplemented", true, grpc::StatusCode::UNIMPLEMENTED},
      {"refused as unavailable", true, grpc::StatusCode::UNAVAILABLE},
  };
  DevServerOptions options;
  options.node_report_status = "stored";
  DevServer server(options);
  ASSERT_TRUE(server.Start().has_value());
  auto stub = StubFor(server.address());

  // Reports stored so far, carried across the cases: it rises to 3 in the accepted case and must
  // stay there through both refused ones.
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetRefuseNodeReports(c.refuse, c.code);

    wire::PostgresInfoRequest pg;
    pg.mutable_postgres_info()->set_hostname("pg1");
    wire::PostgresInfoResponse pg_answer;
    grpc::Status s1 = stub->SendPostgresInfo(CallContext().get(), pg, &pg_answer);
    wire::MongoInfoRequest mongo;
    mongo.mutable_mongo_info()->set_hostname("m1");
    wire::MongoInfoResponse mongo_answer;
    grpc::Status s2 = stub->SendMongoInfo(CallContext().get(), mongo, &mongo_answer);
    wire::MSSQLInfoRequest mssql;
    mssql.mutable_mssql_info()->set_hostname("s1");
    wire::MSSQLInfoResponse mssql_answer;
    grpc::Status s3 = stub->SendMSSQLInfo(CallContext().get(), mssql, &mssql_answer);

    for (const auto& s : {s1, s2, s3}) EXPECT_EQ(s.error_code(), c.code);
    auto reports = server.NodeReports();
    if (!c.refuse) {
      EXPECT_EQ(pg_answer.status(), "stored");
      EXPECT_EQ(mssql_answer.status(), "stored");
      accepted += 3;
      ASSERT_EQ(reports.size(), accepted);
      // Each call blocks until it is answered, so the reports are stored in call order and the
      // last three belong to this round: indexes 0, 1 and 2 when accepted is 3.
      EXPECT_EQ(reports[accepted - 3].postgres_info().hostname(), "pg1");
      EXPECT_EQ(reports[accepted - 2].mongo_info().hostname(), "m1");
      EXPECT_EQ(reports[accepted - 1].mssql_info().hostname(), "s1");
    } else {
      EXPECT_EQ(reports.size(), accepted) << "refused reports are not kept";
    }
  }
  // Three cases with three calls each make 9 calls; the two refusing cases account for the 6
  // failures. Refused calls therefore count in both numbers.
  EXPECT_EQ(server.calls(UnaryCall::kNodeReport), 9);
  EXPECT_EQ(server.failed(UnaryCall::kNodeReport), 6);

  // Calls the agent never makes stay unimplemented.
  wire::RegisterResponse reg;
  EXPECT_EQ(stub->Register(CallContext().get(), wire::RegisterRequest(), &reg).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// Separates three outcomes a caller must tell apart: NOT_FOUND, OK with settings, and OK with the
// settings field absent.
TEST(DevServerUnary, ThresholdAnswers) {
  wire::ThresholdSettings settings;
  settings.set_cpu_threshold(80.5);
  settings.set_slow_query_threshold_ms(1500);
  settings.set_blocking_query_threshold_ms(30000);

  struct Case {
    std::string name;
    std::optional<wire::ThresholdSettings> thresholds;
    bool without;
    grpc::StatusCode want_code;
    bool want_settings;
  };
  const std::vector<Case> cases = {
      {"none configured", std::nullopt, false, grpc::StatusCode::NOT_FOUND, false},
      {"configured", settings, false, grpc::StatusCode::OK, true},
      {"answer without settings", std::nullopt, true, grpc::StatusCode::OK, false},
  };
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  auto stub = StubFor(server.address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set in every round so that no case inherits from the one before. Passing
    // nullopt takes away the settings of the "configured" case.
    server.SetThresholds(c.thresholds);
    server.SetAnswerWithoutThresholds(c.without);
    wire::GetThresholdSettingsRequest request;
    request.set_agent_id("agent_" + c.name);
    wire::GetThresholdSettingsResponse answer;
    grpc::Status status = stub->GetThresholdSettings(CallContext().get(), request, &answer);
    EXPECT_EQ(status.error_code(), c.want_code) << status.error_message();
    EXPECT_EQ(answer.has_settings(), c.want_settings);
    if (c.want_settings) {
      // Comparing the serialized form covers all fields at once, so a field that is dropped or
      // altered on the way shows up without being listed here.
      EXPECT_EQ(answer.settings().SerializeAsString(), settings.SerializeAsString());
    }
    ASSERT_FALSE(server.ThresholdRequests().empty());
    // The request is recorded even when the answer is NOT_FOUND. The case name in the agent id
    // proves that the last entry belongs to this round.
    EXPECT_EQ(server.ThresholdRequests().back().agent_id(), "agent_" + c.name);
  }

  // A planned connection-like failure comes before the configured answer.
  server.SetThresholds(settings);
  // The count of 1 is used up by the next call, so the call after it gets the configured settings
  // again.
  server.FailNext(UnaryCall::kThresholds, 1,
                  grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  wire::GetThresholdSettingsResponse answer;
  grpc::Status status = stub->GetThresholdSettings(CallContext().get(), {}, &answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "connection refused");
  EXPECT_TRUE(stub->GetThresholdSettings(CallContext().get(), {}, &answer).ok());
  // Three calls from the table plus the two above; the planned failure counts as a call too.
  EXPECT_EQ(server.calls(UnaryCall::kThresholds), 5);
}

// With two failures planned, three reports in a row give fail, fail, success. The same request
// shape is used each time, with ids ev1 to ev3 telling them apart.
TEST(DevServerUnary, AlarmsAndVersionsAreRecordedAndFailuresPlanned) {
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  auto stub = StubFor(server.address());
  server.FailNextAlarmReports(2, grpc::StatusCode::UNAVAILABLE, "connection reset");

  std::vector<grpc::Status> results;
  for (int i = 1; i <= 3; ++i) {
    wire::ReportAlarmRequest request;
    request.set_agent_id("agent_h");
    auto* event = request.add_events();
    event->set_id("ev" + std::to_string(i));
    event->set_status("triggered");
    event->set_metric_name("cpu_usage");
    wire::ReportAlarmResponse answer;
    results.push_back(stub->ReportAlarm(CallContext().get(), request, &answer));
    if (results.back().ok()) {
      EXPECT_FALSE(answer.status().empty());
    }
  }
  EXPECT_EQ(results[0].error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(results[0].error_message(), "connection reset");
  EXPECT_EQ(results[1].error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(results[2].ok());

  auto reports = server.AlarmReports();
  // Unlike refused node reports, failed alarm reports are kept and marked as not accepted, which
  // lets a test see each attempt.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[0].accepted);
  EXPECT_FALSE(reports[1].accepted);
  EXPECT_TRUE(reports[2].accepted);
  auto alarms = server.Alarms();
  // Alarms() holds events from accepted reports, so ev1 and ev2 are absent and ev3 is the sole
  // entry.
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].id(), "ev3");
  EXPECT_EQ(server.failed(UnaryCall::kAlarm), 2);

  wire::ReportVersionRequest version;
  version.set_agent_id("agent_h");
  version.mutable_version_info()->set_version("1.0.23");
  wire::ReportVersionResponse version_answer;
  ASSERT_TRUE(stub->ReportVersion(CallContext().get(), version, &version_answer).ok());
  ASSERT_EQ(server.Versions().size(), 1u);
  EXPECT_EQ(server.Versions()[0].version_info().version(), "1.0.23");
}

TEST(DevServerLifecycle, ShutdownWithOpenStreamThenRestartOnTheSamePort) {
  // Held by pointer so that the destructor can be run in the middle of the test, while a stream is
  // still open.
  auto server = std::make_unique<DevServer>();
  ASSERT_TRUE(server->Start().has_value());
  // Port and address are copied because they are needed after the server object has been
  // destroyed.
  const int port = server->port();
  const std::string address = server->address();

  // While it runs, nobody else gets the port.
  DevServerOptions same_port;
  same_port.listen_address = address;
  DevServer intruder(same_port);
  // gRPC can let several servers share one port, in which case an agent could land on either of
  // them. Start must fail here instead.
  EXPECT_FALSE(intruder.Start().has_value());

  AgentStream agent(address);
  ASSERT_TRUE(agent.stream->Write(AgentInfoMessage("agent_x")));
  ASSERT_TRUE(server->WaitFor([&] { return server->StreamMessages().size() == 1; }, kDeadline));
  server->Shutdown();  // must not wait for the agent
  wire::ServerMessage in;
  // Shutdown cuts the stream, so the agent gets a status other than OK, in contrast to the normal
  // end from EndStream().
  EXPECT_FALSE(agent.stream->Read(&in));
  EXPECT_FALSE(agent.stream->Finish().ok());

  // The same object serves the same port again and keeps its records.
  ASSERT_TRUE(server->Start().has_value());
  EXPECT_EQ(server->port(), port);
  {
    AgentStream back(address);
    ASSERT_TRUE(back.stream->Write(AgentInfoMessage("agent_x")));
    // One message from before the restart and one from after it: records and the connect count
    // carry on within the same object.
    ASSERT_TRUE(server->WaitFor([&] { return server->StreamMessages().size() == 2; }, kDeadline));
    EXPECT_EQ(server->connects(), 2);
    server.reset();  // the destructor shuts down with a stream open
    EXPECT_FALSE(back.stream->Read(&in));
  }

  // A new server takes the port of the old one.
  DevServer next(same_port);
  ASSERT_TRUE(next.Start().has_value());
  EXPECT_EQ(next.port(), port);
  AgentStream agent2(address);
  ASSERT_TRUE(agent2.stream->Write(AgentInfoMessage("agent_x")));
  ASSERT_TRUE(next.WaitFor([&] { return next.StreamMessages().size() == 1; }, kDeadline));
  // Counting starts afresh in a new object, even though the port is the same.
  EXPECT_EQ(next.connects(), 1);
}

// The agent opens a stream and does no reading at all, which leaves the server with writes it
// cannot complete. Shutdown has to get past them within the deadline.
TEST(DevServerLifecycle, ShutdownDoesNotWaitForAPeerThatNeverReads) {
  DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  AgentStream agent(server.address());
  ASSERT_TRUE(server.WaitFor([&] { return server.StreamOpen(); }, kDeadline));
  // Far more than the flow-control window: writes back up on the server.
  const std::string big(64 * 1024, 'x');
  // 64 commands of 64 KiB come to 4 MiB. SendQuery must return true for each although nobody
  // reads, so it has to queue the message and not wait for delivery.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(server.SendQuery(std::to_string(i), big, ""));
  server.EndStream();  // waits behind the queued writes
  const auto start = std::chrono::steady_clock::now();
  server.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
  // Checked without a wait: by the time Shutdown returns, the stream must already be closed and
  // sending must be turned down.
  EXPECT_FALSE(server.StreamOpen());
  EXPECT_FALSE(server.SendQuery("after", "ping", ""));
}

// Runs one short exchange with both outputs switched on, then compares them. Credentials must stay
// readable in the in-memory messages but be masked in the echo and in the file.
TEST(DevServerOutput, EchoAndRecordShowEveryEvent) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("nw_devserver_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto record = dir / "events.jsonl";
  // A file left behind by an earlier process with the same id would upset the exact line count
  // below.
  std::filesystem::remove(record);

  std::ostringstream echo;
  DevServerOptions options;
  options.record_path = record.string();
  options.echo = &echo;
  {
    // The inner scope destroys the server before the file and the echo are examined, so nothing is
    // still writing to them. The echo stream is declared outside because the server refers to it
    // by pointer.
    DevServer server(options);
    ASSERT_TRUE(server.Start().has_value());
    AgentStream agent(server.address());
    auto hello = AgentInfoMessage("agent_rec");
    hello.mutable_agent_info()->set_postgres_pass("pg-secret");
    hello.mutable_agent_info()->set_key("key-secret");
    ASSERT_TRUE(agent.stream->Write(hello));
    ASSERT_TRUE(server.WaitFor([&] { return server.StreamMessages().size() == 1; }, kDeadline));
    EXPECT_EQ(server.StreamMessages()[0].agent_info().postgres_pass(), "pg-secret")
        << "tests see what the agent sent";
    ASSERT_TRUE(server.SendQuery("q9", "ping", ""));
    wire::ServerMessage in;
    ASSERT_TRUE(agent.stream->Read(&in));
    ASSERT_TRUE(
        agent.stream->Write(AnswerMessage("q9", R"({"status":"success","message":"pong"})")));
    ASSERT_TRUE(server.WaitForQueryResult("q9", kDeadline).has_value());
    server.EndStream();
    EXPECT_FALSE(agent.stream->Read(&in));
    EXPECT_TRUE(agent.stream->Finish().ok());
    ASSERT_TRUE(server.WaitFor([&] { return !server.StreamOpen(); }, kDeadline));
  }

  std::ifstream in(record);
  std::vector<nlohmann::json> lines;
  // Each line must be a complete JSON document by itself; parse throws on a partial one, which
  // fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // open, agent_info, query sent, answer, end
  ASSERT_EQ(lines.size(), 5u) << echo.str();
  EXPECT_EQ(lines[0]["direction"], "open");
  EXPECT_EQ(lines[1]["direction"], "recv");
  EXPECT_EQ(lines[1]["call"], "Connect");
  EXPECT_EQ(lines[1]["stream"], 1);
  EXPECT_EQ(lines[1]["message"]["agent_info"]["agent_id"], "agent_rec");
  EXPECT_EQ(lines[1]["message"]["agent_info"]["postgres_pass"], "***");
  EXPECT_EQ(lines[1]["message"]["agent_info"]["key"], "***");
  EXPECT_EQ(lines[2]["direction"], "send");
  EXPECT_EQ(lines[2]["message"]["query"]["query_id"], "q9");
  // The result is an Any holding a Struct. The protobuf JSON mapping puts the content of such
  // well-known types under "value", hence the extra step in the path.
  EXPECT_EQ(lines[3]["message"]["query_result"]["result"]["value"]["message"], "pong");
  EXPECT_EQ(lines[4]["direction"], "end");
  for (const auto& l : lines) EXPECT_TRUE(l["time"].is_string());

  const std::string text = echo.str();
  auto at = text.find("result q9: ");
  ASSERT_NE(at, std::string::npos) << text;
  // 11 is the length of "result q9: ", so this cuts out what lies between that prefix and the end
  // of the line.
  std::string shown = text.substr(at + 11, text.find('\n', at) - at - 11);
  EXPECT_EQ(nlohmann::json::parse(shown),
            nlohmann::json::parse(R"({"status":"success","message":"pong"})"));
  EXPECT_NE(text.find("end Connect[1] OK"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << "credentials are masked: " << text;
  std::ifstream raw(record);
  // The raw text is searched as well, which catches a credential in any field and not just in the
  // two checked above.
  std::string all((std::istreambuf_iterator<char>(raw)), {});
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  std::filesystem::remove_all(dir);
}

// The program, driven through its standard input like an operator would.
class DevServerProgram : public ::testing::Test {
 protected:
  // Starts the program with two pipes: what the test writes to in_ becomes its standard input, and
  // its standard output is read from out_. Standard error is left as inherited.
  void SetUp() override {
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // If the child kept the writing end of its own input pipe, it would not see end of input
      // when the test closes in_.
      close(to_child[1]);
      close(from_child[0]);
      // Port 0 asks the system for a free port, so the tests must learn the real one from the
      // start-up line. The cast is there because a variadic call needs the terminator to be a real
      // null pointer.
      execl(NW_DEVSERVER_BINARY, "nodewarden-devserver", "--listen", "127.0.0.1:0",
            "--cpu-threshold", "75", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the copy of the test process without running its
      // exit handlers or flushing buffers inherited from the parent.
      _exit(127);
    }
    // The parent gives up the child's ends. With from_child[1] still open here, read would not
    // report end of file after the program exits.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  void TearDown() override {
    // Tests that have reaped the program themselves set pid_ to -1. The check matters because kill
    // with -1 addresses every process the user may signal. For a program still running, waitpid
    // after the kill avoids leaving a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  // Reads output until a line contains `text`; returns that line.
  std::optional<std::string> WaitForLine(const std::string& text) {
    // Fixed once, so unrelated output cannot extend the wait: every poll gets only the time that
    // is left.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      size_t nl;
      // Lines that do not match are dropped as they are passed, so callers must wait for texts in
      // the order they are printed. Input without a newline stays in buffer_: from "a\nb", "a" is
      // examined and "b" waits for the rest.
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find(text) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      // Zero means the program closed its output, for example by exiting; a negative value is a
      // read error. Either way no further line will come.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // The address from the start-up line; empty when it never came.
  std::string ListeningAddress() {
    auto line = WaitForLine("listening on ");
    if (!line) return "";
    std::string address = line->substr(line->find("on ") + 3);
    return address.substr(0, address.find(' '));
  }

  // The newline completes the command for the program. ASSERT needs a function returning void, so
  // a failed write is recorded here but does not stop the calling test.
  void Type(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // -1 marks a process or descriptor that does not exist; TearDown relies on this when SetUp stops
  // early.
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST_F(DevServerProgram, OperatorQueryReachesTheAgentAndTheAnswerIsPrinted) {
  const std::string address = ListeningAddress();
  ASSERT_FALSE(address.empty());

  auto stub = StubFor(address);
  wire::GetThresholdSettingsResponse thresholds;
  ASSERT_TRUE(stub->GetThresholdSettings(CallContext().get(), {}, &thresholds).ok());
  // The value comes from the --cpu-threshold argument in SetUp, so this covers the way from the
  // command line to the answer.
  EXPECT_EQ(thresholds.settings().cpu_threshold(), 75);

  AgentStream agent(address);
  ASSERT_TRUE(agent.stream->Write(AgentInfoMessage("agent_cli")));
  // Once the agent id has been printed, the server knows the stream and the agent, which both the
  // query and the metrics command below depend on.
  ASSERT_TRUE(WaitForLine("agent_cli").has_value());

  // The dash stands for no database and arrives as an empty string. The two spaces are deliberate:
  // the command text must be passed on as typed, not split and joined again.
  Type("query q5 - SELECT  now()");
  ASSERT_TRUE(WaitForLine("query q5 sent").has_value());
  wire::ServerMessage in;
  ASSERT_TRUE(agent.stream->Read(&in));
  EXPECT_EQ(in.query().query_id(), "q5");
  EXPECT_EQ(in.query().command(), "SELECT  now()");
  EXPECT_EQ(in.query().database(), "");

  Type("metrics");
  ASSERT_TRUE(agent.stream->Read(&in));
  EXPECT_EQ(in.metrics_request().agent_id(), "agent_cli") << "defaults to the announced agent";

  ASSERT_TRUE(agent.stream->Write(AnswerMessage("q5", R"({"status":"success"})")));
  // Here the printed text is compared literally, so the JSON must appear on the same line as the
  // prefix and without added spaces.
  ASSERT_TRUE(WaitForLine(R"(result q5: {"status":"success"})").has_value());

  Type("end");
  EXPECT_FALSE(agent.stream->Read(&in));
  EXPECT_TRUE(agent.stream->Finish().ok());

  Type("quit");
  ASSERT_TRUE(WaitForLine("stopped").has_value());
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  // The process has been reaped and its id may be reused, so TearDown must not signal it.
  pid_ = -1;
  // The exit code is meaningful only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DevServerProgram, RefuseConnectCommandTurnsRefusalOnAndOff) {
  const std::string address = ListeningAddress();
  ASSERT_FALSE(address.empty());

  // A wrong argument must produce the usage line and leave the program running; the commands that
  // follow depend on that.
  Type("refuse connect maybe");
  ASSERT_TRUE(WaitForLine("usage: refuse [connect] on|off").has_value());

  Type("refuse connect on");
  // The command travels through a pipe and takes effect some time later. Waiting for the
  // confirmation ensures that refusal is on before the agent connects.
  ASSERT_TRUE(WaitForLine("Connect calls refused").has_value());
  {
    AgentStream refused(address);
    wire::ServerMessage in;
    EXPECT_FALSE(refused.stream->Read(&in));
    EXPECT_EQ(refused.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // The refusal reason must also show up in the operator's output, not just in the status the
  // agent gets.
  ASSERT_TRUE(WaitForLine("connections are refused").has_value());

  Type("refuse connect off");
  ASSERT_TRUE(WaitForLine("Connect calls accepted").has_value());
  AgentStream agent(address);
  ASSERT_TRUE(agent.stream->Write(AgentInfoMessage("agent_back")));
  ASSERT_TRUE(WaitForLine("agent_back").has_value());
  Type("query q7 - ping");
  ASSERT_TRUE(WaitForLine("query q7 sent").has_value());
  wire::ServerMessage in;
  ASSERT_TRUE(agent.stream->Read(&in));
  EXPECT_EQ(in.query().query_id(), "q7");

  // The node-report form keeps working beside it.
  Type("refuse on");
  ASSERT_TRUE(WaitForLine("node reports refused").has_value());
}

TEST_F(DevServerProgram, TerminationSignalStopsCleanly) {
  // Waiting for the start-up line gives the program time to get ready; a signal sent right after
  // the fork could end it by default action.
  ASSERT_TRUE(WaitForLine("listening on ").has_value());
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(WaitForLine("stopped").has_value());
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  // Death by the signal itself would make WIFEXITED false, so this shows that the program caught
  // SIGTERM and exited with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nodewarden::devserver
