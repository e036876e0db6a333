// The monitor with the engine's SQL Server checks as it runs: real gRPC to
// the development server, our TDS test server behind the real ODBC driver,
// the real clock with scaled timings. The wall clock the alarm records are
// dated by can be moved ahead, so that the repeat windows pass without
// waiting them out.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm_monitor.hpp"
#include "devserver/dev_server.hpp"
#include "engine/engine.hpp"
#include "engine/mssql/alarm_checks.hpp"
#include "host/host.hpp"
#include "platform/env_wrapper.hpp"
#include "reporter/link_test_support.hpp"
#include "support/monitor_timings.hpp"
#include "support/tds_test_server.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mssql {
namespace {

using namespace std::chrono_literals;
using nodewarden::testing::LogCapture;
using nodewarden::testing::TdsCell;
using nodewarden::testing::TdsColumn;
using nodewarden::testing::TdsReply;
using nodewarden::testing::TdsResultSet;
using nodewarden::testing::TdsServerError;
using nodewarden::testing::TdsTestServer;
using nodewarden::testing::TdsType;

// Upper limit handed to the waits below. On a timeout they return false, and the surrounding
// ASSERT then prints the captured log.
constexpr std::chrono::milliseconds kWait = 20s;
constexpr TdsType kText = TdsType::kNVarChar;
// Counted as the end of a cycle, so it has to match the monitor's log text exactly; otherwise
// Cycles() stays at 0 and MoreCycles runs into its timeout. The stop test relies on the line
// coming after the deadlock check.
constexpr const char* kCycleDone = "MSSQL alarm kontrolleri yapılıyor...";
// A banner of several lines. The outage test expects just the first one in the alarm message,
// including the space before the newline.
constexpr const char* kVersion =
    "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) \n\tOct  8 2022 05:58:25 \n\tCopyright";

// The real machine, with the HA state file in a scratch directory and a
// wall clock the test can move ahead.
class ShiftedClockEnv : public platform::EnvWrapper {
 public:
  explicit ShiftedClockEnv(std::string temp)
      : EnvWrapper(platform::RealEnv()), temp_(std::move(temp)) {}
  // The shift is added to the running real clock, so time keeps flowing after a jump and both
  // sources add up.
  std::chrono::system_clock::time_point Now() override {
    return target().Now() + std::chrono::seconds(shift_.load());
  }
  std::string TempDir() override { return temp_; }
  // Falls through to the real environment until a driver path is set, so the other tests load
  // whichever driver the machine is set up with.
  std::optional<std::string> GetEnv(const std::string& name) override {
    if (name == "NW_MSSQL_ODBC_DRIVER" && !driver_.empty()) return driver_;
    return target().GetEnv(name);
  }
  // Calls add up: advancing by 61 s and then 301 s leaves the clock 362 s ahead.
  void Advance(std::chrono::seconds by) { shift_ += by.count(); }
  // Writes a plain string without a lock, so call it before the monitor starts reading the
  // environment.
  void SetDriver(std::string path) { driver_ = std::move(path); }

