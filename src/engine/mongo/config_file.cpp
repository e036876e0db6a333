/*
 * Finds the MongoDB server's configuration file and data directory by trying sources in order and
 * returning the first path that exists. Process command lines come first, from /proc or else from
 * ps, then well-known locations. The configuration search also looks around the data directory and
 * finally in the server's help text. An empty string means nothing was found; no state is kept
 * between calls, so each one searches again.
 */
#include "engine/mongo/config_file.hpp"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "common/logger.hpp"
#include "common/text.hpp"

namespace nodewarden::engine::mongo {
namespace {

bool Exists(platform::Env& env, const std::string& path) {
  return !path.empty() && env.Stat(path).has_value();
}

bool IsDir(platform::Env& env, const std::string& path) {
  auto info = env.Stat(path);
  return info && info->is_dir;
}

// "/data/db" gives "/data", "/data" gives "/", and a bare name without a slash gives ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The output of `sh -c script`, when it ran and exited 0.
std::optional<std::string> Shell(platform::Env& env, const Timings& timings, const char* script) {
  // A non-zero exit counts the same as a program that could not start, which matters for scripts
  // ending in grep: grep exits 1 when no line matches.
  auto run = env.Run({"sh", "-c", script}, {.timeout = timings.program_timeout});
  if (!run || !run->ok()) return std::nullopt;
  return run->output;
}

}  // namespace

std::optional<std::vector<std::string>> MongodCommandLines(platform::Env& env) {
  auto files = env.Glob("/proc/[0-9]*/cmdline");
  // nullopt tells the caller to fall back to ps. An empty list is a different answer: /proc was
  // readable and no process matched, so ps is not tried.
  if (!files || files->empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& file : *files) {
    auto text = env.ReadFile(file);
    if (!text) continue;  // the process ended meanwhile
    std::string line = *text;
    // The kernel separates arguments with NUL bytes. "mongod\0--config\0/etc/mongod.conf\0"
    // becomes "mongod --config /etc/mongod.conf" once the trailing space is trimmed, which the
    // line parsers below can split like ps output.
    for (char& c : line)
      if (c == '\0') c = ' ';
    line = std::string(TrimEnd(line));
    if (line.find("mongod") != std::string::npos && line.find("grep") == std::string::npos)
      lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// The server processes' command lines holding `needle`: read from /proc
// (no program to start), or from the ps pipeline `script` where there is no
// /proc.
std::optional<std::vector<std::string>> ProcessLinesWith(platform::Env& env, const Timings& timings,
                                                         std::string_view needle,
                                                         const char* script) {
  if (auto lines = MongodCommandLines(env)) {
    // An empty needle is found at position 0 of every line, so nothing is erased and all mongod
    // lines are kept.
    std::erase_if(*lines,
                  [&](const std::string& l) { return l.find(needle) == std::string::npos; });
    return lines;
  }
  auto out = Shell(env, timings, script);
  if (!out) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(*out)) lines.emplace_back(line);
  return lines;
}

}  // namespace

std::optional<std::string> ConfigPathFromProcessLine(std::string_view line) {
  // The markers are tried in turn over the whole line; one that yields no path lets the next one
  // try.
  for (std::string_view marker : {"--config", "--f", "-f"}) {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    // The slice starts at the marker itself, so fields[0] holds the option and fields[1], if there
    // is one, the argument after it.
    const auto fields = SplitFields(line.substr(at));
    std::string_view candidate;
    // "--config=/etc/mongod.conf": the path lies between the first and the
    // second "=" of the option itself, whatever follows it.
    if (const size_t eq = fields[0].find('='); eq != std::string_view::npos) {
      std::string_view after = fields[0].substr(eq + 1);
      // With no second "=", find returns npos and substr keeps the whole rest.
      candidate = after.substr(0, after.find('='));
    } else if (fields.size() >= 2 && !fields[1].starts_with("-")) {
      // A following field that starts with "-" is another option, not a path, and leaves the
      // candidate empty.
      candidate = fields[1];
    }
    if (!candidate.empty()) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> DataDirFromProcessLine(std::string_view line) {
  const size_t at = line.find("--dbpath");
  if (at == std::string_view::npos) return std::nullopt;
  // 8 is the length of "--dbpath". "--dbpath /data/db" leaves the field "/data/db", and
  // "--dbpath=/data/db" leaves "=/data/db", whose "=" is dropped below.
  const auto fields = SplitFields(line.substr(at + 8));
  if (fields.empty()) return std::nullopt;
  std::string_view path = fields[0];
  if (path.starts_with('=')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::string findMongoDBDataDir(platform::Env& env, const Timings& timings) {
  auto lines = ProcessLinesWith(env, timings, "dbpath",
                                "ps -ef | grep 'mongod' | grep -v 'grep' | grep 'dbpath'");
  if (!lines || lines->empty()) return {};
  for (const std::string& line : *lines) {
    auto dir = DataDirFromProcessLine(line);
    // A path on the command line may be relative or out of date, so it counts only if it exists
    // from the agent's point of view.
    if (dir && Exists(env, *dir)) return *dir;
  }
  // Reached when a process line mentions dbpath but gives no path that exists. These candidates
  // must be directories, while a path from the command line needs only to exist.
  for (const char* dir : {"/var/lib/mongodb", "/var/lib/mongo", "/data/db",
                          "/usr/local/var/mongodb", "/opt/homebrew/var/mongodb"}) {
    if (IsDir(env, dir)) return dir;
  }
  return {};
}

std::string findMongoConfigFile(platform::Env& env, const Timings& timings) {
  // The empty needle keeps every mongod line, and the parser decides which ones name a file. In
  // the script, "|| true" turns grep's exit 1 for no match into an empty output instead of a
  // failed run.
  if (auto lines = ProcessLinesWith(
          env, timings, "",
          "ps -ef | grep mongod | grep -v grep | grep -- '--config\\|--f\\|-f' || true")) {
    for (const std::string& line : *lines) {
      if (Trim(line).empty()) continue;
      auto path = ConfigPathFromProcessLine(line);
      if (path && Exists(env, *path)) {
        log::Logf("MongoDB konfigürasyon dosyası süreç parametrelerinden bulundu: {}", *path);
        return *path;
      }
    }
  }

  std::vector<std::string> patterns = {"/etc/mongod.conf",
                                       "/etc/mongodb.conf",
                                       "/usr/local/etc/mongod.conf",
                                       "/usr/local/var/mongodb/mongod.conf",
                                       "/opt/mongodb/conf/mongod.conf",
                                       "/opt/homebrew/etc/mongod.conf"};
  // The per-user locations go last, so a system-wide file wins over one in the home directory.
  if (auto home = env.HomeDir(); home && !home->empty()) {
    for (const char* rel :
         {".mongodb/mongod.conf", ".config/mongodb/mongod.conf", "mongodb/mongod.conf"})
      patterns.push_back(Join(*home, rel));
  }
  for (const auto& pattern : patterns) {
    auto matches = env.Glob(pattern);
    if (!matches) continue;
    for (const auto& path : *matches) {
      if (!Exists(env, path)) continue;
      log::Logf("MongoDB konfigürasyon dosyası bilinen yoldan bulundu: {}", path);
      return path;
    }
  }

  // For the data directory "/var/lib/mongo" this tries mongod.conf and mongodb.conf inside it,
  // then "/var/lib/conf/mongod.conf" and "/var/lib/etc/mongod.conf".
  if (const std::string dir = findMongoDBDataDir(env, timings); !dir.empty()) {
    const std::string parent = Parent(dir);
    for (const std::string& path :
         {Join(dir, "mongod.conf"), Join(dir, "mongodb.conf"),
          Join(Join(parent, "conf"), "mongod.conf"), Join(Join(parent, "etc"), "mongod.conf")}) {
      if (!Exists(env, path)) continue;
      log::Logf("MongoDB konfigürasyon dosyası veri dizininde bulundu: {}", path);
      return path;
    }
  }

  // The exit code is not checked: whatever was printed is searched for a path.
  if (auto help = env.Run({"mongod", "--help"}, {.timeout = timings.program_timeout})) {
    static const RE2 kConfPath(R"((/\w+(?:/\w+)*\.conf))");
    for (std::string_view line : SplitLines(help->output)) {
      // Only lines mentioning both words are searched, so paths in the help of unrelated options
      // are passed over.
      if (line.find("config") == std::string_view::npos ||
          line.find("default") == std::string_view::npos)
        continue;
      re2::StringPiece input(line.data(), line.size());
      re2::StringPiece match;
      // Each match moves input past itself, so the loop tries every path on the line in turn and
      // ends when none is left.
      while (RE2::FindAndConsume(&input, kConfPath, &match)) {
        const std::string path(match.data(), match.size());
        if (!Exists(env, path)) continue;
        log::Logf("MongoDB konfigürasyon dosyası --help çıktısından bulundu: {}", path);
        return path;
      }
    }
  }
  log::Log("MongoDB konfigürasyon dosyası bulunamadı");
  return {};
}

}  // namespace nodewarden::engine::mongo
