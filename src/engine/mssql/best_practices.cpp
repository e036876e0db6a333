/*
 * Gathers a best-practice snapshot of a SQL Server instance and turns it into one flat key/value
 * answer. Each collect step opens its own session, runs the fixed queries held in bpa_sql and
 * writes its findings under top-level keys of the shared results_ map, so a failed connection or
 * query costs only its own part. Readers fetch columns by position, which ties each SELECT list to
 * the code that reads it: reorder both together. Lists and per-database maps draw on one shared
 * size budget, so the order of the steps decides what survives on a large instance.
 * EncodeBestPracticesAnswer then takes the collected map, converts, labels and flattens it.
 */
#include "engine/mssql/best_practices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/logger.hpp"
#include "engine/mssql/row_reader.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::engine::mssql {

namespace bpa_sql {

const char* const kVersion = "SELECT @@VERSION, SERVERPROPERTY('Edition')";

// The casts turn the sql_variant columns of sys.configurations into plain types that can be read
// as integers and text. value is the configured setting and value_in_use the running one, so a
// difference between them shows a change that has not taken effect yet.
const char* const kConfigurations =
    "\n    SELECT name, CAST(value AS BIGINT) AS value, CAST(value_in_use AS BIGINT) AS "
    "value_in_use,\n"
    "        CAST(description AS NVARCHAR(4000)) AS description\n"
    "    FROM sys.configurations\n"
    "    WHERE name IN ('max degree of parallelism', 'cost threshold for parallelism',\n"
    "        'max server memory (MB)', 'min server memory (MB)', 'max worker threads',\n"
    "        'optimize for ad hoc workloads')\n";

// size counts 8 KB pages, so size * 8 / 1024 gives whole megabytes, rounded down: 1000 pages are
// 8000 KB, reported as 7 MB. growth is a percentage or a page count depending on
// is_percent_growth, so the two fields must travel together.
const char* const kTempDbFiles =
    "\n    SELECT name, physical_name, size * 8 / 1024 AS size_mb, growth, is_percent_growth, "
    "max_size\n"
    "    FROM sys.master_files\n"
    "    WHERE database_id = DB_ID('tempdb')\n";

// Counts the schedulers that can take user work; the tempdb file recommendation is derived from
// this number.
const char* const kOnlineSchedulers =
    "SELECT COUNT(*) FROM sys.dm_os_schedulers WHERE status = 'VISIBLE ONLINE'";

// Ids 1 to 4 are master, tempdb, model and msdb, so this lists the databases above the system
// ones.
const char* const kDatabases =
    "\n    SELECT name, state_desc, recovery_model_desc, compatibility_level, collation_name,\n"
    "        create_date, is_auto_shrink_on, is_auto_create_stats_on, is_auto_update_stats_on,\n"
    "        is_read_only, is_published, is_subscribed\n"
    "    FROM sys.databases\n"
    "    WHERE database_id > 4\n";

const char* const kDbccCheck =
    "\n    SELECT DB_NAME(database_id) AS database_name,\n"
    "        MAX(last_clean_page_date) AS last_dbcc_checkdb_date,\n"
    "        DATEDIFF(DAY, MAX(last_clean_page_date), GETDATE()) AS days_since_last_check\n"
    "    FROM sys.dm_db_index_usage_stats\n"
    "    WHERE database_id > 4\n"
    "    GROUP BY database_id\n";

// Uses the same page-to-megabyte arithmetic as the tempdb query. The ordering also fixes the order
// inside each database's list, because the reader appends rows as they come: LOG files sort ahead
// of ROWS files.
const char* const kDatabaseFiles =
    "\n    SELECT DB_NAME(database_id) AS database_name, name, physical_name, type_desc,\n"
    "        size * 8 / 1024 AS size_mb, growth, is_percent_growth, max_size\n"
    "    FROM sys.master_files\n"
    "    WHERE database_id > 4\n"
    "    ORDER BY database_id, type_desc\n";

// Worker and elapsed times are in microseconds, hence the division by 1000.0. The per-execution
// average is an integer division first: 12345 over 10 runs becomes 1234, then 1.234 ms. Statement
// offsets are byte positions in two-byte text, so they are halved and shifted to SUBSTRING's base
// of 1: start 20 and end 58 give 20 characters from position 11. An end of -1 means the rest of
// the batch. Requiring more than five executions keeps one-off statements out of the ranking.
const char* const kTopCpuQueries =
    "\n    SELECT TOP 10\n"
    "        qs.total_worker_time / qs.execution_count / 1000.0 AS avg_cpu_time_ms,\n"
    "        qs.total_worker_time / 1000.0 AS total_cpu_time_ms,\n"
    "        qs.execution_count,\n"
    "        qs.total_elapsed_time / qs.execution_count / 1000.0 AS avg_elapsed_time_ms,\n"
    "        qs.max_elapsed_time / 1000.0 AS max_elapsed_time_ms,\n"
    "        qs.total_logical_reads * 1.0 / qs.execution_count AS avg_logical_reads,\n"
    "        qs.max_logical_reads * 1.0 AS max_logical_reads,\n"
    "        qs.total_physical_reads * 1.0 / qs.execution_count AS avg_physical_reads,\n"
    "        ISNULL(DB_NAME(st.dbid), 'unknown') AS database_name,\n"
    "        ISNULL(SUBSTRING(st.text, (qs.statement_start_offset/2) + 1,\n"
    "            ((CASE qs.statement_end_offset WHEN -1 THEN DATALENGTH(st.text)\n"
    "              ELSE qs.statement_end_offset END - qs.statement_start_offset)/2) + 1), "
    "'unknown') AS query_text\n"
    "    FROM sys.dm_exec_query_stats qs\n"
    "    CROSS APPLY sys.dm_exec_sql_text(qs.sql_handle) st\n"
    "    WHERE qs.execution_count > 5\n"
    "    ORDER BY qs.total_worker_time / qs.execution_count DESC\n";

// The ranking weighs cost, expected gain and use: cost 2.5, impact 80 and 10 seeks give 2000. The
// statement is only assembled as text to report. A comma joins the two key column lists only when
// both exist. Adding a NULL included_columns makes the whole INCLUDE part NULL, which the outer
// ISNULL turns into nothing.
const char* const kMissingIndexes =
    "\n    SELECT TOP 25\n"
    "        ISNULL(DB_NAME(mid.database_id), 'unknown') AS database_name,\n"
    "        ISNULL(OBJECT_NAME(mid.object_id, mid.database_id), 'unknown') AS object_name,\n"
    "        migs.avg_total_user_cost * migs.avg_user_impact * (migs.user_seeks + "
    "migs.user_scans) AS improvement_measure,\n"
    "        'CREATE INDEX missing_index_' + CONVERT(VARCHAR, mig.index_handle) + ' ON ' +\n"
    "            ISNULL(mid.statement, '') + ' (' + ISNULL(mid.equality_columns, '') +\n"
    "            CASE WHEN mid.equality_columns IS NOT NULL AND mid.inequality_columns IS NOT "
    "NULL THEN ',' ELSE '' END +\n"
    "            ISNULL(mid.inequality_columns, '') + ')' +\n"
    "            ISNULL(' INCLUDE (' + mid.included_columns + ')', '') AS "
    "create_index_statement,\n"
    "        migs.user_seeks, migs.user_scans, migs.avg_total_user_cost, migs.avg_user_impact\n"
    "    FROM sys.dm_db_missing_index_groups mig\n"
    "    INNER JOIN sys.dm_db_missing_index_group_stats migs ON migs.group_handle = "
    "mig.index_group_handle\n"
    "    INNER JOIN sys.dm_db_missing_index_details mid ON mig.index_handle = mid.index_handle\n"
    "    ORDER BY improvement_measure DESC\n";

// The name filters drop idle and background waits before TOP 10 is applied, so they cannot crowd
// out the rest. Signal time is the part spent waiting for CPU after the resource was ready: 500 ms
// in total with 120 ms signal leaves 380 ms of resource wait.
const char* const kWaitStats =
    "\n    SELECT TOP 10 wait_type, wait_time_ms, waiting_tasks_count, signal_wait_time_ms,\n"
    "        wait_time_ms - signal_wait_time_ms AS resource_wait_time_ms\n"
    "    FROM sys.dm_os_wait_stats\n"
    "    WHERE wait_type NOT LIKE '%SLEEP%'\n"
    "    AND wait_type NOT LIKE 'XE%'\n"
    "    AND wait_type NOT LIKE 'BROKER%'\n"
    "    ORDER BY wait_time_ms DESC\n";

// Yields one row per replica and database, so a replica with three databases appears three times.
// The left joins keep a replica whose state is not visible from this node, with empty text and
// zeros in place of NULL. The second join to the replica states picks the group's primary, so
// ag_sync_health on each row is the value seen there and not the replica's own.
const char* const kAvailabilityGroups =
    "\n    SELECT\n"
    "        ag.name AS ag_name,\n"
    "        ar.replica_server_name,\n"
    "        ISNULL(ars.role_desc, '') AS role,\n"
    "        ISNULL(ars.operational_state_desc, '') AS operational_state,\n"
    "        ISNULL(ars.connected_state_desc, '') AS connected_state,\n"
    "        ISNULL(pri.synchronization_health_desc, '') AS ag_sync_health,\n"
    "        ISNULL(drs.database_name, '') AS database_name,\n"
    "        ISNULL(drs.synchronization_state_desc, '') AS sync_state,\n"
    "        ISNULL(drs.synchronization_health_desc, '') AS db_sync_health,\n"
    "        ISNULL(drs.log_send_queue_size, 0) AS log_send_queue_size_kb,\n"
    "        ISNULL(drs.log_send_rate, 0) AS log_send_rate_kb_sec,\n"
    "        ISNULL(drs.redo_queue_size, 0) AS redo_queue_size_kb,\n"
    "        ISNULL(drs.redo_rate, 0) AS redo_rate_kb_sec,\n"
    "        ISNULL(DATEDIFF(SECOND, drs.last_hardened_time, GETDATE()), 0) AS seconds_behind\n"
    "    FROM sys.availability_groups ag\n"
    "    INNER JOIN sys.availability_replicas ar ON ag.group_id = ar.group_id\n"
    "    LEFT JOIN sys.dm_hadr_availability_replica_states ars ON ar.replica_id = "
    "ars.replica_id\n"
    "    LEFT JOIN sys.dm_hadr_availability_replica_states pri ON pri.group_id = ag.group_id\n"
    "        AND pri.role_desc = 'PRIMARY'\n"
    "    LEFT JOIN (SELECT drs0.*, DB_NAME(drs0.database_id) AS database_name\n"
    "               FROM sys.dm_hadr_database_replica_states drs0) drs ON drs.replica_id = "
    "ar.replica_id\n"
    "    ORDER BY ag.name, ar.replica_server_name\n";

// Asked only when the availability-group query fails; a NULL property counts as not enabled.
const char* const kHadrEnabled = "SELECT ISNULL(SERVERPROPERTY('IsHadrEnabled'), 0)";

const char* const kIntegratedSecurity = "SELECT SERVERPROPERTY('IsIntegratedSecurityOnly')";

// There is no id filter here, unlike the queries on user databases, so a system database that
// carries the flag is listed too.
const char* const kEncryptedDatabases = "SELECT name FROM sys.databases WHERE is_encrypted = 1";

// IS_SRVROLEMEMBER can return NULL, which falls to the ELSE branch and counts as 0. The three sums
// are independent: a login that holds two of the roles is counted in both. Disabled principals are
// left out.
const char* const kPrivilegedLogins =
    "\n    SELECT\n"
    "        SUM(CASE WHEN IS_SRVROLEMEMBER('sysadmin', name) = 1 THEN 1 ELSE 0 END) AS "
    "sysadmin_count,\n"
    "        SUM(CASE WHEN IS_SRVROLEMEMBER('securityadmin', name) = 1 THEN 1 ELSE 0 END) AS "
    "securityadmin_count,\n"
    "        SUM(CASE WHEN IS_SRVROLEMEMBER('serveradmin', name) = 1 THEN 1 ELSE 0 END) AS "
    "serveradmin_count\n"
    "    FROM sys.server_principals\n"
    "    WHERE type IN ('U', 'S', 'G') AND is_disabled = 0\n";

// MAX over CASE folds several counter rows into a single row. The ratio counter has meaning only
// when divided by its base counter, the cast to FLOAT keeps the fraction, and NULLIF yields NULL
// instead of a division by zero. The object name is matched loosely because its prefix differs
// between default and named instances.
const char* const kBufferCache =
    "\n    SELECT\n"
    "        CAST(MAX(CASE WHEN counter_name = 'Buffer cache hit ratio' THEN cntr_value END) AS "
    "FLOAT)\n"
    "            / NULLIF(MAX(CASE WHEN counter_name = 'Buffer cache hit ratio base' THEN "
    "cntr_value END), 0) AS hit_ratio,\n"
    "        MAX(CASE WHEN counter_name = 'Page life expectancy' THEN cntr_value END) AS "
    "page_life_expectancy\n"
    "    FROM sys.dm_os_performance_counters\n"
    "    WHERE object_name LIKE '%Buffer Manager%'\n";

// History rows with step_id 0 hold the outcome of the whole job, not of one step, so both the join
// and the subquery must keep that condition. The left join keeps jobs that have no history.
const char* const kAgentJobs =
    "\n    SELECT j.name, j.enabled, j.date_created, j.date_modified,\n"
    "        ISNULL(h.run_date, 0) AS last_run_date,\n"
    "        ISNULL(h.run_time, 0) AS last_run_time,\n"
    "        ISNULL(h.run_status, 0) AS run_status,\n"
    "        ISNULL(h.run_duration, 0) AS last_run_duration,\n"
    "        ISNULL(h.message, '') AS last_run_message\n"
    "    FROM msdb.dbo.sysjobs j\n"
    "    LEFT JOIN msdb.dbo.sysjobhistory h ON h.job_id = j.job_id AND h.step_id = 0\n"
    "        AND h.run_date = (SELECT MAX(h2.run_date) FROM msdb.dbo.sysjobhistory h2\n"
    "                          WHERE h2.job_id = j.job_id AND h2.step_id = 0)\n"
    "    ORDER BY j.name\n";

}  // namespace bpa_sql

