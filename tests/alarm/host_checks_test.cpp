/*
 * Tests the CPU, memory and disk checks from measurement to cached alarm. A check reads a usage
 * figure through the host backend, compares it with its threshold and, depending on the alarm
 * cached under its key, sends a triggered event, a resolved event or nothing. The fake Env
 * supplies program output, /proc texts and the clock, so the tables can set a record's age and a
 * reading and name the one decision expected. CPU reports a lasting alarm once, while memory and
 * disk repeat it after 300 seconds. Most tests run against the Windows backend, and the last one
 * repeats the decisions on the POSIX backend.
 */
#include "alarm/host_checks.hpp"

#include <gtest/gtest.h>

#include "alarm/alarm_text.hpp"
#include "alarm/check_fixture.hpp"
#include "common/wire.hpp"
#include "support/fixture_file.hpp"

namespace nodewarden::alarm {
namespace {

// The command lines under which the tests place answers in the fake Env's program table. They are
// built from the backend's own script constants, so a changed script does not need a second edit
// here.
const std::vector<std::string> kCPUProcArgv = {"sh", "-c", kCPUScriptProc};
const std::vector<std::string> kCPUOtherArgv = {"sh", "-c", kCPUScriptOther};
const std::vector<std::string> kMemoryArgv = {"sh", "-c", kMemoryScript};
const std::vector<std::string> kDiskArgv = {"powershell", "-Command", std::string(ps::kVolumeList)};

TEST(SummarizeDiskUsage, CountsVolumesAtOrAboveTheThreshold) {
  const std::vector<host::Volume> volumes = {
      {"C", 62.405834518627, 254721126400, 95761551360},
      {"E", 91.5, 107374182400, 9126805504},
      {"F", 95.25, 536870912000, 25501368320},
  };
  // C at 62.4% is under 90 and left out. The sizes are in units of 1024: 107374182400 bytes are
  // 100.0 GB, and the 23.75 GB free on F print as 23.8.
  DiskUsageSummary s = SummarizeDiskUsage(volumes, 90);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0], "Drive E: 91.50% used (Size: 100.0 GB, Free: 8.5 GB)");
  EXPECT_EQ(s.lines[1], "Drive F: 95.25% used (Size: 500.0 GB, Free: 23.8 GB)");
  EXPECT_EQ(s.max_usage_fs, "Drive F");
  EXPECT_DOUBLE_EQ(s.max_usage, 95.25);

  // At the threshold counts; the first of equal volumes is the highest.
  DiskUsageSummary tie = SummarizeDiskUsage({{"X", 91.5, 0, 0}, {"Y", 91.5, 0, 0}}, 91.5);
  EXPECT_EQ(tie.lines.size(), 2u);
  EXPECT_EQ(tie.max_usage_fs, "Drive X");
  EXPECT_TRUE(SummarizeDiskUsage(volumes, 99).lines.empty());
}

TEST(FormatBytes, UsesUnitsOf1024) {
  struct Case {
    double in;
    std::string want;
  };
  // The unit is picked from the exact value and only then rounded to one decimal. 1048575 is still
  // below 1048576, so it stays in KB and prints as 1024.0 instead of moving up to 1.0 MB.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // compared before rounding
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776.0 * 1024, "1.0 PB"},
      {1152921504606846976.0, "1.0 EB"},
      {1152921504606846976.0 * 2048, "2048.0 EB"},  // E is the last unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatBytes(c.in), c.want);
  }
}

// ---- The checks against the cache, on the fake clock ----

struct HostCase {
  // Shown through SCOPED_TRACE, so that a failure inside the shared loop names its row.
  std::string name;
  std::optional<AlarmEvent> record;  // the cache entry before the check
  std::string output;                // what the measuring program prints
  std::string want_status;           // the status of the one event sent; "" for none
};

