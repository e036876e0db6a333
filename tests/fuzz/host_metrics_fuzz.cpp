// The output of the Windows tools (PowerShell tables and numbers, WMIC
// listings, Get-Volume JSON) through every parser, then through the readers
// that combine them: each program run there prints the next piece of the
// input (pieces split at NUL bytes, taken in turn).
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "host/windows/windows_host.hpp"
#include "support/fake_env.hpp"

namespace {

namespace win = nodewarden::host::windows;
using nodewarden::Expected;
using nodewarden::platform::RunResult;

// Drives the same bytes through two layers. The text goes first to the parsers directly, with a
// follow-up calculation run only where its parsers accepted the input. Then the combining readers
// run on a fake environment whose default handler answers program runs from pieces of the input.
// The readers share one piece counter, so what a later reader sees depends on how many programs
// the earlier ones ran. Parser results are dropped, while the memory and disk figures must meet
// range and consistency checks.
void RunParsers(std::string_view text, std::chrono::system_clock::time_point now) {
  (void)win::ParseCpuAverage(text);
  (void)win::ParseWmicCpuLoad(text);
  (void)win::ParseLogicalProcessors(text);
  (void)win::ParseWmicLogicalProcessors(text);
  if (auto sizes = win::ParseVisibleMemoryTable(text)) (void)win::MemoryUsageFrom(*sizes);
  auto total = win::ParseWmicTotalPhysicalMemory(text);
  auto free = win::ParseWmicFreePhysicalMemory(text);
  if (total && free) (void)win::MemoryFromWmic(*total, *free);
  (void)win::ParseWmicMemoryChips(text);
  const size_t nl = text.find('\n');
  if (auto bytes = win::ParseInstalledMemoryBytes(text.substr(0, nl))) {
    // Without a newline nl is npos, and nl + 1 would wrap to 0 and pass the whole text again, so
    // rest is set to an empty view instead.
    const auto rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    (void)win::MemoryFromInstalledBytes(*bytes, rest);
  }
  (void)win::ParsePSDriveUsedFree(text);
  (void)win::UptimeFromWmiDate(text, now);
  (void)win::ParseUptimeSeconds(text);
  (void)win::ParseVolumeSizes(text);
  (void)win::VolumeName(text);
  (void)win::ParsePercentOutput(text);
  (void)win::ParseVolumeList(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nodewarden::fuzz::AsText(data, size);
  nodewarden::testing::FakeEnv env;
  RunParsers(text, env.Now());

  std::vector<std::string> pieces;
  // At least one piece is stored even for empty input, which keeps the modulo by pieces.size()
  // below valid. "a\0b" gives "a" and "b", and a trailing NUL adds an empty last piece.
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  size_t next = 0;
  env.SetDefaultHandler(
      [&](const std::vector<std::string>&, const nodewarden::platform::RunOptions&) {
        RunResult r;
        r.output = pieces[next++ % pieces.size()];
        return Expected<RunResult>(r);
      });
  (void)win::getWindowsSystemMetrics(env);

  const auto memory = win::getWindowsRAMUsage(env);
  FUZZ_CHECK(memory.total_mb > 0 && memory.free_mb > 0 &&
                 memory.used_mb == memory.total_mb - memory.free_mb,
             "memory {} MB total, {} MB free, {} MB used", memory.total_mb, memory.free_mb,
             memory.used_mb);

  // The path takes its piece from the same counter, so the disk reader's programs answer with the
  // pieces after it.
  const std::string path = pieces[next++ % pieces.size()];
  const auto disk = win::GetDiskUsage(env, path);
  FUZZ_CHECK(disk.fd_percent >= 0 && disk.fd_percent <= 100, "disk {}% used", disk.fd_percent);
  FUZZ_CHECK(disk.free_disk == "N/A" || disk.free_disk.ends_with('B'), "free disk \"{}\"",
             disk.free_disk);
  return 0;
}
