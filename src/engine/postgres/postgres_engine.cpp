#include "engine/postgres/postgres_engine.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "common/logger.hpp"
#include "engine/postgres/alarm_checks.hpp"
#include "engine/postgres/commands.hpp"
#include "engine/postgres/config_file.hpp"
#include "engine/postgres/db/connection.hpp"
#include "engine/postgres/probe.hpp"
#include "engine/postgres/promotion.hpp"
#include "engine/postgres/query_processor.hpp"
#include "engine/routes.hpp"

namespace nodewarden::engine::postgres {
namespace {

using reporter::CommandContext;
using reporter::CommandRoute;

// The listener's own handle for the SQL commands.
class Session final : public reporter::ListenerSession {
 public:
  Session(db::Connection db, const config::AgentConfig& cfg) : processor_(std::move(db), cfg) {}
  void Interrupt() override { processor_.Interrupt(); }
  QueryProcessor& processor() { return processor_; }

 private:
  QueryProcessor processor_;
};

// Anything else on postgres runs as SQL on the listener's handle; the
// answer logs failures only, no success line.
void RunSql(CommandContext& ctx) {
  auto* session = dynamic_cast<Session*>(ctx.session);
  if (session == nullptr)
    return reporter::RefuseNotBuilt(ctx, "PostgreSQL sorgu işleyicisi", false);
  reporter::sendQueryResult(
      ctx.sink, ctx.query.query_id(),
      session->processor().processQuery(ctx.query.command(), ctx.query.database()), false);
}

class PostgresEngine final : public Engine {
 public:
  explicit PostgresEngine(const EngineContext& ctx) : ctx_(ctx) {}

  std::string_view Label() const override { return "PostgreSQL"; }
  bool Auth() const override { return ctx_.cfg.PostgreSQL.Auth; }

  std::string TestConnection() override {
    const auto& pg = ctx_.cfg.PostgreSQL;
    // A handle that cannot even be made from the settings.
    auto db = db::Connection::Open(db::AgentParams(pg.Host, pg.Port, pg.User, pg.Pass, "postgres"),
                                   &group_);
    if (!db) {
      log::Logf("PostgreSQL bağlantısı açılamadı: {}", db.error().message());
      return "fail:connection_error:" + db.error().message();
    }
    // Interruptible, so that stopping the agent during its start is not held
    // by a server that took the connection and never answered.
    if (auto connected = db->Connect(); !connected) {
      log::Logf("PostgreSQL bağlantı testi başarısız: {}", connected.error().message());
      return "fail:ping_error:" + connected.error().message();
    }
    auto row = db->QueryRow("SELECT pg_catalog.version()");
    auto version = row ? row->Text(0) : Expected<std::string>(Fail(row.error()));
    if (!version) {
      log::Logf("PostgreSQL sorgusu başarısız: {}", version.error().message());
      return "fail:query_error:" + version.error().message();
    }
    log::Logf("PostgreSQL bağlantısı başarılı. Versiyon: {}", *version);
    return "success";
  }

