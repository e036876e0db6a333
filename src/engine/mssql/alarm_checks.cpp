/*
 * Watches a SQL Server for outages, role changes, blocking, CPU load, slow requests and deadlocks,
 * and turns what it finds into alarm events. A typical check opens a short-lived connection,
 * copies the rows it needs into local values, closes the connection and then compares them with
 * the cached alarm record to choose between a triggered event, a resolved one and silence. Those
 * cached records are the memory between runs, so their status, value, age and even message text
 * steer the next decision. The service check also caches the availability group role while the
 * server answers, for use in the message of a later outage.
 */
#include "engine/mssql/alarm_checks.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "alarm/host_checks.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/mssql/ha_state_file.hpp"
#include "engine/mssql/row_reader.hpp"

namespace nodewarden::engine::mssql {

using alarm::CheckContext;
using alarm::kCritical;
using alarm::kInfo;
using alarm::kRepeatWindow;
using alarm::kResolved;
using alarm::kTriggered;
using alarm::kWarning;

namespace {

// The statement a request is executing, cut out of its batch text.
constexpr const char* kStatementExpr =
    "SUBSTRING(t.text, (r.statement_start_offset/2) + 1,\n"
    "            ((CASE r.statement_end_offset WHEN -1 THEN DATALENGTH(t.text) "
    "ELSE r.statement_end_offset END - r.statement_start_offset)/2) + 1)";

// Compared with a part of the server's error text, to tell a server without the availability group
// views from a query that failed for another reason. It has to stay word for word as the server
// writes it.
constexpr const char* kNoAgFeature = "Invalid object name 'sys.availability_groups'";

// Logged after the last check of a cycle.
class CycleDoneLine final : public alarm::Check {
 public:
  void Run(CheckContext&) override { log::Log("MSSQL alarm kontrolleri yapılıyor..."); }
};

// A connection held for one check; the monitor's stop cancels its calls.
struct CheckConnection {
  // Members are destroyed in reverse order of declaration, so the session must stay declared
  // first: the scope's callback holds a raw pointer to it, and with the two swapped an interrupt
  // could reach a session that is already freed.
  std::unique_ptr<SqlSession> session;
  std::unique_ptr<alarm::InterruptScope> scope;  // released before the session
  SqlSession* operator->() const { return session.get(); }
  explicit operator bool() const { return session != nullptr; }
};

// Opens a connection with the monitor's login; the open failure is logged
// with `open_failure`, a failed ping with the shared line.
CheckConnection Connect(const CheckDeps& deps, CheckContext& ctx, std::string_view open_failure) {
  auto session = deps.connect(MonitorLogin(deps.cfg.MSSQL));
  if (!session) {
    // The format text arrives as an argument, so fmt cannot check it at compile time. Each caller
    // has to pass text with one {} for the error.
    log::Logf(fmt::runtime(open_failure), session.error());
    return {};
  }
  CheckConnection c;
  c.session = std::move(*session);
  // The callback keeps the raw pointer and not a reference to c, because c is moved out to the
  // caller while the session object itself stays at the same address.
  c.scope = std::make_unique<alarm::InterruptScope>(ctx, [s = c.session.get()] { s->Cancel(); });
  // An inactive scope ends the check before the first call to the server, without a log line. The
  // caller sees an empty connection, the same result as for a failed open.
  if (!c.scope->active()) return {};
  if (auto st = c->Ping(std::nullopt); !st) {
    log::Logf("[ERROR] MSSQL sunucusuna bağlantı kurulamadı: {}", st.error());
    return {};
  }
  return c;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The statement expression is used twice and relies on the aliases r and t: inside BlockingTree
// they belong to the blocked session, in the outer query to the blocker. The outer joins keep a
// blocker that has no running request, such as an idle session with an open transaction; its
// database and statement are then NULL. The filter on blocking_session_id drops NULL and negative
// ids, which name no session. BlockingCheck reads the columns by position, so their order must
// change in both places together.
std::string BlockingSQL(int64_t threshold_ms) {
  return fmt::format(
      "\n    WITH BlockingTree AS (\n"
      "        SELECT\n"
      "            w.session_id AS blocked_session_id,\n"
      "            w.wait_duration_ms,\n"
      "            w.blocking_session_id,\n"
      "            w.resource_description,\n"
      "            s.login_name AS blocked_login,\n"
      "            s.host_name AS blocked_host,\n"
      "            s.program_name AS blocked_program,\n"
      "            DB_NAME(r.database_id) AS database_name,\n"
      "            {0} AS blocked_statement,\n"
      "            s.last_request_start_time\n"
      "        FROM sys.dm_os_waiting_tasks w\n"
      "        INNER JOIN sys.dm_exec_sessions s ON w.session_id = s.session_id\n"
      "        LEFT JOIN sys.dm_exec_requests r ON s.session_id = r.session_id\n"
      "        OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t\n"
      "        WHERE w.blocking_session_id > 0\n"
      "        AND w.wait_duration_ms >= {1} -- Threshold değeri ile filtreleme\n"
      "    )\n"
      "    SELECT\n"
      "        b.blocked_session_id,\n"
      "        b.wait_duration_ms,\n"
      "        b.blocking_session_id,\n"
      "        b.resource_description,\n"
      "        b.blocked_login,\n"
      "        b.blocked_host,\n"
      "        b.blocked_program,\n"
      "        b.database_name AS blocked_db,\n"
      "        b.blocked_statement,\n"
      "        DATEDIFF(second, b.last_request_start_time, GETDATE()) AS blocked_request_seconds,\n"
      "        s.login_name AS blocking_login,\n"
      "        s.host_name AS blocking_host,\n"
      "        s.program_name AS blocking_program,\n"
      "        DB_NAME(r.database_id) AS blocking_db,\n"
      "        {0} AS blocking_statement\n"
      "    FROM BlockingTree b\n"
      "    LEFT JOIN sys.dm_exec_sessions s ON b.blocking_session_id = s.session_id\n"
      "    LEFT JOIN sys.dm_exec_requests r ON s.session_id = r.session_id\n"
      "    OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t\n"
      "    ORDER BY b.wait_duration_ms DESC\n",
      kStatementExpr, threshold_ms);
}

// The statement offsets count bytes of two-byte characters, so they are halved, and an end of -1
// means the end of the batch. A start of 20 and an end of 58 become SUBSTRING(t.text, 11, 20). The
// time filter is strict, so a request at exactly the threshold is not returned, while BlockingSQL
// does include an equal wait. The query leaves out its own session, system processes, and backups
// and restores, which are expected to run long. SlowRequestCheck reads the columns by position.
std::string SlowRequestSQL(int64_t threshold_ms) {
  return fmt::format(
      "\n    SELECT\n"
      "        r.session_id,\n"
      "        s.login_name,\n"
      "        DB_NAME(r.database_id) AS database_name,\n"
      "        DATEDIFF(millisecond, r.start_time, GETDATE()) AS execution_time_ms,\n"
      "        r.command,\n"
      "        r.status,\n"
      "        r.wait_type,\n"
      "        r.wait_time,\n"
      "        r.last_wait_type,\n"
      "        s.host_name,\n"
      "        s.program_name,\n"
      "        {0} AS current_statement,\n"
      "        t.text AS batch_text,\n"
      "        r.cpu_time,\n"
      "        r.total_elapsed_time,\n"
      "        r.reads,\n"
      "        r.writes,\n"
      "        r.logical_reads\n"
      "    FROM sys.dm_exec_requests r\n"
      "    INNER JOIN sys.dm_exec_sessions s ON r.session_id = s.session_id\n"
      "    OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t\n"
      "    WHERE r.session_id <> @@SPID\n"
      "    AND DATEDIFF(millisecond, r.start_time, GETDATE()) > {1}\n"
      "    AND s.is_user_process = 1\n"
      "    AND r.command NOT IN ('BACKUP DATABASE', 'BACKUP LOG', 'RESTORE DATABASE', 'RESTORE "
      "LOG')\n"
      "    AND r.command NOT LIKE '%BACKUP%'\n"
      "    AND r.command NOT LIKE '%RESTORE%'\n"
      "    ORDER BY execution_time_ms DESC\n",
      kStatementExpr, threshold_ms);
}

// The timestamp of a ring buffer record is in milliseconds on the ms_ticks clock, so the
// difference to the current ms_ticks is the record's age: with ms_ticks at 500000, a timestamp of
// 440000 gives an event time 60 seconds ago. The inner query limits the conversion to XML to the
// 15 newest records, and the outer one takes the highest record id of these. CpuUsageCheck uses
// the second column.
const char* const kRingBufferProcessSQL =
    "\n    SELECT TOP 1\n"
    "        record.value('(./Record/@id)[1]', 'int') AS record_id,\n"
    "        record.value('(./Record/SchedulerMonitorEvent/SystemHealth/ProcessUtilization)[1]', "
    "'int') AS cpu_utilization,\n"
    "        record.value('(./Record/SchedulerMonitorEvent/SystemHealth/SystemIdle)[1]', 'int') "
    "AS system_idle,\n"
    "        DATEADD(ms, -1 * ((SELECT ms_ticks FROM sys.dm_os_sys_info) - [timestamp]), "
    "GETDATE()) AS event_time\n"
    "    FROM (\n"
    "        SELECT TOP 15 CAST(record AS xml) AS record, [timestamp]\n"
    "        FROM sys.dm_os_ring_buffers\n"
    "        WHERE ring_buffer_type = 'RING_BUFFER_SCHEDULER_MONITOR'\n"
    "        AND record LIKE '%<SystemHealth>%'\n"
    "        ORDER BY timestamp DESC\n"
    "    ) AS rb\n"
    "    ORDER BY record_id DESC\n";

// Derives the load from the idle share, so an idle value of 70 gives 30. That includes the load of
// all other processes on the machine, unlike the process share in the query above.
const char* const kRingBufferMachineSQL =
    "\n    SELECT 100 - SystemIdle AS SqlCpuUtilization\n"
    "    FROM (\n"
    "        SELECT record.value('(./Record/SchedulerMonitorEvent/SystemHealth/SystemIdle)[1]', "
    "'int') AS SystemIdle\n"
    "        FROM (\n"
    "            SELECT TOP(1) CONVERT(xml, record) AS record\n"
    "            FROM sys.dm_os_ring_buffers\n"
    "            WHERE ring_buffer_type = N'RING_BUFFER_SCHEDULER_MONITOR'\n"
    "            AND record LIKE '%<SystemHealth>%'\n"
    "            ORDER BY timestamp DESC\n"
    "        ) AS rb\n"
    "    ) AS health\n";

// A request that started within the current second has a DATEDIFF of 0; the CASE divides by 1
// then, as a division by zero would fail the whole query.
const char* const kActiveRequestsCpuSQL =
    "\n    SELECT AVG(cpu_percent) AS avg_cpu\n"
    "    FROM (\n"
    "        SELECT CONVERT(decimal(5,2), r.cpu_time * 1.0 / \n"
    "            CASE DATEDIFF(SECOND, r.start_time, GETDATE())\n"
    "                WHEN 0 THEN 1\n"
    "                ELSE DATEDIFF(SECOND, r.start_time, GETDATE())\n"
    "            END) AS cpu_percent\n"
    "        FROM sys.dm_exec_requests r\n"
    "        JOIN sys.dm_exec_sessions s ON r.session_id = s.session_id\n"
    "        WHERE s.is_user_process = 1\n"
    "    ) AS requests\n";

// The event times are in UTC, so the current distance between UTC and local time is added in
// minutes: at UTC+3 that is 180, and 09:00 becomes 12:00. The same shifted value is used for the
// one-hour limit, which is measured against the local GETDATE(), and for the time shown in the
// alarm. The newest deadlocks come first, which decides the ones DeadlockCheck prints in full. The
// wildcard takes in the rolled-over session files too.
const char* const kDeadlockSQL =
    "\n    SELECT\n"
    "        CAST(event_data AS XML) AS DeadlockGraph,\n"
    "        DATEADD(mi, DATEDIFF(mi, GETUTCDATE(), CURRENT_TIMESTAMP), CAST(timestamp_utc AS "
    "datetime)) AS LocalTimeStamp\n"
    "    FROM sys.fn_xe_file_target_read_file('system_health*.xel', NULL, NULL, NULL)\n"
    "    WHERE object_name = 'xml_deadlock_report'\n"
    "    AND DATEADD(mi, DATEDIFF(mi, GETUTCDATE(), CURRENT_TIMESTAMP), CAST(timestamp_utc AS "
    "datetime)) > DATEADD(HOUR, -1, GETDATE())\n"
    "    ORDER BY timestamp_utc DESC\n";

const char* const kVersionSQL = "SELECT @@VERSION";
// SQL Server creates tempdb anew at each start, so its creation date is the time of the last
// start.
const char* const kUptimeSQL =
    "SELECT DATEDIFF(MINUTE, create_date, GETDATE()) FROM sys.databases WHERE name = 'tempdb'";

// Restricted to the replica of this server and to one group, since the cache and the state file
// hold a single role and group. The service check reads the group from the first column and the
// role from the second.
const char* const kAgRoleSQL =
    "\n    SELECT TOP 1\n"
    "        ag.name AS ag_name,\n"
    "        hars.role_desc\n"
    "    FROM sys.availability_groups AS ag\n"
    "    JOIN sys.availability_replicas AS ar ON ag.group_id = ar.group_id\n"
    "    JOIN sys.dm_hadr_availability_replica_states AS hars ON ar.replica_id = hars.replica_id\n"
    "    WHERE\n"
    "        ar.replica_server_name = @@SERVERNAME\n";

// FailoverCheck reads these columns by position, so a column put in the middle would shift the
// role and the three health values it relies on.
const char* const kReplicaStateSQL =
    "\n    SELECT\n"
    "        ag.name AS ag_name,\n"
    "        ar.replica_server_name,\n"
    "        hars.role_desc, \n"
    "        hars.operational_state_desc,\n"
    "        hars.connected_state_desc,\n"
    "        hars.synchronization_health_desc,\n"
    "        hars.recovery_health_desc\n"
    "    FROM sys.availability_groups AS ag\n"
    "    JOIN sys.availability_replicas AS ar \n"
    "        ON ag.group_id = ar.group_id\n"
    "    JOIN sys.dm_hadr_availability_replica_states AS hars \n"
    "        ON ar.replica_id = hars.replica_id\n"
    "    WHERE\n"
    "        ar.replica_server_name = @@SERVERNAME\n";

const char* const kProcessorCounterScript =
    "Get-WmiObject Win32_PerfFormattedData_PerfOS_Processor | Select-Object -ExpandProperty "
    "PercentProcessorTime";

// The returned list keeps the order of the pushes, and CycleDoneLine belongs at its end because
// its log line is meant to follow the other checks. The host is moved into the disk check, so the
// pointer is empty after the first push and cannot be handed to a further check.
alarm::Checks SqlServerAlarmChecks(const CheckDeps& deps, std::shared_ptr<host::Host> host) {
  alarm::Checks checks;
  checks.push_back(std::make_unique<alarm::DiskCheck>(std::move(host)));
  checks.push_back(std::make_unique<ServiceStatusCheck>(deps));
  checks.push_back(std::make_unique<FailoverCheck>(deps));
  checks.push_back(std::make_unique<BlockingCheck>(deps));
  checks.push_back(std::make_unique<CpuUsageCheck>(deps));
  checks.push_back(std::make_unique<SlowRequestCheck>(deps));
  checks.push_back(std::make_unique<DeadlockCheck>(deps));
  checks.push_back(std::make_unique<CycleDoneLine>());
  return checks;
}

// The file goes to the temp directory that env names. A write error is returned, not logged here;
// the service check logs it and goes on.
Status SaveHAStateToDisk(platform::Env& env, const std::string& role, const std::string& group) {
  return WriteHaState(env, env.TempDir(), HaState{role, group});
}

// ---- Service state ----

namespace {

// Decides on the service state against the cache and sends at most one event.
void SendServiceAlarm(CheckContext& ctx, bool running, const std::string& message) {
  // Both records are read before anything is sent or stored, so the decision rests on the state as
  // it was before this run.
  const auto record = ctx.LookupAlarm(kServiceAlarm);
  const auto ha_state = ctx.LookupAlarm(kHaStateRecord);
  if (record) {
    auto age = ctx.RecordAge(*record);
    // Inside the window an outcome equal to the recorded one stays silent, while the opposite
    // outcome passes through. Once the window is over, a server that is still down is reported
    // again. A record whose age cannot be told counts as old, so it does not hold back an alarm.
    if (age && *age < kServiceRepeatWindow) {
      if (running && record->status() == kResolved) return;
      if (!running && record->status() == kTriggered) return;
    }
  }
  // A running server causes a send only when the last record is triggered. With no record yet, a
  // baseline is stored without sending, so the first successful run after an empty cache is quiet.
  // With any other record, such as initial or resolved, nothing happens.
  if (running) {
    if (record && record->status() == kTriggered) {
      ctx.SendAndRecord(ctx.NewEvent(kServiceAlarm, kResolved, "RUNNING", message, kInfo),
                        "MSSQL servis çözüldü mesajı gönderildi (ID: {})",
                        "MSSQL servis çözüldü mesajı gönderilemedi: {}");
    } else if (!record) {
      ctx.StoreAlarm(kServiceAlarm,
                     ctx.NewEvent(kServiceAlarm, "initial", "RUNNING", message, kInfo));
      log::Log("MSSQL servis durumu kaydedildi");
    }
    return;
  }
  std::string value = "FAIL!_STANDALONE";
  std::string suffix;
  // A server that is down cannot be asked for its role, so the role cached by an earlier
  // successful run is used. With PRIMARY in the cache the value becomes FAIL!_ALWAYSON and the
  // message ends in "(Last known AlwaysOn state: PRIMARY)"; without a cached role it is
  // FAIL!_STANDALONE and no suffix.
  if (ha_state) {
    log::Logf("[INFO] MSSQL servis kapalıyken son bilinen AlwaysOn durumu kullanılıyor: {}",
              ha_state->metric_value());
    value = "FAIL!_ALWAYSON";
    suffix = fmt::format(" (Last known AlwaysOn state: {})", ha_state->metric_value());
  }
  ctx.SendAndRecord(
      ctx.NewEvent(kServiceAlarm, kTriggered, value,
                   fmt::format("SQL Server service is having issues: {}{}", message, suffix),
                   kCritical),
      "MSSQL servis alarmı gönderildi (ID: {})", "MSSQL servis alarmı gönderilemedi: {}");
}

}  // namespace

// Opens its session itself and does not use Connect, because a failed open or ping is the very
// finding to report here and not just a log line. Connection, ping and version query each decide
// whether the service is up. Uptime and group role are extras: failing to read them only leaves
// the message poorer.
void ServiceStatusCheck::Run(CheckContext& ctx) {
  std::string running_text;
  {
    auto session = deps_.connect(MonitorLogin(deps_.cfg.MSSQL));
    if (!session) return SendServiceAlarm(ctx, false, session.error().message());
    // Declared after the session so that it is destroyed first, on the early returns as well; its
    // callback points into the session.
    alarm::InterruptScope scope(ctx, [s = session->get()] { s->Cancel(); });
    // Returning without an event keeps an interrupted run from being reported as a service outage.
    if (!scope.active()) return;
    SqlSession& db = **session;
    // This ping has a deadline of its own, where Connect passes none, so the time the verdict can
    // take is set here.
    if (auto st = db.Ping(std::chrono::milliseconds(kServicePingDeadline)); !st) {
      return SendServiceAlarm(ctx, false, st.error().message());
    }
    auto version = SingleText(db, kVersionSQL);
    if (!version) return SendServiceAlarm(ctx, false, version.error().message());

    // Stays 0 when the uptime query fails, so the message then says 0 minutes and the service
    // still counts as running.
    int64_t uptime = 0;
    auto read_uptime = SingleInt(db, kUptimeSQL);
    if (read_uptime) {
      uptime = *read_uptime;
    } else {
      log::Logf("[WARN] MSSQL uptime alınamadı: {}", read_uptime.error());
    }

    std::string ag_part;
    auto ag_row = SingleRow(db, kAgRoleSQL);
    std::optional<std::pair<std::string, std::string>> ag;  // group, role
    if (ag_row) {
      RowReader r(*ag_row);
      std::string group = r.Text(0);
      std::string role = r.Text(1);
      // A row that cannot be read leaves ag unset, so the role cached by an earlier run is not
      // overwritten with partial text.
      if (!r.error()) ag.emplace(std::move(group), std::move(role));
    } else if (Contains(ag_row.error().message(), kNoAgFeature)) {
      log::Log("[DEBUG] MSSQL sunucusunda AlwaysOn yapılandırması bulunmuyor");
    }
    if (ag) {
      const auto& [group, role] = *ag;
      // Stored on each run that reads a role, since SendServiceAlarm needs it at a time when the
      // server no longer answers. The copy on disk is separate: if writing it fails, the cached
      // record and the running message are still complete.
      ctx.StoreAlarm(kHaStateRecord,
                     ctx.NewEvent(kHaStateRecord, "info", role,
                                  fmt::format("SQL Server AlwaysOn state cache: Role={}, Group={}",
                                              role, group),
                                  kInfo));
      log::Logf("[DEBUG] MSSQL AlwaysOn durumu önbelleğe alındı: Role={}, Group={}", role, group);
      if (auto st = SaveHAStateToDisk(deps_.env, role, group); st) {
        log::Logf("[DEBUG] HA durumu dosyaya kaydedildi: {}, {}", role, group);
      } else {
        log::Logf("[ERROR] HA durumu dosyaya kaydedilemedi: {}", st.error());
      }
      ag_part = fmt::format(", AlwaysOn: {} in {}", role, group);
    }
    // @@VERSION returns several lines, and the first one is enough for the message. Without a line
    // break find returns npos, and substr then takes the whole text.
    const std::string first_line = version->substr(0, version->find('\n'));
    running_text = fmt::format("SQL Server is running. Version: {}, Uptime: {} minutes{}",
                               first_line, uptime, ag_part);
  }  // closed before anything is sent
  SendServiceAlarm(ctx, true, running_text);
}

// ---- Failover and replica health ----

void FailoverCheck::Run(CheckContext& ctx) {
  // Declared outside the block so that the values outlive the connection, which is closed before
  // any event is sent.
  std::string ag_name, role, operational, connected, sync_health;
  {
    auto db = Connect(deps_, ctx, "[ERROR] MSSQL failover kontrolü için bağlantı açılamadı: {}");
    if (!db) return;
    auto batch = db->Run(kReplicaStateSQL);
    if (!batch) {
      // A server without the feature is a normal case and gets an info line, while other query
      // errors are logged as errors. In both cases the alarm records stay untouched.
      if (Contains(batch.error().message(), kNoAgFeature)) {
        log::Log("[INFO] MSSQL sunucusunda AlwaysOn yapılandırması bulunmuyor");
      } else {
        log::Logf("[ERROR] MSSQL AlwaysOn durumu sorgulanamadı: {}", batch.error());
      }
      return;
    }
    // The views can exist while this server belongs to no group; there is then no role to compare,
    // so the run ends without an event.
    if (batch->empty() || batch->front().rows.empty()) {
      log::Log("[INFO] MSSQL sunucusunda aktif AlwaysOn yapılandırması bulunamadı");
      return;
    }
    RowReader r(batch->front().rows.front());
    ag_name = r.Text(0);
    (void)r.Text(1);
    role = r.Text(2);
    operational = r.Text(3);
    connected = r.Text(4);
    sync_health = r.Text(5);
    (void)r.Text(6);
    // The reader keeps its error until asked, so this one test covers all the reads above. None of
    // the values may be used before it.
    if (r.error()) {
      log::Logf("[ERROR] MSSQL AlwaysOn satırı okunamadı: {}", *r.error());
      return;
    }
  }

  const auto record = ctx.LookupAlarm(kFailoverAlarm);
  // With nothing to compare against, the current role becomes the baseline and the run ends here.
  // The health part below is therefore reached from the next run on.
  if (!record) {
    ctx.StoreAlarm(kFailoverAlarm,
                   ctx.NewEvent(kFailoverAlarm, "initial", role,
                                fmt::format("SQL Server AlwaysOn başlangıç durumu - Grup: {}, "
                                            "Rol: {}, Durum: {}",
                                            ag_name, role, operational),
                                kInfo));
    log::Logf("MSSQL AlwaysOn başlangıç durumu kaydedildi: {}", role);
    return;
  }
  // The recorded value normally holds the role. When it is another state, the role is searched for
  // in the message: a record with the value RESOLVING and the text "Previous state: PRIMARY" is
  // remembered as PRIMARY, so a return to PRIMARY does not count as a failover. If neither role is
  // found, remembered stays empty and no failover is reported.
  std::string remembered;
  if (record->metric_value() == "PRIMARY" || record->metric_value() == "SECONDARY") {
    remembered = record->metric_value();
  } else if (Contains(record->message(), "PRIMARY")) {
    remembered = "PRIMARY";
  } else if (Contains(record->message(), "SECONDARY")) {
    remembered = "SECONDARY";
  }
  // One value out of line is enough to make the group unhealthy, and so is an empty text. The
  // result steers both the end of a failover alarm and the health alarm below.
  const bool healthy =
      operational == "ONLINE" && connected == "CONNECTED" && sync_health == "HEALTHY";
  // The two branches exclude each other, so a failover is not resolved in the run that detects it.
  // That takes a later run in which the role is unchanged and the group is healthy.
  if (!remembered.empty() && remembered != role) {
    ctx.SendAndRecord(
        ctx.NewEvent(kFailoverAlarm, kTriggered, role,
                     fmt::format("SQL Server failover detected! Previous state: {}, New state: {}, "
                                 "Group: {}, Operational: {}, Connected: {}",
                                 remembered, role, ag_name, operational, connected),
                     kCritical),
        "MSSQL failover alarmı gönderildi (ID: {})", "MSSQL failover alarmı gönderilemedi: {}");
  } else if (record->status() == kTriggered && healthy) {
    ctx.SendAndRecord(
        ctx.NewEvent(kFailoverAlarm, kResolved, role,
                     fmt::format("SQL Server failover has completed. Current state: {}, Group: {}, "
                                 "All health metrics normal",
                                 role, ag_name),
                     kInfo),
        "MSSQL failover çözüldü mesajı gönderildi (ID: {})",
        "MSSQL failover çözüldü mesajı gönderilemedi: {}");
  }

  // Health has a record of its own, apart from the failover record, so one run can send an event
  // for each.
  const auto health = ctx.LookupAlarm(kAgHealthAlarm);
  if (healthy) {
    if (health && health->status() == kTriggered) {
      ctx.SendAndRecord(
          ctx.NewEvent(kAgHealthAlarm, kResolved, "HEALTHY",
                       fmt::format("SQL Server AlwaysOn health has returned to normal. Role: {}, "
                                   "Group: {}",
                                   role, ag_name),
                       kInfo),
          "MSSQL AG health çözüldü mesajı gönderildi (ID: {})",
          "MSSQL AG health çözüldü mesajı gönderilemedi: {}");
    }
    return;
  }
  // The window counts from the last health record whatever its status, so trouble that comes back
  // shortly after a resolved event waits until the window has passed. An age equal to the window
  // still counts as inside.
  if (health) {
    auto age = ctx.RecordAge(*health);
    if (age && *age <= kRepeatWindow) return;
  }
  ctx.SendAndRecord(
      ctx.NewEvent(kAgHealthAlarm, kTriggered, "WARNING",
                   fmt::format("SQL Server AlwaysOn health issues detected! Role: {}, Group: {}, "
                               "Operational: {}, Connected: {}, Sync Health: {}",
                               role, ag_name, operational, connected, sync_health),
                   kCritical),
      "MSSQL AG health alarmı gönderildi (ID: {})", "MSSQL AG health alarmı gönderilemedi: {}");
}

// ---- Blocking ----

void BlockingCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  // Missing thresholds and a threshold of 0 both switch the check off. The existing record is left
  // alone, so an alarm that was triggered earlier stays as it is.
  if (!th || th->blocking_query_threshold_ms() == 0) {
    log::Log("MSSQL Blocking query threshold değeri ayarlanmamış");
    return;
  }
  const int64_t threshold = th->blocking_query_threshold_ms();
  log::Logf("MSSQL blokaj kontrolü başlıyor. Threshold: {} ms", threshold);
  std::vector<std::string> lines;
  int64_t max_wait = 0;
  std::string affected_db;
  {
    auto db = Connect(deps_, ctx, "[ERROR] MSSQL blokaj kontrolü için bağlantı açılamadı: {}");
    if (!db) return;
    auto batch = db->Run(BlockingSQL(threshold));
    if (!batch) {
      log::Logf("[ERROR] MSSQL blokaj sorgusu çalıştırılamadı: {}", batch.error());
      return;
    }
    for (const ValueList& row : FirstRows(*batch)) {
      RowReader r(row);
      const int64_t blocked = r.Int(0);
      const int64_t wait = r.Int(1);
      const int64_t blocking = r.Int(2);
      (void)r.OptText(3);
      auto blocked_login = r.OptText(4);
      (void)r.OptText(5);
      (void)r.OptText(6);
      auto blocked_db = r.OptText(7);
      auto blocked_stmt = r.OptText(8);
      (void)r.OptInt(9);
      auto blocking_login = r.OptText(10);
      (void)r.OptText(11);
      (void)r.OptText(12);
      auto blocking_db = r.OptText(13);
      auto blocking_stmt = r.OptText(14);
      // A row that cannot be read is logged and skipped before it can change the maximum or the
      // list; the other rows still count.
      if (r.error()) {
        log::Logf("[ERROR] MSSQL blokaj satırı okunamadı: {}", *r.error());
        continue;
      }
      // The alarm names the database of the longest wait, preferring that of the blocked session
      // and falling back to that of the blocker. As the query sorts by wait, the first readable
      // row normally decides. If a longer wait has neither name, the name found before is kept.
      if (wait > max_wait) {
        max_wait = wait;
        if (blocked_db) {
          affected_db = *blocked_db;
        } else if (blocking_db) {
          affected_db = *blocking_db;
        }
      }
      // NULL and empty text both become "unknown". The cut at 200 keeps a long statement from
      // swelling the message, which holds two of them for each blocked session.
      auto statement = [](const std::optional<std::string>& s) {
        return !s || s->empty() ? std::string("unknown") : CutWithEllipsis(*s, 200);
      };
      lines.push_back(
          fmt::format("Blocked: SessionID={}, Login={}, DB={}, Wait={:.2f}s, Query={}\n"
                      "Blocker: SessionID={}, Login={}, Query={}",
                      blocked, blocked_login.value_or("unknown"), blocked_db.value_or("unknown"),
                      static_cast<double>(wait) / 1000, statement(blocked_stmt), blocking,
                      blocking_login.value_or("unknown"), statement(blocking_stmt)));
    }
  }

  const auto record = ctx.LookupAlarm(kBlockingAlarm);
  if (!lines.empty()) {
    if (record) {
      auto age = ctx.RecordAge(*record);
      // The stored message doubles as the memory of the count: the alarm is held back only if it
      // is recent and reports the same number. With 2 on record, a run that finds 3 looks for
      // "Found 3 blocking", misses it and sends at once. The words around the number keep 2 from
      // matching 12. The wording here and in the event below must change together.
      if (age && *age < kRepeatWindow &&
          Contains(record->message(), fmt::format("Found {} blocking", lines.size()))) {
        return;
      }
    }
    // The count is put into the log text right away, while the doubled braces come out as {} and
    // stay open for the ID. With 3 lines the text passed on is "(ID: {}, 3 blokaj)".
    ctx.SendAndRecord(
        ctx.NewEvent(kBlockingAlarm, kTriggered, fmt::format("{}", lines.size()),
                     fmt::format("Found {} blocking queries in SQL Server exceeding {}ms "
                                 "threshold. Max wait time: {:.2f} seconds\n{}",
                                 lines.size(), threshold, static_cast<double>(max_wait) / 1000,
                                 fmt::join(lines, "\n\n")),
                     kWarning, affected_db),
        fmt::format("MSSQL blokaj alarmı gönderildi (ID: {{}}, {} blokaj)", lines.size()),
        "MSSQL blokaj alarmı gönderilemedi: {}");
  } else if (record && record->status() == kTriggered) {
    // Sent once the list is empty and the last record is a triggered one. The repeat window plays
    // no part, so the end is reported without delay.
    ctx.SendAndRecord(ctx.NewEvent(kBlockingAlarm, kResolved, "0",
                                   "All blocking queries in SQL Server have been resolved", kInfo),
                      "MSSQL blokaj çözüldü mesajı gönderildi (ID: {})",
                      "MSSQL blokaj çözüldü mesajı gönderilemedi: {}");
  }
}

// ---- CPU ----

namespace {

// The first row of `sql`'s first result set read as one optional number.
Expected<std::optional<double>> OptNumberOf(SqlSession& db, const char* sql) {
  // There are three outcomes: an error when the query or the read fails, an empty optional when
  // the server answers without a number, and the number itself. Callers therefore test both layers
  // before using the value.
  auto row = SingleRow(db, sql);
  if (!row) return Fail(row.error());
  RowReader r(*row);
  auto v = r.OptDouble(0);
  if (r.error()) return Fail(*r.error());
  return v;
}

}  // namespace

// Tries four sources in turn and keeps the first number it gets, so each later step runs only
// while usage is unset. They do not measure the same thing: the first is the share of the SQL
// Server process, the second and the fourth look at the machine, the third at the running
// requests.
void CpuUsageCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  if (!th || th->cpu_threshold() == 0) {
    log::Log("MSSQL CPU threshold değeri ayarlanmamış");
    return;
  }
  const double threshold = th->cpu_threshold();
  std::optional<double> usage;
  {
    auto db =
        Connect(deps_, ctx, "[ERROR] MSSQL CPU kullanımı kontrolü için bağlantı açılamadı: {}");
    if (!db) return;
    // 1: the scheduler monitor's share of this process.
    {
      // Keeps this text when a row was read but its CPU column is NULL, so the warning below can
      // tell that case from a real error.
      std::string cause = "<nil>";
      auto row = SingleRow(*db.session, kRingBufferProcessSQL);
      if (row) {
        RowReader r(*row);
        (void)r.OptInt(0);
        auto cpu = r.OptInt(1);
        (void)r.OptInt(2);
        (void)r.OptTime(3);
        if (r.error()) {
          cause = r.error()->message();
        } else if (cpu) {
          usage = static_cast<double>(*cpu);
          log::Logf("[DEBUG] MSSQL sunucusu CPU kullanımı: {:.2f}% (Ring buffer)", *usage);
        }
      } else {
        cause = row.error().message();
      }
      if (!usage)
        log::Logf("[WARN] Ring buffer metodu ile MSSQL CPU kullanımı alınamadı: {}", cause);
    }
    // 2: the whole machine by the same ring buffer.
    if (!usage) {
      auto v = OptNumberOf(*db.session, kRingBufferMachineSQL);
      // The first test is for a query that worked, the second for a value that is not NULL. The
      // inner test must come second, as a failed result has no optional to look into.
      if (v && *v) {
        usage = **v;
        log::Logf("[DEBUG] MSSQL sunucusu CPU kullanımı: {:.2f}% (Performance counters)", *usage);
      } else {
        log::Logf("[WARN] Performance counters ile MSSQL CPU kullanımı alınamadı: {}",
                  v ? std::string("<nil>") : v.error().message());
      }
    }
    // 3: the user requests running now.
    if (!usage) {
      auto v = OptNumberOf(*db.session, kActiveRequestsCpuSQL);
      if (v && *v) {
        usage = **v;
        log::Logf("[DEBUG] MSSQL sunucusu CPU kullanımı: {:.2f}% (Active queries)", *usage);
      } else {
        log::Logf("[WARN] Aktif sorgular ile MSSQL CPU kullanımı alınamadı: {}",
                  v ? std::string("<nil>") : v.error().message());
      }
    }
  }
  // 4: the Windows processor counter; one number only.
  if (!usage) {
    // Runs after the block above has closed the connection, since this source does not need the
    // server. The timeout bounds how long a hanging program can hold up the check, and a
    // powershell that cannot be run just leaves usage unset.
    platform::RunOptions options;
    options.timeout = deps_.timings.program_timeout;
    auto out = deps_.env.Run({"powershell", "-Command", kProcessorCounterScript}, options);
    if (out && out->ok()) {
      std::string_view text = Trim(out->output);
      auto v = ReadDouble(Value(std::string(text)));
      // Empty output is ruled out apart from the parse result, so a program that prints nothing is
      // not taken for a reading.
      if (v && !text.empty()) {
        usage = *v;
        log::Logf("[DEBUG] Sistem CPU kullanımı (Windows): {:.2f}%", *usage);
      }
    }
  }
  // No reading means no verdict: the record stays as it is, so a standing alarm is not resolved
  // merely because the load could not be measured.
  if (!usage) {
    log::Log("[ERROR] Hiçbir yöntemle MSSQL CPU kullanımı alınamadı");
    return;
  }

