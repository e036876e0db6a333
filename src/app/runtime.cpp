// First: it brings in the Reporter's headers before namespace
// nodewarden::agent opens.
#include "agent/agent.hpp"

#include <memory>
#include <optional>

#include "alarm/monitor_factory.hpp"
#include "app/program.hpp"
#include "engine/postgres/alarm_checks.hpp"
#include "engine/postgres/config_file.hpp"
#include "engine/postgres/probe.hpp"
#include "common/timings.hpp"
#include "engine/postgres/db/connection.hpp"
#include "host/host.hpp"
#include "engine/postgres/promotion.hpp"
#include "engine/postgres/commands.hpp"
#include "engine/postgres/query_processor.hpp"

namespace nodewarden::app {
namespace {

::agent::SystemMetrics ToProto(const host::SystemMetricsRecord& r) {
  ::agent::SystemMetrics m;
  m.set_cpu_usage(r.cpu_usage);
  m.set_memory_usage(r.memory_usage);
  m.set_load_average_1m(r.load_average_1m);
  m.set_load_average_5m(r.load_average_5m);
  m.set_load_average_15m(r.load_average_15m);
  m.set_total_memory(r.total_memory);
  m.set_free_memory(r.free_memory);
  m.set_total_disk(r.total_disk);
  m.set_free_disk(r.free_disk);
  m.set_cpu_cores(r.cpu_cores);
  m.set_os_version(r.os_version);
  m.set_kernel_version(r.kernel_version);
  m.set_uptime(r.uptime);
  return m;
}

// The engine pieces of the server link (probes, query processors, command
// handlers, alarm monitor). Each engine's work plugs its part in here; what
// is left empty is answered as not built in.
reporter::ReporterParts EngineParts(const config::AgentConfig& cfg, platform::Env& env) {
  namespace pg = collector::postgres;
  const Timings timings{};
  reporter::ReporterParts parts;
  // Host figures for the node report, the metrics answers and the alarms.
  std::shared_ptr<host::Host> machine = host::NewHost(env, timings);

  // PostgreSQL node report and host figures. Each probe opens and closes
  // what it needs per call, so these are safe from any thread.
  auto& probes = parts.probes;
  probes.pg_disk_usage = [&env, machine] {
    auto usage = pg::GetDiskUsage(env, *machine);
    return std::pair<std::string, int32_t>(usage.free_disk, usage.fd_percent);
  };
  probes.pg_node_status = [&cfg] { return pg::GetNodeStatus(cfg); };
  probes.pg_total_vcpu = [machine] { return machine->TotalvCpu(); };
  probes.pg_total_memory = [machine] { return machine->TotalMemory(); };
  probes.pg_config_path = [&env] {
    auto path = pg::FindPostgresConfigFile(env);
    return path ? *path : std::string();
  };
  probes.pg_service_status = [&env, &cfg, timings] {
    return pg::GetPGServiceStatus(env, cfg, timings);
  };
  probes.pg_version = [&cfg] { return pg::GetPGVersion(cfg); };
  probes.pg_replication_lag_sec = [&cfg] { return pg::GetReplicationLagSec(cfg); };
  probes.pg_bouncer_status = [&env, timings] { return pg::GetPGBouncerStatus(env, timings); };
  probes.system_metrics = [machine]() -> Expected<::agent::SystemMetrics> {
    return ToProto(machine->SystemMetrics());
  };

  // The listener's PostgreSQL handle lives as long as the listener thread.
  parts.processors = [&cfg](const std::string& platform) -> Expected<reporter::ListenerProcessors> {
    reporter::ListenerProcessors p;
    if (platform != "postgres") return p;
    auto db = pg::OpenDB(cfg);
    if (!db) return Fail(db.error());
    auto processor = std::make_shared<reporter::QueryProcessor>(std::move(*db), cfg);
    p.processQuery = [processor](const std::string& text, const std::string& database) {
      return processor->processQuery(text, database);
    };
    p.resources = processor;
    p.interrupt = [processor] { processor->Interrupt(); };
    return p;
  };

  parts.commands.postgres_promote = reporter::PostgresPromoteHandler(timings);
  parts.commands.list_postgres_logs = reporter::ListPostgresLogsHandler();
  parts.commands.read_postgres_config = reporter::ReadPostgresConfigHandler();
  parts.commands.analyze_postgres_log = reporter::AnalyzePostgresLogHandler();

  // At shutdown no database wait may hold the process.
  parts.interrupt_work = [] { db::pg::InterruptAll(); };

  // One alarm monitor per registration, on every platform.
  parts.alarm_monitors = std::make_shared<alarm::MonitorFactory>(env, machine, timings, [&cfg, &env, machine, timings] {
    return std::optional<alarm::Checks>(pg::PostgresAlarmChecks(cfg, env, machine, timings));
  });
  return parts;
}

// The agent as the program runs it: the collector, the server link and the
// lifecycle that ties them, destroyed in reverse order.
class AgentRuntimeImpl final : public AgentRuntime {
 public:
  AgentRuntimeImpl(const config::AgentConfig& cfg, const std::string& platform, platform::Env& env)
      : collector_(cfg), reporter_(cfg, env, Timings{}, EngineParts(cfg, env)),
        agent_(cfg, collector_, reporter_) {
    agent_.SetPlatform(platform);
  }

  Status Start() override { return agent_.Start(); }
  void Stop() override { agent_.Stop(); }

 private:
  agent::Collector collector_;
  reporter::Reporter reporter_;
  agent::Agent agent_;
};

}  // namespace

RuntimeFactory DefaultRuntimeFactory() {
  return [](const config::AgentConfig& cfg, const std::string& platform, platform::Env& env) {
    return std::make_shared<AgentRuntimeImpl>(cfg, platform, env);
  };
}

}  // namespace nodewarden::app
