// Checks the generated descriptors against the agreed wire contract. The
// server keeps its own copy of the schema, so any drift in a name, number,
// type or streaming kind breaks the link silently at run time; this catches
// it at build time instead.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.grpc.pb.h"
#include "common/wire.hpp"

namespace {

namespace pb = google::protobuf;
namespace wire = nodewarden::wire;

// Compares the descriptors compiled into the program with tables written by hand. Messages(),
// Enums() and Methods() hold the expected names, numbers, types and paths; the tests look up each
// entry among the generated descriptors, and TypeText turns a field's type into text that can be
// compared with its entry. Lookups go from table to schema, so it is the matching counts that
// catch additions to the schema. Two further tests look closely at the one map field and at a
// field number left free. A change to the schema needs the same change in these tables.
constexpr std::string_view kPackage = "agent";

// One row of the contract. The number identifies the field in binary messages, while the name
// matters for generated code and the JSON form, so both are pinned.
struct ExpectedField {
  int number;
  std::string_view name;
  // Written as the contract tables write it: "string", "repeated AlarmEvent",
  // "map<string, string>", "google.protobuf.Any", ...
  std::string_view type;
  // The JSON name protobuf derives by default: each underscore is dropped and the letter after it
  // capitalised. So agent_id gives agentId, and load_average_1m gives loadAverage1m, as a digit
  // has no upper case.
  std::string_view json_name;
  // Empty means that the field belongs to no oneof. Rows of AgentMessage and ServerMessage set it,
  // to "payload"; the others leave it out.
  std::string_view oneof = "";
};

// The name is written without the package, and Qualified() adds it for the lookup.
struct ExpectedMessage {
  std::string_view name;
  // Rows may stand in any order, because fields are found by number. The list must be complete,
  // though, because its size is compared with the field count.
  std::vector<ExpectedField> fields;
};

// Every message of the schema, each with its complete field list.
const std::vector<ExpectedMessage>& Messages() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Do not copy rows between similar messages unchecked: free_disk is number 10 in
  // MongoInfo but 9 in MSSQLInfo, and it is a string there but an int64 in SystemMetrics. Likewise
  // duration_ms is an int64 in PostgresLogEntry and a double in SlowQuery.
  static const std::vector<ExpectedMessage> kMessages = {
      {"AgentMessage",
       {{1, "agent_info", "AgentInfo", "agentInfo", "payload"},
        {2, "query_result", "QueryResult", "queryResult", "payload"},
        {3, "postgres_info", "PostgresInfo", "postgresInfo", "payload"},
        {4, "system_metrics", "SystemMetrics", "systemMetrics", "payload"},
        {5, "mongo_info", "MongoInfo", "mongoInfo", "payload"},
        {6, "mssql_info", "MSSQLInfo", "mssqlInfo", "payload"}}},
      {"ServerMessage",
       {{1, "query", "Query", "query", "payload"},
        {2, "error", "Error", "error", "payload"},
        {3, "registration", "RegistrationResult", "registration", "payload"},
        {4, "metrics_request", "SystemMetricsRequest", "metricsRequest", "payload"}}},
      {"AgentInfo",
       {{1, "key", "string", "key"},
        {2, "agent_id", "string", "agentId"},
        {3, "hostname", "string", "hostname"},
        {4, "ip", "string", "ip"},
        {5, "platform", "string", "platform"},
        {6, "auth", "bool", "auth"},
        {7, "test", "string", "test"},
        {8, "postgres_user", "string", "postgresUser"},
        {9, "postgres_pass", "string", "postgresPass"}}},
      {"RegisterRequest", {{1, "agent_info", "AgentInfo", "agentInfo"}}},
      {"RegisterResponse", {{1, "registration", "RegistrationResult", "registration"}}},
      {"RegistrationResult",
       {{1, "status", "string", "status"}, {2, "message", "string", "message"}}},
      {"Query",
       {{1, "query_id", "string", "queryId"},
        {2, "command", "string", "command"},
        {3, "database", "string", "database"}}},
      {"QueryResult",
       {{1, "query_id", "string", "queryId"}, {2, "result", "google.protobuf.Any", "result"}}},
      {"Error", {{1, "code", "string", "code"}, {2, "message", "string", "message"}}},
      {"ErrorResponse", {{1, "error", "Error", "error"}}},
      {"QueryRequest", {{1, "query", "Query", "query"}}},
      {"QueryResponse", {{1, "result", "QueryResult", "result"}}},
      {"PostgresInfo",
       {{1, "cluster_name", "string", "clusterName"},
        {2, "ip", "string", "ip"},
        {3, "hostname", "string", "hostname"},
        {4, "node_status", "string", "nodeStatus"},
        {5, "pg_version", "string", "pgVersion"},
        {6, "location", "string", "location"},
        {7, "pg_bouncer_status", "string", "pgBouncerStatus"},
        {8, "pg_service_status", "string", "pgServiceStatus"},
        {9, "replication_lag_sec", "int64", "replicationLagSec"},
        {10, "free_disk", "string", "freeDisk"},
        {11, "fd_percent", "int32", "fdPercent"},
        {13, "total_vcpu", "int32", "totalVcpu"},
        {14, "total_memory", "int64", "totalMemory"},
        {15, "config_path", "string", "configPath"}}},
      {"PostgresInfoRequest", {{1, "postgres_info", "PostgresInfo", "postgresInfo"}}},
      {"PostgresInfoResponse", {{1, "status", "string", "status"}}},
      {"MongoInfo",
       {{1, "cluster_name", "string", "clusterName"},
        {2, "ip", "string", "ip"},
        {3, "hostname", "string", "hostname"},
        {4, "node_status", "string", "nodeStatus"},
        {5, "mongo_version", "string", "mongoVersion"},
        {6, "location", "string", "location"},
        {7, "mongo_status", "string", "mongoStatus"},
        {8, "replica_set_name", "string", "replicaSetName"},
        {9, "replication_lag_sec", "int64", "replicationLagSec"},
        {10, "free_disk", "string", "freeDisk"},
        {11, "fd_percent", "int32", "fdPercent"},
        {12, "port", "string", "port"},
        {13, "total_vcpu", "int32", "totalVcpu"},
        {14, "total_memory", "int64", "totalMemory"},
        {15, "config_path", "string", "configPath"}}},
      {"MongoInfoRequest", {{1, "mongo_info", "MongoInfo", "mongoInfo"}}},
      {"MongoInfoResponse", {{1, "status", "string", "status"}}},
      {"MSSQLInfo",
       {{1, "cluster_name", "string", "clusterName"},
        {2, "ip", "string", "ip"},
        {3, "hostname", "string", "hostname"},
        {4, "node_status", "string", "nodeStatus"},
        {5, "version", "string", "version"},
        {6, "location", "string", "location"},
        {7, "status", "string", "status"},
        {8, "instance", "string", "instance"},
        {9, "free_disk", "string", "freeDisk"},
        {10, "fd_percent", "int32", "fdPercent"},
        {11, "port", "string", "port"},
        {12, "total_vcpu", "int32", "totalVcpu"},
        {13, "total_memory", "int64", "totalMemory"},
        {14, "config_path", "string", "configPath"},
        {15, "database", "string", "database"},
        {16, "is_ha_enabled", "bool", "isHaEnabled"},
        {17, "ha_role", "string", "haRole"},
        {18, "edition", "string", "edition"}}},
      {"MSSQLInfoRequest", {{1, "mssql_info", "MSSQLInfo", "mssqlInfo"}}},
      {"MSSQLInfoResponse", {{1, "status", "string", "status"}}},
      {"SystemMetrics",
       {{1, "cpu_usage", "double", "cpuUsage"},
        {2, "memory_usage", "double", "memoryUsage"},
        {3, "load_average_1m", "double", "loadAverage1m"},
        {4, "load_average_5m", "double", "loadAverage5m"},
        {5, "load_average_15m", "double", "loadAverage15m"},
        {6, "total_memory", "int64", "totalMemory"},
        {7, "free_memory", "int64", "freeMemory"},
        {8, "total_disk", "int64", "totalDisk"},
        {9, "free_disk", "int64", "freeDisk"},
        {10, "cpu_cores", "int32", "cpuCores"},
        {11, "os_version", "string", "osVersion"},
        {12, "kernel_version", "string", "kernelVersion"},
        {13, "uptime", "int64", "uptime"}}},
      {"SystemMetricsRequest", {{1, "agent_id", "string", "agentId"}}},
      {"SystemMetricsResponse",
       {{1, "status", "string", "status"},
        {2, "data", "google.protobuf.Struct", "data"},
        {3, "metrics", "SystemMetrics", "metrics"}}},
      {"AlarmCondition",
       {{1, "metric", "string", "metric"},
        {2, "operator", "string", "operator"},
        {3, "threshold", "string", "threshold"},
        {4, "duration_seconds", "int32", "durationSeconds"}}},
      {"AlarmConfiguration",
       {{1, "id", "string", "id"},
        {2, "name", "string", "name"},
        {3, "agent_id", "string", "agentId"},
        {4, "severity", "string", "severity"},
        {5, "condition", "AlarmCondition", "condition"},
        {6, "enabled", "bool", "enabled"},
        {7, "channels", "repeated string", "channels"}}},
      {"AlarmConfigRequest", {{1, "agent_id", "string", "agentId"}}},
      {"AlarmConfigResponse",
       {{1, "status", "string", "status"},
        {2, "configurations", "repeated AlarmConfiguration", "configurations"}}},
      {"AlarmEvent",
       {{1, "id", "string", "id"},
        {2, "alarm_id", "string", "alarmId"},
        {3, "agent_id", "string", "agentId"},
        {4, "status", "string", "status"},
        {5, "metric_name", "string", "metricName"},
        {6, "metric_value", "string", "metricValue"},
        {7, "message", "string", "message"},
        {8, "timestamp", "string", "timestamp"},
        {9, "severity", "string", "severity"},
        {10, "database", "string", "database"}}},
      {"ReportAlarmRequest",
       {{1, "agent_id", "string", "agentId"}, {2, "events", "repeated AlarmEvent", "events"}}},
      {"ReportAlarmResponse", {{1, "status", "string", "status"}}},
      {"ThresholdSettings",
       {{1, "cpu_threshold", "double", "cpuThreshold"},
        {2, "memory_threshold", "double", "memoryThreshold"},
        {3, "disk_threshold", "double", "diskThreshold"},
        {4, "slow_query_threshold_ms", "int64", "slowQueryThresholdMs"},
        {5, "connection_threshold", "int32", "connectionThreshold"},
        {6, "replication_lag_threshold", "int32", "replicationLagThreshold"},
        {7, "blocking_query_threshold_ms", "int64", "blockingQueryThresholdMs"}}},
      {"GetThresholdSettingsRequest", {{1, "agent_id", "string", "agentId"}}},
      {"GetThresholdSettingsResponse", {{1, "settings", "ThresholdSettings", "settings"}}},
      {"AgentVersionInfo",
       {{1, "version", "string", "version"},
        {2, "platform", "string", "platform"},
        {3, "architecture", "string", "architecture"},
        {4, "hostname", "string", "hostname"},
        {5, "os_version", "string", "osVersion"},
        {6, "go_version", "string", "goVersion"}}},
      {"ReportVersionRequest",
       {{1, "agent_id", "string", "agentId"},
        {2, "version_info", "AgentVersionInfo", "versionInfo"}}},
      {"ReportVersionResponse", {{1, "status", "string", "status"}}},
      {"MongoLogListRequest", {{1, "log_path", "string", "logPath"}}},
      {"MongoLogFile",
       {{1, "name", "string", "name"},
        {2, "path", "string", "path"},
        {3, "size", "int64", "size"},
        {4, "last_modified", "int64", "lastModified"}}},
      {"MongoLogListResponse", {{1, "log_files", "repeated MongoLogFile", "logFiles"}}},
      {"MongoLogAnalyzeRequest",
       {{1, "log_file_path", "string", "logFilePath"},
        {2, "slow_query_threshold_ms", "int64", "slowQueryThresholdMs"},
        {3, "agent_id", "string", "agentId"}}},
      {"MongoLogEntry",
       {{1, "timestamp", "int64", "timestamp"},
        {2, "severity", "string", "severity"},
        {3, "component", "string", "component"},
        {4, "context", "string", "context"},
        {5, "message", "string", "message"},
        {6, "db_name", "string", "dbName"},
        {7, "duration_millis", "int64", "durationMillis"},
        {8, "command", "string", "command"},
        {9, "plan_summary", "string", "planSummary"},
        {10, "namespace", "string", "namespace"}}},
      {"MongoLogAnalyzeResponse", {{1, "log_entries", "repeated MongoLogEntry", "logEntries"}}},
      {"PostgresLogListRequest",
       {{1, "agent_id", "string", "agentId"}, {2, "log_path", "string", "logPath"}}},
      {"PostgresLogFile",
       {{1, "name", "string", "name"},
        {2, "path", "string", "path"},
        {3, "size", "int64", "size"},
        {4, "last_modified", "int64", "lastModified"}}},
      {"PostgresLogListResponse", {{1, "log_files", "repeated PostgresLogFile", "logFiles"}}},
      {"PostgresLogAnalyzeRequest",
       {{1, "log_file_path", "string", "logFilePath"},
        {2, "slow_query_threshold_ms", "int64", "slowQueryThresholdMs"},
        {3, "agent_id", "string", "agentId"}}},
      {"PostgresLogEntry",
       {{1, "timestamp", "int64", "timestamp"},
        {2, "log_level", "string", "logLevel"},
        {3, "user_name", "string", "userName"},
        {4, "database", "string", "database"},
        {5, "process_id", "string", "processId"},
        {6, "connection_from", "string", "connectionFrom"},
        {7, "session_id", "string", "sessionId"},
        {8, "session_line_num", "string", "sessionLineNum"},
        {9, "command_tag", "string", "commandTag"},
        {10, "session_start_time", "string", "sessionStartTime"},
        {11, "virtual_transaction_id", "string", "virtualTransactionId"},
        {12, "transaction_id", "string", "transactionId"},
        {13, "error_severity", "string", "errorSeverity"},
        {14, "sql_state_code", "string", "sqlStateCode"},
        {15, "message", "string", "message"},
        {16, "detail", "string", "detail"},
        {17, "hint", "string", "hint"},
        {18, "internal_query", "string", "internalQuery"},
        {19, "duration_ms", "int64", "durationMs"}}},
      {"PostgresLogAnalyzeResponse",
       {{1, "log_entries", "repeated PostgresLogEntry", "logEntries"}}},
      {"PostgresConfigRequest",
       {{1, "agent_id", "string", "agentId"}, {2, "config_path", "string", "configPath"}}},
      {"PostgresConfigEntry",
       {{1, "parameter", "string", "parameter"},
        {2, "value", "string", "value"},
        {3, "description", "string", "description"},
        {4, "is_default", "bool", "isDefault"},
        {5, "category", "string", "category"}}},
      {"PostgresConfigResponse",
       {{1, "status", "string", "status"},
        {2, "config_path", "string", "configPath"},
        {3, "configurations", "repeated PostgresConfigEntry", "configurations"}}},
      {"Job",
       {{1, "job_id", "string", "jobId"},
        {2, "type", "JobType", "type"},
        {3, "status", "JobStatus", "status"},
        {4, "agent_id", "string", "agentId"},
        {5, "created_at", "google.protobuf.Timestamp", "createdAt"},
        {6, "updated_at", "google.protobuf.Timestamp", "updatedAt"},
        {7, "error_message", "string", "errorMessage"},
        {8, "parameters", "map<string, string>", "parameters"},
        {9, "result", "string", "result"}}},
      {"GetJobRequest", {{1, "job_id", "string", "jobId"}}},
      {"GetJobResponse", {{1, "job", "Job", "job"}}},
      {"ListJobsRequest",
       {{1, "agent_id", "string", "agentId"},
        {2, "status", "JobStatus", "status"},
        {3, "type", "JobType", "type"},
        {4, "limit", "int32", "limit"},
        {5, "offset", "int32", "offset"}}},
      {"ListJobsResponse", {{1, "jobs", "repeated Job", "jobs"}, {2, "total", "int32", "total"}}},
      {"MongoPromotePrimaryRequest",
       {{1, "job_id", "string", "jobId"},
        {2, "agent_id", "string", "agentId"},
        {3, "node_hostname", "string", "nodeHostname"},
        {4, "port", "int32", "port"},
        {5, "replica_set", "string", "replicaSet"},
        {6, "node_status", "string", "nodeStatus"}}},
      {"MongoPromotePrimaryResponse",
       {{1, "job_id", "string", "jobId"},
        {2, "status", "JobStatus", "status"},
        {3, "error_message", "string", "errorMessage"},
        {4, "result", "string", "result"}}},
      {"PostgresPromoteMasterRequest",
       {{1, "job_id", "string", "jobId"},
        {2, "agent_id", "string", "agentId"},
        {3, "node_hostname", "string", "nodeHostname"},
        {4, "data_directory", "string", "dataDirectory"}}},
      {"PostgresPromoteMasterResponse",
       {{1, "job_id", "string", "jobId"},
        {2, "status", "JobStatus", "status"},
        {3, "error_message", "string", "errorMessage"},
        {4, "result", "string", "result"}}},
      {"MongoFreezeSecondaryRequest",
       {{1, "job_id", "string", "jobId"},
        {2, "agent_id", "string", "agentId"},
        {3, "node_hostname", "string", "nodeHostname"},
        {4, "port", "int32", "port"},
        {5, "replica_set", "string", "replicaSet"},
        {6, "seconds", "int32", "seconds"}}},
      {"MongoFreezeSecondaryResponse",
       {{1, "job_id", "string", "jobId"},
        {2, "status", "JobStatus", "status"},
        {3, "error_message", "string", "errorMessage"},
        {4, "result", "string", "result"}}},
      {"ExplainQueryRequest",
       {{1, "agent_id", "string", "agentId"},
        {2, "database", "string", "database"},
        {3, "query", "string", "query"}}},
      {"ExplainQueryResponse",
       {{1, "plan", "string", "plan"},
        {2, "status", "string", "status"},
        {3, "error_message", "string", "errorMessage"}}},
      {"SlowQuery",
       {{1, "query_text", "string", "queryText"},
        {2, "database", "string", "database"},
        {3, "duration_ms", "double", "durationMs"},
        {4, "user", "string", "user"},
        {5, "client", "string", "client"},
        {6, "timestamp", "int64", "timestamp"},
        {7, "status", "string", "status"},
        {8, "command", "string", "command"},
        {9, "wait_type", "string", "waitType"},
        {10, "wait_time_ms", "double", "waitTimeMs"},
        {11, "cpu_time_ms", "double", "cpuTimeMs"},
        {12, "reads", "int64", "reads"},
        {13, "writes", "int64", "writes"},
        {14, "logical_reads", "int64", "logicalReads"}}},
      {"MSSQLLogFile",
       {{1, "name", "string", "name"},
        {2, "path", "string", "path"},
        {3, "size", "int64", "size"},
        {4, "last_modified", "int64", "lastModified"}}},
  };
  return kMessages;
}

