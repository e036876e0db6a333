#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/wire.hpp"
#include "engine/shared/answers.hpp"
#include "platform/env.hpp"
#include "reporter/dispatch.hpp"

// The PostgreSQL host commands of the server link: listing the server's log
// files, analysing one log for slow queries and errors, and reading its
// postgresql.conf. Each handler parses its arguments, does the work through
// the PostgreSQL probes, and encodes and sends its own answer.
namespace nodewarden::engine::postgres {

// list_postgres_logs|<optional directory or file>
reporter::CommandHandler ListPostgresLogsHandler();
// read_postgres_config|<optional postgresql.conf path>
reporter::CommandHandler ReadPostgresConfigHandler();
// analyze_postgres_log|<log file>|<slow-query threshold in ms>
reporter::CommandHandler AnalyzePostgresLogHandler();

using engine::ParseThresholdMs;

// Reads the PostgreSQL configuration named by the request, or the file
// FindPostgresConfigFile finds when it names none. On failure the response
// still carries status "error" (and the path once it is known) next to the
// error.
std::pair<wire::PostgresConfigResponse, Status> ReadPostgresConfig(
    platform::Env& env, const wire::PostgresConfigRequest& request);

}  // namespace nodewarden::engine::postgres
