/*
 * Drives an AlarmMonitor against a fake Env and an in-process gRPC development server, then judges
 * it by three records: the sleeps the Env was asked for, the log lines, and the requests the
 * server received. Most tests queue failures or answers on the server, build a monitor, and run
 * one of its loops for a stretch of fake time. Building a monitor already fetches thresholds, so
 * failures meant for that fetch are queued before it and failures meant for later calls after it.
 * The sleep list keeps growing during a test, so tests note its size first and compare just the
 * part after it. Work that goes on beside the caller is awaited with Eventually.
 */
#include "alarm/alarm_monitor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "alarm/alarm_text.hpp"
#include "alarm/host_checks.hpp"
#include "alarm/monitor_fixture.hpp"
#include "common/time_text.hpp"
#include "common/wire.hpp"

namespace nodewarden::alarm {
namespace {

using devserver::UnaryCall;

// Converts to nanoseconds because the Env's sleep list holds that type, so the two vectors compare
// directly.
std::vector<std::chrono::nanoseconds> Seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::nanoseconds> out;
  for (int v : values) out.push_back(std::chrono::seconds(v));
  return out;
}

// Adds two check lists to the monitor fixture, one that observes thresholds and one that sends,
// plus a filter for the sleep list.
class AlarmMonitorTest : public MonitorTest {
 protected:
  // A check list that keeps, at each cycle, the thresholds the checks see.
  Checks Watching(std::vector<std::shared_ptr<const ThresholdSettings>>& seen) {
    // The lambda keeps a reference to `seen`, so the vector has to outlive the monitor; the tests
    // declare it first. A null pointer is recorded as well, which is how a cycle without
    // thresholds shows up.
    return ChecksOf({[&seen](CheckContext& ctx) { seen.push_back(ctx.thresholds()); }});
  }
  // A check list that sends one CPU event at each cycle.
  Checks Sending() {
    // Each cycle builds a new event. The first text is logged on delivery with the event's ID, the
    // second on failure with the error, so tests tell the two outcomes apart by the start of the
    // line.
    return ChecksOf({[](CheckContext& ctx) {
      ctx.SendAndRecord(ctx.NewEvent(kCPUAlarm, kTriggered, "90.00", "m", kWarning),
                        "sent (ID: {})", "not sent: {}");
    }});
  }
  // The fake sleeps from index `from` on, other than those of `except`.
  std::vector<std::chrono::nanoseconds> SleepsFrom(size_t from, Duration except) const {
    // Filters by value, not by origin: every sleep as long as `except` is dropped. With sleeps
    // {30s, 2s, x, 4s}, `from` 1 and `except` x, the result is {2s, 4s}. A `from` past the end
    // gives an empty list.
    auto sleeps = env_.Sleeps();
    std::vector<std::chrono::nanoseconds> out;
    for (size_t i = from; i < sleeps.size(); ++i) {
      if (sleeps[i] != except) out.push_back(sleeps[i]);
    }
    return out;
  }
};

TEST_F(AlarmMonitorTest, NewAlarmMonitorFetchesThresholdsBeforeItReturns) {
  std::vector<std::shared_ptr<const ThresholdSettings>> seen;
  auto monitor = NewMonitor(Watching(seen));
  // Read without any waiting: the request must have reached the server by the time the monitor is
  // built.
  auto requests = server_.ThresholdRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].agent_id(), "agent_testhost");
  EXPECT_TRUE(HasLine(
      "Threshold değerleri güncellendi: CPU=80.00%, Memory=70.00%, Disk=90.00%, SlowQuery=5000ms, "
      "Connection=100, ReplicationLag=30, BlockingQuery=2000ms"));
  RunOneCycle(*monitor);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->slow_query_threshold_ms(), 5000);
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u)
      << "the first cycle uses the fetched thresholds";
}

