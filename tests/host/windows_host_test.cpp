/*
 * Checks how the Windows host code turns program output into metrics, from single parsers up to
 * the whole record. Parser tests pass recorded or inline text straight to a function, while the
 * higher-level tests script FakeEnv with answers keyed by argv and then inspect the returned
 * figures, the runs made and the lines logged. SetWindowsHost and WindowsHostRecord form a pair:
 * one scripts a healthy host, the other holds what it must report, and failure cases alter both
 * sides by the same single fault. The last metrics test starts real processes to prove the time
 * limit. The closing tests cover processor, memory and disk figures that are mostly read through
 * shell commands.
 */
#include "host/windows/windows_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/postgres/log_capture.hpp"
#include "host/expect_outcome.hpp"
#include "platform/env_wrapper.hpp"
#include "support/fake_env.hpp"
#include "support/fixture_file.hpp"
#include "support/scoped_time_zone.hpp"

namespace nodewarden::host::windows {
namespace {

using namespace std::chrono_literals;
using engine::postgres::LogCapture;
using platform::RunOptions;
using platform::RunResult;
using testing::FakeEnv;
using testing::ProgramNotFound;

// Covers the hostmetrics folder; the alarm listings live elsewhere, so those tests call
// FixtureFile with their own path.
std::string Fixture(const std::string& name) { return testing::FixtureFile("hostmetrics/" + name); }

// The command texts as the agent must send them.
const std::string kCpuLoad =
    "Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average | "
    "Select-Object -ExpandProperty Average";
const std::string kCores = "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors";
// Total comes before free, and the figures are kilobytes, so the parser divides by 1024 to reach
// megabytes.
const std::string kMemoryTable =
    "Get-CimInstance Win32_OperatingSystem | Select-Object TotalVisibleMemorySize, "
    "FreePhysicalMemory";
// The sum is in bytes: 17179869184 / 1048576 gives 16384 MB. It describes installed modules, so it
// can exceed the visible total (16384 against 16285 in these tests).
const std::string kInstalled =
    "Get-CimInstance -ClassName Win32_PhysicalMemory | Measure-Object -Property Capacity -Sum | "
    "Select-Object -ExpandProperty Sum";
// Already in megabytes and rounded to a whole number by PowerShell, because the reader takes
// integers: a text such as 9123,4 is rejected and the estimate of a quarter is used instead.
const std::string kAvailable =
    "[math]::Round((Get-Counter '\\Memory\\Available MBytes').CounterSamples.CookedValue)";
const std::string kDriveC = "Get-PSDrive C | Select-Object Used, Free";
const std::string kCaption = "(Get-CimInstance Win32_OperatingSystem).Caption";
const std::string kBuild = "(Get-CimInstance Win32_OperatingSystem).BuildNumber";
// The answer may be a WMI date or a date in some other layout. Only the first can be turned into
// an uptime directly; the other makes the agent send the TotalSeconds query below.
const std::string kBoot = "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime";
const std::string kUptimeSeconds =
    "(Get-Date) - (Get-CimInstance Win32_OperatingSystem).LastBootUpTime | Select-Object "
    "-ExpandProperty TotalSeconds";

// The whole command is one argv element, so its pipes and quotes reach PowerShell untouched.
// FakeEnv looks answers up by this argv, so a text that differs in one character counts as a
// program that is not there.
std::vector<std::string> Ps(const std::string& text) { return {"powershell", "-Command", text}; }

// Makes one exact command line fail as if the program were not installed. argv must not be empty.
void Missing(FakeEnv& env, std::vector<std::string> argv) {
  // Copied out before argv is moved: arguments are evaluated in no fixed order, so reading argv[0]
  // inside the call below could see an emptied vector.
  std::string name = argv[0];
  env.SetProgram(std::move(argv), Fail(ProgramNotFound(name)));
}

// A Windows Server 2019 host where every first choice answers; WMIC is not
// registered, so any fallback to it fails as a missing program.
void SetWindowsHost(FakeEnv& env) {
  env.SetOutput(Ps(kCpuLoad), Fixture("ps_cpu_average.txt"));
  env.SetOutput(Ps(kCores), Fixture("ps_logical_processors.txt"));
  // The installed-sum and counter queries get no answer here. Together with the absent WMIC this
  // means that breaking this one table is enough to make all four memory strategies fail.
  env.SetOutput(Ps(kMemoryTable), Fixture("ps_memory_table.txt"));
  env.SetOutput(Ps(kDriveC), Fixture("ps_psdrive_c.txt"));
  env.SetOutput(Ps(kCaption), Fixture("ps_caption.txt"));
  env.SetOutput(Ps(kBuild), Fixture("ps_build.txt"));
  env.SetOutput(Ps(kBoot), Fixture("ps_last_boot_cim.txt"));
  env.SetOutput(Ps(kUptimeSeconds), Fixture("ps_uptime_seconds.txt"));
}

// What that host reports.
SystemMetricsRecord WindowsHostRecord() {
  SystemMetricsRecord m;
  m.cpu_usage = 12;
  m.cpu_cores = 8;
  // Windows has no load average, so all three figures are the CPU percentage divided by 100: 12
  // becomes 0.12. When the CPU reading fails they drop to zero with it.
  m.load_average_1m = m.load_average_5m = m.load_average_15m = 0.12;
  // 16676528 / 1024 is 16285.67 and 8551940 / 1024 is 8351.50; both are cut down, where rounding
  // would give 16286 and 8352.
  m.total_memory = 16285;  // 16676528 kB
  m.free_memory = 8351;    // 8551940 kB
  // Worked out from the megabyte figures after they were cut. The raw kilobytes would give about
  // 48.7187 instead of 48.7197, which the 1e-9 tolerance in ExpectRecord tells apart.
  m.memory_usage = (16285.0 - 8351.0) / 16285.0 * 100.0;
  m.total_disk = 239;  // 90 GiB used + 149 GiB free
  m.free_disk = 149;
  // Joined from two queries, the caption and the build number. If either fails, both this field
  // and kernel_version stay empty.
  m.os_version = "Microsoft Windows Server 2019 Standard (Build 17763)";
  m.kernel_version = "17763";
  m.uptime = 34188;
  return m;
}

// Uses EXPECT throughout so that one run shows every differing field. Values that come from a
// division get a tolerance; whole numbers and texts must match exactly.
void ExpectRecord(const SystemMetricsRecord& got, const SystemMetricsRecord& want) {
  EXPECT_NEAR(got.cpu_usage, want.cpu_usage, 1e-9);
  EXPECT_EQ(got.cpu_cores, want.cpu_cores);
  EXPECT_NEAR(got.load_average_1m, want.load_average_1m, 1e-9);
  EXPECT_NEAR(got.load_average_5m, want.load_average_5m, 1e-9);
  EXPECT_NEAR(got.load_average_15m, want.load_average_15m, 1e-9);
  EXPECT_EQ(got.total_memory, want.total_memory);
  EXPECT_EQ(got.free_memory, want.free_memory);
  EXPECT_NEAR(got.memory_usage, want.memory_usage, 1e-9);
  EXPECT_EQ(got.total_disk, want.total_disk);
  EXPECT_EQ(got.free_disk, want.free_disk);
  EXPECT_EQ(got.os_version, want.os_version);
  EXPECT_EQ(got.kernel_version, want.kernel_version);
  EXPECT_EQ(got.uptime, want.uptime);
}

// Matches whole lines, not parts of them, so a message with an extra prefix does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Exactly these log lines, or none.
void ExpectLogLines(const LogCapture& logs, const std::vector<std::string>& want) {
  EXPECT_EQ(logs.Lines(), want);
}

// ---- parsers ----

TEST(HostMetricsParsers, CpuLoad) {
  // parse is stored as a callable so that it runs inside the loop, under the trace that names the
  // case. An empty want means the parser must fail with exactly the given error text.
  struct Case {
    std::string name;
    std::function<Expected<double>()> parse;
    std::optional<double> want;
    std::string error;
  };
  // Text is trimmed before it is read, which is why the errors quote "" for blank output. The two
  // WMIC failures differ: without a line feed there is no value line at all, while a blank second
  // line is a value that cannot be read.
  const std::vector<Case> cases = {
      {"whole percent", [] { return ParseCpuAverage(Fixture("ps_cpu_average.txt")); }, 12, ""},
      {"average of two packages",
       [] { return ParseCpuAverage(Fixture("ps_cpu_average_two_packages.txt")); }, 12.5, ""},
      // A localised PowerShell writes a decimal comma.
      {"decimal comma", [] { return ParseCpuAverage(Fixture("ps_cpu_average_comma.txt")); },
       std::nullopt, "CPU yüzdesi parse edilemedi: parsing \"12,5\": invalid syntax"},
      {"no processor reports a load", [] { return ParseCpuAverage("\r\n"); }, std::nullopt,
       "CPU yüzdesi parse edilemedi: parsing \"\": invalid syntax"},
      {"wmic listing", [] { return ParseWmicCpuLoad(Fixture("wmic_cpu_loadpercentage.txt")); }, 7,
       ""},
      {"wmic header only, no line feed", [] { return ParseWmicCpuLoad("LoadPercentage  "); },
       std::nullopt, "Geçersiz WMIC çıktısı"},
      {"wmic empty value", [] { return ParseWmicCpuLoad("LoadPercentage  \r\r\n\r\r\n"); },
       std::nullopt, "CPU yükü parse edilemedi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(c.parse(), c.want, c.error);
  }
}

TEST(HostMetricsParsers, LogicalProcessors) {
  struct Case {
    std::string name;
    std::function<Expected<int32_t>()> parse;
    std::optional<int32_t> want;
    std::string error;
  };
  // 4294967296 is 2^32. Narrowed to 32 bits without a check it would become 0 and look like a
  // valid answer, so it has to be reported as out of range.
  const std::vector<Case> cases = {
      {"powershell", [] { return ParseLogicalProcessors(Fixture("ps_logical_processors.txt")); }, 8,
       ""},
      // Several packages: only the first row counts.
      {"wmic, two packages",
       [] {
         // The expected 16 is the count of one package, not a total over both rows.
         return ParseWmicLogicalProcessors(Fixture("wmic_logical_processors_two_packages.txt"));
       },
       16, ""},
      {"beyond 32 bits", [] { return ParseLogicalProcessors("4294967296\r\n"); }, std::nullopt,
       "CPU çekirdek sayısı parse edilemedi: parsing \"4294967296\": value out of range"},
      {"not a number", [] { return ParseLogicalProcessors("8 cores"); }, std::nullopt,
       "CPU çekirdek sayısı parse edilemedi: parsing \"8 cores\": invalid syntax"},
      {"wmic without value line", [] { return ParseWmicLogicalProcessors(""); }, std::nullopt,
       "Geçersiz WMIC çıktısı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(c.parse(), c.want, c.error);
  }
}

TEST(HostMetricsParsers, MemoryStrategies) {
  struct Case {
    std::string name;
    std::function<Expected<MemorySizes>()> parse;
    std::optional<MemorySizes> want;
    std::string error;
  };
  // Windows PowerShell puts an empty line before a table. This copy lacks it, so the values sit
  // one line higher and a parser that relied on a fixed line number would miss them.
  const std::string table_without_blank =
      "TotalVisibleMemorySize FreePhysicalMemory\r\n---------------------- ------------------\r\n"
      "              16676528            8551940\r\n";
  // Each strategy ends in the same pair, total and free megabytes, and a zero in either one is an
  // error. That rule is what turns an unreadable number, which is first read as zero, into a
  // failure that lets the next strategy run.
  const std::vector<Case> cases = {
      {"visible memory table",
       [] { return ParseVisibleMemoryTable(Fixture("ps_memory_table.txt")); },
       MemorySizes{16285, 8351}, ""},
      {"table without the leading empty line",
       [&] { return ParseVisibleMemoryTable(table_without_blank); }, MemorySizes{16285, 8351}, ""},
      {"table without values",
       [] {
         // The dashes are the last line, so there is no row to take figures from and both count as
         // zero.
         return ParseVisibleMemoryTable("\r\nTotalVisibleMemorySize FreePhysicalMemory\r\n---\r\n");
       },
       std::nullopt, "Geçersiz bellek değerleri"},
      {"values that do not read count as zero",
       [] { return ParseVisibleMemoryTable("\r\nA B\r\n- -\r\nabc 8551940\r\n"); }, std::nullopt,
       "Geçersiz bellek değerleri"},
      {"empty output", [] { return ParseVisibleMemoryTable(""); }, std::nullopt,
       "Geçersiz bellek bilgisi çıktısı"},
      {"wmic total and free",
       [] {
         // The two WMIC answers use different units: the total is in bytes and the free figure in
         // kilobytes. 17076764672 bytes and 16676528 kB are the same amount, so the result equals
         // that of the table.
         auto total = ParseWmicTotalPhysicalMemory(Fixture("wmic_total_physical_memory.txt"));
         auto free = ParseWmicFreePhysicalMemory(Fixture("wmic_free_physical_memory.txt"));
         // A fixture that cannot be read gives an error text no case expects, so it shows up as a
         // failed comparison instead of a dereferenced error.
         if (!total || !free) return Expected<MemorySizes>(Fail(Error("unreadable fixture")));
         return MemoryFromWmic(*total, *free);
       },
       MemorySizes{16285, 8351}, ""},
      {"wmic free without value line",
       [] {
         // The heading alone, without a line feed, has no value line. The error arises in this
         // parser, so MemoryFromWmic is not reached and the total passed to it does not matter.
         auto free = ParseWmicFreePhysicalMemory("FreePhysicalMemory");
         return free ? MemoryFromWmic(1 << 30, *free) : Expected<MemorySizes>(Fail(free.error()));
       },
       std::nullopt, "Geçersiz boş bellek bilgisi çıktısı"},
      {"wmic free below one megabyte", [] { return MemoryFromWmic(17076764672, 1000); },
       std::nullopt, "Geçersiz bellek değerleri"},
      // A quarter of the installed memory counts as free.
      {"two 8 GiB modules",
       [] { return ParseWmicMemoryChips(Fixture("wmic_memorychip_two_8gib.txt")); },
       MemorySizes{16384, 4096}, ""},
      {"module list without modules", [] { return ParseWmicMemoryChips("Capacity  \r\r\n\r\r\n"); },
       std::nullopt, "Geçersiz toplam bellek değeri"},
      {"module list without line feed", [] { return ParseWmicMemoryChips("Capacity"); },
       std::nullopt, "Geçersiz memorychip çıktısı"},
      {"installed sum with counter",
       [] {
         // The counter text is handed over raw and read inside MemoryFromInstalledBytes. A missing
         // or unreadable text is no error there: free memory then becomes a quarter of the total,
         // 16384 / 4 = 4096.
         std::string available = Fixture("ps_available_mbytes.txt");
         return Expected<MemorySizes>(MemoryFromInstalledBytes(
             *ParseInstalledMemoryBytes(Fixture("ps_physical_memory_sum.txt")), available));
       },
       MemorySizes{16384, 9123}, ""},
      {"installed sum, counter failed",
       [] { return Expected<MemorySizes>(MemoryFromInstalledBytes(17179869184, std::nullopt)); },
       MemorySizes{16384, 4096}, ""},
      {"installed sum, counter unreadable",
       [] { return Expected<MemorySizes>(MemoryFromInstalledBytes(17179869184, "9123,4\r\n")); },
       MemorySizes{16384, 4096}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(c.parse(), c.want, c.error);
  }
  // Used is total minus free, 16384 - 4096 = 12288, and 12288 / 16384 gives 75 percent.
  auto usage = MemoryUsageFrom({16384, 4096});
  EXPECT_EQ(usage.used_mb, 12288);
  EXPECT_DOUBLE_EQ(usage.usage_percent, 75.0);
}

TEST(HostMetricsParsers, DriveCTable) {
  auto disk = ParsePSDriveUsedFree(Fixture("ps_psdrive_c.txt"));
  ASSERT_TRUE(disk.has_value()) << disk.error().message();
  EXPECT_EQ(disk->used_gb, 90);
  EXPECT_EQ(disk->avail_gb, 149);  // 160054034432 bytes, rounded down
  // The total is the sum of the two figures above, 90 + 149, and so carries their rounding.
  EXPECT_EQ(disk->total_gb, 239);

  // Too few lines to hold a table is an error, unlike the case below, where the lines are there
  // but carry no values.
  auto short_output = ParsePSDriveUsedFree("\r\n       Used\r\n");
  ASSERT_FALSE(short_output.has_value());
  EXPECT_EQ(short_output.error().message(), "Geçersiz disk bilgisi çıktısı");

  // No line with two fields: zero, not an error.
  auto no_values = ParsePSDriveUsedFree("Used Free\r\n---- ----\r\n\r\n");
  ASSERT_TRUE(no_values.has_value());
  // A zero total is accepted here, whereas the memory parsers reject it.
  EXPECT_EQ(no_values->total_gb, 0);
}

TEST(HostMetricsParsers, Uptime) {
  // WMI dates are read as local time, so the zone must be fixed for the expected values to hold on
  // any machine. POSIX zone strings count hours west of UTC, hence the minus sign for a zone to
  // the east.
  testing::ScopedTimeZone tz("XST-3");  // three hours east of UTC, no daylight saving
  const auto now = std::chrono::sys_days(std::chrono::year(2024) / 1 / 15) + 10h;

  // 09:30:12 local is 06:30:12 UTC; the +000 suffix of the text is ignored.
  EXPECT_EQ(UptimeFromWmiDate(Fixture("ps_last_boot_wmi.txt"), now), 3 * 3600 + 29 * 60 + 48);
  // The first run has 13 digits and is passed over; the second has the 14 that a date with time
  // needs. The date may therefore stand anywhere in the text.
  EXPECT_EQ(UptimeFromWmiDate("boot 2024011509301 then 20240115093012", now),
            3 * 3600 + 29 * 60 + 48);
  // No value means "not a WMI date" and is not reported as an error; getWindowsUptime takes it as
  // the sign to ask for TotalSeconds.
  EXPECT_EQ(UptimeFromWmiDate(Fixture("ps_last_boot_cim.txt"), now), std::nullopt);
  EXPECT_EQ(UptimeFromWmiDate("2024011509301", now), std::nullopt);
  // A boot time beyond the clock's range is garbage, but must not overflow.
  EXPECT_EQ(UptimeFromWmiDate("50000101000000.000000+180", now), int64_t{-93912260400});

  struct Case {
    std::string name, input;
    std::optional<int64_t> want;
    std::string error;
  };
  // The text is read as a floating-point number and then cut to whole seconds. 1e30 is a valid
  // number, so the range must be checked before the conversion, which is undefined in C++ for
  // values that do not fit.
  const std::vector<Case> cases = {
      {"fractions are cut off", Fixture("ps_uptime_seconds.txt"), 34188, ""},
      {"toward zero", "-5.9", -5, ""},
      {"decimal comma", "34188,23", std::nullopt,
       "Uptime parse edilemedi: parsing \"34188,23\": invalid syntax"},
      {"beyond 64 bits", "1e30", std::nullopt,
       "Uptime parse edilemedi: parsing \"1e30\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(ParseUptimeSeconds(c.input), c.want, c.error);
  }
}

TEST(HostMetricsParsers, VolumeNameAndSizes) {
  // A volume is one letter followed by a colon, returned in the case it was written. Network
  // shares, POSIX paths and a leading digit give an empty name, which DiskUsageOf reports as an
  // unknown drive.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"D:\\PostgreSQL\\16\\data", "D:"},
      {"e:/pgdata", "e:"},
      {"/var/lib/postgresql/16/main", ""},
      {"", ""},
      {"1:\\data", ""},
      {"\\\\server\\share\\data", ""},
  };
  for (const auto& [path, want] : names) {
    SCOPED_TRACE(path);
    EXPECT_EQ(VolumeName(path), want);
  }

  struct Case {
    std::string name, json;
    std::optional<VolumeSizes> want;  // free, total
  };
  // "Size" is also the start of "SizeRemaining", so the key must be matched whole: with only
  // SizeRemaining present there is no total and parsing fails. The order of the keys and the
  // spacing do not matter, and null is a present value that counts as zero.
  const std::vector<Case> cases = {
      {"windows powershell", Fixture("ps_volume_d.txt"), VolumeSizes{26843545600, 107374182400}},
      {"one line", "{\"SizeRemaining\":5,\"Size\":10}", VolumeSizes{5, 10}},
      {"size listed first", "{\r\n    \"Size\":  10,\r\n    \"SizeRemaining\":  5\r\n}\r\n",
       VolumeSizes{5, 10}},
      {"null values count as zero", "{\"SizeRemaining\": null, \"Size\": null}", VolumeSizes{0, 0}},
      {"no Size key", "{\"SizeRemaining\": 5}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message repeats the complete output, line breaks included. It is built for each case but
    // matters only where no sizes are wanted.
    ExpectOutcome(ParseVolumeSizes(c.json), c.want, "PowerShell çıktısı işlenemedi: " + c.json);
  }
}

// ---- alarm measurements ----

TEST(ParsePercentOutput, ReadsOneNumber) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  // The output must be one number and nothing else once surrounding white space is trimmed. Text
  // after the number, such as a second line or a decimal comma, makes it unreadable instead of
  // being dropped.
  const std::vector<Case> cases = {
      {"78.6\n", 78.6},        // top's user share
      {"10.4545\n", 10.4545},  // free's used share
      {"  0\r\n", 0},          {"100", 100},
      {"", std::nullopt},      {"\n", std::nullopt},
      {"us,\n", std::nullopt},  // top printed "%Cpu(s):100.0 us," with no gap
      {"12,5", std::nullopt},  {"12.0\n5.0\n", std::nullopt},  // two lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParsePercentOutput(c.in);
    if (c.want) {
      // ASSERT leaves the test here, so the dereference below cannot touch a failed result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_DOUBLE_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  EXPECT_EQ(ParsePercentOutput("abc\n").error().message(), "parsing \"abc\": invalid syntax");
}

TEST(ParseVolumeList, ReadsRecordedListings) {
  auto two = ParseVolumeList(testing::FixtureFile("alarm/ps_get_volume_list.txt"));
  ASSERT_TRUE(two.has_value()) << two.error().message();
  ASSERT_EQ(two->size(), 3u);
  // Entries keep the order of the listing. The figures of this one agree: 9126805504 of
  // 107374182400 bytes is 8.5 percent free, which leaves 91.5 percent used.
  EXPECT_EQ((*two)[1].name, "E");
  EXPECT_DOUBLE_EQ((*two)[1].used_percent, 91.5);
  EXPECT_DOUBLE_EQ((*two)[1].size, 107374182400.0);
  EXPECT_DOUBLE_EQ((*two)[1].free_space, 9126805504.0);

  // One volume comes without brackets.
  auto one = ParseVolumeList(testing::FixtureFile("alarm/ps_get_volume_single.txt"));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "C");

  // No letter, or a used share that is not a number: left out; sizes that
  // are not numbers count as 0.
  auto odd = ParseVolumeList(testing::FixtureFile("alarm/ps_get_volume_odd.txt"));
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].name, "G");
  EXPECT_EQ((*odd)[0].size, 0);
  EXPECT_EQ((*odd)[0].free_space, 0);
}

TEST(ParseVolumeList, RejectsWhatIsNoListing) {
  // Several of these are valid JSON but still no listing: a bare string, a bare number, and an
  // array whose elements are not objects. An object with unusable fields is merely left out, as
  // shown above, but a wrong shape fails the whole text.
  for (std::string in :
       {"", "Get-Volume : Access denied", "[1, 2]", "\"C\"", "42", "[{\"DriveLetter\": \"C\""}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseVolumeList(in).has_value());
  }
  // An empty array is a valid answer with no volumes and must stay distinct from a failure.
  auto empty = ParseVolumeList("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---- the record ----

TEST(SystemMetrics, FirstChoicesOfAWindowsHost) {
  // LogCapture is not passed to the code under test, so it has to exist before the first call
  // whose lines it should collect.
  LogCapture logs;
  FakeEnv env;
  SetWindowsHost(env);
  Timings timings;
  // Nothing waits for this, since FakeEnv answers at once; the value is there to be found again in
  // the options of each recorded call.
  timings.program_timeout = 7s;

  ExpectRecord(NewWindowsHost(env, timings)->SystemMetrics(), WindowsHostRecord());

  // Every program ran with the time limit; no fallback was needed except
  // the TotalSeconds query after a boot time without a WMI date.
  std::vector<std::string> commands;
  for (const auto& call : env.Calls()) {
    // Must stop the test on failure, because argv[2] is read below.
    ASSERT_EQ(call.argv.size(), 3u);
    EXPECT_EQ(call.argv[0], "powershell");
    EXPECT_EQ(call.argv[1], "-Command");
    EXPECT_EQ(call.options.timeout, 7s);
    commands.push_back(call.argv[2]);
  }
  // Compares the full list, so an extra query, a missing one or a changed order fails the test.
  EXPECT_EQ(commands, (std::vector<std::string>{kCpuLoad, kCores, kMemoryTable, kDriveC, kCaption,
                                                kBuild, kBoot, kUptimeSeconds}));
  EXPECT_EQ(
      logs.Lines(),
      (std::vector<std::string>{"RAM bilgisi başarıyla alındı: 16285 MB toplam, 8351 MB boş"}));
}

TEST(SystemMetrics, FailuresLeaveTheirFieldsAtZero) {
  const std::string kWmicMissing = "exec: \"wmic\": executable file not found in $PATH";
  const std::string kPsMissing = "exec: \"powershell\": executable file not found in $PATH";
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    // Applied to a copy of the healthy record, so each case also proves that the fault left all
    // other fields alone.
    std::function<void(SystemMetricsRecord&)> change;  // of the Windows host's record
    std::vector<std::string> logs;                     // lines that must appear
  };
  // CPU and memory treat bad output differently. For the CPU, a failed run leads on to WMIC, but a
  // run that succeeded with unreadable text ends the search. For memory, either kind of failure
  // moves on to the next strategy.
  const std::vector<Case> cases = {
      {"decimal comma: no wmic, loads zero",
       [](FakeEnv& env) { env.SetOutput(Ps(kCpuLoad), Fixture("ps_cpu_average_comma.txt")); },
       [](SystemMetricsRecord& m) {
         m.cpu_usage = m.load_average_1m = m.load_average_5m = m.load_average_15m = 0;
       },
       {"Windows CPU kullanımı alınamadı: CPU yüzdesi parse edilemedi: parsing \"12,5\": invalid "
        "syntax"}},
      {"no processor reports a load",
       [](FakeEnv& env) { env.SetOutput(Ps(kCpuLoad), ""); },
       [](SystemMetricsRecord& m) {
         m.cpu_usage = m.load_average_1m = m.load_average_5m = m.load_average_15m = 0;
       },
       {"Windows CPU kullanımı alınamadı: CPU yüzdesi parse edilemedi: parsing \"\": invalid "
        "syntax"}},
      {"powershell failed, wmic answers",
       [](FakeEnv& env) {
         // The third argument is the exit status. A status other than zero counts as a failed run,
         // so WMIC is asked next.
         env.SetOutput(Ps(kCpuLoad), "", 1);
         env.SetOutput({"wmic", "cpu", "get", "loadpercentage"},
                       Fixture("wmic_cpu_loadpercentage.txt"));
       },
       [](SystemMetricsRecord& m) {
         m.cpu_usage = 7;
         // The load figures follow the fallback value as well: 7 / 100.
         m.load_average_1m = m.load_average_5m = m.load_average_15m = 0.07;
       },
       {}},
      // A program killed at its time limit is a failed run like any other.
      {"powershell timed out, wmic missing",
       [](FakeEnv& env) {
         // After the timeout WMIC is tried and is missing, so the logged error is WMIC's and the
         // timeout itself does not appear. The prefix stands twice because the error already
         // carries it when the caller logs it.
         env.SetProgram(Ps(kCpuLoad),
                        Fail(Error::Timeout("powershell: killed after the time limit of 60s")));
       },
       [](SystemMetricsRecord& m) {
         m.cpu_usage = m.load_average_1m = m.load_average_5m = m.load_average_15m = 0;
       },
       {"Windows CPU kullanımı alınamadı: Windows CPU kullanımı alınamadı: " + kWmicMissing}},
      {"cores from wmic: first package",
       [](FakeEnv& env) {
         Missing(env, Ps(kCores));
         // Scripted with the listing of two packages, so the expected 16 also shows that the first
         // row is used on this path.
         env.SetOutput({"wmic", "cpu", "get", "NumberOfLogicalProcessors"},
                       Fixture("wmic_logical_processors_two_packages.txt"));
       },
       [](SystemMetricsRecord& m) { m.cpu_cores = 16; },
       {}},
      {"cores unknown",
       [](FakeEnv& env) { Missing(env, Ps(kCores)); },
       [](SystemMetricsRecord& m) { m.cpu_cores = 0; },
       {"Windows CPU çekirdek sayısı alınamadı: CPU çekirdek sayısı alınamadı: " + kWmicMissing}},
      {"all four memory strategies fail",
       [](FakeEnv& env) { env.SetOutput(Ps(kMemoryTable), "", 1); },
       [](SystemMetricsRecord& m) {
         m.total_memory = 4096;
         m.free_memory = 1024;
         m.memory_usage = 75;
       },
       {"Windows RAM bilgisi alınamadı, varsayılan değerler kullanılıyor (4GB)"}},
      {"strategy 2: wmic system figures",
       [](FakeEnv& env) {
         // The run succeeds but its output is blank, which is enough to move on. The record stays
         // unchanged because the WMIC fixtures describe the same amounts as the table.
         env.SetOutput(Ps(kMemoryTable), "\r\n");
         env.SetOutput({"wmic", "ComputerSystem", "get", "TotalPhysicalMemory"},
                       Fixture("wmic_total_physical_memory.txt"));
         env.SetOutput({"wmic", "OS", "get", "FreePhysicalMemory"},
                       Fixture("wmic_free_physical_memory.txt"));
       },
       [](SystemMetricsRecord&) {},
       {"RAM bilgisi başarıyla alındı: 16285 MB toplam, 8351 MB boş"}},
      {"strategy 3: two 8 GiB modules",
       [](FakeEnv& env) {
         // The WMIC system figures have no answer in this setup either, so strategy 2 fails as
         // well and the module list is reached.
         Missing(env, Ps(kMemoryTable));
         env.SetOutput({"wmic", "memorychip", "get", "Capacity"},
                       Fixture("wmic_memorychip_two_8gib.txt"));
       },
       [](SystemMetricsRecord& m) {
         m.total_memory = 16384;
         m.free_memory = 4096;
         m.memory_usage = 75;
       },
       {"RAM bilgisi başarıyla alındı: 16384 MB toplam, 4096 MB boş"}},
      {"strategy 4: installed sum and counter",
       [](FakeEnv& env) {
         // Strategies 2 and 3 need WMIC, which has no answers here, so the search falls through to
         // the installed sum.
         Missing(env, Ps(kMemoryTable));
         env.SetOutput(Ps(kInstalled), Fixture("ps_physical_memory_sum.txt"));
         env.SetOutput(Ps(kAvailable), Fixture("ps_available_mbytes.txt"));
       },
       [](SystemMetricsRecord& m) {
         m.total_memory = 16384;
         m.free_memory = 9123;
         // Used share from the counter's figure: 7261 of 16384 MB, about 44.3 percent.
         m.memory_usage = (16384.0 - 9123.0) / 16384.0 * 100.0;
       },
       {}},
      {"drive C table too short",
       [](FakeEnv& env) { env.SetOutput(Ps(kDriveC), "\r\n"); },
       [](SystemMetricsRecord& m) { m.total_disk = m.free_disk = 0; },
       {"Windows disk kullanımı alınamadı: Geçersiz disk bilgisi çıktısı"}},
      {"drive C query failed",
       [](FakeEnv& env) { env.SetOutput(Ps(kDriveC), "", 1); },
       [](SystemMetricsRecord& m) { m.total_disk = m.free_disk = 0; },
       {"Windows disk kullanımı alınamadı: Disk kullanımı alınamadı: exit status 1"}},
      {"no build number",
       [](FakeEnv& env) { env.SetOutput(Ps(kBuild), "", 1); },
       [](SystemMetricsRecord& m) { m.os_version = m.kernel_version = ""; },
       {"Windows OS bilgileri alınamadı: Windows build numarası alınamadı: exit status 1"}},
      {"no caption",
       [](FakeEnv& env) { Missing(env, Ps(kCaption)); },
       [](SystemMetricsRecord& m) { m.os_version = m.kernel_version = ""; },
       {"Windows OS bilgileri alınamadı: Windows sürümü alınamadı: " + kPsMissing}},
      {"no boot time",
       [](FakeEnv& env) { env.SetOutput(Ps(kBoot), "", 1); },
       [](SystemMetricsRecord& m) { m.uptime = 0; },
       {"Windows uptime bilgisi alınamadı: Son başlangıç zamanı alınamadı: exit status 1"}},
      {"total seconds unreadable",
       [](FakeEnv& env) { env.SetOutput(Ps(kUptimeSeconds), "34188,2\r\n"); },
       [](SystemMetricsRecord& m) { m.uptime = 0; },
       {"Windows uptime bilgisi alınamadı: Uptime parse edilemedi: parsing \"34188,2\": invalid "
        "syntax"}},
      {"total seconds failed",
       [](FakeEnv& env) { env.SetOutput(Ps(kUptimeSeconds), "", 1); },
       [](SystemMetricsRecord& m) { m.uptime = 0; },
       {"Windows uptime bilgisi alınamadı: Uptime hesaplanamadı: exit status 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeEnv env;
    SetWindowsHost(env);
    // Has to follow SetWindowsHost: the case replaces the answer already stored for the same argv.
    c.setup(env);
    auto want = WindowsHostRecord();
    c.change(want);
    ExpectRecord(getWindowsSystemMetrics(env), want);
    // Looks for the listed lines only; other lines, such as the memory success message, may appear
    // too.
    for (const auto& line : c.logs) EXPECT_TRUE(Contains(logs.Lines(), line)) << line;
  }
}

TEST(SystemMetrics, CommaInCpuOutputDoesNotTryWmic) {
  FakeEnv env;
  SetWindowsHost(env);
  env.SetOutput(Ps(kCpuLoad), Fixture("ps_cpu_average_comma.txt"));
  // WMIC would answer with 7 here, so a fallback taken by mistake would show both as a value and
  // as a recorded run.
  env.SetOutput({"wmic", "cpu", "get", "loadpercentage"}, Fixture("wmic_cpu_loadpercentage.txt"));
  EXPECT_FALSE(getWindowsCPUUsage(env).has_value());
  EXPECT_TRUE(env.ArgvsOf("wmic").empty());
}

TEST(SystemMetrics, MemoryStrategiesRunInOrder) {
  LogCapture logs;
  FakeEnv env;  // nothing answers
  auto usage = getWindowsRAMUsage(env);
  EXPECT_EQ(usage.total_mb, 4096);
  EXPECT_EQ(usage.free_mb, 1024);
  // Derived like any other reading: 4096 - 1024 = 3072 used, which is 75 percent.
  EXPECT_EQ(usage.used_mb, 3072);
  EXPECT_DOUBLE_EQ(usage.usage_percent, 75.0);
  std::vector<std::vector<std::string>> argvs;
  for (const auto& c : env.Calls()) argvs.push_back(c.argv);
  // Strategy 2 stops at its first failed program; strategy 4 does not run
  // the counter when the sum failed.
  EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{
                       Ps(kMemoryTable),
                       {"wmic", "ComputerSystem", "get", "TotalPhysicalMemory"},
                       {"wmic", "memorychip", "get", "Capacity"},
                       Ps(kInstalled),
                   }));
  // Single strategies do not log; only the fallback line appears.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "Windows RAM bilgisi alınamadı, varsayılan değerler kullanılıyor (4GB)"}));
}

TEST(SystemMetrics, BootTimeAsWmiDateIsLocalTime) {
  testing::ScopedTimeZone tz("XST-3");
  FakeEnv env;  // its clock reads 2024-01-15 10:00:00 UTC
  env.SetOutput(Ps(kBoot), Fixture("ps_last_boot_wmi.txt"));
  auto uptime = getWindowsUptime(env);
  ASSERT_TRUE(uptime.has_value()) << uptime.error().message();
  // 09:30:12 in a zone three hours ahead is 06:30:12 UTC, and from there to 10:00:00 it is 3 h 29
  // min 48 s.
  EXPECT_EQ(*uptime, 3 * 3600 + 29 * 60 + 48);
  EXPECT_EQ(env.Calls().size(), 1u);  // no TotalSeconds query
}

// An Env whose PowerShell never finishes: a real `sleep` stands in for it.
class HangingPowerShellEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Swaps the program but forwards the options, so the real environment enforces the caller's time
  // limit on a real process. WMIC fails at once, which keeps the fallbacks from adding time or
  // depending on the machine.
  Expected<RunResult> Run(const std::vector<std::string>& argv,
                          const RunOptions& options) override {
    if (!argv.empty() && argv[0] == "powershell") return target().Run({"sleep", "30"}, options);
    if (!argv.empty() && argv[0] == "wmic") return Fail(ProgramNotFound("wmic"));
    return target().Run(argv, options);
  }
};

TEST(SystemMetrics, HangingProgramIsCutOffAtTheTimeLimit) {
  LogCapture logs;
  // Runs real processes, so the test needs a `sleep` program on the machine.
  HangingPowerShellEnv env(platform::RealEnv());
  Timings timings;
  timings.program_timeout = 100ms;
  // A steady clock, so that an adjustment of the system time during the test cannot distort the
  // measured span.
  auto started = std::chrono::steady_clock::now();
  auto m = getWindowsSystemMetrics(env, timings);
  auto took = std::chrono::steady_clock::now() - started;

  // Seven PowerShell runs of 100 ms each, not seven times 30 s.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(m.cpu_usage, 0);
  EXPECT_EQ(m.cpu_cores, 0);
  EXPECT_EQ(m.total_memory, 4096);
  EXPECT_EQ(m.total_disk, 0);
  EXPECT_EQ(m.os_version, "");
  EXPECT_EQ(m.uptime, 0);
  // The message names sleep because that is the program the real environment was given to run.
  EXPECT_TRUE(Contains(logs.Lines(),
                       "Windows disk kullanımı alınamadı: Disk kullanımı alınamadı: sleep: killed "
                       "after the time limit of 100ms"));
}

// ---- node-report figures ----

TEST(NodeReportFigures, ProcessorCount) {
  // These texts must equal what GetTotalvCpu sends: they are both the keys of the scripted answers
  // and the expected list of runs.
  const std::vector<std::string> kNproc = {"sh", "-c", "nproc"};
  const std::vector<std::string> kLscpu = {"sh", "-c",
                                           "lscpu | grep 'CPU(s):' | head -n 1 | awk '{print $2}'"};
  const std::vector<std::string> kBareNproc = {"nproc"};
  const std::vector<std::string> kGrep = {"sh", "-c", "grep -c processor /proc/cpuinfo"};
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    int32_t want;
    // The exact runs in order, which shows where the search stopped as well as where its value
    // came from.
    std::vector<std::vector<std::string>> runs;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"shell nproc", [&](FakeEnv& env) { env.SetOutput(kNproc, "4\n"); }, 4, {kNproc}, ""},
      {"lscpu after nproc failed",
       [&](FakeEnv& env) {
         // A shell exits with 127 when it cannot find a command, so this is a working sh on a
         // system without nproc.
         env.SetOutput(kNproc, "", 127);
         env.SetOutput(kLscpu, "6\n");
       },
       6,
       {kNproc, kLscpu},
       ""},
      // A parse failure ends the search.
      {"unreadable nproc output",
       [&](FakeEnv& env) { env.SetOutput(kNproc, "four\n"); },
       0,
       {kNproc},
       "vCPU sayısı parse edilemedi: parsing \"four\": invalid syntax"},
      {"bare nproc after the shell failed",
       [&](FakeEnv& env) { env.SetOutput(kBareNproc, "3\n"); },
       3,
       {kNproc, kLscpu, kBareNproc},
       ""},
      {"processor lines last",
       [&](FakeEnv& env) { env.SetOutput(kGrep, "2\n"); },
       2,
       {kNproc, kLscpu, kBareNproc, kGrep},
       ""},
      {"nothing runs",
       [](FakeEnv&) {},
       0,
       {kNproc, kLscpu, kBareNproc, kGrep},
       "vCPU sayısı alınamadı: exec: \"sh\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeEnv env;
    c.setup(env);
    EXPECT_EQ(GetTotalvCpu(env), c.want);
    std::vector<std::vector<std::string>> runs;
    // Collected before comparing so that a mismatch prints the complete sequence of attempts.
    for (const auto& call : env.Calls()) runs.push_back(call.argv);
    EXPECT_EQ(runs, c.runs);
    ExpectLogLines(logs,
                   c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST(NodeReportFigures, TotalMemory) {
  // meminfo counts in kilobytes, so this answer is multiplied by 1024. The two commands below
  // report bytes and are used as they are.
  const std::vector<std::string> kMemTotal = {"sh", "-c",
                                              "grep MemTotal /proc/meminfo | awk '{print $2}'"};
  const std::vector<std::string> kFree = {"sh", "-c", "free -b | grep 'Mem:' | awk '{print $2}'"};
  const std::vector<std::string> kSysctl = {"sh", "-c", "sysctl -n hw.memsize"};
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    int64_t want;
    std::string log;
  };
  // The product 16676528 * 1024 exceeds 32 bits, hence the int64_t. In the overflow case
  // 9007199254740992 is 2^53, and 2^53 * 1024 is 2^63, one more than a signed 64-bit integer
  // holds, so it must be refused before multiplying.
  const std::vector<Case> cases = {
      {"kilobytes from meminfo", [&](FakeEnv& env) { env.SetOutput(kMemTotal, "16676528\n"); },
       int64_t{16676528} * 1024, ""},
      {"bytes from free",
       [&](FakeEnv& env) {
         env.SetOutput(kMemTotal, "", 2);
         env.SetOutput(kFree, "17076764672\n");
       },
       17076764672, ""},
      {"bytes from sysctl", [&](FakeEnv& env) { env.SetOutput(kSysctl, "17179869184\n"); },
       17179869184, ""},
      {"unreadable", [&](FakeEnv& env) { env.SetOutput(kMemTotal, "\n"); }, 0,
       "Toplam RAM miktarı parse edilemedi: parsing \"\": invalid syntax"},
      // Kilobytes whose count of bytes does not fit in 64 bits.
      {"kilobytes beyond the byte range",
       [&](FakeEnv& env) { env.SetOutput(kMemTotal, "9007199254740992\n"); }, 0,
       "Toplam RAM miktarı parse edilemedi: parsing \"9007199254740992\": value out of range"},
      {"nothing runs", [](FakeEnv&) {}, 0,
       "Toplam RAM miktarı alınamadı: exec: \"sh\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeEnv env;
    c.setup(env);
    EXPECT_EQ(GetTotalMemory(env), c.want);
    ExpectLogLines(logs,
                   c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST(NodeReportFigures, DiskUsageOfTheDriveHoldingAPath) {
  // The letter comes from the path under test, without its colon; a path on another drive would
  // ask for a different command and find no answer.
  const std::string kVolumeD =
      "Get-Volume -DriveLetter D | Select-Object SizeRemaining,Size | ConvertTo-Json";
  struct Case {
    std::string name;
    std::string path;
    std::function<void(FakeEnv&)> setup;
    std::string want_free;
    int32_t want_percent;
    std::string log;
  };
  // Percent is the used share cut to a whole number: with 1 of 3 bytes free it is 66.67, reported
  // as 66. If free exceeds size the share would be negative and is held at 0, while the free text
  // still shows 2.0 KB. A zero size gives N/A without dividing and without a log line.
  const std::vector<Case> cases = {
      {"drive D, 100 GiB with 25 GiB free", "D:\\PostgreSQL\\16\\data",
       [&](FakeEnv& env) { env.SetOutput(Ps(kVolumeD), Fixture("ps_volume_d.txt")); }, "25.0 GB",
       75, ""},
      {"percent is cut, not rounded", "D:\\data",
       [&](FakeEnv& env) { env.SetOutput(Ps(kVolumeD), "{\"SizeRemaining\": 1, \"Size\": 3}"); },
       "1 B", 66, ""},
      {"POSIX path", "/var/lib/postgresql/16/main", [](FakeEnv&) {}, "N/A", 0,
       "Disk sürücü harfi belirlenemedi: /var/lib/postgresql/16/main"},
      {"Get-Volume failed", "D:\\data", [&](FakeEnv& env) { env.SetOutput(Ps(kVolumeD), "", 1); },
       "N/A", 0, "Disk kullanım bilgileri alınamadı: exit status 1"},
      {"answer without sizes", "D:\\data",
       [&](FakeEnv& env) { env.SetOutput(Ps(kVolumeD), "{ }"); }, "N/A", 0,
       "PowerShell çıktısı işlenemedi: { }"},
      {"zero size", "D:\\data",
       [&](FakeEnv& env) { env.SetOutput(Ps(kVolumeD), "{\"SizeRemaining\": 0, \"Size\": 0}"); },
       "N/A", 0, ""},
      {"more free than size", "D:\\data",
       [&](FakeEnv& env) {
         env.SetOutput(Ps(kVolumeD), "{\"SizeRemaining\": 2048, \"Size\": 1024}");
       },
       "2.0 KB", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeEnv env;
    c.setup(env);
    // Goes through the host object with default timings, the same route as the first record test;
    // a failure shows as N/A and 0, not as an error to the caller.
    auto got = NewWindowsHost(env, {})->DiskUsageOf(c.path);
    EXPECT_EQ(got.free_disk, c.want_free);
    EXPECT_EQ(got.fd_percent, c.want_percent);
    // An empty log field means that nothing at all may be logged, so the comparison is against an
    // empty list.
    ExpectLogLines(logs,
                   c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

}  // namespace
}  // namespace nodewarden::host::windows
