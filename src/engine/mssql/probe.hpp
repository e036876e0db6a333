#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "engine/mssql/ha_state_file.hpp"
#include "engine/mssql/odbc.hpp"
#include "engine/mssql/odbc_session.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// The node probe of the watched SQL Server instance.
namespace nodewarden::engine::mssql {

// How the commands and the probe open their connections: the login limit of
// `timings`, the driver NW_MSSQL_ODBC_DRIVER names (else the default one),
// `query_timeout` (0: none) bounding each statement, and `group` (may be null).
OdbcOptions ClientOptions(platform::Env& env, const Timings& timings,
                          std::chrono::seconds query_timeout, CancelGroup* group);

// The version in an @@VERSION text: the build number after the product
// name, else the first four-part number, else the product year; "Unknown".
std::string VersionFromText(std::string_view text);

// "512 B", "1.5 KB", "1.0 MB": powers of 1024 with one decimal.
std::string formatBytes(uint64_t bytes);

// The directory part of a server-side path (either separator).
std::string ParentDirectory(std::string_view path);

// The drive letter of a Windows path ("D:\\Data" -> 'D'); nullopt unless the
// path starts with one ASCII letter and ':'. The path comes from the server
// and the letter goes into a PowerShell command, so nothing else may pass.
std::optional<char> DriveLetter(std::string_view path);

// Free and total bytes from the JSON that Get-Volume prints; nullopt when
// either key is missing.
std::optional<std::pair<uint64_t, uint64_t>> VolumeBytes(std::string_view json);

// Free-space text and used percent (truncated; 0 for a zero-sized volume).
std::pair<std::string, int32_t> DiskFigures(uint64_t free, uint64_t total);

// The SQL Server probe: every operation opens its own connection and closes
// it before it returns. Safe to use from several threads once built (it
// holds only references and the cancel group).
class MSSQLCollector {
 public:
  MSSQLCollector(const config::AgentConfig& cfg, platform::Env& env, host::Host& host,
                 const Timings& timings, CancelGroup* group = nullptr);

  // Logs in with the configuration and pings within the ping deadline.
  // Errors: "MSSQL bağlantısı kurulamadı: <cause>" and
  // "MSSQL bağlantı testi başarısız: <cause>".
  Expected<odbc::Connection> GetClient(std::chrono::seconds query_timeout);
  Expected<odbc::Connection> GetClient();

  std::string GetMSSQLStatus();
  // (version, edition); ("Unknown", "Unknown") when they cannot be read.
  std::pair<std::string, std::string> GetMSSQLVersion();
  // (role, availability groups in use).
  std::pair<std::string, bool> GetNodeStatus();
  std::string GetHAClusterName();
  host::DiskUsage GetDiskUsage();
  std::string GetConfigPath();
  // The whole node report.
  wire::MSSQLInfo GetMSSQLInfo();

  std::string getLocalIP();
  std::optional<HaState> getHAStateFromCache();
  void saveHAStateToCache(const std::string& role, const std::string& group);

 private:
  // A connection for one operation, or nullopt after logging why not.
  std::optional<odbc::Connection> connectLogged();
  // The first column of the first row as text; kNotFound when no row.
  Expected<std::string> queryText(odbc::Connection& db, std::string_view sql);
  std::string cacheDir();

  const config::AgentConfig& cfg_;
  platform::Env& env_;
  host::Host& host_;
  const Timings timings_;
  CancelGroup* group_;
};

// The probe's statements, named for the test server's scripts and the
// alarm checks that ask the same questions.
namespace sql {
inline constexpr std::string_view kVersion = "SELECT @@VERSION";
inline constexpr std::string_view kVersionEdition = "SELECT @@VERSION, SERVERPROPERTY('Edition')";
inline constexpr std::string_view kHadrEnabled =
    "SELECT CASE WHEN SERVERPROPERTY('IsHadrEnabled') = 1 THEN 1 ELSE 0 END";
inline constexpr std::string_view kReplicaRole =
    "SELECT ISNULL(ars.role_desc, 'UNKNOWN') FROM sys.dm_hadr_availability_replica_states ars "
    "INNER JOIN sys.availability_replicas ar ON ars.replica_id = ar.replica_id "
    "WHERE ar.replica_server_name = @@SERVERNAME";
inline constexpr std::string_view kAnySecondary =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.dm_hadr_availability_replica_states "
    "WHERE role_desc = 'SECONDARY') THEN 'SECONDARY' ELSE 'UNKNOWN' END";
inline constexpr std::string_view kGroupOfThisReplica =
    "SELECT TOP 1 ag.name FROM sys.availability_groups ag "
    "INNER JOIN sys.dm_hadr_availability_replica_states ars ON ag.group_id = ars.group_id "
    "INNER JOIN sys.availability_replicas ar ON ars.replica_id = ar.replica_id "
    "WHERE ar.replica_server_name = @@SERVERNAME";
inline constexpr std::string_view kAnyGroup =
    "SELECT TOP 1 ag.name FROM sys.availability_groups ag "
    "INNER JOIN sys.dm_hadr_availability_replica_states ars ON ag.group_id = ars.group_id";
inline constexpr std::string_view kClusterName =
    "SELECT TOP 1 cluster_name FROM sys.dm_hadr_cluster";
inline constexpr std::string_view kDataPath =
    "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000))";
inline constexpr std::string_view kMasterFile =
    "SELECT physical_name FROM sys.master_files WHERE database_id = 1 AND file_id = 1";
inline constexpr std::string_view kErrorLog =
    "SELECT CAST(SERVERPROPERTY('ErrorLogFileName') AS nvarchar(4000))";
}  // namespace sql

}  // namespace nodewarden::engine::mssql
