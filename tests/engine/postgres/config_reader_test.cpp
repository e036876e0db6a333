/*
 * Checks how PostgreSQL settings are read from configuration text, from a file and from a searched
 * directory tree. The parsing cases hand text straight to the parser; the others go through an
 * environment object, where RootedEnv lets a temporary directory act as the root. The file search
 * feeds the data directory lookup, which in turn feeds the disk usage reading, so the later tests
 * cover that whole chain. Log lines are compared in their exact wording, so rewording a message
 * breaks tests here.
 */
#include "engine/postgres/config_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/postgres/config_file.hpp"
#include "engine/postgres/log_capture.hpp"
#include "engine/postgres/probe.hpp"
#include "engine/postgres/rooted_env.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::postgres {
namespace {

// Without NW_SOURCE_DIR the path is relative, so the tests then have to start at the top of the
// source tree.
std::string FixturePath(const std::string& name) {
  const char* root = std::getenv("NW_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/tests/fixtures/postgres/" + name;
}

// Takes the commented flag before the description, while PostgresConfigEntry is initialised with
// the description first. The strings could be swapped here without a compile error.
PostgresConfigEntry Conf(std::string name, std::string value, bool commented,
                         std::string description, std::string category) {
  return PostgresConfigEntry{std::move(name), std::move(value), std::move(description), commented,
                             std::move(category)};
}

// One leading '#' marks the value as a default and is dropped. Names match exactly, and a line
// without '=' or with a second '#' yields no entry rather than an error.
TEST(ParsePostgresConfig, TakesKnownParametersActiveOrCommented) {
  struct Case {
    std::string name, line;
    std::vector<std::pair<std::string, bool>> want;  // value, is_default
  };
  const std::vector<Case> cases = {
      {"commented default", "#max_connections = 100", {{"100", true}}},
      // A trailing comment stays part of the value.
      {"indented with comment",
       "  #shared_buffers = 128MB   # min 128kB",
       {{"128MB   # min 128kB", true}}},
      {"single quotes", "work_mem = '64MB'", {{"64MB", false}}},
      {"semicolon", "work_mem = 64MB;", {{"64MB", false}}},
      // Quotes go first, so the closing quote before the ';' stays.
      {"quotes and semicolon", "work_mem = '64MB';", {{"64MB'", false}}},
      {"double quotes", "work_mem = \"1GB\"", {{"1GB", false}}},
      {"case differs", "Max_Connections = 10", {}},
      {"no equals sign", "max_connections", {}},
      {"doubled comment mark", "##max_connections = 5", {}},
      {"empty value", "huge_pages =", {{"", false}}},
      {"crlf line", "huge_pages = try\r", {{"try", false}}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePostgresConfig(c.line);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].value, c.want[i].first);
      EXPECT_EQ(got[i].is_default, c.want[i].second);
    }
  }
}

