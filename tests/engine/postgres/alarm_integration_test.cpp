// The monitor with the PostgreSQL checks as it runs: real gRPC to the
// development server, a real PostgreSQL server, the host's own tools (the PowerShell stand-in for
// the volume listing), the real clock with scaled timings.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "alarm/alarm_monitor.hpp"
#include "alarm/host_checks.hpp"
#include "common/wire.hpp"
#include "devserver/dev_server.hpp"
#include "engine/postgres/alarm_checks.hpp"
#include "engine/postgres/log_capture.hpp"
#include "host/host.hpp"
#include "reporter/reporter.hpp"
#include "support/monitor_timings.hpp"
#include "support/pg_cluster.hpp"
#include "support/silent_listener.hpp"

namespace nodewarden::engine::postgres {
namespace {

using namespace std::chrono_literals;
using alarm::AgentServiceClient;
using alarm::AlarmMonitor;
using alarm::kDiskAlarm;
using alarm::kMemoryAlarm;

// Upper bound for one wait. Eventually returns as soon as its condition holds, so this time is
// spent in full only when a condition stays false.
constexpr auto kWait = 20s;

// The last three settings are fixed (250 connections, lag 12, 3000 ms blocking) because the first
// test compares the complete log line that prints them. The tests pass 0 for kinds whose alarms
// they do not examine.
wire::ThresholdSettings Thresholds(double cpu, double memory, double disk, int64_t slow_ms) {
  wire::ThresholdSettings t;
  t.set_cpu_threshold(cpu);
  t.set_memory_threshold(memory);
  t.set_disk_threshold(disk);
  t.set_slow_query_threshold_ms(slow_ms);
  t.set_connection_threshold(250);
  t.set_replication_lag_threshold(12);
  t.set_blocking_query_threshold_ms(3000);
  return t;
}

// The 300 ms handed to MonitorTimings is the check interval, which the first test also finds in
// the log as "interval: 300ms". Thresholds are fetched again every 1500 ms, about once in five
// cycles, so a test that changes them on the server must wait for that.
Timings Scaled() {
  Timings t = testing::MonitorTimings(300ms);
  t.alarm_threshold_refresh = 1500ms;
  t.postgres_dial_timeout = 1s;
  t.program_timeout = 30s;
  t.host_cpu_sample = 20ms;
  // The server link, for the reconnection test.
  t.registration_connection_wait = 50ms;
  t.registration_retry_step = 50ms;
  t.registration_timeout_pause = 50ms;
  t.reconnect_first_delay = 100ms;
  t.reregistration_wait = 50ms;
  t.listener_pass_pause = 20ms;
  t.listener_reconnect_retry_wait = 100ms;
  t.closing_transport_wait = 50ms;
  t.receive_error_pause = 20ms;
  // Longer than any test here can take, so nothing paced by this interval falls due during one.
  t.report_interval = 1h;
  return t;
}

// Polls on the calling thread every 20 ms. The condition is evaluated before the deadline is
// looked at, so it runs at least once, and one that blocks can stretch the wait beyond the
// timeout. A timeout returns false without recording a failure; the caller has to assert the
// result.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Returns copies in the order of server.Alarms(), so later arrivals do not alter a result already
// taken. An empty status matches both "triggered" and "resolved".
std::vector<wire::AlarmEvent> EventsOf(const devserver::DevServer& server, const std::string& key,
                                       const std::string& status = "") {
  std::vector<wire::AlarmEvent> out;
  for (const auto& e : server.Alarms()) {
    if (e.alarm_id() == key && (status.empty() || e.status() == status)) out.push_back(e);
  }
  return out;
}

// One PostgreSQL cluster serves the whole suite, since starting one is costly, while each test
// gets its own development server, log capture, configuration and timings. A test sets the
// thresholds on the server first, adjusts cfg_ or timings_ if needed, and then builds a monitor or
// a reporter from them.
class AlarmIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cluster = testing::PgCluster::Start();
    if (!cluster) {
      // The reason is kept instead of asserted here, so that SetUp can fail each test with it.
      // cluster_ stays null in that case.
      start_error_ = new std::string(cluster.error().message());
      return;
    }
    // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
    cluster_ = cluster->release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so the null cluster_ is not dereferenced
    // below. The streamed *start_error_ is evaluated only when the assertion fails, which is
    // exactly when the pointer is set.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    // The outage test stops the shared cluster, and if it fails halfway the cluster stays down.
    // Restarting here keeps that failure from spreading to the tests after it.
    if (!cluster_->running()) {
      ASSERT_TRUE(cluster_->Restart().has_value());
    }
    ASSERT_TRUE(server_.Start().has_value());
    // Filled before the test body builds its checks from cfg_. A test may still overwrite host and
    // port, as the one with the silent listener does.
    cfg_.PostgreSQL.Host = cluster_->host();
    cfg_.PostgreSQL.Port = cluster_->port_text();
    cfg_.PostgreSQL.User = cluster_->user();
    cfg_.PostgreSQL.Pass = cluster_->password();
    cfg_.GRPC.ServerAddress = server_.address();
  }