// Like ExpectedMessage, this holds a short name and a complete list, here of value names with
// their numbers.
struct ExpectedEnum {
  std::string_view name;
  // The value names repeat the name of their enum because protobuf puts them in the scope around
  // the enum. Two plain UNKNOWN values in one package would clash.
  std::vector<std::pair<std::string_view, int>> values;
};

const std::vector<ExpectedEnum>& Enums() {
  // In proto3 the first value must be zero, and an enum field that was never set reads as zero. A
  // Job without a status therefore reads as JOB_STATUS_UNKNOWN, not as pending.
  static const std::vector<ExpectedEnum> kEnums = {
      {"JobStatus",
       {{"JOB_STATUS_UNKNOWN", 0},
        {"JOB_STATUS_PENDING", 1},
        {"JOB_STATUS_RUNNING", 2},
        {"JOB_STATUS_COMPLETED", 3},
        {"JOB_STATUS_FAILED", 4},
        {"JOB_STATUS_CANCELLED", 5}}},
      {"JobType",
       {{"JOB_TYPE_UNKNOWN", 0},
        {"JOB_TYPE_MONGO_PROMOTE_PRIMARY", 1},
        {"JOB_TYPE_POSTGRES_PROMOTE_MASTER", 2},
        {"JOB_TYPE_MONGO_FREEZE_SECONDARY", 3}}},
  };
  return kEnums;
}

