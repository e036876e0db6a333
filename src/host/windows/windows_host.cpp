/*
 * Gathers machine figures by running external programs through `platform::Env` and turning their
 * printed text into numbers. A reader builds a command, runs it under the shared timeout and hands
 * the text to a pure parser, so parsing can be exercised without running anything. The
 * host-metrics readers use PowerShell, with WMIC behind it for CPU and memory, while most
 * node-report and alarm readers run shell chains. Nothing is cached between calls: each call
 * starts its programs again. The `Host` implementation at the end only binds an `Env` and the
 * timings to these free functions.
 */
#include "host/windows/windows_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "host/number_text.hpp"
#include "host/windows/windows_commands.hpp"

namespace nodewarden::host::windows {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;

// ---- running programs ----

Expected<std::string> RunFor(platform::Env& env, std::vector<std::string> argv,
                             const Timings& timings) {
  // PowerShell, WMIC and the shell chains all pass through here, so this is the one place where
  // the time limit is attached to a run.
  platform::RunOptions options;
  options.timeout = timings.program_timeout;
  return env.Output(argv, options);
}

// The whole command travels as a single argument, which leaves its pipes and quotes for PowerShell
// itself to interpret.
Expected<std::string> PowerShell(platform::Env& env, std::string_view command,
                                 const Timings& timings) {
  return RunFor(env, {"powershell", "-Command", std::string(command)}, timings);
}

// The three words are the alias, the verb and the property, as in "cpu get loadpercentage". The
// listing that comes back has a header line first, which is why the WMIC parsers start at index 1.
Expected<std::string> Wmic(platform::Env& env, std::string a, std::string b, std::string c,
                           const Timings& timings) {
  return RunFor(env, {"wmic", std::move(a), std::move(b), std::move(c)}, timings);
}

// ---- text ----

// Lines of a PowerShell table. PowerShell prints an empty line before the
// header; without dropping it the dashes under the header would be read as
// the values.
std::vector<std::string_view> TableLines(std::string_view text) {
  // After this the header is at index 0, the dashes at 1 and the first row at 2: the lines "",
  // "Used Free", "---- ----", "10 20" lose only the first. The loop stops before the last line, so
  // empty input is no problem and all-blank text keeps one line, which then fails the callers'
  // check for three lines.
  auto lines = SplitLines(text);
  size_t blank = 0;
  while (blank + 1 < lines.size() && Trim(lines[blank]).empty()) ++blank;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(blank));
  return lines;
}

// The first line from index 2 on that has at least two fields, each read as
// an integer (0 when it does not read); (0, 0) when none has.
std::pair<int64_t, int64_t> FirstTwoNumbers(const std::vector<std::string_view>& lines) {
  // Starts below the header and the dashes. Rows with fewer than two fields, such as blank ones,
  // are passed over, but the first row with two ends the search even if its fields do not read as
  // integers.
  for (size_t i = 2; i < lines.size(); ++i) {
    auto fields = SplitFields(lines[i]);
    if (fields.size() < 2) continue;
    return {ParseInteger<int64_t>(fields[0]).value_or(0),
            ParseInteger<int64_t>(fields[1]).value_or(0)};
  }
  return {0, 0};
}

// The trimmed value on line index 1 of a WMIC listing.
Expected<std::string_view> WmicValue(std::string_view output, std::string_view short_error) {
  // The result is a view into `output`, so the program's text must outlive it. An empty second
  // line is not an error here; the caller's number parse rejects it.
  auto lines = SplitLines(output);
  if (lines.size() < 2) return Fail(Error::Invalid(std::string(short_error)));
  return Trim(lines[1]);
}

}  // namespace

// ---- parsers ----

Expected<double> ParseCpuAverage(std::string_view output) {
  auto value = ParseDouble(Trim(output));
  if (!value) return Fail(value.error().Wrap("CPU yüzdesi parse edilemedi"));
  return *value;
}

Expected<double> ParseWmicCpuLoad(std::string_view output) {
  auto line = WmicValue(output, "Geçersiz WMIC çıktısı");
  if (!line) return Fail(line.error());
  auto value = ParseDouble(*line);
  if (!value) return Fail(value.error().Wrap("CPU yükü parse edilemedi"));
  return *value;
}

