#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// The Windows backend's readers: the PowerShell commands (WMIC as the
// fallback) of the host-metrics record, the shell chains of the node-report
// figures and the alarms, and the pure parsers of what those programs print.
// Nothing here fails its caller unless it returns Expected: every failure is
// logged and becomes zero, a default or "N/A". Every program run is bounded by
// Timings::program_timeout. Stateless and safe to call from several threads.
namespace nodewarden::host::windows {

// Memory reader result, megabytes.
struct MemoryUsage {
  int64_t total_mb = 0;
  int64_t free_mb = 0;
  int64_t used_mb = 0;
  double usage_percent = 0;
};

// One memory strategy's answer, megabytes.
struct MemorySizes {
  int64_t total_mb = 0;
  int64_t free_mb = 0;
  bool operator==(const MemorySizes&) const = default;
};

// Disk reader result, whole GiB.
struct DiskSpace {
  int64_t total_gb = 0;
  int64_t used_gb = 0;
  int64_t avail_gb = 0;
};

struct OsInfo {
  std::string os_version;
  std::string kernel_version;
};

// ---- host metrics ----

// The load averages are the CPU usage / 100; drive C is the system volume.
SystemMetricsRecord getWindowsSystemMetrics(platform::Env& env, const Timings& timings = {});

Expected<double> getWindowsCPUUsage(platform::Env& env, const Timings& timings = {});
Expected<int32_t> getWindowsCPUCores(platform::Env& env, const Timings& timings = {});
// Never fails: four strategies, then the fixed 4 GB defaults.
MemoryUsage getWindowsRAMUsage(platform::Env& env, const Timings& timings = {});
Expected<DiskSpace> getWindowsDiskUsage(platform::Env& env, const Timings& timings = {});
Expected<OsInfo> getWindowsOSInfo(platform::Env& env, const Timings& timings = {});
Expected<int64_t> getWindowsUptime(platform::Env& env, const Timings& timings = {});

// ---- node-report figures ----

int32_t GetTotalvCpu(platform::Env& env, const Timings& timings = {});
// nproc, else the processor lines of /proc/cpuinfo.
Expected<int32_t> getCPUCores(platform::Env& env, const Timings& timings = {});
// Bytes.
int64_t GetTotalMemory(platform::Env& env, const Timings& timings = {});
// Free space and used percent of the drive holding `path` (Get-Volume).
DiskUsage GetDiskUsage(platform::Env& env, const std::string& path, const Timings& timings = {});

// ---- alarm measurements ----
// A program that failed gives its run error; output that does not read
// fails with kInvalid.

// The `top` script of the host (chosen by whether /proc/stat exists).
Expected<double> getCPUUsage(platform::Env& env, const Timings& timings = {});
// The `free` script: the used share of physical memory.
Expected<double> getMemoryUsage(platform::Env& env, const Timings& timings = {});
// Every lettered volume from Get-Volume.
Expected<std::vector<Volume>> getVolumes(platform::Env& env, const Timings& timings = {});
// `uname -r`, trimmed.
Expected<std::string> getOSVersion(platform::Env& env, const Timings& timings = {});

// ---- parsers of the programs' output (pure) ----

// A program's output read as one decimal number once surrounding white space
// is gone ("78.6\n" -> 78.6); anything else fails (kInvalid).
Expected<double> ParsePercentOutput(std::string_view output);

// The Get-Volume listing of the disk alarm: a JSON array of objects, or one
// object for a single volume. Entries without a non-empty text "DriveLetter"
// or a numeric "UsedPercent" are left out; "Size" and "FreeSpace" that are
// not numbers count as 0. Fails (kInvalid) when the text is neither form.
Expected<std::vector<Volume>> ParseVolumeList(std::string_view json);

// PowerShell's average load: one number with a decimal point.
Expected<double> ParseCpuAverage(std::string_view output);
// WMIC "LoadPercentage" listing: the value on the second line.
Expected<double> ParseWmicCpuLoad(std::string_view output);
// A logical-processor count alone (PowerShell) or under its WMIC header.
Expected<int32_t> ParseLogicalProcessors(std::string_view output);
Expected<int32_t> ParseWmicLogicalProcessors(std::string_view output);

// Strategy 1: the TotalVisibleMemorySize/FreePhysicalMemory table (kB).
Expected<MemorySizes> ParseVisibleMemoryTable(std::string_view output);
// Strategy 2: WMIC TotalPhysicalMemory (bytes) and FreePhysicalMemory (kB).
Expected<int64_t> ParseWmicTotalPhysicalMemory(std::string_view output);
Expected<int64_t> ParseWmicFreePhysicalMemory(std::string_view output);
Expected<MemorySizes> MemoryFromWmic(int64_t total_bytes, int64_t free_kb);
// Strategy 3: WMIC memory-chip capacities; a quarter of the sum counts as free.
Expected<MemorySizes> ParseWmicMemoryChips(std::string_view output);
// Strategy 4: the summed module capacity in bytes, then the sizes from it
// and, when the counter ran, its "Available MBytes" output (else a quarter
// of the total counts as free).
Expected<int64_t> ParseInstalledMemoryBytes(std::string_view output);
MemorySizes MemoryFromInstalledBytes(int64_t bytes,
                                     std::optional<std::string_view> available_output);
// Used and percent from a strategy's sizes.
MemoryUsage MemoryUsageFrom(const MemorySizes& sizes);

// The "Used Free" table of Get-PSDrive C.
Expected<DiskSpace> ParsePSDriveUsedFree(std::string_view output);

// Seconds from a boot time written as a WMI date-time (yyyymmddHHMMSS...,
// read in local time, zone suffix ignored) to `now`; nullopt without one.
std::optional<int64_t> UptimeFromWmiDate(std::string_view output,
                                         std::chrono::system_clock::time_point now);
// The TotalSeconds number, truncated toward zero.
Expected<int64_t> ParseUptimeSeconds(std::string_view output);

// The drive part of a Windows path ("D:" of "D:\pg\data"); empty without one.
std::string VolumeName(std::string_view path);

struct VolumeSizes {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  bool operator==(const VolumeSizes&) const = default;
};
// SizeRemaining and Size of the ConvertTo-Json output of Get-Volume; the
// error text is "PowerShell çıktısı işlenemedi: <output>".
Expected<VolumeSizes> ParseVolumeSizes(std::string_view json);

}  // namespace nodewarden::host::windows
