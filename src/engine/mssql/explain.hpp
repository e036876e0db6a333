#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "engine/mssql/sql_session.hpp"
#include "platform/env.hpp"

// Execution plans of SQL Server statements: the actual plan the server
// returns while running the statement, else the plan cache, else a
// placeholder plan.
namespace nodewarden::engine::mssql {

// The batch that runs `query` with the actual plan returned as an extra
// result set.
std::string StatisticsXmlBatch(std::string_view query);

// The plan-cache fallback batch: runs `query` once more inside a transaction
// that is rolled back, then reads the plan of the latest cached statement.
// Single quotes are doubled inside the N'…' literal.
std::string PlanCacheBatch(std::string_view query);

// "USE [name]" with "]" doubled, so the name stays one identifier.
std::string UseDatabaseSQL(std::string_view database);

// The table a placeholder plan names: the word after FROM, else "Bilinmiyor".
std::string PlaceholderTableName(std::string_view query);

// The placeholder plan XML for `query` on `database` and `table`; attribute
// values escaped.
std::string BasicPlanXML(std::string_view query, std::string_view database, std::string_view table);

// The placeholder answer: success, the generated plan, the milliseconds since
// `start`, "estimated" and the note that no real plan was obtained.
ValueMap createBasicPlanXML(std::string_view query, std::string_view database,
                            std::chrono::steady_clock::time_point start);

// Runs `query` on `database` (empty: the login's default) to obtain its plan.
// Never fails outward: a connection or database-change failure is an error
// map, every other failure ends in the placeholder plan.
ValueMap processExplainMSSQLQuery(const Connector& connect, const Login& login,
                                  std::string_view query, std::string_view database);

}  // namespace nodewarden::engine::mssql