TEST_F(AlarmMonitorTest, ThresholdFetchRetriesConnectionErrorsOnly) {
  struct Case {
    std::string name;
    int failures;
    grpc::Status error;
    std::vector<std::chrono::nanoseconds> want_waits;
    std::vector<std::string> want_lines;
    bool want_thresholds;
  };
  const grpc::Status refused(grpc::StatusCode::UNAVAILABLE, "connection refused");
  const std::string refused_text = "rpc error: code = UNAVAILABLE desc = connection refused";
  // Waits grow by 2 s per attempt, so five connection failures wait 2 + 4 + 6 + 8 s, with no wait
  // after the fifth. The last failure has its own wording, "son deneme", which also appears at
  // attempt 1 when the error is not retried.
  const std::vector<Case> cases = {
      {"connection errors to the end",
       5,
       refused,
       Seconds({2, 4, 6, 8}),
       {"Threshold değerleri alınamadı (deneme 1/5): " + refused_text +
            ". 2s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 2/5): " + refused_text +
            ". 4s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 3/5): " + refused_text +
            ". 6s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 4/5): " + refused_text +
            ". 8s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (son deneme 5/5): " + refused_text},
       false},
      {"recovers at attempt 3",
       2,
       refused,
       Seconds({2, 4}),
       {"Threshold değerleri alınamadı (deneme 1/5): " + refused_text +
            ". 2s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 2/5): " + refused_text +
            ". 4s sonra tekrar denenecek..."},
       true},
      {"not a connection error: once",
       1,
       grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       {},
       {"Threshold değerleri alınamadı (son deneme 1/5): rpc error: code = INTERNAL desc = boom"},
       false},
      // The status code decides, never the words of the text.
      {"connection words under another code",
       1,
       grpc::Status(grpc::StatusCode::INTERNAL, "transport is closing"),
       {},
       {"Threshold değerleri alınamadı (son deneme 1/5): rpc error: code = INTERNAL desc = "
        "transport is closing"},
       false},
      {"a deadline is retried",
       1,
       grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       Seconds({2}),
       {"Threshold değerleri alınamadı (deneme 1/5): rpc error: code = DEADLINE_EXCEEDED desc = "
        "Deadline Exceeded. "
        "2s sonra tekrar denenecek..."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each count equals the failing attempts its case will make, so no queued failure is left over
    // for the next case.
    server_.FailNext(UnaryCall::kThresholds, c.failures, c.error);
    logs_.Clear();
    // All cases share one Env. Its sleeps so far are counted here so that the comparison below
    // sees this monitor's waits alone.
    const size_t sleeps_before = env_.Sleeps().size();
    std::vector<std::shared_ptr<const ThresholdSettings>> seen;
    auto monitor = NewMonitor(Watching(seen));
    auto sleeps = env_.Sleeps();
    EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), c.want_waits);
    EXPECT_EQ(LinesStarting("Threshold değerleri alınamadı"), c.want_lines);
    // The cycle shows what the checks get after the fetch: null once the attempts have failed,
    // settings if a later attempt succeeded.
    RunOneCycle(*monitor);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0] != nullptr, c.want_thresholds);
  }
}

TEST_F(AlarmMonitorTest, FailedRefreshKeepsThePreviousThresholds) {
  std::vector<std::shared_ptr<const ThresholdSettings>> seen;
  auto monitor = NewMonitor(Watching(seen));
  // Set after the monitor has fetched its first thresholds, so CPU 80 marks the old set and CPU 10
  // the refreshed one.
  server_.SetThresholds(Thresholds(10, 10, 10, 10));
  // The refresh at 300 s fails; the one at 600 s succeeds. Each goes before
  // the cycle due at the same time.
  server_.FailNext(UnaryCall::kThresholds, 1,
                   grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  // Cycles fall at 30, 60, ... 600 s, which makes 20; the extra second lets the one at 600 s run.
  // PERMISSION_DENIED is not retried; a connection error would be tried again 2 s later and bring
  // the new values in too early.
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 601s);
  ASSERT_EQ(seen.size(), 20u);
  // Cycles 1 to 19 run from 30 s to 570 s. Cycle 10, at 300 s, comes right after the failed
  // refresh and must still see 80.
  for (size_t i = 0; i < 19; ++i) {
    ASSERT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i]->cpu_threshold(), 80) << "cycle " << i + 1;
  }
  ASSERT_NE(seen[19], nullptr);
  EXPECT_EQ(seen[19]->cpu_threshold(), 10);
  // One fetch at construction, the failed one at 300 s and the good one at 600 s.
  EXPECT_EQ(server_.ThresholdRequests().size(), 3u);
}