// kBidi means that both sides stream. The contract has no call that streams in one direction only,
// so there is no value for it.
enum class Kind { kUnary, kBidi };

// Request and response are short message names, qualified before they are compared. The path is
// spelled out in full, so it checks the generated names independently instead of being built from
// them.
struct ExpectedMethod {
  std::string_view name;
  std::string_view path;  // what travels in the HTTP/2 :path header
  std::string_view request;
  std::string_view response;
  Kind kind;
};

// In the order of the service declaration.
const std::vector<ExpectedMethod>& Methods() {
  // The position counts here: the service test compares entry i with method i, so a new call goes
  // in the same place as in the schema. Type names cannot be derived from the call name:
  // PromoteMongoToPrimary takes a MongoPromotePrimaryRequest, and ExecuteQuery and StreamQueries
  // share one pair of types. Connect, StreamQueries and StreamPostgresInfo are the streaming
  // calls.
  static const std::vector<ExpectedMethod> kMethods = {
      {"Connect", "/agent.AgentService/Connect", "AgentMessage", "ServerMessage", Kind::kBidi},
      {"Register", "/agent.AgentService/Register", "RegisterRequest", "RegisterResponse",
       Kind::kUnary},
      {"ExecuteQuery", "/agent.AgentService/ExecuteQuery", "QueryRequest", "QueryResponse",
       Kind::kUnary},
      {"SendPostgresInfo", "/agent.AgentService/SendPostgresInfo", "PostgresInfoRequest",
       "PostgresInfoResponse", Kind::kUnary},
      {"StreamQueries", "/agent.AgentService/StreamQueries", "QueryRequest", "QueryResponse",
       Kind::kBidi},
      {"StreamPostgresInfo", "/agent.AgentService/StreamPostgresInfo", "PostgresInfoRequest",
       "PostgresInfoResponse", Kind::kBidi},
      {"SendSystemMetrics", "/agent.AgentService/SendSystemMetrics", "SystemMetricsRequest",
       "SystemMetricsResponse", Kind::kUnary},
      {"GetAlarmConfigurations", "/agent.AgentService/GetAlarmConfigurations", "AlarmConfigRequest",
       "AlarmConfigResponse", Kind::kUnary},
      {"ReportAlarm", "/agent.AgentService/ReportAlarm", "ReportAlarmRequest",
       "ReportAlarmResponse", Kind::kUnary},
      {"SendMongoInfo", "/agent.AgentService/SendMongoInfo", "MongoInfoRequest",
       "MongoInfoResponse", Kind::kUnary},
      {"ListMongoLogs", "/agent.AgentService/ListMongoLogs", "MongoLogListRequest",
       "MongoLogListResponse", Kind::kUnary},
      {"AnalyzeMongoLog", "/agent.AgentService/AnalyzeMongoLog", "MongoLogAnalyzeRequest",
       "MongoLogAnalyzeResponse", Kind::kUnary},
      {"ListPostgresLogs", "/agent.AgentService/ListPostgresLogs", "PostgresLogListRequest",
       "PostgresLogListResponse", Kind::kUnary},
      {"AnalyzePostgresLog", "/agent.AgentService/AnalyzePostgresLog", "PostgresLogAnalyzeRequest",
       "PostgresLogAnalyzeResponse", Kind::kUnary},
      {"ReadPostgresConfig", "/agent.AgentService/ReadPostgresConfig", "PostgresConfigRequest",
       "PostgresConfigResponse", Kind::kUnary},
      {"GetThresholdSettings", "/agent.AgentService/GetThresholdSettings",
       "GetThresholdSettingsRequest", "GetThresholdSettingsResponse", Kind::kUnary},
      {"ReportVersion", "/agent.AgentService/ReportVersion", "ReportVersionRequest",
       "ReportVersionResponse", Kind::kUnary},
      {"PromoteMongoToPrimary", "/agent.AgentService/PromoteMongoToPrimary",
       "MongoPromotePrimaryRequest", "MongoPromotePrimaryResponse", Kind::kUnary},
      {"FreezeMongoSecondary", "/agent.AgentService/FreezeMongoSecondary",
       "MongoFreezeSecondaryRequest", "MongoFreezeSecondaryResponse", Kind::kUnary},
      {"PromotePostgresToMaster", "/agent.AgentService/PromotePostgresToMaster",
       "PostgresPromoteMasterRequest", "PostgresPromoteMasterResponse", Kind::kUnary},
      {"GetJob", "/agent.AgentService/GetJob", "GetJobRequest", "GetJobResponse", Kind::kUnary},
      {"ListJobs", "/agent.AgentService/ListJobs", "ListJobsRequest", "ListJobsResponse",
       Kind::kUnary},
      {"ExplainQuery", "/agent.AgentService/ExplainQuery", "ExplainQueryRequest",
       "ExplainQueryResponse", Kind::kUnary},
      {"SendMSSQLInfo", "/agent.AgentService/SendMSSQLInfo", "MSSQLInfoRequest",
       "MSSQLInfoResponse", Kind::kUnary},
  };
  return kMethods;
}

