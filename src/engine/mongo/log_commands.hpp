#pragma once

#include <cstdint>
#include <string_view>

#include "common/timings.hpp"
#include "engine/mongo/log_analyzer.hpp"
#include "engine/mongo/log_files.hpp"
#include "engine/shared/answers.hpp"
#include "reporter/dispatch.hpp"

// The MongoDB log commands of the server link. They answer on every
// platform; each parses its arguments, does the work and sends its answer.
namespace nodewarden::engine::mongo {

// list_mongo_logs|<optional directory or file>
reporter::CommandHandler ListMongoLogsHandler(Timings timings, MongoLocations where);
// analyze_mongo_log|<log file>|<slow-query threshold in ms>
reporter::CommandHandler AnalyzeMongoLogHandler(VersionSource version);

using engine::ParseThresholdMs;

}  // namespace nodewarden::engine::mongo
