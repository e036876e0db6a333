// Files the MongoDB engine reads or removes because a process, a command or
// an earlier run left their names: a configuration named by a process's
// arguments, and the job scripts of a run that ended during a job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "engine/mongo/config_file.hpp"
#include "engine/mongo/jobs.hpp"
#include "engine/mongo/log_files.hpp"
#include "reporter/link_test_support.hpp"
#include "support/fake_env.hpp"
#include "support/mongod_process.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mongo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

uint64_t PeakRss() { return platform::RealEnv().SelfMemory().peak_rss_bytes; }

// Any local account can start a process whose arguments name a FIFO or a
// device as mongod's configuration; the routine log listing reads that file.
TEST(MongoOutsideFiles, ConfigurationNamedByAProcessIsReadBounded) {
  TempDir dir;
  const std::string fifo = dir.Path("mongod.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::Env& env = platform::RealEnv();
  const Timings timings;
  for (const std::string& config : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(config);
    testing::MongodProcess mongod(NW_MONGOD_STANDIN, {"--config", config});
    ASSERT_TRUE(mongod.running());
    testing::LogCapture logs;
    const MongoLocations where{.config_file = [&] { return findMongoConfigFile(env, timings); },
                               .data_dir = {}};
    const uint64_t peak_before = PeakRss();

    auto listing =
        std::async(std::launch::async, [&] { return FindMongoLogFiles(env, timings, where, ""); });
    if (listing.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "listing the logs blocked";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    (void)listing.get();
    EXPECT_TRUE(
        logs.Has("Konfigürasyon dosyası okunamadı: open " + config + ": not a regular file"))
        << ::testing::PrintToString(logs.Texts());
    EXPECT_LT(PeakRss() - peak_before, 32u << 20);
  }
}

TEST(MongoOutsideFiles, ConfigurationReadsRefuseWhatIsNoFile) {
  TempDir dir;
  testing::FakeEnv env;
  const std::string regular =
      dir.WriteFile("mongod.conf", "systemLog:\n  path: /var/log/mongodb/mongod.log\n");
  std::filesystem::create_symlink(regular, dir.Path("linked.conf"));
  const std::string huge = dir.WriteFile("huge.conf", std::string(2 << 20, '#'));
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {regular, "/var/log/mongodb/mongod.log"},
      // Configuration files are often links; only the log path is taken.
      {dir.Path("linked.conf"), "/var/log/mongodb/mongod.log"},
      {"/proc/self/status", ""},
      {"/dev/urandom", ""},
      {huge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(getLogPathFromConfig(env, c.path), c.want);
  }
}

class StaleScripts : public ::testing::Test {
 protected:
  StaleScripts() {
    env_.SetTempDir(dir_.path());
    env_.SetNow(std::chrono::system_clock::now());
  }

  // A file `name` last written `age` ago.
  std::string Write(const std::string& name, std::chrono::seconds age) {
    const std::string path = dir_.WriteFile(name, "db.auth(\"u\", \"secret\");\n", 0600);
    Age(path, age);
    return path;
  }
  static void Age(const std::string& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  TempDir dir_;
  testing::FakeEnv env_;
};

TEST_F(StaleScripts, RemovesOnlyOwnOldScriptsOfTheJobsNaming) {
  const std::string hex = "0123456789abcdef01234567";
  const std::string stale = Write("nw-mongosh-" + hex + ".js", 1h);
  const std::string victim = Write("victim", 1h);
  struct Kept {
    std::string why;
    std::string name;
  };
  std::vector<Kept> kept = {
      {"young: maybe another agent's job right now", "nw-mongosh-" + std::string(24, 'a') + ".js"},
      {"short random part", "nw-mongosh-0123.js"},
      {"upper-case hex", "nw-mongosh-0123456789ABCDEF01234567.js"},
      {"other suffix", "nw-mongosh-" + hex + ".json"},
      {"other program's file", "other-" + hex + ".js"},
  };
  Write(kept[0].name, 5s);
  for (size_t i = 1; i < kept.size(); ++i) Write(kept[i].name, 1h);
  // A link of the right name: removing or following it is not ours to do.
  const std::string link_name = "nw-mongosh-" + std::string(24, 'b') + ".js";
  std::filesystem::create_symlink(victim, dir_.Path(link_name));
  Age(dir_.Path(link_name), 1h);
  kept.push_back({"symbolic link", link_name});
  if (::geteuid() == 0) {
    const std::string theirs = Write("nw-mongosh-" + std::string(24, 'c') + ".js", 1h);
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown(theirs.c_str(), nobody ? nobody->pw_uid : 65534, static_cast<gid_t>(-1)), 0);
    kept.push_back({"another user's file", theirs.substr(theirs.rfind('/') + 1)});
  }
  testing::LogCapture logs;

  RemoveStaleMongoshScripts(env_, Timings{});

  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(logs.Has("Önceki çalışmadan kalan mongosh betiği silindi: " + stale));
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.why);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path(k.name)) ||
                std::filesystem::exists(dir_.Path(k.name)));
  }
  EXPECT_EQ(env_.ReadFile(victim).value_or(""), "db.auth(\"u\", \"secret\");\n");
}

}  // namespace
}  // namespace nodewarden::engine::mongo
