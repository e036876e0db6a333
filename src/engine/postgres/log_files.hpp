#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "engine/postgres/log_records.hpp"
#include "platform/env.hpp"

// Finds the PostgreSQL server's log files on this host.
namespace nodewarden::engine::postgres {

// Lists the log files in `log_path` (a directory, not descended into, or one
// file), or, when it is empty, in the log directory named by postgresql.conf
// or else the first usual log location that exists. Fails when no PostgreSQL
// process runs, when no directory is found or the path does not exist, when
// the directory cannot be listed, and when a single file given is not a
// PostgreSQL log. A directory without logs gives an empty list.
Expected<std::vector<PostgresLogFile>> FindPostgresLogFiles(platform::Env& env,
                                                            const std::string& log_path);

// Whether `pgrep postgres` finds a process.
bool isPgRunning(platform::Env& env);

// The log_directory of `config_file`, made absolute against the data directory
// when relative; empty when unset or unreadable.
std::string getLogPathFromConfig(platform::Env& env, const std::string& config_file);

// Whether a file name is taken for a PostgreSQL log: a .log, .csv or .log.gz
// file (any case) whose name isMatchingPostgresLogName accepts.
bool isPostgresArtifact(std::string_view name);

// Whether a lower-case file name starts with a PostgreSQL word, or has one
// followed somewhere later by a date such as 2024-01-15 or 2024_01_15.
bool isMatchingPostgresLogName(std::string_view file_name);

}  // namespace nodewarden::engine::postgres