namespace {

// Runs `sql`; the rows of its first result set, or nullopt when it failed.
std::optional<std::vector<ValueList>> Rows(SqlSession& db, const char* sql) {
  auto batch = db.Run(sql);
  // Callers rely on the difference between nullopt and an empty vector: a failed query leaves its
  // key out of the answer, while a query without rows stores an empty list or map.
  if (!batch) return std::nullopt;
  return FirstRows(*batch);
}

// Each row of `rows` that `read` fills without a read error.
template <typename Fn>
void ForEachReadable(const std::vector<ValueList>& rows, Fn&& read) {
  for (const ValueList& row : rows) {
    // Each row gets a fresh reader, so an error in one row cannot spoil the next. The callbacks
    // fetch their columns first and then look at error() before keeping anything.
    RowReader r(row);
    read(r);
  }
}

// About what `v` adds to the answer once it is a number, flag or text.
size_t ValueBytes(const Value& v) {
  // Only an estimate is needed, so numbers, flags and other values share one flat figure, while
  // text is charged at its real length in bytes because it can be large.
  if (const auto* text = v.get_if<std::string>()) return text->size();
  if (v.is<TimeValue>()) return 25;  // its RFC 3339 text
  return 9;
}

}  // namespace

// Charges one entry against the budget and says whether it may be kept. The caller passes the
// prefix the entry will have in the flat answer and must drop the entry on false. The entry is
// only read here, so it can still be moved afterwards.
bool AnswerBudget::Take(std::string_view prefix, const ValueMap& entry) {
  // Exhaustion is final: after the first refusal even a small entry that would still fit is
  // refused, so the lists stop at one point instead of having random gaps.
  if (exhausted_) return false;
  // Flattened, each field is a key "<prefix>_<field>" with its value, plus
  // a few bytes of framing.
  size_t bytes = 0;
  // Worked example: size_mb under the 32-byte prefix TempDBConfiguration_files_000000 costs 32 + 1
  // + 7 + 9 + 12 = 61 bytes.
  for (const auto& [key, value] : entry)
    bytes += prefix.size() + 1 + key.size() + ValueBytes(value) + 12;
  // An entry that exactly fills the remainder is accepted. A refused one charges nothing, and the
  // comparison before the subtraction keeps left_ from wrapping below zero.
  if (bytes > left_) {
    exhausted_ = true;
    return false;
  }
  left_ -= bytes;
  return true;
}

