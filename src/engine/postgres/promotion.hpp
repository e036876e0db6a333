#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/stop_signal.hpp"
#include "common/timings.hpp"
#include "common/value.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "platform/env.hpp"
#include "reporter/dispatch.hpp"

// Failover jobs that the server drives through stream commands. They run on
// the command listener's thread and may take minutes; every failure is
// reported in the response, never as an error value.
namespace nodewarden::engine::postgres {

// Turns the local PostgreSQL standby into a primary: finds the data directory
// when the request names none, checks that the server runs and is a standby,
// then tries a trigger file and, failing that, `pg_ctl promote`, polling the
// node's role after each. COMPLETED with a result text, or FAILED with an
// error message. All waits come from `timings`; every program is time-limited.
// When the agent runs as root, pg_ctl runs as the owner of the data directory.
// Closing `stop` ends the polls at once (FAILED, nothing further is run).
wire::PostgresPromoteMasterResponse PromotePostgresToMaster(
    platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
    const wire::PostgresPromoteMasterRequest& request, const StopSignal* stop = nullptr);

// The data directory a postgresql.conf text sets: the first active
// data_directory line that has an "=", white space and then quotes removed
// from both ends. nullopt when there is none or its value is empty.
std::optional<std::string> PromoteDataDirectoryFromConfig(std::string_view config_text);

// The data directory of the first server process in `ps aux` output: the word
// after the first "-D" of a line naming postgres or postmaster ("-D/dir"
// written as one word gives "/dir"). nullopt when no line qualifies.
std::optional<std::string> DataDirectoryFromProcessList(std::string_view ps_output);

// The data directory of a "pg_ctl promote -D <dir>" command: the text between
// the first and the second "-D", trimmed; empty when there is no "-D".
std::string DataDirectoryFromPromoteCommand(std::string_view command);

// The handler of "pg_ctl promote ..." on platform "postgres": runs
// PromotePostgresToMaster with the command's data directory and answers with
// JobAnswer.
reporter::CommandHandler PostgresPromoteHandler(Timings timings);

}  // namespace nodewarden::engine::postgres
