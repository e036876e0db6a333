/*
 * Tests which names count as PostgreSQL logs, how the logs under a given path are listed, and how
 * the log directory is found when the path is empty. The fixture builds a small tree below a
 * temporary directory and calls the code through an environment rooted there, so requests and
 * results use paths such as /logs without the temporary prefix. The search tries the configuration
 * file, then the data directory, then a fixed list of places, and the tests let several of these
 * exist at once to pin that order. Captured log lines and recorded glob patterns show which route
 * was taken.
 */
#include "engine/postgres/log_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/postgres/config_file.hpp"
#include "engine/postgres/log_capture.hpp"
#include "engine/postgres/rooted_env.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::postgres {
namespace {

// Makes a directory for each prefix that ends at a slash or at the end of the path: "/t/logs"
// gives "/t", then "/t/logs". Parents must come first because mkdir creates a single level.
// Starting at 1 skips the empty prefix before a leading slash, and mkdir results are ignored since
// parents may exist already.
void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Sets access and modification time alike. A failing assertion leaves only this helper, so the
// calling test would still go on.
void SetMtime(const std::string& path, int64_t unix_seconds) {
  struct utimbuf t {
    static_cast<time_t>(unix_seconds), static_cast<time_t>(unix_seconds)
  };
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

TEST(IsPostgresArtifact, TakesLogNamesOfTheServer) {
  struct Case {
    std::string name;
    bool want;
  };
  // The near misses matter most: a log extension must end the name, so .log.bak fails while
  // .log.gz passes, and a fitting first word does not help postgresql.conf.
  const std::vector<Case> cases = {
      {"postgresql-2024-01-15_000000.log", true},
      {"postgresql-Mon.csv", true},
      {"app-postgres-2024_01_15.log.gz", true},
      {"POSTGRESQL-2024-01-15.LOG", true},  // any case
      {"pg_log.log", true},
      {"pgsql.csv", true},
      {"my-pglog-2024-01-15-x.log", true},
      {"server.log", false},
      {"postgresql.conf", false},
      {"postgresql-2024-01-15.log.bak", false},
      {"app-postgres.log", false},  // a PostgreSQL word inside needs a date after it
      {"2024-01-15-postgres.log", false},
      {"postgres-2024-1-15.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPostgresArtifact(c.name), c.want);
  }
}

class FindPostgresLogFilesTest : public ::testing::Test {
 protected:
  FindPostgresLogFilesTest() : env_(root_.path()) {}

  // Members are built in this order, and env_ takes its root from root_, so root_ has to stay
  // first. log_ is destroyed first, which unhooks the global logger while the others still exist.
  testing::TempDir root_;
  RootedEnv env_;
  LogCapture log_;
};

TEST_F(FindPostgresLogFilesTest, ListsLogFilesOfADirectoryInNameOrder) {
  const std::string dir = "/logs";
  MakeDirs(root_.Path("logs/postgresql-sub.log"));  // a directory with a log name is skipped
  // The later date is written first, so creation order cannot produce the expected order by
  // chance.
  root_.WriteFile("logs/postgresql-2024-01-16_000000.log", "12345");
  root_.WriteFile("logs/postgresql-2024-01-15_000000.log", "abc");
  root_.WriteFile("logs/postgresql-Mon.csv", "");
  root_.WriteFile("logs/server.log", "not ours");
  root_.WriteFile("logs/postgresql.conf", "");
  // The name passes as a log, but following the link fails. Such an entry may cost a log line, not
  // the whole listing.
  ASSERT_EQ(::symlink("/nonexistent/target", root_.Path("logs/postgresql-dangling.log").c_str()),
            0);
  // Set after the write, which would otherwise leave the current time. 1705276800 is 2024-01-15
  // 00:00:00 UTC.
  SetMtime(root_.Path("logs/postgresql-2024-01-15_000000.log"), 1705276800);

  auto files = FindPostgresLogFiles(env_, dir);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // Of seven entries three remain: two fail on their names, the directory and the dangling link on
  // what they are. Digits sort before letters, so postgresql-Mon.csv comes last, and being empty
  // does not exclude it.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].name, "postgresql-2024-01-15_000000.log");
  EXPECT_EQ((*files)[0].path, dir + "/postgresql-2024-01-15_000000.log");
  EXPECT_EQ((*files)[0].size, 3);
  EXPECT_EQ((*files)[0].last_modified, 1705276800);
  EXPECT_EQ((*files)[1].name, "postgresql-2024-01-16_000000.log");
  EXPECT_EQ((*files)[1].size, 5);
  EXPECT_EQ((*files)[2].name, "postgresql-Mon.csv");

  EXPECT_EQ(log_.Starting("Dosya bilgileri alınamadı: ").size(), 1u);
  EXPECT_EQ(log_.Starting("PostgreSQL log dosyası bulundu: ").size(), 3u);
  EXPECT_EQ(log_.Lines().back(), "3 adet PostgreSQL log dosyası bulundu");
  EXPECT_TRUE(env_.globbed_.empty());  // a given path needs no search
}

TEST_F(FindPostgresLogFilesTest, AnswersForSingleFilesAndBadPaths) {
  root_.WriteFile("postgresql-2024-01-15.log", "x");
  const std::string log = "/postgresql-2024-01-15.log";
  // A path to a single log file gives a list of just that file, with the path returned as it was
  // passed.
  auto one = FindPostgresLogFiles(env_, log);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "postgresql-2024-01-15.log");
  EXPECT_EQ((*one)[0].path, log);

  root_.WriteFile("notes.txt", "x");
  const std::string notes = "/notes.txt";
  // Naming an unfit file directly is an error, whereas unfit names inside a directory are passed
  // over.
  auto not_log = FindPostgresLogFiles(env_, notes);
  ASSERT_FALSE(not_log.has_value());
  EXPECT_EQ(not_log.error().message(),
            "belirtilen dosya bir PostgreSQL log dosyası değil: " + notes);

  auto missing = FindPostgresLogFiles(env_, "/gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("belirtilen log dizini bulunamadı: "))
      << missing.error().message();

  MakeDirs(root_.Path("empty"));
  // An existing directory without logs is a success with an empty list, so callers can tell it
  // from a missing one.
  auto empty = FindPostgresLogFiles(env_, "/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(log_.Lines().back(), "Belirtilen dizinde (/empty) PostgreSQL log dosyası bulunamadı");
}

TEST_F(FindPostgresLogFilesTest, RefusesWhenNoServerRuns) {
  const std::string log = root_.WriteFile("postgresql-2024-01-15.log", "x");
  // pgrep exits with 1 when no process matches. A missing pgrep must lead to the same refusal,
  // because a running server cannot be confirmed then either.
  for (bool pgrep_exists : {true, false}) {
    SCOPED_TRACE(pgrep_exists);
    testing::FakeEnv env;
    if (pgrep_exists) env.SetOutput({"pgrep", "postgres"}, "", 1);
    auto files = FindPostgresLogFiles(env, log);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().message(),
              "PostgreSQL servisi çalışmıyor, log dosyaları listelenemedi");
    // The environment is new in each round, so this also proves that pgrep is asked once and not
    // retried.
    EXPECT_EQ(env.ArgvsOf("pgrep"), (std::vector<std::vector<std::string>>{{"pgrep", "postgres"}}));
  }
}

TEST_F(FindPostgresLogFilesTest, FindsTheDirectoryNamedByTheConfiguration) {
  const std::string data = "/data/16";
  MakeDirs(root_.Path("data/16/pg_log"));
  MakeDirs(root_.Path("etc/postgresql/16/main"));
  // The commented line must not count, and the text after the closing quote must be cut. What
  // remains is pg_log, which joined to /data/16 gives /data/16/pg_log.
  root_.WriteFile("etc/postgresql/16/main/postgresql.conf",
                  "data_directory = '" + data +
                      "'\n#log_directory = 'ignored'\n"
                      "log_directory = 'pg_log'   # relative to the data directory\n");
  root_.WriteFile("data/16/pg_log/postgresql-2024-01-15.log", "x");

  auto files = FindPostgresLogFiles(env_, "");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, data + "/pg_log/postgresql-2024-01-15.log");
  EXPECT_FALSE(
      log_.Starting("PostgreSQL log dizini konfigürasyon dosyasından bulundu: " + data + "/pg_log")
          .empty());
}

TEST_F(FindPostgresLogFilesTest, SearchesTheDataDirectoryThenTheUsualPlaces) {
  // No log_directory: data directory candidates come first.
  const std::string data = "/data/16";
  MakeDirs(root_.Path("data/16/logs"));
  // This directory exists but stays empty. Were it tried before the data directory, the first
  // search would return no files.
  MakeDirs(root_.Path("var/log/postgresql"));
  MakeDirs(root_.Path("etc/postgresql/16/main"));
  root_.WriteFile("etc/postgresql/16/main/postgresql.conf", "data_directory = '" + data + "'\n");
  root_.WriteFile("data/16/logs/postgresql-a-2024-01-15.log", "x");

  auto files = FindPostgresLogFiles(env_, "");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "postgresql-a-2024-01-15.log");
  EXPECT_FALSE(log_.Starting("PostgreSQL veri dizini bulundu, log için kontrol ediliyor: " + data +
                             "/{log,pg_log,logs}")
                   .empty());
  EXPECT_FALSE(log_.Starting("PostgreSQL log dizini bulundu: ").empty());

  // Without a configuration the fixed list is searched in its order; the
  // first existing match wins even when a later one would hold logs.
  ::unlink(root_.Path("etc/postgresql/16/main/postgresql.conf").c_str());
  // A later place in the fixed list now holds a log, while /var/log/postgresql is still there and
  // empty.
  MakeDirs(root_.Path("var/lib/postgresql/15/main/pg_log"));
  root_.WriteFile("var/lib/postgresql/15/main/pg_log/postgresql-2024-01-15.log", "x");
  // Drops the patterns of the first search, so the checks below see only those of the second.
  env_.globbed_.clear();
  auto fixed = FindPostgresLogFiles(env_, "");
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
  EXPECT_TRUE(fixed->empty());  // /var/log/postgresql exists but is empty
  auto globbed = [this](const std::string& p) {
    return std::find(env_.globbed_.begin(), env_.globbed_.end(), p) != env_.globbed_.end();
  };
  // The search stops at its first hit, so the next spelling, /var/log/postgres, is never tried.
  EXPECT_TRUE(globbed("/var/log/postgresql"));
  EXPECT_FALSE(globbed("/var/log/postgres"));

  ::rmdir(root_.Path("var/log/postgresql").c_str());
  // With the empty directory gone the same call moves on to the deeper place and finds the log
  // there.
  auto deeper = FindPostgresLogFiles(env_, "");
  ASSERT_TRUE(deeper.has_value()) << deeper.error().message();
  ASSERT_EQ(deeper->size(), 1u);
  EXPECT_EQ((*deeper)[0].path, "/var/lib/postgresql/15/main/pg_log/postgresql-2024-01-15.log");
}

TEST_F(FindPostgresLogFilesTest, FailsWhenNoDirectoryIsFound) {
  // Nothing exists under the root here. Finding no directory is an error, unlike finding one that
  // is empty.
  auto files = FindPostgresLogFiles(env_, "");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "PostgreSQL log dizini bulunamadı");
}

