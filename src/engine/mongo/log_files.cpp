/*
 * Locates a running mongod's log files by asking the host through platform::Env: running programs,
 * checking paths, expanding globs and listing directories. FindMongoLogFiles is the entry point;
 * with no path given it lets DiscoverLogPath choose one, then filters the directory's names with
 * isMongoDBArtifact. The functions that parse text from ps, lsof and the configuration file are
 * kept apart from the code that runs the programs, so they work on plain strings. No state is kept
 * between calls, so each call looks at the host afresh.
 */
#include "engine/mongo/log_files.hpp"

#include <array>
#include <chrono>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::mongo {
namespace {

constexpr std::array<const char*, 10> kLogDirCandidates = {
    "/var/log/mongodb",
    "/var/log/mongo",
    "/opt/mongodb/logs",
    "/data/db/log",
    "/usr/local/var/log/mongodb",
    "/usr/local/mongodb/log",
    "/usr/local/var/mongodb/log",
    "/usr/local/Cellar/mongodb/*/log",
    "/opt/homebrew/var/log/mongodb",
    "/opt/homebrew/var/mongodb",
};

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Trailing slashes are dropped first, so "/data/db/" gives "/data". A bare name gives "." and
// "/mongod.log" gives "/", which keeps the result usable as a path in each case.
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Drops trailing slashes as DirName does, so the two split a path at the same slash. For "/" the
// result is empty.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Applied to each external program started here, so that a hanging ps, pgrep or lsof is bounded by
// program_timeout.
platform::RunOptions Limited(const Timings& timings) {
  platform::RunOptions options;
  options.timeout = timings.program_timeout;
  return options;
}

std::string findMongoDBLogPathFromProcess(platform::Env& env, const Timings& timings) {
  auto ps = env.Run({"ps", "-ef"}, Limited(timings));
  if (!ps || !ps->ok()) return {};
  return LogPathFromProcessList(ps->output);
}

// The mongod process ids as lsof takes them ("12,34"); empty when none.
std::string MongodPids(platform::Env& env, const Timings& timings) {
  // pgrep exits with a failure status when nothing matches, so "no mongod" and "pgrep could not
  // run" both end as an empty list.
  auto out = env.Run({"pgrep", "mongod"}, Limited(timings));
  if (!out || !out->ok()) return {};
  std::string pids;
  for (std::string_view field : SplitFields(out->output)) {
    if (!pids.empty()) pids += ',';
    pids += field;
  }
  return pids;
}

std::string LsofPath(platform::Env& env, const Timings& timings,
                     const std::function<bool(std::string_view)>& accept) {
  const std::string pids = MongodPids(env, timings);
  if (pids.empty()) return {};
  auto out = env.Run({"lsof", "-p", pids}, Limited(timings));
  // The exit status is not looked at, unlike for ps and pgrep: lsof may report failure and still
  // have printed usable lines.
  if (!out) return {};
  return PathFromLsof(out->output, accept);
}

bool EndsWithLog(std::string_view lower) { return lower.ends_with(".log"); }

std::string findLogFileFromOpenFD(platform::Env& env, const Timings& timings) {
  // The argument is already lower-cased by PathFromLsof, so plain lower-case comparisons are
  // enough.
  return LsofPath(env, timings, [](std::string_view lower) {
    return lower.find("mongo") != std::string_view::npos && EndsWithLog(lower);
  });
}

struct Discovered {
  std::string path;
  bool single_file = false;  // found open by the server: listed alone
};

// Tries sources from the most specific to the most general and returns at the first that exists:
// the --logpath argument, the data directory, the configuration file, the usual directories, the
// open files, then /var/log. The result is normally a directory for the caller to scan.
Discovered DiscoverLogPath(platform::Env& env, const Timings& timings,
                           const MongoLocations& where) {
  if (std::string p = findMongoDBLogPathFromProcess(env, timings); !p.empty()) {
    auto info = env.Stat(p);
    if (info && info->is_dir) {
      log::Logf("MongoDB log dizini süreç parametrelerinden bulundu: {}", p);
      return {p};
    }
    if (info) {
      // A --logpath naming a file is widened to its directory, so that rotated logs beside it are
      // listed too. A path that Stat cannot reach falls through to the candidates below.
      const std::string dir = DirName(p);
      log::Logf("MongoDB log dosyası bağlamından log dizini belirlendi: {}", dir);
      return {dir};
    }
  }

  std::vector<std::string> candidates;
  // Calling an unset std::function throws, so each locator is tested before use and an unset one
  // counts as an empty answer.
  const std::string data_dir = where.data_dir ? where.data_dir() : std::string();
  if (!data_dir.empty()) {
    log::Logf("MongoDB veri dizini bulundu, log için kontrol ediliyor: {}/log", data_dir);
    // The "log" subdirectory goes in first because the loop below stops at the first existing
    // match, and the data directory itself normally exists.
    candidates.push_back(data_dir + "/log");
    candidates.push_back(data_dir);
  }
  if (const std::string config = where.config_file ? where.config_file() : std::string();
      !config.empty()) {
    std::string p = getLogPathFromConfig(env, config);
    if (!p.empty()) {
      // When Stat fails the path is kept as it was read; the Glob and Stat in the loop below then
      // decide whether it counts.
      if (auto info = env.Stat(p); info && !info->is_dir) p = DirName(p);
      log::Logf("MongoDB log dizini konfigürasyon dosyasından bulundu: {}", p);
      candidates.push_back(p);
    }
  }
  candidates.insert(candidates.end(), kLogDirCandidates.begin(), kLogDirCandidates.end());
  // This is a glob, not a regular expression: with USER set to "db" it reads "/tmp/mongodb-db.*",
  // a literal dot followed by anything.
  candidates.push_back("/tmp/mongodb-" + env.GetEnv("USER").value_or("") + ".*");
  // List order is priority order. Existence is the sole test here; whether the match holds any
  // logs is found out later by FindMongoLogFiles.
  for (const std::string& pattern : candidates) {
    auto matches = env.Glob(pattern);
    if (!matches) continue;
    for (const std::string& match : *matches) {
      if (env.Stat(match)) {
        log::Logf("MongoDB log dizini bulundu: {}", match);
        return {match};
      }
    }
  }

  if (std::string f = findLogFileFromOpenFD(env, timings); !f.empty()) {
    const std::string dir = DirName(f);
    log::Logf("MongoDB log dosyası bulundu, dizini kontrol edilecek: {}", dir);
    if (env.Stat(dir)) return {dir};
    // Reached when the directory cannot be examined but the file can. Scanning would fail then, so
    // the file is marked to be listed alone.
    if (env.Stat(f)) {
      log::Logf("MongoDB log dosyası açık dosya tanımlayıcıları ile bulundu: {}", f);
      return {f, true};
    }
  }
  log::Logf("MongoDB özel log dizini bulunamadı, genel log dizini kontrol ediliyor: {}",
            "/var/log");
  // A directory shared with other programs, which is why isMongoDBArtifact rejects common system
  // log names.
  return {"/var/log"};
}

}  // namespace

