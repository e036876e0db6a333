/*
 * Reads the state of a SQL Server node from the server, the host and a cache in the temp
 * directory, and assembles it into one report. GetMSSQLInfo runs the single probes in turn; those
 * that need the server log in through GetClient, and a failed one yields a placeholder such as
 * "Unknown", "N/A" or an empty string, so the report is still built. GetHAClusterName writes role
 * and group to the cache while the server answers, and later calls fall back on them when it does
 * not. The free functions turn server and command text into versions, paths and disk figures.
 */
#include "engine/mssql/probe.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "common/logger.hpp"
#include "common/text.hpp"

namespace nodewarden::engine::mssql {

namespace {

constexpr std::string_view kUnknown = "Unknown";

// Whole seconds for the driver's timeouts, at least one.
std::chrono::seconds WholeSeconds(Duration d) {
  // Rounding up keeps a short limit from becoming 0, which the client takes as no limit: 2500 ms
  // gives 3 s, 0 gives 1 s.
  return std::max(std::chrono::seconds{1}, std::chrono::ceil<std::chrono::seconds>(d));
}

// Null and the types not listed, such as bytes and times, become an empty string, so callers of
// queryText treat a NULL column and an empty text alike. A bool becomes "1" or "0", the same text
// an integer flag gives.
std::string TextOf(const Value& v) {
  if (v.is<std::string>()) return v.as<std::string>();
  if (v.is<int64_t>()) return std::to_string(v.as<int64_t>());
  if (v.is<JsonNumber>()) return v.as<JsonNumber>().text;
  if (v.is<double>()) return fmt::format("{}", v.as<double>());
  if (v.is<bool>()) return v.as<bool>() ? "1" : "0";
  return "";
}

#ifdef _WIN32
// Trimmed output of a PowerShell command; an error when it did not exit 0.
Expected<std::string> PowerShell(platform::Env& env, const std::string& command,
                                 const Timings& timings) {
  auto out = env.Output(
      {"powershell", "-Command", command},
      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings.program_timeout)});
  if (!out) return Fail(out.error());
  return std::string(Trim(*out));
}
#endif

}  // namespace

// ---- pure helpers ----------------------------------------------------------------

OdbcOptions ClientOptions(platform::Env& env, const Timings& timings,
                          std::chrono::seconds query_timeout, CancelGroup* group) {
  // An unset driver variable becomes an empty name, which selects the default driver. The query
  // timeout passes through unrounded, so 0 keeps its meaning of no limit, while the connect
  // timeout is at least one second.
  return OdbcOptions{
      .query_timeout = query_timeout,
      .connect_timeout = WholeSeconds(timings.mssql_connect_timeout),
      .driver = env.GetEnv("NW_MSSQL_ODBC_DRIVER").value_or(""),
      .group = group,
  };
}

std::string VersionFromText(std::string_view text) {
  // The lazy ".*?" matters: in "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5" it stops before
  // "15", where a greedy one would swallow the "1" and give "5.0.2000.5". The year is captured too
  // but not used by this pattern's branch.
  static const RE2 kBuild(R"(Microsoft SQL Server\s+(\d+)(?:\s+\(RTM\))?.*?(\d+\.\d+\.\d+\.\d+))");
  static const RE2 kFourPart(R"((\d+\.\d+\.\d+\.\d+))");
  static const RE2 kYear(R"(Microsoft SQL Server\s+(\d{4}))");
  std::string year, build;
  if (RE2::PartialMatch(text, kBuild, &year, &build)) return build;
  // Catches a build that does not follow the product name on the same line, since "." does not
  // match a newline in RE2 by default.
  if (RE2::PartialMatch(text, kFourPart, &build)) return build;
  if (RE2::PartialMatch(text, kYear, &year)) return year;
  return std::string(kUnknown);
}