class HostCheckTest : public CheckTest {
 protected:
  // Runs `check` once per case, on a fresh context whose cache holds the
  // case's record, and compares what was sent and what the cache holds after.
  void ExpectDecisions(Check& check, const char* key, const std::vector<std::string>& argv,
                       const std::vector<HostCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The new context empties both the cache and the list of sent events, so no case sees what
      // an earlier one left. The clock is not reset and the loop does not advance it, since the
      // ages in the records were worked out when the table was built.
      CheckContext& ctx = NewContext();
      if (c.record) ctx.StoreAlarm(key, *c.record);
      env_.SetOutput(argv, c.output);
      check.Run(ctx);
      auto sent = Sent();
      // A failed ASSERT returns from this helper, so the cases after it are not run.
      ASSERT_EQ(sent.size(), c.want_status.empty() ? 0u : 1u);
      auto cached = ctx.LookupAlarm(key);
      // With no event expected, the cache must be just as it was: still empty, or holding the same
      // record. The id shows a replacement even when the status is equal, because a new event gets
      // a random id and Record a fixed one.
      if (c.want_status.empty()) {
        ASSERT_EQ(cached.has_value(), c.record.has_value());
        if (cached) {
          EXPECT_EQ(cached->id(), c.record->id());  // unchanged
          EXPECT_EQ(cached->status(), c.record->status());
        }
        continue;
      }
      EXPECT_EQ(sent.back().status(), c.want_status);
      ASSERT_TRUE(cached.has_value());
      EXPECT_EQ(cached->id(), sent.back().id());  // the sent event is what the cache holds
    }
  }

  // The backend whose programs the fake Env answers.
  std::shared_ptr<host::Host> host_ = host::NewWindowsHost(env_, timings_);
  // The checks are built from host_, so they must stay declared after it: members are initialized
  // in the order of declaration. Tests reuse these objects over many contexts, which works as long
  // as the state of an alarm lives in the context's cache and not in the check.
  CpuCheck cpu_{host_};
  MemoryCheck memory_{host_};
  DiskCheck disk_{host_};
};

TEST_F(HostCheckTest, CPUReportsOnceWhenItStartsAndOnceWhenItEnds) {
  // The threshold is 80 and reaching it counts as high. Only the cached status decides here: a
  // triggered record silences high readings whether it is 10 s or an hour old, and an unreadable
  // time changes nothing. A resolved record acts like no record, so the next high reading triggers
  // again.
  const std::vector<HostCase> cases = {
      {"no record, high", std::nullopt, "85\n", "triggered"},
      {"no record, exactly at threshold", std::nullopt, "80.00\n", "triggered"},
      {"no record, normal", std::nullopt, "50\n", ""},
      {"triggered 10 s ago, high", Record(kCPUAlarm, "triggered", 10s), "90\n", ""},
      {"triggered an hour ago, still high", Record(kCPUAlarm, "triggered", 3600s), "90\n", ""},
      {"triggered 10 s ago, normal", Record(kCPUAlarm, "triggered", 10s), "50\n", "resolved"},
      {"triggered an hour ago, normal", Record(kCPUAlarm, "triggered", 3600s), "50\n", "resolved"},
      {"resolved 10 s ago, high", Record(kCPUAlarm, "resolved", 10s), "90\n", "triggered"},
      {"resolved 10 s ago, normal", Record(kCPUAlarm, "resolved", 10s), "50\n", ""},
      {"triggered, time unparsable, high", Record(kCPUAlarm, "triggered", 0s, "yesterday"), "90\n",
       ""},
      {"triggered, time unparsable, normal", Record(kCPUAlarm, "triggered", 0s, "yesterday"),
       "50\n", "resolved"},
      {"resolved, time unparsable, high", Record(kCPUAlarm, "resolved", 0s, "yesterday"), "90\n",
       "triggered"},
  };
  ExpectDecisions(cpu_, kCPUAlarm, kCPUProcArgv, cases);
}

TEST_F(HostCheckTest, CPUEventsCarryTheirTexts) {
  env_.SetOutput(kCPUProcArgv, "85.5\n");
  cpu_.Run(*ctx_);
  // The second run works on the same context and finds the triggered event of the first in the
  // cache. Without that record a reading of 12.25 would send nothing.
  env_.SetOutput(kCPUProcArgv, "12.25\n");
  cpu_.Run(*ctx_);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].alarm_id(), "system_cpu_usage");
  EXPECT_EQ(sent[0].metric_name(), "system_cpu_usage");
  EXPECT_EQ(sent[0].status(), "triggered");
  EXPECT_EQ(sent[0].severity(), "warning");
  EXPECT_EQ(sent[0].metric_value(), "85.50");
  EXPECT_EQ(sent[0].message(), "High CPU usage detected: 85.50% (threshold: 80.00%)");
  EXPECT_EQ(sent[0].database(), "");
  EXPECT_EQ(sent[1].status(), "resolved");
  EXPECT_EQ(sent[1].severity(), "info");
  EXPECT_EQ(sent[1].metric_value(), "12.25");
  EXPECT_EQ(sent[1].message(), "CPU usage returned to normal: 12.25% (threshold: 80.00%)");
  EXPECT_TRUE(HasLine("CPU usage alarmı gönderildi (ID: " + sent[0].id() + ")"));
  EXPECT_TRUE(HasLine("CPU usage resolved mesajı gönderildi (ID: " + sent[1].id() + ")"));
}

