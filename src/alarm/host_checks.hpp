#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

// The pure halves of the host checks; the checks themselves are members of
// AlarmMonitor and take their measurements from the host backend.
namespace nodewarden::alarm {

// The volumes at or above the threshold, in listing order.
struct DiskUsageSummary {
  std::vector<std::string> lines;  // "Drive E: 91.50% used (Size: ..., Free: ...)"
  double max_usage = 0;
  std::string max_usage_fs;        // "Drive F"; the first wins a tie
};
DiskUsageSummary SummarizeDiskUsage(const std::vector<host::Volume>& volumes, double threshold);

// Bytes with units of 1024: "512 B", "1.5 KB", "1024.0 KB" (1048575), "1.0 GB".
std::string formatBytes(double bytes);

}  // namespace nodewarden::alarm
