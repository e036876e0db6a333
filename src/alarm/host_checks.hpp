#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// The measuring programs of the host checks and the pure parsing of what they
// print; the checks themselves are members of AlarmMonitor.
namespace nodewarden::alarm {

// `sh -c` scripts that print one number: the CPU usage where /proc/stat
// exists (Linux `top`), else the BSD-style `top`; and the used share of
// physical memory.
inline constexpr const char* kCPUScriptProc = "top -bn1 | grep '%Cpu' | awk '{print $2}'";
inline constexpr const char* kCPUScriptOther = "top -l 1 | grep -E '^CPU' | awk '{print $3}' | tr -d '%'";
inline constexpr const char* kMemoryScript = "free | grep Mem | awk '{print ($3/$2) * 100}'";
// The program output read as one decimal number once surrounding white space
// is gone ("78.6\n" -> 78.6). Anything else fails (kInvalid).
Expected<double> ParsePercentOutput(std::string_view output);

// One lettered volume of the PowerShell listing.
struct DiskVolume {
  std::string letter;
  double used_percent = 0;
  double size = 0;        // bytes; 0 when not a number
  double free_space = 0;  // bytes; 0 when not a number
};

// The listing: a JSON array of objects, or one object for a single volume.
// Entries without a non-empty text "DriveLetter" or a numeric "UsedPercent"
// are left out. Fails (kInvalid) when the text is neither form.
Expected<std::vector<DiskVolume>> ParseVolumeList(std::string_view json);

// The volumes at or above the threshold, in listing order.
struct DiskUsageSummary {
  std::vector<std::string> lines;  // "Drive E: 91.50% used (Size: ..., Free: ...)"
  double max_usage = 0;
  std::string max_usage_fs;        // "Drive F"; the first wins a tie
};
DiskUsageSummary SummarizeDiskUsage(const std::vector<DiskVolume>& volumes, double threshold);

// Bytes with units of 1024: "512 B", "1.5 KB", "1024.0 KB" (1048575), "1.0 GB".
std::string formatBytes(double bytes);

}  // namespace nodewarden::alarm