std::string formatBytes(uint64_t bytes) {
  constexpr uint64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  uint64_t div = kUnit;
  int exp = 0;
  // Each pass moves up one unit: 1536 takes none and prints "1.5 KB", 1048576 takes one and prints
  // "1.0 MB". The limit of 5 keeps exp inside the six unit letters. The unit is chosen before
  // rounding, so 1048575 prints "1024.0 KB".
  for (uint64_t n = bytes / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string ParentDirectory(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  // A bare file name yields the current directory. With a separator, "/file" gives "/" and
  // "C:\Data\master.mdf" gives "C:\Data"; the roots are handled apart because cutting at the
  // separator would leave "" or "C:", which name something else.
  if (sep == std::string_view::npos) return ".";
  if (sep == 0) return std::string(path.substr(0, 1));
  // "C:\file" keeps its root.
  if (sep == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, sep));
}

std::optional<char> DriveLetter(std::string_view path) {
  // The length test comes first, so path[1] is never read from an empty or one-character path.
  // "/var/opt" and "\\server\share" give nullopt because their second character is not ':'.
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  const char c = path[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  return c;
}

std::optional<std::pair<uint64_t, uint64_t>> VolumeBytes(std::string_view json) {
  static const RE2 kFree(R"re("SizeRemaining"\s*:\s*(\d+))re");
  // The closing quote right after Size keeps this pattern from matching the "SizeRemaining" key.
  static const RE2 kSize(R"re("Size"\s*:\s*(\d+))re");
  uint64_t free = 0, total = 0;
  // A value that is not a number, or does not fit in 64 bits, fails the match as a missing key
  // does.
  if (!RE2::PartialMatch(json, kFree, &free) || !RE2::PartialMatch(json, kSize, &total)) {
    return std::nullopt;
  }
  return std::make_pair(free, total);
}

std::pair<std::string, int32_t> DiskFigures(uint64_t free, uint64_t total) {
  int32_t used = 0;
  // Free above total would wrap the unsigned subtraction, so it reports 0 percent, as a zero total
  // does. With free 1 and total 3 the result is 66.67, cut to 66.
  if (total > 0 && free <= total) {
    used = static_cast<int32_t>(static_cast<double>(total - free) / static_cast<double>(total) *
                                100.0);
  }
  return {formatBytes(free), used};
}

// ---- MSSQLCollector ----------------------------------------------------------------

MSSQLCollector::MSSQLCollector(const config::AgentConfig& cfg, platform::Env& env, host::Host& host,
                               const Timings& timings, CancelGroup* group)
    : cfg_(cfg), env_(env), host_(host), timings_(timings), group_(group) {}

// OpenClient gets the connector, the configured login and the ping deadline. The session is only a
// carrier: its connection is moved out before the session is destroyed, so the caller owns an open
// login and closes it by dropping it.
Expected<odbc::Connection> MSSQLCollector::GetClient(std::chrono::seconds query_timeout) {
  auto session = OpenClient(
      OdbcSessionConnector(ClientOptions(env_, timings_, query_timeout, group_)),
      ClientLogin(cfg_.MSSQL),
      std::chrono::duration_cast<std::chrono::milliseconds>(timings_.mssql_ping_deadline));
  if (!session) return Fail(session.error());
  return (*session)->TakeConnection();
}

Expected<odbc::Connection> MSSQLCollector::GetClient() {
  // The rounding keeps this overload's statements bounded even when the configured timeout is 0;
  // only the other overload can ask for no limit.
  return GetClient(WholeSeconds(timings_.mssql_probe_query_timeout));
}

std::optional<odbc::Connection> MSSQLCollector::connectLogged() {
  auto db = GetClient();
  if (!db) {
    log::Logf("Veritabanı bağlantısı kurulamadı: {}", db.error());
    return std::nullopt;
  }
  return std::move(*db);
}

Expected<std::string> MSSQLCollector::queryText(odbc::Connection& db, std::string_view sql) {
  auto row = db.QueryRow(sql);
  if (!row) return Fail(row.error());
  // Guards the index below: a row without columns is reported like a missing row.
  if (row->empty()) return Fail(Error::NotFound("no rows in result set"));
  return TextOf((*row)[0]);
}

std::string MSSQLCollector::cacheDir() { return env_.TempDir(); }

std::optional<HaState> MSSQLCollector::getHAStateFromCache() {
  return ReadHaState(env_, cacheDir());
}

void MSSQLCollector::saveHAStateToCache(const std::string& role, const std::string& group) {
  // A failed write is logged and otherwise ignored, so the caller's answer does not depend on the
  // cache.
  if (auto st = WriteHaState(env_, cacheDir(), {role, group}); !st) {
    log::Logf("HA durumu önbelleğe kaydedilemedi: {}", st.error());
    return;
  }
  log::Logf("HA durumu önbelleğe kaydedildi: {}, {}", role, group);
}

// A full login is the strongest sign and is tried first. When it fails without a named instance, a
// plain TCP connection still counts as running, so a rejected password does not show the server as
// down. A named instance has no port to dial here, because the driver resolves it.
std::string MSSQLCollector::GetMSSQLStatus() {
  if (auto db = GetClient()) return "RUNNING";
  const config::MSSQLConfig& c = cfg_.MSSQL;
  if (c.Instance.empty()) {
    const std::string host = c.Host.empty() ? "localhost" : c.Host;
    const std::string port = c.Port.empty() ? "1433" : c.Port;
    if (auto st = env_.DialTcp(host, port, timings_.mssql_dial_timeout); !st) {
      log::Logf("MSSQL at {}:{} is not accessible: {}", host, port, st.error());
      return "FAIL!";
    }
    return "RUNNING";
  }
#ifdef _WIN32
  auto run = env_.Run(
      {"sc", "query", "MSSQL$" + c.Instance},
      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.program_timeout)});
  return run && run->ok() ? "RUNNING" : "UNKNOWN";
#else
  // A named instance's service is known only to the Windows service manager.
  return "UNKNOWN";
#endif
}