// AgentMessage is just a way in; another message of the same schema would lead to the same file
// descriptor.
const pb::FileDescriptor& File() { return *wire::AgentMessage::descriptor()->file(); }

// Turns "AgentInfo" into "agent.AgentInfo", the form that the descriptor pool expects, with no
// leading dot.
std::string Qualified(std::string_view name) {
  return std::string(kPackage) + "." + std::string(name);
}

// Drops our own package prefix so that types read as in the tables; foreign
// types such as google.protobuf.Any stay fully qualified.
std::string ShortName(const std::string& full_name) {
  // The dot belongs to the prefix, so that a package whose name merely starts with "agent" is not
  // cut.
  const std::string prefix = std::string(kPackage) + ".";
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  // "agent.AlarmEvent" becomes "AlarmEvent", while "google.protobuf.Any" comes back unchanged.
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// Gives the declared type of a field in the notation of the tables, so that a mismatch is printed
// in readable form.
std::string TypeText(const pb::FieldDescriptor& field) {
  // Must be tested first: to protobuf a map is a repeated field of a generated entry message, so
  // Job.parameters would otherwise read "repeated Job.ParametersEntry".
  if (field.is_map()) {
    const pb::Descriptor& entry = *field.message_type();
    // The recursion goes one level deep, as a map's key is a scalar and its value cannot be
    // another map.
    return "map<" + TypeText(*entry.map_key()) + ", " + TypeText(*entry.map_value()) + ">";
  }
  std::string base;
  // type_name() says only "message" or "enum" for these kinds, so their names have to come from
  // the type they refer to.
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
    case pb::FieldDescriptor::TYPE_GROUP:
      base = ShortName(field.message_type()->full_name());
      break;
    case pb::FieldDescriptor::TYPE_ENUM:
      base = ShortName(field.enum_type()->full_name());
      break;
    default:
      // This is the declared type, not the C++ one. An int32 changed to sint32 is still an int32_t
      // in C++ but is encoded differently, and here it shows up as a different text.
      base = field.type_name();  // "string", "int64", "sint32", ...
  }
  // A map never gets here, although protobuf calls it repeated, since it has returned above.
  return field.is_repeated() ? "repeated " + base : base;
}