TEST_F(AlarmMonitorTest, AbsentThresholdsReachTheChecksAsNone) {
  struct Case {
    std::string name;
    std::optional<wire::ThresholdSettings> settings;
    bool answer_without;
    bool want_none;
  };
  // Null and all-zero settings must stay distinct: without settings the checks get a null pointer,
  // while zeros arrive as an object whose fields can be read.
  const std::vector<Case> cases = {
      {"fetch failed", std::nullopt, false, true},
      {"answer without settings", std::nullopt, true, true},
      // Zeros are settings; each check reads a zero as switched off.
      {"all zero", Thresholds(0, 0, 0, 0, 0, 0, 0), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetThresholds(c.settings);
    server_.SetAnswerWithoutThresholds(c.answer_without);
    std::vector<std::shared_ptr<const ThresholdSettings>> seen;
    auto monitor = NewMonitor(Watching(seen));
    RunOneCycle(*monitor);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0] == nullptr, c.want_none);
    if (seen[0]) EXPECT_EQ(seen[0]->cpu_threshold(), 0);
  }
  // An answer without settings is logged with zeros.
  server_.SetThresholds(std::nullopt);
  // The same state as the second case above, but now the log line is examined: the answer counts
  // as an update in the log even though the checks receive null.
  server_.SetAnswerWithoutThresholds(true);
  logs_.Clear();
  auto monitor = NewMonitor();
  EXPECT_TRUE(HasLine(
      "Threshold değerleri güncellendi: CPU=0.00%, Memory=0.00%, Disk=0.00%, SlowQuery=0ms, "
      "Connection=0, ReplicationLag=0, BlockingQuery=0ms"));
}

TEST_F(AlarmMonitorTest, ReportAlarmWaitsLongerAfterConnectionErrors) {
  auto monitor = NewMonitor(Sending());
  server_.FailNextAlarmReports(5);  // UNAVAILABLE
  logs_.Clear();
  // Taken after construction, so the slice starts with the wait for the first cycle.
  const size_t sleeps_before = env_.Sleeps().size();
  RunOneCycle(*monitor);
  const std::string cause = "rpc error: code = UNAVAILABLE desc = alarm report refused";
  // The check sees a single failure that carries the last attempt's error; the earlier attempts
  // appear in the monitor's own log lines only.
  EXPECT_EQ(LinesStarting("not sent: "),
            (std::vector<std::string>{"not sent: alarm gönderilemedi (deneme 5/5): " + cause}));
  // The client refresh can finish after the cycle has returned, so the test waits for both
  // completion lines before it reads the sleeps.
  ASSERT_TRUE(Eventually(
      [&] { return LinesStarting("gRPC client yenileme işlemi tamamlandı").size() == 2; }));

  // The cycle's own wait, then the retry waits.
  auto waits = SleepsFrom(sleeps_before, timings_.alarm_refresh_note_delay);
  // After the 30 s cycle wait the delay doubles, 2, 4, 8, 16 s, unlike the threshold fetch, which
  // adds 2 s each time. Five attempts have four waits between them.
  EXPECT_EQ(waits, Seconds({30, 2, 4, 8, 16}));

  // The refresh lines follow attempts 1 and 3 only.
  EXPECT_EQ(LinesAmong({"Alarm gönderimi başarısız", "Bağlantı hatası", "Yeniden deneme için"}),
            (std::vector<std::string>{
                "Alarm gönderimi başarısız (deneme 1/5): " + cause + ". Yeniden deneniyor...",
                "Bağlantı hatası nedeniyle gRPC client yenileniyor...",
                "Yeniden deneme için 2s bekleniyor...",
                "Alarm gönderimi başarısız (deneme 2/5): " + cause + ". Yeniden deneniyor...",
                "Yeniden deneme için 4s bekleniyor...",
                "Alarm gönderimi başarısız (deneme 3/5): " + cause + ". Yeniden deneniyor...",
                "Bağlantı hatası nedeniyle gRPC client yenileniyor...",
                "Yeniden deneme için 8s bekleniyor...",
                "Alarm gönderimi başarısız (deneme 4/5): " + cause + ". Yeniden deneniyor...",
                "Yeniden deneme için 16s bekleniyor...",
            }));

  // Five calls of the same one event.
  auto reports = server_.AlarmReports();
  ASSERT_EQ(reports.size(), 5u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.request.agent_id(), "agent_testhost");
    ASSERT_EQ(r.request.events_size(), 1);
    // The event is built once and sent again unchanged, so its ID must be the same in all five
    // requests.
    EXPECT_EQ(r.request.events(0).id(), reports[0].request.events(0).id());
    EXPECT_EQ(r.request.events(0).alarm_id(), "system_cpu_usage");
  }
}

