#pragma once

#include <string_view>

// The PowerShell texts of the Windows host backend, and the shell scripts it
// runs for the CPU and memory alarms.
namespace nodewarden::host::windows::ps {

inline constexpr std::string_view kCpuLoadAverage =
    "Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average | "
    "Select-Object -ExpandProperty Average";
inline constexpr std::string_view kLogicalProcessors =
    "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors";
inline constexpr std::string_view kVisibleMemoryTable =
    "Get-CimInstance Win32_OperatingSystem | Select-Object TotalVisibleMemorySize, "
    "FreePhysicalMemory";
inline constexpr std::string_view kInstalledMemorySum =
    "Get-CimInstance -ClassName Win32_PhysicalMemory | Measure-Object -Property Capacity -Sum | "
    "Select-Object -ExpandProperty Sum";
inline constexpr std::string_view kAvailableMBytes =
    "[math]::Round((Get-Counter '\\Memory\\Available MBytes').CounterSamples.CookedValue)";
inline constexpr std::string_view kDriveCUsedFree = "Get-PSDrive C | Select-Object Used, Free";
inline constexpr std::string_view kCaption = "(Get-CimInstance Win32_OperatingSystem).Caption";
inline constexpr std::string_view kBuildNumber =
    "(Get-CimInstance Win32_OperatingSystem).BuildNumber";
inline constexpr std::string_view kLastBootUpTime =
    "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime";
inline constexpr std::string_view kSecondsSinceBoot =
    "(Get-Date) - (Get-CimInstance Win32_OperatingSystem).LastBootUpTime | Select-Object "
    "-ExpandProperty TotalSeconds";
// Sizes of one volume: head, the drive letter, tail.
inline constexpr std::string_view kVolumeSizesHead = "Get-Volume -DriveLetter ";
inline constexpr std::string_view kVolumeSizesTail =
    " | Select-Object SizeRemaining,Size | ConvertTo-Json";
// Every lettered volume with its used share, as JSON.
inline constexpr std::string_view kVolumeList =
    "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, "
    "@{Name='UsedPercent';Expression={100 - (100 * $_.SizeRemaining / $_.Size)}}, "
    "@{Name='Size';Expression={$_.Size}}, @{Name='FreeSpace';Expression={$_.SizeRemaining}} | "
    "ConvertTo-Json";

// `sh -c` scripts that print one number: the CPU usage where /proc/stat
// exists (Linux `top`), else the BSD-style `top`; and the used share of
// physical memory.
inline constexpr std::string_view kCPUScriptProc = "top -bn1 | grep '%Cpu' | awk '{print $2}'";
inline constexpr std::string_view kCPUScriptOther =
    "top -l 1 | grep -E '^CPU' | awk '{print $3}' | tr -d '%'";
inline constexpr std::string_view kMemoryScript = "free | grep Mem | awk '{print ($3/$2) * 100}'";

}  // namespace nodewarden::host::windows::ps
