// A whole PostgreSQL log file through the analyser, its entries compared with
// a plain model: a prefixed line with a readable time starts an entry, and the
// non-blank lines after it continue its statement or its message.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "engine/postgres/log_analyzer.hpp"
#include "engine/postgres/log_line.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/fake_env.hpp"

namespace {

namespace pg = nodewarden::engine::postgres;
using nodewarden::Trim;

// Writes the input to a scratch file, lets the analyser read it, then replays the same bytes line
// by line through a small model and compares the entries in order. The model calls the engine's
// own line scanners, so a difference points at how lines are joined into entries rather than at
// the scanning of one line. Its two flags carry the state between lines: whether an entry can
// still grow, and which of its two texts does.
struct Model {
  std::vector<pg::PostgresLogEntry> entries;
  bool open = false;
  bool statement = false;

  void Line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto parts = pg::MatchLogLine(line)) {
      // A prefixed line closes the current entry before its time is read. If the time is
      // unreadable, the lines that follow are dropped rather than added to the earlier entry.
      open = false;
      auto time = pg::ParseLogTimestamp(parts->timestamp);
      if (!time) return;
      open = true;
      pg::PostgresLogEntry e;
      e.timestamp = *time;
      e.log_level = parts->level;
      e.process_id = parts->process_id;
      e.message = Trim(parts->message);
      if (auto conn = pg::FindConnection(e.message)) {
        e.user_name = conn->user;
        e.database = conn->database;
      }
      if (auto number = pg::FindDuration(e.message))
        e.duration_ms = pg::ParseDurationMs(*number).value_or(0);
      const size_t at = e.message.find("statement:");
      statement = at != std::string::npos;
      // The 10 skips the length of "statement:", so "statement: SELECT 1" gives "SELECT 1". The
      // message keeps the full text.
      if (statement) e.internal_query = Trim(std::string_view(e.message).substr(at + 10));
      entries.push_back(std::move(e));
      return;
    }
    const std::string_view text = Trim(line);
    if (!open || text.empty()) return;
    // open is set only on the path that goes on to push an entry, so back() has one to return
    // here.
    std::string& grows = statement ? entries.back().internal_query : entries.back().message;
    grows += '\n';
    grows += text;
  }
};

// The file the analyser reads, one per process, removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/nw-fuzz-log-" +
            std::to_string(::getpid()) + ".log";
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& LogPath() {
  static const ScratchFile file;
  return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nodewarden::fuzz::AsText(data, size);
  {
    // Mode "wb" truncates the file, so nothing of a longer earlier input remains.
    std::FILE* f = std::fopen(LogPath().c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write {}", LogPath());
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  nodewarden::testing::FakeEnv env;
  auto got = pg::AnalyzePostgresLog(env, LogPath(), 100);

  Model model;
  bool too_long = false;
  size_t start = 0;
  // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The + 1 counts the newline, even for a last line that lacks one, so a line with
    // kMaxLogLineBytes bytes of content is already too long.
    too_long |= end - start + 1 > pg::kMaxLogLineBytes;
    model.Line(text.substr(start, end - start));
    start = end + 1;
  }
  if (too_long) {
    FUZZ_CHECK(!got, "a line over {} bytes was read", pg::kMaxLogLineBytes);
    return 0;
  }
  FUZZ_CHECK(got.has_value(), "analysis failed: {}", got.error().message());
  FUZZ_CHECK(got->size() == model.entries.size(), "{} entries where the model has {}", got->size(),
             model.entries.size());
  for (size_t i = 0; i < got->size(); ++i) {
    const pg::PostgresLogEntry e = got->Entry(i);
    FUZZ_CHECK(e == model.entries[i], "entry {} differs: level \"{}\" pid \"{}\" time {}", i,
               e.log_level, e.process_id, e.timestamp);
  }
  return 0;
}
