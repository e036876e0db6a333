/*
 * Probes the configured PostgreSQL server and turns an error into a log line plus a fallback
 * value. The forms that take the configuration get a handle from OpenLogged and pass it to the
 * form that takes a handle, which holds the query and its error handling. The service and
 * PgBouncer checks need no login: one dials the port, the other looks for a process. Nothing is
 * kept between calls except a compiled pattern.
 */
#include "engine/postgres/probe.hpp"

#include <re2/re2.h>

#include <optional>

#include "common/logger.hpp"
#include "common/text.hpp"

namespace nodewarden::engine::postgres {

Expected<db::Connection> OpenDB(const config::AgentConfig& cfg, const db::InterruptGroup* group) {
  const auto& pg = cfg.PostgreSQL;
  return db::Connection::Open(db::AgentParams(pg.Host, pg.Port, pg.User, pg.Pass, "postgres"),
                              group);
}

namespace {

// OpenDB for the probes that degrade to a fallback: a failure is logged.
std::optional<db::Connection> OpenLogged(const config::AgentConfig& cfg,
                                         const db::InterruptGroup* group) {
  // Catches only a handle that cannot be made; a refused login shows up, and is logged, at the
  // probe's first query.
  auto db = OpenDB(cfg, group);
  if (!db) {
    log::Logf("Veritabanı bağlantısı kurulamadı: {}", db.error());
    return std::nullopt;
  }
  return std::move(*db);
}

}  // namespace

std::string GetPGServiceStatus(platform::Env& env, const config::AgentConfig& cfg,
                               const Timings& timings) {
  const std::string host = cfg.PostgreSQL.Host.empty() ? "localhost" : cfg.PostgreSQL.Host;
  const std::string port = cfg.PostgreSQL.Port.empty() ? "5432" : cfg.PostgreSQL.Port;
  if (auto dialed = env.DialTcp(host, port, timings.postgres_dial_timeout); !dialed) {
    log::Logf("PostgreSQL at {}:{} is not accessible: {}", host, port, dialed.error());
    return kFail;
  }
  return kRunning;
}

std::string GetPGBouncerStatus(platform::Env& env, const Timings& timings) {
  platform::RunOptions options;
  options.timeout = timings.program_timeout;
  auto run = env.Run({"pgrep", "pgbouncer"}, options);
  if (run && run->exit_code == 0 && !run->output.empty()) return kRunning;
  std::string output = run ? run->output : std::string();
  // Three cases get here: pgrep could not be run, it ended with a code such as 1 (its answer when
  // nothing matches), or it ended with 0 but printed nothing.
  std::string cause =
      !run ? run.error().message()
           : (run->exit_code != 0 ? "exit status " + std::to_string(run->exit_code) : "<nil>");
  log::Logf("pgrep pgbouncer returns empty {} {}", Quote(output), cause);
  return kFail;
}

std::string VersionFromBanner(std::string_view banner) {
  // Compiled once, on the first call, then shared by all threads. "PostgreSQL 9.6.24 on x86_64"
  // gives "9.6"; "PostgreSQL 17beta1" has no dot after its digits and gives kUnknown.
  static const RE2 kVersion(R"(PostgreSQL (\d+\.\d+))");
  std::string version;
  if (RE2::PartialMatch(banner, kVersion, &version)) return version;
  return kUnknown;
}

std::string GetPGVersion(db::Connection& db) {
  auto row = db.QueryRow("SELECT pg_catalog.version()");
  // A failed query and an unreadable column end in the same Expected, so one check covers both.
  Expected<std::string> banner = row ? row->Text(0) : Fail(row.error());
  if (!banner) {
    log::Logf("Versiyon bilgisi alınamadı: {}", banner.error());
    return kUnknown;
  }
  return VersionFromBanner(*banner);
}

std::string GetNodeStatus(db::Connection& db) {
  auto row = db.QueryRow("SELECT pg_catalog.pg_is_in_recovery()");
  Expected<bool> in_recovery = row ? row->Bool(0) : Fail(row.error());
  if (!in_recovery) {
    log::Logf("Node durumu alınamadı: {}", in_recovery.error());
    return kUnknown;
  }
  return *in_recovery ? kSlave : kMaster;
}

double GetReplicationLagSec(db::Connection& db) {
  // The lag query is meant for a standby, so the role is asked first. An unknown role also ends
  // here, so 0 does not prove that the node is up to date.
  if (GetNodeStatus(db) != kSlave) return 0;
  auto row = db.QueryRow(kReplicationLagQuery);
  Expected<double> lag = row ? row->Double(0) : Fail(row.error());
  if (!lag) {
    log::Logf("Replication lag alınamadı: {}", lag.error());
    return 0;
  }
  return *lag;
}

std::string GetPGVersion(const config::AgentConfig& cfg, const db::InterruptGroup* group) {
  auto db = OpenLogged(cfg, group);
  return db ? GetPGVersion(*db) : std::string(kUnknown);
}

std::string GetNodeStatus(const config::AgentConfig& cfg, const db::InterruptGroup* group) {
  auto db = OpenLogged(cfg, group);
  return db ? GetNodeStatus(*db) : std::string(kUnknown);
}

double GetReplicationLagSec(const config::AgentConfig& cfg, const db::InterruptGroup* group) {
  auto db = OpenLogged(cfg, group);
  return db ? GetReplicationLagSec(*db) : 0;
}

host::DiskUsage GetDiskUsage(platform::Env& env, host::Host& host,
                             const DataDirectoryProvider& data_directory) {
  auto dir = data_directory(env);
  if (!dir) {
    log::Logf("PostgreSQL veri dizini bulunamadı: {}", dir.error());
    return {};
  }
  return host.DiskUsageOf(*dir);
}

}  // namespace nodewarden::engine::postgres