bool isMongoDBRunning(platform::Env& env, const Timings& timings) {
  auto result = env.Run({"pgrep", "mongod"}, Limited(timings));
  return result && result->ok();
}

std::string LogPathFromProcessList(std::string_view ps_output) {
  std::string found;
  ForEachLine(ps_output, [&](std::string_view line) {
    // ForEachLine has no early stop here, so a filled `found` makes the remaining lines no-ops and
    // the first usable line wins.
    if (!found.empty() || line.find("mongod") == std::string_view::npos) return;
    const size_t at = line.find("--logpath");
    if (at == std::string_view::npos) return;
    // Splitting starts at the option itself, so fields[0] is "--logpath" or "--logpath=value".
    // "--logpath /x/mongod.log --fork" takes fields[1], while "--logpath=/x/mongod.log --fork"
    // takes the text after "=", ending at a second "=" if there is one. With no value at all,
    // `found` stays empty and later lines still get a chance.
    const auto fields = SplitFields(line.substr(at));
    std::string_view value;
    if (!fields.empty() && fields[0].find('=') != std::string_view::npos) {
      std::string_view first = fields[0].substr(fields[0].find('=') + 1);
      value = first.substr(0, first.find('='));
    } else if (fields.size() > 1) {
      value = fields[1];
    }
    found = Trim(value);
  });
  return found;
}

std::string getLogPathFromConfig(platform::Env& env, const std::string& config_file) {
  auto text = ReadServerConfigFile(env, config_file);
  if (!text) {
    log::Logf("Konfigürasyon dosyası okunamadı: {}", text.error());
    return {};
  }
  std::string value;
  bool found = false;
  ForEachLine(*text, [&](std::string_view line) {
    if (found) return;
    // Trimming comes before the prefix tests so that an indented YAML key, such as "path:" nested
    // under a section, is recognised.
    line = Trim(line);
    char sep = 0;
    if (line.starts_with("logPath:") || line.starts_with("path:")) {
      sep = ':';
    } else if (line.starts_with("logpath=") || line.starts_with("path=")) {
      sep = '=';
    } else {
      return;
    }
    // Cuts at the first separator, so later ones stay in the value: "path: /a:b" gives "/a:b".
    value = Trim(line.substr(line.find(sep) + 1));
    // Kept apart from `value` because a key with an empty value also ends the search.
    found = true;
  });
  return value;
}

std::string PathFromLsof(std::string_view lsof_output,
                         const std::function<bool(std::string_view)>& accept) {
  std::string found;
  ForEachLine(lsof_output, [&](std::string_view line) {
    if (!found.empty()) return;
    const auto fields = SplitFields(line);
    // The ninth column of lsof output is the file name. The heading line has nine columns too, so
    // `accept` also sees "name".
    if (fields.size() <= 8) return;
    // The test runs on a lower-cased copy, but the original spelling is returned, since paths may
    // be case-sensitive.
    if (accept(LowerAscii(fields[8]))) found = fields[8];
  });
  return found;
}