// max_connections occurs in the fixture both commented and active; both entries are kept in file
// order, and the active one does not replace the default.
TEST(ReadPostgresConfig, ReadsTheFixtureInFileOrder) {
  LogCapture log;
  testing::FakeEnv env;
  auto got = ReadPostgresConfig(env, FixturePath("postgresql.conf"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<PostgresConfigEntry> want = {
      Conf("max_connections", "100\t\t\t# (change requires restart)", true,
           "Maximum number of concurrent connections", "Connection"),
      Conf("max_connections", "200", false, "Maximum number of concurrent connections",
           "Connection"),
      Conf("shared_buffers", "128MB\t\t\t# min 128kB", false,
           "Shared memory buffer size used by PostgreSQL", "Memory"),
      Conf("effective_cache_size", "4GB", true, "Amount of memory available for disk caching",
           "Memory"),
      Conf("maintenance_work_mem", "256MB", false, "Memory allocated for maintenance operations",
           "Memory"),
      Conf("work_mem", "64MB", false, "Memory allocated for query operations", "Memory"),
      Conf("wal_buffers", "16MB'", false, "Memory allocated for WAL operations", "WAL"),
      Conf("checkpoint_completion_target", "0.9\t# checkpoint target duration, 0.0 - 1.0", true,
           "Target completion time for checkpoint operations", "WAL"),
  };
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].parameter);
    EXPECT_EQ((*got)[i], want[i]);
  }

  EXPECT_EQ(log.Starting("Konfigürasyon parametresi bulundu: ").size(), want.size());
  EXPECT_FALSE(
      log.Starting("Konfigürasyon parametresi bulundu: work_mem = 64MB (Yorumlanmış: false)")
          .empty());
  EXPECT_FALSE(log.Starting("Konfigürasyon parametresi bulundu: effective_cache_size = 4GB "
                            "(Yorumlanmış: true)")
                   .empty());
  // Included files are not followed: max_parallel_workers stays missing.
  auto warnings = log.Starting("UYARI: ");
  // A file with no known parameter gives 17 warnings in the next test. The fixture's eight entries
  // cover seven distinct parameters, as max_connections counts once, which leaves 17 - 7 = 10.
  EXPECT_EQ(warnings.size(), 10u);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "UYARI: 'max_parallel_workers' parametresi config dosyasında bulunamadı"),
            warnings.end());
}

// Finding nothing is a success with an empty list, while a file that cannot be read is an error.
// port is not among the parameters looked for, so it adds no entry.
TEST(ReadPostgresConfig, EmptyListForUnrelatedFileAndErrorForMissingOne) {
  LogCapture log;
  testing::FakeEnv env;
  testing::TempDir dir;
  auto none = ReadPostgresConfig(env, dir.WriteFile("other.conf", "port = 5432\n# nothing else\n"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(log.Starting("UYARI: ").size(), 17u);

  auto missing = ReadPostgresConfig(env, dir.Path("absent.conf"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("konfigürasyon dosyası okunamadı: "))
      << missing.error().message();
}

// Unlike ParsePostgresConfig, this drops a trailing comment. An empty setting gives an empty
// string, which is distinct from nullopt, the result when no active line with a value exists.
TEST(DataDirectoryFromText, TakesTheFirstActiveSetting) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  // In the last case the tab stops the stripping at the front, so the opening quote behind it
  // survives while the closing one goes.
  const std::vector<Case> cases = {
      {"quoted with comment",
       "data_directory = '/var/lib/pgsql/16/data'  # use data in another directory\n",
       "/var/lib/pgsql/16/data"},
      {"double quotes", "data_directory = \"/srv/pg\"\n", "/srv/pg"},
      {"commented out only", "#data_directory = 'ConfigDir'\n", std::nullopt},
      {"no equals sign", "data_directory\n", std::nullopt},
      {"first of several", "port = 1\ndata_directory = '/a'\ndata_directory = '/b'\n", "/a"},
      {"empty value", "data_directory = ''\n", ""},
      // Only blanks and quotes are stripped; a tab stays.
      {"tab kept", "data_directory =\t'/t'\n", "\t'/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataDirectoryFromText(c.text), c.want);
  }
}

// At the root a '..' is dropped, while a relative path keeps those that climb above its start: in
// "a" with "../../b" the first '..' cancels a and the second stays.
TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(JoinPath("/srv/pg", "log"), "/srv/pg/log");
  EXPECT_EQ(JoinPath("/srv/pg/", "./log/"), "/srv/pg/log");
  EXPECT_EQ(JoinPath("/srv/pg", "../log"), "/srv/log");
  EXPECT_EQ(JoinPath("/", "../x"), "/x");
  EXPECT_EQ(JoinPath("a", "../../b"), "../b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ".."), ".");
}

// The steps build on one another: the tree starts empty, and each lookup sees the files written so
// far. The paths returned are relative to the root that RootedEnv presents, without the temporary
// directory in them.
TEST(FindPostgresConfigFile, TakesTheFirstPatternThatMatches) {
  testing::TempDir root;
  RootedEnv env(root.path());
  LogCapture log;

  auto none = FindPostgresConfigFile(env);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "postgresql.conf dosyası bulunamadı");
  auto no_dir = getDataDirectoryFromConfig(env);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message(),
            "konfigürasyon dosyası bulunamadı: postgresql.conf dosyası bulunamadı");

  // mkdir makes one level at a time, so parents have to come before their children.
  for (const char* d : {"var", "var/lib", "var/lib/postgresql", "var/lib/postgresql/15",
                        "var/lib/postgresql/15/main", "etc", "etc/postgresql", "etc/postgresql/16",
                        "etc/postgresql/16/main", "etc/postgresql/9", "etc/postgresql/9/main"}) {
    ::mkdir(root.Path(d).c_str(), 0755);
  }
  root.WriteFile("var/lib/postgresql/15/main/postgresql.conf", "data_directory = '/x'\n");
  auto third = FindPostgresConfigFile(env);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, "/var/lib/postgresql/15/main/postgresql.conf");

  // An earlier pattern wins; within it the lowest name.
  root.WriteFile("etc/postgresql/9/main/postgresql.conf", "#data_directory = '/c'\n");
  // Names are compared as text, so 16 wins over 9 because '1' sorts before '9'. The file under 9
  // has its setting commented out, so picking it would also make the data directory lookup below
  // fail.
  root.WriteFile("etc/postgresql/16/main/postgresql.conf", "data_directory = '/srv/16'\n");
  auto first = FindPostgresConfigFile(env);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "/etc/postgresql/16/main/postgresql.conf");

  auto dir = getDataDirectoryFromConfig(env);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, "/srv/16");
  EXPECT_FALSE(
      log.Starting("Config file found at: /etc/postgresql/16/main/postgresql.conf").empty());
  EXPECT_FALSE(log.Starting("Found data_directory: /srv/16").empty());

  // The file under var/lib still has an active data_directory = '/x'. The error shows that the
  // lookup stays with the first file found and does not go on to a later pattern when the setting
  // is missing there.
  root.WriteFile("etc/postgresql/16/main/postgresql.conf", "#data_directory = '/c'\n");
  auto unset = getDataDirectoryFromConfig(env);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(), "data_directory parametresi bulunamadı");
}

