/*
 * Measures a POSIX machine by reading /proc texts and file system statistics through the Env. The
 * parsers are pure functions from text to figures and report malformed input as kInvalid;
 * PosixHost fetches the text with Read, hands it to a parser and turns the result into metrics,
 * report or alarm values. CPU load comes from cumulative counters, so SampleCpu reads them twice
 * with a pause between, and each call that needs it blocks for that long. The methods keep no
 * state between calls.
 */
#include "host/posix/posix_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "host/number_text.hpp"

namespace nodewarden::host::posix {
namespace {

constexpr uint64_t kGiB = 1073741824;

// "key: value" lines; `fn(key, value)` with both trimmed, for lines with a colon.
template <typename Fn>
void ForEachKeyValue(std::string_view text, Fn&& fn) {
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    // Only the first colon splits the line, so a value may hold further colons.
    if (colon == std::string_view::npos) return;
    fn(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  });
}

// A counter that went backwards counts as no change; plain unsigned subtraction would wrap to a
// huge number.
uint64_t Delta(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

// File systems that hold data on a local disk. Anything else (proc, sysfs,
// tmpfs, cgroup, overlay, squashfs, network shares...) is not watched.
const std::set<std::string, std::less<>> kDiskFileSystems = {
    "ext2", "ext3",  "ext4",  "xfs",  "btrfs", "zfs",     "f2fs",    "jfs",      "reiserfs",
    "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus", "bcachefs", "nilfs2",
};

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    // The length test comes first so that the octal checks stay inside the text. "\040" gives 0*64
    // + 4*8 + 0 = 32, a blank; a backslash without three octal digits after it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // The loop's own ++i takes the fourth character of the escape.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A file system as a user sees it: the blocks kept for root are neither used
// nor free, so used + available is its size (as `df` counts it).
struct UserSpace {
  uint64_t used = 0;
  uint64_t available = 0;
  uint64_t size() const { return used + available; }
};

// With 100 blocks, 20 free and 15 of them available to users, used is 80 and size() is 95. The min
// keeps used at 0 instead of wrapping if free is ever reported above size.
UserSpace UserView(const platform::FileSystemSpace& s) {
  return {s.size - std::min(s.free, s.size), s.available};
}

}  // namespace

// ---- parsers ----

Expected<CpuTimes> ParseProcStat(std::string_view text) {
  std::optional<std::string_view> cpu_line;
  ForEachLine(text, [&](std::string_view line) {
    // The blank after "cpu" selects the line for all processors and passes over "cpu0", "cpu1" and
    // so on.
    if (!cpu_line && line.starts_with("cpu ")) cpu_line = line;
  });
  if (!cpu_line) return Fail(Error::Invalid("/proc/stat: no cpu line"));
  auto fields = SplitFields(*cpu_line);
  // user nice system idle, then iowait irq softirq steal on later kernels.
  if (fields.size() < 5) {
    return Fail(Error::Invalid(fmt::format("/proc/stat: short cpu line {}", Quote(*cpu_line))));
  }
  // fields[0] is the label, so field i lands in ticks[i - 1]. Columns an older kernel lacks stay
  // 0. Columns after steal are left out: they hold guest time, which Linux already includes in
  // user and nice.
  uint64_t ticks[8] = {};
  for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
    auto value = ParseInteger<uint64_t>(fields[i]);
    if (!value) return Fail(value.error().Wrap("/proc/stat"));
    ticks[i - 1] = *value;
  }
  return CpuTimes{ticks[0], ticks[1], ticks[2], ticks[3], ticks[4], ticks[5], ticks[6], ticks[7]};
}

CpuShares CpuSharesBetween(const CpuTimes& a, const CpuTimes& b) {
  const uint64_t user = Delta(a.user, b.user);
  // Waiting for I/O counts as idle. For deltas of user 20, system 10, idle 60 and iowait 10 the
  // total is 100, giving a user share of 20 and a busy share of 30.
  const uint64_t idle = Delta(a.idle, b.idle) + Delta(a.iowait, b.iowait);
  const uint64_t total = user + Delta(a.nice, b.nice) + Delta(a.system, b.system) + idle +
                         Delta(a.irq, b.irq) + Delta(a.softirq, b.softirq) +
                         Delta(a.steal, b.steal);
  // No tick passed between the readings, so there is nothing to divide by.
  if (total == 0) return {};
  const double scale = 100.0 / static_cast<double>(total);
  return {static_cast<double>(user) * scale, static_cast<double>(total - idle) * scale};
}

// Needs total_kb above 0 and available_kb no larger than total_kb, or the unsigned subtraction
// wraps; ParseMemInfo ensures both.
double MemInfo::UsedPercent() const {
  return static_cast<double>(total_kb - available_kb) / static_cast<double>(total_kb) * 100.0;
}