// Runs the steps in a fixed order, which is also the order of priority for the shared budget: what
// the earlier steps take is no longer there for the later ones. It returns a copy and results_
// keeps its content.
ValueMap BestPracticesCollector::CollectAll() {
  collectSystemConfiguration();
  collectDatabaseHealth();
  collectPerformanceMetrics();
  collectHighAvailabilityStatus();
  collectSecuritySettings();
  collectSystemMetrics();
  if (budget_.exhausted()) {
    log::Log("Best practices sonucu boyut sınırına ulaştı, listeler kırpıldı");
    // The key is present only after a refusal, so its absence means that no entry was dropped for
    // size.
    results_["data_truncated"] = true;
  }
  return results_;
}

void BestPracticesCollector::collectSystemConfiguration() {
  auto session = OpenClient(connect_, login_);
  if (!session) {
    log::Logf("Sistem konfigürasyonu toplanamadı: {}", session.error());
    return;
  }
  // db refers into session, which therefore has to stay alive until the end of the method; the
  // other collect steps follow the same pattern.
  SqlSession& db = **session;
  if (auto row = SingleRow(db, bpa_sql::kVersion)) {
    RowReader r(*row);
    std::string version = r.Text(0);
    std::string edition = r.Text(1);
    // Both columns are read before this check, so version and edition are stored together or not
    // at all.
    if (!r.error()) {
      results_["SqlServerVersion"] = std::move(version);
      results_["SqlServerEdition"] = std::move(edition);
    }
  }
  if (auto rows = Rows(db, bpa_sql::kConfigurations)) {
    ValueMap configs;
    ForEachReadable(*rows, [&](RowReader& r) {
      std::string name = r.Text(0);
      int64_t value = r.Int(1);
      int64_t in_use = r.Int(2);
      std::string description = r.Text(3);
      if (r.error()) return;
      // Not charged to the budget: the query names six settings, which bounds this map by itself.
      configs[name] = ValueMap{
          {"value", value}, {"value_in_use", in_use}, {"description", std::move(description)}};
    });
    results_["SqlServerConfigurations"] = std::move(configs);
  }
  if (auto rows = Rows(db, bpa_sql::kTempDbFiles)) {
    MapList files;
    ForEachReadable(*rows, [&](RowReader& r) {
      ValueMap f{{"name", r.Text(0)},  {"physical_name", r.Text(1)},     {"size_mb", r.Int(2)},
                 {"growth", r.Int(3)}, {"is_percent_growth", r.Bool(4)}, {"max_size", r.Int(5)}};
      // The read error is tested first, so an unreadable row uses up no budget. The same order
      // holds wherever Take is called.
      if (!r.error() && budget_.Take("TempDBConfiguration_files_000000", f)) {
        files.push_back(std::move(f));
      }
    });
    ValueMap tempdb;
    // The count has to be taken before files is moved into the map on the next line.
    const int64_t actual = static_cast<int64_t>(files.size());
    tempdb["files"] = std::move(files);
    // Without a positive scheduler count both count fields are left out and the file list stands
    // alone. Otherwise the recommendation is one file per scheduler up to 8: 4 schedulers give 4,
    // 16 give 8.
    if (auto schedulers = SingleInt(db, bpa_sql::kOnlineSchedulers);
        schedulers && *schedulers > 0) {
      tempdb["recommended_file_count"] = std::min<int64_t>(*schedulers, 8);
      tempdb["actual_file_count"] = actual;
    }
    results_["TempDBConfiguration"] = std::move(tempdb);
  }
}