  const auto record = ctx.LookupAlarm(kCpuAlarm);
  // A usage equal to the threshold counts as high. With a threshold of 80, a reading of 80.00
  // triggers and 79.99 resolves.
  const bool high = *usage >= threshold;
  const bool triggered = record && record->status() == kTriggered;
  // Only a change of state sends an event, and there is no repeat window. With a threshold of 80,
  // the readings 85, 90 and 70 give one triggered event, then nothing, then one resolved event.
  if (high && !triggered) {
    ctx.SendAndRecord(
        ctx.NewEvent(kCpuAlarm, kTriggered, fmt::format("{:.2f}", *usage),
                     fmt::format("High SQL Server CPU usage detected: {:.2f}% (threshold: {:.2f}%)",
                                 *usage, threshold),
                     kWarning),
        "MSSQL CPU usage alarmı gönderildi (ID: {})", "MSSQL CPU usage alarmı gönderilemedi: {}");
  } else if (!high && triggered) {
    ctx.SendAndRecord(
        ctx.NewEvent(
            kCpuAlarm, kResolved, fmt::format("{:.2f}", *usage),
            fmt::format("SQL Server CPU usage returned to normal: {:.2f}% (threshold: {:.2f}%)",
                        *usage, threshold),
            kInfo),
        "MSSQL CPU usage resolved mesajı gönderildi (ID: {})",
        "MSSQL CPU usage resolved mesajı gönderilemedi: {}");
  }
}

// ---- Long-running requests ----

void SlowRequestCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  if (!th || th->slow_query_threshold_ms() == 0) {
    log::Log("MSSQL Slow query threshold değeri ayarlanmamış");
    return;
  }
  const int64_t threshold = th->slow_query_threshold_ms();
  log::Logf("MSSQL yavaş sorgu kontrolü başlıyor. Threshold: {} ms", threshold);
  std::vector<std::string> blocks;
  int64_t longest = 0;
  std::string longest_db;
  {
    auto db = Connect(deps_, ctx, "[ERROR] MSSQL yavaş sorgu kontrolü için bağlantı açılamadı: {}");
    if (!db) return;
    auto batch = db->Run(SlowRequestSQL(threshold));
    if (!batch) {
      log::Logf("[ERROR] MSSQL yavaş sorgu sorgusu çalıştırılamadı: {}", batch.error());
      return;
    }
    for (const ValueList& row : FirstRows(*batch)) {
      RowReader r(row);
      const int64_t session = r.Int(0);
      auto login = r.OptText(1);
      auto database = r.OptText(2);
      const int64_t elapsed = r.Int(3);
      auto command = r.OptText(4);
      auto status = r.OptText(5);
      auto wait_type = r.OptText(6);
      (void)r.OptInt(7);
      (void)r.OptText(8);
      auto host = r.OptText(9);
      auto program = r.OptText(10);
      auto current = r.OptText(11);
      auto batch_text = r.OptText(12);
      auto cpu = r.OptInt(13);
      (void)r.OptInt(14);
      auto reads = r.OptInt(15);
      auto writes = r.OptInt(16);
      auto logical = r.OptInt(17);
      // Tested before any value is used, so an unreadable row adds no block and cannot set the
      // longest duration.
      if (r.error()) {
        log::Logf("[ERROR] MSSQL yavaş sorgu satırı okunamadı: {}", *r.error());
        continue;
      }
      // The query returns the longest request first, so normally the first readable row sets both
      // values. A longest request without a database name leaves longest_db as it was.
      if (elapsed > longest) {
        longest = elapsed;
        if (database) longest_db = *database;
      }
      // The statement being executed is the most precise text. If it is NULL or empty the whole
      // batch stands in for it, and "unknown" is left when neither is present.
      std::string query = "unknown";
      if (current && !current->empty()) {
        query = *current;
      } else if (batch_text && !batch_text->empty()) {
        query = *batch_text;
      }
      // A missing counter is printed as 0, so in the message it looks the same as a counter that
      // was read as 0.
      auto number = [](const std::optional<int64_t>& n) {
        return fmt::format("{}", n.value_or(0));
      };
      blocks.push_back(
          fmt::format("SessionID={}, Login={}, DB={}, Duration={:.2f}s, Status={}, Command={}\n"
                      "CPU={}, Reads={}, Writes={}, LogicalReads={}, WaitType={}\n"
                      "Host={}, Program={}\n"
                      "Query={}",
                      session, login.value_or("unknown"), database.value_or("unknown"),
                      static_cast<double>(elapsed) / 1000, status.value_or("unknown"),
                      command.value_or("unknown"), number(cpu), number(reads), number(writes),
                      number(logical), wait_type && !wait_type->empty() ? *wait_type : "none",
                      host.value_or(""), program.value_or(""), CutWithEllipsis(query, 500)));
    }
  }

