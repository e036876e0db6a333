// Wall time of one SQL Server node report (every probe call, each opening its
// own connection) against our TDS test server on loopback, through the real
// ODBC driver. The median of the repetitions is the figure to watch.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/logger.hpp"
#include "engine/mssql/probe.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "support/tds_scenarios.hpp"

namespace {

using namespace nodewarden;
namespace ms = nodewarden::engine::mssql;

void Report(benchmark::State& state, const char* scenario) {
  testing::TdsTestServer server;
  testing::Install(server, *testing::NamedScenario(scenario));
  config::AgentConfig cfg;
  cfg.MSSQL.Host = "127.0.0.1";
  cfg.MSSQL.Port = std::to_string(server.port());
  cfg.MSSQL.User = "sa";
  cfg.MSSQL.Pass = "Secret-1";
  platform::Env& env = platform::RealEnv();
  const Timings timings;
  const auto host = host::NewHost(env, timings);
  ms::MSSQLCollector collector(cfg, env, *host, timings);
  for (auto _ : state) benchmark::DoNotOptimize(collector.GetMSSQLInfo());
}

void BM_ReportPrimary(benchmark::State& state) { Report(state, "ag-primary"); }
void BM_ReportStandalone(benchmark::State& state) { Report(state, "standalone"); }

}  // namespace

BENCHMARK(BM_ReportPrimary)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ReportStandalone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The probe logs every step; keep the lines off the output.
  (void)log::Logger::Global().OpenFile("/dev/null");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