Expected<int32_t> ParseLogicalProcessors(std::string_view output) {
  auto value = ParseInteger<int32_t>(Trim(output));
  if (!value) return Fail(value.error().Wrap("CPU çekirdek sayısı parse edilemedi"));
  return *value;
}

// Peels off the WMIC header, then shares the number parsing and its error text with the PowerShell
// form.
Expected<int32_t> ParseWmicLogicalProcessors(std::string_view output) {
  auto line = WmicValue(output, "Geçersiz WMIC çıktısı");
  if (!line) return Fail(line.error());
  return ParseLogicalProcessors(*line);
}

Expected<MemorySizes> ParseVisibleMemoryTable(std::string_view output) {
  auto lines = TableLines(output);
  // Header, dashes and one row are the least a usable table can have.
  if (lines.size() < 3) return Fail(Error::Invalid("Geçersiz bellek bilgisi çıktısı"));
  auto [total_kb, free_kb] = FirstTwoNumbers(lines);
  // The table is in kB: 16777216 becomes 16384 MB. Division rounds down, so less than 1024 kB free
  // becomes 0.
  MemorySizes sizes{total_kb / 1024, free_kb / 1024};
  // Fields that did not read arrive here as 0, so this check is what turns an unreadable row into
  // a failure and lets `getWindowsRAMUsage` go on to its next strategy.
  if (sizes.total_mb <= 0 || sizes.free_mb <= 0)
    return Fail(Error::Invalid("Geçersiz bellek değerleri"));
  return sizes;
}

Expected<int64_t> ParseWmicTotalPhysicalMemory(std::string_view output) {
  auto line = WmicValue(output, "Geçersiz bellek bilgisi çıktısı");
  if (!line) return Fail(line.error());
  return ParseInteger<int64_t>(*line);
}

Expected<int64_t> ParseWmicFreePhysicalMemory(std::string_view output) {
  auto line = WmicValue(output, "Geçersiz boş bellek bilgisi çıktısı");
  if (!line) return Fail(line.error());
  return ParseInteger<int64_t>(*line);
}

Expected<MemorySizes> MemoryFromWmic(int64_t total_bytes, int64_t free_kb) {
  // The two WMIC properties use different units, hence the different divisors: 17179869184 bytes
  // give 16384 MB and 4194304 kB give 4096 MB. Swapping the arguments would still compile, as both
  // are `int64_t`.
  MemorySizes sizes{total_bytes / kMiB, free_kb / 1024};
  if (sizes.total_mb <= 0 || sizes.free_mb <= 0)
    return Fail(Error::Invalid("Geçersiz bellek değerleri"));
  return sizes;
}

Expected<MemorySizes> ParseWmicMemoryChips(std::string_view output) {
  auto lines = SplitLines(output);
  if (lines.size() < 2) return Fail(Error::Invalid("Geçersiz memorychip çıktısı"));
  int64_t sum = 0;
  // Index 0 is the header. Blank lines and lines that are not integers are skipped, so one odd
  // line does not discard the other modules.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto line = Trim(lines[i]);
    if (line.empty()) continue;
    if (auto capacity = ParseInteger<int64_t>(line)) {
      // A sum beyond 64 bits cannot be a real machine; stop before it wraps.
      if (*capacity > 0 && sum > std::numeric_limits<int64_t>::max() - *capacity) {
        return Fail(Error::Invalid("Geçersiz toplam bellek değeri"));
      }
      sum += *capacity;
    }
  }
  // Also catches a listing in which no line was readable, since the sum then stays 0.
  if (sum <= 0) return Fail(Error::Invalid("Geçersiz toplam bellek değeri"));
  // Capacities say nothing about free memory, so a quarter is assumed: two modules of 8589934592
  // bytes give 16384 MB in total and 4096 MB free.
  int64_t total_mb = sum / kMiB;
  return MemorySizes{total_mb, total_mb / 4};
}

Expected<int64_t> ParseInstalledMemoryBytes(std::string_view output) {
  return ParseInteger<int64_t>(Trim(output));
}

