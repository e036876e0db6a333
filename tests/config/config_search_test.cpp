// Uses the real file system: the system-wide candidate is a fixed path under
// /etc, so these tests create and remove /etc/nodewarden when it is absent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "common/logger.hpp"
#include "config/agent_config.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace nodewarden::config {
namespace {

// Gives each test its own tree with bin, where the executable pretends to live, and work, the
// current directory. Together with /etc/nodewarden these are the three places the search looks at.
// Log lines are collected so that tests can check which place was chosen.
class ConfigSearchOnRealFilesystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does.
    // The two members it tests, old_cwd_ and created_etc_, are then still unset, so an existing
    // /etc/nodewarden is left alone.
    if (fs::exists("/etc/nodewarden")) GTEST_SKIP() << "/etc/nodewarden belongs to this machine";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write under /etc";
    old_cwd_ = fs::current_path();
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "work");
    // The working directory belongs to the whole process, which is why the old one is saved first
    // and restored in TearDown.
    fs::current_path(root() / "work");
    env_.SetExecutablePath((root() / "bin" / "nodewarden-agent").string());
    // Lines are appended and not cleared between loads, so a search in log_ covers everything
    // logged so far in the test.
    log::Logger::Global().SetHook([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    // The hook captures this fixture, so it must be gone before the fixture is destroyed.
    log::Logger::Global().SetHook(nullptr);
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    if (created_etc_) fs::remove_all("/etc/nodewarden");
  }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // caller goes on. An existing file is replaced.
    std::ofstream(p) << text;
  }
  void WriteEtc(const std::string& text) {
    // Set before writing, so that a write that fails halfway is still cleaned up.
    created_etc_ = true;
    Write("/etc/nodewarden/agent.yml", text);
  }

  fs::path root() const { return fs::path(tmp_.path()); }

  testing::TempDir tmp_;
  testing::FakeEnv env_;
  fs::path old_cwd_;
  bool created_etc_ = false;
  std::string log_;
};

TEST_F(ConfigSearchOnRealFilesystem, BesideExecutableWinsOverSystemWideOverWorkingDir) {
  Write(root() / "bin" / "agent.yml", "name: beside\n");
  WriteEtc("name: etc\n");
  Write(root() / "work" / "agent.yml", "name: workdir\n");

  auto cfg = LoadAgentConfig(env_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Name, "beside");
  EXPECT_NE(log_.find("Found config near executable: "), std::string::npos);

  // Removing the winner of each round uncovers the next place in the search order.
  fs::remove(root() / "bin" / "agent.yml");
  cfg = LoadAgentConfig(env_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Name, "etc");
  EXPECT_NE(log_.find("Config not found in: " + (root() / "bin" / "agent.yml").string()),
            std::string::npos);
  EXPECT_NE(log_.find("Found config in: /etc/nodewarden/agent.yml"), std::string::npos);

  fs::remove_all("/etc/nodewarden");
  cfg = LoadAgentConfig(env_);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Name, "workdir");
  EXPECT_NE(log_.find("Config not found, fallback to working dir: agent.yml"), std::string::npos);
}

TEST_F(ConfigSearchOnRealFilesystem, MissingFileIsCreatedWithDefaultsAndPrivateMode) {
  auto cfg = LoadAgentConfig(env_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Key, "node_code");
  EXPECT_EQ(cfg->GRPC.ServerAddress, "localhost:50051");
  EXPECT_FALSE(cfg->PostgreSQL.Auth);
  // With no file in any of the three places, the default is written to the last one, the working
  // directory.
  const fs::path created = root() / "work" / "agent.yml";
  ASSERT_TRUE(fs::exists(created));
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading again reads the file just written, with the same values.
  auto again = LoadAgentConfig(env_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->PostgreSQL.Port, "5432");
  EXPECT_TRUE(again->MSSQL.TrustCert);
}

TEST_F(ConfigSearchOnRealFilesystem, UnreadableOrUnwritableFilesFailWithTheirTexts) {
  // A directory where the file should be cannot be read as a file.
  fs::create_directories(root() / "bin" / "agent.yml");
  // The load must report the bad entry instead of passing on to the next place or writing a
  // default file.
  auto cfg = LoadAgentConfig(env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message().rfind("konfigürasyon dosyası okunamadı: ", 0), 0u)
      << cfg.error().message();

  // The parent of the target is a regular file, so creating the directory is the step that fails.
  Write(root() / "blocker", "a file, not a directory");
  auto created = createDefaultAgentConfig(env_, (root() / "blocker" / "agent.yml").string());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message().rfind("konfigürasyon dizini oluşturulamadı: ", 0), 0u)
      << created.error().message();

  // Here the parent exists and the target itself is a directory, so the directory step passes and
  // the write fails.
  fs::create_directories(root() / "dir-as-file" / "agent.yml");
  created = createDefaultAgentConfig(env_, (root() / "dir-as-file" / "agent.yml").string());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message().rfind("konfigürasyon dosyası yazılamadı: ", 0), 0u)
      << created.error().message();
}

// A device is read without end and a FIFO blocks the start until someone
// writes to it; a huge file is no configuration either.
TEST_F(ConfigSearchOnRealFilesystem, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const fs::path yml = root() / "bin" / "agent.yml";
  // Valid YAML of exactly `size` bytes: a name, then a comment filling up.
  auto write_yaml_of_size = [&](uintmax_t size) {
    std::string text = "name: sized\n#";
    // The first part has 13 bytes and the closing line feed takes one. For 1048576 bytes that
    // leaves 1048562 fillers, and 13 + 1048562 + 1 gives the size again.
    text.append(size - text.size() - 1, 'x');
    text += '\n';
    Write(yml, text);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(yml.c_str(), 0600), 0); }, " is not a regular file"},
      {"device", [&] { fs::create_symlink("/dev/null", yml); }, " is not a regular file"},
      {"one byte too large", [&] { write_yaml_of_size(kMaxConfigFileSize + 1); },
       " is 1048577 bytes, more than the 1048576 allowed"},
      {"exactly the limit", [&] { write_yaml_of_size(kMaxConfigFileSize); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, since mkfifo and create_symlink fail on an existing name. For a
    // symlink this removes the link, not the device behind it.
    fs::remove(yml);
    c.make();
    // Loading runs on its own thread so that a blocked open or read shows up as a timeout and not
    // as a hanging test.
    auto loading = std::async(std::launch::async, [&] { return LoadAgentConfig(env_); });
    if (loading.wait_for(10s) == std::future_status::timeout) {
      // Lets a read stuck on the FIFO end, so the test can report it.
      int fd = ::open(yml.c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "loading blocked";
    }
    auto cfg = loading.get();
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->Name, "sized");
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), "konfigürasyon dosyası okunamadı: " + yml.string() + c.error);
  }
}

}  // namespace
}  // namespace nodewarden::config
