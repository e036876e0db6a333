#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "config/agent_config.hpp"
#include "engine/postgres/config_file.hpp"
#include "engine/postgres/db/connection.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// State of the watched PostgreSQL server: reachability, version, role and
// replication lag. Every function is stateless and safe to call from several
// threads at once; each opens and closes its own connections. Apart from
// OpenDB none fails: failures give a fixed fallback and one log line.
// FindPostgresConfigFile and getDataDirectoryFromConfig live in
// config_file.hpp.
namespace nodewarden::engine::postgres {

inline constexpr const char* kRunning = "RUNNING";
inline constexpr const char* kFail = "FAIL!";
inline constexpr const char* kMaster = "MASTER";
inline constexpr const char* kSlave = "SLAVE";
inline constexpr const char* kUnknown = "Unknown";

// The standby lag: 0 when everything received has been replayed, else the age
// in seconds of the last replayed transaction (NULL before the first one).
inline constexpr std::string_view kReplicationLagQuery =
    "\n\t\tSELECT CASE \n\t\t\tWHEN pg_catalog.pg_last_wal_receive_lsn() = "
    "pg_catalog.pg_last_wal_replay_lsn() \n\t\t\tTHEN 0 "
    "\n\t\t\tELSE EXTRACT (EPOCH FROM pg_catalog.now() - "
    "pg_catalog.pg_last_xact_replay_timestamp()) \n\t\tEND AS lag_delay\n\t";

// A handle on database "postgres" of the configured server (host, port, user,
// password as configured, empty ones left to the client's defaults; no
// transport encryption). The server is not contacted yet: a refused login
// shows up at the first statement. The caller owns the handle.
// With `group`, the handle is a member of that interrupt group.
Expected<db::Connection> OpenDB(const config::AgentConfig& cfg,
                                const db::InterruptGroup* group = nullptr);

// "RUNNING" when a TCP connection to the configured host (loopback when
// empty) and port ("5432" when empty) succeeds within
// timings.postgres_dial_timeout, else "FAIL!". No login is tried.
std::string GetPGServiceStatus(platform::Env& env, const config::AgentConfig& cfg,
                               const Timings& timings);

// "RUNNING" when `pgrep pgbouncer` exits 0 and prints something, else "FAIL!"
// (a missing pgrep included). The run is limited to timings.program_timeout.
std::string GetPGBouncerStatus(platform::Env& env, const Timings& timings);

// Major and minor version from "SELECT version()", e.g. "15.4"; "Unknown" on
// any failure or an unusual banner.
std::string GetPGVersion(const config::AgentConfig& cfg, const db::InterruptGroup* group = nullptr);

// "MASTER" when the server is not in recovery, "SLAVE" when it is, "Unknown"
// when it cannot be asked.
std::string GetNodeStatus(const config::AgentConfig& cfg,
                          const db::InterruptGroup* group = nullptr);

// Seconds a standby lags behind (kReplicationLagQuery); 0 on a primary, when
// the role is unknown, and on any failure.
double GetReplicationLagSec(const config::AgentConfig& cfg,
                            const db::InterruptGroup* group = nullptr);

// The same three probes on a handle the caller holds, so that one login can
// serve them all (each password login costs the client a key derivation).
// A handle that is not connected logs in at each statement, so failures give
// the log lines of the forms above.
std::string GetPGVersion(db::Connection& db);
std::string GetNodeStatus(db::Connection& db);
double GetReplicationLagSec(db::Connection& db);

// Where the data directory is (normally getDataDirectoryFromConfig).
using DataDirectoryProvider = std::function<Expected<std::string>(platform::Env&)>;

// Free space and used percent of the volume holding the data directory, as
// `host` measures it; ("N/A", 0) when the directory is not known.
host::DiskUsage GetDiskUsage(
    platform::Env& env, host::Host& host,
    const DataDirectoryProvider& data_directory = getDataDirectoryFromConfig);

// The first "digits.digits" that follows "PostgreSQL " in a version banner,
// or "Unknown". Pure; the parsing step of GetPGVersion.
std::string VersionFromBanner(std::string_view banner);

}  // namespace nodewarden::engine::postgres
