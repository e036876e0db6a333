/*
 * Feeds a best practices collector with scripted query answers and checks the nested map it
 * returns, without a real server. ScriptInstance registers one answer or error per catalog query,
 * Collect runs a fresh collector over that script, and MapAt walks down into the resulting
 * snapshot. The tests change single answers, or refuse the connection, to show which keys then
 * appear, change or stay out, and which lines reach the log. The last test carries the snapshot on
 * through the flat encoding and into a struct. A script has to be in place before Collect is
 * called, because the queries run during that call.
 */
#include <gtest/gtest.h>

#include "engine/mssql/best_practices.hpp"
#include "engine/mssql/scripted_sql.hpp"
#include "engine/postgres/log_capture.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::engine::mssql {
namespace {

using testing::ScriptedSql;
using testing::Table;

// An instance with two user databases, four tempdb files and three jobs, as
// the catalog views describe it.
void ScriptInstance(ScriptedSql& sql, int64_t schedulers = 4, double ple = 1250) {
  // Both columns are unnamed, so the values can only be told apart by position: the second cell is
  // the one expected back as SqlServerEdition.
  sql.OnRows(bpa_sql::kVersion,
             Table({"", ""}, {{"Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)\n",
                               "Developer Edition (64-bit)"}}));
  // The cost threshold row holds its numbers as the text "5" while the other rows hold integers.
  // The snapshot test expects the integer 5 for it, so this row covers the conversion from text.
  sql.OnRows(
      bpa_sql::kConfigurations,
      Table({"name", "value", "value_in_use", "description"},
            {{"max degree of parallelism", int64_t{0}, int64_t{0}, "maximum degree of parallelism"},
             {"max server memory (MB)", int64_t{2147483647}, int64_t{2147483647},
              "Maximum size of server memory (MB)"},
             {"cost threshold for parallelism", "5", "5", "cost threshold"}}));
  std::vector<ValueList> tempdb;
  for (int i = 1; i <= 4; ++i) {
    tempdb.push_back({fmt::format("tempdev{}", i), fmt::format("D:\\TempDB\\tempdb{}.mdf", i),
                      int64_t{8}, int64_t{8192}, false, int64_t{-1}});
  }
  sql.OnRows(bpa_sql::kTempDbFiles,
             Table({"name", "physical_name", "size_mb", "growth", "is_percent_growth", "max_size"},
                   tempdb));
  // The scheduler count decides the recommended number of tempdb files. The default of 4 gives 4,
  // which equals the four files scripted above.
  sql.OnRows(bpa_sql::kOnlineSchedulers, Table({""}, {{schedulers}}));
  // The rows differ on purpose: "sales" has a date with fractional seconds, "restoring" has a null
  // collation, and "hr" has auto shrink on and auto update stats off.
  sql.OnRows(bpa_sql::kDatabases,
             Table({"name", "state_desc", "recovery_model_desc", "compatibility_level",
                    "collation_name", "create_date", "is_auto_shrink_on", "is_auto_create_stats_on",
                    "is_auto_update_stats_on", "is_read_only", "is_published", "is_subscribed"},
                   {{"sales", "ONLINE", "FULL", int64_t{160}, "SQL_Latin1_General_CP1_CI_AS",
                     "2024-01-15 09:30:00.123", false, true, true, false, false, false},
                    {"restoring", "RESTORING", "FULL", int64_t{150}, Value(), "2024-02-01 00:00:00",
                     false, true, true, false, false, false},
                    {"hr", "ONLINE", "SIMPLE", int64_t{150}, "Turkish_CI_AS", "2023-06-01 12:00:00",
                     true, true, false, false, false, false}}));
  // A failing query inside a step that otherwise works: DBCCCheckDB must be missing from the
  // result while the databases and files around it are still collected.
  sql.OnError(bpa_sql::kDbccCheck, "Invalid column name 'last_clean_page_date'.");
  // Rows are grouped by the first column and keep their order, so "sales" gets two entries with
  // the log file at index 1, and "hr" gets one.
  sql.OnRows(bpa_sql::kDatabaseFiles,
             Table({"database_name", "name", "physical_name", "type_desc", "size_mb", "growth",
                    "is_percent_growth", "max_size"},
                   {{"sales", "sales", "E:\\Data\\sales.mdf", "ROWS", int64_t{10240}, int64_t{10},
                     true, int64_t{-1}},
                    {"sales", "sales_log", "F:\\Log\\sales.ldf", "LOG", int64_t{2048},
                     int64_t{8192}, false, int64_t{268435456}},
                    {"hr", "hr", "E:\\Data\\hr.mdf", "ROWS", int64_t{512}, int64_t{8192}, false,
                     int64_t{-1}}}));
  // Only the first column is named although the row has ten cells. The result keys, such as
  // execution_count for the third cell, therefore come from the collector and go by position.
  // Changing the cell order here changes which key gets which value.
  sql.OnRows(
      bpa_sql::kTopCpuQueries,
      Table({"avg_cpu_time_ms"}, {{12.5, 1250.0, int64_t{100}, 20.1, 380.0, 1500.0, 9000.0, 3.0,
                                   "sales", "SELECT * FROM dbo.Orders WHERE CustomerId = @p1"}}));
  sql.OnRows(bpa_sql::kMissingIndexes,
             Table({"database_name"},
                   {{"sales", "Orders", 98231.4,
                     "CREATE INDEX missing_index_12 ON [sales].[dbo].[Orders] ([CustomerId]) "
                     "INCLUDE ([Total])",
                     int64_t{1520}, int64_t{3}, 7.1, 91.2}}));
  sql.OnRows(bpa_sql::kWaitStats,
             Table({"wait_type"}, {{"CXPACKET", int64_t{912000}, int64_t{42000}, int64_t{1200},
                                    int64_t{910800}}}));
  // With this query failing, the collector falls back to the kHadrEnabled answer on the next line,
  // and the 0 there becomes is_hadr_enabled = false.
  sql.OnError(bpa_sql::kAvailabilityGroups, "Invalid object name 'sys.availability_groups'.");
  sql.OnRows(bpa_sql::kHadrEnabled, Table({""}, {{int64_t{0}}}));
  sql.OnRows(bpa_sql::kIntegratedSecurity, Table({""}, {{int64_t{0}}}));
  sql.OnRows(bpa_sql::kEncryptedDatabases, Table({"name"}, {{"sales"}}));
  sql.OnRows(bpa_sql::kPrivilegedLogins,
             Table({"sysadmin_count", "securityadmin_count", "serveradmin_count"},
                   {{int64_t{3}, int64_t{1}, int64_t{0}}}));
  // The ratio is scripted as a fraction and reported as a percentage: 0.9987 becomes 99.87. The
  // page life expectancy is a parameter because its status text depends on it.
  sql.OnRows(bpa_sql::kBufferCache, Table({"hit_ratio", "page_life_expectancy"}, {{0.9987, ple}}));
  // The run_status cells cover three outcomes: 1 reads as "Succeeded", 0 as "Failed" and 3 as
  // "Unknown". Two rows carry 0, which gives the failed_count of 2 expected in the snapshot test.
  sql.OnRows(
      bpa_sql::kAgentJobs,
      Table({"name", "enabled", "date_created", "date_modified", "last_run_date", "last_run_time",
             "run_status", "last_run_duration", "last_run_message"},
            {{"Backup - Full", true, "2023-01-01 00:00:00", "2024-03-01 08:00:00",
              int64_t{20240501}, int64_t{20000}, int64_t{1}, int64_t{1312}, "The job succeeded."},
             {"Index maintenance", true, "2023-01-01 00:00:00", "2023-01-01 00:00:00",
              int64_t{20240430}, int64_t{233000}, int64_t{0}, int64_t{45}, "The job failed."},
             {"Never ran", false, "2024-04-01 00:00:00", "2024-04-01 00:00:00", int64_t{0},
              int64_t{0}, int64_t{0}, int64_t{0}, ""},
             {"Canceled", true, "2024-04-01 00:00:00", "2024-04-01 00:00:00", int64_t{20240430},
              int64_t{10000}, int64_t{3}, int64_t{2}, "canceled"}}));
}

// The key must exist and hold a map. The result refers into m, so the tests keep the snapshot in a
// local variable for as long as they use references obtained here.
const ValueMap& MapAt(const ValueMap& m, const std::string& key) {
  return m.at(key).as<ValueMap>();
}

class BestPracticesTest : public ::testing::Test {
 protected:
  // Builds a new collector for each call, so the only thing carried over between two calls in one
  // test is the script and the records kept in sql_.
  ValueMap Collect() { return BestPracticesCollector(sql_.connector(), Login{}).CollectAll(); }
  postgres::LogCapture logs_;
  ScriptedSql sql_;
};

TEST_F(BestPracticesTest, CollectsTheSnapshotOfAnInstance) {
  ScriptInstance(sql_);
  const ValueMap r = Collect();
  // Holds although two of the scripted queries fail: connections are closed on the error path as
  // well.
  EXPECT_EQ(sql_.OpenConnections(), 0);
  EXPECT_EQ(sql_.Logins().size(), 6u);  // one connection per step

  EXPECT_EQ(r.at("SqlServerEdition"), Value("Developer Edition (64-bit)"));
  const ValueMap& configs = MapAt(r, "SqlServerConfigurations");
  EXPECT_EQ(configs.size(), 3u);
  EXPECT_EQ(MapAt(configs, "cost threshold for parallelism").at("value"), Value(int64_t{5}));

  const ValueMap& tempdb = MapAt(r, "TempDBConfiguration");
  EXPECT_EQ(tempdb.at("files").as<MapList>().size(), 4u);
  EXPECT_EQ(tempdb.at("recommended_file_count"), Value(int64_t{4}));
  EXPECT_EQ(tempdb.at("actual_file_count"), Value(int64_t{4}));

  // The database without collation cannot be read and is left out.
  const ValueMap& dbs = MapAt(r, "Databases");
  EXPECT_EQ(dbs.size(), 2u);
  EXPECT_FALSE(dbs.contains("restoring"));
  EXPECT_EQ(MapAt(dbs, "sales").at("compatibility_level"), Value(int64_t{160}));
  // The date was scripted as text, so this checks that it was parsed into a time and not passed
  // through as a string.
  EXPECT_TRUE(MapAt(dbs, "sales").at("create_date").is<TimeValue>());
  EXPECT_EQ(MapAt(dbs, "hr").at("is_auto_shrink_on"), Value(true));
  EXPECT_FALSE(r.contains("DBCCCheckDB"));  // its query failed

  const ValueMap& files = MapAt(r, "DatabaseFiles");
  EXPECT_EQ(files.at("sales").as<MapList>().size(), 2u);
  EXPECT_EQ(files.at("sales").as<MapList>()[1].at("type"), Value("LOG"));
  EXPECT_EQ(files.at("hr").as<MapList>().size(), 1u);

  EXPECT_EQ(r.at("TopCPUQueries").as<MapList>().at(0).at("execution_count"), Value(int64_t{100}));
  EXPECT_EQ(r.at("MissingIndexes").as<MapList>().at(0).at("user_seeks"), Value(int64_t{1520}));
  EXPECT_EQ(
      MapAt(r, "WaitStatistics").at("wait_stats").as<MapList>().at(0).at("resource_wait_time_ms"),
      Value(int64_t{910800}));

  // The group query failed and the server says HADR is off.
  EXPECT_EQ(MapAt(r, "HighAvailabilityStatus"), (ValueMap{{"is_hadr_enabled", false}}));

  // The 0 scripted for kIntegratedSecurity appears both as a false flag and as the description
  // "Mixed Mode".
  const ValueMap& security = MapAt(r, "SecuritySettings");
  EXPECT_EQ(MapAt(security, "auth_mode"),
            (ValueMap{{"integrated_security_only", false}, {"description", "Mixed Mode"}}));
  EXPECT_EQ(MapAt(security, "transparent_data_encryption"),
            (ValueMap{{"enabled_databases", ValueList{"sales"}}, {"count", int64_t{1}}}));
  EXPECT_EQ(MapAt(security, "privileged_logins").at("sysadmin_count"), Value(int64_t{3}));

  const ValueMap& metrics = MapAt(r, "SystemMetrics");
  EXPECT_DOUBLE_EQ(MapAt(metrics, "buffer_cache").at("hit_ratio").as<double>(), 99.87);
  const ValueMap& agent = MapAt(metrics, "sql_agent_jobs");
  const MapList& jobs = agent.at("jobs").as<MapList>();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].at("last_run_status"), Value("Succeeded"));
  EXPECT_EQ(jobs[1].at("last_run_status"), Value("Failed"));
  EXPECT_EQ(jobs[2].at("name"), Value("Never ran"));
  EXPECT_EQ(jobs[2].at("last_run_status"), Value("Failed"));
  EXPECT_EQ(jobs[2].at("last_run_date"), Value(int64_t{0}));
  EXPECT_EQ(jobs[3].at("last_run_status"), Value("Unknown"));
  // The counts need not add up to the total: 2 failed and 1 succeeded leave out the job whose
  // status is "Unknown", yet total_count is 4.
  EXPECT_EQ(agent.at("failed_count"), Value(int64_t{2}));
  EXPECT_EQ(agent.at("success_count"), Value(int64_t{1}));
  EXPECT_EQ(agent.at("total_count"), Value(int64_t{4}));
}

