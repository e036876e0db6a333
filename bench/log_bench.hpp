#pragma once

// One timed run of a log analysis over a file: the analysis's own wall and
// CPU time, its throughput and the process's peak resident memory. The
// agent's own log lines go to a file, as they do in service.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logger.hpp"
#include "platform/env.hpp"

namespace nodewarden::bench {

// `analyze(env, path, threshold)` returns an Expected result; `describe`
// prints what the result holds.
template <typename Analyze, typename Describe>
int RunLogBench(int argc, char** argv, int64_t default_threshold, const char* default_agent_log,
                Analyze analyze, Describe describe) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOG_FILE [THRESHOLD_MS] [AGENT_LOG]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int64_t threshold = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : default_threshold;
  const std::string agent_log = argc > 3 ? argv[3] : default_agent_log;
  if (auto st = log::Logger::Global().OpenFile(agent_log); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  auto& env = platform::RealEnv();
  auto info = env.Stat(path);
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().message().c_str());
    return 1;
  }

  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto result = analyze(env, path, threshold);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = tv(ru.ru_utime) + tv(ru.ru_stime) - tv(before.ru_utime) - tv(before.ru_stime);
  const double mb = static_cast<double>(info->size) / 1e6;
  const double peak_mb = static_cast<double>(ru.ru_maxrss) * 1024 / 1e6;
  std::printf("file: %s (%.1f MB), threshold %lld ms\n", path.c_str(), mb,
              static_cast<long long>(threshold));
  describe(*result);
  // On a shared machine the wall time includes waiting for a core.
  std::printf("wall: %.3f s, throughput %.1f MB/s\n", secs, mb / secs);
  std::printf("cpu (user+sys): %.3f s, throughput %.1f MB/s\n", cpu, mb / cpu);
  std::printf("peak RSS: %.1f MB (%.2fx the file)\n", peak_mb, peak_mb / mb);
  return 0;
}

}  // namespace nodewarden::bench
