// Wall time of one MongoDB node report (the configuration file search and
// every probe of GetMongoInfo, with login) against the wire-level test server as a lagging
// secondary; the median of the repetitions is the figure to read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "common/logger.hpp"
#include "engine/mongo/config_file.hpp"
#include "engine/mongo/probe.hpp"
#include "host/host.hpp"
#include "support/mongo_test_server.hpp"

namespace {

using namespace nodewarden;
namespace mongo = nodewarden::engine::mongo;
using nodewarden::testing::MongoRole;
using nodewarden::testing::MongoTestServer;

// Global because the benchmark functions receive nothing but the State. main fills it before any
// benchmark runs, and Config dereferences it, so it must be set by then.
std::unique_ptr<MongoTestServer> g_server;

// The user and password must equal the ones main gives the server, or the login fails. Without
// auth the three login fields keep their defaults.
config::MongoConfig Config(bool auth) {
  config::MongoConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(g_server->port());
  cfg.Replset = "rs0";
  if (auth) {
    cfg.User = "nw";
    cfg.Pass = "bench-pw";
    cfg.Auth = true;
  }
  return cfg;
}

void NodeReport(benchmark::State& state, bool auth) {
  const config::MongoConfig cfg = Config(auth);
  platform::Env& env = platform::RealEnv();
  const Timings timings;
  // Built once outside the loop, so the timing covers the reports and not this set-up; the
  // iterations share one host object.
  auto host = host::NewHost(env, timings);
  for (auto _ : state) {
    auto info = mongo::GetMongoInfo(env, *host, cfg, timings, "bench", "127.0.0.1",
                                    mongo::findMongoConfigFile(env, timings));
    // A failed probe could return early and pass for a fast report, so the role is checked against
    // the one main gave the server.
    if (info.node_status() != "SECONDARY") state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(info);
  }
}

void BM_NodeReportLogin(benchmark::State& state) { NodeReport(state, true); }

// The pieces, to see where a report's time goes.
void BM_OpenDB(benchmark::State& state) {
  const config::MongoConfig cfg = Config(true);
  const Timings timings;
  // The result is a temporary that dies within the iteration, so destroying it is timed along with
  // opening it.
  for (auto _ : state) benchmark::DoNotOptimize(mongo::OpenDB(cfg, timings).has_value());
}
void BM_ConfigFile(benchmark::State& state) {
  const Timings timings;
  for (auto _ : state)
    benchmark::DoNotOptimize(mongo::findMongoConfigFile(platform::RealEnv(), timings));
}
void BM_HostFigures(benchmark::State& state) {
  platform::Env& env = platform::RealEnv();
  const Timings timings;
  auto host = host::NewHost(env, timings);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mongo::GetDiskUsage(*host));
    benchmark::DoNotOptimize(host->TotalvCpu());
    benchmark::DoNotOptimize(host->TotalMemory());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)log::Logger::Global().OpenFile("/dev/null");
  auto server = MongoTestServer::Start(
      {.role = MongoRole::kSecondary, .lag_seconds = 12.7, .user = "nw", .password = "bench-pw"});
  if (!server) {
    std::fprintf(stderr, "cannot start the test server: %s\n", server.error().message().c_str());
    return 1;
  }
  g_server = std::move(*server);
  // Measured in real time, because a report also waits on the loopback server and CPU time would
  // leave those waits out.
  benchmark::RegisterBenchmark("MongoNodeReport/secondary_login", BM_NodeReportLogin)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(10)
      ->ReportAggregatesOnly(true);
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> pieces[] = {
      {"OpenDB", BM_OpenDB}, {"ConfigFile", BM_ConfigFile}, {"HostFigures", BM_HostFigures}};
  for (auto [name, fn] : pieces)
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Destroyed after the last run but before main returns, rather than among the static
  // destructors.
  g_server.reset();
  return 0;
}