MemorySizes MemoryFromInstalledBytes(int64_t bytes,
                                     std::optional<std::string_view> available_output) {
  // Starts from the estimate of a quarter free, which stays in place if the counter did not run or
  // its text is not an integer. For 17179869184 bytes that is 16384 MB and 4096 MB. Nothing is
  // validated here; the strategy loop rejects sizes that are not positive.
  MemorySizes sizes{bytes / kMiB, bytes / (4 * kMiB)};
  if (available_output) {
    if (auto free_mb = ParseInteger<int64_t>(Trim(*available_output))) sizes.free_mb = *free_mb;
  }
  return sizes;
}

// `total_mb` must not be 0, because it is the divisor of the percentage. Sizes of 16384 and 4096
// MB give 12288 MB used and 75.0 percent.
MemoryUsage MemoryUsageFrom(const MemorySizes& sizes) {
  MemoryUsage usage;
  usage.total_mb = sizes.total_mb;
  usage.free_mb = sizes.free_mb;
  usage.used_mb = sizes.total_mb - sizes.free_mb;
  usage.usage_percent =
      static_cast<double>(usage.used_mb) / static_cast<double>(sizes.total_mb) * 100.0;
  return usage;
}

Expected<DiskSpace> ParsePSDriveUsedFree(std::string_view output) {
  auto lines = TableLines(output);
  if (lines.size() < 3) return Fail(Error::Invalid("Geçersiz disk bilgisi çıktısı"));
  auto [used, free] = FirstTwoNumbers(lines);
  DiskSpace disk;
  // Both columns are bytes and each is rounded down on its own. The total is the sum of the
  // rounded parts, so used plus available always equals it, though it can be 1 GiB below the real
  // size: 100.5 and 50.5 GiB give 100 + 50 = 150.
  disk.used_gb = used / kGiB;
  disk.avail_gb = free / kGiB;
  disk.total_gb = disk.used_gb + disk.avail_gb;
  return disk;
}

std::optional<int64_t> UptimeFromWmiDate(std::string_view output,
                                         std::chrono::system_clock::time_point now) {
  // The first run of fourteen digits: yyyy mm dd HH MM SS.
  size_t start = 0;
  size_t run = 0;
  // Any other character restarts the count, so shorter digit groups never add up to a match.
  // "20240115083000.500000+180" matches at once, while a date printed as "15 January 2024
  // 08:30:00" has no such run and gives nullopt.
  for (size_t i = 0; i < output.size() && run < 14; ++i) {
    if (output[i] >= '0' && output[i] <= '9') {
      if (run == 0) start = i;
      ++run;
    } else {
      run = 0;
    }
  }
  if (run < 14) return std::nullopt;
  // Reads `len` digits at `offset` within the run. The scan has already proved that all fourteen
  // are digits, so no check is needed here.
  auto num = [&](size_t offset, size_t len) {
    int v = 0;
    for (size_t i = 0; i < len; ++i) v = v * 10 + (output[start + offset + i] - '0');
    return v;
  };
  std::tm t{};
  // `std::tm` counts years from 1900 and months from 0, so 2024 and 01 are stored as 124 and 0.
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(4, 2) - 1;
  t.tm_mday = num(6, 2);
  t.tm_hour = num(8, 2);
  t.tm_min = num(10, 2);
  t.tm_sec = num(12, 2);
  // A negative value makes `mktime` work out whether daylight saving applied at that moment; 0
  // would force standard time and could shift the result by an hour.
  t.tm_isdst = -1;
  // `mktime` reads the fields as local time and normalizes values out of range instead of
  // rejecting them, so a month of 13 rolls into the next year.
  std::time_t boot = std::mktime(&t);
  if (boot == static_cast<std::time_t>(-1)) return std::nullopt;
  // In seconds: a boot year far from now overflows the clock's nanoseconds.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch();
  // Negative when the boot time lies after `now`; the value is passed on unchanged.
  return now_seconds.count() - static_cast<int64_t>(boot);
}

