#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "platform/env.hpp"

// On a host without PowerShell, the few PowerShell commands the agent sends
// are answered from the host's own facts, printed the way Windows PowerShell
// prints them, so the agent's parsers run unchanged and give real figures.
namespace nodewarden::platform {

// Space of one mounted file system, in bytes.
struct FileSystemSpace {
  uint64_t size = 0;       // all blocks
  uint64_t free = 0;       // free blocks, the ones kept for root included
  uint64_t available = 0;  // free blocks an ordinary user may take
};

struct KernelIdentity {
  std::string sysname;  // "Linux"
  std::string release;  // "6.1.0-18-amd64"
};

// Host facts that the Env does not give. Tests replace them.
struct StandInProbes {
  std::function<Expected<FileSystemSpace>(const std::string& mount_point)> file_system_space;
  std::function<Expected<KernelIdentity>()> kernel;
  // Used only when /proc/cpuinfo lists no processor.
  std::function<int()> online_processors;
};

// statvfs, uname and sysconf of this machine.
StandInProbes RealStandInProbes();

// A mounted file system shown as a drive.
struct DriveMount {
  char letter = 'C';
  std::string mount_point;
};

// The drives of a /proc/self/mountinfo text: the root file system is C, and
// every other local disk file system (the first mount of each device, whole
// file systems only) follows as D, E, ... in table order, up to Z. Pseudo,
// memory, network, overlay and read-only image file systems are left out.
std::vector<DriveMount> DrivesFromMountInfo(std::string_view mountinfo);

// True for "powershell" and "powershell.exe".
bool IsPowerShellProgram(std::string_view program);

// A double as Windows PowerShell prints it: at most 15 significant digits,
// no trailing zeros, no decimal point for whole numbers ("12.5", "7").
std::string DotNetNumber(double value);

// Answers `powershell -Command <text>` for the command texts the agent uses;
// any other argument list fails with kNotFound, as a missing program would.
// A fact that cannot be read makes the command fail with exit status 1 and an
// error text, as a failing cmdlet does. Stateless between calls; thread-safe
// as far as `env` is. `env` must outlive the object.
class PowerShellStandIn {
 public:
  explicit PowerShellStandIn(Env& env, StandInProbes probes = RealStandInProbes(),
                             Duration cpu_sample = Timings{}.powershell_standin_cpu_sample);

  Expected<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

 private:
  RunResult CpuLoadAverage(const RunOptions& options);
  RunResult PerProcessorTime(const RunOptions& options);
  RunResult LogicalProcessors();
  RunResult VisibleMemoryTable();
  RunResult TotalPhysicalMemory();
  RunResult InstalledMemorySum();
  RunResult AvailableMBytes();
  RunResult DriveCUsedFree();
  RunResult Caption();
  RunResult BuildNumber();
  RunResult LastBootUpTime();
  RunResult SecondsSinceBoot();
  RunResult VolumeSizes(char letter);
  RunResult VolumeList();
  RunResult EthernetAddresses();
  RunResult PreferredAddress();

  Env& env_;
  StandInProbes probes_;
  Duration cpu_sample_;
};

}  // namespace nodewarden::platform
