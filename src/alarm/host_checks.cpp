#include "alarm/host_checks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

#include "alarm/alarm_monitor.hpp"
#include "collector/postgres/text_scan.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "platform/powershell_commands.hpp"

namespace nodewarden::alarm {
namespace {

enum class Decision { kNothing, kTrigger, kResolve };

// The rule the host checks share. A record younger than the repeat window
// that already says what the reading says ends the decision. Otherwise a high
// reading triggers (for a check that does not repeat, only when the last
// record is not "triggered"), and a normal one resolves a "triggered" record.
// `age` is nullopt when the record's time does not parse: then only the
// status counts.
Decision DecideHostAlarm(const std::optional<AlarmEvent>& record, std::optional<std::chrono::nanoseconds> age,
                         bool high, bool repeat_while_high) {
  const bool triggered = record && record->status() == kTriggered;
  if (record && age && *age < kRepeatWindow && triggered == high) return Decision::kNothing;
  if (high) return !repeat_while_high && triggered ? Decision::kNothing : Decision::kTrigger;
  return triggered ? Decision::kResolve : Decision::kNothing;
}

std::optional<std::chrono::nanoseconds> AgeOf(AlarmMonitor& m, const std::optional<AlarmEvent>& record) {
  if (!record) return std::nullopt;
  return m.RecordAge(*record);
}

}  // namespace

Expected<double> ParsePercentOutput(std::string_view output) {
  std::string_view text = collector::postgres::TrimBlank(output);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(Error::Invalid(fmt::format("parsing {}: invalid syntax", Quote(text))));
  }
  return value;
}

Expected<std::vector<DiskVolume>> ParseVolumeList(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Invalid(e.what()));
  }
  // PowerShell prints a single volume without the brackets.
  if (doc.is_object()) doc = nlohmann::json::array({doc});
  if (doc.is_null()) return std::vector<DiskVolume>{};
  if (!doc.is_array()) return Fail(Error::Invalid("volume list is neither an array of objects nor an object"));
  for (const auto& item : doc) {
    if (!item.is_object() && !item.is_null()) {
      return Fail(Error::Invalid("volume list is neither an array of objects nor an object"));
    }
  }
  auto number_or_zero = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  std::vector<DiskVolume> volumes;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    auto letter = item.find("DriveLetter");
    if (letter == item.end() || !letter->is_string() || letter->get_ref<const std::string&>().empty()) continue;
    auto used = item.find("UsedPercent");
    if (used == item.end() || !used->is_number()) continue;
    volumes.push_back({letter->get<std::string>(), used->get<double>(), number_or_zero(item, "Size"),
                       number_or_zero(item, "FreeSpace")});
  }
  return volumes;
}

DiskUsageSummary SummarizeDiskUsage(const std::vector<DiskVolume>& volumes, double threshold) {
  DiskUsageSummary out;
  for (const DiskVolume& v : volumes) {
    if (v.used_percent < threshold) continue;
    out.lines.push_back(fmt::format("Drive {}: {:.2f}% used (Size: {}, Free: {})", v.letter, v.used_percent,
                                    formatBytes(v.size), formatBytes(v.free_space)));
    if (v.used_percent > out.max_usage) {
      out.max_usage = v.used_percent;
      out.max_usage_fs = "Drive " + v.letter;
    }
  }
  return out;
}

