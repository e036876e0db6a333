#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace nodewarden::log {

// Appends `text` to `out` so that it cannot start a line of its own or
// disguise one: line feed, carriage return and tab become \n, \r and \t;
// every other C0 control, NUL, DEL, a C1 control and each byte that is not
// part of valid UTF-8 becomes \xNN. Valid UTF-8 and backslashes stay as they
// are, so the result reads as the text did, but is not meant to be decoded.
void AppendEscaped(std::string_view text, std::string& out);
// The offset of the first byte AppendEscaped would change, or npos.
size_t FirstUnsafeByte(std::string_view text);

// The process-wide logger. Each line is "YYYY/MM/DD HH:MM:SS message" in
// local time, with a line feed added when the message lacks one. Much of
// what is logged comes from outside (server commands, database answers,
// program output, log files), so every message is escaped (AppendEscaped):
// one message is one line whatever it holds. A single line feed ending the
// message is taken as its line end. Until a file is opened, lines go to
// standard error.
//
// Thread-safe: every line is written with one write() under a mutex, so lines
// from different threads never interleave.
class Logger {
 public:
  static Logger& Global();

  // Opens `path` for appending and sends every later line there. The file
  // may hold what the server sent (SQL texts with passwords), so it is
  // created 0600 and an existing file of ours loses any group and other
  // access. With `rotate_above` set, a file larger than that is moved to
  // `path` + ".old" now, and whenever a write would take the file past it,
  // the file is moved there first and a new one started; a failed move
  // leaves the lines going to the old file.
  Status OpenFile(const std::string& path, uint64_t rotate_above = 0);
  // Sends lines to standard error again and closes the file.
  void UseStderr();

  void Write(std::string_view message);
  // Writes `lines`, whole lines that already carry their prefix and line
  // feed and are escaped, with one write(). `line_ends` holds the offset just
  // past each line; the hook, when set, sees each line on its own.
  void WriteLines(std::string_view lines, std::span<const size_t> line_ends);
  // Writes the line, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);

  // Test hook: when set, every formatted line is also passed here.
  using Hook = std::function<void(std::string_view line)>;
  void SetHook(Hook hook);

  // Formats the prefix for a given time; exposed for tests.
  static std::string Prefix(std::time_t t);

 private:
  Logger() = default;
  // Moves the file aside and opens a new one. Needs mu_.
  void RotateLocked();

  std::mutex mu_;
  int fd_ = 2;
  std::string path_;
  uint64_t rotate_above_ = 0;  // 0: never
  uint64_t size_ = 0;          // of the open file, as far as we wrote it
  Hook hook_;
};

// Formatted line: Logf("Found config in: {}", path).
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Global().Write(fmt::format(f, std::forward<Args>(args)...));
}

inline void Log(std::string_view message) { Logger::Global().Write(message); }

// Collects lines and hands them to the logger in blocks: one write() per
// block instead of per line, and the time prefix formatted once a second. For
// loops that log per record, where per-line writes would cost more than the
// work. Lines reach the log when a block fills, on Flush() and on
// destruction. Not thread-safe: one batch per loop.
class LineBatch {
 public:
  explicit LineBatch(size_t block_bytes = 256 * 1024, Logger& logger = Logger::Global())
      : logger_(logger), block_bytes_(block_bytes) {}
  ~LineBatch() { Flush(); }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  template <typename... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    StartLine();
    fmt::format_to(fmt::appender(buf_), f, std::forward<Args>(args)...);
    EndLine();
  }
  void Flush();

 private:
  void StartLine();
  void EndLine();

  size_t line_start_ = 0;  // where the current line's message begins in buf_

  Logger& logger_;
  const size_t block_bytes_;
  fmt::memory_buffer buf_;
  std::vector<size_t> ends_;
  std::time_t prefix_time_ = -1;
  std::string prefix_;
};

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Global().Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nodewarden::log

// Lets an Error appear in log formats as its message (the "%v" form).
template <>
struct fmt::formatter<nodewarden::Error> : fmt::formatter<std::string_view> {
  auto format(const nodewarden::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
