#include "alarm/alarm_monitor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "alarm/alarm_text.hpp"
#include "alarm/host_checks.hpp"
#include "alarm/monitor_fixture.hpp"

namespace nodewarden::alarm {
namespace {

using devserver::UnaryCall;

std::vector<std::chrono::nanoseconds> Seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::nanoseconds> out;
  for (int v : values) out.push_back(std::chrono::seconds(v));
  return out;
}

class AlarmMonitorTest : public MonitorTest {
 protected:
  // Lines whose text starts with one of `prefixes`, in log order.
  std::vector<std::string> LinesAmong(std::initializer_list<std::string> prefixes) const {
    std::vector<std::string> out;
    for (const auto& line : logs_.Lines()) {
      for (const auto& p : prefixes) {
        if (line.starts_with(p)) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  // Runs `loop` of `monitor` on this thread until the fake clock has moved
  // `limit` through the loop's own sleeps, then stops the monitor.
  void RunFor(AlarmMonitor& monitor, void (AlarmMonitor::*loop)(), std::chrono::seconds limit) {
    const auto runner = std::this_thread::get_id();
    std::chrono::nanoseconds elapsed{0};
    env_.SetSleepHook([&](std::chrono::nanoseconds d) {
      if (std::this_thread::get_id() != runner) return;
      elapsed += d;
      if (elapsed >= limit) monitor.Stop();
    });
    (monitor.*loop)();
    env_.SetSleepHook(nullptr);
  }
};

TEST_F(AlarmMonitorTest, NewAlarmMonitorFetchesThresholdsBeforeItReturns) {
  auto monitor = NewMonitor();
  auto requests = server_.ThresholdRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].agent_id(), "agent_testhost");
  ASSERT_NE(monitor->thresholds(), nullptr);
  EXPECT_EQ(monitor->thresholds()->slow_query_threshold_ms(), 5000);
  EXPECT_TRUE(HasLine("Threshold değerleri güncellendi: CPU=80.00%, Memory=70.00%, Disk=90.00%, SlowQuery=5000ms, "
                      "Connection=100, ReplicationLag=30, BlockingQuery=2000ms"));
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
  const std::vector<Case> cases = {
      {"connection errors to the end", 5, refused, Seconds({2, 4, 6, 8}),
       {"Threshold değerleri alınamadı (deneme 1/5): " + refused_text + ". 2s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 2/5): " + refused_text + ". 4s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 3/5): " + refused_text + ". 6s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 4/5): " + refused_text + ". 8s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (son deneme 5/5): " + refused_text},
       false},
      {"recovers at attempt 3", 2, refused, Seconds({2, 4}),
       {"Threshold değerleri alınamadı (deneme 1/5): " + refused_text + ". 2s sonra tekrar denenecek...",
        "Threshold değerleri alınamadı (deneme 2/5): " + refused_text + ". 4s sonra tekrar denenecek..."},
       true},
      {"not a connection error: once", 1, grpc::Status(grpc::StatusCode::INTERNAL, "boom"), {},
       {"Threshold değerleri alınamadı (son deneme 1/5): rpc error: code = INTERNAL desc = boom"}, false},
      {"the text decides too", 1, grpc::Status(grpc::StatusCode::INTERNAL, "transport is closing"), Seconds({2}),
       {"Threshold değerleri alınamadı (deneme 1/5): rpc error: code = INTERNAL desc = transport is closing. 2s "
        "sonra tekrar denenecek..."},
       true},
      // "closing" is a connection word for alarm sends only.
      {"closing alone is no connection error", 1, grpc::Status(grpc::StatusCode::INTERNAL, "stream closing"), {},
       {"Threshold değerleri alınamadı (son deneme 1/5): rpc error: code = INTERNAL desc = stream closing"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.FailNext(UnaryCall::kThresholds, c.failures, c.error);
    logs_.Clear();
    const size_t sleeps_before = env_.Sleeps().size();
    auto monitor = NewMonitor();
    auto sleeps = env_.Sleeps();
    EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), c.want_waits);
    EXPECT_EQ(LinesStarting("Threshold değerleri alınamadı"), c.want_lines);
    EXPECT_EQ(monitor->thresholds() != nullptr, c.want_thresholds);
  }
}

TEST_F(AlarmMonitorTest, FailedRefreshKeepsThePreviousThresholds) {
  auto monitor = NewMonitor();
  server_.SetThresholds(Thresholds(10, 10, 10, 10));
  server_.FailNext(UnaryCall::kThresholds, 1, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  monitor->updateThresholds();
  ASSERT_NE(monitor->thresholds(), nullptr);
  EXPECT_EQ(monitor->thresholds()->cpu_threshold(), 80);
  monitor->updateThresholds();
  EXPECT_EQ(monitor->thresholds()->cpu_threshold(), 10);
}

TEST_F(AlarmMonitorTest, AbsentOrZeroThresholdsSwitchTheirChecksOff) {
  struct Case {
    std::string name;
    std::optional<::agent::ThresholdSettings> settings;
    bool answer_without;
  };
  const std::vector<Case> cases = {
      {"fetch failed", std::nullopt, false},
      {"answer without settings", std::nullopt, true},
      {"all zero", Thresholds(0, 0, 0, 0, 0, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetThresholds(c.settings);
    server_.SetAnswerWithoutThresholds(c.answer_without);
    auto monitor = NewMonitor();
    env_.ClearCalls();
    logs_.Clear();
    const size_t before = Sent().size();
    monitor->checkAlarms();
    EXPECT_EQ(LinesAmong({"Slow query threshold", "CPU threshold", "Memory threshold", "Disk threshold"}),
              (std::vector<std::string>{"Slow query threshold değeri ayarlanmamış", "CPU threshold değeri ayarlanmamış",
                                        "Memory threshold değeri ayarlanmamış",
                                        "Disk threshold değeri ayarlanmamış"}));
    EXPECT_TRUE(env_.Calls().empty()) << "no measuring program runs";
    // The service check needs no threshold.
    auto sent = Sent();
    ASSERT_EQ(sent.size() - before, 1u);
    EXPECT_EQ(sent.back().alarm_id(), "postgresql_service_status");
  }
  // An answer without settings is logged with zeros.
  server_.SetThresholds(std::nullopt);
  server_.SetAnswerWithoutThresholds(true);
  logs_.Clear();
  auto monitor = NewMonitor();
  EXPECT_EQ(monitor->thresholds(), nullptr);
  EXPECT_TRUE(HasLine("Threshold değerleri güncellendi: CPU=0.00%, Memory=0.00%, Disk=0.00%, SlowQuery=0ms, "
                      "Connection=0, ReplicationLag=0, BlockingQuery=0ms"));
}

TEST_F(AlarmMonitorTest, ReportAlarmWaitsLongerAfterConnectionErrors) {
  auto monitor = NewMonitor();
  auto event = monitor->NewEvent(kCPUAlarm, kTriggered, "90.00", "m", kWarning);
  server_.FailNextAlarmReports(5);  // UNAVAILABLE
  logs_.Clear();
  const size_t sleeps_before = env_.Sleeps().size();
  auto st = monitor->reportAlarm(event);
  ASSERT_FALSE(st.has_value());
  const std::string cause = "rpc error: code = UNAVAILABLE desc = alarm report refused";
  EXPECT_EQ(st.error().message(), "alarm gönderilemedi (deneme 5/5): " + cause);
  ASSERT_TRUE(Eventually([&] { return LinesStarting("gRPC client yenileme işlemi tamamlandı").size() == 2; }));
  monitor->Stop();

  auto sleeps = env_.Sleeps();
  sleeps.erase(sleeps.begin(), sleeps.begin() + sleeps_before);
  std::vector<std::chrono::nanoseconds> waits, notes;
  for (auto d : sleeps) (d == timings_.alarm_refresh_note_delay ? notes : waits).push_back(d);
  EXPECT_EQ(waits, Seconds({2, 4, 8, 16}));
  EXPECT_EQ(notes.size(), 2u);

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
  EXPECT_EQ(LinesStarting("gRPC client yenileme işlemi tamamlandı").size(), 2u);

  // Five calls of the same one event.
  auto reports = server_.AlarmReports();
  ASSERT_EQ(reports.size(), 5u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.request.agent_id(), "agent_testhost");
    ASSERT_EQ(r.request.events_size(), 1);
    EXPECT_EQ(r.request.events(0).id(), event.id());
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
  const std::vector<Case> cases = {
      {"other errors, then success", 2, grpc::StatusCode::INTERNAL, "boom", Seconds({2, 2}), 0},
      {"other errors to the end", 5, grpc::StatusCode::INVALID_ARGUMENT, "bad event", Seconds({2, 2, 2, 2}), 0},
      {"closing counts for alarm sends", 1, grpc::StatusCode::INTERNAL, "stream closing", Seconds({2}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto monitor = NewMonitor();
    server_.FailNextAlarmReports(c.failures, c.code, c.text);
    logs_.Clear();
    const size_t sleeps_before = env_.Sleeps().size();
    auto st = monitor->reportAlarm(monitor->NewEvent(kMemoryAlarm, kTriggered, "1.00", "m", kWarning));
    ASSERT_TRUE(Eventually([&] {
      return LinesStarting("gRPC client yenileme işlemi tamamlandı").size() == c.want_refresh_lines;
    }));
    monitor->Stop();
    auto sleeps = env_.Sleeps();
    std::vector<std::chrono::nanoseconds> waits;
    for (size_t i = sleeps_before; i < sleeps.size(); ++i) {
      if (sleeps[i] != timings_.alarm_refresh_note_delay) waits.push_back(sleeps[i]);
    }
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_EQ(LinesStarting("Bağlantı hatası nedeniyle gRPC client yenileniyor...").size(), c.want_refresh_lines);
    EXPECT_EQ(st.has_value(), c.failures < 5);
    if (st) {
      EXPECT_TRUE(HasLine(fmt::format("Alarm raporu gönderildi, yanıt: ok (deneme {}/5)", c.failures + 1)));
    }
  }
}

TEST_F(AlarmMonitorTest, EventsFollowTheConventions) {
  auto monitor = NewMonitor();
  auto a = monitor->NewEvent(kDiskAlarm, kTriggered, "95.25", "text", kWarning);
  env_.Advance(1500ms);
  auto b = monitor->NewEvent(kPostgresSlowQueriesAlarm, kTriggered, "1.00", "text", kWarning, "sales");
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 36u);
  EXPECT_EQ(a.id()[14], '4');
  EXPECT_EQ(a.alarm_id(), "system_disk_usage");
  EXPECT_EQ(a.metric_name(), a.alarm_id());
  EXPECT_EQ(b.metric_name(), b.alarm_id());
  EXPECT_EQ(a.agent_id(), "agent_testhost");
  EXPECT_EQ(a.database(), "");
  EXPECT_EQ(b.database(), "sales");
  // Local time of building, whole seconds.
  EXPECT_EQ(a.timestamp(), FormatRFC3339Local(std::chrono::system_clock::from_time_t(1714560000)));
  EXPECT_EQ(b.timestamp(), FormatRFC3339Local(std::chrono::system_clock::from_time_t(1714560001)));
  EXPECT_EQ(monitor->RecordAge(a), std::chrono::nanoseconds(1500ms));
  a.set_timestamp("01.05.2024 10:40");
  EXPECT_EQ(monitor->RecordAge(a), std::nullopt);
}

TEST_F(AlarmMonitorTest, CheckOrderFollowsThePlatform) {
  env_.SetDialResult({});
  env_.SetOutput({"sh", "-c", kCPUScriptProc}, "10\n");
  env_.SetOutput({"sh", "-c", kMemoryScript}, "10\n");
  env_.SetOutput({"powershell", "-Command", std::string(ps::kVolumeList)}, "[]");
  auto postgres = NewMonitor("postgres");
  env_.ClearCalls();
  postgres->checkAlarms();
  std::vector<std::string> programs;
  for (const auto& call : env_.Calls()) programs.push_back(call.argv.back());
  EXPECT_EQ(programs, (std::vector<std::string>{kCPUScriptProc, kMemoryScript, std::string(ps::kVolumeList)}));
  EXPECT_EQ(LinesStarting("Uzun süren sorgular alınamadı: ").size(), 1u);

  auto mssql = NewMonitor("mssql");
  env_.ClearCalls();
  logs_.Clear();
  mssql->checkAlarms();
  ASSERT_EQ(env_.Calls().size(), 1u);
  EXPECT_EQ(env_.Calls()[0].argv[0], "powershell");
  EXPECT_EQ(logs_.Lines().back(), "MSSQL alarm kontrolleri yapılıyor...");

  auto other = NewMonitor("oracle");
  env_.ClearCalls();
  other->checkAlarms();
  EXPECT_TRUE(env_.Calls().empty());
  EXPECT_TRUE(HasLine("Bilinmeyen platform: oracle"));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(AlarmMonitorTest, LoopRunsChecksEachIntervalAndRefreshesThresholdsEveryFiveMinutes) {
  auto monitor = NewMonitor("other");
  logs_.Clear();
  const size_t sleeps_before = env_.Sleeps().size();
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 620s);
  auto sleeps = env_.Sleeps();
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
  EXPECT_EQ(server_.ThresholdRequests().size(), 3u);
}

TEST_F(AlarmMonitorTest, LoopKeepsOnePendingTickAfterASlowCycle) {
  server_.SetThresholds(Thresholds(80, 0, 0, 0));
  env_.SetDialResult({});
  int runs = 0;
  env_.SetHandler({"sh", "-c", kCPUScriptProc}, [&](const auto&, const auto&) -> Expected<platform::RunResult> {
    if (++runs == 1) env_.Advance(95s);  // the first cycle, due at 30 s, ends at 125 s
    return Printed("10\n");
  });
  auto monitor = NewMonitor();
  const size_t sleeps_before = env_.Sleeps().size();
  RunFor(*monitor, &AlarmMonitor::monitorLoop, 85s);
  auto sleeps = env_.Sleeps();
  // Ticks at 60, 90 and 120 fell during the slow cycle: one of them runs at
  // once at 125 s, then the next falls at 150 s.
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({30, 25, 30}));
  EXPECT_EQ(runs, 3);
}

TEST_F(AlarmMonitorTest, CheckIntervalIsReadWhenTheLoopStarts) {
  auto monitor = NewMonitor("other");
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
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({3600, 3600}));
  auto versions = server_.Versions();
  ASSERT_EQ(versions.size(), 2u);  // at start and after one hour
  const auto& v = versions[0];
  EXPECT_EQ(v.agent_id(), "agent_testhost");
  EXPECT_EQ(v.version_info().version(), "1.0.22");
  EXPECT_EQ(v.version_info().hostname(), "testhost");
  EXPECT_EQ(v.version_info().os_version(), "6.1.0-test-amd64");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(v.version_info().platform(), "linux");
  EXPECT_EQ(v.version_info().architecture(), "amd64");
#endif
  EXPECT_FALSE(v.version_info().go_version().empty());
  EXPECT_TRUE(HasLine("Versiyon bilgisi başarıyla gönderildi: ok"));
}

TEST_F(AlarmMonitorTest, VersionFallsBackToUnknownAndRetriesConnectionErrors) {
  auto monitor = NewMonitor();
  env_.SetHostName(Fail(Error::Io("no host name")));
  env_.SetProgram({"uname", "-r"}, Fail(testing::ProgramNotFound("uname")));
  server_.FailNext(UnaryCall::kVersion, 3, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  const size_t sleeps_before = env_.Sleeps().size();
  monitor->sendVersionInfo();
  auto sleeps = env_.Sleeps();
  EXPECT_EQ(std::vector(sleeps.begin() + sleeps_before, sleeps.end()), Seconds({2, 4}));
  const std::string cause = "rpc error: code = UNAVAILABLE desc = down";
  EXPECT_EQ(LinesStarting("Versiyon bilgisi gönderilemedi"),
            (std::vector<std::string>{
                "Versiyon bilgisi gönderilemedi (deneme 1/3): " + cause + ". 2s sonra tekrar denenecek...",
                "Versiyon bilgisi gönderilemedi (deneme 2/3): " + cause + ". 4s sonra tekrar denenecek...",
                "Versiyon bilgisi gönderilemedi (son deneme 3/3): " + cause}));

  server_.FailNext(UnaryCall::kVersion, 1, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  logs_.Clear();
  monitor->sendVersionInfo();
  EXPECT_EQ(LinesStarting("Versiyon bilgisi gönderilemedi"),
            (std::vector<std::string>{
                "Versiyon bilgisi gönderilemedi (son deneme 1/3): rpc error: code = INTERNAL desc = boom"}));

  monitor->sendVersionInfo();
  auto versions = server_.Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version_info().hostname(), "unknown");
  EXPECT_EQ(versions[0].version_info().os_version(), "unknown");
}

TEST_F(AlarmMonitorTest, UpdateClientSwitchesServerAndFetchesThresholdsAgain) {
  devserver::DevServer other;
  ASSERT_TRUE(other.Start().has_value());
  other.SetThresholds(Thresholds(50, 60, 70, 800));
  auto monitor = NewMonitor();
  logs_.Clear();
  monitor->UpdateClient(Client(other));
  EXPECT_EQ(logs_.Lines().at(0), "AlarmMonitor client'ı güncellendi");
  ASSERT_TRUE(Eventually([&] { return monitor->thresholds()->cpu_threshold() == 50; }));
  EXPECT_TRUE(HasLine("Bağlantı yenileme sonrası threshold'lar yeniden alınıyor..."));
  auto sleeps = env_.Sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(500ms)), sleeps.end());
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);

  // Events go to the new server.
  ASSERT_TRUE(monitor->reportAlarm(monitor->NewEvent(kCPUAlarm, kTriggered, "1", "m", kWarning)).has_value());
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
  monitor.reset();
  EXPECT_EQ(server_.ThresholdRequests().size(), before);
  EXPECT_EQ(LinesStarting("Alarm monitörü").size(), 0u) << "never started, so no start or stop line";
  // Sends after stop fail at once.
  auto stopped = NewMonitor();
  stopped->Stop();
  EXPECT_FALSE(stopped->reportAlarm(stopped->NewEvent(kCPUAlarm, kTriggered, "1", "m", kWarning)).has_value());
  EXPECT_TRUE(server_.AlarmReports().empty());
  // A fetch cut off by the stop announces no retry that will never come.
  logs_.Clear();
  stopped->updateThresholds();
  EXPECT_TRUE(LinesStarting("Threshold değerleri alınamadı").empty()) << ::testing::PrintToString(logs_.Lines());
}

}  // namespace
}  // namespace nodewarden::alarm
