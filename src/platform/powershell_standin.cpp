/*
 * Answers a fixed set of PowerShell command texts with data from a Linux host. Run compares the
 * text with the known commands and hands it to the method for that command, which reads /proc and
 * other sources through env_ and probes_, parses them with the local helpers and prints the result
 * in the shape of Windows PowerShell. A source that cannot be read becomes a result with exit
 * status 1 and an error text, whereas an unknown command line makes Run itself fail with NotFound.
 * Processor load needs two samples, so those commands sleep between two reads.
 */
#include "platform/powershell_standin.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "platform/powershell_commands.hpp"

namespace nodewarden::platform {

namespace {

// Windows PowerShell ends every line with CR LF.
constexpr std::string_view kNl = "\r\n";

using namespace ps;  // the command texts this stand-in recognises

// File systems that hold data on a local disk. Anything else (proc, sysfs,
// tmpfs, cgroup, overlay, squashfs, network shares...) gets no drive letter.
const std::set<std::string, std::less<>> kDiskFileSystems = {
    "ext2", "ext3",  "ext4",  "xfs",  "btrfs", "zfs",     "f2fs",    "jfs",      "reiserfs",
    "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus", "bcachefs", "nilfs2",
};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // A text of blanks alone ends here; substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The views point into text, which must outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b". A carriage return stays on its line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave i equal to start, and this test keeps them from adding an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be the number: "12" is accepted, while "12kB", " 12", an empty text and a
// value too large for T give nullopt.
template <typename T>
std::optional<T> ToNumber(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // cast.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto digit = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // The bound makes sure that three digits follow the backslash; anything else is copied
    // unchanged. The text \040 becomes 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- processor times ----

struct CpuTicks {
  // Both are counters that grow from boot, so only the difference of two samples tells a load.
  uint64_t busy = 0;
  uint64_t total = 0;
};

// "cpu" and "cpuN" lines of /proc/stat; the whole machine under key -1.
std::map<int, CpuTicks> ParseProcStat(std::string_view text) {
  std::map<int, CpuTicks> out;
  for (auto line : Lines(text)) {
    auto fields = Fields(line);
    // The label and four columns are the least that includes the idle time.
    if (fields.size() < 5 || !fields[0].starts_with("cpu")) continue;
    int id = -1;
    if (fields[0].size() > 3) {
      auto n = ToNumber<int>(fields[0].substr(3));
      // A label whose rest is not a number is skipped, so it cannot overwrite the machine total
      // under -1.
      if (!n) continue;
      id = *n;
    }
    // user nice system idle iowait irq softirq steal; guest time is already
    // counted in user.
    CpuTicks t;
    uint64_t idle = 0;
    // Stopping at column 8 keeps the guest columns out, which would otherwise be counted twice.
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
      uint64_t v = ToNumber<uint64_t>(fields[i]).value_or(0);
      t.total += v;
      // Column 4 is idle and column 5 iowait; both count as time not worked. With user 100, system
      // 50, idle 800 and iowait 50, total is 1000 and busy 150.
      if (i == 4 || i == 5) idle += v;
    }
    // The min keeps the unsigned subtraction from wrapping below zero.
    t.busy = t.total - std::min(idle, t.total);
    out[id] = t;
  }
  return out;
}

double BusyPercent(const CpuTicks& before, const CpuTicks& after) {
  // Without progress between the samples the load is 0, which also rules out a division by zero.
  // Otherwise busy 150 to 200 over total 1000 to 1200 gives 50 / 200, or 25 percent.
  if (after.total <= before.total) return 0;
  double total = static_cast<double>(after.total - before.total);
  // A busy counter may step back between samples, since iowait is not strictly increasing; that
  // counts as no work.
  double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

struct CpuInfo {
  int logical = 0;
  // Processor numbers per physical package; empty when not told.
  std::map<int, std::vector<int>> packages;
};

// Reads /proc/cpuinfo as blocks that each begin with a "processor" line. A block's package number
// comes later in the block, so a processor is filed under its package when the next block begins
// or the text ends.
CpuInfo ParseCpuInfo(std::string_view text) {
  CpuInfo info;
  std::optional<int> processor;
  bool every_processor_has_package = true;
  auto finish = [&](std::optional<int> package) {
    // Nothing is pending before the first "processor" line, or after one whose value is not a
    // number.
    if (!processor) return;
    if (package) {
      info.packages[*package].push_back(*processor);
    } else {
      every_processor_has_package = false;
    }
  };
  std::optional<int> package;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = Trim(line.substr(0, colon));
    auto value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      // Must run before processor and package are overwritten, because it files the previous
      // block.
      finish(package);
      processor = ToNumber<int>(value);
      package.reset();
      if (processor) ++info.logical;
    } else if (key == "physical id") {
      package = ToNumber<int>(value);
    }
  }
  // No further "processor" line follows the last block, so it is filed here.
  finish(package);
  // A partial grouping would leave some processors out of the average, so one missing package
  // number discards the grouping and CpuLoadAverage uses the machine total.
  if (!every_processor_has_package) info.packages.clear();
  return info;
}

// ---- memory and uptime ----

// Values of /proc/meminfo in kilobytes.
std::map<std::string, uint64_t, std::less<>> ParseMemInfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> out;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto fields = Fields(line.substr(colon + 1));
    if (fields.empty()) continue;
    // Takes the number and drops the unit: "MemTotal: 16384 kB" is stored as 16384 under
    // "MemTotal". emplace keeps the first value if a key repeats.
    if (auto v = ToNumber<uint64_t>(fields[0])) out.emplace(std::string(line.substr(0, colon)), *v);
  }
  return out;
}