  AgentServiceClient Client() {
    return wire::AgentService::NewStub(
        grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials()));
  }
  // The PostgreSQL checks, or none for another platform.
  std::optional<alarm::Checks> ChecksOf(const std::string& platform) {
    // With no checks the monitor still runs its cycles and logs the platform as unknown, which
    // lets the first test watch the bare loop without a database.
    if (platform != "postgres") return std::nullopt;
    return PostgresAlarmChecks(cfg_, platform::RealEnv(), host_, timings_);
  }
  std::unique_ptr<AlarmMonitor> NewMonitor(const std::string& platform = "postgres") {
    // Construction already fetches the thresholds and logs them, before Start. SetThresholds
    // therefore has to come first, or the monitor begins with other values.
    return AlarmMonitor::NewAlarmMonitor(Client(), "agent_itest", platform, ChecksOf(platform),
                                         platform::RealEnv(), *host_, timings_);
  }
  // The link's parts for monitors that run the PostgreSQL checks.
  reporter::ReporterParts MonitorParts() {
    reporter::ReporterParts parts;
    parts.host = host_;
    // A callback instead of finished checks, so each call builds a new set from the current cfg_
    // and timings_. It captures the fixture, so the reporter holding it must not outlive the test.
    parts.alarm_checks = [this] { return ChecksOf("postgres"); };
    return parts;
  }
  bool HasLine(const std::string& line) const {
    // Compares whole lines. Tests that know just the beginning of a line use logs_.Starting.
    auto lines = logs_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static testing::PgCluster* cluster_;
  static std::string* start_error_;
  // Declared ahead of the server and the host, so the capture exists before they are built and is
  // destroyed after them.
  LogCapture logs_;
  devserver::DevServer server_;
  config::AgentConfig cfg_;
  // Must stay above host_, whose initializer reads it; members are initialized in declaration
  // order.
  Timings timings_ = Scaled();
  // This build's backend on the real machine.
  std::shared_ptr<host::Host> host_ = host::NewHost(platform::RealEnv(), timings_);
};

testing::PgCluster* AlarmIntegrationTest::cluster_ = nullptr;
std::string* AlarmIntegrationTest::start_error_ = nullptr;

