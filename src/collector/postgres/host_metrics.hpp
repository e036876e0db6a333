#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "platform/env.hpp"

// Host figures from the Windows command-line tools (PowerShell first, WMIC as
// the fallback) and the three node-report figures. Nothing here fails its
// caller: every failure is logged and becomes zero, a default or "N/A".
// Every program run is bounded by Timings::program_timeout. Stateless and
// safe to call from several threads at once.
namespace nodewarden::collector::postgres {

// The host-metrics record, before it becomes the wire message.
struct SystemMetricsRecord {
  double cpu_usage = 0;  // percent
  int32_t cpu_cores = 0;
  double load_average_1m = 0;  // cpu_usage / 100
  double load_average_5m = 0;
  double load_average_15m = 0;
  int64_t total_memory = 0;    // megabytes
  int64_t free_memory = 0;     // megabytes
  double memory_usage = 0;     // percent used
  int64_t total_disk = 0;      // whole GiB of drive C
  int64_t free_disk = 0;       // whole GiB free on drive C
  std::string os_version;      // "<caption> (Build <build>)"
  std::string kernel_version;  // the build
  int64_t uptime = 0;          // seconds since boot
  bool operator==(const SystemMetricsRecord&) const = default;
};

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

// The disk figure pair of the node report.
struct DiskUsage {
  std::string free_disk = "N/A";  // convertSize text, or "N/A"
  int32_t fd_percent = 0;         // used share of the volume, whole percent
};

// Where the PostgreSQL data directory is (normally getDataDirectoryFromConfig).
using DataDirectoryProvider = std::function<Expected<std::string>(platform::Env&)>;

// ---- host metrics ----

// Runs the Windows readers on every platform; identical to getWindowsSystemMetrics.
SystemMetricsRecord GetSystemMetrics(platform::Env& env, const Timings& timings = {});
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
// Free space and used percent of the volume holding the data directory.
DiskUsage GetDiskUsage(platform::Env& env, const DataDirectoryProvider& data_directory,
                       const Timings& timings = {});

// "512 B", "1.5 KB", "1024.0 KB", "1.0 GB".
std::string convertSize(uint64_t bytes);

// ---- parsers of the programs' output (pure) ----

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

}  // namespace nodewarden::collector::postgres