TEST(SchemaFile, HeaderImportsAndTopLevelCounts) {
  const pb::FileDescriptor& file = File();
  EXPECT_EQ(file.package(), kPackage);
  // The syntax decides how fields behave: in proto3 a plain scalar has no presence, so zero and
  // unset look alike to the receiver.
  EXPECT_EQ(file.syntax(), pb::FileDescriptor::SYNTAX_PROTO3);

  // A set, so the order of the import lines does not matter.
  std::set<std::string> imports;
  for (int i = 0; i < file.dependency_count(); ++i) imports.insert(file.dependency(i)->name());
  // Each import serves a field in the table: Any is QueryResult.result, Timestamp is used by Job
  // for created_at and updated_at, and Struct is SystemMetricsResponse.data.
  EXPECT_EQ(imports,
            (std::set<std::string>{"google/protobuf/any.proto", "google/protobuf/timestamp.proto",
                                   "google/protobuf/struct.proto"}));
  EXPECT_FALSE(file.options().has_go_package());

  // Nothing declared beyond the contract.
  EXPECT_EQ(static_cast<size_t>(file.message_type_count()), Messages().size());
  EXPECT_EQ(static_cast<size_t>(file.enum_type_count()), Enums().size());
  EXPECT_EQ(file.service_count(), 1);
  EXPECT_EQ(file.extension_count(), 0);
}