TEST_F(AlarmIntegrationTest, ThresholdsAndVersionArriveAndTheFirstCycleWaitsOneInterval) {
  server_.SetThresholds(Thresholds(91.5, 87.25, 95, 4500));
  auto monitor = NewMonitor("other");
  // Checked without waiting because the fetch happens inside the constructor. Percentages are
  // printed with two decimals, so 95 appears as 95.00.
  EXPECT_TRUE(HasLine(
      "Threshold değerleri güncellendi: CPU=91.50%, Memory=87.25%, Disk=95.00%, SlowQuery=4500ms, "
      "Connection=250, ReplicationLag=12, BlockingQuery=3000ms"));

  // Taken before Start, so the measured time can only be longer than the monitor's own wait. A
  // first cycle that ran at once would show up as less than 300 ms.
  const auto started = std::chrono::steady_clock::now();
  monitor->Start();
  EXPECT_TRUE(HasLine("Alarm monitörü başlatıldı"));
  ASSERT_TRUE(Eventually([&] { return !server_.Versions().empty(); }));
  ASSERT_TRUE(
      Eventually([&] { return !logs_.Starting("Periyodik alarm kontrolü yapılıyor").empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings_.alarm_check_interval);
  EXPECT_TRUE(HasLine("Periyodik alarm kontrolü yapılıyor (interval: 300ms)"));
  EXPECT_TRUE(HasLine("Bilinmeyen platform: other"));

  auto version = server_.Versions().at(0);
  EXPECT_EQ(version.agent_id(), "agent_itest");
  EXPECT_EQ(version.version_info().version(), "1.0.22");
  auto host = platform::RealEnv().HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(version.version_info().hostname(), *host);
  auto release = platform::RealEnv().Output({"uname", "-r"});
  ASSERT_TRUE(release.has_value());
  // The captured output of uname ends in a newline which the reported version lacks, so it is
  // added for the comparison.
  EXPECT_EQ(version.version_info().os_version() + "\n", *release);

  // The loop refreshes the thresholds on its own period.
  server_.SetThresholds(Thresholds(10, 20, 30, 40));
  ASSERT_TRUE(Eventually([&] {
    return HasLine(
        "Threshold değerleri güncellendi: CPU=10.00%, Memory=20.00%, Disk=30.00%, SlowQuery=40ms, "
        "Connection=250, ReplicationLag=12, BlockingQuery=3000ms");
  }));
  EXPECT_TRUE(HasLine("Threshold değerleri güncelleniyor..."));

  const auto stopping = std::chrono::steady_clock::now();
  // The second call must be harmless: the stop line may appear just once, and both calls together
  // have to finish within five seconds.
  monitor->Stop();
  monitor->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_EQ(logs_.Starting("Alarm monitörü durduruldu").size(), 1u);
  // Counted after Stop has returned. Three more intervals, 900 ms, would be enough for a surviving
  // loop to add lines.
  const size_t cycles = logs_.Starting("Periyodik").size();
  std::this_thread::sleep_for(3 * timings_.alarm_check_interval);
  EXPECT_EQ(logs_.Starting("Periyodik").size(), cycles) << "no cycle after Stop";
}

TEST_F(AlarmIntegrationTest, MemoryAndDiskAlarmsFollowTheThresholds) {
  // Far below what this host uses: both are high at once.
  server_.SetThresholds(Thresholds(0, 0.01, 0.01, 0));
  auto monitor = NewMonitor();
  monitor->Start();
  ASSERT_TRUE(Eventually([&] {
    return !EventsOf(server_, kMemoryAlarm).empty() && !EventsOf(server_, kDiskAlarm).empty();
  })) << ::testing::PrintToString(logs_.Lines());
  auto memory = EventsOf(server_, kMemoryAlarm).at(0);
  EXPECT_EQ(memory.status(), "triggered");
  EXPECT_EQ(memory.severity(), "warning");
  EXPECT_TRUE(memory.message().starts_with("High memory usage detected: ")) << memory.message();
  EXPECT_TRUE(memory.message().ends_with("% (threshold: 0.01%)")) << memory.message();
  auto disk = EventsOf(server_, kDiskAlarm).at(0);
  EXPECT_EQ(disk.status(), "triggered");
  // The root file system is always among the volumes.
  EXPECT_NE(disk.message().find("\nDrive /: "), std::string::npos) << disk.message();
  // The metric is sent as text. Parsed, it has to lie above the threshold of 0.01 that raised the
  // alarm.
  EXPECT_GT(std::stod(disk.metric_value()), 0.01);

  // Raised out of reach: each resolves once.
  server_.SetThresholds(Thresholds(0, 100, 100, 0));
  ASSERT_TRUE(Eventually([&] {
    return !EventsOf(server_, kMemoryAlarm, "resolved").empty() &&
           !EventsOf(server_, kDiskAlarm, "resolved").empty();
  })) << ::testing::PrintToString(logs_.Lines());
  // Four further cycles give an unwanted repeat time to arrive. Each alarm must stay at two
  // events, one triggered and one resolved.
  std::this_thread::sleep_for(4 * timings_.alarm_check_interval);
  monitor->Stop();
  EXPECT_EQ(EventsOf(server_, kMemoryAlarm).size(), 2u);
  EXPECT_EQ(EventsOf(server_, kDiskAlarm).size(), 2u);
  auto resolved = EventsOf(server_, kDiskAlarm, "resolved").at(0);
  EXPECT_EQ(resolved.metric_value(), "0.00");
  EXPECT_EQ(resolved.severity(), "info");
}

TEST_F(AlarmIntegrationTest, PostgresOutageIsReportedOnceEachWay) {
  server_.SetThresholds(Thresholds(0, 0, 0, 0));
  auto monitor = NewMonitor();
  monitor->Start();
  // Each cycle logs one line with this beginning, so the count serves as a cycle counter. Two
  // cycles against the running server must pass without a service alarm.
  ASSERT_TRUE(Eventually([&] { return logs_.Starting("Periyodik").size() >= 2; }));
  EXPECT_TRUE(EventsOf(server_, kPostgresServiceAlarm).empty());

  ASSERT_TRUE(cluster_->Stop().has_value());
  ASSERT_TRUE(Eventually([&] { return !EventsOf(server_, kPostgresServiceAlarm).empty(); }));
  // The outage has to last three more cycles after its first report, which shows that an unchanged
  // state is not sent again.
  const size_t cycles = logs_.Starting("Periyodik").size();
  ASSERT_TRUE(Eventually([&] { return logs_.Starting("Periyodik").size() >= cycles + 3; }));
  auto events = EventsOf(server_, kPostgresServiceAlarm);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status(), "triggered");
  EXPECT_EQ(events[0].metric_value(), "FAIL!");

  ASSERT_TRUE(cluster_->Restart().has_value());
  ASSERT_TRUE(Eventually([&] { return EventsOf(server_, kPostgresServiceAlarm).size() >= 2; }));
  // The same wait after recovery, so that a second "resolved" event would be seen before the total
  // is checked.
  const size_t later = logs_.Starting("Periyodik").size();
  ASSERT_TRUE(Eventually([&] { return logs_.Starting("Periyodik").size() >= later + 3; }));
  monitor->Stop();
  events = EventsOf(server_, kPostgresServiceAlarm);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status(), "resolved");
  EXPECT_EQ(events[1].metric_value(), "RUNNING");
}

