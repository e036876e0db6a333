// Runs the MongoDB log analysis once over a file and prints its speed and the
// process's peak resident memory.
//
//   mongo_log_bench LOG_FILE [THRESHOLD_MS] [AGENT_LOG]
#include <cstdio>

#include "engine/mongo/log_analyzer.hpp"
#include "log_bench.hpp"

int main(int argc, char** argv) {
  namespace mongo = nodewarden::engine::mongo;
  return nodewarden::bench::RunLogBench(
      argc, argv, 100, "/tmp/mongo_log_bench_agent.log",
      [](auto& env, const std::string& path, int64_t threshold) {
        return mongo::AnalyzeMongoLog(env, path, threshold, {});
      },
      [](const auto& result) {
        std::printf("lines: %llu, valid: %llu, slow: %llu, returned: %zu\n",
                    static_cast<unsigned long long>(result.lines_read),
                    static_cast<unsigned long long>(result.valid_entries),
                    static_cast<unsigned long long>(result.slow_queries), result.entries.size());
      });
}