TEST(SchemaMessages, EveryFieldMatchesTheContract) {
  // The pool holds the descriptors of all generated code linked into the program, well-known types
  // included, so it needs full names.
  const pb::DescriptorPool& pool = *pb::DescriptorPool::generated_pool();
  // Guards the table itself: an entry listed twice would keep the count right while another
  // message is missing.
  std::set<std::string_view> seen;
  for (const ExpectedMessage& expected : Messages()) {
    // Adds the message name to each failure inside the loop, which would otherwise not say which
    // entry was meant.
    SCOPED_TRACE(std::string(expected.name));
    EXPECT_TRUE(seen.insert(expected.name).second) << "message listed twice";
    const pb::Descriptor* msg = pool.FindMessageTypeByName(Qualified(expected.name));
    // Reports and moves on instead of using ASSERT, so that one missing message does not hide
    // problems in the rest.
    if (msg == nullptr) {
      ADD_FAILURE() << "message missing from the schema";
      continue;
    }
    // Comparing addresses is enough, as each file has one descriptor in the pool. It catches a
    // type of the same name that comes from another file of the package.
    EXPECT_EQ(msg->file(), &File());
    EXPECT_EQ(msg->containing_type(), nullptr) << "must be a top-level message";
    // Rows are looked up one by one below, so this count is what exposes a field that the table
    // does not list.
    EXPECT_EQ(static_cast<size_t>(msg->field_count()), expected.fields.size())
        << "extra or missing fields";

    bool has_oneof = false;
    for (const ExpectedField& want : expected.fields) {
      SCOPED_TRACE(std::string(want.name));
      // Searches by number because that is what the encoded bytes carry. A renamed field then
      // shows as a wrong name, and a renumbered one as a missing number.
      const pb::FieldDescriptor* field = msg->FindFieldByNumber(want.number);
      if (field == nullptr) {
        ADD_FAILURE() << "no field numbered " << want.number;
        continue;
      }
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(TypeText(*field), want.type);
      EXPECT_EQ(field->json_name(), want.json_name);
      // The optional keyword would let the receiver tell an unset field from a zero one, and it
      // would wrap the field in a synthetic oneof.
      EXPECT_FALSE(field->has_optional_keyword()) << "scalars carry no explicit presence";

      // The real_ variant skips the synthetic oneofs made for optional fields, so only a oneof
      // written in the schema counts.
      const pb::OneofDescriptor* oneof = field->real_containing_oneof();
      // No oneof becomes an empty string, which equals the default in ExpectedField. One
      // comparison thus covers both a missing oneof and an unexpected one.
      EXPECT_EQ(oneof == nullptr ? std::string() : oneof->name(), want.oneof);
      // Collects over all rows, so a message with at least one payload row expects a oneof.
      has_oneof = has_oneof || !want.oneof.empty();
    }
    // With the rows above, this pins the count: AgentMessage has one oneof, AgentInfo has none,
    // and a second one fails in either.
    EXPECT_EQ(msg->real_oneof_decl_count(), has_oneof ? 1 : 0);

    // Only the map of Job brings a nested (entry) type; see its own test.
    EXPECT_EQ(msg->nested_type_count(), expected.name == "Job" ? 1 : 0);
    // Enums nested in a message would escape the count of top-level enums, so they are ruled out
    // here.
    EXPECT_EQ(msg->enum_type_count(), 0);
  }
}