TEST_F(AlarmMonitorTest, ReportAlarmWaitsTwoSecondsAfterOtherErrors) {
  struct Case {
    std::string name;
    int failures;
    grpc::StatusCode code;
    std::string text;
    std::vector<std::chrono::nanoseconds> want_waits;
    size_t want_refresh_lines;
  };
  // Other errors wait a flat 2 s, so five failures give four equal waits. A deadline also waits 2
  // s, as that is the first step of the doubling series; its client refresh line is what sets it
  // apart.
  const std::vector<Case> cases = {
      {"other errors, then success", 2, grpc::StatusCode::INTERNAL, "boom", Seconds({2, 2}), 0},
      {"other errors to the end", 5, grpc::StatusCode::INVALID_ARGUMENT, "bad event",
       Seconds({2, 2, 2, 2}), 0},
      // The status code decides, never the words of the text.
      {"closing words under another code", 1, grpc::StatusCode::INTERNAL, "transport is closing",
       Seconds({2}), 0},
      {"a deadline is a connection error", 1, grpc::StatusCode::DEADLINE_EXCEEDED,
       "Deadline Exceeded", Seconds({2}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = NewMonitor(Sending());
    server_.FailNextAlarmReports(c.failures, c.code, c.text);
    logs_.Clear();
    const size_t sleeps_before = env_.Sleeps().size();
    RunOneCycle(*monitor);
    // Where no refresh is wanted, the condition holds at once and the wait costs nothing.
    ASSERT_TRUE(Eventually([&] {
      return LinesStarting("gRPC client yenileme işlemi tamamlandı").size() == c.want_refresh_lines;
    }));
    auto waits = SleepsFrom(sleeps_before, timings_.alarm_refresh_note_delay);
    // Must come before the next comparison, since `begin() + 1` on an empty vector is undefined.
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(std::vector(waits.begin() + 1, waits.end()), c.want_waits)
        << "after the cycle's own wait";
    EXPECT_EQ(LinesStarting("Bağlantı hatası nedeniyle gRPC client yenileniyor...").size(),
              c.want_refresh_lines);
    // There are five attempts, so up to four failures still end in delivery, at attempt `failures
    // + 1`: two failures are logged as "deneme 3/5".
    const bool delivered = c.failures < 5;
    EXPECT_EQ(LinesStarting("sent (ID: ").size(), delivered ? 1u : 0u);
    EXPECT_EQ(LinesStarting("not sent: ").size(), delivered ? 0u : 1u);
    if (delivered) {
      EXPECT_TRUE(
          HasLine(fmt::format("Alarm raporu gönderildi, yanıt: ok (deneme {}/5)", c.failures + 1)));
    }
  }
}

TEST_F(AlarmMonitorTest, ChecksRunInTheirOrderAtEveryCycle) {
  std::vector<std::string> runs;
  auto monitor = NewMonitor(ChecksOf({
      [&](CheckContext&) { runs.push_back("first"); },
      [&](CheckContext&) { runs.push_back("second"); },
      [&](CheckContext&) { runs.push_back("third"); },
  }));
  // 61 s holds the cycles at 30 s and 60 s, hence two full rounds of the three checks.
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 61s);
  EXPECT_EQ(runs,
            (std::vector<std::string>{"first", "second", "third", "first", "second", "third"}));
}

TEST_F(AlarmMonitorTest, PlatformWithoutChecksIsLoggedAtEveryCycle) {
  struct Case {
    std::string name;
    std::optional<Checks> checks;
    size_t want_lines;
  };
  std::vector<Case> cases;
  cases.push_back({"no engine for the platform", std::nullopt, 2});
  // A known engine that has no checks yet: the cycles pass quietly.
  cases.push_back({"an engine without checks", Checks{}, 0});
  // Not const, because each case's checks are moved into its monitor.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = NewMonitor(std::move(c.checks), "oracle");
    logs_.Clear();
    // Cleared after construction, so the empty call list below speaks for the two cycles alone.
    env_.ClearCalls();
    RunFor(*monitor, &AlarmMonitor::monitorLoop, 61s);
    EXPECT_EQ(LinesStarting("Periyodik alarm kontrolü yapılıyor").size(), 2u);
    EXPECT_EQ(LinesStarting("Bilinmeyen platform: oracle").size(), c.want_lines);
    EXPECT_TRUE(env_.Calls().empty());
    EXPECT_TRUE(Sent().empty());
  }
}