Expected<int64_t> ParseUptimeSeconds(std::string_view output) {
  auto trimmed = Trim(output);
  auto seconds = ParseDouble(trimmed);
  // The limit sits just under the largest `int64_t`, about 9.22e18. Converting NaN, infinity or
  // anything larger to an integer would be undefined behaviour, so those become a range error
  // before the cast below. An ordinary 12345.678 passes and gives 12345.
  if (seconds && !(std::isfinite(*seconds) && std::fabs(*seconds) < 9.2e18))
    seconds = Fail(RangeError(trimmed));
  if (!seconds) return Fail(seconds.error().Wrap("Uptime parse edilemedi"));
  return static_cast<int64_t>(std::trunc(*seconds));
}

std::string VolumeName(std::string_view path) {
  // Requires one ASCII letter followed by a colon, so network paths, relative paths and POSIX
  // paths yield an empty string. `GetDiskUsage` builds a PowerShell command from this letter, and
  // the check limits what can end up in that text.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::string(path.substr(0, 2));
  }
  return {};
}

// Works on the raw text rather than through a JSON parser: it finds the two quoted keys and trims
// the punctuation around the values.
Expected<VolumeSizes> ParseVolumeSizes(std::string_view json) {
  // The closing quote is part of the key, which keeps this search from matching inside
  // "SizeRemaining".
  constexpr std::string_view kSize = "\"Size\"";
  constexpr std::string_view kRemaining = "\"SizeRemaining\"";
  size_t size_at = json.find(kSize);
  size_t remaining_at = json.find(kRemaining);
  if (size_at == std::string_view::npos || remaining_at == std::string_view::npos) {
    return Fail(Error::Invalid(fmt::format("PowerShell çıktısı işlenemedi: {}", json)));
  }
  size_t remaining_end = remaining_at + kRemaining.size();
  std::string_view free_text;
  std::string_view total_text;
  // Free space listed first: its value is whatever lies between the two keys, and the size is the
  // rest of the text. {"SizeRemaining":50,"Size":200} yields ":50," and ":200}", which trim to 50
  // and 200.
  if (remaining_end <= size_at) {
    free_text = json.substr(remaining_end, size_at - remaining_end);
    total_text = json.substr(size_at + kSize.size());
  } else {
    // Size listed first: each value runs to the next comma or brace.
    auto value_at = [&](size_t from) {
      size_t end = json.find_first_of(",}", from);
      return json.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    };
    free_text = value_at(remaining_end);
    total_text = value_at(size_at + kSize.size());
  }
  VolumeSizes sizes;
  // A value that is not an unsigned integer, such as null, counts as 0. For the total that makes
  // `GetDiskUsage` return its empty result.
  sizes.free_bytes = ParseInteger<uint64_t>(TrimChars(Trim(free_text), ":, \t\r\n")).value_or(0);
  // The brace is in the trim set because this text can run to the end of the object.
  sizes.total_bytes = ParseInteger<uint64_t>(TrimChars(Trim(total_text), ":, \t\r\n}")).value_or(0);
  return sizes;
}

// ---- readers ----

Expected<double> getWindowsCPUUsage(platform::Env& env, const Timings& timings) {
  // WMIC is tried only when the PowerShell run itself fails. Output that arrives but does not
  // parse is returned as an error without a second attempt.
  if (auto out = PowerShell(env, ps::kCpuLoadAverage, timings)) return ParseCpuAverage(*out);
  auto out = Wmic(env, "cpu", "get", "loadpercentage", timings);
  if (!out) return Fail(out.error().Wrap("Windows CPU kullanımı alınamadı"));
  return ParseWmicCpuLoad(*out);
}

// Follows the same fallback rule as the CPU usage: a failed run moves on to WMIC, a failed parse
// does not.
Expected<int32_t> getWindowsCPUCores(platform::Env& env, const Timings& timings) {
  if (auto out = PowerShell(env, ps::kLogicalProcessors, timings))
    return ParseLogicalProcessors(*out);
  auto out = Wmic(env, "cpu", "get", "NumberOfLogicalProcessors", timings);
  if (!out) return Fail(out.error().Wrap("CPU çekirdek sayısı alınamadı"));
  return ParseWmicLogicalProcessors(*out);
}