// Runs the whole collection at the edges of two derived values, the recommended tempdb file count
// and the page life expectancy status.
TEST_F(BestPracticesTest, DerivedFiguresFollowTheirBounds) {
  struct Case {
    int64_t schedulers;
    double ple;
    std::optional<int64_t> recommended;
    std::string status;
  };
  // The file count follows the schedulers up to 8, so 4 gives 4, 8 gives 8 and 16 still gives 8; 0
  // gives no recommendation. The status turns from "Poor" to "Good" between 299 and 300.
  for (const Case& c : {Case{4, 299, 4, "Poor"}, Case{16, 300, 8, "Good"}, Case{8, 0, 8, "Poor"},
                        Case{0, 86400, std::nullopt, "Good"}}) {
    SCOPED_TRACE(c.schedulers);
    // Scripts the same fixture object again in each round. The newer answers replace those of the
    // round before, otherwise the second case would still see 4 schedulers.
    ScriptInstance(sql_, c.schedulers, c.ple);
    const ValueMap r = Collect();
    const ValueMap& tempdb = MapAt(r, "TempDBConfiguration");
    if (c.recommended) {
      EXPECT_EQ(tempdb.at("recommended_file_count"), Value(*c.recommended));
    } else {
      // Without a scheduler count both figures stay out, even the actual one, although four tempdb
      // files were scripted in this case too.
      EXPECT_FALSE(tempdb.contains("recommended_file_count"));
      EXPECT_FALSE(tempdb.contains("actual_file_count"));
    }
    EXPECT_EQ(MapAt(MapAt(r, "SystemMetrics"), "buffer_cache").at("page_life_expectancy_status"),
              Value(c.status));
  }
}