Expected<MemInfo> ParseMemInfo(std::string_view text) {
  std::map<std::string_view, std::string_view> values;
  ForEachKeyValue(text, [&](std::string_view key, std::string_view value) {
    auto fields = SplitFields(value);
    // Keeps the number and drops the unit, as in "16384 kB". emplace keeps the first line if a key
    // repeats. The views point into text, which outlives the map.
    values.emplace(key, fields.empty() ? std::string_view() : fields[0]);
  });
  // Three outcomes: an error when the number is malformed, an empty optional when the key is
  // absent, otherwise the figure. Callers test the outer result before the inner one.
  auto kb = [&](std::string_view key) -> Expected<std::optional<uint64_t>> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    auto value = ParseInteger<uint64_t>(it->second);
    if (!value) return Fail(value.error().Wrap(fmt::format("/proc/meminfo: {}", key)));
    return *value;
  };
  MemInfo info;
  auto total = kb("MemTotal");
  if (!total) return Fail(total.error());
  // Zero is refused along with a missing line because UsedPercent divides by the total.
  if (!*total || **total == 0) return Fail(Error::Invalid("/proc/meminfo: no MemTotal"));
  // Its bytes feed signed 64-bit figures.
  if (**total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1024) {
    return Fail(RangeError(values.at("MemTotal")).Wrap("/proc/meminfo: MemTotal"));
  }
  info.total_kb = **total;
  auto available = kb("MemAvailable");
  if (!available) return Fail(available.error());
  if (*available) {
    info.available_kb = **available;
  } else {
    // Older kernels have no MemAvailable, so it is estimated from free memory and the caches that
    // can be given back. A key that is absent adds 0, while a malformed one still fails the parse.
    for (std::string_view key : {"MemFree", "Buffers", "Cached", "SReclaimable"}) {
      auto part = kb(key);
      if (!part) return Fail(part.error());
      info.available_kb += part->value_or(0);
    }
  }
  // The estimate can exceed the total; the cap keeps UsedPercent from wrapping below zero.
  info.available_kb = std::min(info.available_kb, info.total_kb);
  return info;
}

Expected<int32_t> ParseCpuInfoCount(std::string_view text) {
  int32_t count = 0;
  ForEachKeyValue(text, [&](std::string_view key, std::string_view) {
    // Counts one "processor" entry per logical CPU and ignores its value.
    if (key == "processor") ++count;
  });
  if (count == 0) return Fail(Error::Invalid("/proc/cpuinfo: no processor listed"));
  return count;
}

Expected<LoadAverages> ParseLoadAvg(std::string_view text) {
  auto fields = SplitFields(text);
  if (fields.size() < 3) {
    return Fail(Error::Invalid(fmt::format("/proc/loadavg: {}", Quote(Trim(text)))));
  }
  double loads[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    auto value = ParseDouble(fields[i]);
    // from_chars also accepts "inf" and "nan", so a successful parse is not enough. The negated
    // form rejects NaN too, for which every comparison is false.
    if (value && !(std::isfinite(*value) && *value >= 0)) value = Fail(RangeError(fields[i]));
    if (!value) return Fail(value.error().Wrap("/proc/loadavg"));
    loads[i] = *value;
  }
  return LoadAverages{loads[0], loads[1], loads[2]};
}

Expected<int64_t> ParseProcUptime(std::string_view text) {
  auto fields = SplitFields(text);
  if (fields.empty()) return Fail(Error::Invalid("/proc/uptime is empty"));
  auto seconds = ParseDouble(fields[0]);
  // The bound lies just under the int64_t maximum of about 9.22e18; casting a double beyond that
  // range is undefined behaviour. The cast below drops the fraction, so 350.97 becomes 350.
  if (seconds && !(std::isfinite(*seconds) && *seconds >= 0 && *seconds < 9.2e18))
    seconds = Fail(RangeError(fields[0]));
  if (!seconds) return Fail(seconds.error().Wrap("/proc/uptime"));
  return static_cast<int64_t>(*seconds);
}

std::string PrettyName(std::string_view os_release) {
  std::string name;
  ForEachLine(os_release, [&](std::string_view line) {
    line = Trim(line);
    // The first line that gives a non-empty name wins; later ones are skipped.
    if (!name.empty() || !line.starts_with("PRETTY_NAME=")) return;
    auto value = line.substr(12);
    // Strips one pair of matching quotes. The size test keeps a lone quote character from being
    // taken as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    name = value;
  });
  return name;
}

