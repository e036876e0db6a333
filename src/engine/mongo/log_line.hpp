#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// One line of a MongoDB server log, in either of its two formats: the
// structured JSON lines of current servers or the older plain-text lines.
namespace nodewarden::engine::mongo {

struct MongoLogEntry {
  int64_t timestamp = 0;  // Unix seconds
  std::string severity;
  std::string component;
  std::string context;
  std::string message;
  std::string db_name;
  int64_t duration_millis = 0;
  std::string command;
  std::string plan_summary;
  std::string ns;

  bool operator==(const MongoLogEntry&) const = default;
};

// Whether a line is one JSON object: "{" ... "}" with only blanks around.
bool IsJsonLogLine(std::string_view line);

// An RFC 3339 time ("2024-01-15T10:00:00.123+03:00", "...Z") as Unix
// seconds; nullopt when the text is not one.
std::optional<int64_t> ParseRFC3339Seconds(std::string_view text);

// A JSON value written back compactly: object members in ascending byte
// order of key, numbers as doubles in their shortest form, and <, >, &,
// U+2028 and U+2029 inside strings escaped. Errors on invalid JSON.
Expected<std::string> CanonicalJson(std::string_view json);

// The fields of one structured line that the analysis looks at before it
// decides to keep the entry. Texts point into the parser and the line; they
// stay valid until the next Parse.
struct JsonLogFields {
  bool has_date = false;
  std::string_view date;
  std::string_view severity, component, context, message;
  std::string_view ns, db, command_db, plan_summary;
  bool has_command = false;  // present and not null
  int64_t duration_millis = 0;
};

// Reads structured lines. Holds the parser's buffers, so one reader serves a
// whole file; not thread-safe.
class JsonLogReader {
 public:
  JsonLogReader();
  ~JsonLogReader();
  JsonLogReader(const JsonLogReader&) = delete;
  JsonLogReader& operator=(const JsonLogReader&) = delete;

  // Parses `line`, whose bytes must be followed by at least kPadding readable
  // bytes (their content does not matter). A line that is not one JSON
  // object, or has a known member of the wrong type, is an error.
  Expected<JsonLogFields> Parse(std::string_view line);

  // The entry of the line parsed last; `now` stands in for a missing or
  // unreadable time. The command is written back as CanonicalJson does.
  Expected<MongoLogEntry> ToEntry(const JsonLogFields& fields, int64_t now) const;

  static constexpr size_t kPadding = 64;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One structured line as an entry (the line is copied into a padded buffer).
// Errors: "failed to parse JSON log: ...".
Expected<MongoLogEntry> parseJSONLogEntry(std::string_view line, int64_t now);

// One plain-text line. nullopt without error when the line has not the
// shape "time severity component [context] message"; an error when its time
// does not parse.
Expected<std::optional<MongoLogEntry>> parseLogEntry(std::string_view line);

}  // namespace nodewarden::engine::mongo
