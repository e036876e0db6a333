// Wall time of the PostgreSQL probe calls that one node report makes
// (service dial, role, version, lag, configuration path, pooler check), each
// opening its own connections, against a throw-away local server. Run as
// root or as a user that may start PostgreSQL.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "common/logger.hpp"
#include "engine/postgres/probe.hpp"
#include "support/pg_cluster.hpp"

namespace {

using namespace nodewarden;
namespace pg = nodewarden::engine::postgres;
using nodewarden::testing::PgCluster;

std::unique_ptr<PgCluster> g_primary;
std::unique_ptr<PgCluster> g_standby;

void NodeReport(benchmark::State& state, const PgCluster* cluster) {
  const config::AgentConfig cfg = cluster->MakeAgentConfig();
  platform::Env& env = platform::RealEnv();
  const Timings timings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pg::GetNodeStatus(cfg));
    auto config_path = pg::FindPostgresConfigFile(env);
    benchmark::DoNotOptimize(config_path);
    benchmark::DoNotOptimize(pg::GetPGServiceStatus(env, cfg, timings));
    benchmark::DoNotOptimize(pg::GetPGVersion(cfg));
    benchmark::DoNotOptimize(pg::GetReplicationLagSec(cfg));
    benchmark::DoNotOptimize(pg::GetPGBouncerStatus(env, timings));
  }
}

void BM_NodeReportPrimary(benchmark::State& state) { NodeReport(state, g_primary.get()); }
void BM_NodeReportStandby(benchmark::State& state) { NodeReport(state, g_standby.get()); }

// The single calls, to see where a report's time goes.
void BM_ServiceStatus(benchmark::State& state) {
  const config::AgentConfig cfg = g_primary->MakeAgentConfig();
  const Timings timings;
  for (auto _ : state)
    benchmark::DoNotOptimize(pg::GetPGServiceStatus(platform::RealEnv(), cfg, timings));
}
void BM_NodeStatus(benchmark::State& state) {
  const config::AgentConfig cfg = g_primary->MakeAgentConfig();
  for (auto _ : state) benchmark::DoNotOptimize(pg::GetNodeStatus(cfg));
}
void BM_Version(benchmark::State& state) {
  const config::AgentConfig cfg = g_primary->MakeAgentConfig();
  for (auto _ : state) benchmark::DoNotOptimize(pg::GetPGVersion(cfg));
}
void BM_LagStandby(benchmark::State& state) {
  const config::AgentConfig cfg = g_standby->MakeAgentConfig();
  for (auto _ : state) benchmark::DoNotOptimize(pg::GetReplicationLagSec(cfg));
}
void BM_ConfigPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pg::FindPostgresConfigFile(platform::RealEnv()));
}
void BM_BouncerStatus(benchmark::State& state) {
  const Timings timings;
  for (auto _ : state)
    benchmark::DoNotOptimize(pg::GetPGBouncerStatus(platform::RealEnv(), timings));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Only the pooler check logs (no pooler runs here); keep it off the output.
  (void)log::Logger::Global().OpenFile("/dev/null");
  auto primary = PgCluster::Start();
  if (!primary) {
    std::fprintf(stderr, "cannot start PostgreSQL: %s\n", primary.error().message().c_str());
    return 1;
  }
  g_primary = std::move(*primary);
  auto standby = PgCluster::StartStandby(*g_primary);
  if (!standby) {
    std::fprintf(stderr, "cannot start the standby: %s\n", standby.error().message().c_str());
    return 1;
  }
  g_standby = std::move(*standby);

  benchmark::RegisterBenchmark("NodeReport/primary", BM_NodeReportPrimary)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("NodeReport/standby", BM_NodeReportStandby)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> singles[] = {{"NodeStatus", BM_NodeStatus},
                                                {"Version", BM_Version},
                                                {"Lag/standby", BM_LagStandby},
                                                {"ConfigPath", BM_ConfigPath},
                                                {"BouncerStatus", BM_BouncerStatus}};
  for (auto [name, fn] : singles) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  // Each dial makes the server fork a backend for the aborted connection; a
  // long run of them would slow whatever runs after it, so it runs last and
  // briefly.
  benchmark::RegisterBenchmark("ServiceStatus", BM_ServiceStatus)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(50);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_standby.reset();
  g_primary.reset();
  return 0;
}