// The host checks through the whole monitor: measured on a POSIX host by
// reading /proc and the file systems through the Env, sent over gRPC.
TEST_F(AlarmMonitorTest, HostChecksReachTheServer) {
  constexpr uint64_t kGiB = 1073741824;
  // The figures put each measure over its threshold. CPU goes from 10000 to 10100 ticks with 10 of
  // the 100 idle, so 90% against 80. Memory has 4000000 of 16000000 kB available, so 75% used
  // against 70. The disk has 5 of 100 GiB left, so 95% against 90.
  env_.SetFileContent("/proc/stat", "cpu  1000 0 1000 8000 0 0 0 0 0 0\n");
  // 100 ticks after the first reading: 85 user, 5 system, 10 idle.
  env_.SetSleepHook([&](std::chrono::nanoseconds d) {
    // The second reading is swapped in during the sample sleep, between the two reads of
    // /proc/stat. Other sleeps, such as the cycle wait, leave the file alone; otherwise both
    // readings could be equal.
    if (d == timings_.host_cpu_sample)
      env_.SetFileContent("/proc/stat", "cpu  1085 0 1005 8010 0 0 0 0 0 0\n");
  });
  env_.SetFileContent("/proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 4000000 kB\n");
  env_.SetFileContent("/proc/self/mountinfo",
                      "31 27 8:17 / /data rw,relatime - xfs /dev/sdb1 rw\n");
  env_.SetFileSystemStats("/data", platform::FileSystemSpace{100 * kGiB, 5 * kGiB, 5 * kGiB});
  env_.SetKernel(platform::KernelIdentity{"Linux", "6.1.0-18-amd64"});
  // The three checks share this host, and the monitors get a raw pointer to it. It is declared
  // before them so that it outlives them.
  std::shared_ptr<host::Host> posix = host::NewPosixHost(env_, timings_);
  Checks checks;
  checks.push_back(std::make_unique<CpuCheck>(posix));
  checks.push_back(std::make_unique<MemoryCheck>(posix));
  checks.push_back(std::make_unique<DiskCheck>(posix));
  auto monitor = NewMonitor(std::move(checks), "test", posix.get());
  RunOneCycle(*monitor);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(logs_.Lines());
  EXPECT_EQ(sent[0].alarm_id(), "system_cpu_usage");
  EXPECT_EQ(sent[0].agent_id(), "agent_testhost");
  EXPECT_EQ(sent[1].alarm_id(), "system_memory_usage");
  EXPECT_EQ(sent[2].alarm_id(), "system_disk_usage");
  // The logged ID must be that of the event the server received, so a log line can be matched to
  // its alarm.
  EXPECT_TRUE(HasLine("Disk usage alarmı gönderildi (ID: " + sent[2].id() + ")"));

  // The version record names the POSIX host's kernel.
  auto version = NewMonitor(Checks{}, "test", posix.get());
  // The first report goes out at once and the run ends in the hourly wait, so exactly one version
  // arrives.
  RunFor(*version, &AlarmMonitor::reportAgentVersion, 3600s);
  ASSERT_EQ(server_.Versions().size(), 1u);
  EXPECT_EQ(server_.Versions()[0].version_info().os_version(), "6.1.0-18-amd64");
}

TEST_F(AlarmMonitorTest, LoopRunsChecksEachIntervalAndRefreshesThresholdsEveryFiveMinutes) {
  auto monitor = NewMonitor(std::nullopt, "other");
  logs_.Clear();
  const size_t sleeps_before = env_.Sleeps().size();
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 620s);
  auto sleeps = env_.Sleeps();
  // Twenty cycles need 20 sleeps, and the 21st runs past 620 s and ends the loop. The refreshes at
  // 300 s and 600 s add no sleep, since they fall on the same instants as a cycle.
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()),
            std::vector<std::chrono::nanoseconds>(21, 30s));
  std::vector<std::string> want;
  for (int cycle = 1; cycle <= 20; ++cycle) {
    // At 300 s both fall due; the refresh goes first.
    if (cycle % 10 == 0) want.push_back("Threshold değerleri güncelleniyor...");
    want.push_back("Periyodik alarm kontrolü yapılıyor (interval: 30s)");
  }
  EXPECT_EQ(LinesAmong({"Periyodik", "Threshold değerleri güncelleniyor"}), want);
  EXPECT_EQ(LinesStarting("Bilinmeyen platform: other").size(), 20u);
  // The fetch at construction plus the refreshes at 300 s and 600 s.
  EXPECT_EQ(server_.ThresholdRequests().size(), 3u);
}