// ---- output shapes ----

struct Column {
  std::string label;
  std::vector<std::string> cells;
  bool right = false;  // numbers are right-aligned, header included
};

// Format-Table as Windows PowerShell prints it to a pipe: an empty line, the
// header, dashes under each label, the rows, then two empty lines.
std::string FormatTable(const std::vector<Column>& columns) {
  // The first column sets the row count, so each other column needs at least as many cells.
  size_t rows = columns.empty() ? 0 : columns[0].cells.size();
  std::vector<size_t> widths;
  for (const auto& c : columns) {
    // A column is as wide as its longest text, label included.
    size_t w = c.label.size();
    for (const auto& cell : c.cells) w = std::max(w, cell.size());
    widths.push_back(w);
  }
  // Builds one line from the text that cell_of gives for each column, padded on the left for
  // right-aligned columns. Blanks at the end of the line are cut.
  auto line = [&](auto cell_of) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ' ';
      std::string text = cell_of(i);
      std::string pad(widths[i] - std::min(widths[i], text.size()), ' ');
      out += columns[i].right ? pad + text : text + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + std::string(kNl);
  };
  std::string out(kNl);
  out += line([&](size_t i) { return columns[i].label; });
  // The dashes are as long as the label, not the column: "Used" above 123456 gets two blanks and
  // then four dashes.
  out += line([&](size_t i) { return std::string(columns[i].label.size(), '-'); });
  for (size_t r = 0; r < rows; ++r) out += line([&](size_t i) { return columns[i].cells[r]; });
  out += kNl;
  out += kNl;
  return out;
}

// A number in ConvertTo-Json: the shortest text that reads back the same.
std::string JsonNumber(double v) {
  std::string s = fmt::format("{}", v);
  // The exponent is written with a capital letter, so 1e-05 becomes 1E-05.
  std::replace(s.begin(), s.end(), 'e', 'E');
  return s;
}

// ConvertTo-Json of Windows PowerShell 5: four-blank indents and two blanks
// after each colon; one object alone is printed without brackets.
using JsonObject = std::vector<std::pair<std::string, std::string>>;  // key, encoded value

// Values are inserted as they stand, so a string must arrive already quoted and escaped. The
// closing brace has no line end, which lets FormatJson put a comma after it.
std::string FormatJsonObject(const JsonObject& object, std::string_view indent) {
  std::string out = std::string(indent) + "{" + std::string(kNl);
  for (size_t i = 0; i < object.size(); ++i) {
    out += fmt::format("{}    \"{}\":  {}{}{}", indent, object[i].first, object[i].second,
                       i + 1 < object.size() ? "," : "", kNl);
  }
  out += std::string(indent) + "}";
  return out;
}