std::vector<std::string> DiskMountPoints(std::string_view mountinfo) {
  // The root is listed first whatever the text holds, and its file system type is not checked, so
  // an overlay root is still watched.
  std::vector<std::string> mounts{"/"};
  std::set<std::string, std::less<>> devices;
  // Candidates wait until all lines are read, because the root's line may come after another mount
  // of the same device.
  std::vector<std::pair<std::string, std::string>> candidates;  // device, mount point
  ForEachLine(mountinfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto fields = SplitFields(line);
    // The number of optional fields varies, so the file system type is found as the field after
    // the lone "-" and not by a fixed index.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) return;
    std::string device(fields[2]);
    std::string mount_point = UnescapeMountPath(fields[4]);
    if (mount_point == "/") {
      devices.insert(device);
      return;
    }
    // A bind mount of a directory inside a file system is not a volume.
    if (fields[3] != "/" || !kDiskFileSystems.contains(*(dash + 1))) return;
    candidates.emplace_back(std::move(device), std::move(mount_point));
  });
  for (auto& [device, mount_point] : candidates) {
    // insert reports false for a device already listed, so each one appears once under its first
    // mount point. If 8:1 is mounted on both "/" and "/data", only "/" is returned.
    if (devices.insert(device).second) mounts.push_back(std::move(mount_point));
  }
  return mounts;
}

// ---- the backend ----

namespace {

class PosixHost final : public Host {
 public:
  PosixHost(platform::Env& env, const Timings& timings) : env_(env), timings_(timings) {}

  // Each source is read on its own, so one failure costs only its own fields. The call blocks for
  // the CPU sample.
  SystemMetricsRecord SystemMetrics() override {
    SystemMetricsRecord m;
    if (auto cpu = SampleCpu()) {
      // This figure is the busy share, every state except idle and iowait, whereas CpuUsagePercent
      // reports user time alone.
      m.cpu_usage = cpu->busy;
    } else {
      log::Logf("CPU kullanımı alınamadı: {}", cpu.error());
    }
    if (auto cores = Read("/proc/cpuinfo", ParseCpuInfoCount)) {
      m.cpu_cores = *cores;
    } else {
      log::Logf("CPU çekirdek sayısı alınamadı: {}", cores.error());
    }
    if (auto loads = Read("/proc/loadavg", ParseLoadAvg)) {
      m.load_average_1m = loads->one;
      m.load_average_5m = loads->five;
      m.load_average_15m = loads->fifteen;
    } else {
      log::Logf("Load average alınamadı: {}", loads.error());
    }
    if (auto memory = Read("/proc/meminfo", ParseMemInfo)) {
      // /proc/meminfo counts in kB, so one division by 1024 gives megabytes, rounded down.
      m.total_memory = static_cast<int64_t>(memory->total_kb / 1024);
      m.free_memory = static_cast<int64_t>(memory->available_kb / 1024);
      m.memory_usage = memory->UsedPercent();
    } else {
      log::Logf("RAM bilgisi alınamadı: {}", memory.error());
    }
    if (auto root = env_.FileSystemStats("/")) {
      const UserSpace space = UserView(*root);
      m.free_disk = static_cast<int64_t>(space.available / kGiB);
      // Adds two figures already rounded down, so total minus free is the used space in whole GiB.
      // With 10.6 GiB used and 5.7 available it gives 10 + 5 = 15.
      m.total_disk = static_cast<int64_t>(space.used / kGiB) + m.free_disk;
    } else {
      log::Logf("Disk kullanımı alınamadı: {}", root.error());
    }
    if (auto kernel = env_.Kernel()) {
      std::string caption;
      // A missing or unreadable os-release is not logged; the kernel's system name stands in for
      // the caption.
      if (auto release = env_.ReadFile("/etc/os-release")) caption = PrettyName(*release);
      if (caption.empty()) caption = kernel->sysname;
      m.os_version = fmt::format("{} (Build {})", caption, kernel->release);
      m.kernel_version = kernel->release;
    } else {
      log::Logf("OS bilgileri alınamadı: {}", kernel.error());
    }
    if (auto uptime = Read("/proc/uptime", ParseProcUptime)) {
      m.uptime = *uptime;
    } else {
      log::Logf("Uptime bilgisi alınamadı: {}", uptime.error());
    }
    return m;
  }

  int32_t TotalvCpu() override {
    auto count = Read("/proc/cpuinfo", ParseCpuInfoCount);
    if (count) return *count;
    // kInvalid means the text was read but not understood. The distinction matters only for the
    // log line, as both cases return 0.
    if (count.error().kind() == Error::Kind::kInvalid) {
      log::Logf("vCPU sayısı parse edilemedi: {}", count.error());
    } else {
      log::Logf("vCPU sayısı alınamadı: {}", count.error());
    }
    return 0;
  }

