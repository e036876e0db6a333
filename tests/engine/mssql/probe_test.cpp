// The SQL Server node probe against our TDS test server, through the real
// ODBC driver; the HA state file in a real directory.
#include "engine/mssql/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/engine.hpp"
#include "engine/mssql/ha_state_file.hpp"
#include "reporter/link_test_support.hpp"
#include "support/fake_env.hpp"
#include "support/tds_scenarios.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mssql {
namespace {

using nodewarden::testing::FakeEnv;
using nodewarden::testing::LogCapture;
using nodewarden::testing::NamedScenario;
using nodewarden::testing::SqlServerScenario;
using nodewarden::testing::TdsReply;
using nodewarden::testing::TdsServerError;
using nodewarden::testing::TdsTestServer;
using nodewarden::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Shortened limits keep the failure tests quick: a stalled statement, for example, costs about the
// one-second query timeout. Fields not set here keep their defaults.
Timings FastTimings() {
  Timings t;
  t.mssql_connect_timeout = 1s;
  t.mssql_ping_deadline = 1s;
  t.mssql_probe_query_timeout = 1s;
  t.mssql_dial_timeout = 500ms;
  return t;
}

// A file that can't be opened reads as an empty string, so this can't tell a missing file from an
// empty one. Tests that expect no file ask ReadHaState instead.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text given here comes back at the end of the probe's log lines, which is how the fallback
// test tells which query failed.
TdsReply Failure(std::string text) {
  return TdsReply{.error = TdsServerError{.number = 50000, .text = std::move(text)}};
}

class ProbeTest : public ::testing::Test {
 protected:
  // The state file lives in the environment's temporary directory, so pointing that at cache_
  // gives each test a file of its own. The body can use server_, env_ and timings_ because members
  // are built in declaration order before it runs.
  ProbeTest() {
    env_.SetTempDir(cache_.path());
    env_.SetHostName(std::string("db-host-1"));
    cfg_.MSSQL.Host = "127.0.0.1";
    cfg_.MSSQL.User = "sa";
    cfg_.MSSQL.Pass = "Secret-1";
    cfg_.MSSQL.Port = std::to_string(server_.port());
    cfg_.MSSQL.Location = "dc1";
    host_ = host::NewPosixHost(env_, timings_);
  }

  // Scenario answers with the data directory on this machine, so the disk
  // figures are real.
  void Install(std::string_view name) {
    // The name must be a known scenario, since the result is dereferenced without a check. The
    // data path is then changed on the copy.
    SqlServerScenario s = *NamedScenario(name);
    s.data_path = data_.path() + "/";
    nodewarden::testing::Install(server_, s);
  }

  // A collector is built at each call, so a test can edit cfg_ first, as the login test does with
  // the password.
  MSSQLCollector Collector() { return MSSQLCollector(cfg_, env_, *host_, timings_); }

