#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "engine/shared/log_file.hpp"
#include "platform/env.hpp"

// Finds the MongoDB server's log files on this host.
namespace nodewarden::engine::mongo {

using MongoLogFile = engine::LogFile;

// Where the node report's probe finds the server's configuration file and
// data directory; either may be unset (nothing found that way).
struct MongoLocations {
  std::function<std::string()> config_file;
  std::function<std::string()> data_dir;
};

// Lists the MongoDB log files in `log_path` (a directory, not descended into,
// or one file), or, when it is empty, in the directory found from the running
// process, the configuration file, the data directory, the usual locations or
// the process's open files. Fails when no mongod runs, when the path does not
// exist, when a single file given is neither a MongoDB log nor in a directory,
// and when the directory cannot be listed. No log found: an empty list.
Expected<std::vector<MongoLogFile>> FindMongoLogFiles(platform::Env& env, const Timings& timings,
                                                      const MongoLocations& where,
                                                      const std::string& log_path);

// Whether `pgrep mongod` finds a process.
bool isMongoDBRunning(platform::Env& env, const Timings& timings);

// The --logpath of a mongod in `ps -ef` output; empty when none.
std::string LogPathFromProcessList(std::string_view ps_output);

// The log path a mongod configuration file sets (YAML "path:"/"logPath:" or
// the older "logpath="/"path="), trimmed; empty when none or unreadable.
std::string getLogPathFromConfig(platform::Env& env, const std::string& config_file);

// The ninth field of the first `lsof` line (more than eight fields) whose
// lower-cased path satisfies `accept`; empty when none.
std::string PathFromLsof(std::string_view lsof_output,
                         const std::function<bool(std::string_view lower)>& accept);

// Whether a file name is taken for a MongoDB log (rotated ones included).
bool isMongoDBArtifact(std::string_view name);
// Whether a file name begins with "mongo" and ends with ".log" (any case).
bool isMatchingMongoDBLogName(std::string_view name);

}  // namespace nodewarden::engine::mongo
