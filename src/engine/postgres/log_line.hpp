#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// Pure scanners for PostgreSQL server log lines written with the prefix
// "%m [%p] " (time stamp with numeric zone, process id in brackets). They are
// hand-written because the analyser runs them on every line of files of
// hundreds of megabytes; each one matches exactly what its pattern, quoted
// above it, matches under RE2 rules (\s is [\t\n\f\r ], \d and \w are ASCII).
namespace nodewarden::engine::postgres {

// The four groups of a prefixed line.
struct LogLineParts {
  std::string_view timestamp;   // with zone, not yet trimmed of surrounding blanks
  std::string_view process_id;  // digits
  std::string_view level;       // LOG, ERROR, STATEMENT, DETAIL, ...
  std::string_view message;     // the rest of the line, not trimmed
};

// ^([\d-]+ [\d:.]+(?:\.\d+)?\s+(?:\+|\-)\d+)\s+\[(\d+)\]\s+(\w+):\s+(.*)$
// A line whose zone is a name (UTC) does not match: it is a continuation.
std::optional<LogLineParts> MatchLogLine(std::string_view line);

// Time stamp text of a prefixed line ("2024-01-15 10:30:45.123 +03") as Unix
// seconds. A two-digit zone is read as whole hours; the zone must otherwise
// have four digits. The fraction may have any number of digits or be absent;
// any run of spaces may stand between the time and the zone. Error texts
// name the text and what is wrong with it.
Expected<int64_t> ParseLogTimestamp(std::string_view text);

// The time stamp as ParseLogTimestamp reads it: trimmed, with a two-digit
// zone widened to four digits ("+03" to "+0300"). For error lines.
std::string ExpandLogZone(std::string_view timestamp);

// (?:.*?)duration:\s*([\d.]+)\s*ms — the number text of the first
// "duration:" that is followed by a number and "ms".
std::optional<std::string_view> FindDuration(std::string_view message);

// Milliseconds from a FindDuration number, truncated toward zero; nullopt when
// the text is not a decimal number (such as "1.2.3" or ".").
std::optional<int64_t> ParseDurationMs(std::string_view number);

struct ConnectionFields {
  std::string_view user;
  std::string_view database;
};

// user=(\S+)\s+database=(\S+) at its leftmost match.
std::optional<ConnectionFields> FindConnection(std::string_view message);

// (?i)^(SELECT|INSERT|UPDATE|DELETE|WITH|CREATE|ALTER|DROP|TRUNCATE|BEGIN|COMMIT|ROLLBACK)
bool StartsStatement(std::string_view text);

// ;\s*$
bool EndsStatement(std::string_view text);

}  // namespace nodewarden::engine::postgres