TEST_F(AlarmIntegrationTest, SlowStatementIsReportedOnceWithItsDatabase) {
  ASSERT_TRUE(cluster_->Psql("CREATE DATABASE nw_alarm_slow").has_value());
  server_.SetThresholds(Thresholds(0, 0, 0, 700));
  auto monitor = NewMonitor();
  monitor->Start();
  // Long enough for any machine; cancelled once both cycles were seen.
  std::thread sleeper([&] { (void)cluster_->Psql("SELECT pg_sleep(60)", "nw_alarm_slow"); });
  // Kept in a variable instead of asserted: an ASSERT would return while the thread is still
  // joinable, and destroying a joinable std::thread terminates the process. The assertions follow
  // the join.
  const bool reported =
      Eventually([&] { return !EventsOf(server_, kPostgresSlowQueriesAlarm).empty(); });
  // A second cycle while the statement still runs sends nothing.
  const bool held_back =
      reported && Eventually([&] {
        return !logs_
                    .Starting(
                        "Slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek")
                    .empty();
      });
  // Repeated until at least one backend was signalled. The filter matches the exact statement
  // text, so the cancelling query does not count itself, and a failed Psql call is treated as "0"
  // and tried again.
  Eventually([&] {
    return cluster_
               ->Psql(
                   "SELECT count(pg_cancel_backend(pid)) FROM pg_stat_activity "
                   "WHERE query = 'SELECT pg_sleep(60)'")
               .value_or("0") != "0";
  });
  sleeper.join();
  monitor->Stop();
  ASSERT_TRUE(reported) << ::testing::PrintToString(logs_.Lines());
  EXPECT_TRUE(held_back);
  auto events = EventsOf(server_, kPostgresSlowQueriesAlarm);
  // Still a single event, although the statement went on through further cycles.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].database(), "nw_alarm_slow");
  EXPECT_EQ(events[0].severity(), "warning");
  EXPECT_TRUE(events[0].message().starts_with(
      "Found 1 slow queries exceeding 700ms threshold. Max duration: "))
      << events[0].message();
  EXPECT_NE(events[0].message().find(", DB=nw_alarm_slow, "), std::string::npos)
      << events[0].message();
  EXPECT_NE(events[0].message().find("Query=SELECT pg_sleep(60)"), std::string::npos)
      << events[0].message();
  // The metric is the duration in milliseconds, so it must exceed the threshold of 700.
  EXPECT_GT(std::stod(events[0].metric_value()), 700);
}

