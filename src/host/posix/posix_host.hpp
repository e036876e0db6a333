#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// The POSIX backend reads /proc, statvfs and uname through the Env. These are
// its pure readers of the /proc texts; malformed text fails with kInvalid.
namespace nodewarden::host::posix {

// Clock ticks of the whole machine: the "cpu" line of /proc/stat. Guest time
// is already part of user time, so it is not kept.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  bool operator==(const CpuTimes&) const = default;
};
Expected<CpuTimes> ParseProcStat(std::string_view text);

// Shares of the time between two readings, in percent: `user` as top's "us"
// column counts it, `busy` everything but idle and I/O wait. Counters that
// went backwards count as not moved; no time at all gives 0 for both.
struct CpuShares {
  double user = 0;
  double busy = 0;
};
CpuShares CpuSharesBetween(const CpuTimes& before, const CpuTimes& after);

// MemTotal and the memory available for new work (MemAvailable; on kernels
// without it free + buffers + page cache + reclaimable slab), in kB.
struct MemInfo {
  uint64_t total_kb = 0;
  uint64_t available_kb = 0;
  // (total - available) / total, as `free` counts "used".
  double UsedPercent() const;
};
Expected<MemInfo> ParseMemInfo(std::string_view text);

// The number of "processor" entries of /proc/cpuinfo; none is an error.
Expected<int32_t> ParseCpuInfoCount(std::string_view text);

struct LoadAverages {
  double one = 0, five = 0, fifteen = 0;
};
Expected<LoadAverages> ParseLoadAvg(std::string_view text);

// Whole seconds since boot from /proc/uptime.
Expected<int64_t> ParseProcUptime(std::string_view text);

// PRETTY_NAME of an os-release text without its quotes; empty without one.
std::string PrettyName(std::string_view os_release);

// The file systems the disk alarm watches, from /proc/self/mountinfo: the root
// first, then every other local disk file system in table order (the first
// mount of each device, whole file systems only). Pseudo, memory, network,
// overlay and read-only image file systems are left out.
std::vector<std::string> DiskMountPoints(std::string_view mountinfo);

}  // namespace nodewarden::host::posix
