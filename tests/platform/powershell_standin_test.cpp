/*
 * Checks that a fixed set of PowerShell command texts is answered from Linux facts, such as /proc
 * files, the mount table and the interface list, in the layout Windows PowerShell prints.
 * StandInHost is the made-up machine behind most tests: its FakeEnv serves files, clock and
 * addresses, and its probes answer for disk space, kernel and processor count. A load command
 * reads /proc/stat, sleeps through the FakeEnv and reads it again, and the sleep hook swaps the
 * snapshots in between. A known command whose facts are missing gives exit code 1 with an error
 * text, while an unknown command line gives a not-found error. The last parts cover drive letters,
 * number format and the real Env.
 */
#include "platform/powershell_standin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/process_runner.hpp"
#include "support/fake_env.hpp"
#include "support/fixture_file.hpp"
#include "support/scoped_time_zone.hpp"

namespace nodewarden::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;

constexpr uint64_t kGiB = 1073741824;

// The recordings of real PowerShell output that the agent's parsers are
// tested on; the stand-in must print the same shapes.
std::string Recording(const std::string& name) {
  return testing::FixtureFile("hostmetrics/" + name);
}

// The third field is the device and the fourth the directory within it that is mounted. /data is
// the first mount of 8:17, so /mnt/sub and /srv/data-again on that device get no letter, nor does
// /home on the root's 254:0. That leaves / as C, /data as D and 8:33 as E. The mount table writes
// a space as \040, so the last one must come out as "/mnt/back up", which is also its key in
// spaces_.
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