// The node report's disk pair is that of the file system holding the data
// directory the configuration names.
TEST(GetDiskUsage, MeasuresTheVolumeOfTheDataDirectory) {
  testing::TempDir root;
  RootedEnv env(root.path());
  for (const char* d : {"etc", "etc/postgresql", "etc/postgresql/16", "etc/postgresql/16/main"}) {
    ::mkdir(root.Path(d).c_str(), 0755);
  }
  root.WriteFile("etc/postgresql/16/main/postgresql.conf", "data_directory = '/srv/pg'\n");
  constexpr uint64_t kGiB = 1073741824;
  // With 100 GiB in total and 25 GiB free, the expected pair is "25.0 GB" and (100 - 25) / 100 =
  // 75 percent used.
  env.SetFileSystemStats("/srv/pg", platform::FileSystemSpace{100 * kGiB, 25 * kGiB, 25 * kGiB});
  auto host = host::NewPosixHost(env, {});

  LogCapture log;
  EXPECT_EQ(GetDiskUsage(env, *host), (host::DiskUsage{"25.0 GB", 75}));
  EXPECT_TRUE(env.Calls().empty());

  root.WriteFile("etc/postgresql/16/main/postgresql.conf", "#data_directory = '/srv/pg'\n");
  log.Clear();
  // Without an active data_directory there is no path to measure. The caller gets a default
  // DiskUsage instead of an error, and the reason goes to the log.
  EXPECT_EQ(GetDiskUsage(env, *host), host::DiskUsage{});
  EXPECT_EQ(log.Starting("PostgreSQL veri dizini bulunamadı: "),
            std::vector<std::string>{
                "PostgreSQL veri dizini bulunamadı: data_directory parametresi bulunamadı"});
}

}  // namespace
}  // namespace nodewarden::engine::postgres