namespace {

Expected<MemorySizes> MemoryFromVisibleTable(platform::Env& env, const Timings& timings) {
  auto out = PowerShell(env, ps::kVisibleMemoryTable, timings);
  if (!out) return Fail(out.error());
  return ParseVisibleMemoryTable(*out);
}

// Needs two separate WMIC runs, and a failure in either one rejects the whole strategy, so a total
// is never paired with a made-up free figure here.
Expected<MemorySizes> MemoryFromWmicSystem(platform::Env& env, const Timings& timings) {
  auto total_out = Wmic(env, "ComputerSystem", "get", "TotalPhysicalMemory", timings);
  if (!total_out) return Fail(total_out.error());
  auto total = ParseWmicTotalPhysicalMemory(*total_out);
  if (!total) return Fail(total.error());
  auto free_out = Wmic(env, "OS", "get", "FreePhysicalMemory", timings);
  if (!free_out) return Fail(free_out.error());
  auto free = ParseWmicFreePhysicalMemory(*free_out);
  if (!free) return Fail(free.error());
  return MemoryFromWmic(*total, *free);
}

Expected<MemorySizes> MemoryFromWmicChips(platform::Env& env, const Timings& timings) {
  auto out = Wmic(env, "memorychip", "get", "Capacity", timings);
  if (!out) return Fail(out.error());
  return ParseWmicMemoryChips(*out);
}

Expected<MemorySizes> MemoryFromInstalledModules(platform::Env& env, const Timings& timings) {
  auto out = PowerShell(env, ps::kInstalledMemorySum, timings);
  if (!out) return Fail(out.error());
  auto bytes = ParseInstalledMemoryBytes(*out);
  if (!bytes) return Fail(bytes.error());
  // A failure of this second command is tolerated: it becomes nullopt, and the free figure is then
  // estimated from the installed capacity.
  auto available = PowerShell(env, ps::kAvailableMBytes, timings);
  return MemoryFromInstalledBytes(
      *bytes, available ? std::optional<std::string_view>(*available) : std::nullopt);
}

}  // namespace

// Strategies run one after another until one gives usable sizes, so the worst case is six program
// runs, each with its own timeout.
MemoryUsage getWindowsRAMUsage(platform::Env& env, const Timings& timings) {
  using Strategy = Expected<MemorySizes> (*)(platform::Env&, const Timings&);
  // The first two strategies measure free memory; the third always estimates it and the fourth
  // does so when its counter fails, so changing the order could replace a measured figure with an
  // estimate.
  for (Strategy strategy : {MemoryFromVisibleTable, MemoryFromWmicSystem, MemoryFromWmicChips,
                            MemoryFromInstalledModules}) {
    auto sizes = strategy(env, timings);
    // The first three strategies already reject sizes that are not positive, but the last does
    // not. This test covers it and keeps 0 out of the divisor in `MemoryUsageFrom`.
    if (sizes && sizes->total_mb > 0 && sizes->free_mb > 0) {
      log::Logf("RAM bilgisi başarıyla alındı: {} MB toplam, {} MB boş", sizes->total_mb,
                sizes->free_mb);
      return MemoryUsageFrom(*sizes);
    }
  }
  log::Log("Windows RAM bilgisi alınamadı, varsayılan değerler kullanılıyor (4GB)");
  // Positional: total, free, used, percent. The figures agree with each other, as 4096 - 1024 =
  // 3072 and 3072 / 4096 is 75 percent.
  return MemoryUsage{4096, 1024, 3072, 75.0};
}

Expected<DiskSpace> getWindowsDiskUsage(platform::Env& env, const Timings& timings) {
  auto out = PowerShell(env, ps::kDriveCUsedFree, timings);
  if (!out) return Fail(out.error().Wrap("Disk kullanımı alınamadı"));
  return ParsePSDriveUsedFree(*out);
}

// Both commands must succeed; if the build number cannot be read, the caption already obtained is
// dropped too.
Expected<OsInfo> getWindowsOSInfo(platform::Env& env, const Timings& timings) {
  auto caption = PowerShell(env, ps::kCaption, timings);
  if (!caption) return Fail(caption.error().Wrap("Windows sürümü alınamadı"));
  auto build = PowerShell(env, ps::kBuildNumber, timings);
  if (!build) return Fail(build.error().Wrap("Windows build numarası alınamadı"));
  std::string build_text(Trim(*build));
  // The build number appears twice: inside the readable version and alone as the kernel version.
  // The outputs are trimmed so that their line ends do not land in the middle of the string.
  return OsInfo{fmt::format("{} (Build {})", Trim(*caption), build_text), build_text};
}