TEST_F(BestPracticesTest, AvailabilityGroupRowsWhenTheQuerySucceeds) {
  ScriptInstance(sql_);
  // Must come after ScriptInstance, since it replaces the error registered there for the same
  // query.
  sql_.OnRows(bpa_sql::kAvailabilityGroups,
              Table({"ag_name"}, {{"ag_sales", "DB01", "PRIMARY", "ONLINE", "CONNECTED", "HEALTHY",
                                   "sales", "SYNCHRONIZED", "HEALTHY", int64_t{0}, int64_t{0},
                                   int64_t{0}, int64_t{0}, int64_t{0}},
                                  {"ag_sales", "DB02", "SECONDARY", "ONLINE", "CONNECTED",
                                   "HEALTHY", "sales", "SYNCHRONIZING", "HEALTHY", int64_t{1200},
                                   340.5, int64_t{80}, 512.0, int64_t{3}}}));
  const ValueMap r = Collect();
  const MapList& groups =
      MapAt(r, "HighAvailabilityStatus").at("availability_groups").as<MapList>();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].at("replica_server"), Value("DB02"));
  // The first row has integers in the queue and lag cells and the second mixes integers with
  // fractions. Both expectations are doubles, so integer 1200 must come out as 1200.0 and 3 as
  // 3.0.
  EXPECT_EQ(groups[1].at("log_send_queue_size_kb"), Value(1200.0));
  EXPECT_EQ(groups[1].at("seconds_behind"), Value(3.0));
  // The flag belongs to the fallback alone and must not appear next to real group rows.
  EXPECT_FALSE(MapAt(r, "HighAvailabilityStatus").contains("is_hadr_enabled"));
}