std::pair<std::string, std::string> MSSQLCollector::GetMSSQLVersion() {
  const std::pair<std::string, std::string> unknown{kUnknown, kUnknown};
  auto db = connectLogged();
  if (!db) return unknown;
  auto row = db->QueryRow(sql::kVersionEdition);
  // Both columns are indexed below, so a row with fewer than two is handled as if no row had come.
  if (!row || row->size() < 2) {
    log::Logf("Versiyon bilgisi alınamadı: {}",
              row ? Error::NotFound("no rows in result set") : row.error());
    return unknown;
  }
  return {VersionFromText(TextOf((*row)[0])), TextOf((*row)[1])};
}

std::pair<std::string, bool> MSSQLCollector::GetNodeStatus() {
  // Read before connecting, but used only when the login fails. The flag returned with a cached
  // role is true, which makes GetMSSQLInfo go on to ask for the cluster name.
  const auto cached = getHAStateFromCache();
  auto db = GetClient();
  if (!db) {
    log::Logf("Veritabanı bağlantısı kurulamadı: {}", db.error());
    if (cached) {
      log::Logf(
          "Servis kapalı ama önbellekte HA durumu mevcut: {}, önbellekteki bilgiler kullanılıyor",
          cached->role);
      return {cached->role, true};
    }
    return {"STANDALONE", false};
  }
  auto enabled = queryText(*db, sql::kHadrEnabled);
  // The statement yields 1 or 0, which TextOf turns into "1" or "0". A failed query ends here as
  // well and reads as not enabled; the cache is not consulted on this path.
  if (!enabled || *enabled != "1") {
    log::Logf("AlwaysOn özelliği etkin değil veya kontrol edilemiyor: {}",
              enabled ? "<nil>" : enabled.error().message());
    return {"STANDALONE", false};
  }
  auto role = queryText(*db, sql::kReplicaRole);
  if (!role) {
    log::Logf("Node role could not be determined: {}", role.error());
    // Overwrites the failed role with the answer to a broader question: does the server see any
    // secondary replica? This statement gives a row in either case, "SECONDARY" or "UNKNOWN", so
    // only a failing query reaches the branch below. The flag stays true there, because the check
    // above already found the feature enabled.
    role = queryText(*db, sql::kAnySecondary);
    if (!role) {
      log::Logf("Fallback node role query failed: {}", role.error());
      return {"UNKNOWN", true};
    }
  }
  log::Logf("Node rolü tespit edildi: {}", *role);
  return {*role, true};
}