TEST_F(HostCheckTest, CPUProgramFollowsProcStat) {
  // Without /proc/stat the backend must run the other script. The two programs print different
  // numbers, so the metric values below show which one was run: 91.0 also triggers the alarm, and
  // 7.5 then resolves it, which gives one event for each run.
  env_.SetProcStat(false);
  env_.SetOutput(kCPUOtherArgv, "91.0\n");
  cpu_.Run(*ctx_);
  env_.SetProcStat(true);
  env_.SetOutput(kCPUProcArgv, "7.5\n");
  cpu_.Run(*ctx_);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].metric_value(), "91.00");
  EXPECT_EQ(Sent()[1].metric_value(), "7.50");
  for (const auto& call : env_.Calls()) {
    if (call.argv.at(0) == "sh") {
      EXPECT_GT(call.options.timeout.count(), 0) << "every run has a time limit";
    }
  }
}

TEST_F(HostCheckTest, MemoryRepeatsEveryFiveMinutesWhileHigh) {
  // Unlike CPU, a high reading here also looks at the record's age: 299 s sends nothing, 300 s
  // sends again. If the time cannot be read the repeat counts as due, so a damaged record cannot
  // silence the alarm. Going back to normal does not wait for the interval, and a resolved record
  // of 10 s does not hold back a new trigger.
  const std::vector<HostCase> cases = {
      {"no record, high", std::nullopt, "75\n", "triggered"},
      {"no record, normal", std::nullopt, "40\n", ""},
      {"triggered 10 s ago, high", Record(kMemoryAlarm, "triggered", 10s), "75\n", ""},
      {"triggered 299 s ago, high", Record(kMemoryAlarm, "triggered", 299s), "75\n", ""},
      {"triggered 300 s ago, high", Record(kMemoryAlarm, "triggered", 300s), "75\n", "triggered"},
      {"triggered 10 s ago, normal", Record(kMemoryAlarm, "triggered", 10s), "40\n", "resolved"},
      {"resolved 10 s ago, high", Record(kMemoryAlarm, "resolved", 10s), "75\n", "triggered"},
      {"resolved 10 min ago, normal", Record(kMemoryAlarm, "resolved", 600s), "40\n", ""},
      {"triggered, time unparsable, high", Record(kMemoryAlarm, "triggered", 0s, ""), "75\n",
       "triggered"},
      {"triggered, time unparsable, normal", Record(kMemoryAlarm, "triggered", 0s, ""), "40\n",
       "resolved"},
  };
  ExpectDecisions(memory_, kMemoryAlarm, kMemoryArgv, cases);
}

TEST_F(HostCheckTest, DiskRepeatsEveryFiveMinutesWhileHigh) {
  // The first listing has volumes at or above the threshold of 90, the second has none.
  const std::string full = testing::FixtureFile("alarm/ps_get_volume_list.txt");
  const std::string fine = testing::FixtureFile("alarm/ps_get_volume_single.txt");
  // The same rule as for memory, with 240 s as the age that is too young. The unparsable time is a
  // full date and time without a zone, which ParseRFC3339 refuses, so the record has no age and
  // the repeat is sent.
  const std::vector<HostCase> cases = {
      {"no record, full", std::nullopt, full, "triggered"},
      {"no record, fine", std::nullopt, fine, ""},
      {"triggered 4 min ago, full", Record(kDiskAlarm, "triggered", 240s), full, ""},
      {"triggered 5 min ago, full", Record(kDiskAlarm, "triggered", 300s), full, "triggered"},
      {"triggered 4 min ago, fine", Record(kDiskAlarm, "triggered", 240s), fine, "resolved"},
      {"resolved 1 min ago, full", Record(kDiskAlarm, "resolved", 60s), full, "triggered"},
      {"resolved 1 min ago, fine", Record(kDiskAlarm, "resolved", 60s), fine, ""},
      {"triggered, time unparsable, full",
       Record(kDiskAlarm, "triggered", 0s, "2024-05-01T10:40:00"), full, "triggered"},
      {"triggered, time unparsable, fine",
       Record(kDiskAlarm, "triggered", 0s, "2024-05-01T10:40:00"), fine, "resolved"},
  };
  ExpectDecisions(disk_, kDiskAlarm, kDiskArgv, cases);
}