TEST_F(AlarmIntegrationTest, ReconnectionReplacesTheMonitor) {
  server_.SetThresholds(Thresholds(0, 0.01, 0, 0));
  // Only the fetches of the two monitors are counted below.
  timings_.alarm_threshold_refresh = 1h;
  platform::Env& env = platform::RealEnv();
  reporter::Reporter link(cfg_, env, timings_, MonitorParts());
  ASSERT_TRUE(link.Connect().has_value());
  ASSERT_TRUE(link.AgentRegistration("ok", "postgres").has_value());
  ASSERT_TRUE(Eventually([&] { return EventsOf(server_, kMemoryAlarm).size() == 1; }));
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);
  EXPECT_EQ(logs_.Starting("Alarm monitörü başlatıldı").size(), 1u);

  // Ending the stream from the server's side is what makes the link reconnect.
  server_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"));
  // The new monitor fetches its thresholds, starts with an empty cache (so the
  // lasting condition is reported again) and gets the new client.
  ASSERT_TRUE(Eventually([&] { return EventsOf(server_, kMemoryAlarm).size() == 2; }))
      << ::testing::PrintToString(logs_.Lines());
  // One request came from the first monitor. The reconnection adds two: the new monitor's own
  // fetch and the one that follows the change of client, which has its log line below.
  ASSERT_TRUE(Eventually([&] { return server_.ThresholdRequests().size() == 3; }));
  EXPECT_EQ(logs_.Starting("Alarm monitörü durduruldu").size(), 1u);
  EXPECT_EQ(logs_.Starting("Alarm monitörü başlatıldı").size(), 2u);
  EXPECT_TRUE(HasLine("AlarmMonitor client'ı güncellendi"));
  EXPECT_TRUE(HasLine("Bağlantı yenileme sonrası threshold'lar yeniden alınıyor..."));
  EXPECT_EQ(server_.Versions().size(), 2u);

  link.Disconnect();
  EXPECT_EQ(logs_.Starting("Alarm monitörü durduruldu").size(), 2u);
  // Exactly one monitor ran at a time: every stop line precedes the next start.
  std::vector<std::string> lifecycle;
  // Keeps just the start and stop lines in their logged order, so that two overlapping monitors
  // would show as two starts in a row.
  for (const auto& l : logs_.Lines()) {
    if (l == "Alarm monitörü başlatıldı" || l == "Alarm monitörü durduruldu")
      lifecycle.push_back(l);
  }
  EXPECT_EQ(lifecycle,
            (std::vector<std::string>{"Alarm monitörü başlatıldı", "Alarm monitörü durduruldu",
                                      "Alarm monitörü başlatıldı", "Alarm monitörü durduruldu"}));
  const size_t events = server_.Alarms().size();
  std::this_thread::sleep_for(3 * timings_.alarm_check_interval);
  EXPECT_EQ(server_.Alarms().size(), events) << "nothing runs after Disconnect";
}