std::string FormatJson(const std::vector<JsonObject>& objects) {
  if (objects.size() == 1) return FormatJsonObject(objects[0], "") + std::string(kNl);
  // Reached for two or more objects, and for none, which prints just the two brackets on separate
  // lines.
  std::string out = "[" + std::string(kNl);
  for (size_t i = 0; i < objects.size(); ++i) {
    out += FormatJsonObject(objects[i], "    ");
    out += i + 1 < objects.size() ? "," : "";
    out += kNl;
  }
  out += "]" + std::string(kNl);
  return out;
}

// A DateTime as PowerShell shows it (en-US long date and long time), framed
// by the empty lines of its display: "Monday, January 15, 2024 9:30:12 AM".
std::string FormatDateTime(const std::tm& t) {
  static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  // Hours 0 and 12 both show as 12, told apart by AM and PM; hour 13 shows as 1 PM.
  int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  return fmt::format("{}{}, {} {}, {} {}:{:02}:{:02} {}{}{}{}", kNl, kDays[t.tm_wday % 7],
                     kMonths[t.tm_mon % 12], t.tm_mday, t.tm_year + 1900, hour12, t.tm_min,
                     t.tm_sec, t.tm_hour < 12 ? "AM" : "PM", kNl, kNl, kNl);
}

// Needs at least four bytes; the callers test for a size of exactly 4 first.
std::string Ipv4Text(const std::vector<uint8_t>& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

}  // namespace

namespace {

RunResult Printed(std::string output) { return {0, std::move(output), {}}; }

// What a failing cmdlet leaves: exit status 1 and its error on stderr.
RunResult CmdletError(std::string_view cmdlet, std::string_view message) {
  return {1, {}, fmt::format("{} : {}{}", cmdlet, message, kNl)};
}

}  // namespace

StandInProbes RealStandInProbes() {
  StandInProbes p;
  p.file_system_space = [](const std::string& mount_point) -> Expected<FileSystemSpace> {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) {
      return Fail(Error::Io(fmt::format("statvfs {}: {}", mount_point, ErrnoText(errno))));
    }
    // statvfs counts blocks in units of f_frsize; f_bsize steps in when that is zero.
    uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // f_bfree includes the blocks reserved for root and f_bavail does not. ToVolumeBytes relies on
    // having both.
    return FileSystemSpace{st.f_blocks * unit, st.f_bfree * unit, st.f_bavail * unit};
  };
  p.kernel = []() -> Expected<KernelIdentity> {
    struct utsname u {};
    if (::uname(&u) != 0) return Fail(Error::Io("uname: " + ErrnoText(errno)));
    return KernelIdentity{u.sysname, u.release};
  };
  // sysconf gives -1 on failure, which LogicalProcessors treats as an unknown count.
  p.online_processors = [] { return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)); };
  return p;
}

// Assigns drive letters in two passes: the first collects the devices of the root and the possible
// volumes, the second hands out letters in mount order. With the root on 8:1, /data and /copy on
// 8:2 and /srv on 8:17, the result is C for /, D for /data and E for /srv.
std::vector<DriveMount> DrivesFromMountInfo(std::string_view mountinfo) {
  // C stands for the root even when mountinfo has no line for it.
  std::vector<DriveMount> drives{{'C', "/"}};
  std::set<std::string, std::less<>> devices;
  std::vector<std::pair<std::string, std::string>> candidates;  // device, mount point
  for (auto line : Lines(mountinfo)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto fields = Fields(line);
    // The number of optional fields varies, so the file system type is found relative to the "-"
    // and not by a fixed position.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    std::string device(fields[2]);
    std::string mount_point = UnescapeMountPath(fields[4]);
    if (mount_point == "/") {
      // The root's device is marked as used, so another mount of it gets no second letter.
      devices.insert(device);
      continue;
    }
    // A bind mount of a directory or file inside a file system is not a volume.
    if (fields[3] != "/" || !kDiskFileSystems.contains(*(dash + 1))) continue;
    // Letters wait until all lines are read, since the root's line may come after another mount of
    // the same device.
    candidates.emplace_back(std::move(device), std::move(mount_point));
  }
  char next = 'D';
  for (auto& [device, mount_point] : candidates) {
    // Letters end at Z, so at most 23 volumes join C; later ones are dropped.
    if (next > 'Z') break;
    // insert reports whether the device is new. A repeated device is skipped without using up a
    // letter, and its first mount point is the one kept.
    if (!devices.insert(device).second) continue;
    drives.push_back({next++, std::move(mount_point)});
  }
  return drives;
}