TEST_F(HostCheckTest, MemoryHighForTwelveMinutesSendsThreeEvents) {
  env_.SetOutput(kMemoryArgv, "88.8\n");
  // The runs fall at 0, 30, ... 690 seconds. The run at 300 s finds a record of exactly 300 s and
  // sends, which starts the interval anew; the next is due at 600 s, and the one after that at 900
  // s, past the end of the loop.
  for (int cycle = 0; cycle < 24; ++cycle) {  // 30-second cycles
    memory_.Run(*ctx_);
    env_.Advance(30s);
  }
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].id(), sent[1].id());
  EXPECT_NE(sent[1].id(), sent[2].id());
  EXPECT_EQ(sent[2].message(), "High memory usage detected: 88.80% (threshold: 70.00%)");
  EXPECT_EQ(sent[2].metric_value(), "88.80");
  // At 0, 5 and 10 minutes.
  EXPECT_EQ(*ParseRFC3339(sent[1].timestamp()) - *ParseRFC3339(sent[0].timestamp()), 300s);
  // Both differences are exact because the clock starts on a whole second and moves in whole
  // seconds, so the timestamps lose nothing.
  EXPECT_EQ(*ParseRFC3339(sent[2].timestamp()) - *ParseRFC3339(sent[1].timestamp()), 300s);
  EXPECT_TRUE(HasLine("Memory usage alarmı gönderildi (ID: " + sent[2].id() + ")"));

  env_.SetOutput(kMemoryArgv, "42\n");
  // The clock now stands at 720 s, only 120 s after the last event, and the resolved event is
  // still sent at once.
  memory_.Run(*ctx_);
  // The local list is a copy and does not grow with the fixture's, so it has to be fetched again
  // after each further run.
  sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].status(), "resolved");
  EXPECT_EQ(sent[3].severity(), "info");
  EXPECT_EQ(sent[3].message(), "Memory usage returned to normal: 42.00% (threshold: 70.00%)");
  EXPECT_TRUE(HasLine("Memory usage resolved mesajı gönderildi (ID: " + sent[3].id() + ")"));
}

