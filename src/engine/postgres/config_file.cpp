/*
 * Locates the server's postgresql.conf, extracts the data directory it names, and joins paths
 * purely as text. getDataDirectoryFromConfig chains the steps: FindPostgresConfigFile picks a
 * path, ReadServerConfigFile loads it and DataDirectoryFromText scans the text, and the first step
 * that fails ends the chain with its own error. JoinPath stands apart and never looks at the disk,
 * so symbolic links are not resolved.
 */
#include "engine/postgres/config_file.hpp"

#include <array>
#include <vector>

#include "common/logger.hpp"
#include "engine/postgres/text_scan.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::postgres {

Expected<std::string> FindPostgresConfigFile(platform::Env& env) {
  static constexpr std::array<const char*, 5> kPatterns = {
      "/etc/postgresql/*/main/postgresql.conf",        "/var/lib/pgsql/data/postgresql.conf",
      "/var/lib/postgresql/*/main/postgresql.conf",    "/usr/local/var/postgresql*/postgresql.conf",
      "/opt/homebrew/var/postgresql*/postgresql.conf",
  };
  for (const char* pattern : kPatterns) {
    // A pattern whose glob fails counts as one without matches, so the search moves on to the next
    // location.
    auto matches = env.Glob(pattern);
    if (matches && !matches->empty()) return matches->front();
  }
  return Fail(Error::NotFound("postgresql.conf dosyası bulunamadı"));
}

std::optional<std::string> DataDirectoryFromText(std::string_view config_text) {
  std::optional<std::string> found;
  ForEachLine(config_text, [&](std::string_view line) {
    if (found) return;
    // Cutting at '#' first leaves a commented-out line empty, so it fails the name check below.
    // "data_directory = '/srv/pg' # main" yields /srv/pg.
    line = Trim(line.substr(0, line.find('#')));
    if (!line.starts_with("data_directory")) return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    // Only spaces and quotes are stripped; a tab next to the value stays.
    found = std::string(TrimChars(line.substr(eq + 1), " '\""));
  });
  return found;
}

Expected<std::string> getDataDirectoryFromConfig(platform::Env& env) {
  auto config = FindPostgresConfigFile(env);
  if (!config) return Fail(config.error().Wrap("konfigürasyon dosyası bulunamadı"));
  log::Logf("Config file found at: {}", *config);
  auto text = ReadServerConfigFile(env, *config);
  if (!text) return Fail(text.error().Wrap("konfigürasyon dosyası okunamadı"));
  auto dir = DataDirectoryFromText(*text);
  if (!dir) return Fail(Error::NotFound("data_directory parametresi bulunamadı"));
  log::Logf("Found data_directory: {}", *dir);
  return *dir;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (!dir.empty()) joined = dir;
  if (!name.empty()) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  if (joined.empty()) return joined;

  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until out is built.
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        // Nothing lies above the root, so a surplus ".." is dropped there: "/a" joined with
        // "../../b" gives "/b".
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // "a" joined with ".." leaves no parts and gives ".", while two empty arguments have already
  // returned an empty string.
  return out.empty() ? "." : out;
}

}  // namespace nodewarden::engine::postgres