bool isMatchingMongoDBLogName(std::string_view name) {
  const std::string lower = LowerAscii(name);
  return lower.starts_with("mongo") && lower.ends_with(".log");
}

// Unwanted words are rejected first, wherever they occur in the name. Then "mongod.log" passes by
// its prefix, "my-mongo.log" fails because a name ending in ".log" must start with "mongo", and
// the rotated "mongod.log.2024-01-15" passes because it merely contains "mongo".
bool isMongoDBArtifact(std::string_view name) {
  const std::string lower = LowerAscii(name);
  for (std::string_view word :
       {"system.log", "kernel.log", "wifi.log", "install.log", "appfirewall.log", "apache", "nginx",
        "php", "cron.log", "asl.log", "syslog", "kernel_task", "security.log"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  if (lower.ends_with(".log")) return lower.starts_with("mongo");
  return lower.find("mongo") != std::string::npos;
}

Expected<std::vector<MongoLogFile>> FindMongoLogFiles(platform::Env& env, const Timings& timings,
                                                      const MongoLocations& where,
                                                      const std::string& log_path) {
  // Checked even when the caller gives a path, so old logs of a stopped server are reported as an
  // error instead of being listed.
  if (!isMongoDBRunning(env, timings)) {
    return Fail(Error::NotFound("MongoDB servisi çalışmıyor, log dosyaları listelenemedi"));
  }
  std::string path = log_path;
  if (path.empty()) {
    Discovered found = DiscoverLogPath(env, timings, where);
    if (found.single_file) {
      // If the file has vanished since discovery, its path goes on to the Stat below, which turns
      // that into an error.
      auto info = env.Stat(found.path);
      if (info) return std::vector{MakeLogFile(BaseName(found.path), found.path, *info)};
    }
    path = std::move(found.path);
  }

  auto info = env.Stat(path);
  if (!info) return Fail(info.error().Wrap("belirtilen log dizini bulunamadı"));
  if (info->is_dir) {
    log::Logf("DEBUG: Dizindeki tüm dosyaları listeliyorum: {}", path);
    // This pass serves logging alone. A listing failure is ignored here because the scan below
    // repeats the call and reports it.
    if (auto names = env.ListDir(path)) {
      for (const std::string& name : *names) {
        log::Logf("DEBUG: Dosya: {} | MongoDB Artifact: {} | Matching Name: {}", name,
                  isMongoDBArtifact(name), isMatchingMongoDBLogName(name));
      }
    }
  } else {
    if (isMongoDBArtifact(BaseName(path))) {
      log::Logf("MongoDB tek log dosyası bulundu: {}", path);
      return std::vector{MakeLogFile(BaseName(path), path, *info)};
    }
    log::Logf("Belirtilen dosya MongoDB log dosyası değil, dizini kontrol ediliyor: {}", path);
    // A file that is not a MongoDB log serves as a hint to its directory, which is then scanned
    // like one given directly.
    path = DirName(path);
    auto dir = env.Stat(path);
    if (!dir || !dir->is_dir) {
      return Fail(Error::Invalid(
          "belirtilen dosya bir MongoDB log dosyası değil ve geçerli bir dizin de değil: " + path));
    }
  }

  log::Logf("MongoDB log dizini için dosyalar taranıyor: {}", path);
  auto names = env.ListDir(path);
  if (!names) return Fail(names.error().Wrap("dizin içeriği listelenemedi"));
  std::vector<MongoLogFile> files;
  for (const std::string& name : *names) {
    if (!isMongoDBArtifact(name)) continue;
    const std::string full = Join(path, name);
    auto entry = env.Stat(full);
    // A file can disappear between ListDir and Stat, for instance during rotation; it is skipped
    // so that the others are still returned.
    if (!entry) {
      log::Logf("Dosya bilgileri alınamadı: {}", entry.error());
      continue;
    }
    // Needed because a directory such as "mongodb" passes the name test.
    if (entry->is_dir) continue;
    log::Logf("MongoDB log dosyası bulundu: {}", full);
    files.push_back(MakeLogFile(name, full, *entry));
  }
  if (!files.empty()) {
    log::Logf("{} adet MongoDB log dosyası bulundu", files.size());
    return files;
  }
  log::Logf("Belirtilen dizinde ({}) MongoDB log dosyası bulunamadı", path);
  // Looser than findLogFileFromOpenFD: any ".log" file that mongod holds open is accepted, so a
  // log whose path lacks "mongo" can still be found.
  const std::string fd_file =
      LsofPath(env, timings, [](std::string_view lower) { return EndsWithLog(lower); });
  if (!fd_file.empty()) {
    if (auto fd_info = env.Stat(fd_file)) {
      log::Logf("MongoDB log dosyası file descriptor ile bulundu: {}", fd_file);
      return std::vector{MakeLogFile(BaseName(fd_file), fd_file, *fd_info)};
    }
  }
  log::Log(
      "MongoDB servisi çalışıyor ama log dosyaları bulunamadı. MongoDB log dosyası konumunu "
      "kontrol edin.");
  return files;
}

}  // namespace nodewarden::engine::mongo