TEST_F(HostCheckTest, DiskReportsAllVolumesAsOneAlarm) {
  env_.SetOutput(kDiskArgv, testing::FixtureFile("alarm/ps_get_volume_list.txt"));
  disk_.Run(*ctx_);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].alarm_id(), "system_disk_usage");
  EXPECT_EQ(sent[0].status(), "triggered");
  EXPECT_EQ(sent[0].severity(), "warning");
  EXPECT_EQ(sent[0].metric_value(), "95.25");
  EXPECT_EQ(sent[0].message(),
            "High disk usage detected on 2 filesystem(s) (highest: Drive F at 95.25%):\n"
            "Drive E: 91.50% used (Size: 100.0 GB, Free: 8.5 GB)\n"
            "Drive F: 95.25% used (Size: 500.0 GB, Free: 23.8 GB)");

  // Still full a minute later: nothing; after five minutes: again.
  env_.Advance(60s);
  // This run sends nothing and must also leave the record's time alone. The next run comes 60 +
  // 240 = 300 s after the event that was sent, and would be too early if the silent run had
  // renewed the record.
  disk_.Run(*ctx_);
  EXPECT_EQ(Sent().size(), 1u);
  env_.Advance(240s);
  disk_.Run(*ctx_);
  ASSERT_EQ(Sent().size(), 2u);

  // Back to normal.
  env_.SetOutput(kDiskArgv, testing::FixtureFile("alarm/ps_get_volume_single.txt"));
  disk_.Run(*ctx_);
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].status(), "resolved");
  EXPECT_EQ(sent[2].severity(), "info");
  // The CPU and memory events repeat the measured value when they resolve; this one carries 0.00
  // and names no volume.
  EXPECT_EQ(sent[2].metric_value(), "0.00");
  EXPECT_EQ(sent[2].message(), "All filesystem usages returned to normal");
  EXPECT_TRUE(HasLine("Disk usage resolved mesajı gönderildi (ID: " + sent[2].id() + ")"));

  // Normal with a resolved record: nothing.
  disk_.Run(*ctx_);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(HostCheckTest, AbsentOrZeroThresholdsSwitchTheChecksOff) {
  struct Case {
    std::string name;
    std::optional<wire::ThresholdSettings> settings;
  };
  // A zero threshold has to mean off. Compared as a number it would be reached by every reading,
  // and the alarm would never end.
  const std::vector<Case> cases = {
      {"no settings", std::nullopt},
      {"all zero", Thresholds(0, 0, 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context reads its thresholds through a callback into the fixture, so the change takes
    // effect without a new context.
    SetThresholds(c.settings);
    env_.ClearCalls();
    logs_.Clear();
    for (Check* check : std::initializer_list<Check*>{&cpu_, &memory_, &disk_}) check->Run(*ctx_);
    // The whole log is compared, so each check must write its one line, in the order they ran, and
    // nothing else may be logged.
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string>{"CPU threshold değeri ayarlanmamış",
                                                       "Memory threshold değeri ayarlanmamış",
                                                       "Disk threshold değeri ayarlanmamış"}));
    EXPECT_TRUE(env_.Calls().empty()) << "no measuring program runs";
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_F(HostCheckTest, MeasurementFailuresAreLoggedAndChangeNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    Expected<platform::RunResult> answer;
    Check* check;
    std::string want_line;
  };
  // The wanted line is compared as a prefix, which lets some rows stop before the detail of the
  // error. The CPU rows show two layers: the check's own text comes first, then the error text
  // from the backend.
  const std::vector<Case> cases = {
      {"cpu program fails", kCPUProcArgv, Printed("", 1), &cpu_,
       "CPU kullanımı alınamadı: CPU kullanımı alınamadı: exit status 1"},
      {"cpu prints no number", kCPUProcArgv, Printed("abc\n"), &cpu_,
       "CPU kullanımı alınamadı: CPU kullanımı parse edilemedi: parsing \"abc\": invalid syntax"},
      {"memory program missing", kMemoryArgv, Fail(testing::ProgramNotFound("sh")), &memory_,
       "Memory kullanımı alınamadı: "},
      {"memory prints no number", kMemoryArgv, Printed(""), &memory_,
       "Memory kullanımı parse edilemedi: parsing \"\": invalid syntax"},
      {"disk program fails", kDiskArgv, Printed("", 1), &disk_,
       "Windows disk kullanımı alınamadı: exit status 1"},
      {"disk prints no json", kDiskArgv, Printed("Access denied"), &disk_,
       "Windows disk kullanım bilgisi parse edilemedi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckContext& ctx = NewContext();
    for (const char* key : {kCPUAlarm, kMemoryAlarm, kDiskAlarm}) {
      // An hour-old triggered record makes a failure taken for a reading visible. A failed run
      // counted as 0% would send a resolved event, and for memory and disk a high value would send
      // a repeat.
      ctx.StoreAlarm(key, Record(key, "triggered", 3600s));
    }
    // The answer can be a finished run with an exit code or an error in place of a run, as when
    // the program is not found.
    env_.SetProgram(c.argv, c.answer);
    logs_.Clear();
    c.check->Run(ctx);
    EXPECT_EQ(LinesStarting(c.want_line).size(), 1u) << ::testing::PrintToString(logs_.Lines());
    EXPECT_TRUE(Sent().empty());
    for (const char* key : {kCPUAlarm, kMemoryAlarm, kDiskAlarm}) {
      EXPECT_EQ(ctx.LookupAlarm(key)->status(), "triggered") << key;
      // Record always gives the same id, so a fresh one serves for comparison; an event stored by
      // the check would have a different id.
      EXPECT_EQ(ctx.LookupAlarm(key)->id(), Record(key, "triggered", 0s).id()) << key;
    }
  }
}

TEST_F(HostCheckTest, SendFailureLeavesTheCacheForTheNextCycle) {
  env_.SetOutput(kCPUProcArgv, "95\n");
  refuse_sends_ = 1;
  cpu_.Run(*ctx_);
  EXPECT_EQ(LinesStarting(fmt::format("CPU usage alarmı gönderilemedi: {}", kRefused)).size(), 1u)
      << ::testing::PrintToString(logs_.Lines());
  EXPECT_TRUE(Sent().empty());
  // The refused event must not be cached. CPU stays silent while a triggered record exists, so a
  // record of an event that never arrived would hide the alarm until the usage fell.
  EXPECT_FALSE(ctx_->LookupAlarm(kCPUAlarm).has_value());
  // The usage is still 95 and the cache is empty, so this run takes the first-trigger path again
  // and needs no retry logic.
  cpu_.Run(*ctx_);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ctx_->LookupAlarm(kCPUAlarm)->id(), sent[0].id());
  EXPECT_TRUE(HasLine("CPU usage alarmı gönderildi (ID: " + sent[0].id() + ")"));
}

// On a POSIX host the checks read /proc and the file systems through the
// Env: the same decisions, and no program is started for any of them.
TEST_F(HostCheckTest, PosixHostMeasuresWithoutPrograms) {
  constexpr uint64_t kGiB = 1073741824;
  const std::string stat_before = "cpu  1000 0 1000 8000 0 0 0 0 0 0\n";
  // 100 ticks later: 85 user, 5 system, 10 idle.
  env_.SetFileContent("/proc/stat", stat_before);
  // CPU usage is the difference between two samples, and the hook swaps the file during the sleep
  // between them. The ticks grow from 10000 to 10100, and the expected 85.00% is the user share,
  // 85 of 100; the 5 system ticks are not part of it.
  env_.SetSleepHook(
      [&](auto) { env_.SetFileContent("/proc/stat", "cpu  1085 0 1005 8010 0 0 0 0 0 0\n"); });
  // 4000000 of 16000000 kB are available, so 12000000 are used: 75%, above the threshold of 70.
  env_.SetFileContent("/proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 4000000 kB\n");
  env_.SetFileContent("/proc/self/mountinfo",
                      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                      "31 27 8:17 / /data rw,relatime - xfs /dev/sdb1 rw\n");
  // The paths must match the mount points listed above. Root has over half its space left and
  // stays under 90; /data has 5 of 100 GiB left, which is 95% used, so the event names one file
  // system.
  env_.SetFileSystemStats("/", platform::FileSystemSpace{100 * kGiB, 60 * kGiB, 55 * kGiB});
  env_.SetFileSystemStats("/data", platform::FileSystemSpace{100 * kGiB, 5 * kGiB, 5 * kGiB});
  env_.SetKernel(platform::KernelIdentity{"Linux", "6.1.0-18-amd64"});
  std::shared_ptr<host::Host> posix = host::NewPosixHost(env_, timings_);
  CpuCheck cpu(posix);
  MemoryCheck memory(posix);
  DiskCheck disk(posix);
  // Only calls made by the three runs below may count.
  env_.ClearCalls();

  cpu.Run(*ctx_);
  memory.Run(*ctx_);
  disk.Run(*ctx_);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].message(), "High CPU usage detected: 85.00% (threshold: 80.00%)");
  EXPECT_EQ(sent[1].message(), "High memory usage detected: 75.00% (threshold: 70.00%)");
  EXPECT_EQ(sent[2].metric_value(), "95.00");
  EXPECT_EQ(sent[2].message(),
            "High disk usage detected on 1 filesystem(s) (highest: Drive /data at 95.00%):\n"
            "Drive /data: 95.00% used (Size: 100.0 GB, Free: 5.0 GB)");
  // The text after << is evaluated only when the check fails, so Calls()[0] is never read from an
  // empty list.
  EXPECT_TRUE(env_.Calls().empty()) << "a program ran: " << env_.Calls()[0].argv[0];

  // A /proc text the backend cannot read is the check's parse failure.
  env_.SetFileContent("/proc/meminfo", "MemTotal: lots\n");
  // The earlier run's lines are dropped so that the count of one belongs to this run alone.
  logs_.Clear();
  memory.Run(*ctx_);
  EXPECT_EQ(
      LinesStarting("Memory kullanımı parse edilemedi: /proc/meminfo: MemTotal: parsing \"lots\"")
          .size(),
      1u)
      << ::testing::PrintToString(logs_.Lines());
}

}  // namespace
}  // namespace nodewarden::alarm