// The comparison is exact: other letter case or a path before the name does not match.
bool IsPowerShellProgram(std::string_view program) {
  return program == "powershell" || program == "powershell.exe";
}

std::string DotNetNumber(double value) {
  // NaN and the infinities need .NET's spelling, which the number format below would not give.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Large and tiny values come out as "1E+15" and "1.5E-05", as in .NET.
  return fmt::format("{:.15G}", value);
}

PowerShellStandIn::PowerShellStandIn(Env& env, StandInProbes probes, Duration cpu_sample)
    : env_(env), probes_(std::move(probes)), cpu_sample_(cpu_sample) {}

// Accepts just the form program, "-Command", text. Everything else is answered like a program that
// is not installed, so a caller sees the same failure as on a host without PowerShell.
Expected<RunResult> PowerShellStandIn::Run(const std::vector<std::string>& argv,
                                           const RunOptions& options) {
  auto not_found = [&] {
    std::string name = argv.empty() ? "powershell" : argv[0];
    return Fail(
        Error::NotFound(fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
  };
  if (argv.size() != 3 || !IsPowerShellProgram(argv[0]) || argv[1] != "-Command")
    return not_found();
  std::string_view text = argv[2];

  // Stays empty when no command matches; a command that was recognised but failed still fills it,
  // with exit status 1.
  std::optional<RunResult> answer;
  if (text == kCpuLoadAverage)
    answer = CpuLoadAverage(options);
  else if (text == kPerProcessorTime)
    answer = PerProcessorTime(options);
  else if (text == kLogicalProcessors)
    answer = LogicalProcessors();
  else if (text == kVisibleMemoryTable)
    answer = VisibleMemoryTable();
  else if (text == kTotalPhysicalMemory)
    answer = TotalPhysicalMemory();
  else if (text == kInstalledMemorySum)
    answer = InstalledMemorySum();
  else if (text == kAvailableMBytes)
    answer = AvailableMBytes();
  else if (text == kDriveCUsedFree)
    answer = DriveCUsedFree();
  else if (text == kCaption)
    answer = Caption();
  else if (text == kBuildNumber)
    answer = BuildNumber();
  else if (text == kLastBootUpTime)
    answer = LastBootUpTime();
  else if (text == kSecondsSinceBoot)
    answer = SecondsSinceBoot();
  else if (text == kVolumeList)
    answer = VolumeList();
  else if (text == kEthernetAddresses)
    answer = EthernetAddresses();
  else if (text == kPreferredAddress)
    answer = PreferredAddress();
  else if (text.size() == kVolumeSizesHead.size() + 1 + kVolumeSizesTail.size() &&
           text.starts_with(kVolumeSizesHead) && text.ends_with(kVolumeSizesTail) &&
           std::isalpha(static_cast<unsigned char>(text[kVolumeSizesHead.size()]))) {
    // The length test leaves exactly one character between head and tail, so this index is the
    // drive letter and the two parts cannot overlap.
    answer = VolumeSizes(text[kVolumeSizesHead.size()]);
  }
  if (!answer) return not_found();

  // The methods fill either output or error_text, never both, so appending cannot mix up their
  // order.
  if (options.merge_stderr) {
    answer->output += answer->error_text;
    answer->error_text.clear();
  }
  return std::move(*answer);
}

// Processor times of /proc/stat at the start and at the end of the sample
// interval (cut short by the run's time limit).
namespace {

// Blocks the caller for the length of the interval. Both reads must succeed and hold the machine
// total.
Expected<std::pair<std::map<int, CpuTicks>, std::map<int, CpuTicks>>> SampleCpu(
    Env& env, Duration interval, const RunOptions& options) {
  auto before = env.ReadFile("/proc/stat");
  if (!before) return Fail(before.error());
  // A timeout of zero sets no limit here. With a sample of 1 s and a timeout of 300 ms, the sleep
  // is 300 ms.
  if (options.timeout.count() > 0) interval = std::min<Duration>(interval, options.timeout);
  env.SleepFor(interval);
  auto after = env.ReadFile("/proc/stat");
  if (!after) return Fail(after.error());
  auto t0 = ParseProcStat(*before);
  auto t1 = ParseProcStat(*after);
  // The callers read key -1 with operator[], which would quietly insert zero counters if it were
  // missing.
  if (!t0.contains(-1) || !t1.contains(-1))
    return Fail(Error::Invalid("no processor times in /proc/stat"));
  return std::pair{std::move(t0), std::move(t1)};
}

}  // namespace

// Windows reports one LoadPercentage per processor package, a whole percent;
// the command averages them.
RunResult PowerShellStandIn::CpuLoadAverage(const RunOptions& options) {
  auto sample = SampleCpu(env_, cpu_sample_, options);
  if (!sample) return CmdletError("Get-CimInstance", sample.error().message());
  auto& [t0, t1] = *sample;

  std::vector<double> loads;
  auto cpuinfo = env_.ReadFile("/proc/cpuinfo");
  // An unreadable cpuinfo gives no packages, which leads to the machine total below.
  auto packages = cpuinfo ? ParseCpuInfo(*cpuinfo).packages : std::map<int, std::vector<int>>{};
  for (const auto& [package, cpus] : packages) {
    // a sums the package's ticks at the first sample and b at the second, so the package gets one
    // load from its combined ticks.
    CpuTicks a, b;
    for (int cpu : cpus) {
      // A processor that went on or off line in between is left out of both sums, so that they
      // cover the same set.
      if (!t0.contains(cpu) || !t1.contains(cpu)) continue;
      a.busy += t0[cpu].busy;
      a.total += t0[cpu].total;
      b.busy += t1[cpu].busy;
      b.total += t1[cpu].total;
    }
    // The total stays 0 when none of the package's processors was sampled; such a package adds no
    // load.
    if (b.total > 0) loads.push_back(std::round(BusyPercent(a, b)));
  }
  // Without a usable package the whole machine counts as one, which also keeps the division below
  // from dividing by zero.
  if (loads.empty()) loads.push_back(std::round(BusyPercent(t0[-1], t1[-1])));
  double sum = 0;
  for (double l : loads) sum += l;
  // Only the package loads are whole: 30 and 45 average to 37.5 and are printed that way.
  return Printed(DotNetNumber(sum / static_cast<double>(loads.size())) + std::string(kNl));
}

// One whole percent per logical processor, then the "_Total" instance.
RunResult PowerShellStandIn::PerProcessorTime(const RunOptions& options) {
  auto sample = SampleCpu(env_, cpu_sample_, options);
  if (!sample) return CmdletError("Get-WmiObject", sample.error().message());
  auto& [t0, t1] = *sample;
  std::string out;
  for (const auto& [cpu, ticks] : t1) {
    // Key -1 sorts first in the map but is skipped here, because its line must come last. A
    // processor missing from the first sample gets no line.
    if (cpu >= 0 && t0.contains(cpu))
      out += fmt::format("{}{}", std::lround(BusyPercent(t0[cpu], ticks)), kNl);
  }
  out += fmt::format("{}{}", std::lround(BusyPercent(t0[-1], t1[-1])), kNl);
  return Printed(out);
}

RunResult PowerShellStandIn::LogicalProcessors() {
  int count = 0;
  if (auto cpuinfo = env_.ReadFile("/proc/cpuinfo")) count = ParseCpuInfo(*cpuinfo).logical;
  // The probe may be unset, so it is tested before the call. It is asked only when cpuinfo gave no
  // count.
  if (count <= 0 && probes_.online_processors) count = probes_.online_processors();
  if (count <= 0) return CmdletError("Get-CimInstance", "the number of processors is not known");
  return Printed(fmt::format("{}{}", count, kNl));
}

namespace {

// MemTotal and the memory Windows would call available (free, standby and
// zeroed pages), in kilobytes.
Expected<std::pair<uint64_t, uint64_t>> MemoryKb(Env& env) {
  auto text = env.ReadFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  auto info = ParseMemInfo(*text);
  auto total = info.find("MemTotal");
  if (total == info.end()) return Fail(Error::Invalid("/proc/meminfo: no MemTotal"));
  auto available = info.find("MemAvailable");
  // Some kernels do not report MemAvailable. MemFree then stands in; it leaves out reclaimable
  // cache and so reads lower.
  if (available == info.end()) available = info.find("MemFree");
  if (available == info.end()) return Fail(Error::Invalid("/proc/meminfo: no MemAvailable"));
  return std::pair{total->second, available->second};
}

}  // namespace

RunResult PowerShellStandIn::VisibleMemoryTable() {
  auto kb = MemoryKb(env_);
  if (!kb) return CmdletError("Get-CimInstance", kb.error().message());
  // Both values stay in kilobytes, the unit Win32_OperatingSystem uses for these properties.
  return Printed(FormatTable({
      {"TotalVisibleMemorySize", {std::to_string(kb->first)}, true},
      {"FreePhysicalMemory", {std::to_string(kb->second)}, true},
  }));
}

RunResult PowerShellStandIn::TotalPhysicalMemory() {
  auto kb = MemoryKb(env_);
  if (!kb) return CmdletError("Get-CimInstance", kb.error().message());
  // This property is in bytes: 16384 kB prints as 16777216.
  return Printed(fmt::format("{}{}", kb->first * 1024, kNl));
}

// The installed modules are not visible here; the memory the kernel manages
// stands for their sum. Measure-Object sums as a double.
RunResult PowerShellStandIn::InstalledMemorySum() {
  auto kb = MemoryKb(env_);
  if (!kb) return CmdletError("Get-CimInstance", kb.error().message());
  // Printed as a double, so a sum is written out in full up to 15 digits: 16777216 kB gives
  // 17179869184.
  return Printed(DotNetNumber(static_cast<double>(kb->first) * 1024.0) + std::string(kNl));
}

RunResult PowerShellStandIn::AvailableMBytes() {
  auto kb = MemoryKb(env_);
  if (!kb) return CmdletError("Get-Counter", kb.error().message());
  // [math]::Round rounds halves to even, as nearbyint does by default.
  return Printed(DotNetNumber(std::nearbyint(static_cast<double>(kb->second) / 1024.0)) +
                 std::string(kNl));
}

namespace {

// Used and free bytes the way a Windows volume counts them: the blocks kept
// for root are neither, so used + free is the size an ordinary user sees.
struct VolumeBytes {
  // With size 1000, free 200 and available 150, used is 800, free is 150 and size() gives 950.
  uint64_t used = 0;
  uint64_t free = 0;
  uint64_t size() const { return used + free; }
};

VolumeBytes ToVolumeBytes(const FileSystemSpace& s) {
  // The min keeps used from wrapping if a file system reports more free space than its size.
  return {s.size - std::min(s.free, s.size), s.available};
}

}  // namespace

RunResult PowerShellStandIn::DriveCUsedFree() {
  // Asks for the root directly, so this answer does not depend on the mount list.
  auto space = probes_.file_system_space("/");
  if (!space) return CmdletError("Get-PSDrive", space.error().message());
  auto bytes = ToVolumeBytes(*space);
  return Printed(FormatTable({
      {"Used", {std::to_string(bytes.used)}, true},
      {"Free", {std::to_string(bytes.free)}, true},
  }));
}

RunResult PowerShellStandIn::Caption() {
  // The distribution's own name reads best; the kernel name is the fallback.
  if (auto release = env_.ReadFile("/etc/os-release")) {
    for (auto line : Lines(*release)) {
      line = Trim(line);
      if (!line.starts_with("PRETTY_NAME=")) continue;
      // 12 is the length of "PRETTY_NAME=".
      auto value = line.substr(12);
      // Removes one pair of matching quotes. The size test keeps a lone quote from being taken as
      // both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // An empty name does not count; the search goes on and may end at the kernel name.
      if (!value.empty()) return Printed(std::string(value) + std::string(kNl));
    }
  }
  auto kernel = probes_.kernel();
  if (!kernel) return CmdletError("Get-CimInstance", kernel.error().message());
  return Printed(kernel->sysname + std::string(kNl));
}

RunResult PowerShellStandIn::BuildNumber() {
  auto kernel = probes_.kernel();
  if (!kernel) return CmdletError("Get-CimInstance", kernel.error().message());
  // The kernel release is printed as it stands, so it can hold dots and letters where Windows
  // gives a plain number.
  return Printed(kernel->release + std::string(kNl));
}

namespace {

// Seconds since boot, from the first field of /proc/uptime.
Expected<double> UptimeSeconds(Env& env) {
  auto text = env.ReadFile("/proc/uptime");
  if (!text) return Fail(text.error());
  // The first field is the uptime; the fields after it are ignored.
  auto fields = Fields(Trim(*text));
  if (fields.empty()) return Fail(Error::Invalid("/proc/uptime is empty"));
  auto seconds = ToNumber<double>(fields[0]);
  if (!seconds || *seconds < 0)
    return Fail(Error::Invalid("/proc/uptime: bad value " + std::string(fields[0])));
  return *seconds;
}

}  // namespace

RunResult PowerShellStandIn::LastBootUpTime() {
  auto up = UptimeSeconds(env_);
  if (!up) return CmdletError("Get-CimInstance", up.error().message());
  // Boot time is the present minus the uptime, so a change of the system clock moves it too.
  auto boot = env_.Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::duration<double>(*up));
  // floor drops the fraction explicitly: a clock at 1000.2 s with 100.5 s of uptime gives 899.7,
  // shown as second 899.
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(boot));
  std::tm local{};
  // Converts to the host's local time zone, and writes to a local tm instead of a shared buffer.
  if (::localtime_r(&t, &local) == nullptr)
    return CmdletError("Get-CimInstance", "boot time out of range");
  return Printed(FormatDateTime(local));
}

