#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/tds_test_server.hpp"

// What the watched SQL Server answers to the node probe's questions, as a
// script for the TDS test server.
namespace nodewarden::testing {

struct SqlServerScenario {
  std::string version_text =
      "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n\tSep 24 2019 13:48:23 \n\t"
      "Developer Edition (64-bit) on Linux";
  std::string edition = "Developer Edition (64-bit)";
  bool hadr_enabled = false;
  // This replica's role_desc; empty: no replica row (NULL reads as absent).
  std::string role;
  std::string group;
  std::string cluster;
  std::string data_path = "/var/opt/mssql/data/";
  std::string error_log = "/var/opt/mssql/log/errorlog";
};

// "standalone", "ag-primary", "ag-secondary", "resolving"; nullopt for other
// names.
std::optional<SqlServerScenario> NamedScenario(std::string_view name);

// Adds the scenario's answers to `server`'s script.
void Install(TdsTestServer& server, const SqlServerScenario& scenario);

}  // namespace nodewarden::testing
