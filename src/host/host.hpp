#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "platform/env.hpp"

// Figures about the machine the agent runs on, for the metrics answers, the
// node reports, the host alarms and the version report. Two backends give
// them: the Windows one runs the PowerShell/WMIC tools and parses their text,
// the POSIX one reads /proc, statvfs and uname through the Env and starts no
// program.
namespace nodewarden::host {

// The host-metrics record, before it becomes the wire message.
struct SystemMetricsRecord {
  double cpu_usage = 0;  // percent
  int32_t cpu_cores = 0;
  double load_average_1m = 0;
  double load_average_5m = 0;
  double load_average_15m = 0;
  int64_t total_memory = 0;    // megabytes
  int64_t free_memory = 0;     // megabytes
  double memory_usage = 0;     // percent used
  int64_t total_disk = 0;      // whole GiB of the system volume
  int64_t free_disk = 0;       // whole GiB free on it
  std::string os_version;      // "<caption> (Build <build>)"
  std::string kernel_version;  // the build
  int64_t uptime = 0;          // seconds since boot
  bool operator==(const SystemMetricsRecord&) const = default;
};

// The disk figure pair of the node reports.
struct DiskUsage {
  std::string free_disk = "N/A";  // convertSize text, or "N/A"
  int32_t fd_percent = 0;         // used share of the volume, whole percent
  bool operator==(const DiskUsage&) const = default;
};

// One volume as the disk alarm sees it.
struct Volume {
  std::string name;  // drive letter without colon, or mount point
  double used_percent = 0;
  double size = 0;        // bytes
  double free_space = 0;  // bytes
  bool operator==(const Volume&) const = default;
};

// Implementations are stateless and safe to call from several threads at
// once; `env` must outlive them.
class Host {
 public:
  virtual ~Host() = default;

  // A reader that fails is logged and leaves its fields at zero.
  virtual SystemMetricsRecord SystemMetrics() = 0;

  // Node-report figures. None fails: a failure is logged and gives 0 or
  // ("N/A", 0).
  virtual int32_t TotalvCpu() = 0;
  virtual int64_t TotalMemory() = 0;  // bytes
  // Free space and used percent of the volume holding `path`.
  virtual DiskUsage DiskUsageOf(const std::string& path) = 0;

  // Alarm measurements. They fail with kInvalid when a figure was read but
  // cannot be understood, with any other kind when it could not be read.
  // User share of the processors over a short interval, as `top` prints it.
  virtual Expected<double> CpuUsagePercent() = 0;
  // Used share of physical memory.
  virtual Expected<double> MemoryUsagePercent() = 0;
  virtual Expected<std::vector<Volume>> Volumes() = 0;

  // The kernel release of the version report.
  virtual Expected<std::string> KernelRelease() = 0;
};

std::unique_ptr<Host> NewWindowsHost(platform::Env& env, const Timings& timings);
std::unique_ptr<Host> NewPosixHost(platform::Env& env, const Timings& timings);
// The backend of this build: Windows under _WIN32, POSIX everywhere else.
std::unique_ptr<Host> NewHost(platform::Env& env, const Timings& timings);

// The host's first non-loopback IPv4 address (plain or IPv4-mapped IPv6) in
// the order the system lists its interfaces, as dotted text; empty when there
// is none or the list cannot be read.
std::string GetLocalIP(platform::Env& env);

// "512 B", "1.5 KB", "1024.0 KB", "1.0 GB".
std::string convertSize(uint64_t bytes);

}  // namespace nodewarden::host