// With the jitter on, the check cycle, the threshold refresh and the version
// report each take their first tick at a random point of their first period
// (here a quarter early), then keep their period.
TEST_F(AlarmMonitorTest, TimersStartAtARandomPointOfTheirFirstPeriod) {
  timings_.jitter = 0.2;
  // A fixed 0.25 puts each first tick at three quarters of its period: 22.5 s of 30 s, 225 s of
  // 300 s, 2700 s of 3600 s.
  timings_.jitter_source = [] { return 0.25; };
  auto monitor = NewMonitor(std::nullopt, "other");
  logs_.Clear();
  size_t sleeps_before = env_.Sleeps().size();
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 300s);
  auto sleeps = env_.Sleeps();
  // Checks at 22.5 s and every 30 s after; the refresh at 225 s, between the
  // checks of 202.5 s and 232.5 s.
  std::vector<std::chrono::nanoseconds> want = {22500ms};
  // 22.5 s plus six times 30 s reaches the check at 202.5 s. The next two sleeps split one 30 s
  // period at the refresh: 22.5 s to 225 s, then 7.5 s to 232.5 s. The last three reach 322.5 s,
  // past the end of the run.
  for (int i = 0; i < 6; ++i) want.push_back(30s);
  want.push_back(22500ms);
  want.push_back(7500ms);
  for (int i = 0; i < 3; ++i) want.push_back(30s);
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), want);
  std::vector<std::string> lines(8, "Periyodik alarm kontrolü yapılıyor (interval: 30s)");
  // Seven checks, from 22.5 s to 202.5 s, come before the refresh. Three follow, at 232.5, 262.5
  // and 292.5 s.
  lines.insert(lines.begin() + 7, "Threshold değerleri güncelleniyor...");
  lines.push_back("Periyodik alarm kontrolü yapılıyor (interval: 30s)");
  lines.push_back("Periyodik alarm kontrolü yapılıyor (interval: 30s)");
  EXPECT_EQ(LinesAmong({"Periyodik", "Threshold değerleri güncelleniyor"}), lines);

  auto versions = NewMonitor();
  sleeps_before = env_.Sleeps().size();
  RunFor(*versions, &AlarmMonitor::reportAgentVersion, 6300s);
  sleeps = env_.Sleeps();
  // The jitter moves the first tick, not the first report, which still goes out at once. The
  // second wait ends at 6300 s, where the run stops before a third report.
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({2700, 3600}));
  EXPECT_EQ(server_.Versions().size(), 2u);  // at start and at 45 minutes
}

TEST_F(AlarmMonitorTest, LoopKeepsOnePendingTickAfterASlowCycle) {
  int runs = 0;
  auto monitor = NewMonitor(ChecksOf({[&](CheckContext&) {
    // Advance moves the clock without recording a sleep, like a check that simply takes long.
    if (++runs == 1) env_.Advance(95s);  // the first cycle, due at 30 s, ends at 125 s
  }}));
  const size_t sleeps_before = env_.Sleeps().size();
  // The 85 s are the slept time, 30 + 25 + 30; with the 95 s of the slow cycle the clock ends at
  // 180 s.
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 85s);
  auto sleeps = env_.Sleeps();
  // Ticks at 60, 90 and 120 fell during the slow cycle: one of them runs at
  // once at 125 s, then the next falls at 150 s.
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({30, 25, 30}));
  // The runs start at 30 s, at 125 s for the pending tick, and at 150 s. Without merging the
  // missed ticks there would be three catch-up runs in a row.
  EXPECT_EQ(runs, 3);
}

TEST_F(AlarmMonitorTest, CheckIntervalIsReadWhenTheLoopStarts) {
  auto monitor = NewMonitor(std::nullopt, "other");
  // Set on the built monitor but before its loop starts, which is when the value takes effect.
  monitor->SetCheckInterval(10s);
  const size_t sleeps_before = env_.Sleeps().size();
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 20s);
  auto sleeps = env_.Sleeps();
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({10, 10}));
  EXPECT_TRUE(HasLine("Periyodik alarm kontrolü yapılıyor (interval: 10s)"));
}

TEST_F(AlarmMonitorTest, VersionIsSentAtOnceAndEveryHour) {
  auto monitor = NewMonitor();
  const size_t sleeps_before = env_.Sleeps().size();
  RunFor(*monitor, &AlarmMonitor::reportAgentVersion, 7200s);
  auto sleeps = env_.Sleeps();
  // The second wait ends just as the run does, so two waits go with two reports, not three.
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({3600, 3600}));
  auto versions = server_.Versions();
  ASSERT_EQ(versions.size(), 2u);  // at start and after one hour
  const auto& v = versions[0];
  EXPECT_EQ(v.agent_id(), "agent_testhost");
  EXPECT_EQ(v.version_info().version(), "1.0.22");
  EXPECT_EQ(v.version_info().hostname(), "testhost");
  EXPECT_EQ(v.version_info().os_version(), "6.1.0-test-amd64");