TEST(GetLogPathFromConfig, ReadsTheFirstLogDirectoryLine) {
  testing::TempDir dir;
  RootedEnv env(dir.path());
  LogCapture log;
  MakeDirs(dir.Path("etc/postgresql/16/main"));
  // Supplies the data directory for the relative case, as c.conf sets none itself. There
  // 'log/./x/' is joined to /srv/pg and tidied to /srv/pg/log/x.
  dir.WriteFile("etc/postgresql/16/main/postgresql.conf", "data_directory = '/srv/pg'\n");
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"absolute", "log_directory = '/var/log/pg'\n", "/var/log/pg"},
      {"double quotes", "log_directory = \"/var/log/pg\"  # where\n", "/var/log/pg"},
      {"relative to the data directory", "log_directory = 'log/./x/'\n", "/srv/pg/log/x"},
      {"commented out", "#log_directory = '/x'\n", ""},
      // The first line that sets it ends the scan, even when it is empty.
      {"first one wins", "log_directory = ''\nlog_directory = '/y'\n", ""},
      {"no equals sign is passed over", "log_directory\nlog_directory = '/z'\n", "/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile("c.conf", c.text);
    EXPECT_EQ(getLogPathFromConfig(env, "/c.conf"), c.want);
  }
  // An unreadable file gives the same empty text as a file without the setting. Only the log line
  // tells the two apart.
  EXPECT_EQ(getLogPathFromConfig(env, "/missing.conf"), "");
  EXPECT_FALSE(log.Starting("Konfigürasyon dosyası okunamadı: ").empty());
}

}  // namespace
}  // namespace nodewarden::engine::postgres
