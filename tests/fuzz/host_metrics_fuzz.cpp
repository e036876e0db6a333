// The output of the Windows tools (PowerShell tables and numbers, WMIC
// listings, Get-Volume JSON) through every parser, then through the readers
// that combine them: each program run there prints the next piece of the
// input (pieces split at NUL bytes, taken in turn).
#include <string>
#include <vector>

#include "collector/postgres/host_metrics.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/fake_env.hpp"

namespace {

namespace pg = nodewarden::collector::postgres;
using nodewarden::Expected;
using nodewarden::platform::RunResult;

void RunParsers(std::string_view text, std::chrono::system_clock::time_point now) {
  (void)pg::ParseCpuAverage(text);
  (void)pg::ParseWmicCpuLoad(text);
  (void)pg::ParseLogicalProcessors(text);
  (void)pg::ParseWmicLogicalProcessors(text);
  if (auto sizes = pg::ParseVisibleMemoryTable(text)) (void)pg::MemoryUsageFrom(*sizes);
  auto total = pg::ParseWmicTotalPhysicalMemory(text);
  auto free = pg::ParseWmicFreePhysicalMemory(text);
  if (total && free) (void)pg::MemoryFromWmic(*total, *free);
  (void)pg::ParseWmicMemoryChips(text);
  const size_t nl = text.find('\n');
  if (auto bytes = pg::ParseInstalledMemoryBytes(text.substr(0, nl))) {
    const auto rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    (void)pg::MemoryFromInstalledBytes(*bytes, rest);
  }
  (void)pg::ParsePSDriveUsedFree(text);
  (void)pg::UptimeFromWmiDate(text, now);
  (void)pg::ParseUptimeSeconds(text);
  (void)pg::ParseVolumeSizes(text);
  (void)pg::VolumeName(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nodewarden::fuzz::AsText(data, size);
  nodewarden::testing::FakeEnv env;
  RunParsers(text, env.Now());

  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  size_t next = 0;
  env.SetDefaultHandler([&](const std::vector<std::string>&, const nodewarden::platform::RunOptions&) {
    RunResult r;
    r.output = pieces[next++ % pieces.size()];
    return Expected<RunResult>(r);
  });
  (void)pg::GetSystemMetrics(env);

  const auto memory = pg::getWindowsRAMUsage(env);
  FUZZ_CHECK(memory.total_mb > 0 && memory.free_mb > 0 && memory.used_mb == memory.total_mb - memory.free_mb,
             "memory {} MB total, {} MB free, {} MB used", memory.total_mb, memory.free_mb, memory.used_mb);

  const auto disk = pg::GetDiskUsage(env, [&](nodewarden::platform::Env&) {
    return Expected<std::string>(pieces[next++ % pieces.size()]);
  });
  FUZZ_CHECK(disk.fd_percent >= 0 && disk.fd_percent <= 100, "disk {}% used", disk.fd_percent);
  FUZZ_CHECK(disk.free_disk == "N/A" || disk.free_disk.ends_with('B'), "free disk \"{}\"", disk.free_disk);
  return 0;
}
