#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "engine/mongo/log_line.hpp"
#include "platform/env.hpp"

// Reads a MongoDB server log for slow operations.
namespace nodewarden::engine::mongo {

// The server's version text ("7.0.4"), or empty when it cannot be asked.
using VersionSource = std::function<std::string()>;

struct MongoLogAnalysis {
  std::vector<MongoLogEntry> entries;
  uint64_t lines_read = 0;
  uint64_t valid_entries = 0;
  uint64_t slow_queries = 0;
};

// Entries of the log at `path` slower than `threshold_ms` (all valid entries
// when it is 0). With a threshold and no such entry: the entries of the last
// 24 hours (by env.Now()), else the last 20 valid entries, else the first 20
// raw lines. Files above 50 MB are cut to their last 20000 lines, above
// 100 MB to their last 50000. The format is JSON when `version` names a 6, 7
// or 8 server or the first line is a JSON object; plain text otherwise.
//
// The file is streamed in blocks; memory is what the result keeps plus one
// block. Errors: "log dosyası bulunamadı: <path>", "dosya bilgisi alınamadı:
// ...", "failed to open log file: ...", "error reading log file: ..." (also
// for a line longer than 65536 bytes). Only a regular file is read, never
// through a symbolic link (see OpenLogFile); a closed `stop` ends the
// reading between two blocks.
Expected<MongoLogAnalysis> AnalyzeMongoLog(platform::Env& env, const std::string& path,
                                           int64_t threshold_ms, const VersionSource& version,
                                           const StopSignal* stop = nullptr);

// The last `n` lines of the file (a final line feed ends the last line; a
// carriage return before it is kept out), found by reading backwards in
// blocks until n line ends are seen; memory holds only those lines. Errors when the file cannot be
// opened or read, or a line is longer than 65536 bytes.
Expected<std::vector<std::string>> readLastLines(platform::Env& env, const std::string& path,
                                                 uint64_t n, const StopSignal* stop = nullptr);

inline constexpr size_t kMaxMongoLogLineBytes = 65536;

}  // namespace nodewarden::engine::mongo