void BestPracticesCollector::collectDatabaseHealth() {
  auto session = OpenClient(connect_, login_);
  if (!session) {
    log::Logf("Veritabanı sağlığı metrikleri toplanamadı: {}", session.error());
    return;
  }
  SqlSession& db = **session;
  if (auto rows = Rows(db, bpa_sql::kDatabases)) {
    ValueMap databases;
    ForEachReadable(*rows, [&](RowReader& r) {
      std::string name = r.Text(0);
      ValueMap d{{"state", r.Text(1)},
                 {"recovery_model", r.Text(2)},
                 {"compatibility_level", r.Int(3)},
                 {"collation", r.Text(4)},
                 {"create_date", r.Time(5)},
                 {"is_auto_shrink_on", r.Bool(6)},
                 {"is_auto_create_stats_on", r.Bool(7)},
                 {"is_auto_update_stats_on", r.Bool(8)},
                 {"is_read_only", r.Bool(9)},
                 {"is_published", r.Bool(10)},
                 {"is_subscribed", r.Bool(11)}};
      // The database name is part of the prefix because the map is keyed by it, so long names cost
      // more in each field.
      if (!r.error() && budget_.Take("Databases_" + name, d)) databases[name] = std::move(d);
    });
    results_["Databases"] = std::move(databases);
  }
  if (auto rows = Rows(db, bpa_sql::kDbccCheck)) {
    ValueMap checks;
    ForEachReadable(*rows, [&](RowReader& r) {
      std::string name = r.Text(0);
      ValueMap c{{"last_dbcc_checkdb_date", r.Time(1)}, {"days_since_last_check", r.Int(2)}};
      if (!r.error() && budget_.Take("DBCCCheckDB_" + name, c)) checks[name] = std::move(c);
    });
    results_["DBCCCheckDB"] = std::move(checks);
  }
  if (auto rows = Rows(db, bpa_sql::kDatabaseFiles)) {
    ValueMap by_database;
    ForEachReadable(*rows, [&](RowReader& r) {
      std::string database = r.Text(0);
      ValueMap f{{"name", r.Text(1)},   {"physical_name", r.Text(2)},
                 {"type", r.Text(3)},   {"size_mb", r.Int(4)},
                 {"growth", r.Int(5)},  {"is_percent_growth", r.Bool(6)},
                 {"max_size", r.Int(7)}};
      // Refusing the row before the map lookup below avoids creating an empty list for a database
      // whose files were all dropped.
      if (r.error() || !budget_.Take("DatabaseFiles_" + database + "_000000", f)) return;
      Value& list = by_database[database];
      // The lookup creates a default value for a database seen for the first time; it must become
      // a list before as<MapList>() is used on it. Later rows of the same database find the list
      // and append to it.
      if (!list.is<MapList>()) list = MapList{};
      list.as<MapList>().push_back(std::move(f));
    });
    results_["DatabaseFiles"] = std::move(by_database);
  }
}