  Expected<NodeReport> BuildNodeReport(const NodeIdentity& self, const StopSignal& stop) override {
    log::Log("SendPostgresInfo metodu çağrıldı");
    log::Log("PostgreSQL bilgileri toplanıyor...");
    // Once the link is stopping no further probe starts: the report will not
    // be sent, and a probe begun after the interrupt could wait on a stalled
    // server for good.
    auto run = [&stop](auto probe, auto fallback) -> decltype(fallback) {
      if (stop.IsClosed()) return fallback;
      return probe();
    };
    const config::AgentConfig& cfg = ctx_.cfg;
    platform::Env& env = ctx_.env;
    host::Host& machine = *ctx_.host;
    const db::InterruptGroup* group = &group_;
    wire::PostgresInfo info;
    info.set_hostname(self.hostname);
    info.set_ip(self.ip);
    const host::DiskUsage disk =
        run([&] { return GetDiskUsage(env, machine); }, host::DiskUsage{"N/A", 0});
    info.set_free_disk(disk.free_disk);
    info.set_fd_percent(disk.fd_percent);
    // One handle, logged in once, serves the status, version and lag probes.
    std::optional<db::Connection> shared;
    if (auto db = OpenDB(cfg, group)) shared = std::move(*db);
    info.set_node_status(
        run([&] { return shared ? GetNodeStatus(*shared) : GetNodeStatus(cfg, group); },
            std::string(kUnknown)));
    info.set_total_vcpu(run([&] { return machine.TotalvCpu(); }, int32_t{0}));
    info.set_total_memory(run([&] { return machine.TotalMemory(); }, int64_t{0}));
    info.set_config_path(run(
        [&] {
          auto path = FindPostgresConfigFile(env);
          return path ? *path : std::string();
        },
        std::string()));
    info.set_pg_service_status(
        run([&] { return GetPGServiceStatus(env, cfg, ctx_.timings); }, std::string(kUnknown)));
    info.set_pg_version(
        run([&] { return shared ? GetPGVersion(*shared) : GetPGVersion(cfg, group); },
            std::string(kUnknown)));
    info.set_replication_lag_sec(static_cast<int64_t>(std::trunc(run(
        [&] { return shared ? GetReplicationLagSec(*shared) : GetReplicationLagSec(cfg, group); },
        0.0))));
    info.set_cluster_name(cfg.PostgreSQL.Cluster);
    info.set_location(cfg.PostgreSQL.Location);
    info.set_pg_bouncer_status("N/A");
    log::Logf("PostgreSQL bilgileri alındı: {}", info.ShortDebugString());
    return NodeReport(std::move(info));
  }

  // The first report after the start names the cluster and the two services.
  std::optional<NodeReport> StartupRecord() override {
    wire::PostgresInfo info;
    info.set_cluster_name(ctx_.cfg.PostgreSQL.Cluster);
    info.set_location(ctx_.cfg.PostgreSQL.Location);
    info.set_pg_bouncer_status(GetPGBouncerStatus(ctx_.env, ctx_.timings));
    info.set_pg_service_status(GetPGServiceStatus(ctx_.env, ctx_.cfg, ctx_.timings));
    return NodeReport(std::move(info));
  }

  std::vector<CommandRoute> Commands() override {
    using namespace reporter;
    return {
        {.order = kRowPostgresPromote,
         .own_platform_only = true,
         .matches = CommandStartsWith("pg_ctl promote"),
         .handler = PostgresPromoteHandler(ctx_.timings)},
        {.order = kRowListPostgresLogs,
         .matches = CommandStartsWith("list_postgres_logs"),
         .handler = ListPostgresLogsHandler()},
        {.order = kRowReadPostgresConfig,
         .matches = CommandStartsWith("read_postgres_config"),
         .handler = ReadPostgresConfigHandler()},
        {.order = kRowAnalyzePostgresLog,
         .matches = CommandStartsWith("analyze_postgres_log"),
         .handler = AnalyzePostgresLogHandler()},
        // Logged on every platform before the fallbacks; the query then runs
        // like any other.
        {.order = kRowBeforeFallback,
         .matches = QueryIdEquals("pg_cachehitratio"),
         .handler =
             [](CommandContext&) {
               log::Log("pg_cachehitratio sorgusu tespit edildi, boyut sınırlaması uygulanıyor");
             },
         .falls_through = true},
        {.order = kRowEngineFallback,
         .own_platform_only = true,
         .matches = AnyQuery(),
         .handler = RunSql},
    };
  }

  Expected<std::unique_ptr<reporter::ListenerSession>> OpenSession() override {
    auto db = OpenDB(ctx_.cfg);
    if (!db) return Fail(db.error());
    return std::unique_ptr<reporter::ListenerSession>(
        std::make_unique<Session>(std::move(*db), ctx_.cfg));
  }

  alarm::Checks AlarmChecks() override {
    return PostgresAlarmChecks(ctx_.cfg, ctx_.env, ctx_.host, ctx_.timings);
  }

  void Interrupt() override { group_.InterruptAll(); }

 private:
  const EngineContext ctx_;
  // The connections of the probes and of the connection test.
  const db::InterruptGroup group_;
};

}  // namespace

std::shared_ptr<Engine> NewEngine(const EngineContext& ctx) {
  return std::make_shared<PostgresEngine>(ctx);
}

}  // namespace nodewarden::engine::postgres