#if defined(__linux__) && defined(__x86_64__)
  // These values depend on the machine that builds the test, so they are compared on Linux x86-64
  // alone.
  EXPECT_EQ(v.version_info().platform(), "linux");
  EXPECT_EQ(v.version_info().architecture(), "amd64");
#endif
  EXPECT_FALSE(v.version_info().go_version().empty());
  EXPECT_TRUE(HasLine("Versiyon bilgisi başarıyla gönderildi: ok"));
}

TEST_F(AlarmMonitorTest, VersionFallsBackToUnknownAndRetriesConnectionErrors) {
  env_.SetHostName(Fail(Error::Io("no host name")));
  env_.SetProgram({"uname", "-r"}, Fail(testing::ProgramNotFound("uname")));
  // Each run sends at start and stops at the hourly wait.
  auto first_send = [&] { RunFor(*NewMonitor(), &AlarmMonitor::reportAgentVersion, 3600s); };

  // Three failures use up all three attempts, so this run delivers nothing and leaves no failure
  // queued.
  server_.FailNext(UnaryCall::kVersion, 3, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  const size_t sleeps_before = env_.Sleeps().size();
  first_send();
  auto sleeps = env_.Sleeps();
  // The hourly tick counts from the start, retries included.
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({2, 4, 3594}));
  const std::string cause = "rpc error: code = UNAVAILABLE desc = down";
  EXPECT_EQ(
      LinesStarting("Versiyon bilgisi gönderilemedi"),
      (std::vector<std::string>{"Versiyon bilgisi gönderilemedi (deneme 1/3): " + cause +
                                    ". 2s sonra tekrar denenecek...",
                                "Versiyon bilgisi gönderilemedi (deneme 2/3): " + cause +
                                    ". 4s sonra tekrar denenecek...",
                                "Versiyon bilgisi gönderilemedi (son deneme 3/3): " + cause}));

  // An INTERNAL error is not retried, so one queued failure is enough to lose this report too.
  server_.FailNext(UnaryCall::kVersion, 1, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  logs_.Clear();
  first_send();
  EXPECT_EQ(LinesStarting("Versiyon bilgisi gönderilemedi"),
            (std::vector<std::string>{"Versiyon bilgisi gönderilemedi (son deneme 1/3): rpc error: "
                                      "code = INTERNAL desc = boom"}));

  first_send();
  auto versions = server_.Versions();
  // Both earlier runs were refused, so the one version on record comes from the third run. It
  // still goes out with both lookups failing, with "unknown" in their place.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version_info().hostname(), "unknown");
  EXPECT_EQ(versions[0].version_info().os_version(), "unknown");
}

TEST_F(AlarmMonitorTest, UpdateClientSwitchesServerAndFetchesThresholdsAgain) {
  // Declared before the monitor, so the second server is still there while the monitor is
  // destroyed.
  devserver::DevServer other;
  ASSERT_TRUE(other.Start().has_value());
  other.SetThresholds(Thresholds(50, 60, 70, 800));
  std::vector<std::shared_ptr<const ThresholdSettings>> seen;
  auto monitor = NewMonitor(ChecksOf({[&seen](CheckContext& ctx) {
    seen.push_back(ctx.thresholds());
    ctx.SendAndRecord(ctx.NewEvent(kCPUAlarm, kTriggered, "1", "m", kWarning), "sent (ID: {})",
                      "not sent: {}");
  }}));
  logs_.Clear();
  monitor->UpdateClient(Client(other));
  EXPECT_EQ(logs_.Lines().at(0), "AlarmMonitor client'ı güncellendi");
  // The new fetch runs beside the caller. The request reaches the server before the monitor logs
  // the result, so both are awaited; the cycle below could otherwise still see the old thresholds.
  ASSERT_TRUE(Eventually([&] {
    return other.ThresholdRequests().size() == 1 &&
           !LinesStarting("Threshold değerleri güncellendi: CPU=50.00%").empty();
  }));
  EXPECT_TRUE(HasLine("Bağlantı yenileme sonrası threshold'lar yeniden alınıyor..."));
  auto sleeps = env_.Sleeps();
  // The new fetch is preceded by a 500 ms pause. It is searched for anywhere in the list, as its
  // position does not matter.
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(500ms)), sleeps.end());
  // Still just the fetch from construction: the old server gets no request after the switch.
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);

  // The checks see the new thresholds and their events go to the new server.
  RunOneCycle(*monitor);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->cpu_threshold(), 50);
  EXPECT_EQ(other.Alarms().size(), 1u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(AlarmMonitorTest, StopIsIdempotentAndEndsTheOneShotTasks) {
  auto monitor = NewMonitor();
  monitor->Stop();
  monitor->Stop();
  const size_t before = server_.ThresholdRequests().size();
  monitor->UpdateClient(Client(server_));  // no refresh after stop
  monitor->Start();                        // a stopped monitor does not start again
  // Destroyed before the counts are read, so anything the destructor does is covered by the checks
  // below.
  monitor.reset();
  EXPECT_EQ(server_.ThresholdRequests().size(), before);
  EXPECT_EQ(LinesStarting("Alarm monitörü").size(), 0u)
      << "never started, so no start or stop line";

  // A send after stop fails at once, without retries.
  AlarmMonitor* running = nullptr;
  // The check has to stop the monitor that runs it, but that monitor does not exist while the list
  // is built. It goes through `running`, which is set before the loop starts.
  auto stopping = NewMonitor(ChecksOf({[&](CheckContext& ctx) {
    running->Stop();
    ctx.SendAndRecord(ctx.NewEvent(kCPUAlarm, kTriggered, "1", "m", kWarning), "sent (ID: {})",
                      "not sent: {}");
    // The failed send must leave no record behind, or the alarm would look as if it had been
    // reported.
    EXPECT_FALSE(ctx.LookupAlarm(kCPUAlarm).has_value());
  }}));
  running = stopping.get();
  const size_t sleeps_before = env_.Sleeps().size();
  // Called directly, without a time limit: the loop returns because its own check calls Stop.
  stopping->monitorLoop();
  EXPECT_EQ(LinesStarting("not sent: ").size(), 1u);
  EXPECT_TRUE(server_.AlarmReports().empty());
  EXPECT_EQ(env_.Sleeps().size(), sleeps_before + 1) << "only the wait for the cycle";
}

TEST_F(AlarmMonitorTest, CancelledThresholdFetchAnnouncesNoRetry) {
  server_.FailNext(UnaryCall::kThresholds, 5, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  StopSignal cancel;
  // Closed before construction, so the fetch meets the cancel on its very first failure: one
  // request goes out, then no wait, no retry and no failure line, though five failures are queued.
  cancel.Close();
  logs_.Clear();
  auto monitor = NewMonitor(Checks{}, "test", nullptr, &cancel);
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);
  EXPECT_TRUE(LinesStarting("Threshold değerleri alınamadı").empty())
      << ::testing::PrintToString(logs_.Lines());
  monitor->Start();  // stopped by the cancel: does not start
  EXPECT_TRUE(LinesStarting("Alarm monitörü başlatıldı").empty());
}

// Work of a check that never ends on its own is ended by Stop.
TEST_F(AlarmMonitorTest, StopInterruptsTheCheckInFlight) {
  std::promise<void> entered;
  std::promise<void> interrupted;
  // The future is taken here, before the loop thread exists, so the check merely waits on it.
  std::future<void> interrupted_seen = interrupted.get_future();
  bool ended_by_interrupt = false;
  auto monitor = NewMonitor(ChecksOf({[&](CheckContext& ctx) {
    // A promise accepts one value and a second set_value throws, so this relies on the check
    // running once and its handler being called once.
    InterruptScope scope(ctx, [&] { interrupted.set_value(); });
    ASSERT_TRUE(scope.active());
    entered.set_value();
    // The check blocks here until the handler runs. The 10 s limit is real time and turns a
    // missing interrupt into a failed expectation instead of a hang.
    ended_by_interrupt = interrupted_seen.wait_for(10s) == std::future_status::ready;
  }}));
  std::thread loop([&] { monitor->monitorLoop(); });
  // Kept in a variable and checked after the join: a failing ASSERT here would return with the
  // thread still joinable, and destroying it would terminate the program.
  const bool running = entered.get_future().wait_for(10s) == std::future_status::ready;
  monitor->Stop();
  // Joining first makes it sound to read `ended_by_interrupt`, a plain bool written on the loop
  // thread.
  loop.join();
  EXPECT_TRUE(running);
  EXPECT_TRUE(ended_by_interrupt);
}

}  // namespace
}  // namespace nodewarden::alarm