void BestPracticesCollector::collectPerformanceMetrics() {
  auto session = OpenClient(connect_, login_);
  if (!session) {
    log::Logf("Performans metrikleri toplanamadı: {}", session.error());
    return;
  }
  SqlSession& db = **session;
  if (auto rows = Rows(db, bpa_sql::kTopCpuQueries)) {
    MapList queries;
    ForEachReadable(*rows, [&](RowReader& r) {
      ValueMap q{{"avg_cpu_time_ms", r.Double(0)},     {"total_cpu_time_ms", r.Double(1)},
                 {"execution_count", r.Int(2)},        {"avg_elapsed_time_ms", r.Double(3)},
                 {"max_elapsed_time_ms", r.Double(4)}, {"avg_logical_reads", r.Double(5)},
                 {"max_logical_reads", r.Double(6)},   {"avg_physical_reads", r.Double(7)},
                 {"database_name", r.Text(8)},         {"query_text", r.Text(9)}};
      // Rows arrive sorted by average CPU time, so when the budget runs out here the most
      // expensive statements are the ones already kept.
      if (!r.error() && budget_.Take("TopCPUQueries_000000", q)) queries.push_back(std::move(q));
    });
    results_["TopCPUQueries"] = std::move(queries);
  }
  if (auto rows = Rows(db, bpa_sql::kMissingIndexes)) {
    MapList indexes;
    ForEachReadable(*rows, [&](RowReader& r) {
      ValueMap m{{"database_name", r.Text(0)},
                 {"object_name", r.Text(1)},
                 {"improvement_measure", r.Double(2)},
                 {"create_index_statement", r.Text(3)},
                 {"user_seeks", r.Int(4)},
                 {"user_scans", r.Int(5)},
                 {"avg_total_user_cost", r.Double(6)},
                 {"avg_user_impact", r.Double(7)}};
      if (!r.error() && budget_.Take("MissingIndexes_000000", m)) indexes.push_back(std::move(m));
    });
    results_["MissingIndexes"] = std::move(indexes);
  }
  if (auto rows = Rows(db, bpa_sql::kWaitStats)) {
    MapList waits;
    ForEachReadable(*rows, [&](RowReader& r) {
      ValueMap w{{"wait_type", r.Text(0)},
                 {"wait_time_ms", r.Int(1)},
                 {"waiting_tasks_count", r.Int(2)},
                 {"signal_wait_time_ms", r.Int(3)},
                 {"resource_wait_time_ms", r.Int(4)}};
      if (!r.error() && budget_.Take("WaitStatistics_wait_stats_000000", w)) {
        waits.push_back(std::move(w));
      }
    });
    // Nested one level deeper than the other performance lists, which is why the prefix given to
    // Take contains wait_stats.
    results_["WaitStatistics"] = ValueMap{{"wait_stats", std::move(waits)}};
  }
}