std::string MSSQLCollector::GetHAClusterName() {
  const auto cached = getHAStateFromCache();
  auto db = GetClient();
  if (!db) {
    log::Logf("Veritabanı bağlantısı kurulamadı: {}", db.error());
    // A cache entry may hold a role without a group, and an empty name would be no better than the
    // plain failure below.
    if (cached && !cached->group.empty()) {
      log::Logf(
          "Servis kapalı ama önbellekte cluster adı mevcut: {}, önbellekteki bilgiler "
          "kullanılıyor",
          cached->group);
      return cached->group;
    }
    return "";
  }
  struct Way {
    std::string_view sql;
    const char* failure;
  };
  // Ordered from narrow to broad: the group this replica belongs to, then any group, then the
  // cluster's own name. The first query that returns a row ends the search, even when its text is
  // empty.
  static constexpr Way kWays[] = {
      {sql::kGroupOfThisReplica, "İlk metod ile AG ismi tespit edilemedi: {}"},
      {sql::kAnyGroup, "İkinci metod ile AG ismi tespit edilemedi: {}"},
      {sql::kClusterName, "Cluster name could not be determined: {}"},
  };
  std::string name;
  bool found = false;
  for (const Way& way : kWays) {
    auto got = queryText(*db, way.sql);
    if (got) {
      name = std::move(*got);
      found = true;
      break;
    }
    // The format string is picked at run time, so fmt cannot check it at compile time; each
    // failure text must hold exactly one "{}".
    log::Log(fmt::format(fmt::runtime(way.failure), got.error().message()));
  }
  if (!found) return "";
  // Closed early because GetNodeStatus opens a connection of its own; otherwise two logins would
  // be held at once.
  db->Close();
  log::Logf("Tespit edilen Availability Group ismi: {}", name);
  const auto [role, enabled] = GetNodeStatus();
  // The only place that refreshes the cache. The role is asked for afresh so that it is stored
  // together with the name, and nothing is written when the feature is reported as off.
  if (enabled) saveHAStateToCache(role, name);
  return name;
}

host::DiskUsage MSSQLCollector::GetDiskUsage() {
  const host::DiskUsage none{"N/A", 0};
  auto db = connectLogged();
  if (!db) return none;
  std::string dir;
  auto data = queryText(*db, sql::kDataPath);
  // An error and an empty or NULL path both lead to the fallback: the folder of the master
  // database's first file.
  if (data && !data->empty()) {
    dir = *data;
  } else {
    log::Logf("Veri dizini bilgisi alınamadı: {}", data ? "<nil>" : data.error().message());
    auto master = queryText(*db, sql::kMasterFile);
    if (!master || master->empty()) {
      log::Logf("Master database yolu alınamadı: {}", master ? "<nil>" : master.error().message());
      return none;
    }
    dir = ParentDirectory(*master);
  }
  // Ends the login before the disk lookup, which may run an external command and needs nothing
  // more from the server.
  db.reset();
#ifdef _WIN32
  const auto drive = DriveLetter(dir);
  // Only a drive-letter path can be looked up, so a network share such as "\\server\share" reports
  // "N/A".
  if (!drive) return none;
  auto out = PowerShell(
      env_,
      fmt::format("Get-Volume -DriveLetter {} | Select-Object SizeRemaining,Size | ConvertTo-Json",
                  *drive),
      timings_);
  if (!out) {
    log::Logf("Disk kullanım bilgileri alınamadı: {}", out.error());
    return none;
  }
  const auto bytes = VolumeBytes(*out);
  if (!bytes) return none;
  auto [text, percent] = DiskFigures(bytes->first, bytes->second);
  return {text, percent};
#else
  // A drive-letter path belongs to another host's volumes.
  if (dir.find(':') != std::string::npos) return none;
  // The path was named by the server but is measured on this host.
  return host_.DiskUsageOf(dir);
#endif
}

