#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace nodewarden::log {
namespace {

TEST(Logger, PrefixIsLocalDateAndTimeWithSlashesAndColons) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC-3", 1);  // POSIX spelling of three hours east
  ::tzset();
  EXPECT_EQ(Logger::Prefix(0), "1970/01/01 03:00:00 ");
  EXPECT_EQ(Logger::Prefix(1718000000), "2024/06/10 09:13:20 ");
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  testing::TempDir tmp;
  const std::string path = tmp.Path("agent.log");
  ASSERT_TRUE(Logger::Global().OpenFile(path).has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long payloads make a torn write visible.
      const std::string payload(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Logf("T{} {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  Log("already ends in a line feed\n");
  Logger::Global().UseStderr();

  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} T(\d) \d+ ([a-h])+$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("already ends") != std::string::npos) {
      EXPECT_EQ(line.substr(20), "already ends in a line feed");
      continue;
    }
    ++count;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    EXPECT_EQ(line.back(), static_cast<char>('a' + (m[1].str()[0] - '0')));
    EXPECT_EQ(line.size(), line.find(' ', line.find(' ', 22) + 1) + 1 + 2000);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Error, WrapChainsMessagesAndKeepsTheCauseKind) {
  Error root = Error::Timeout("program killed after 60s");
  Error outer = root.Wrap("exec pg_ctl").Wrap("promotion");
  EXPECT_EQ(outer.message(), "promotion: exec pg_ctl: program killed after 60s");
  EXPECT_TRUE(outer.Is(Error::Kind::kTimeout));
  EXPECT_FALSE(outer.Is(Error::Kind::kNotFound));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "exec pg_ctl: program killed after 60s");
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

}  // namespace
}  // namespace nodewarden::log