RunResult PowerShellStandIn::SecondsSinceBoot() {
  auto up = UptimeSeconds(env_);
  if (!up) return CmdletError("Get-CimInstance", up.error().message());
  // The fraction is kept, as in TotalSeconds: 12345.67 prints as 12345.67.
  return Printed(DotNetNumber(*up) + std::string(kNl));
}

namespace {

// The drives of this host with their sizes; C (the root) is always first.
Expected<std::vector<std::pair<char, VolumeBytes>>> Volumes(Env& env, const StandInProbes& probes) {
  // If mountinfo cannot be read, the root alone is still reported.
  std::vector<DriveMount> drives{{'C', "/"}};
  if (auto mountinfo = env.ReadFile("/proc/self/mountinfo"))
    drives = DrivesFromMountInfo(*mountinfo);
  std::vector<std::pair<char, VolumeBytes>> out;
  for (const auto& d : drives) {
    auto space = probes.file_system_space(d.mount_point);
    if (!space) {
      // An unreadable root fails the whole query, while another volume is just left out.
      if (d.letter == 'C') return Fail(space.error());
      continue;  // unmounted meanwhile, or not ours to read
    }
    auto bytes = ToVolumeBytes(*space);
    // VolumeList divides by the size, so a volume of size zero must not get through.
    if (bytes.size() == 0) continue;
    // The letter was fixed before any volume was skipped: if D is left out, E remains E.
    out.emplace_back(d.letter, bytes);
  }
  return out;
}

}  // namespace

