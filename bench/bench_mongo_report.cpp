// Wall time of one MongoDB node report (every probe of GetMongoInfo, with
// login) against the wire-level test server as a lagging secondary; the
// median of the repetitions is the figure to read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "common/logger.hpp"
#include "engine/mongo/probe.hpp"
#include "host/host.hpp"
#include "support/mongo_test_server.hpp"

namespace {

using namespace nodewarden;
namespace mongo = nodewarden::engine::mongo;
using nodewarden::testing::MongoRole;
using nodewarden::testing::MongoTestServer;

std::unique_ptr<MongoTestServer> g_server;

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
  auto host = host::NewHost(env, timings);
  for (auto _ : state) {
    auto info = mongo::GetMongoInfo(env, *host, cfg, timings, "bench", "127.0.0.1", "");
    if (info.node_status() != "SECONDARY") state.SkipWithError("probe failed");
    benchmark::DoNotOptimize(info);
  }
}

void BM_NodeReportLogin(benchmark::State& state) { NodeReport(state, true); }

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
  benchmark::RegisterBenchmark("MongoNodeReport/secondary_login", BM_NodeReportLogin)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(10)
      ->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