  int64_t TotalMemory() override {
    auto memory = Read("/proc/meminfo", ParseMemInfo);
    // Cannot overflow: ParseMemInfo refuses a total whose byte count would not fit int64_t.
    if (memory) return static_cast<int64_t>(memory->total_kb) * 1024;
    if (memory.error().kind() == Error::Kind::kInvalid) {
      log::Logf("Toplam RAM miktarı parse edilemedi: {}", memory.error());
    } else {
      log::Logf("Toplam RAM miktarı alınamadı: {}", memory.error());
    }
    return 0;
  }

  DiskUsage DiskUsageOf(const std::string& path) override {
    auto stats = env_.FileSystemStats(path);
    if (!stats) {
      log::Logf("Disk kullanım bilgileri alınamadı: {}", stats.error());
      return {};
    }
    const UserSpace space = UserView(*stats);
    // A file system without blocks would divide by zero below, so it gets the same "N/A" and 0 as
    // a failed read.
    if (space.size() == 0) return {};
    const double percent =
        static_cast<double>(space.used) / static_cast<double>(space.size()) * 100.0;
    // The cast cuts the percentage down, so 72.9 is reported as 72.
    return {convertSize(space.available), static_cast<int32_t>(percent)};
  }

  Expected<double> CpuUsagePercent() override {
    auto shares = SampleCpu();
    // Rounds the user share to one decimal, so 12.34 becomes 12.3.
    if (!shares) return Fail(shares.error());
    // top prints one decimal.
    return std::round(shares->user * 10.0) / 10.0;
  }

  Expected<double> MemoryUsagePercent() override {
    auto memory = Read("/proc/meminfo", ParseMemInfo);
    if (!memory) return Fail(memory.error());
    return memory->UsedPercent();
  }

  Expected<std::vector<Volume>> Volumes() override {
    // The root alone is measured when mountinfo cannot be read; that failure is neither logged nor
    // returned.
    std::vector<std::string> mounts{"/"};
    if (auto mountinfo = env_.ReadFile("/proc/self/mountinfo"))
      mounts = DiskMountPoints(*mountinfo);
    std::vector<Volume> volumes;
    for (const auto& mount : mounts) {
      auto stats = env_.FileSystemStats(mount);
      if (!stats) {
        // Only the root is required: failing to measure it fails the whole call, while another
        // mount is left out of the list.
        if (mount == "/") return Fail(stats.error());
        continue;  // unmounted meanwhile, or not ours to read
      }
      const UserSpace space = UserView(*stats);
      if (space.size() == 0) continue;
      const double size = static_cast<double>(space.size());
      const double available = static_cast<double>(space.available);
      // The percentage is relative to the space users can have, not the raw size: 15 available out
      // of 95 gives about 84.2 percent used.
      volumes.push_back({mount, 100.0 - 100.0 * available / size, size, available});
    }
    return volumes;
  }

  Expected<std::string> KernelRelease() override {
    auto kernel = env_.Kernel();
    if (!kernel) return Fail(kernel.error());
    return kernel->release;
  }

 private:
  // The parsed content of `path`.
  template <typename Parse>
  auto Read(const std::string& path, Parse parse) -> decltype(parse(std::string_view())) {
    // The text lives only until this call returns, so a parser passed here must return owned
    // values and no views into it. Read errors and parse errors come back in the same Expected
    // type, each with its own kind, which the callers use to tell them apart.
    auto text = env_.ReadFile(path);
    if (!text) return Fail(text.error());
    return parse(*text);
  }

  // Two readings of /proc/stat, timings.host_cpu_sample apart.
  Expected<CpuShares> SampleCpu() {
    auto before = Read("/proc/stat", ParseProcStat);
    if (!before) return Fail(before.error());
    // The counters run since boot, so only the difference over this pause shows the current load.
    // Sleeping through the Env leaves the wait under its control.
    env_.SleepFor(timings_.host_cpu_sample);
    auto after = Read("/proc/stat", ParseProcStat);
    if (!after) return Fail(after.error());
    return CpuSharesBetween(*before, *after);
  }

  // Borrowed, not owned: the Env passed to NewPosixHost has to outlive the host. The timings next
  // to it are a private copy, so the caller's object may go away.
  platform::Env& env_;
  const Timings timings_;
};

}  // namespace
}  // namespace nodewarden::host::posix

namespace nodewarden::host {

std::unique_ptr<Host> NewPosixHost(platform::Env& env, const Timings& timings) {
  return std::make_unique<posix::PosixHost>(env, timings);
}

}  // namespace nodewarden::host