std::string formatBytes(double bytes) {
  constexpr double kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{:.0f} B", bytes);
  static constexpr char kLetters[] = "KMGTPE";
  double divisor = kUnit;
  size_t exp = 0;
  // The quotient is compared before rounding, so 1048575 stays in KB. E is
  // the largest unit.
  for (double n = bytes / kUnit; n >= kUnit && exp + 1 < sizeof(kLetters) - 1; n /= kUnit) {
    divisor *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", bytes / divisor, kLetters[exp]);
}

Expected<double> AlarmMonitor::getCPUUsage() {
  const bool has_proc = env_.Stat("/proc/stat").has_value();
  auto out = env_.Output({"sh", "-c", has_proc ? kCPUScriptProc : kCPUScriptOther},
                         {.timeout = timings_.program_timeout});
  if (!out) return Fail(out.error().Wrap("CPU kullanımı alınamadı"));
  auto usage = ParsePercentOutput(*out);
  if (!usage) return Fail(usage.error().Wrap("CPU kullanımı parse edilemedi"));
  return *usage;
}

void AlarmMonitor::checkCPUUsage() {
  auto th = thresholds();
  if (!th || th->cpu_threshold() == 0) {
    log::Log("CPU threshold değeri ayarlanmamış");
    return;
  }
  auto usage = getCPUUsage();
  if (!usage) {
    log::Logf("CPU kullanımı alınamadı: {}", usage.error());
    return;
  }
  // Reported once when it starts and once when it ends, however long it lasts.
  reportUsage(kCPUAlarm, *usage, th->cpu_threshold(), false, "CPU", "CPU");
}

void AlarmMonitor::checkMemoryUsage() {
  auto th = thresholds();
  if (!th || th->memory_threshold() == 0) {
    log::Log("Memory threshold değeri ayarlanmamış");
    return;
  }
  auto out = env_.Output({"sh", "-c", kMemoryScript}, {.timeout = timings_.program_timeout});
  if (!out) {
    log::Logf("Memory kullanımı alınamadı: {}", out.error());
    return;
  }
  auto usage = ParsePercentOutput(*out);
  if (!usage) {
    log::Logf("Memory kullanımı parse edilemedi: {}", usage.error());
    return;
  }
  // Reported again every five minutes while it lasts.
  reportUsage(kMemoryAlarm, *usage, th->memory_threshold(), true, "memory", "Memory");
}

void AlarmMonitor::reportUsage(const char* key, double usage, double threshold, bool repeat_while_high,
                               std::string_view noun, std::string_view title) {
  auto record = LookupAlarm(key);
  switch (DecideHostAlarm(record, AgeOf(*this, record), usage >= threshold, repeat_while_high)) {
    case Decision::kTrigger:
      sendAndRecord(
          NewEvent(key, kTriggered, fmt::format("{:.2f}", usage),
                   fmt::format("High {} usage detected: {:.2f}% (threshold: {:.2f}%)", noun, usage, threshold),
                   kWarning),
          fmt::format("{} usage alarmı gönderildi (ID: {{}})", title),
          fmt::format("{} usage alarmı gönderilemedi: {{}}", title));
      break;
    case Decision::kResolve:
      sendAndRecord(
          NewEvent(key, kResolved, fmt::format("{:.2f}", usage),
                   fmt::format("{} usage returned to normal: {:.2f}% (threshold: {:.2f}%)", title, usage, threshold),
                   kInfo),
          fmt::format("{} usage resolved mesajı gönderildi (ID: {{}})", title),
          fmt::format("{} usage resolved mesajı gönderilemedi: {{}}", title));
      break;
    case Decision::kNothing:
      break;
  }
}

void AlarmMonitor::checkDiskUsage() {
  auto th = thresholds();
  if (!th || th->disk_threshold() == 0) {
    log::Log("Disk threshold değeri ayarlanmamış");
    return;
  }
  const double threshold = th->disk_threshold();
  auto out = env_.Output({"powershell", "-Command", std::string(platform::ps::kVolumeList)}, {.timeout = timings_.program_timeout});
  if (!out) {
    log::Logf("Windows disk kullanımı alınamadı: {}", out.error());
    return;
  }
  auto volumes = ParseVolumeList(*out);
  if (!volumes) {
    log::Logf("Windows disk kullanım bilgisi parse edilemedi: {}", volumes.error());
    return;
  }
  const DiskUsageSummary usage = SummarizeDiskUsage(*volumes, threshold);
  auto record = LookupAlarm(kDiskAlarm);
  switch (DecideHostAlarm(record, AgeOf(*this, record), !usage.lines.empty(), true)) {
    case Decision::kTrigger:
      sendAndRecord(NewEvent(kDiskAlarm, kTriggered, fmt::format("{:.2f}", usage.max_usage),
                             fmt::format("High disk usage detected on {} filesystem(s) (highest: {} at {:.2f}%):\n{}",
                                         usage.lines.size(), usage.max_usage_fs, usage.max_usage,
                                         fmt::join(usage.lines, "\n")),
                             kWarning),
                    "Disk usage alarmı gönderildi (ID: {})", "Disk usage alarmı gönderilemedi: {}");
      break;
    case Decision::kResolve:
      sendAndRecord(NewEvent(kDiskAlarm, kResolved, "0.00", "All filesystem usages returned to normal", kInfo),
                    "Disk usage resolved mesajı gönderildi (ID: {})", "Disk usage resolved mesajı gönderilemedi: {}");
      break;
    case Decision::kNothing:
      break;
  }
}

}  // namespace nodewarden::alarm