void BestPracticesCollector::collectHighAvailabilityStatus() {
  auto session = OpenClient(connect_, login_);
  if (!session) {
    log::Logf("Yüksek erişilebilirlik metrikleri toplanamadı: {}", session.error());
    return;
  }
  SqlSession& db = **session;
  // A query that succeeds settles the category even with zero rows: an instance without groups
  // reports an empty availability_groups list and no is_hadr_enabled.
  if (auto rows = Rows(db, bpa_sql::kAvailabilityGroups)) {
    MapList groups;
    ForEachReadable(*rows, [&](RowReader& r) {
      ValueMap g{{"ag_name", r.Text(0)},
                 {"replica_server", r.Text(1)},
                 {"role", r.Text(2)},
                 {"operational_state", r.Text(3)},
                 {"connected_state", r.Text(4)},
                 {"ag_sync_health", r.Text(5)},
                 {"database_name", r.Text(6)},
                 {"sync_state", r.Text(7)},
                 {"db_sync_health", r.Text(8)},
                 {"log_send_queue_size_kb", r.Double(9)},
                 {"log_send_rate_kb_sec", r.Double(10)},
                 {"redo_queue_size_kb", r.Double(11)},
                 {"redo_rate_kb_sec", r.Double(12)},
                 {"seconds_behind", r.Double(13)}};
      if (!r.error() && budget_.Take("HighAvailabilityStatus_availability_groups_000000", g)) {
        groups.push_back(std::move(g));
      }
    });
    results_["HighAvailabilityStatus"] = ValueMap{{"availability_groups", std::move(groups)}};
    return;
  }
  // Reached only when the group query failed. The answer then has a different shape, a single
  // flag, and if this query fails as well the category is absent.
  if (auto enabled = SingleInt(db, bpa_sql::kHadrEnabled)) {
    results_["HighAvailabilityStatus"] = ValueMap{{"is_hadr_enabled", *enabled != 0}};
  }
}

