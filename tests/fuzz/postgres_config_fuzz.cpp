// A postgresql.conf text through everything that reads one: the tuning
// parameters, the data directory, the log directory and the log search that
// starts from it. The file is the only one the Env shows.
#include <filesystem>
#include <string>

#include "engine/postgres/config_file.hpp"
#include "engine/postgres/config_reader.hpp"
#include "engine/postgres/log_files.hpp"
#include "fuzz/confined_env.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

namespace pg = nodewarden::engine::postgres;

constexpr char kConfigPath[] = "/etc/postgresql/15/main/postgresql.conf";

// The lexical clean-up of <filesystem> with its trailing separator dropped,
// "." for nothing. Runs of slashes are one first: <filesystem> keeps a
// leading "//", which Linux reads as "/".
std::string ReferenceJoin(const std::string& dir, const std::string& name) {
  std::string joined;
  for (char c : dir + (dir.empty() || name.empty() ? "" : "/") + name) {
    if (c != '/' || !joined.ends_with('/')) joined += c;
  }
  if (joined.empty()) return joined;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(nodewarden::fuzz::AsText(data, size));
  nodewarden::fuzz::ConfinedEnv env;
  env.AddFile(kConfigPath, text);
  env.SetOutput({"pgrep", "postgres"}, "4711\n");

  const auto entries = pg::ParsePostgresConfig(text);
  for (const auto& e : entries) {
    FUZZ_CHECK(!e.description.empty() && !e.category.empty(), "unknown parameter {}", e.parameter);
    FUZZ_CHECK(!e.value.starts_with('\'') && !e.value.starts_with('"'), "{} keeps its quote: {}",
               e.parameter, e.value);
  }
  const auto read = pg::ReadPostgresConfig(env, kConfigPath);
  FUZZ_CHECK(read && *read == entries, "reading the file differs from parsing its text");

  const auto data_dir = pg::DataDirectoryFromText(text);
  const auto found = pg::getDataDirectoryFromConfig(env);
  FUZZ_CHECK(found.has_value() == data_dir.has_value() && (!found || *found == *data_dir),
             "data directory of the file differs from that of its text");

  (void)pg::getLogPathFromConfig(env, kConfigPath);
  (void)pg::FindPostgresLogFiles(env, "");

  // Any two lines of the text as a directory and a name.
  const size_t nl = text.find('\n');
  const std::string dir = text.substr(0, nl);
  const std::string name =
      nl == std::string::npos ? "" : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  const std::string joined = pg::JoinPath(dir, name);
  FUZZ_CHECK(joined == ReferenceJoin(dir, name),
             "JoinPath(\"{}\", \"{}\") = \"{}\", <filesystem> gives \"{}\"", dir, name, joined,
             ReferenceJoin(dir, name));
  return 0;
}