// A database that takes the connection and then never answers: the slow
// query check waits on it, and Stop must still return.
TEST_F(AlarmIntegrationTest, StopEndsACheckTheServerNeverAnswers) {
  testing::SilentListener silent;
  ASSERT_TRUE(silent.valid());
  // Replaces the cluster's address from SetUp. This has to happen before NewMonitor builds the
  // checks from cfg_.
  cfg_.PostgreSQL.Host = "127.0.0.1";
  cfg_.PostgreSQL.Port = silent.port();

  server_.SetThresholds(Thresholds(0, 0, 0, 700));
  auto monitor = NewMonitor();
  monitor->Start();
  ASSERT_TRUE(
      Eventually([&] { return !logs_.Starting("Periyodik alarm kontrolü yapılıyor").empty(); }));
  // The port accepts, so the service check passes and the slow query check
  // is left waiting for the login's answer.
  std::this_thread::sleep_for(500ms);
  // Neither failure line may be present. If the slow query check had already given up, Stop would
  // have nothing to interrupt and the test would prove nothing.
  EXPECT_TRUE(logs_.Starting("PostgreSQL at").empty());
  EXPECT_TRUE(logs_.Starting("Uzun süren sorgular alınamadı").empty());

  const auto stopping = std::chrono::steady_clock::now();
  monitor->Stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  // Closed after the time was taken. Closing earlier could end the check's wait by itself and hide
  // a Stop that does not.
  silent.Close();
  EXPECT_LT(took, 5s);
}

// The server is down for the thresholds and the retry waits are long; a
// Disconnect during the registration's monitor start must not wait them out.
TEST_F(AlarmIntegrationTest, DisconnectCutsTheNewMonitorsThresholdFetchShort) {
  // A hundred failures outlast the five attempts of one fetch, so no attempt can succeed during
  // the test.
  server_.FailNext(devserver::UnaryCall::kThresholds, 100,
                   grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // One retry wait alone exceeds the five seconds allowed below, so passing means the wait was
  // interrupted.
  timings_.alarm_threshold_retry_step = 30s;
  platform::Env& env = platform::RealEnv();
  reporter::Reporter link(cfg_, env, timings_, MonitorParts());
  ASSERT_TRUE(link.Connect().has_value());
  // Registration blocks in the monitor's threshold fetch, so it runs on its own thread while this
  // one disconnects.
  std::thread registering([&] { (void)link.AgentRegistration("ok", "postgres"); });
  // Held in a variable until the thread is joined, for the same reason as in the slow statement
  // test.
  const bool waiting = Eventually(
      [&] { return !logs_.Starting("Threshold değerleri alınamadı (deneme 1/5)").empty(); });

  const auto start = std::chrono::steady_clock::now();
  link.Disconnect();
  // The join is part of the measured time: Disconnect returning early is not enough, the
  // registration must come back too.
  registering.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(waiting) << ::testing::PrintToString(logs_.Lines());
  EXPECT_LT(took, 5s);
  // The wait was cut and not followed by another attempt, and no monitor was started afterwards.
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);
  EXPECT_TRUE(logs_.Starting("Alarm monitörü başlatıldı").empty());
}

}  // namespace
}  // namespace nodewarden::engine::postgres
