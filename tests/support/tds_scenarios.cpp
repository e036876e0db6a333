/*
 * Turns the description of a SQL Server node into pattern rules for the TDS test server.
 * NamedScenario fills in a description for a known name, and Install registers the replies. The
 * server tries its newest rule first, so where two patterns fit one batch, the one installed later
 * here answers.
 */
#include "support/tds_scenarios.hpp"

namespace nodewarden::testing {

namespace {
TdsReply Text(std::string column, const std::string& value) {
  return TdsReply{.result_sets = {OneValue(std::move(column), TdsType::kNVarChar, value)}};
}
// One text column and no row when `value` is empty.
TdsReply TextOrNoRow(std::string column, const std::string& value) {
  if (!value.empty()) return Text(std::move(column), value);
  return TdsReply{.result_sets = {{.columns = {{std::move(column), TdsType::kNVarChar}}}}};
}
}  // namespace

std::optional<SqlServerScenario> NamedScenario(std::string_view name) {
  SqlServerScenario s;
  // Returns before the group fields are filled, leaving HADR off and the role, group and cluster
  // empty.
  if (name == "standalone") return s;
  s.hadr_enabled = true;
  s.group = "AG_SALES";
  s.cluster = "WSFC_SALES";
  if (name == "ag-primary") {
    s.role = "PRIMARY";
  } else if (name == "ag-secondary") {
    s.role = "SECONDARY";
  } else if (name == "resolving") {
    s.role = "RESOLVING";
  } else {
    return std::nullopt;
  }
  return s;
}

void Install(TdsTestServer& server, const SqlServerScenario& s) {
  server.OnMatch(R"((?i)^\s*SELECT\s+@@VERSION\s*;?\s*$)", Text("", s.version_text));
  server.OnMatch(
      R"((?i)@@VERSION\s*,\s*SERVERPROPERTY\('Edition'\))",
      TdsReply{.result_sets = {{.columns = {{"", TdsType::kNVarChar}, {"", TdsType::kNVarChar}},
                                .rows = {{s.version_text, s.edition}}}}});
  server.OnMatch("IsHadrEnabled",
                 TdsReply{.result_sets = {OneValue("", TdsType::kInt, int64_t{s.hadr_enabled})}});
  // The (?s) flag lets the dot cross line breaks, so the two words may stand on different lines of
  // the query.
  server.OnMatch(R"((?s)role_desc.*@@SERVERNAME)", TextOrNoRow("role_desc", s.role));
  server.OnMatch(R"(role_desc\s*=\s*'SECONDARY')",
                 Text("", s.role == "SECONDARY" ? "SECONDARY" : "UNKNOWN"));
  server.OnMatch(R"(sys\.availability_groups)", TextOrNoRow("name", s.group));
  server.OnMatch("dm_hadr_cluster", TextOrNoRow("cluster_name", s.cluster));
  server.OnMatch("InstanceDefaultDataPath", Text("", s.data_path));
  // Joined without a separator, so data_path must end in a slash, as "/var/opt/mssql/data/" does.
  server.OnMatch("master_files", Text("physical_name", s.data_path + "master.mdf"));
  server.OnMatch("ErrorLogFileName", Text("", s.error_log));
}

}  // namespace nodewarden::testing