Expected<int64_t> getWindowsUptime(platform::Env& env, const Timings& timings) {
  auto boot = PowerShell(env, ps::kLastBootUpTime, timings);
  if (!boot) return Fail(boot.error().Wrap("Son başlangıç zamanı alınamadı"));
  // The printed form of the boot time decides the path. With a fourteen-digit date the uptime is
  // computed here from the clock of `env`; otherwise a second command lets PowerShell do the
  // subtraction.
  if (auto uptime = UptimeFromWmiDate(Trim(*boot), env.Now())) return *uptime;
  auto seconds = PowerShell(env, ps::kSecondsSinceBoot, timings);
  if (!seconds) return Fail(seconds.error().Wrap("Uptime hesaplanamadı"));
  return ParseUptimeSeconds(*seconds);
}

// The figures are read independently: a failed one is logged and its fields keep the defaults of a
// fresh record, while the rest are still filled in.
SystemMetricsRecord getWindowsSystemMetrics(platform::Env& env, const Timings& timings) {
  SystemMetricsRecord m;
  if (auto cpu = getWindowsCPUUsage(env, timings)) {
    m.cpu_usage = *cpu;
  } else {
    log::Logf("Windows CPU kullanımı alınamadı: {}", cpu.error());
  }
  if (auto cores = getWindowsCPUCores(env, timings)) {
    m.cpu_cores = *cores;
  } else {
    log::Logf("Windows CPU çekirdek sayısı alınamadı: {}", cores.error());
  }
  // Must come after the CPU block, whose result it reuses: a usage of 50 gives 0.5 for all three
  // periods. If the CPU reading failed, these follow the record's default usage.
  m.load_average_1m = m.cpu_usage / 100;
  m.load_average_5m = m.cpu_usage / 100;
  m.load_average_15m = m.cpu_usage / 100;

  // No error branch is needed, because the memory reader falls back to fixed figures.
  auto memory = getWindowsRAMUsage(env, timings);
  m.total_memory = memory.total_mb;
  m.free_memory = memory.free_mb;
  m.memory_usage = memory.usage_percent;

  if (auto disk = getWindowsDiskUsage(env, timings)) {
    // Whole GiB, unlike the memory fields above, which are in MB.
    m.total_disk = disk->total_gb;
    m.free_disk = disk->avail_gb;
  } else {
    log::Logf("Windows disk kullanımı alınamadı: {}", disk.error());
  }
  if (auto os = getWindowsOSInfo(env, timings)) {
    m.os_version = std::move(os->os_version);
    m.kernel_version = std::move(os->kernel_version);
  } else {
    log::Logf("Windows OS bilgileri alınamadı: {}", os.error());
  }
  if (auto uptime = getWindowsUptime(env, timings)) {
    m.uptime = *uptime;
  } else {
    log::Logf("Windows uptime bilgisi alınamadı: {}", uptime.error());
  }
  return m;
}

// ---- node-report figures ----

Expected<int32_t> getCPUCores(platform::Env& env, const Timings& timings) {
  auto out = RunFor(env, {"nproc"}, timings);
  // The second command replaces the first result, so when both fail the caller sees the error of
  // the `grep` run.
  if (!out) out = RunFor(env, {"sh", "-c", "grep -c processor /proc/cpuinfo"}, timings);
  if (!out) return Fail(out.error());
  return ParseInteger<int32_t>(Trim(*out));
}

// Returns 0 when no count could be obtained, with the reason in the log, so a caller has to read 0
// as unknown.
int32_t GetTotalvCpu(platform::Env& env, const Timings& timings) {
  auto out = RunFor(env, {"sh", "-c", "nproc"}, timings);
  if (!out)
    out =
        RunFor(env, {"sh", "-c", "lscpu | grep 'CPU(s):' | head -n 1 | awk '{print $2}'"}, timings);
  if (!out) {
    auto cores = getCPUCores(env, timings);
    if (!cores) {
      log::Logf("vCPU sayısı alınamadı: {}", cores.error());
      return 0;
    }
    return *cores;
  }
  // From here on there is no further fallback: text that is not an integer gives 0.
  auto count = ParseInteger<int32_t>(Trim(*out));
  if (!count) {
    log::Logf("vCPU sayısı parse edilemedi: {}", count.error());
    return 0;
  }
  return *count;
}