// Each of the six steps opens its own connection, so a refused one costs one log line per step and
// does not end the run. The expected vector also fixes the order of the steps.
TEST_F(BestPracticesTest, AnUnreachableInstanceGivesAnEmptyMapAndSixLines) {
  sql_.FailConnect(Error::Connection("connection refused"));
  EXPECT_TRUE(Collect().empty());
  EXPECT_EQ(
      logs_.Lines(),
      (std::vector<std::string>{
          "Sistem konfigürasyonu toplanamadı: MSSQL bağlantısı kurulamadı: connection refused",
          "Veritabanı sağlığı metrikleri toplanamadı: MSSQL bağlantısı kurulamadı: "
          "connection refused",
          "Performans metrikleri toplanamadı: MSSQL bağlantısı kurulamadı: connection refused",
          "Yüksek erişilebilirlik metrikleri toplanamadı: MSSQL bağlantısı kurulamadı: "
          "connection refused",
          "Güvenlik metrikleri toplanamadı: MSSQL bağlantısı kurulamadı: connection refused",
          "Sistem metrikleri toplanamadı: MSSQL bağlantısı kurulamadı: connection refused"}));
}

TEST_F(BestPracticesTest, FailedQueriesLeaveTheirKeysOutAndEmptyListsStay) {
  // Connected, but every query fails: only the two step maps that exist
  // whenever the connection does.
  EXPECT_EQ(Collect(), (ValueMap{{"SecuritySettings", ValueMap{}}, {"SystemMetrics", ValueMap{}}}));
  ScriptInstance(sql_);
  // A header without rows is a query that succeeded and found nothing. Its key stays with an empty
  // list, which lets a reader tell it from a failed query, whose key is missing.
  sql_.OnRows(bpa_sql::kTopCpuQueries, Table({"avg_cpu_time_ms"}));
  EXPECT_TRUE(Collect().at("TopCPUQueries").as<MapList>().empty());
}