void BestPracticesCollector::collectSecuritySettings() {
  auto session = OpenClient(connect_, login_);
  if (!session) {
    log::Logf("Güvenlik metrikleri toplanamadı: {}", session.error());
    return;
  }
  SqlSession& db = **session;
  ValueMap security;
  if (auto row = SingleRow(db, bpa_sql::kIntegratedSecurity)) {
    RowReader r(*row);
    const auto value = r.OptInt(0);
    if (!r.error()) {
      // Comparing the optional with 1 is true only for a value that is present and equal to 1.
      const bool integrated = value == 1;
      security["auth_mode"] =
          ValueMap{{"integrated_security_only", integrated},
                   {"description", integrated ? "Windows Authentication Mode" : "Mixed Mode"}};
    }
  }
  if (auto rows = Rows(db, bpa_sql::kEncryptedDatabases)) {
    ValueList names;
    ForEachReadable(*rows, [&](RowReader& r) {
      std::string name = r.Text(0);
      if (r.error()) return;
      // Take prices maps, so the bare name is wrapped in a one-field map just for this call; the
      // stored list holds plain strings.
      if (!budget_.Take("SecuritySettings_transparent_data_encryption_enabled_databases_000000",
                        ValueMap{{"", name}})) {
        return;
      }
      names.emplace_back(std::move(name));
    });
    // Read before the names are moved out; it equals the number of names listed.
    const int64_t count = static_cast<int64_t>(names.size());
    security["transparent_data_encryption"] =
        ValueMap{{"enabled_databases", std::move(names)}, {"count", count}};
  }
  if (auto row = SingleRow(db, bpa_sql::kPrivilegedLogins)) {
    RowReader r(*row);
    // SUM over no principals is NULL: none of them.
    ValueMap logins{{"sysadmin_count", r.OptInt(0).value_or(0)},
                    {"securityadmin_count", r.OptInt(1).value_or(0)},
                    {"serveradmin_count", r.OptInt(2).value_or(0)}};
    // The three counts stand or fall together: one unreadable column drops the whole group.
    if (!r.error()) security["privileged_logins"] = std::move(logins);
  }
  // Stored even when some or all of the queries failed, so a missing key means the connection
  // failed, while an empty map means that the queries gave nothing usable.
  results_["SecuritySettings"] = std::move(security);
}