int64_t GetTotalMemory(platform::Env& env, const Timings& timings) {
  static constexpr std::string_view kCommands[] = {
      "grep MemTotal /proc/meminfo | awk '{print $2}'",
      "free -b | grep 'Mem:' | awk '{print $2}'",
      "sysctl -n hw.memsize",
  };
  // Only a placeholder so that `out` has a value; the first pass of the loop overwrites it.
  Expected<std::string> out = Fail(Error("no command"));
  std::string_view used;
  for (auto command : kCommands) {
    out = RunFor(env, {"sh", "-c", std::string(command)}, timings);
    if (out) {
      // Remembers which command answered, because the unit of the number depends on it and cannot
      // be told from the output.
      used = command;
      break;
    }
  }
  if (!out) {
    log::Logf("Toplam RAM miktarı alınamadı: {}", out.error());
    return 0;
  }
  const std::string_view text = Trim(*out);
  auto value = ParseInteger<int64_t>(text);
  // MemTotal is in kilobytes; the other two print bytes. Kilobytes whose
  // bytes do not fit in 64 bits are out of range, not a wrapped figure.
  const bool kilobytes = used.find("MemTotal") != std::string_view::npos;
  if (value && kilobytes &&
      (*value > std::numeric_limits<int64_t>::max() / 1024 ||
       *value < std::numeric_limits<int64_t>::min() / 1024)) {
    value = Fail(RangeError(text));
  }
  if (!value) {
    log::Logf("Toplam RAM miktarı parse edilemedi: {}", value.error());
    return 0;
  }
  // Brings each source to bytes: a MemTotal of 16777216 kB gives 17179869184. The range check
  // above guarantees that this product fits.
  return kilobytes ? *value * 1024 : *value;
}

DiskUsage GetDiskUsage(platform::Env& env, const std::string& path, const Timings& timings) {
  std::string volume = VolumeName(path);
  if (volume.empty()) {
    log::Logf("Disk sürücü harfi belirlenemedi: {}", path);
    return {};
  }
  // Only the letter is inserted, without its colon, so a path on "D:" asks for "Get-Volume
  // -DriveLetter D".
  auto out = PowerShell(
      env, fmt::format("{}{}{}", ps::kVolumeSizesHead, volume.substr(0, 1), ps::kVolumeSizesTail),
      timings);
  if (!out) {
    log::Logf("Disk kullanım bilgileri alınamadı: {}", out.error());
    return {};
  }
  auto sizes = ParseVolumeSizes(*out);
  if (!sizes) {
    log::Log(sizes.error().message());
    return {};
  }
  // Keeps 0 out of the division below; a size that could not be read also arrives here as 0.
  if (sizes->total_bytes == 0) return {};
  double total = static_cast<double>(sizes->total_bytes);
  // More free than total is a broken answer; keep the share within 0..100.
  double used = std::max(0.0, total - static_cast<double>(sizes->free_bytes));
  // The cast drops the fraction: 200 bytes in total with 51 free is 74.5 percent used and is
  // reported as 74.
  return DiskUsage{convertSize(sizes->free_bytes), static_cast<int32_t>(used / total * 100.0)};
}

// ---- alarm measurements ----

Expected<double> ParsePercentOutput(std::string_view output) { return ParseDouble(Trim(output)); }