// Nested keys are joined with underscores and list entries get a zero-based index, so the name of
// the fourth tempdb file is found under TempDBConfiguration_files_3_name.
TEST_F(BestPracticesTest, TheAnswerIsFlatAndConvertsToAStruct) {
  ScriptInstance(sql_);
  const ValueMap flat =
      EncodeBestPracticesAnswer(Collect(), "sales", "", "2024-05-01T13:45:00+03:00");
  EXPECT_EQ(flat.at("status"), Value("success"));
  EXPECT_EQ(flat.at("analysis_timestamp"), Value("2024-05-01T13:45:00+03:00"));
  EXPECT_EQ(flat.at("database_name"), Value("sales"));
  EXPECT_FALSE(flat.contains("server_name"));
  // The integer 4 of the snapshot is a double after encoding, while the list length added as
  // files_count on the next line stays an integer.
  EXPECT_EQ(flat.at("TempDBConfiguration_recommended_file_count"), Value(4.0));
  EXPECT_EQ(flat.at("TempDBConfiguration_files_count"), Value(int64_t{4}));
  EXPECT_EQ(flat.at("TempDBConfiguration_files_3_name"), Value("tempdev4"));
  // The scripted value was "2024-01-15 09:30:00.123": the encoding drops the fraction and writes
  // the time with a "Z".
  EXPECT_EQ(flat.at("Databases_sales_create_date"), Value("2024-01-15T09:30:00Z"));
  EXPECT_EQ(flat.at("SystemMetrics_sql_agent_jobs_jobs_2_last_run_status"), Value("Failed"));
  EXPECT_EQ(flat.at("HighAvailabilityStatus_is_hadr_enabled"), Value(false));
  // Checks the whole answer, so a new nested section that the encoder does not flatten fails here
  // and names its key.
  for (const auto& [key, value] : flat) {
    EXPECT_FALSE(value.is<ValueMap>()) << key;
  }
  // The conversion can fail, so the result is asserted before it is dereferenced.
  auto s = reporter::ToStruct(flat);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->fields().at("SecuritySettings_auth_mode_description").string_value(), "Mixed Mode");
}

}  // namespace
}  // namespace nodewarden::engine::mssql