// The main table only says "map<string, string>". This test looks at the entry message behind it,
// which is what really travels on the wire.
TEST(SchemaMessages, JobParametersIsAStringToStringMap) {
  const pb::FieldDescriptor* field = wire::Job::descriptor()->FindFieldByName("parameters");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->number(), 8);
  // Fatal, because the entry type read below makes sense only for a map.
  ASSERT_TRUE(field->is_map());
  // True for a map as well: each pair is sent as one repeated entry message.
  EXPECT_TRUE(field->is_repeated());

  const pb::Descriptor& entry = *field->message_type();
  // protoc makes the entry name from the field name in camel case plus "Entry", so renaming the
  // field would change it too.
  EXPECT_EQ(entry.full_name(), "agent.Job.ParametersEntry");
  EXPECT_TRUE(entry.options().map_entry());
  ASSERT_EQ(entry.field_count(), 2);
  struct Want {
    int number;
    std::string_view name;
  };
  // protobuf fixes these numbers for every map: the key is field 1 and the value field 2.
  for (const Want& want : {Want{1, "key"}, Want{2, "value"}}) {
    SCOPED_TRACE(std::string(want.name));
    const pb::FieldDescriptor* f = entry.FindFieldByNumber(want.number);
    // Fatal, since the next lines read through the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), want.name);
    EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_STRING);
  }
}