  const auto record = ctx.LookupAlarm(kSlowQueriesAlarm);
  if (!blocks.empty()) {
    if (record) {
      auto age = ctx.RecordAge(*record);
      // Unlike the blocking check, this one does not compare counts: a record of either kind
      // within the window silences the alarm, even if more or other requests are slow now.
      if (age && *age < kRepeatWindow) {
        log::Log("MSSQL slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek");
        return;
      }
    }
    // Durations are collected in milliseconds and reported in seconds, so 12500 becomes 12.50 in
    // the value and in the message.
    const double longest_s = static_cast<double>(longest) / 1000;
    ctx.SendAndRecord(
        ctx.NewEvent(kSlowQueriesAlarm, kTriggered, fmt::format("{:.2f}", longest_s),
                     fmt::format("Found {} slow queries in SQL Server exceeding {}ms threshold. "
                                 "Max duration: {:.2f}s\n{}",
                                 blocks.size(), threshold, longest_s, fmt::join(blocks, "\n\n")),
                     kWarning, longest_db),
        fmt::format("MSSQL slow query alarmı gönderildi (ID: {{}}, {} yavaş sorgu)", blocks.size()),
        "MSSQL slow query alarmı gönderilemedi: {}");
  } else if (record && record->status() == kTriggered) {
    // A resolved event needs an empty list and a triggered record, and it is not held back by the
    // window above.
    ctx.SendAndRecord(ctx.NewEvent(kSlowQueriesAlarm, kResolved, "0",
                                   "All slow queries in SQL Server have completed", kInfo),
                      "MSSQL slow query çözüldü mesajı gönderildi (ID: {})",
                      "MSSQL slow query çözüldü mesajı gönderilemedi: {}");
  }
}

