#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timings.hpp"
#include "platform/env.hpp"

// Where the watched server keeps its configuration file and its data, found
// from the running process's arguments, the usual places, and the server's
// own help text. Each program runs within timings.program_timeout.
namespace nodewarden::engine::mongo {

// The path given after --config, --f or -f (in this order of preference) in
// one `ps -ef` line, either as the next field or after "=". nullopt when the
// line names none.
std::optional<std::string> ConfigPathFromProcessLine(std::string_view line);
// The path after --dbpath (next field, or after "=") in one `ps -ef` line.
std::optional<std::string> DataDirFromProcessLine(std::string_view line);

// The command lines (arguments joined by spaces) of the running processes
// that mention mongod, read from /proc; nullopt where there is no /proc.
std::optional<std::vector<std::string>> MongodCommandLines(platform::Env& env);

// The server's data directory, or empty.
std::string findMongoDBDataDir(platform::Env& env, const Timings& timings);
// The server's configuration file, or empty.
std::string findMongoConfigFile(platform::Env& env, const Timings& timings);

}  // namespace nodewarden::engine::mongo