std::string MSSQLCollector::GetConfigPath() {
  auto db = connectLogged();
  if (!db) return "";
  auto path = queryText(*db, sql::kErrorLog);
  // The setting names a file, so its directory is returned: "/var/opt/mssql/log/errorlog" gives
  // "/var/opt/mssql/log".
  if (path && !path->empty()) return ParentDirectory(*path);
  log::Logf("Error log path could not be determined: {}", path ? "<nil>" : path.error().message());
#ifdef _WIN32
  db.reset();
  // A named instance carries the "MSSQL$" prefix, as its service name does; the default one is
  // plain "MSSQL".
  const std::string key = cfg_.MSSQL.Instance.empty() ? "MSSQL" : "MSSQL$" + cfg_.MSSQL.Instance;
  auto out = PowerShell(env_,
                        fmt::format("Get-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Microsoft "
                                    "SQL Server\\*\\{}\\Setup' -Name SQLPath",
                                    key),
                        timings_);
  static const RE2 kSqlPath(R"(SQLPath\s+:\s+([^\r\n]+))");
  std::string sql_path;
  if (out && RE2::PartialMatch(*out, kSqlPath, &sql_path)) {
    // The capture runs to the end of the line and can include padding, which is trimmed before the
    // suffix is added: "D:\SQL  " gives "D:\SQL\MSSQL".
    return std::string(TrimEnd(sql_path)) + "\\MSSQL";
  }
#endif
  return "";
}

std::string MSSQLCollector::getLocalIP() {
#ifdef _WIN32
  for (const char* command :
       {"(Get-NetIPAddress -AddressFamily IPv4 -InterfaceAlias Ethernet).IPAddress",
        "(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.AddressState -eq 'Preferred' "
        "-and $_.PrefixOrigin -ne 'WellKnown' })[0].IPAddress"}) {
    // The commands go from narrow to broad, and the first to exit with 0 decides; the host lookup
    // below runs only when both fail.
    if (auto out = PowerShell(env_, command, timings_)) return *out;
  }
#endif
  std::string ip = host::GetLocalIP(env_);
  return ip.empty() ? std::string(kUnknown) : ip;
}

wire::MSSQLInfo MSSQLCollector::GetMSSQLInfo() {
  const config::MSSQLConfig& c = cfg_.MSSQL;
  wire::MSSQLInfo info;
  info.set_hostname(env_.HostName().value_or(""));
  info.set_ip(getLocalIP());
  const host::DiskUsage disk = GetDiskUsage();
  info.set_free_disk(disk.free_disk);
  info.set_fd_percent(disk.fd_percent);
  auto [version, edition] = GetMSSQLVersion();
  // Plain copies, since the cached state may replace both below.
  auto [role, ha] = GetNodeStatus();
  std::string cluster;
  // With the flag set, this call also renews the cache when the server gives a name. Otherwise a
  // cached group replaces name, role and flag together, so the report never pairs a cached cluster
  // name with the "STANDALONE" role.
  if (ha) {
    cluster = GetHAClusterName();
  } else if (auto cached = getHAStateFromCache(); cached && !cached->group.empty()) {
    cluster = cached->group;
    role = cached->role;
    ha = true;
    log::Logf("Servis kapalı, önbellekteki cluster adı kullanılıyor: {}", cluster);
  }
  info.set_total_vcpu(host_.TotalvCpu());
  info.set_total_memory(host_.TotalMemory());
  info.set_config_path(GetConfigPath());
  // Logs in once more rather than reusing an earlier result, so the status can differ from what
  // the probes above saw if the server stopped or started in between.
  info.set_status(GetMSSQLStatus());
  info.set_cluster_name(cluster);
  info.set_node_status(role);
  info.set_version(version);
  info.set_location(c.Location);
  info.set_instance(c.Instance);
  // Sent as configured, so it stays empty when no port is set, although GetMSSQLStatus then dials
  // 1433.
  info.set_port(c.Port);
  info.set_database(c.Database);
  info.set_is_ha_enabled(ha);
  // The same role fills both this field and the node status.
  info.set_ha_role(role);
  info.set_edition(edition);
  log::Logf("MSSQL bilgileri toplandı: ClusterName={}, NodeStatus={}, Version={}, HAEnabled={}",
            cluster, role, version, ha);
  return info;
}

}  // namespace nodewarden::engine::mssql