 private:
  const std::string temp_;
  std::string driver_;
  // Seconds, and atomic because the test thread advances it while the monitor's checks may be
  // reading the time.
  std::atomic<int64_t> shift_{0};
};

Timings Scaled() {
  Timings t = testing::MonitorTimings(250ms);
  t.program_timeout = 5s;
  return t;
}

// Sets three fields and leaves the rest at their protobuf defaults.
wire::ThresholdSettings Thresholds(double cpu, int64_t slow_ms, int64_t blocking_ms) {
  wire::ThresholdSettings t;
  t.set_cpu_threshold(cpu);
  t.set_slow_query_threshold_ms(slow_ms);
  t.set_blocking_query_threshold_ms(blocking_ms);
  return t;
}

TdsResultSet Set(std::vector<TdsColumn> columns, std::vector<std::vector<TdsCell>> rows) {
  return TdsResultSet{std::move(columns), std::move(rows)};
}

TdsReply Rows(std::vector<TdsColumn> columns, std::vector<std::vector<TdsCell>> rows) {
  return TdsReply{.result_sets = {Set(std::move(columns), std::move(rows))}};
}

// Error 208 is what SQL Server answers when an object does not exist. The checks are expected to
// take it as a standalone server, not as an outage.
TdsReply NoGroups() {
  return TdsReply{.error = TdsServerError{
                      .number = 208, .text = "Invalid object name 'sys.availability_groups'."}};
}

// Columns named `names`, text unless their index is in `numbers`.
std::vector<TdsColumn> Columns(std::initializer_list<const char*> names,
                               std::initializer_list<int> numbers) {
  std::vector<TdsColumn> out;
  for (const char* n : names) out.push_back({n, kText});
  // The indexes are zero-based positions in `names` and are not range-checked. They must cover the
  // columns whose cells are int64_t, because cells and column types are matched by position.
  for (int i : numbers) out[static_cast<size_t>(i)].type = TdsType::kBigInt;
  return out;
}

// One waiting task per row, each `wait_ms` long.
TdsReply Blocking(std::vector<int64_t> waits_ms) {
  std::vector<std::vector<TdsCell>> rows;
  // Incremented before use, so waits of {30000, 12000} become sessions 61 and 62. The workload
  // test looks for SessionID=61 in the message.
  int64_t session = 60;
  for (int64_t wait : waits_ms) {
    rows.push_back({++session, wait, int64_t{51}, "KEY: 5:1", "app", "WEB01", "app.exe", "sales",
                    "SELECT * FROM Orders WITH (UPDLOCK)", int64_t{30}, "etl", "JOB1", "sqlcmd",
                    "sales", "UPDATE Orders SET a = 1"});
  }
  // With no waits this is still a valid result set, with columns but no rows, which stands for
  // nothing being blocked.
  return Rows(
      Columns({"blocked_session_id", "wait_duration_ms", "blocking_session_id",
               "resource_description", "blocked_login", "blocked_host", "blocked_program",
               "blocked_db", "blocked_statement", "blocked_request_seconds", "blocking_login",
               "blocking_host", "blocking_program", "blocking_db", "blocking_statement"},
              {0, 1, 2, 9}),
      std::move(rows));
}

// The other cells stay fixed whatever the percentage, and event_time is NULL, so the CPU check
// also has to cope with a sample that has no time.
TdsReply Cpu(int64_t percent) {
  return Rows({{"record_id", TdsType::kInt},
               {"cpu_utilization", TdsType::kInt},
               {"system_idle", TdsType::kInt},
               {"event_time", TdsType::kDateTime2}},
              {{int64_t{4711}, percent, int64_t{2}, nullptr}});
}

// One long request per entry of `elapsed_ms`.
TdsReply Slow(std::vector<int64_t> elapsed_ms) {
  std::vector<std::vector<TdsCell>> rows;
  for (int64_t ms : elapsed_ms) {
    // The same value fills execution_time_ms and total_elapsed_time. wait_type, wait_time and
    // batch_text are NULL, as they can be for a request that is running and not waiting.
    rows.push_back({int64_t{71}, "app", "reports", ms, "SELECT", "running", nullptr, nullptr,
                    "CXPACKET", "WEB01", "app.exe", "SELECT * FROM big", nullptr, int64_t{9000}, ms,
                    int64_t{10}, int64_t{0}, int64_t{123456}});
  }
  return Rows(Columns({"session_id", "login_name", "database_name", "execution_time_ms", "command",
                       "status", "wait_type", "wait_time", "last_wait_type", "host_name",
                       "program_name", "current_statement", "batch_text", "cpu_time",
                       "total_elapsed_time", "reads", "writes", "logical_reads"},
                      {0, 3, 7, 13, 14, 15, 16, 17}),
              std::move(rows));
}

TdsReply Deadlocks(int n) {
  std::vector<std::vector<TdsCell>> rows;
  for (int i = 0; i < n; ++i) {
    // The row index becomes the seconds of the timestamp, giving 10:12:00, 10:12:01 and so on.
    // That keeps the rows distinct and limits n to 60.
    rows.push_back(
        {std::string("<deadlock><victim-list/></deadlock>"),
         nodewarden::testing::TdsDateTime{2024, 5, 1, 10, 12, static_cast<unsigned>(i)}});
  }
  return Rows({{"DeadlockGraph", TdsType::kXml}, {"LocalTimeStamp", TdsType::kDateTime2}},
              std::move(rows));
}

// The replica row of this server in group AG_HR.
TdsReply Replica(const std::string& role, const std::string& sync_health = "HEALTHY") {
  // All states other than sync_health are healthy, so a health alarm in these tests can come from
  // that one column alone.
  return Rows(
      Columns({"ag_name", "replica_server_name", "role_desc", "operational_state_desc",
               "connected_state_desc", "synchronization_health_desc", "recovery_health_desc"},
              {}),
      {{"AG_HR", "SQL01", role, "ONLINE", "CONNECTED", sync_health, "ONLINE"}});
}

// Runs the whole chain: SetUp starts the development server and the database, the test scripts its
// answers, and StartMonitor then builds engine and monitor against both. Scripting before
// StartMonitor matters, because the first cycle records the state that later changes are compared
// with.
class SqlServerAlarmIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().has_value());
    cfg_.MSSQL.User = "sa";
    cfg_.MSSQL.Pass = "Secret-1";
    cfg_.MSSQL.Host = "127.0.0.1";
    // Port 0 leaves the choice to the system; StartDatabase reads the real port back into the
    // configuration.
    StartDatabase(0);
  }
  void TearDown() override {
    // The pointer is null if a test failed before StartMonitor. Tests that stop the monitor
    // themselves come through here too, so Stop has to accept a second call.
    if (monitor_) monitor_->Stop();
  }

  // A new test server, on `port` when not 0, answering `scripted_` as well.
  void StartDatabase(int port) {
    // The new server is constructed before the assignment destroys the old one. To reuse a port,
    // stop the old server first, as the outage test does, or both would want the same port at
    // once.
    db_ = std::make_unique<TdsTestServer>(TdsTestServer::Options{.port = port});
    cfg_.MSSQL.Port = std::to_string(db_->port());
    db_->On("SELECT @@VERSION", Rows({{"", kText}}, {{std::string(kVersion)}}));
    db_->OnMatch("name = 'tempdb'", Rows({{"", TdsType::kInt}}, {{int64_t{95}}}));
    // Replayed in the order they were scripted, so that where a pattern was scripted more than
    // once the restarted server ends up with the same answer as before.
    for (const auto& [pattern, reply] : scripted_) db_->OnMatch(pattern, reply);
  }
  // Answers batches matching `pattern` with `reply`, now and after a restart.
  void Script(const std::string& pattern, const TdsReply& reply) {
    // Kept here as well as in db_, since the registrations held by db_ are lost when StartDatabase
    // replaces it.
    scripted_.emplace_back(pattern, reply);
    db_->OnMatch(pattern, reply);
  }
  // This server as a replica of AG_HR in `role`, or in no group at all.
  void GroupRole(const std::string& role, const std::string& sync_health = "HEALTHY") {
    if (role.empty()) {
      Script(R"(SELECT TOP 1\s+ag\.name)", NoGroups());
      Script(R"(ar\.replica_server_name,)", NoGroups());
      return;
    }
    // Two different queries ask for the role: this short one feeds the service message, the other
    // returns the full replica row with its health columns. Both have to name the same role. They
    // are scripted one after the other, so a running cycle may see one new and one old answer;
    // tests therefore wait for events and not for a particular cycle.
    Script(R"(SELECT TOP 1\s+ag\.name)",
           Rows({{"ag_name", kText}, {"role_desc", kText}}, {{std::string("AG_HR"), role}}));
    Script(R"(ar\.replica_server_name,)", Replica(role, sync_health));
  }

  void StartMonitor(const wire::ThresholdSettings& thresholds) {
    // Set before the monitor starts, so that its first cycle can already work with these values.
    server_.SetThresholds(thresholds);
    context_ = std::make_unique<EngineContext>(EngineContext{cfg_, env_, host_, timings_});
    engine_ = NewEngine(Platform::kMssql, *context_);
    monitor_ = alarm::AlarmMonitor::NewAlarmMonitor(
        wire::AgentService::NewStub(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        "agent_itest", "mssql", engine_->AlarmChecks(), env_, *host_, timings_);
    monitor_->Start();
  }

  // MoreCycles adds n to this count at the moment of the call. With 4 cycles logged, MoreCycles(3)
  // waits for the 7th line, and the first of the three may belong to a cycle already under way.
  // Asking for 3 thus covers at least two cycles that began after the call.
  int Cycles() const { return logs_.Count(kCycleDone); }
  // Waits until `n` more cycles have ended.
  bool MoreCycles(int n) const { return logs_.WaitForLine(kCycleDone, Cycles() + n, kWait); }

  // Returns copies in the order the server holds them, so the result stays valid while further
  // alarms arrive.
  std::vector<wire::AlarmEvent> EventsOf(const std::string& key) const {
    std::vector<wire::AlarmEvent> out;
    for (const auto& e : server_.Alarms()) {
      if (e.alarm_id() == key) out.push_back(e);
    }
    return out;
  }
  // Satisfied by n or more events. Tests that need an exact number let further cycles pass and
  // count again.
  bool WaitForEvents(const std::string& key, size_t n) const {
    return server_.WaitFor([&] { return EventsOf(key).size() >= n; }, kWait);
  }
  // Looks for a literal substring, not a pattern, and sees the batches of the current db_ alone.
  bool SawBatch(const std::string& part) const {
    for (const auto& b : db_->Batches()) {
      if (b.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The declaration order matters. host_ is initialised from env_ and timings_, and env_ from
  // temp_, so those come first. Destruction runs backwards: monitor_ goes before the engine, its
  // context, the database and the servers it talks to.
  LogCapture logs_;
  devserver::DevServer server_;
  nodewarden::testing::TempDir temp_;
  ShiftedClockEnv env_{temp_.path()};
  Timings timings_ = Scaled();
  std::shared_ptr<host::Host> host_ = host::NewHost(env_, timings_);
  config::AgentConfig cfg_;
  std::vector<std::pair<std::string, TdsReply>> scripted_;
  std::unique_ptr<TdsTestServer> db_;
  std::unique_ptr<EngineContext> context_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<alarm::AlarmMonitor> monitor_;
};

TEST_F(SqlServerAlarmIntegrationTest, OutageIsReportedEveryMinuteAndResolvedOnce) {
  GroupRole("SECONDARY");
  StartMonitor(Thresholds(0, 0, 0));
  ASSERT_TRUE(MoreCycles(2)) << logs_.Dump();
  // Up: one record kept without sending, the role remembered on disk.
  EXPECT_TRUE(server_.Alarms().empty());
  // Two cycles but one log line: an unchanged running state is not recorded again.
  EXPECT_EQ(logs_.Count("MSSQL servis durumu kaydedildi"), 1);
  EXPECT_TRUE(logs_.Has("MSSQL AlwaysOn başlangıç durumu kaydedildi: SECONDARY"));
  // The file holds role and group separated by a bar. A missing file turns into an empty string
  // and fails the comparison instead of throwing.
  EXPECT_EQ(platform::RealEnv().ReadFile(temp_.path() + "/mssql_ha_state.txt").value_or(""),
            "SECONDARY|AG_HR");

  // Remembered so that the database can come back at the address the monitor was started with.
  const int port = db_->port();
  db_->Stop();
  ASSERT_TRUE(WaitForEvents(kServiceAlarm, 1)) << logs_.Dump();
  // Within the minute the outage is not sent again.
  ASSERT_TRUE(MoreCycles(3));
  auto events = EventsOf(kServiceAlarm);
  // An ASSERT, since the lines below index into the vector.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status(), "triggered");
  EXPECT_EQ(events[0].severity(), "critical");
  EXPECT_EQ(events[0].agent_id(), "agent_itest");
  EXPECT_EQ(events[0].metric_name(), kServiceAlarm);
  // The server can no longer be asked for its role, so the suffix comes from the remembered state.
  // Without one it would be FAIL!_STANDALONE, as in the driver test.
  EXPECT_EQ(events[0].metric_value(), "FAIL!_ALWAYSON");
  // Just the beginning and the end are compared, which leaves the error text between them open.
  EXPECT_TRUE(events[0].message().starts_with("SQL Server service is having issues: "))
      << events[0].message();
  EXPECT_TRUE(events[0].message().ends_with(" (Last known AlwaysOn state: SECONDARY)"))
      << events[0].message();
  EXPECT_TRUE(
      logs_.Has("[INFO] MSSQL servis kapalıyken son bilinen AlwaysOn durumu kullanılıyor: "
                "SECONDARY"));

  // A minute later, still down: sent again.
  env_.Advance(61s);
  // 61 s is just past the one-minute window, so the next failing cycle reports again.
  ASSERT_TRUE(WaitForEvents(kServiceAlarm, 2)) << logs_.Dump();
  EXPECT_EQ(EventsOf(kServiceAlarm)[1].status(), "triggered");
  // A repeat is an event of its own with a new id, not the first one sent again.
  EXPECT_NE(EventsOf(kServiceAlarm)[1].id(), events[0].id());

  // The scripted group answers are replayed too, so the server returns as SECONDARY. Any other
  // role would add a failover alarm and break the total of three below.
  StartDatabase(port);
  ASSERT_TRUE(WaitForEvents(kServiceAlarm, 3)) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  events = EventsOf(kServiceAlarm);
  // Two triggered and one resolved. The extra cycles before this would have shown a second
  // resolve.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].status(), "resolved");
  EXPECT_EQ(events[2].severity(), "info");
  EXPECT_EQ(events[2].metric_value(), "RUNNING");
  // Built from the scripted answers: the first line of kVersion with its trailing space, 95 from
  // the tempdb query, and role and group from the AG_HR row.
  EXPECT_EQ(events[2].message(),
            "SQL Server is running. Version: Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) "
            ", Uptime: 95 minutes, AlwaysOn: SECONDARY in AG_HR");
  // The same role as before the outage: no failover.
  EXPECT_EQ(server_.Alarms().size(), 3u);
}

TEST_F(SqlServerAlarmIntegrationTest, FailoverOnceAndGroupHealthEveryFiveMinutes) {
  GroupRole("SECONDARY");
  StartMonitor(Thresholds(0, 0, 0));
  // The SECONDARY role has to be on record before the switch. Otherwise PRIMARY would count as the
  // starting state and there would be no failover to report.
  ASSERT_TRUE(MoreCycles(2)) << logs_.Dump();
  EXPECT_TRUE(server_.Alarms().empty());

  GroupRole("PRIMARY");
  // Reported once, resolved at the next cycle since the replica is healthy.
  ASSERT_TRUE(WaitForEvents(kFailoverAlarm, 2)) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  auto failover = EventsOf(kFailoverAlarm);
  ASSERT_EQ(failover.size(), 2u);
  EXPECT_EQ(failover[0].status(), "triggered");
  EXPECT_EQ(failover[0].severity(), "critical");
  EXPECT_EQ(failover[0].metric_value(), "PRIMARY");
  EXPECT_EQ(failover[0].message(),
            "SQL Server failover detected! Previous state: SECONDARY, New state: PRIMARY, Group: "
            "AG_HR, Operational: ONLINE, Connected: CONNECTED");
  EXPECT_EQ(failover[1].status(), "resolved");
  EXPECT_EQ(failover[1].message(),
            "SQL Server failover has completed. Current state: PRIMARY, Group: AG_HR, All health "
            "metrics normal");

  // The role stays PRIMARY and just the sync health changes, so this must raise the health alarm
  // without a new failover; the count of 2 at the end checks that.
  GroupRole("PRIMARY", "NOT_HEALTHY");
  ASSERT_TRUE(WaitForEvents(kAgHealthAlarm, 1)) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  ASSERT_EQ(EventsOf(kAgHealthAlarm).size(), 1u);
  // One second past the five-minute window of the health alarm.
  env_.Advance(301s);
  ASSERT_TRUE(WaitForEvents(kAgHealthAlarm, 2)) << logs_.Dump();
  // The clock is not moved here: a recovery is sent at once and does not wait for the repeat
  // window.
  GroupRole("PRIMARY");
  ASSERT_TRUE(WaitForEvents(kAgHealthAlarm, 3)) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  const auto health = EventsOf(kAgHealthAlarm);
  ASSERT_EQ(health.size(), 3u);
  // The repeat carries the same content as the first report.
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(health[i].status(), "triggered");
    EXPECT_EQ(health[i].metric_value(), "WARNING");
    EXPECT_EQ(health[i].message(),
              "SQL Server AlwaysOn health issues detected! Role: PRIMARY, Group: AG_HR, "
              "Operational: ONLINE, Connected: CONNECTED, Sync Health: NOT_HEALTHY");
  }
  EXPECT_EQ(health[2].status(), "resolved");
  EXPECT_EQ(health[2].metric_value(), "HEALTHY");
  EXPECT_EQ(EventsOf(kFailoverAlarm).size(), 2u);
  EXPECT_TRUE(EventsOf(kServiceAlarm).empty());
}

TEST_F(SqlServerAlarmIntegrationTest, WorkloadAlarmsFollowTheirRepeatRules) {
  GroupRole("");
  // The test server returns these rows whatever the WHERE clause says, so the values are picked to
  // lie above the thresholds given to StartMonitor: 30000 and 12000 over 10000 ms, 93 over 80
  // percent, 42500 over 5000 ms.
  Script("WITH BlockingTree AS", Blocking({30000, 12000}));
  Script("SELECT TOP 15 CAST", Cpu(93));
  Script("AS execution_time_ms", Slow({42500}));
  Script("xml_deadlock_report", Deadlocks(2));
  StartMonitor(Thresholds(80, 5000, 10000));

  ASSERT_TRUE(server_.WaitFor([&] { return server_.Alarms().size() >= 4; }, kWait)) << logs_.Dump();
  // In the monitor's order, with the server's thresholds in the queries.
  std::vector<std::string> order;
  for (const auto& e : server_.Alarms()) order.push_back(e.alarm_id());
  // Compares the whole list, so an extra alarm fails here as well as a wrong order.
  EXPECT_EQ(order, (std::vector<std::string>{kBlockingAlarm, kCpuAlarm, kSlowQueriesAlarm,
                                             kDeadlocksAlarm}));
  // As the server does no filtering, the query text is the proof that the thresholds arrive. The
  // bounds differ: a wait of exactly 10000 ms counts as blocking, while a request of exactly 5000
  // ms is not yet slow.
  EXPECT_TRUE(SawBatch("AND w.wait_duration_ms >= 10000"));
  EXPECT_TRUE(SawBatch("DATEDIFF(millisecond, r.start_time, GETDATE()) > 5000"));
  // The same findings later send nothing.
  ASSERT_TRUE(MoreCycles(3));
  EXPECT_EQ(server_.Alarms().size(), 4u);
  EXPECT_TRUE(
      logs_.Has("MSSQL slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek"));
  EXPECT_TRUE(logs_.Has("[DEBUG] MSSQL sunucusu CPU kullanımı: 93.00% (Ring buffer)"));

  // Fewer blocked sessions and one more deadlock are news; CPU and the long
  // requests are over.
  Script("WITH BlockingTree AS", Blocking({15000}));
  Script("SELECT TOP 15 CAST", Cpu(40));
  Script("AS execution_time_ms", Slow({}));
  Script("xml_deadlock_report", Deadlocks(3));
  // Waits for each alarm by its key. The four answers were changed one by one while the monitor
  // was running, so the alarms may be spread over two cycles.
  ASSERT_TRUE(server_.WaitFor(
      [&] {
        return EventsOf(kBlockingAlarm).size() >= 2 && EventsOf(kCpuAlarm).size() >= 2 &&
               EventsOf(kSlowQueriesAlarm).size() >= 2 && EventsOf(kDeadlocksAlarm).size() >= 2;
      },
      kWait))
      << logs_.Dump();

  // Nothing blocked, no deadlock in the last hour: the blocking alarm
  // resolves, the deadlock alarm never does.
  Script("WITH BlockingTree AS", Blocking({}));
  Script("xml_deadlock_report", Deadlocks(0));
  ASSERT_TRUE(WaitForEvents(kBlockingAlarm, 3)) << logs_.Dump();
  ASSERT_TRUE(MoreCycles(3));
  // Stopped before the results are read, so that the lists and counts below are taken from a
  // finished run.
  monitor_->Stop();

  const auto blocking = EventsOf(kBlockingAlarm);
  ASSERT_EQ(blocking.size(), 3u);
  EXPECT_EQ(blocking[0].metric_value(), "2");
  EXPECT_EQ(blocking[0].database(), "sales");
  // The maximum is the 30000 ms wait shown in seconds, and the first row listed is session 61.
  EXPECT_TRUE(blocking[0].message().starts_with(
      "Found 2 blocking queries in SQL Server exceeding 10000ms threshold. Max wait time: 30.00 "
      "seconds\nBlocked: SessionID=61, "))
      << blocking[0].message();
  EXPECT_EQ(blocking[1].status(), "triggered");
  // One session at 15000 ms is still over the threshold; the changed count, down from 2, is what
  // makes it worth sending again.
  EXPECT_EQ(blocking[1].metric_value(), "1");
  EXPECT_EQ(blocking[2].status(), "resolved");
  EXPECT_EQ(blocking[2].message(), "All blocking queries in SQL Server have been resolved");

  const auto cpu = EventsOf(kCpuAlarm);
  ASSERT_EQ(cpu.size(), 2u);
  EXPECT_EQ(cpu[0].message(), "High SQL Server CPU usage detected: 93.00% (threshold: 80.00%)");
  EXPECT_EQ(cpu[1].status(), "resolved");
  // The resolved event carries the new reading, not the one that raised the alarm.
  EXPECT_EQ(cpu[1].metric_value(), "40.00");

  const auto slow = EventsOf(kSlowQueriesAlarm);
  ASSERT_EQ(slow.size(), 2u);
  // 42500 ms shown in seconds.
  EXPECT_EQ(slow[0].metric_value(), "42.50");
  EXPECT_EQ(slow[0].database(), "reports");
  EXPECT_EQ(slow[1].status(), "resolved");
  EXPECT_EQ(slow[1].metric_value(), "0");

  const auto deadlocks = EventsOf(kDeadlocksAlarm);
  // The count went from 2 to 3 and then to 0, and the drop to 0 sent nothing.
  ASSERT_EQ(deadlocks.size(), 2u);
  EXPECT_EQ(deadlocks[0].severity(), "critical");
  EXPECT_EQ(deadlocks[0].metric_value(), "2");
  EXPECT_EQ(deadlocks[1].metric_value(), "3");
  EXPECT_TRUE(
      deadlocks[1].message().starts_with("Found 3 deadlocks in SQL Server in the last hour."))
      << deadlocks[1].message();
}

// The checks load the driver the agent is told to use, as the probe does.
TEST_F(SqlServerAlarmIntegrationTest, ChecksUseTheConfiguredDriver) {
  GroupRole("");
  // Set before StartMonitor, since SetDriver is not synchronised. The path lies in the scratch
  // directory, where no such file exists, so loading the driver has to fail.
  env_.SetDriver(temp_.path() + "/no-such-driver.so");
  StartMonitor(Thresholds(0, 0, 0));
  ASSERT_TRUE(WaitForEvents(kServiceAlarm, 1)) << logs_.Dump();
  const auto event = EventsOf(kServiceAlarm).at(0);
  // No role was ever learned, so the outage is reported as that of a standalone server.
  EXPECT_EQ(event.metric_value(), "FAIL!_STANDALONE");
  EXPECT_NE(event.message().find("no-such-driver.so"), std::string::npos) << event.message();
  // The database is up and reachable, so an empty login list shows that the checks did not fall
  // back to another driver.
  EXPECT_TRUE(db_->Logins().empty());
}

// A statement the server never answers holds the check; Stop must not wait
// for it.
TEST_F(SqlServerAlarmIntegrationTest, StopCancelsACheckTheServerNeverAnswers) {
  GroupRole("");
  // Takes the batch and leaves it unanswered, which keeps the deadlock check inside the driver
  // call.
  Script("xml_deadlock_report", TdsReply{.stall = true});
  StartMonitor(Thresholds(0, 0, 0));
  ASSERT_TRUE(logs_.WaitForLine("MSSQL deadlock kontrolü başlıyor...", 1, kWait)) << logs_.Dump();
  // The log line announces the check, not the statement. The pause gives the statement time to
  // reach the server, so that Stop meets a call in progress.
  std::this_thread::sleep_for(300ms);
  // No cycle has ended, which confirms that the check is still being held.
  EXPECT_EQ(Cycles(), 0);

  // Runs on its own thread so that the test can time it and step in if it hangs.
  auto stopped = std::async(std::launch::async, [&] { monitor_->Stop(); });
  const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
  // Closing the server frees a stop that waits, so the test fails instead of
  // hanging.
  if (!prompt) db_->Stop();
  // Waits for the stopping thread before the log is read and before TearDown calls Stop again.
  stopped.wait();
  EXPECT_TRUE(prompt) << "stopping waited for the stalled statement";
  // The error text tells a cancelled statement from one that merely ran into a timeout.
  EXPECT_TRUE(logs_.Has("[ERROR] MSSQL deadlock sorgusu çalıştırılamadı: Operation was cancelled"))
      << logs_.Dump();
}

}  // namespace
}  // namespace nodewarden::engine::mssql