Expected<std::vector<Volume>> ParseVolumeList(std::string_view text) {
  nlohmann::json doc;
  // The JSON library reports malformed text by throwing. Catching it here turns that into the
  // `Expected` failure that callers handle.
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
  // PowerShell prints a single volume without the brackets.
  if (doc.is_object()) doc = nlohmann::json::array({doc});
  // A bare JSON null counts as a listing with no volumes, not as an error.
  if (doc.is_null()) return std::vector<Volume>{};
  const Error not_a_listing =
      Error::Invalid("volume list is neither an array of objects nor an object");
  if (!doc.is_array()) return Fail(not_a_listing);
  // Every element is checked before any is read, so one number or string in the array rejects the
  // whole listing. Null elements are allowed and skipped in the loop further down.
  for (const auto& item : doc) {
    if (!item.is_object() && !item.is_null()) return Fail(not_a_listing);
  }
  auto number_or_zero = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::vector<Volume> volumes;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    auto letter = item.find("DriveLetter");
    if (letter == item.end() || !letter->is_string() ||
        letter->get_ref<const std::string&>().empty())
      continue;
    auto used = item.find("UsedPercent");
    if (used == item.end() || !used->is_number()) continue;
    // Positional initialization: the order here has to follow the field order of `Volume`, and the
    // last three are all doubles, so a swap would compile.
    volumes.push_back({letter->get<std::string>(), used->get<double>(),
                       number_or_zero(item, "Size"), number_or_zero(item, "FreeSpace")});
  }
  return volumes;
}

Expected<double> getCPUUsage(platform::Env& env, const Timings& timings) {
  // Probed again on each call. The answer selects a single script, and if that script fails the
  // other one is not tried.
  const bool has_proc = env.Stat("/proc/stat").has_value();
  auto out = RunFor(
      env, {"sh", "-c", std::string(has_proc ? ps::kCPUScriptProc : ps::kCPUScriptOther)}, timings);
  if (!out) return Fail(out.error());
  return ParsePercentOutput(*out);
}

// The script already prints a percentage, as `awk` divides the used column of `free` by the total
// column: 4096 of 16384 prints 25.
Expected<double> getMemoryUsage(platform::Env& env, const Timings& timings) {
  auto out = RunFor(env, {"sh", "-c", std::string(ps::kMemoryScript)}, timings);
  if (!out) return Fail(out.error());
  return ParsePercentOutput(*out);
}

// The used share is computed inside the PowerShell pipeline, so the parser takes it as given and
// does not recompute it from the sizes.
Expected<std::vector<Volume>> getVolumes(platform::Env& env, const Timings& timings) {
  auto out = PowerShell(env, ps::kVolumeList, timings);
  if (!out) return Fail(out.error());
  return ParseVolumeList(*out);
}

Expected<std::string> getOSVersion(platform::Env& env, const Timings& timings) {
  auto out = RunFor(env, {"uname", "-r"}, timings);
  if (!out) return Fail(out.error());
  return std::string(Trim(*out));
}

namespace {

// Forwards each virtual call to the matching free function and keeps no state of its own beyond
// its two inputs.
class WindowsHost final : public Host {
 public:
  WindowsHost(platform::Env& env, const Timings& timings) : env_(env), timings_(timings) {}

  SystemMetricsRecord SystemMetrics() override { return getWindowsSystemMetrics(env_, timings_); }
  int32_t TotalvCpu() override { return GetTotalvCpu(env_, timings_); }
  int64_t TotalMemory() override { return GetTotalMemory(env_, timings_); }
  DiskUsage DiskUsageOf(const std::string& path) override {
    return GetDiskUsage(env_, path, timings_);
  }
  Expected<double> CpuUsagePercent() override { return getCPUUsage(env_, timings_); }
  Expected<double> MemoryUsagePercent() override { return getMemoryUsage(env_, timings_); }
  Expected<std::vector<Volume>> Volumes() override { return getVolumes(env_, timings_); }
  // Comes from `uname`, whereas the `kernel_version` in the system metrics is the Windows build
  // number, so the two need not match.
  Expected<std::string> KernelRelease() override { return getOSVersion(env_, timings_); }

 private:
  // Held by reference and not owned, so the `Env` must outlive this object.
  platform::Env& env_;
  // A copy, so the caller's timings may be temporary and later changes to them have no effect
  // here.
  const Timings timings_;
};

}  // namespace
}  // namespace nodewarden::host::windows

namespace nodewarden::host {

// The only way to obtain the class from outside, since it sits in an unnamed namespace. The caller
// owns the returned host and must keep `env` alive for as long as it is used.
std::unique_ptr<Host> NewWindowsHost(platform::Env& env, const Timings& timings) {
  return std::make_unique<windows::WindowsHost>(env, timings);
}

}  // namespace nodewarden::host