void BestPracticesCollector::collectSystemMetrics() {
  auto session = OpenClient(connect_, login_);
  if (!session) {
    log::Logf("Sistem metrikleri toplanamadı: {}", session.error());
    return;
  }
  SqlSession& db = **session;
  ValueMap metrics;
  if (auto row = SingleRow(db, bpa_sql::kBufferCache)) {
    RowReader r(*row);
    const double ratio = r.Double(0);
    const double ple = r.Double(1);
    if (!r.error()) {
      // The query delivers a fraction, so 0.99 becomes 99 percent. A page life expectancy of 299
      // is rated Poor, 300 already Good.
      metrics["buffer_cache"] =
          ValueMap{{"hit_ratio", 100 * ratio},
                   {"page_life_expectancy", ple},
                   {"page_life_expectancy_status", ple < 300 ? "Poor" : "Good"}};
    }
  }
  if (auto rows = Rows(db, bpa_sql::kAgentJobs)) {
    MapList jobs;
    int64_t failed = 0, succeeded = 0;
    ForEachReadable(*rows, [&](RowReader& r) {
      ValueMap j{{"name", r.Text(0)},
                 {"enabled", r.Bool(1)},
                 {"date_created", r.Time(2)},
                 {"date_modified", r.Time(3)},
                 {"last_run_date", r.Int(4)},
                 {"last_run_time", r.Int(5)},
                 {"last_run_duration", r.Int(7)},
                 {"last_run_message", r.Text(8)}};
      // Read before the error check so that an unreadable status drops the job as well.
      const int64_t status = r.Int(6);
      if (r.error()) return;
      const char* word = status == 1 ? "Succeeded" : status == 0 ? "Failed" : "Unknown";
      // Added before the entry is priced, so the budget also covers this field.
      j["last_run_status"] = word;
      if (!budget_.Take("SystemMetrics_sql_agent_jobs_jobs_000000", j)) return;
      // Counting happens only once the job is accepted, so the counters describe the jobs listed.
      // A status other than 0 or 1 raises neither: statuses 1, 1, 0, 3, 1 give 3 succeeded, 1
      // failed and a total of 5.
      succeeded += status == 1;
      failed += status == 0;
      jobs.push_back(std::move(j));
    });
    const int64_t total = static_cast<int64_t>(jobs.size());
    metrics["sql_agent_jobs"] = ValueMap{{"jobs", std::move(jobs)},
                                         {"failed_count", failed},
                                         {"success_count", succeeded},
                                         {"total_count", total}};
  }
  results_["SystemMetrics"] = std::move(metrics);
}

// Takes the results by value, so a caller that moves them in avoids a copy. The stages build on
// each other: times become text, the map goes through JSON, the labels are added, and flattening
// comes last because it needs the complete nested map.
ValueMap EncodeBestPracticesAnswer(ValueMap results, std::string_view database,
                                   std::string_view server, const std::string& now_text) {
  // Each stage's input is dropped as soon as its output exists, so a large
  // instance holds at most two copies of its answer at a time.
  ValueMap map;
  {
    Value converted = reporter::convertTimeValues(Value(std::move(results)));
    map = std::move(converted.as<ValueMap>());
  }
  {
    // map is passed without being moved, so on an error it is still there and the answer goes on
    // with the values as they were.
    auto [normalised, error] = reporter::serializeViaJSON(map);
    if (error) {
      log::Logf("Serialization error: {}, continuing with original data", *error);
    } else {
      map = std::move(normalised);
    }
  }
  // Set after the collected data, so these labels replace any category of the same name.
  map["status"] = "success";
  map["analysis_timestamp"] = now_text;
  // An empty database or server name leaves its key out instead of reporting an empty text.
  if (!database.empty()) map["database_name"] = std::string(database);
  if (!server.empty()) map["server_name"] = std::string(server);
  // Must be read before map is cleared; it counts top-level keys, including the labels just added.
  const size_t before = map.size();
  ValueMap flat = reporter::flattenMap(map);
  map.clear();
  log::Logf(
      "MSSQL Best Practices Analysis tamamlandı. {} kategori analiz edildi, {} öğe "
      "düzleştirildi",
      before, flat.size());
  return flat;
}

}  // namespace nodewarden::engine::mssql
