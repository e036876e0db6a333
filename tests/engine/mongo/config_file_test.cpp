#include "engine/mongo/config_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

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

// A FakeEnv whose /proc lists the given command lines, or has no /proc.
class ProcEnv : public FakeEnv {
 public:
  explicit ProcEnv(std::optional<std::vector<std::string>> cmdlines) {
    if (!cmdlines) return;
    proc_ = std::vector<std::string>{};
    for (size_t i = 0; i < cmdlines->size(); ++i) {
      const std::string path = "/proc/" + std::to_string(100 + i) + "/cmdline";
      std::string args = (*cmdlines)[i];
      std::replace(args.begin(), args.end(), ' ', '\0');
      SetFileContent(path, args + '\0');
      proc_->push_back(path);
    }
  }
  Expected<std::vector<std::string>> Glob(const std::string& pattern) override {
    if (pattern != "/proc/[0-9]*/cmdline") return FakeEnv::Glob(pattern);
    if (!proc_) return Fail(Error::NotFound("no /proc"));
    return *proc_;
  }

 private:
  std::optional<std::vector<std::string>> proc_;
};

TEST(MongoProcessList, ReadFromProc) {
  ProcEnv env({{"/usr/bin/mongod --config /etc/m.conf", "bash", "grep mongod",
                "/usr/bin/mongod --dbpath /d"}});
  auto lines = MongodCommandLines(env);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"/usr/bin/mongod --config /etc/m.conf",
                                              "/usr/bin/mongod --dbpath /d"}));
  EXPECT_TRUE(env.Calls().empty()) << "no program is started";
  EXPECT_FALSE(MongodCommandLines(*std::make_unique<ProcEnv>(std::nullopt)));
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
    bool proc;  // the process lines come from /proc, else from the ps pipelines
    std::string config_ps;
    std::string dbpath_ps;
    std::string help;
    std::string want;
  };
  const Case cases[] = {
      {"the running process names it", true, "/usr/bin/mongod --config " + from_ps, "", "",
       from_ps},
      {"the same from ps", false,
       "mongodb 1 1 0 ? 00:00 /usr/bin/mongod --config " + from_ps + "\n", "", "", from_ps},
      {"a named file that does not exist is passed over; the data directory's parent has it", true,
       "mongod --config /nonexistent/x.conf", "mongod --dbpath " + dir.Path("data/db"), "",
       beside_data},
      {"the same from ps", false, "mongod --config /nonexistent/x.conf\n",
       "mongod --dbpath " + dir.Path("data/db") + "\n", "", beside_data},
      {"the help text's default", true, "", "",
       "  --config arg   configuration file (default " + from_help + ")\n", from_help},
      {"nowhere", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<std::string>> proc;
    if (c.proc) {
      proc.emplace(std::vector<std::string>{"/bin/bash"});  // never empty: we run
      for (const auto& line : {c.config_ps, c.dbpath_ps})
        if (!line.empty()) proc->push_back(line);
    }
    ProcEnv env(proc);
    env.SetHomeDir(dir.Path("home"));
    env.SetOutput(kConfigPs, c.proc ? "" : c.config_ps);
    env.SetOutput(kDbPathPs, c.proc ? "" : c.dbpath_ps, c.dbpath_ps.empty() ? 1 : 0);
    env.SetOutput({"mongod", "--help"}, c.help);
    // Only fixed system paths could interfere; none exists on the test host.
    if (std::filesystem::exists("/etc/mongod.conf")) GTEST_SKIP() << "host has /etc/mongod.conf";
    EXPECT_EQ(findMongoConfigFile(env, timings), c.want);
    // With /proc no ps pipeline runs.
    if (c.proc) EXPECT_TRUE(env.ArgvsOf("sh").empty());
  }
}

}  // namespace
}  // namespace nodewarden::engine::mongo