TEST(SchemaMessages, PostgresInfoLeavesFieldTwelveUnused) {
  // The numbers on both sides of the gap are in use: 11 is fd_percent and 13 is total_vcpu.
  EXPECT_EQ(wire::PostgresInfo::descriptor()->FindFieldByNumber(12), nullptr);

  // MongoInfo does use 12 (port); its bytes read as PostgresInfo must keep 12
  // as an unknown field and carry it through a re-encode untouched.
  wire::MongoInfo mongo;
  // A field that only MongoInfo knows. As a string it is encoded as a tag, a length of 5 and the
  // digits.
  mongo.set_port("27017");
  // Number 13 is an int32 in both messages, so this value must arrive as a known field and act as
  // the counterpart of port.
  mongo.set_total_vcpu(4);
  wire::PostgresInfo pg;
  // Parsing succeeds although number 12 is not declared: protobuf puts fields it does not know
  // aside instead of rejecting the message.
  ASSERT_TRUE(pg.ParseFromString(mongo.SerializeAsString()));
  EXPECT_EQ(pg.total_vcpu(), 4);

  // Unknown fields have no generated accessor by name, so they are read through reflection.
  const pb::UnknownFieldSet& unknown = pg.GetReflection()->GetUnknownFields(pg);
  // Exactly one: port is unknown, and total_vcpu was recognised and so is not in this set.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 12);
  // Fatal, because length_delimited() may be called only on an entry of this type. Strings are
  // encoded that way, and without a schema the parser cannot tell more about them.
  ASSERT_EQ(unknown.field(0).type(), pb::UnknownField::TYPE_LENGTH_DELIMITED);
  EXPECT_EQ(unknown.field(0).length_delimited(), "27017");

  // Serializing pg writes the known total_vcpu and the kept field 12, so reading the bytes as
  // MongoInfo again restores both. An older peer can thus pass on fields it does not know.
  wire::MongoInfo back;
  ASSERT_TRUE(back.ParseFromString(pg.SerializeAsString()));
  EXPECT_EQ(back.port(), "27017");
  EXPECT_EQ(back.total_vcpu(), 4);
}

TEST(SchemaEnums, ValuesAndNumbers) {
  for (const ExpectedEnum& expected : Enums()) {
    SCOPED_TRACE(std::string(expected.name));
    // Looked up by full name, such as "agent.JobStatus", in the same pool as the messages.
    const pb::EnumDescriptor* e =
        pb::DescriptorPool::generated_pool()->FindEnumTypeByName(Qualified(expected.name));
    if (e == nullptr) {
      ADD_FAILURE() << "enum missing from the schema";
      continue;
    }
    EXPECT_EQ(e->containing_type(), nullptr) << "must be a top-level enum";
    // The loop below checks only the names in the table, so an extra value in the schema, even an
    // alias for an existing number, shows up here.
    EXPECT_EQ(static_cast<size_t>(e->value_count()), expected.values.size());
    for (const auto& [name, number] : expected.values) {
      SCOPED_TRACE(std::string(name));
      const pb::EnumValueDescriptor* v = e->FindValueByName(std::string(name));
      // Fatal, unlike the missing enum above: one unknown value name ends the whole test,
      // including the enums still to come.
      ASSERT_NE(v, nullptr);
      // The number is what a message carries, so renumbering a value would make the two sides read
      // different states from the same bytes.
      EXPECT_EQ(v->number(), number);
    }
  }
}

TEST(SchemaService, CallsInDeclaredOrderWithPathsTypesAndKinds) {
  const pb::ServiceDescriptor* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName("agent.AgentService");
  ASSERT_NE(service, nullptr);
  // Ties the name that the generated gRPC class reports to the one in the descriptor.
  EXPECT_EQ(std::string(wire::AgentService::service_full_name()), service->full_name());
  // Fatal, because the loop uses the index of the schema on the table; with fewer entries than
  // methods it would read past the end.
  ASSERT_EQ(static_cast<size_t>(service->method_count()), Methods().size());

  for (int i = 0; i < service->method_count(); ++i) {
    // Paired by position, not by name. A call inserted in only one of the two lists already fails
    // the count above, and two swapped calls fail the name check below.
    const ExpectedMethod& want = Methods()[i];
    const pb::MethodDescriptor& m = *service->method(i);
    SCOPED_TRACE(std::string(want.name));
    EXPECT_EQ(m.name(), want.name) << "declared at position " << i;
    EXPECT_EQ(m.full_name(), "agent.AgentService." + std::string(want.name));
    // Builds the path as gRPC does, from a slash, the full service name, a slash and the method
    // name, giving "/agent.AgentService/Connect". Renaming the package, the service or the method
    // would change it.
    EXPECT_EQ("/" + service->full_name() + "/" + m.name(), want.path);
    // Comparing full names means that a type of the same short name from another package does not
    // pass.
    EXPECT_EQ(m.input_type()->full_name(), Qualified(want.request));
    EXPECT_EQ(m.output_type()->full_name(), Qualified(want.response));
    const bool bidi = want.kind == Kind::kBidi;
    // Both flags are compared with the same value, so a call that streams in one direction fails
    // one of the two checks whichever kind the table gives it.
    EXPECT_EQ(m.client_streaming(), bidi);
    EXPECT_EQ(m.server_streaming(), bidi);
  }
}

}  // namespace
