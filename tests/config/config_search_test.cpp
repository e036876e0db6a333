// Uses the real file system: the system-wide candidate is a fixed path under
// /etc, so these tests create and remove /etc/nodewarden when it is absent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/logger.hpp"
#include "config/agent_config.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace nodewarden::config {
namespace {

class ConfigSearchOnRealFilesystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists("/etc/nodewarden")) GTEST_SKIP() << "/etc/nodewarden belongs to this machine";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write under /etc";
    old_cwd_ = fs::current_path();
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "work");
    fs::current_path(root() / "work");
    env_.SetExecutablePath((root() / "bin" / "nodewarden-agent").string());
    log::Logger::Global().SetHook([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    log::Logger::Global().SetHook(nullptr);
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    if (created_etc_) fs::remove_all("/etc/nodewarden");
  }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void WriteEtc(const std::string& text) {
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
  const fs::path created = root() / "work" / "agent.yml";
  ASSERT_TRUE(fs::exists(created));
  struct stat st{};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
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
  auto cfg = LoadAgentConfig(env_);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message().rfind("konfigürasyon dosyası okunamadı: ", 0), 0u)
      << cfg.error().message();

  Write(root() / "blocker", "a file, not a directory");
  auto created = createDefaultAgentConfig(env_, (root() / "blocker" / "agent.yml").string());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message().rfind("konfigürasyon dizini oluşturulamadı: ", 0), 0u)
      << created.error().message();

  fs::create_directories(root() / "dir-as-file" / "agent.yml");
  created = createDefaultAgentConfig(env_, (root() / "dir-as-file" / "agent.yml").string());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message().rfind("konfigürasyon dosyası yazılamadı: ", 0), 0u)
      << created.error().message();
}

}  // namespace
}  // namespace nodewarden::config