// A host with two processor packages of two processors each, 16 GB of
// memory, a root file system and a 100 GiB data disk.
class StandInHost {
 public:
  StandInHost() {
    // Processors 0 and 1 share package 0, and 2 and 3 share package 1. The load average is taken
    // over packages, so this grouping decides its result.
    env_.SetFileContent("/proc/cpuinfo",
                        "processor\t: 0\nphysical id\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\n\n"
                        "processor\t: 2\nphysical id\t: 1\n\nprocessor\t: 3\nphysical id\t: 1\n");
    env_.SetFileContent("/proc/stat", kStatBefore);
    // Any sleep replaces the first snapshot by the second, so the two reads around the sampling
    // sleep differ. The hook holds this, so a host must stay at its address while in use.
    env_.SetSleepHook(
        [this](std::chrono::nanoseconds) { env_.SetFileContent("/proc/stat", kStatAfter); });
    // In bytes the total is 16676528 * 1024 = 17076764672, which the physical memory commands
    // print. The available part is 8551940 / 1024 = 8351.504 MB, printed as 8352.
    env_.SetFileContent(
        "/proc/meminfo",
        "MemTotal:       16676528 kB\nMemFree:         1000000 kB\nMemAvailable:    8551940 kB\n");
    env_.SetFileContent("/proc/uptime", "34188.24 60000.00\n");
    env_.SetFileContent(
        "/etc/os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    env_.SetFileContent("/proc/self/mountinfo", kMountInfo);
    env_.SetInterfaceAddresses(std::vector<InterfaceAddress>{
        {"lo", {127, 0, 0, 1}, true},
        {"eth0", {}, false},
        {"eth0", std::vector<uint8_t>(16, 0xfe), false},
        {"docker0", {169, 254, 1, 1}, false},
        {"eth0", {10, 0, 0, 5}, false},
        {"eth1", {192, 168, 1, 9}, false},
    });
    // The second value is 10 GiB above the third, as with blocks kept back for root. The volume
    // list wants a size of 96636764160 + 160054034432 = 256690798592, so those 10 GiB count
    // neither as used nor as free and are left out of the size. The used share is then 96636764160
    // / 256690798592, about 37.6 percent.
    spaces_["/"] = {96636764160 + 160054034432 + 10 * kGiB, 160054034432 + 10 * kGiB, 160054034432};
    // 25 GiB free of 100 GiB gives the 75 percent expected for drive D.
    spaces_["/data"] = {100 * kGiB, 25 * kGiB, 25 * kGiB};
    spaces_["/mnt/back up"] = {0, 0, 0};  // a size of zero is not shown
  }

  FakeEnv& env() { return env_; }

  // Builds the answers for facts that do not come through the Env. The disk space probe looks at
  // spaces_ when it is called, so a test may change the map before running a command; it holds
  // this and must not outlive the host.
  StandInProbes Probes() {
    StandInProbes p;
    p.file_system_space = [this](const std::string& path) -> Expected<FileSystemSpace> {
      auto it = spaces_.find(path);
      // A mount point without an entry fails like a statvfs call, and the text turns up again in
      // the error of the unreadable root case.
      if (it == spaces_.end()) return Fail(Error::NotFound("statvfs " + path));
      return it->second;
    };
    p.kernel = []() -> Expected<KernelIdentity> {
      return KernelIdentity{"Linux", "6.1.0-18-amd64"};
    };
    // Differs on purpose from the four processors in /proc/cpuinfo, so the printed count tells
    // which source was used.
    p.online_processors = [] { return 3; };
    return p;
  }

  Expected<RunResult> Run(const std::string& command, RunOptions options = {}) {
    PowerShellStandIn standin(env_, Probes(), 250ms);
    return standin.Run({"powershell", "-Command", command}, options);
  }

  // Public so that a failure case can take a mount point away; the keys are mount points with
  // their escapes decoded.
  std::map<std::string, FileSystemSpace> spaces_;

 private:
  // cpu0 50% busy, cpu1 30%, cpu2 25%, cpu3 idle over the sample.
  static constexpr const char* kStatBefore =
      "cpu  1000 0 1000 8000 0 0 0 0 0 0\n"
      "cpu0 250 0 250 2000 0 0 0 0 0 0\n"
      "cpu1 250 0 250 2000 0 0 0 0 0 0\n"
      "cpu2 250 0 250 2000 0 0 0 0 0 0\n"
      "cpu3 250 0 250 2000 0 0 0 0 0 0\n"
      "intr 1 2 3\nbtime 1705000000\n";
  // Each processor moves on by 100 ticks, so its busy ticks are its percentage. For cpu1 that is
  // 20 user and 10 system ticks, 30 percent; its 10 ticks in the fifth column, I/O wait, count as
  // idle next to the 60 idle ones. The total line has 70 + 35 = 105 busy ticks of 400, or 26.25
  // percent, printed as 26. The packages average (50 + 30) / 2 = 40 and (25 + 0) / 2 = 12.5.
  static constexpr const char* kStatAfter =
      "cpu  1070 0 1035 8285 10 0 0 0 0 0\n"
      "cpu0 290 0 260 2050 0 0 0 0 0 0\n"
      "cpu1 270 0 260 2060 10 0 0 0 0 0\n"
      "cpu2 260 0 265 2075 0 0 0 0 0 0\n"
      "cpu3 250 0 250 2100 0 0 0 0 0 0\n"
      "intr 1 2 3\nbtime 1705000000\n";

  FakeEnv env_;
};

TEST(PowerShellStandIn, PrintsWhatWindowsPowerShellPrints) {
  // In a POSIX zone text the sign is reversed, so XST-3 is three hours ahead of UTC. Fixing the
  // zone keeps the boot time case independent of the machine's own setting.
  testing::ScopedTimeZone tz("XST-3");
  struct Case {
    std::string name, command, want;
  };
  // The adjacent literals join into one command text, and that text must match to the character,
  // as the test of other texts shows with a single trailing space. Changing a space at a literal's
  // edge therefore changes the command. Output lines end in CR LF.
  const std::vector<Case> cases = {
      // Packages at 40% and 12.5% (rounded to 13): the average is not whole.
      {"processor load",
       "Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average | "
       "Select-Object "
       "-ExpandProperty Average",
       "26.5\r\n"},
      {"per-processor time",
       "Get-WmiObject Win32_PerfFormattedData_PerfOS_Processor | Select-Object -ExpandProperty "
       "PercentProcessorTime",
       "50\r\n30\r\n25\r\n0\r\n26\r\n"},
      {"logical processors", "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors",
       "4\r\n"},
      {"memory table",
       "Get-CimInstance Win32_OperatingSystem | Select-Object TotalVisibleMemorySize, "
       "FreePhysicalMemory",
       Recording("ps_memory_table.txt")},
      {"total physical memory", "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory",
       "17076764672\r\n"},
      {"installed memory",
       "Get-CimInstance -ClassName Win32_PhysicalMemory | Measure-Object -Property Capacity -Sum | "
       "Select-Object "
       "-ExpandProperty Sum",
       "17076764672\r\n"},
      {"available megabytes",
       "[math]::Round((Get-Counter '\\Memory\\Available MBytes').CounterSamples.CookedValue)",
       "8352\r\n"},
      {"drive C", "Get-PSDrive C | Select-Object Used, Free", Recording("ps_psdrive_c.txt")},
      {"caption", "(Get-CimInstance Win32_OperatingSystem).Caption",
       "Debian GNU/Linux 12 (bookworm)\r\n"},
      {"build", "(Get-CimInstance Win32_OperatingSystem).BuildNumber", "6.1.0-18-amd64\r\n"},
      // 10:00:00 UTC less 34188.24 s is 00:30:11.76 UTC, 03:30:11 at UTC+3.
      {"last boot", "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime",
       "\r\nMonday, January 15, 2024 3:30:11 AM\r\n\r\n\r\n"},
      {"seconds since boot",
       "(Get-Date) - (Get-CimInstance Win32_OperatingSystem).LastBootUpTime | Select-Object "
       "-ExpandProperty "
       "TotalSeconds",
       "34188.24\r\n"},
      {"volume D", "Get-Volume -DriveLetter D | Select-Object SizeRemaining,Size | ConvertTo-Json",
       Recording("ps_volume_d.txt")},
      {"volume d in lower case",
       "Get-Volume -DriveLetter d | Select-Object SizeRemaining,Size | ConvertTo-Json",
       Recording("ps_volume_d.txt")},
      {"volume list",
       "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, "
       "@{Name='UsedPercent';Expression={100 - (100 * $_.SizeRemaining / $_.Size)}}, "
       "@{Name='Size';Expression={$_.Size}}, @{Name='FreeSpace';Expression={$_.SizeRemaining}} | "
       "ConvertTo-Json",
       "[\r\n"
       "    {\r\n"
       "        \"DriveLetter\":  \"C\",\r\n"
       "        \"UsedPercent\":  37.647147731851646,\r\n"
       "        \"Size\":  256690798592,\r\n"
       "        \"FreeSpace\":  160054034432\r\n"
       "    },\r\n"
       "    {\r\n"
       "        \"DriveLetter\":  \"D\",\r\n"
       "        \"UsedPercent\":  75,\r\n"
       "        \"Size\":  107374182400,\r\n"
       "        \"FreeSpace\":  26843545600\r\n"
       "    }\r\n"
       "]\r\n"},
      {"preferred address",
       "(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.AddressState -eq 'Preferred' "
       "-and $_.PrefixOrigin "
       "-ne 'WellKnown' })[0].IPAddress",
       "10.0.0.5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, because a load command leaves the second snapshot in /proc/stat; a
    // later sample on the same host would see no ticks pass.
    StandInHost host;
    auto got = host.Run(c.command);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->exit_code, 0) << got->error_text;
    EXPECT_EQ(got->output, c.want);
    EXPECT_EQ(got->error_text, "");
  }
}

TEST(PowerShellStandIn, FailsLikePowerShell) {
  struct Case {
    // Only the beginning of the error text is compared; what follows it is left open.
    std::string name, command, error_start;
    // Changes the host before the run; nullptr leaves it as built.
    std::function<void(StandInHost&)> setup;
  };
  const std::vector<Case> cases = {
      {"no such drive",
       "Get-Volume -DriveLetter Z | Select-Object SizeRemaining,Size | ConvertTo-Json",
       "Get-Volume : No MSFT_Volume objects found with property 'DriveLetter' equal to 'Z'.",
       nullptr},
      // Interfaces keep their Linux names; none is called Ethernet here.
      {"no Ethernet interface",
       "(Get-NetIPAddress -AddressFamily IPv4 -InterfaceAlias Ethernet).IPAddress",
       "Get-NetIPAddress : No matching MSFT_NetIPAddress objects", nullptr},
      {"no preferred address",
       "(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.AddressState -eq 'Preferred' "
       "-and $_.PrefixOrigin "
       "-ne 'WellKnown' })[0].IPAddress",
       "Cannot index into a null array.",
       [](StandInHost& h) {
         // With only loopback left, the filtered list is empty and its [0] fails as it does in
         // PowerShell.
         h.env().SetInterfaceAddresses(std::vector<InterfaceAddress>{{"lo", {127, 0, 0, 1}, true}});
       }},
      {"memory unreadable", "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory",
       "Get-CimInstance : ",
       [](StandInHost& h) {
         h.env().SetFileContent("/proc/meminfo", Fail(Error::Io("open /proc/meminfo: denied")));
       }},
      {"root file system unreadable", "Get-PSDrive C | Select-Object Used, Free",
       "Get-PSDrive : statvfs /", [](StandInHost& h) { h.spaces_.erase("/"); }},
      {"no processor times",
       "Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average | "
       "Select-Object "
       "-ExpandProperty Average",
       "Get-CimInstance : ",
       [](StandInHost& h) {
         // The hook has to go first, or a sleep during the command would put the good second
         // snapshot back over the broken file.
         h.env().SetSleepHook(nullptr);
         // The file can be read but has no cpu lines, which must count as a failure and not as a
         // load of zero.
         h.env().SetFileContent("/proc/stat", "intr 1\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInHost host;
    if (c.setup) c.setup(host);
    auto got = host.Run(c.command);
    // A failed command still yields a RunResult: the program counts as having run, and the failure
    // shows in the exit code and the error text.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->exit_code, 1);
    EXPECT_EQ(got->output, "");
    EXPECT_TRUE(got->error_text.starts_with(c.error_start)) << got->error_text;
    EXPECT_TRUE(got->error_text.ends_with("\r\n"));
  }

  // With merged output the error text lands in the output.
  StandInHost host;
  // Q is a valid letter without a volume, so the command is recognised and then fails, which puts
  // the error text where merging can be seen.
  RunOptions merged;
  merged.merge_stderr = true;
  auto got = host.Run(
      "Get-Volume -DriveLetter Q | Select-Object SizeRemaining,Size | ConvertTo-Json", merged);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->output.starts_with("Get-Volume : No MSFT_Volume")) << got->output;
  EXPECT_EQ(got->error_text, "");
}

TEST(PowerShellStandIn, AnswersAnEthernetInterfaceWithAllItsAddresses) {
  StandInHost host;
  // The alias is matched without regard to case, so "ethernet" counts as well and eth1 does not.
  // The matching addresses are printed in list order, one to a line.
  host.env().SetInterfaceAddresses(
      std::vector<InterfaceAddress>{{"Ethernet", {10, 1, 0, 2}, false},
                                    {"eth1", {10, 9, 9, 9}, false},
                                    {"ethernet", {10, 1, 0, 3}, false}});
  auto got = host.Run("(Get-NetIPAddress -AddressFamily IPv4 -InterfaceAlias Ethernet).IPAddress");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output, "10.1.0.2\r\n10.1.0.3\r\n");
}

TEST(PowerShellStandIn, OtherTextsAreAMissingProgram) {
  // Each entry is close to a known command or plainly another one: a trailing space, an added
  // option, a missing -Command, a drive letter that is a digit or two letters long, or another
  // program name. The whole argument list has to match, so none may be answered, and the empty
  // list must not crash.
  const std::vector<std::vector<std::string>> argvs = {
      {"powershell", "-Command", "Get-Process"},
      {"powershell", "-Command",
       "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors "},
      {"powershell", "-NoProfile", "-Command",
       "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors"},
      {"powershell", "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors"},
      {"powershell", "-Command",
       "Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\*\\MSSQL\\Setup' "
       "-Name SQLPath"},
      {"powershell", "-Command",
       "Get-Volume -DriveLetter 1 | Select-Object SizeRemaining,Size | ConvertTo-Json"},
      {"powershell", "-Command",
       "Get-Volume -DriveLetter CD | Select-Object SizeRemaining,Size | ConvertTo-Json"},
      {"pwsh", "-Command", "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors"},
      {},
  };
  for (const auto& argv : argvs) {
    // back() must not be called on an empty vector, hence the test for the last entry.
    SCOPED_TRACE(argv.empty() ? "(empty)" : argv.back());
    StandInHost host;
    PowerShellStandIn standin(host.env(), host.Probes(), 1ms);
    auto got = standin.Run(argv);
    ASSERT_FALSE(got.has_value());
    // Not found, and not exit code 1, so a caller sees the same as on a host without the program.
    EXPECT_EQ(got.error().kind(), Error::Kind::kNotFound);
  }
  StandInHost host;
  PowerShellStandIn standin(host.env(), host.Probes(), 1ms);
  auto exe = standin.Run({"powershell.exe", "-Command", "Get-Date"});
  ASSERT_FALSE(exe.has_value());
  // The message repeats the program name as the caller wrote it, with its .exe.
  EXPECT_EQ(exe.error().message(), "exec: \"powershell.exe\": executable file not found in $PATH");
}

TEST(PowerShellStandIn, SamplesTheLoadWithinTheTimeLimit) {
  StandInHost host;
  const std::string command =
      "Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average | "
      "Select-Object "
      "-ExpandProperty Average";
  ASSERT_TRUE(host.Run(command).has_value());
  RunOptions short_limit;
  // Shorter than the 250 ms sample, so the sampling sleep has to be cut to the limit.
  short_limit.timeout = 40ms;
  ASSERT_TRUE(host.Run(command, short_limit).has_value());
  // Both runs share one FakeEnv, so its list shows the full sample first and the shortened one
  // second. The load figure itself is not checked: in the second run both reads already see the
  // later snapshot.
  EXPECT_EQ(host.env().Sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 40ms}));
}

