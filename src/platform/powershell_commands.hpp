#pragma once

#include <string_view>

// The PowerShell texts the agent runs on a Windows host. The host metrics and
// the disk alarm send them, and the stand-in for hosts without PowerShell
// recognises exactly these texts, so both sides must share one copy.
namespace nodewarden::platform::ps {

inline constexpr std::string_view kCpuLoadAverage =
    "Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average | "
    "Select-Object -ExpandProperty Average";
inline constexpr std::string_view kPerProcessorTime =
    "Get-WmiObject Win32_PerfFormattedData_PerfOS_Processor | Select-Object -ExpandProperty "
    "PercentProcessorTime";
inline constexpr std::string_view kLogicalProcessors =
    "(Get-CimInstance Win32_ComputerSystem).NumberOfLogicalProcessors";
inline constexpr std::string_view kVisibleMemoryTable =
    "Get-CimInstance Win32_OperatingSystem | Select-Object TotalVisibleMemorySize, "
    "FreePhysicalMemory";
inline constexpr std::string_view kTotalPhysicalMemory =
    "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory";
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
inline constexpr std::string_view kEthernetAddresses =
    "(Get-NetIPAddress -AddressFamily IPv4 -InterfaceAlias Ethernet).IPAddress";
inline constexpr std::string_view kPreferredAddress =
    "(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.AddressState -eq 'Preferred' -and "
    "$_.PrefixOrigin -ne 'WellKnown' })[0].IPAddress";

}  // namespace nodewarden::platform::ps
