/*
 * Checks the POSIX host backend in three steps: the parsers of the /proc texts on tables of
 * inputs, the backend on a recorded host, and the backend on the machine that runs the tests. The
 * recorded host serves files, kernel identity and file-system figures from a FakeEnv; a test
 * changes one source through env() and then compares figures, errors or log lines. CPU figures
 * need two readings of /proc/stat, so there the fake sleep between them swaps the text. On the
 * real machine the expected values are read separately, with tolerances for what moves meanwhile.
 */
#include "host/posix/posix_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/postgres/log_capture.hpp"
#include "host/expect_outcome.hpp"
#include "support/fake_env.hpp"

namespace nodewarden::host::posix {
namespace {

using namespace std::chrono_literals;
using engine::postgres::LogCapture;
using platform::FileSystemSpace;
using testing::FakeEnv;

// 1024 * 1024 * 1024. The 64-bit type matters: 249 * kGiB would overflow an int.
constexpr uint64_t kGiB = 1073741824;

// ---- parsers of the /proc texts ----

TEST(ProcText, Stat) {
  struct Case {
    std::string name, text;
    // Empty means that parsing must fail with `error`; ExpectOutcome chooses the check by it.
    std::optional<CpuTimes> want;
    std::string error;
  };
  // The parser needs at least four columns and keeps at most eight, so the two guest columns of
  // the first case are dropped. "cpu0" is not taken for the total line "cpu". A minus sign is a
  // syntax error here, not a range error, while a number too large for 64 bits is a range error.
  const std::vector<Case> cases = {
      {"kernel 6 with guest columns",
       "cpu  448084 12 95448 101801 1381 0 420 7 3 0\ncpu0 224042 6 47724 50900 690 0 210 3 1 0\n"
       "intr 1 2 3\nbtime 1705000000\n",
       CpuTimes{448084, 12, 95448, 101801, 1381, 0, 420, 7}, ""},
      {"old kernel with four columns", "cpu  10 20 30 40\n", CpuTimes{10, 20, 30, 40}, ""},
      {"per-processor lines only", "cpu0 1 2 3 4 5\n", std::nullopt, "/proc/stat: no cpu line"},
      {"empty", "", std::nullopt, "/proc/stat: no cpu line"},
      {"short line", "cpu  1 2 3\n", std::nullopt, "/proc/stat: short cpu line \"cpu  1 2 3\""},
      {"not a number", "cpu  1 2 x 4 5\n", std::nullopt,
       "/proc/stat: parsing \"x\": invalid syntax"},
      {"negative", "cpu  1 2 -3 4 5\n", std::nullopt, "/proc/stat: parsing \"-3\": invalid syntax"},
      {"beyond 64 bits", "cpu  1 2 3 99999999999999999999 5\n", std::nullopt,
       "/proc/stat: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside the helper leaves only the helper, so the remaining cases still run.
    ExpectOutcome(ParseProcStat(c.text), c.want, c.error);
  }
}

TEST(ProcText, CpuShares) {
  struct Case {
    std::string name;
    CpuTimes before, after;
    // Percentages of all ticks that passed between the two readings.
    double user, busy;
  };
  // The columns are user, nice, system, idle, I/O wait, irq, softirq and steal. In the first case
  // busy is 60 + 10 + 10 = 80 of 100 ticks. In the second it is 10 + 10 + 10 + 20 = 50 of 100.
  // With no ticks at all both shares are 0, not the result of a division by zero. In the last case
  // idle moves by 0, not by -1, so 50 user and 50 system ticks make up the whole.
  const std::vector<Case> cases = {
      // 100 ticks: 60 user, 10 nice, 10 system, 15 idle, 5 I/O wait.
      {"user is the us column alone", {100, 100, 100, 100, 100}, {160, 110, 110, 115, 105}, 60, 80},
      {"irq, softirq and steal are busy",
       {0, 0, 0, 0, 0, 0, 0, 0},
       {10, 0, 0, 50, 0, 10, 10, 20},
       10,
       50},
      {"no time passed", {5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}, 0, 0},
      // An idle counter that went backwards (seen on some kernels) counts as
      // not moved instead of wrapping.
      {"idle went backwards", {100, 0, 0, 500, 0}, {150, 0, 50, 499, 0}, 50, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CpuSharesBetween(c.before, c.after);
    EXPECT_DOUBLE_EQ(got.user, c.user);
    EXPECT_DOUBLE_EQ(got.busy, c.busy);
  }
}

TEST(ProcText, MemInfo) {
  struct Case {
    std::string name, text;
    std::optional<std::pair<uint64_t, uint64_t>> want;  // total, available (kB)
    std::string error;
  };
  // Without MemAvailable the sum is 100 + 10 + 200 + 5 = 315 kB. An available figure above the
  // total is lowered to the total, which keeps the used share from going below zero. A total of 0
  // is treated as missing, since the share is a division by it. In the last case 2^53 kB times
  // 1024 is 2^63 bytes, one more than a signed 64-bit number holds.
  const std::vector<Case> cases = {
      {"available",
       "MemTotal:       24683500 kB\nMemFree:        21037380 kB\n"
       "MemAvailable:   23917164 kB\nBuffers:           11468 kB\n",
       std::pair<uint64_t, uint64_t>{24683500, 23917164}, ""},
      // Kernels before 3.14: free memory plus what the page cache can give back.
      {"no MemAvailable",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\nSReclaimable: 5 kB\n",
       std::pair<uint64_t, uint64_t>{1000, 315}, ""},
      {"more available than total", "MemTotal: 1000 kB\nMemAvailable: 5000 kB\n",
       std::pair<uint64_t, uint64_t>{1000, 1000}, ""},
      {"no MemTotal", "MemFree: 100 kB\nMemAvailable: 100 kB\n", std::nullopt,
       "/proc/meminfo: no MemTotal"},
      {"zero MemTotal", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt,
       "/proc/meminfo: no MemTotal"},
      {"unreadable MemTotal", "MemTotal: lots kB\n", std::nullopt,
       "/proc/meminfo: MemTotal: parsing \"lots\": invalid syntax"},
      {"MemTotal without value", "MemTotal:\nMemAvailable: 1 kB\n", std::nullopt,
       "/proc/meminfo: MemTotal: parsing \"\": invalid syntax"},
      {"unreadable MemAvailable", "MemTotal: 1000 kB\nMemAvailable: 1,5 kB\n", std::nullopt,
       "/proc/meminfo: MemAvailable: parsing \"1,5\": invalid syntax"},
      {"garbage", "\x01\x02 no colon here\n", std::nullopt, "/proc/meminfo: no MemTotal"},
      // Its count of bytes would not fit the 64-bit figures it feeds.
      {"MemTotal beyond the byte range", "MemTotal: 9007199254740992 kB\n", std::nullopt,
       "/proc/meminfo: MemTotal: parsing \"9007199254740992\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMemInfo(c.text);
    using Pair = std::pair<uint64_t, uint64_t>;
    // ExpectOutcome compares whole values with ==, so the two figures are put into a pair first.
    // An error is handed on unchanged, with its text and kind.
    ExpectOutcome(got ? Expected<Pair>(Pair{got->total_kb, got->available_kb}) : Fail(got.error()),
                  c.want, c.error);
  }
  // `free` prints used = total - available.
  EXPECT_DOUBLE_EQ((MemInfo{16000, 4000}.UsedPercent()), 75.0);
}

TEST(ProcText, CpuInfo) {
  struct Case {
    std::string name, text;
    std::optional<int32_t> want;
    std::string error;
  };
  // The key has to be exactly "processor": the capitalised line of the arm case is not counted,
  // which leaves 4, and "processors" does not match either. A count of zero is reported as an
  // error, not as 0.
  const std::vector<Case> cases = {
      {"x86", "processor\t: 0\nmodel name\t: AMD EPYC\n\nprocessor\t: 1\nmodel name\t: AMD EPYC\n",
       2, ""},
      // The model line names a Processor too; only the key counts.
      {"arm",
       "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nprocessor\t: 1\n"
       "processor\t: 2\nprocessor\t: 3\nHardware\t: BCM2835\n",
       4, ""},
      {"empty", "", std::nullopt, "/proc/cpuinfo: no processor listed"},
      {"no processor key", "model name : x\nprocessors: 4\n", std::nullopt,
       "/proc/cpuinfo: no processor listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome(ParseCpuInfoCount(c.text), c.want, c.error);
  }
}

TEST(ProcText, LoadAverageAndUptime) {
  // Only the first three fields are read; the run queue and the last process id are ignored.
  auto loads = ParseLoadAvg("1.59 2.48 2.35 2/178 4212\n");
  ASSERT_TRUE(loads.has_value()) << loads.error().message();
  EXPECT_DOUBLE_EQ(loads->one, 1.59);
  EXPECT_DOUBLE_EQ(loads->five, 2.48);
  EXPECT_DOUBLE_EQ(loads->fifteen, 2.35);

  // With fewer than three fields the error quotes the whole line, without its newline. A decimal
  // comma is a syntax error. "nan" and "-1" do read as numbers but cannot be loads, so they are
  // refused as out of range.
  const std::vector<std::pair<std::string, std::string>> bad_loads = {
      {"", "/proc/loadavg: \"\""},
      {"0.5 0.4\n", "/proc/loadavg: \"0.5 0.4\""},
      {"0,5 0,4 0,3 1/2 3\n", "/proc/loadavg: parsing \"0,5\": invalid syntax"},
      {"-1 0 0 1/2 3\n", "/proc/loadavg: parsing \"-1\": value out of range"},
      {"nan 0 0 1/2 3\n", "/proc/loadavg: parsing \"nan\": value out of range"},
  };
  for (const auto& [text, error] : bad_loads) {
    SCOPED_TRACE(text);
    auto got = ParseLoadAvg(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), error);
  }

  struct Case {
    std::string text;
    std::optional<int64_t> want;
    std::string error;
  };
  // Only the first field counts. 1e300 is a valid double but does not fit the int64_t result, so
  // it has to be refused before the conversion.
  const std::vector<Case> cases = {
      {"3271.91 1036.42\n", 3271, ""},  // cut, not rounded
      {"0.00 0.00\n", 0, ""},
      {"", std::nullopt, "/proc/uptime is empty"},
      {"3271,41 1036,42\n", std::nullopt, "/proc/uptime: parsing \"3271,41\": invalid syntax"},
      {"-5 1\n", std::nullopt, "/proc/uptime: parsing \"-5\": value out of range"},
      {"1e300 1\n", std::nullopt, "/proc/uptime: parsing \"1e300\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectOutcome(ParseProcUptime(c.text), c.want, c.error);
  }
}

TEST(ProcText, PrettyName) {
  // Double or single quotes around the value are removed, and the first PRETTY_NAME wins over a
  // later one. NAME is no substitute: without PRETTY_NAME the result is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"PRETTY_NAME=Gentoo\n", "Gentoo"},
      {"PRETTY_NAME=\"A\"\nPRETTY_NAME=\"B\"\n", "A"},
      {"NAME=Fedora\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PrettyName(text), want);
  }
}

// A mount table in the form of /proc/self/mountinfo. The third column is the device, the fourth
// the directory inside that file system which is mounted, the fifth the mount point. Optional
// fields such as "shared:5" come before the lone "-", so the type after it has no fixed column.
// "\040" is a space written in octal.
const char* kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "28 27 0:25 / /run rw,nosuid - tmpfs tmpfs rw,size=1024k\n"
    "30 27 254:0 /@home /home rw,relatime - btrfs /dev/vda rw\n"
    "31 27 8:17 / /data rw,relatime shared:5 - xfs /dev/sdb1 rw\n"
    "32 27 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=/a\n"
    "33 27 7:1 / /snap/core/1 ro - squashfs /dev/loop1 ro\n"
    "34 27 8:17 /sub /mnt/sub rw - xfs /dev/sdb1 rw\n"
    "35 27 8:33 / /mnt/back\\040up rw - ext4 /dev/sdc1 rw\n"
    "36 31 8:17 / /srv/data-again rw - xfs /dev/sdb1 rw\n"
    "37 22 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

TEST(ProcText, DiskMountPoints) {
  struct Case {
    std::string name, mountinfo;
    std::vector<std::string> want;
  };
  // Device 8:17 appears three times in the mixed table and only /data is kept: /mnt/sub shows a
  // subdirectory and /srv/data-again is a second mount. /home shares device 254:0 with the root.
  // The squashfs image is left out as well. "/" is in each result, even for an empty table or an
  // overlay root, so a caller has at least one file system to look at.
  const std::vector<Case> cases = {
      // Bind mounts, a second mount of the same device, subvolumes of the
      // root device and pseudo file systems are left out.
      {"mixed table", kMountInfo, {"/", "/data", "/mnt/back up"}},
      {"empty table", "", {"/"}},
      {"overlay root in a container",
       "500 400 0:50 / / rw - overlay overlay rw\n"
       "501 500 254:1 /var/lib/docker/containers/x/hosts /etc/hosts rw - ext4 /dev/vda1 rw\n",
       {"/"}},
      {"garbage lines", "nonsense\n1 2 3\n\n- - - - -\n1 2 3 4 5 -\n", {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiskMountPoints(c.mountinfo), c.want);
  }
}

// ---- the backend on a recorded host ----

// A Debian host with two processors, 16 GB of memory, a root file system
// and a 100 GiB data disk, as its /proc texts and file-system figures read.
class RecordedHost {
 public:
  // The sleep hook keeps `this`, so a RecordedHost must stay where it was built; the hook of a
  // copy would write into the first object. The hook also leaves the second text in place: another
  // CPU measurement without new texts reads the same counters twice and finds that no time passed.
  RecordedHost() {
    env_.SetFileContent("/proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n");
    env_.SetFileContent("/proc/stat", kStatBefore);
    // The second reading of /proc/stat comes after the sampling sleep.
    env_.SetSleepHook(
        [this](std::chrono::nanoseconds) { env_.SetFileContent("/proc/stat", kStatAfter); });
    env_.SetFileContent("/proc/loadavg", "0.52 0.58 0.59 1/467 12345\n");
    env_.SetFileContent("/proc/meminfo",
                        "MemTotal:       16676528 kB\nMemFree:         1000000 kB\n"
                        "MemAvailable:    8551940 kB\n");
    env_.SetFileContent("/proc/uptime", "34188.24 60000.00\n");
    env_.SetFileContent(
        "/etc/os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    env_.SetFileContent("/proc/self/mountinfo", kMountInfo);
    // The release is used twice in the record, as the kernel version and as the build number
    // behind the system name.
    env_.SetKernel(platform::KernelIdentity{"Linux", "6.1.0-18-amd64"});
    // 90 GiB used, 149 GiB free for users and 10 GiB kept for root.
    env_.SetFileSystemStats("/", FileSystemSpace{249 * kGiB, 159 * kGiB, 149 * kGiB});
    // The three figures are size, free space, and the part of it open to ordinary users. Nothing
    // is reserved on this disk, so the last two are equal and 75 of 100 GiB are used.
    env_.SetFileSystemStats("/data", FileSystemSpace{100 * kGiB, 25 * kGiB, 25 * kGiB});
    env_.SetFileSystemStats("/mnt/back up", FileSystemSpace{0, 0, 0});  // nothing to watch
  }

  FakeEnv& env() { return env_; }
  // The host goes on reading from env_ after it is made, so tests can change a source later, and
  // the RecordedHost has to outlive the host. The sampling interval is a parameter so that a test
  // can tell that its own value reached the sleep.
  std::unique_ptr<Host> NewHost(Duration sample = 250ms) {
    Timings timings;
    timings.host_cpu_sample = sample;
    return NewPosixHost(env_, timings);
  }

  // Over the sample: 100 ticks, 62 user, 3 nice, 9 system, 20 idle, 4 I/O
  // wait, 1 irq, 1 softirq.
  static constexpr const char* kStatBefore =
      "cpu  1000 10 1000 8000 100 10 10 0 0 0\ncpu0 500 5 500 4000 50 5 5 0 0 0\n";
  // Against the first text, busy is 62 + 3 + 9 + 1 + 1 = 76 of 100 ticks, the figure SystemMetrics
  // reports. CpuUsagePercent gives the user ticks alone, 62.
  static constexpr const char* kStatAfter =
      "cpu  1062 13 1009 8020 104 11 11 0 0 0\ncpu0 531 7 505 4010 52 5 6 0 0 0\n";

 private:
  FakeEnv env_;
};

TEST(PosixHost, SystemMetricsFromProcStatvfsAndUname) {
  LogCapture logs;
  RecordedHost recorded;
  const auto m = recorded.NewHost()->SystemMetrics();

  EXPECT_DOUBLE_EQ(m.cpu_usage, 76);  // everything but idle and I/O wait
  EXPECT_EQ(m.cpu_cores, 2);
  EXPECT_DOUBLE_EQ(m.load_average_1m, 0.52);
  EXPECT_DOUBLE_EQ(m.load_average_5m, 0.58);
  EXPECT_DOUBLE_EQ(m.load_average_15m, 0.59);
  // Memory is in units of 1024 kB and cut: 16676528 / 1024 is 16285.67, and 8551940 / 1024 is
  // 8351.50. Rounding would give 16286 and 8352.
  EXPECT_EQ(m.total_memory, 16285);
  EXPECT_EQ(m.free_memory, 8351);
  EXPECT_DOUBLE_EQ(m.memory_usage, (16676528.0 - 8551940.0) / 16676528.0 * 100.0);
  EXPECT_EQ(m.total_disk, 239);  // what users see: used plus available
  EXPECT_EQ(m.free_disk, 149);
  EXPECT_EQ(m.os_version, "Debian GNU/Linux 12 (bookworm) (Build 6.1.0-18-amd64)");
  EXPECT_EQ(m.kernel_version, "6.1.0-18-amd64");
  EXPECT_EQ(m.uptime, 34188);

  // One sampling sleep on the injected interval, and no program at all.
  EXPECT_EQ(recorded.env().Sleeps(), (std::vector<std::chrono::nanoseconds>{250ms}));
  EXPECT_TRUE(recorded.env().Calls().empty());
  EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());
}

TEST(PosixHost, FailedReadersLeaveTheirFieldsAtZero) {
  // The lambdas below capture it by reference, so it is declared ahead of the table and lives as
  // long as the table does.
  const Error kMissing = Error::NotFound("open: no such file or directory");
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    // Edits the record of an undamaged host into the expected one. Since whole records are
    // compared, a failed source must leave the fields of the others untouched.
    std::function<void(SystemMetricsRecord&)> change;  // of the recorded host's record
    std::string log;
  };
  // One bad load value clears all three averages, and a failed uname clears both version texts. A
  // missing os-release differs from the rest: the kernel name takes its place and nothing is
  // logged.
  const std::vector<Case> cases = {
      {"no /proc/stat", [&](FakeEnv& env) { env.SetFileContent("/proc/stat", Fail(kMissing)); },
       [](SystemMetricsRecord& m) { m.cpu_usage = 0; },
       "CPU kullanımı alınamadı: open: no such file or directory"},
      {"malformed /proc/stat",
       [](FakeEnv& env) { env.SetFileContent("/proc/stat", "cpu0 1 2 3 4\n"); },
       [](SystemMetricsRecord& m) { m.cpu_usage = 0; },
       "CPU kullanımı alınamadı: /proc/stat: no cpu line"},
      {"/proc/stat gone after the sleep",
       [&](FakeEnv& env) {
         // The hook runs during SystemMetrics, after this setup function has returned. `env`
         // refers to the FakeEnv inside the RecordedHost, which is still alive then. The first
         // reading succeeds and only the second one fails.
         env.SetSleepHook(
             [&env, kMissing](auto) { env.SetFileContent("/proc/stat", Fail(kMissing)); });
       },
       [](SystemMetricsRecord& m) { m.cpu_usage = 0; },
       "CPU kullanımı alınamadı: open: no such file or directory"},
      {"empty /proc/cpuinfo", [](FakeEnv& env) { env.SetFileContent("/proc/cpuinfo", ""); },
       [](SystemMetricsRecord& m) { m.cpu_cores = 0; },
       "CPU çekirdek sayısı alınamadı: /proc/cpuinfo: no processor listed"},
      {"malformed /proc/loadavg",
       [](FakeEnv& env) { env.SetFileContent("/proc/loadavg", "x y z\n"); },
       [](SystemMetricsRecord& m) {
         m.load_average_1m = m.load_average_5m = m.load_average_15m = 0;
       },
       "Load average alınamadı: /proc/loadavg: parsing \"x\": invalid syntax"},
      {"no MemTotal", [](FakeEnv& env) { env.SetFileContent("/proc/meminfo", "MemFree: 1 kB\n"); },
       [](SystemMetricsRecord& m) {
         m.total_memory = m.free_memory = 0;
         m.memory_usage = 0;
       },
       "RAM bilgisi alınamadı: /proc/meminfo: no MemTotal"},
      {"statvfs of the root failed",
       [](FakeEnv& env) {
         env.SetFileSystemStats("/", Fail(Error::Io("statvfs /: Input/output error")));
       },
       [](SystemMetricsRecord& m) { m.total_disk = m.free_disk = 0; },
       "Disk kullanımı alınamadı: statvfs /: Input/output error"},
      {"uname failed", [](FakeEnv& env) { env.SetKernel(Fail(Error::Io("uname: failure"))); },
       [](SystemMetricsRecord& m) { m.os_version = m.kernel_version = ""; },
       "OS bilgileri alınamadı: uname: failure"},
      {"no os-release: the kernel name is the caption",
       [&](FakeEnv& env) { env.SetFileContent("/etc/os-release", Fail(kMissing)); },
       [](SystemMetricsRecord& m) { m.os_version = "Linux (Build 6.1.0-18-amd64)"; }, ""},
      {"malformed /proc/uptime", [](FakeEnv& env) { env.SetFileContent("/proc/uptime", "up\n"); },
       [](SystemMetricsRecord& m) { m.uptime = 0; },
       "Uptime bilgisi alınamadı: /proc/uptime: parsing \"up\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemMetricsRecord want;
    {
      // Measured before LogCapture exists, in a scope of its own, so nothing this host does can
      // show up among the lines checked below.
      RecordedHost good;
      want = good.NewHost()->SystemMetrics();
    }
    c.change(want);
    LogCapture logs;
    RecordedHost recorded;
    // The setup comes after the constructor has stored the good texts, since it has to replace one
    // of them.
    c.setup(recorded.env());
    EXPECT_EQ(recorded.NewHost()->SystemMetrics(), want);
    EXPECT_EQ(logs.Lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

TEST(PosixHost, NodeReportFigures) {
  LogCapture logs;
  RecordedHost recorded;
  auto host = recorded.NewHost();
  EXPECT_EQ(host->TotalvCpu(), 2);
  // int64_t keeps the product from overflowing an int: it is about 17 thousand million bytes.
  EXPECT_EQ(host->TotalMemory(), int64_t{16676528} * 1024);
  // Percentages are whole numbers here, in contrast to those of Volumes().
  EXPECT_EQ(host->DiskUsageOf("/data"), (DiskUsage{"25.0 GB", 75}));
  // 90 GiB used of the 239 GiB users see: 37.66 %, cut to 37.
  EXPECT_EQ(host->DiskUsageOf("/"), (DiskUsage{"149.0 GB", 37}));
  EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());

  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    // Holds the expectation as well as the call, because the methods return different types.
    std::function<void(Host&)> measure;
    std::string log;
  };
  // Each failure yields 0 or an empty DiskUsage. Here the log wording tells a source that could
  // not be read ("alınamadı") from a text that could not be parsed ("parse edilemedi"), whereas
  // SystemMetrics uses the first wording for both. A file system of size zero gives the empty
  // result without a log line.
  const std::vector<Case> failures = {
      {"cpuinfo unreadable",
       [](FakeEnv& env) {
         env.SetFileContent("/proc/cpuinfo", Fail(Error::Io("read: I/O error")));
       },
       [](Host& h) { EXPECT_EQ(h.TotalvCpu(), 0); }, "vCPU sayısı alınamadı: read: I/O error"},
      {"cpuinfo lists nothing", [](FakeEnv& env) { env.SetFileContent("/proc/cpuinfo", "\n"); },
       [](Host& h) { EXPECT_EQ(h.TotalvCpu(), 0); },
       "vCPU sayısı parse edilemedi: /proc/cpuinfo: no processor listed"},
      {"meminfo unreadable",
       [](FakeEnv& env) {
         env.SetFileContent("/proc/meminfo", Fail(Error::Io("read: I/O error")));
       },
       [](Host& h) { EXPECT_EQ(h.TotalMemory(), 0); },
       "Toplam RAM miktarı alınamadı: read: I/O error"},
      {"meminfo malformed",
       [](FakeEnv& env) { env.SetFileContent("/proc/meminfo", "MemTotal: many\n"); },
       [](Host& h) { EXPECT_EQ(h.TotalMemory(), 0); },
       "Toplam RAM miktarı parse edilemedi: /proc/meminfo: MemTotal: parsing \"many\": invalid "
       "syntax"},
      {"meminfo total beyond the byte range",
       [](FakeEnv& env) { env.SetFileContent("/proc/meminfo", "MemTotal: 9007199254740992 kB\n"); },
       [](Host& h) { EXPECT_EQ(h.TotalMemory(), 0); },
       "Toplam RAM miktarı parse edilemedi: /proc/meminfo: MemTotal: parsing \"9007199254740992\": "
       "value out of range"},
      {"data directory missing",
       [](FakeEnv& env) {
         env.SetFileSystemStats(
             "/pgdata", Fail(Error::NotFound("statvfs /pgdata: No such file or directory")));
       },
       [](Host& h) { EXPECT_EQ(h.DiskUsageOf("/pgdata"), DiskUsage{}); },
       "Disk kullanım bilgileri alınamadı: statvfs /pgdata: No such file or directory"},
      {"file system of size zero", [](FakeEnv&) {},
       [](Host& h) { EXPECT_EQ(h.DiskUsageOf("/mnt/back up"), DiskUsage{}); }, ""},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    LogCapture failure_logs;
    RecordedHost broken;
    c.setup(broken.env());
    c.measure(*broken.NewHost());
    EXPECT_EQ(failure_logs.Lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  EXPECT_TRUE(recorded.env().Calls().empty());
}

TEST(PosixHost, AlarmMeasurements) {
  RecordedHost recorded;
  // Differs from the default of 250ms, so the sleep check below shows that the interval passed in
  // is the one used.
  auto host = recorded.NewHost(40ms);

  // 62 of 100 ticks in user mode; printed with one decimal as top does.
  auto cpu = host->CpuUsagePercent();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  EXPECT_DOUBLE_EQ(*cpu, 62.0);
  // Checked before the next measurement, which adds a sleep of its own.
  EXPECT_EQ(recorded.env().Sleeps(), (std::vector<std::chrono::nanoseconds>{40ms}));

  // Both texts are set anew, because the sleep hook has left the earlier second text in place. One
  // user, one system and one idle tick pass, so the user share is 33.33 %, cut to one decimal.
  recorded.env().SetFileContent("/proc/stat", "cpu  0 0 0 0 0\n");
  recorded.env().SetSleepHook(
      [&](auto) { recorded.env().SetFileContent("/proc/stat", "cpu  1 0 1 1 0\n"); });
  EXPECT_DOUBLE_EQ(host->CpuUsagePercent().value_or(-1), 33.3);

  auto memory = host->MemoryUsagePercent();
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  EXPECT_DOUBLE_EQ(*memory, (16676528.0 - 8551940.0) / 16676528.0 * 100.0);

  auto volumes = host->Volumes();
  ASSERT_TRUE(volumes.has_value()) << volumes.error().message();
  const double root_size = 239.0 * kGiB;
  // The root is 90 of 239 GiB full, about 37.66 %, and the fraction is kept here. "/mnt/back up"
  // is in the mount table but has size zero, so it is left out.
  EXPECT_EQ(*volumes,
            (std::vector<Volume>{
                {"/", 100.0 - 100.0 * (149.0 * kGiB) / root_size, root_size, 149.0 * kGiB},
                {"/data", 75.0, 100.0 * kGiB, 25.0 * kGiB},
            }));

  auto release = host->KernelRelease();
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(*release, "6.1.0-18-amd64");
  EXPECT_TRUE(recorded.env().Calls().empty());
}

TEST(PosixHost, AlarmMeasurementFailuresTellUnreadableFromMissing) {
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    std::function<Error(Host&)> measure;
    Error::Kind kind;
    std::string error;
  };
  // Turns a result of whatever type into an Error. A success becomes the text "no error", so the
  // case fails on the comparison and error() is not called on a result that holds a value.
  auto error_of = [](auto got) { return got.has_value() ? Error("no error") : got.error(); };
  // These methods return the error to the caller where the report figures above fall back to zero.
  // Sources that cannot be read give kIo, and texts that cannot be parsed give kInvalid.
  const std::vector<Case> cases = {
      {"stat unreadable",
       [](FakeEnv& env) {
         env.SetFileContent("/proc/stat", Fail(Error::Io("read /proc/stat: EIO")));
       },
       [&](Host& h) { return error_of(h.CpuUsagePercent()); }, Error::Kind::kIo,
       "read /proc/stat: EIO"},
      {"stat malformed", [](FakeEnv& env) { env.SetFileContent("/proc/stat", "cpu  a b c d\n"); },
       [&](Host& h) { return error_of(h.CpuUsagePercent()); }, Error::Kind::kInvalid,
       "/proc/stat: parsing \"a\": invalid syntax"},
      {"meminfo malformed", [](FakeEnv& env) { env.SetFileContent("/proc/meminfo", "nothing\n"); },
       [&](Host& h) { return error_of(h.MemoryUsagePercent()); }, Error::Kind::kInvalid,
       "/proc/meminfo: no MemTotal"},
      // The root is always watched; a mount that vanished is passed over.
      {"root unreadable",
       [](FakeEnv& env) { env.SetFileSystemStats("/", Fail(Error::Io("statvfs /: EIO"))); },
       [&](Host& h) { return error_of(h.Volumes()); }, Error::Kind::kIo, "statvfs /: EIO"},
      {"uname failed", [](FakeEnv& env) { env.SetKernel(Fail(Error::Io("uname: EFAULT"))); },
       [&](Host& h) { return error_of(h.KernelRelease()); }, Error::Kind::kIo, "uname: EFAULT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedHost recorded;
    c.setup(recorded.env());
    auto host = recorded.NewHost();
    Error e = c.measure(*host);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(e.kind(), c.kind);
  }

  RecordedHost partial;
  partial.env().SetFileSystemStats("/data", Fail(Error::NotFound("statvfs /data: gone")));
  partial.env().SetFileContent("/proc/self/mountinfo", Fail(Error::Io("read: EIO")));
  auto volumes = partial.NewHost()->Volumes();
  ASSERT_TRUE(volumes.has_value());
  ASSERT_EQ(volumes->size(), 1u);  // without a mount table only the root is known
  EXPECT_EQ(volumes->front().name, "/");
}

// ---- the real host ----

struct HostFacts {
  int logical = 0;
  int64_t mem_total_kb = 0;
  int64_t mem_available_kb = 0;
  double uptime = 0;
};

// Reads the same files with plain streams and none of the backend's parsers, so a mistake in those
// cannot hide in the expected values. A file that does not open leaves its figures at 0.
HostFacts ReadHostFacts() {
  HostFacts f;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // rfind with start 0 can match only at the beginning of the line, which makes it a prefix
    // test.
    if (line.rfind("processor", 0) == 0) ++f.logical;
  }
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    int64_t v = 0;
    meminfo >> v;
    if (key == "MemTotal:") f.mem_total_kb = v;
    if (key == "MemAvailable:") f.mem_available_kb = v;
    // Drops the unit and the rest of the line; otherwise "kB" would be read as the next key.
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  std::ifstream("/proc/uptime") >> f.uptime;
  return f;
}

TEST(PosixHostOnRealHost, FiguresMatchProcStatvfsAndUname) {
  LogCapture logs;
  Timings timings;
  // A short sample, as this test really sleeps.
  timings.host_cpu_sample = 20ms;
  auto host = NewPosixHost(platform::RealEnv(), timings);
  // Memory and uptime change while the test runs, so they are read before and after the
  // measurement, and the measured figure has to lie between the two readings, give or take a
  // margin.
  const auto before = ReadHostFacts();
  const auto m = host->SystemMetrics();
  const auto after = ReadHostFacts();
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);

  EXPECT_GE(m.cpu_usage, 0);
  EXPECT_LE(m.cpu_usage, 100);
  EXPECT_EQ(m.cpu_cores, before.logical);
  EXPECT_EQ(host->TotalvCpu(), before.logical);
  EXPECT_EQ(m.total_memory, before.mem_total_kb / 1024);
  EXPECT_EQ(host->TotalMemory(), before.mem_total_kb * 1024);
  // A twentieth of the memory, but at least 64: with 16285 in total the margin is 814.
  const int64_t slack = std::max<int64_t>(64, m.total_memory / 20);
  EXPECT_GE(m.free_memory,
            std::min(before.mem_available_kb, after.mem_available_kb) / 1024 - slack);
  EXPECT_LE(m.free_memory,
            std::max(before.mem_available_kb, after.mem_available_kb) / 1024 + slack);

  // statvfs counts blocks in units of f_frsize, so free space in bytes needs this factor.
  const double unit = static_cast<double>(st.f_frsize);
  const double avail = static_cast<double>(st.f_bavail) * unit;
  EXPECT_NEAR(static_cast<double>(m.free_disk), std::floor(avail / kGiB), 1.0);
  EXPECT_GT(m.total_disk, 0);
  const auto usage = host->DiskUsageOf("/");
  const double used = static_cast<double>(st.f_blocks - st.f_bfree);
  // Blocks reserved for root are in neither part of the sum, which matches the share ordinary
  // users see. The unit cancels out. The margin of 1 covers writes between the two statvfs calls.
  EXPECT_NEAR(usage.fd_percent, std::floor(used / (used + static_cast<double>(st.f_bavail)) * 100),
              1.0);
  EXPECT_TRUE(usage.free_disk.ends_with("B")) << usage.free_disk;

  EXPECT_EQ(m.kernel_version, u.release);
  EXPECT_TRUE(m.os_version.ends_with(fmt::format(" (Build {})", u.release))) << m.os_version;
  // The reported uptime is in whole seconds, so the readings are cut in the same way before the
  // margin of two seconds is applied.
  EXPECT_GE(m.uptime, static_cast<int64_t>(before.uptime) - 2);
  EXPECT_LE(m.uptime, static_cast<int64_t>(after.uptime) + 2);

  auto cpu = host->CpuUsagePercent();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);
  auto volumes = host->Volumes();
  ASSERT_TRUE(volumes.has_value()) << volumes.error().message();
  // Stops the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(volumes->empty());
  EXPECT_EQ(volumes->front().name, "/");
  // Sources that fail in SystemMetrics leave a line in the log, so an empty log also shows that a
  // figure of 0 was not a fallback.
  EXPECT_TRUE(logs.Lines().empty()) << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace nodewarden::host::posix
