#include "alarm/host_checks.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/logger.hpp"

namespace nodewarden::alarm {
namespace {

enum class Decision { kNothing, kTrigger, kResolve };

// The rule the host checks share. A record younger than the repeat window
// that already says what the reading says ends the decision. Otherwise a high
// reading triggers (for a check that does not repeat, only when the last
// record is not "triggered"), and a normal one resolves a "triggered" record.
// `age` is nullopt when the record's time does not parse: then only the
// status counts.
Decision DecideHostAlarm(const std::optional<AlarmEvent>& record,
                         std::optional<std::chrono::nanoseconds> age, bool high,
                         bool repeat_while_high) {
  const bool triggered = record && record->status() == kTriggered;
  if (record && age && *age < kRepeatWindow && triggered == high) return Decision::kNothing;
  if (high) return !repeat_while_high && triggered ? Decision::kNothing : Decision::kTrigger;
  return triggered ? Decision::kResolve : Decision::kNothing;
}

std::optional<std::chrono::nanoseconds> AgeOf(const CheckContext& ctx,
                                              const std::optional<AlarmEvent>& record) {
  if (!record) return std::nullopt;
  return ctx.RecordAge(*record);
}

// How a check words a failed measurement: the figure was read but not
// understood (kInvalid), or it could not be read at all.
std::string_view Wording(const Error& e, std::string_view unreadable,
                         std::string_view unavailable) {
  return e.kind() == Error::Kind::kInvalid ? unreadable : unavailable;
}

// The decision and events of the CPU and memory alarms; `noun` and `title`
// name the resource in the event texts and in the log lines.
void ReportUsage(CheckContext& ctx, const char* key, double usage, double threshold,
                 bool repeat_while_high, std::string_view noun, std::string_view title) {
  auto record = ctx.LookupAlarm(key);
  switch (DecideHostAlarm(record, AgeOf(ctx, record), usage >= threshold, repeat_while_high)) {
    case Decision::kTrigger:
      ctx.SendAndRecord(
          ctx.NewEvent(key, kTriggered, fmt::format("{:.2f}", usage),
                       fmt::format("High {} usage detected: {:.2f}% (threshold: {:.2f}%)", noun,
                                   usage, threshold),
                       kWarning),
          fmt::format("{} usage alarmı gönderildi (ID: {{}})", title),
          fmt::format("{} usage alarmı gönderilemedi: {{}}", title));
      break;
    case Decision::kResolve:
      ctx.SendAndRecord(
          ctx.NewEvent(key, kResolved, fmt::format("{:.2f}", usage),
                       fmt::format("{} usage returned to normal: {:.2f}% (threshold: {:.2f}%)",
                                   title, usage, threshold),
                       kInfo),
          fmt::format("{} usage resolved mesajı gönderildi (ID: {{}})", title),
          fmt::format("{} usage resolved mesajı gönderilemedi: {{}}", title));
      break;
    case Decision::kNothing:
      break;
  }
}

}  // namespace

DiskUsageSummary SummarizeDiskUsage(const std::vector<host::Volume>& volumes, double threshold) {
  DiskUsageSummary out;
  for (const host::Volume& v : volumes) {
    if (v.used_percent < threshold) continue;
    out.lines.push_back(fmt::format("Drive {}: {:.2f}% used (Size: {}, Free: {})", v.name,
                                    v.used_percent, formatBytes(v.size),
                                    formatBytes(v.free_space)));
    if (v.used_percent > out.max_usage) {
      out.max_usage = v.used_percent;
      out.max_usage_fs = "Drive " + v.name;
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

void CpuCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  if (!th || th->cpu_threshold() == 0) {
    log::Log("CPU threshold değeri ayarlanmamış");
    return;
  }
  auto usage = host_->CpuUsagePercent();
  if (!usage) {
    log::Logf("CPU kullanımı alınamadı: {}",
              usage.error().Wrap(std::string(Wording(usage.error(), "CPU kullanımı parse edilemedi",
                                                     "CPU kullanımı alınamadı"))));
    return;
  }
  // Reported once when it starts and once when it ends, however long it lasts.
  ReportUsage(ctx, kCPUAlarm, *usage, th->cpu_threshold(), false, "CPU", "CPU");
}

void MemoryCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  if (!th || th->memory_threshold() == 0) {
    log::Log("Memory threshold değeri ayarlanmamış");
    return;
  }
  auto usage = host_->MemoryUsagePercent();
  if (!usage) {
    log::Logf(
        "{}: {}",
        Wording(usage.error(), "Memory kullanımı parse edilemedi", "Memory kullanımı alınamadı"),
        usage.error());
    return;
  }
  // Reported again every five minutes while it lasts.
  ReportUsage(ctx, kMemoryAlarm, *usage, th->memory_threshold(), true, "memory", "Memory");
}

void DiskCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  if (!th || th->disk_threshold() == 0) {
    log::Log("Disk threshold değeri ayarlanmamış");
    return;
  }
  const double threshold = th->disk_threshold();
  auto volumes = host_->Volumes();
  if (!volumes) {
    log::Logf("{}: {}",
              Wording(volumes.error(), "Windows disk kullanım bilgisi parse edilemedi",
                      "Windows disk kullanımı alınamadı"),
              volumes.error());
    return;
  }
  const DiskUsageSummary usage = SummarizeDiskUsage(*volumes, threshold);
  auto record = ctx.LookupAlarm(kDiskAlarm);
  switch (DecideHostAlarm(record, AgeOf(ctx, record), !usage.lines.empty(), true)) {
    case Decision::kTrigger:
      ctx.SendAndRecord(
          ctx.NewEvent(
              kDiskAlarm, kTriggered, fmt::format("{:.2f}", usage.max_usage),
              fmt::format(
                  "High disk usage detected on {} filesystem(s) (highest: {} at {:.2f}%):\n{}",
                  usage.lines.size(), usage.max_usage_fs, usage.max_usage,
                  fmt::join(usage.lines, "\n")),
              kWarning),
          "Disk usage alarmı gönderildi (ID: {})", "Disk usage alarmı gönderilemedi: {}");
      break;
    case Decision::kResolve:
      ctx.SendAndRecord(ctx.NewEvent(kDiskAlarm, kResolved, "0.00",
                                     "All filesystem usages returned to normal", kInfo),
                        "Disk usage resolved mesajı gönderildi (ID: {})",
                        "Disk usage resolved mesajı gönderilemedi: {}");
      break;
    case Decision::kNothing:
      break;
  }
}

}  // namespace nodewarden::alarm
