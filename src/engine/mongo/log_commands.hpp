#pragma once

#include <cstdint>
#include <string_view>

#include "common/timings.hpp"
#include "engine/mongo/log_analyzer.hpp"
#include "engine/mongo/log_files.hpp"
#include "reporter/dispatch.hpp"

// The MongoDB log commands of the server link. They answer on every
// platform; each parses its arguments, does the work and sends its answer.
namespace nodewarden::engine::mongo {

// list_mongo_logs|<optional directory or file>
reporter::CommandHandler ListMongoLogsHandler(Timings timings, MongoLocations where);
// analyze_mongo_log|<log file>|<slow-query threshold in ms>
reporter::CommandHandler AnalyzeMongoLogHandler(VersionSource version);

// `text` as a signed 64-bit decimal number; 0 when empty, malformed or out
// of range.
int64_t ParseThresholdMs(std::string_view text);

}  // namespace nodewarden::engine::mongo
