/*
 * Lists PostgreSQL log files by taking one path through a series of gates. A server process must
 * be running; the path then comes from the caller or, when that is empty, from the configuration
 * or a list of candidates, and Stat decides between a single file and a directory scan. Both
 * branches apply the same name test. Dead ends during discovery give an empty string, which
 * FindPostgresLogFiles turns into an error.
 */
#include "engine/postgres/log_files.hpp"

#include <re2/re2.h>

#include <array>
#include <chrono>

#include "common/logger.hpp"
#include "engine/postgres/config_file.hpp"
#include "engine/postgres/text_scan.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::postgres {
namespace {

// Usual log locations of packaged and hand-built servers, most common first.
constexpr std::array<const char*, 14> kLogDirCandidates = {
    "/var/log/postgresql",
    "/var/log/postgres",
    "/var/lib/postgresql/*/main/pg_log",
    "/var/lib/postgresql/*/log",
    "/var/lib/pgsql/data/log",
    "/var/lib/pgsql/data/pg_log",
    "/usr/local/var/postgres/log",
    "/usr/local/var/postgres/pg_log",
    "/usr/local/pgsql/data/pg_log",
    "/usr/local/pgsql/data/log",
    "/opt/homebrew/var/postgres/log",
    "/usr/local/var/log/postgresql",
    "/data/postgres/*/log",
    "/data/postgres/*/pg_log",
};

// Trailing slashes go first, so "/srv/pg.log/" gives "pg.log"; the size tests keep a bare "/" as
// it is.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The log directory when the server names none: postgresql.conf first, then
// the usual locations (under the data directory first when it is known).
std::string DiscoverLogPath(platform::Env& env) {
  if (auto config = FindPostgresConfigFile(env)) {
    std::string from_config = getLogPathFromConfig(env, *config);
    // The configured directory is returned without checking that it exists, so a missing one
    // surfaces later as a Stat error and the candidates are not tried.
    if (!from_config.empty()) {
      log::Logf("PostgreSQL log dizini konfigürasyon dosyasından bulundu: {}", from_config);
      return from_config;
    }
  }
  std::vector<std::string> candidates;
  auto data_dir = getDataDirectoryFromConfig(env);
  if (data_dir && !data_dir->empty()) {
    for (const char* sub : {"log", "pg_log", "logs"})
      candidates.push_back(JoinPath(*data_dir, sub));
    log::Logf("PostgreSQL veri dizini bulundu, log için kontrol ediliyor: {}/{{log,pg_log,logs}}",
              *data_dir);
  }
  // Position in the list is priority: directories under the known data directory have to be
  // appended before these general ones.
  candidates.insert(candidates.end(), kLogDirCandidates.begin(), kLogDirCandidates.end());
  for (const std::string& pattern : candidates) {
    // Plain paths go through Glob too, so one loop serves both kinds; a pattern that fails is
    // passed over.
    auto matches = env.Glob(pattern);
    if (!matches) continue;
    for (const std::string& match : *matches) {
      // With several matches, the first one that Stat can examine wins, in the order Glob gives
      // them.
      if (env.Stat(match)) {
        log::Logf("PostgreSQL log dizini bulundu: {}", match);
        return match;
      }
    }
  }
  return {};
}

}  // namespace

bool isPgRunning(platform::Env& env) {
  // pgrep exits with a non-zero status when nothing matches, so that case and a command that could
  // not run both give false.
  auto result = env.Run({"pgrep", "postgres"});
  return result && result->ok();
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
    // The comment is cut off before trimming: "log_directory = 'pg_log' # x" ends up as pg_log,
    // and a commented-out setting becomes an empty line that cannot match.
    line = Trim(line.substr(0, line.find('#')));
    if (!line.starts_with("log_directory")) return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    value = TrimChars(Trim(line.substr(eq + 1)), "'\"");
    found = true;
  });
  if (value.empty()) return {};
  if (value.starts_with('/')) return value;
  // Only a relative value needs the data directory; when that is unknown the result is empty and
  // DiscoverLogPath goes on to its candidates.
  auto data_dir = getDataDirectoryFromConfig(env);
  if (!data_dir || data_dir->empty()) return {};
  return JoinPath(*data_dir, value);
}

bool isMatchingPostgresLogName(std::string_view file_name) {
  for (std::string_view word : {"postgresql", "postgres", "pg_log", "pglog", "pgsql"}) {
    if (file_name.starts_with(word)) return true;
  }
  // Compiled once, on first use. The match may begin anywhere, so "main-postgres-2024-01-15.log"
  // passes here although it fails the prefix test.
  static const RE2 kDatedName(R"((postgres|postgresql|pg_log|pglog).*\d{4}[-_]\d{2}[-_]\d{2})");
  return RE2::PartialMatch(file_name, kDatedName);
}

bool isPostgresArtifact(std::string_view name) {
  const std::string lower = LowerAscii(name);
  std::string_view l = lower;
  if (!l.ends_with(".log") && !l.ends_with(".csv") && !l.ends_with(".log.gz")) return false;
  return isMatchingPostgresLogName(l);
}

Expected<std::vector<PostgresLogFile>> FindPostgresLogFiles(platform::Env& env,
                                                            const std::string& log_path) {
  if (!isPgRunning(env)) {
    return Fail(Error::NotFound("PostgreSQL servisi çalışmıyor, log dosyaları listelenemedi"));
  }
  std::string path = log_path.empty() ? DiscoverLogPath(env) : log_path;
  if (path.empty()) return Fail(Error::NotFound("PostgreSQL log dizini bulunamadı"));

  auto info = env.Stat(path);
  if (!info) return Fail(info.error().Wrap("belirtilen log dizini bulunamadı"));

  std::vector<PostgresLogFile> files;
  if (!info->is_dir) {
    std::string name = BaseName(path);
    if (!isPostgresArtifact(name)) {
      return Fail(Error::Invalid("belirtilen dosya bir PostgreSQL log dosyası değil: " + path));
    }
    files.push_back(MakeLogFile(std::move(name), path, *info));
    return files;
  }

  auto names = env.ListDir(path);
  if (!names) return Fail(names.error().Wrap("dizin içeriği listelenemedi"));
  for (const std::string& name : *names) {
    if (!isPostgresArtifact(name)) continue;
    std::string file_path = JoinPath(path, name);
    auto file_info = env.Stat(file_path);
    // A file can vanish between the listing and this call, for instance by log rotation; it is
    // skipped so that the others are still listed.
    if (!file_info) {
      log::Logf("Dosya bilgileri alınamadı: {}", file_info.error());
      continue;
    }
    if (file_info->is_dir) continue;  // sub-directories are not entered
    files.push_back(MakeLogFile(name, file_path, *file_info));
    log::Logf("PostgreSQL log dosyası bulundu: {}", file_path);
  }
  if (!files.empty()) {
    log::Logf("{} adet PostgreSQL log dosyası bulundu", files.size());
  } else {
    log::Logf("Belirtilen dizinde ({}) PostgreSQL log dosyası bulunamadı", path);
  }
  return files;
}

}  // namespace nodewarden::engine::postgres