// ---- Deadlocks ----

void DeadlockCheck::Run(CheckContext& ctx) {
  struct DeadlockInfo {
    TimeValue time;
    std::string graph;
  };
  std::vector<DeadlockInfo> deadlocks;
  {
    auto db = Connect(deps_, ctx, "[ERROR] MSSQL deadlock kontrolü için bağlantı açılamadı: {}");
    if (!db) return;
    log::Log("MSSQL deadlock kontrolü başlıyor...");
    auto batch = db->Run(kDeadlockSQL);
    if (!batch) {
      log::Logf("[ERROR] MSSQL deadlock sorgusu çalıştırılamadı: {}", batch.error());
      return;
    }
    for (const ValueList& row : FirstRows(*batch)) {
      RowReader r(row);
      std::string graph = r.Text(0);
      TimeValue time = r.Time(1);
      if (r.error()) {
        log::Logf("[ERROR] Deadlock bilgisi okunamadı: {}", *r.error());
        continue;
      }
      // The text and time are copied out of the batch, as they are needed after the connection and
      // its results are gone.
      deadlocks.push_back({time, std::move(graph)});
    }
    // A result set can carry an error that came after some of its rows. It is logged, and the
    // deadlocks read up to then are still reported.
    if (!batch->empty() && batch->front().error) {
      log::Logf("[ERROR] Deadlock satırları okunurken hata: {}", *batch->front().error);
    }
  }
  // A deadlock is a past event and not a lasting state, so an empty hour is only logged and no
  // resolved event is sent.
  if (deadlocks.empty()) {
    log::Log("Son 1 saat içinde deadlock bulunmadı");
    return;
  }
  log::Logf("Son 1 saat içinde {} deadlock bulundu", deadlocks.size());
  if (const auto record = ctx.LookupAlarm(kDeadlocksAlarm)) {
    auto age = ctx.RecordAge(*record);
    // The query looks back a full hour, so the same deadlock can turn up in several runs. An
    // unchanged count within the window is taken as nothing new, while a changed count sends at
    // once. The test depends on the opening words of the message built below.
    if (age && *age < kDeadlockRepeatWindow &&
        Contains(record->message(), fmt::format("Found {} deadlocks", deadlocks.size()))) {
      return;
    }
  }
  std::vector<std::string> details;
  // At most five graphs are printed, as each is a whole XML document. With 8 deadlocks the message
  // shows #1 to #5, newest first, and a closing line that says 3 are hidden.
  for (size_t i = 0; i < deadlocks.size() && i < 5; ++i) {
    details.push_back(fmt::format("Deadlock #{} (at {}):\n{}", i + 1,
                                  WallClockText(deadlocks[i].time), deadlocks[i].graph));
  }
  if (deadlocks.size() > 5) {
    details.push_back(fmt::format("(Fazla deadlock nedeniyle diğer {} deadlock detayı gizlendi)",
                                  deadlocks.size() - 5));
  }
  // The value and the first line give the full number of deadlocks, not the number printed,
  // because the repeat test above compares that number in the next run.
  ctx.SendAndRecord(
      ctx.NewEvent(kDeadlocksAlarm, kTriggered, fmt::format("{}", deadlocks.size()),
                   fmt::format("Found {} deadlocks in SQL Server in the last hour.\n\n{}",
                               deadlocks.size(), fmt::join(details, "\n\n")),
                   kCritical),
      fmt::format("MSSQL deadlock alarmı gönderildi (ID: {{}}, {} deadlock)", deadlocks.size()),
      "MSSQL deadlock alarmı gönderilemedi: {}");
}

}  // namespace nodewarden::engine::mssql