TEST(PowerShellStandIn, ProcessorCountFallsBackToTheSystem) {
  StandInHost host;
  // An empty file lists no processors, so the count has to come from the probe, which says 3 and
  // not 4.
  host.env().SetFileContent("/proc/cpuinfo", "");
  auto got = host.Run("(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output, "3\r\n");
}

TEST(PowerShellStandIn, CaptionFallsBackToTheKernelName) {
  StandInHost host;
  // Without the distribution's name, the caption is the first field of the kernel identity from
  // the probe.
  host.env().SetFileContent("/etc/os-release", Fail(Error::NotFound("open /etc/os-release")));
  auto got = host.Run("(Get-CimInstance Win32_OperatingSystem).Caption");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->output, "Linux\r\n");
}

TEST(StandInDrives, FromMountTable) {
  struct Case {
    std::string name, mountinfo;
    std::vector<std::pair<char, std::string>> want;
  };
  // C stands for the root whatever the table says, even when it is empty or unreadable as a table.
  // In the container case the root is an overlay, which would get no letter elsewhere, and
  // /etc/hosts mounts a single file from inside its device and so adds no drive.
  const std::vector<Case> cases = {
      // Bind mounts, a second mount of the same device, subvolumes of the
      // root device and pseudo file systems get no letter.
      {"mixed table", kMountInfo, {{'C', "/"}, {'D', "/data"}, {'E', "/mnt/back up"}}},
      {"empty table", "", {{'C', "/"}}},
      {"overlay root in a container",
       "500 400 0:50 / / rw - overlay overlay rw\n"
       "501 500 254:1 /var/lib/docker/containers/x/hosts /etc/hosts rw - ext4 /dev/vda1 rw\n",
       {{'C', "/"}}},
      {"garbage lines", "nonsense\n1 2 3\n\n", {{'C', "/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<char, std::string>> got;
    for (const auto& d : DrivesFromMountInfo(c.mountinfo))
      got.emplace_back(d.letter, d.mount_point);
    EXPECT_EQ(got, c.want);
  }

  // Letters stop at Z.
  std::string many = "1 0 8:0 / / rw - ext4 /dev/sda rw\n";
  // Each of the 30 mounts has its own device number, 9:0 to 9:29, so none is dropped as a repeat
  // and only the end of the alphabet limits the list.
  for (int i = 0; i < 30; ++i)
    many += fmt::format("{} 1 9:{} / /d{} rw - ext4 /dev/x{} rw\n", i + 2, i, i, i);
  auto drives = DrivesFromMountInfo(many);
  // C for the root plus the 23 letters from D to Z make 24. D is /d0, so Z is /d22, and the
  // remaining seven mounts are left out.
  ASSERT_EQ(drives.size(), 24u);
  EXPECT_EQ(drives.back().letter, 'Z');
  EXPECT_EQ(drives.back().mount_point, "/d22");
}

TEST(StandInNumbers, DotNetGeneralFormat) {
  // Pins the general format: at most 15 significant digits, so a third of 100 ends after thirteen
  // decimals, and a signed exponent of at least two digits for very large or small values.
  // 17076764672 stays plain while 1e15 does not. The percentage in the JSON volume list has 17
  // digits and so must not go through this format.
  const std::vector<std::pair<double, std::string>> cases = {
      {7, "7"},
      {12.5, "12.5"},
      {100.0 / 3, "33.3333333333333"},
      {17076764672.0, "17076764672"},
      {1e15, "1E+15"},
      {0.00001234, "1.234E-05"},
      {-0.5, "-0.5"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(DotNetNumber(value), want);
  }
}

// The real Env answers through the stand-in when the host has no PowerShell.
class StandInOnRealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (posix::LookPath("powershell")) GTEST_SKIP() << "a real powershell is installed";
  }
};

TEST_F(StandInOnRealHost, RealEnvAnswersKnownCommandsOnly) {
  int processors = 0;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // Counts only lines that begin with the word, one for each processor. On a machine whose file
    // has no such lines the count stays 0.
    if (line.rfind("processor", 0) == 0) ++processors;
  }
  for (const char* program : {"powershell", "powershell.exe"}) {
    SCOPED_TRACE(program);
    auto got = RealEnv().Output(
        {program, "-Command", "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors"});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, fmt::format("{}\r\n", processors));
  }

  auto drive =
      RealEnv().Output({"powershell", "-Command", "Get-PSDrive C | Select-Object Used, Free"});
  ASSERT_TRUE(drive.has_value()) << drive.error().message();
  // The numbers depend on the machine's disk, so only the table layout is checked: a leading blank
  // line and the dashes under the headings.
  EXPECT_TRUE(drive->starts_with("\r\n")) << *drive;
  EXPECT_NE(drive->find("----"), std::string::npos) << *drive;

  auto other = RealEnv().Run({"powershell", "-Command", "Get-Process"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), Error::Kind::kNotFound);
}

}  // namespace
}  // namespace nodewarden::platform