RunResult PowerShellStandIn::VolumeSizes(char letter) {
  // Drive letters are stored in upper case, so a request for "d" finds D.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto volumes = Volumes(env_, probes_);
  if (!volumes) return CmdletError("Get-Volume", volumes.error().message());
  for (const auto& [drive, bytes] : *volumes) {
    if (drive != letter) continue;
    return Printed(FormatJson(
        {{{"SizeRemaining", std::to_string(bytes.free)}, {"Size", std::to_string(bytes.size())}}}));
  }
  // Also reached for a drive that Volumes left out because it was unreadable or empty.
  return CmdletError(
      "Get-Volume", fmt::format("No MSFT_Volume objects found with property 'DriveLetter' equal to "
                                "'{}'.  Verify the value of the property and retry.",
                                letter));
}

RunResult PowerShellStandIn::VolumeList() {
  auto volumes = Volumes(env_, probes_);
  if (!volumes) return CmdletError("Get-Volume", volumes.error().message());
  std::vector<JsonObject> objects;
  for (const auto& [drive, bytes] : *volumes) {
    // With 25 bytes free of 100 this is 100 - 25 = 75. Volumes guarantees a size above zero.
    double used =
        100.0 - (100.0 * static_cast<double>(bytes.free) / static_cast<double>(bytes.size()));
    // The letter is a JSON string and brings its own quotes; the other values are bare numbers.
    objects.push_back({{"DriveLetter", fmt::format("\"{}\"", drive)},
                       {"UsedPercent", JsonNumber(used)},
                       {"Size", std::to_string(bytes.size())},
                       {"FreeSpace", std::to_string(bytes.free)}});
  }
  return Printed(FormatJson(objects));
}