  // Declaration order matters: host_ is made from env_ and timings_, so it comes after them and is
  // destroyed before them.
  TdsTestServer server_;
  TempDir cache_;
  TempDir data_;
  FakeEnv env_;
  Timings timings_ = FastTimings();
  config::AgentConfig cfg_;
  std::unique_ptr<host::Host> host_;
  LogCapture logs_;
};

TEST_F(ProbeTest, ReportsEachScenario) {
  struct Case {
    const char* scenario;
    const char* role;
    bool ha;
    const char* cluster;
    const char* cache;  // file content afterwards; null: no file
  };
  // The cache column is the exact file text, role and group joined by a bar. A standalone node
  // leaves no file at all.
  const Case cases[] = {
      {"standalone", "STANDALONE", false, "", nullptr},
      {"ag-primary", "PRIMARY", true, "AG_SALES", "PRIMARY|AG_SALES"},
      {"ag-secondary", "SECONDARY", true, "AG_SALES", "SECONDARY|AG_SALES"},
      {"resolving", "RESOLVING", true, "AG_SALES", "RESOLVING|AG_SALES"},
  };
  for (const Case& c : cases) {
    // The state file of the previous scenario is removed before each round; otherwise the
    // standalone check for an absent file could meet an old one.
    SCOPED_TRACE(c.scenario);
    ::unlink(HaStatePath(cache_.path()).c_str());
    Install(c.scenario);
    const wire::MSSQLInfo info = Collector().GetMSSQLInfo();
    EXPECT_EQ(info.node_status(), c.role);
    EXPECT_EQ(info.ha_role(), c.role);
    EXPECT_EQ(info.is_ha_enabled(), c.ha);
    EXPECT_EQ(info.cluster_name(), c.cluster);
    EXPECT_EQ(info.version(), "15.0.2000.5");
    EXPECT_EQ(info.edition(), "Developer Edition (64-bit)");
    EXPECT_EQ(info.status(), "RUNNING");
    EXPECT_EQ(info.config_path(), "/var/opt/mssql/log");
    EXPECT_EQ(info.hostname(), "db-host-1");
    EXPECT_EQ(info.location(), "dc1");
    EXPECT_EQ(info.port(), cfg_.MSSQL.Port);
    EXPECT_EQ(info.database(), "");
    // Real figures are possible because Install replaced the scenario's data path with a directory
    // that exists here.
    EXPECT_NE(info.free_disk(), "N/A");
    EXPECT_GT(info.total_vcpu(), 0);
    EXPECT_GT(info.total_memory(), 0);
    if (c.cache) {
      // The file is written as a side effect of GetMSSQLInfo; nothing else in this round creates
      // it.
      EXPECT_EQ(ReadAll(HaStatePath(cache_.path())), c.cache);
    } else {
      EXPECT_FALSE(ReadHaState(env_, cache_.path()).has_value());
    }
  }
}

TEST_F(ProbeTest, DownInstanceFallsBackToTheCacheFile) {
  server_.Stop();
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    const char* role;
    bool ha;
    const char* cluster;
  };
  // The text is split at bars and needs at least one: "PRIMARY|AG_Y|extra" gives PRIMARY and AG_Y,
  // while a bare "PRIMARY" is no state and ends as STANDALONE. Any accepted state means HA is on,
  // even when its group is empty.
  const Case cases[] = {
      {"no cache file", std::nullopt, "STANDALONE", false, ""},
      {"cached role and group", "SECONDARY|AG_X", "SECONDARY", true, "AG_X"},
      {"cached role, empty group", "SECONDARY|", "SECONDARY", true, ""},
      {"no bar: not a state", "PRIMARY", "STANDALONE", false, ""},
      {"empty file", "", "STANDALONE", false, ""},
      {"further parts ignored", "PRIMARY|AG_Y|extra", "PRIMARY", true, "AG_Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(HaStatePath(cache_.path()).c_str());
    // An absent optional leaves no file, while an empty string writes an empty one, so the two
    // cases stay distinct.
    if (c.cache) cache_.WriteFile(kHaStateFileName, *c.cache);
    auto collector = Collector();
    const wire::MSSQLInfo info = collector.GetMSSQLInfo();
    EXPECT_EQ(info.node_status(), c.role);
    EXPECT_EQ(info.is_ha_enabled(), c.ha);
    EXPECT_EQ(info.cluster_name(), c.cluster);
    // The cache supplies only the role, the HA flag and the group. A remembered role must not hide
    // the outage, so the status is FAIL! and the other figures take their placeholders in every
    // row.
    EXPECT_EQ(info.status(), "FAIL!");
    EXPECT_EQ(info.version(), "Unknown");
    EXPECT_EQ(info.edition(), "Unknown");
    EXPECT_EQ(info.free_disk(), "N/A");
    EXPECT_EQ(info.fd_percent(), 0);
    EXPECT_EQ(info.config_path(), "");
    // The probe never rewrites the file while the database is down.
    if (c.cache) {
      EXPECT_EQ(ReadAll(HaStatePath(cache_.path())), *c.cache);
    }
  }
  // The single getters use the same fallback as the full report, and an empty group keeps the node
  // marked as HA.
  cache_.WriteFile(kHaStateFileName, "SECONDARY|");
  EXPECT_EQ(Collector().GetNodeStatus(), std::make_pair(std::string("SECONDARY"), true));
  EXPECT_EQ(Collector().GetHAClusterName(), "");
}

// The temporary directory is shared: another local user could write a state
// that makes a down node report itself as the primary of a forged group.
TEST_F(ProbeTest, DownInstanceIgnoresACacheFileItDidNotWrite) {
  server_.Stop();
  const std::string path = HaStatePath(cache_.path());
  // The planted content is well formed, so only the check on the file itself can reject it. The
  // earlier test shows that such text is accepted from an ordinary file.
  const std::string elsewhere = cache_.WriteFile("elsewhere", "PRIMARY|FORGED_AG");
  struct Case {
    const char* name;
    // It returns void because the ASSERT macros can be used only in functions that do.
    std::function<void()> plant;
    bool needs_root = false;  // to give a file away
  };
  // Each row plants a different kind of foreign entry under the expected name. The FIFO also
  // guards against a hang: a plain blocking open for reading would wait for a writer that never
  // comes.
  const std::vector<Case> cases = {
      {"another user's file",
       [&] {
         cache_.WriteFile(kHaStateFileName, "PRIMARY|FORGED_AG");
         // A group of -1 leaves the group unchanged, so ownership by another user is the only
         // thing that differs from a file the probe would accept.
         ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       true},
      {"link to a file", [&] { std::filesystem::create_symlink(elsewhere, path); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing a file's owner needs root, so an ordinary user skips this row and still runs the
    // others.
    if (c.needs_root && ::geteuid() != 0) continue;
    ::unlink(path.c_str());
    c.plant();
    const wire::MSSQLInfo info = Collector().GetMSSQLInfo();
    // The outcome equals that of a node with no cache file at all.
    EXPECT_EQ(info.node_status(), "STANDALONE");
    EXPECT_FALSE(info.is_ha_enabled());
    EXPECT_EQ(info.cluster_name(), "");
  }
}

// A stopped server gives FAIL! in the cache tests above; here only the login is turned down, so
// the status must differ.
TEST_F(ProbeTest, StatusOfAnInstanceThatRefusesTheLogin) {
  cfg_.MSSQL.Pass = "wrong";
  // The port still accepts connections: the service runs.
  EXPECT_EQ(Collector().GetMSSQLStatus(), "RUNNING");
}

// Each step breaks one more source on top of the earlier ones, so the answers show the order in
// which the probe tries them. The steps can't be reordered.
TEST_F(ProbeTest, RoleAndGroupQueriesFallBackInOrder) {
  Install("ag-secondary");
  // The (?s) flag lets the dot match line breaks, because the two words may stand on different
  // lines of the batch. The rule overrides the scenario's answer, and the role then comes from the
  // second query.
  server_.OnMatch(R"((?s)role_desc.*@@SERVERNAME)", Failure("no replica view"));
  EXPECT_EQ(Collector().GetNodeStatus(), std::make_pair(std::string("SECONDARY"), true));
  // With both role queries failing the role is UNKNOWN, yet the HA flag stays true.
  server_.OnMatch(R"(role_desc\s*=\s*'SECONDARY')", Failure("no state view"));
  EXPECT_EQ(Collector().GetNodeStatus(), std::make_pair(std::string("UNKNOWN"), true));

  // One rule fails both lookups of the group name, which is why two of the log lines below end in
  // "no groups view". The name then comes from the cluster view.
  server_.OnMatch(R"(sys\.availability_groups)", Failure("no groups view"));
  EXPECT_EQ(Collector().GetHAClusterName(), "WSFC_SALES");
  // The file pairs the undetermined role with the fallback name, so a later outage would report
  // these two.
  EXPECT_EQ(ReadAll(HaStatePath(cache_.path())), "UNKNOWN|WSFC_SALES");
  server_.OnMatch("dm_hadr_cluster", Failure("no cluster view"));
  EXPECT_EQ(Collector().GetHAClusterName(), "");
  const auto lines = logs_.Texts();
  for (const char* expected : {"Node role could not be determined: no replica view",
                               "Fallback node role query failed: no state view",
                               "İlk metod ile AG ismi tespit edilemedi: no groups view",
                               "İkinci metod ile AG ismi tespit edilemedi: no groups view",
                               "Cluster name could not be determined: no cluster view"}) {
    EXPECT_THAT(lines, ::testing::Contains(std::string(expected)));
  }
}

TEST_F(ProbeTest, AStalledStatementIsAbandoned) {
  Install("ag-primary");
  // On the primary scenario the fallback yields UNKNOWN, whereas on the secondary scenario above
  // it found the role.
  server_.OnMatch(R"((?s)role_desc.*@@SERVERNAME)", TdsReply{.stall = true});
  // The role query times out; the fallback answers.
  EXPECT_EQ(Collector().GetNodeStatus(), std::make_pair(std::string("UNKNOWN"), true));
  // An attention is the TDS message by which a client cancels a running request. Counting it at
  // the server shows that the statement was cancelled, not merely waited out.
  EXPECT_GE(server_.attentions(), 1);
}

TEST_F(ProbeTest, DiskFallsBackToTheMasterFileAndPathsOfOtherHosts) {
  SqlServerScenario s = *NamedScenario("standalone");
  // An empty default data path sends the probe on to the location of the master file. That file
  // doesn't exist here, but its directory does, and that is enough for real figures.
  s.data_path = "";
  nodewarden::testing::Install(server_, s);
  server_.OnMatch("master_files",
                  TdsReply{.result_sets = {nodewarden::testing::OneValue(
                               "physical_name", nodewarden::testing::TdsType::kNVarChar,
                               data_.path() + "/master.mdf")}});
  EXPECT_NE(Collector().GetDiskUsage().free_disk, "N/A");
  // With neither source giving a path the result is N/A and 0 percent, not an error.
  server_.OnMatch("master_files", Failure("denied"));
  EXPECT_EQ(Collector().GetDiskUsage(), (host::DiskUsage{"N/A", 0}));
  // A drive-letter path names a volume of another machine.
  server_.OnMatch("InstanceDefaultDataPath",
                  TdsReply{.result_sets = {nodewarden::testing::OneValue(
                               "", nodewarden::testing::TdsType::kNVarChar, "D:\\Data\\")}});
  EXPECT_EQ(Collector().GetDiskUsage(), (host::DiskUsage{"N/A", 0}));
}

TEST(ProbeTextTest, VersionFromText) {
  // A four-part number wins over a year or KB number before it, so the 2022 CU12 text gives
  // 16.0.4115.5. Without one the year is taken, and text with neither gives Unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)", "15.0.2000.5"},
      {"Microsoft SQL Server 2022 (RTM-CU12) (KB5033663) - 16.0.4115.5 (X64)", "16.0.4115.5"},
      {"Microsoft SQL Server 2017\n - 14.0.1000.169", "14.0.1000.169"},
      {"build 1.2.3.4 of something", "1.2.3.4"},
      {"Microsoft SQL Server 2022 preview", "2022"},
      {"something else", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(VersionFromText(text), version) << text;
}

TEST(ProbeTextTest, FiguresAndPaths) {
  // Units step by 1024 with one decimal, and smaller values stay whole bytes: 1536 / 1024 gives
  // 1.5 KB. The largest 64-bit value lies just under 16 EB and rounds up to it.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},       {512, "512 B"},      {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {10ull << 30, "10.0 GB"}, {~uint64_t{0}, "16.0 EB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(formatBytes(n), text) << n;

  // Both kinds of separator count, whatever system the agent runs on. A drive root keeps its
  // backslash, since "C:" alone means the current directory on that drive, and a bare name yields
  // ".".
  const std::pair<const char*, const char*> dirs[] = {
      {"C:\\Program Files\\MSSQL\\Log\\ERRORLOG", "C:\\Program Files\\MSSQL\\Log"},
      {"/var/opt/mssql/log/errorlog", "/var/opt/mssql/log"},
      {"C:\\master.mdf", "C:\\"},
      {"errorlog", "."},
  };
  for (const auto& [path, dir] : dirs) EXPECT_EQ(ParentDirectory(path), dir) << path;

  // Only a single letter reaches the Get-Volume command line.
  const std::pair<const char*, std::optional<char>> drives[] = {
      {"D:\\Data", 'D'},
      {"c:", 'c'},
      {"/var/opt/mssql/data", std::nullopt},
      {"DATA:\\x", std::nullopt},
      {"C; Remove-Item x:\\", std::nullopt},
      {"1:\\", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"", std::nullopt},
  };
  // The colon must be the second character, so "DATA:\x" gives nothing. The letter's case is kept:
  // "c:" gives 'c'.
  for (const auto& [path, drive] : drives) EXPECT_EQ(DriveLetter(path), drive) << path;

  // The pair is remaining bytes first, then total. Both keys are required, so an answer with only
  // Size is rejected instead of counting as a full disk.
  EXPECT_EQ(VolumeBytes("{\n    \"SizeRemaining\":  1073741824,\n    \"Size\":  4294967296\n}"),
            std::make_pair(uint64_t{1073741824}, uint64_t{4294967296}));
  EXPECT_EQ(VolumeBytes("{\"Size\": 10}"), std::nullopt);
  // The percentage is the used share: 3 of 4 GB are taken, hence 75. A total of zero gives 0 and
  // must not be divided by.
  EXPECT_EQ(DiskFigures(1073741824, 4294967296), std::make_pair(std::string("1.0 GB"), 75));
  EXPECT_EQ(DiskFigures(0, 0), std::make_pair(std::string("0 B"), 0));
}

TEST(ClientSettingsTest, MapsTheConfiguration) {
  config::MSSQLConfig c;
  c.Host = "h";
  c.Instance = "INST";
  c.WindowsAuth = true;
  c.User = "u";
  c.Pass = "p";
  // Windows authentication wins over the user and password set above, so no PWD may appear in the
  // connection string. The instance joins the host after a backslash.
  const auto settings = SettingsFor(ClientLogin(c), {.connect_timeout = 7s, .driver = "/d.so"});
  EXPECT_EQ(settings.connect_timeout_seconds, 7);
  auto text = odbc::ConnectionString(settings);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("DRIVER={/d.so};"));
  EXPECT_THAT(*text, HasSubstr("SERVER={h\\INST};"));
  EXPECT_THAT(*text, HasSubstr("Trusted_Connection=yes;"));
  EXPECT_THAT(*text, HasSubstr("DATABASE={master};"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("PWD")));
  const auto defaults = SettingsFor(ClientLogin(config::MSSQLConfig{}), {});
  EXPECT_EQ(defaults.host, "localhost");
  EXPECT_EQ(defaults.port, "1433");
  EXPECT_EQ(defaults.database, "master");
}

TEST(HaStateFileTest, WritesWholeFilesWithoutFollowingLinks) {
  platform::Env& env = platform::RealEnv();
  TempDir dir;
  // This mask would cut a newly created file down to 0600. Finding 0644 below shows that the mode
  // doesn't depend on the caller's mask.
  const mode_t old_mask = umask(077);
  ASSERT_TRUE(WriteHaState(env, dir.path(), {"PRIMARY", "AG_SALES"}).has_value());
  umask(old_mask);
  const std::string path = HaStatePath(dir.path());
  EXPECT_EQ(ReadAll(path), "PRIMARY|AG_SALES");
  struct stat st {};
  // lstat looks at the name itself, so a link left there would show up instead of its target.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadHaState(env, dir.path()), (HaState{"PRIMARY", "AG_SALES"}));

  // A link planted at the name is neither read through nor written through.
  const std::string victim = dir.WriteFile("victim", "SECONDARY|AG_OTHER");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadHaState(env, dir.path()), std::nullopt);
  // The write succeeds by replacing the link with a regular file, and the target keeps its
  // content.
  ASSERT_TRUE(WriteHaState(env, dir.path(), {"SECONDARY", ""}).has_value());
  EXPECT_EQ(ReadAll(victim), "SECONDARY|AG_OTHER");
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The bar is written even for an empty group, because the reader rejects text without one.
  EXPECT_EQ(ReadAll(path), "SECONDARY|");
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // The directory isn't created on demand; the caller gets an error.
  EXPECT_FALSE(WriteHaState(env, dir.Path("missing-dir"), {"PRIMARY", "G"}).has_value());
}

}  // namespace
}  // namespace nodewarden::engine::mssql
