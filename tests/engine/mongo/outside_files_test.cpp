// Files the MongoDB engine reads because a process or a command named them:
// a configuration named by a process's arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "engine/mongo/config_file.hpp"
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

}  // namespace
}  // namespace nodewarden::engine::mongo
