#include "engine/mongo/config_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mongo {
namespace {

using testing::FakeEnv;
using testing::TempDir;

const std::vector<std::string> kConfigPs = {
    "sh", "-c", "ps -ef | grep mongod | grep -v grep | grep -- '--config\\|--f\\|-f' || true"};
const std::vector<std::string> kDbPathPs = {
    "sh", "-c", "ps -ef | grep 'mongod' | grep -v 'grep' | grep 'dbpath'"};

TEST(MongoProcessLine, ConfigAndDataPaths) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::string> config;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"long option and next field",
       "mongodb  812  1  0 09:00 ?  00:01:02 /usr/bin/mongod --config /etc/mongod.conf",
       "/etc/mongod.conf", std::nullopt},
      {"option with equals sign", "mongod --config=/srv/m.conf --dbpath=/srv/data", "/srv/m.conf",
       "/srv/data"},
      {"short option", "mongod -f /opt/m.conf --dbpath /var/lib/m", "/opt/m.conf", "/var/lib/m"},
      // The next field is another option: no path here.
      {"option without value", "mongod --config --fork", std::nullopt, std::nullopt},
      {"nothing", "mongod --port 27017", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigPathFromProcessLine(c.line), c.config);
    EXPECT_EQ(DataDirFromProcessLine(c.line), c.data);
  }
}

TEST(MongoConfigFile, SearchOrder) {
  TempDir dir;
  const std::string from_ps = dir.WriteFile("ps.conf", "x");
  std::filesystem::create_directories(dir.Path("data/db"));
  std::filesystem::create_directories(dir.Path("data/etc"));
  const std::string beside_data = dir.WriteFile("data/etc/mongod.conf", "x");
  const std::string from_help = dir.WriteFile("help.conf", "x");
  const Timings timings;

  struct Case {
    const char* name;
    std::string config_ps;
    std::string dbpath_ps;
    std::string help;
    std::string want;
  };
  const Case cases[] = {
      {"the running process names it",
       "mongodb 1 1 0 ? 00:00 /usr/bin/mongod --config " + from_ps + "\n", "", "", from_ps},
      {"a named file that does not exist is passed over; the data directory's parent has it",
       "mongod --config /nonexistent/x.conf\n", "mongod --dbpath " + dir.Path("data/db") + "\n", "",
       beside_data},
      {"the help text's default", "", "",
       "  --config arg   configuration file (default " + from_help + ")\n", from_help},
      {"nowhere", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.SetHomeDir(dir.Path("home"));
    env.SetOutput(kConfigPs, c.config_ps);
    env.SetOutput(kDbPathPs, c.dbpath_ps, c.dbpath_ps.empty() ? 1 : 0);
    env.SetOutput({"mongod", "--help"}, c.help);
    // Only fixed system paths could interfere; none exists on the test host.
    if (std::filesystem::exists("/etc/mongod.conf")) GTEST_SKIP() << "host has /etc/mongod.conf";
    EXPECT_EQ(findMongoConfigFile(env, timings), c.want);
  }
}

}  // namespace
}  // namespace nodewarden::engine::mongo
