// Runs the PostgreSQL log analyser once over a file and prints its speed and
// the process's peak resident memory.
//
//   pg_log_bench LOG_FILE [THRESHOLD_MS] [AGENT_LOG]
#include <cstdio>

#include "engine/postgres/log_analyzer.hpp"
#include "log_bench.hpp"

int main(int argc, char** argv) {
  namespace pg = nodewarden::engine::postgres;
  return nodewarden::bench::RunLogBench(
      argc, argv, 1000, "/tmp/pg_log_bench_agent.log",
      [](auto& env, const std::string& path, int64_t threshold) {
        return pg::AnalyzePostgresLog(env, path, threshold);
      },
      [](const auto& result) {
        std::printf("entries: %zu, kept in %.1f MB\n", result.size(),
                    static_cast<double>(result.MemoryBytes()) / 1e6);
      });
}