namespace {

// 127.0.0.0/8 and 169.254.0.0/16 are the addresses Windows marks WellKnown.
bool IsWellKnown(const std::vector<uint8_t>& ip) {
  return ip[0] == 127 || (ip[0] == 169 && ip[1] == 254);
}

}  // namespace

// Interfaces keep their own names here, so only one actually called
// "Ethernet" matches, as on Windows.
RunResult PowerShellStandIn::EthernetAddresses() {
  auto addresses = env_.InterfaceAddresses();
  if (!addresses) return CmdletError("Get-NetIPAddress", addresses.error().message());
  std::string out;
  for (const auto& a : *addresses) {
    // Each IPv4 address of a matching interface gets its own line, in the order of the list.
    if (a.ip.size() == 4 && EqualsNoCase(a.interface_name, "Ethernet"))
      out += Ipv4Text(a.ip) + std::string(kNl);
  }
  // No match is an error and not an empty success, as with the real cmdlet when the alias is
  // unknown.
  if (out.empty()) {
    return CmdletError(
        "Get-NetIPAddress",
        "No matching MSFT_NetIPAddress objects found by CIM query for instances of the "
        "ROOT/StandardCimv2/MSFT_NetIPAddress class on the  CIM server: SELECT * FROM "
        "MSFT_NetIPAddress  WHERE ((InterfaceAlias LIKE 'Ethernet')) AND ((AddressFamily = "
        "2)). Verify query parameters and retry.");
  }
  return Printed(out);
}

RunResult PowerShellStandIn::PreferredAddress() {
  auto addresses = env_.InterfaceAddresses();
  if (!addresses) return CmdletError("Get-NetIPAddress", addresses.error().message());
  for (const auto& a : *addresses) {
    // The size test must come first, because IsWellKnown reads the first two bytes. The first
    // address that passes is the answer.
    if (a.ip.size() == 4 && !a.loopback && !IsWellKnown(a.ip))
      return Printed(Ipv4Text(a.ip) + std::string(kNl));
  }
  // The command fails at its [0] index and not inside a cmdlet, so the message carries no cmdlet
  // name and CmdletError is not used.
  return {1, {}, fmt::format("Cannot index into a null array.{}", kNl)};
}

}  // namespace nodewarden::platform
