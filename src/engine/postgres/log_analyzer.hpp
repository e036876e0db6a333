#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "engine/postgres/log_records.hpp"
#include "platform/env.hpp"

// Reads a PostgreSQL server log written with the line prefix "%m [%p] " into
// entries: a prefixed line starts an entry, the lines after it continue its
// statement or its message.
namespace nodewarden::engine::postgres {

// Every entry of the file at `log_file_path`, in file order, with durations,
// statements, user and database picked out of the messages. The slow-query
// threshold and the last-24-hours cut-off (from env.Now()) only drive the log
// lines; they filter nothing.
//
// Errors: "log dosyası açılamadı: ..." when the file cannot be opened, "log
// dosyası okuma hatası: ..." when reading fails or a line with its line feed
// exceeds 65536 bytes (then no entries are returned).
//
// The file is read once, sequentially, in large blocks, and never held whole:
// memory is the kept text of the entries plus a fixed read buffer. Only a
// regular file is read, never through a symbolic link (see OpenLogFile); a
// closed `stop` ends the reading between two blocks (kCanceled).
Expected<PostgresLogAnalyzeResponse> AnalyzePostgresLog(platform::Env& env,
                                                        const std::string& log_file_path,
                                                        int64_t slow_query_threshold_ms,
                                                        const StopSignal* stop = nullptr);

// Longest line, line feed included, that the reader accepts.
inline constexpr size_t kMaxLogLineBytes = 65536;

}  // namespace nodewarden::engine::postgres
