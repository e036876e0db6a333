// Runs the PostgreSQL log analyser once over a file and prints its speed and
// the process's peak resident memory. The agent's own log lines go to a file,
// as they do in service.
//
//   pg_log_bench LOG_FILE [THRESHOLD_MS] [AGENT_LOG]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logger.hpp"
#include "engine/postgres/log_analyzer.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  namespace pg = nodewarden::engine::postgres;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOG_FILE [THRESHOLD_MS] [AGENT_LOG]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int64_t threshold = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 1000;
  const std::string agent_log = argc > 3 ? argv[3] : "/tmp/pg_log_bench_agent.log";
  if (auto st = nodewarden::log::Logger::Global().OpenFile(agent_log); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  auto& env = nodewarden::platform::RealEnv();
  auto info = env.Stat(path);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message().c_str());
    return 1;
  }

  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const double cpu_before = static_cast<double>(before.ru_utime.tv_sec + before.ru_stime.tv_sec) +
                            (before.ru_utime.tv_usec + before.ru_stime.tv_usec) / 1e6;
  const auto start = std::chrono::steady_clock::now();
  auto result = pg::AnalyzePostgresLog(env, path, threshold);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = tv(ru.ru_utime) + tv(ru.ru_stime) - cpu_before;
  const double mb = static_cast<double>(info->size) / 1e6;
  const double peak_mb = static_cast<double>(ru.ru_maxrss) * 1024 / 1e6;
  std::printf("file: %s (%.1f MB)\n", path.c_str(), mb);
  std::printf("entries: %zu, kept in %.1f MB\n", result->size(),
              static_cast<double>(result->MemoryBytes()) / 1e6);
  std::printf("wall: %.3f s, throughput %.1f MB/s\n", secs, mb / secs);
  // On a shared machine the wall time includes waiting for a core.
  std::printf("cpu (user+sys): %.3f s, throughput %.1f MB/s\n", cpu, mb / cpu);
  std::printf("peak RSS: %.1f MB (%.2fx the file)\n", peak_mb, peak_mb / mb);
  return 0;
}
