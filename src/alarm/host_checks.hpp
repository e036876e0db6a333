#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/check.hpp"
#include "host/host.hpp"

// The checks of the host's own figures, shared by every engine, and the pure
// halves they are built on.
namespace nodewarden::alarm {

// Alarm keys (alarm_id and metric_name of the events).
inline constexpr const char* kCPUAlarm = "system_cpu_usage";
inline constexpr const char* kMemoryAlarm = "system_memory_usage";
inline constexpr const char* kDiskAlarm = "system_disk_usage";

// A check of one figure of the host, measured through `host`.
class HostCheck : public Check {
 public:
  explicit HostCheck(std::shared_ptr<host::Host> host) : host_(std::move(host)) {}

 protected:
  const std::shared_ptr<host::Host> host_;
};

// CPU usage against the CPU threshold: reported once when it rises to the
// threshold and once when it falls below, however long it lasts.
class CpuCheck final : public HostCheck {
 public:
  using HostCheck::HostCheck;
  void Run(CheckContext& ctx) override;
};

// Memory usage against the memory threshold: reported again every five
// minutes while it stays high.
class MemoryCheck final : public HostCheck {
 public:
  using HostCheck::HostCheck;
  void Run(CheckContext& ctx) override;
};

// Every volume against the disk threshold, reported as one alarm: again every
// five minutes while any is full, resolved when none is.
class DiskCheck final : public HostCheck {
 public:
  using HostCheck::HostCheck;
  void Run(CheckContext& ctx) override;
};

// The volumes at or above the threshold, in listing order.
struct DiskUsageSummary {
  std::vector<std::string> lines;  // "Drive E: 91.50% used (Size: ..., Free: ...)"
  double max_usage = 0;
  std::string max_usage_fs;  // "Drive F"; the first wins a tie
};
DiskUsageSummary SummarizeDiskUsage(const std::vector<host::Volume>& volumes, double threshold);

// Bytes with units of 1024: "512 B", "1.5 KB", "1024.0 KB" (1048575), "1.0 GB".
std::string formatBytes(double bytes);

}  // namespace nodewarden::alarm
