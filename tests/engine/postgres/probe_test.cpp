/*
 * Runs the probes behind a node report against a primary, a normal standby and a standby that
 * holds back replay, all shared by the suite. Service checks go through an Env that records dials
 * or fakes programs, while the SQL probes log in with a config taken from one of the clusters.
 * Most tests check the returned value together with the captured log, because a failed probe gives
 * a fallback value and its reason appears only there. Tests that need lag first move WAL with
 * WriteAndWait, then ask the probe.
 */
#include "engine/postgres/probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/postgres/log_capture.hpp"
#include "engine/postgres/rooted_env.hpp"
#include "support/fake_env.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::postgres {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using testing::PgCluster;
using testing::PgClusterOptions;

// Polls `sql` on `c` until it prints `want`; false after 30 s.
bool WaitFor(const PgCluster& c, const std::string& sql, const std::string& want) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = c.Psql(sql);
    // A failed psql call counts as "not yet" and is tried again, so a server that is briefly
    // unavailable does not end the wait.
    if (out && *out == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Records the TCP dials and forwards them to the real Env.
class DialRecordingEnv : public FakeEnv {
 public:
  struct Dial {
    std::string host, port;
    std::chrono::milliseconds timeout;
  };
  Status DialTcp(const std::string& host, const std::string& port,
                 std::chrono::milliseconds timeout) override {
    // Recorded before the dial is made, so an attempt that fails is counted too.
    dials.push_back({host, port, timeout});
    return FakeEnv::DialTcp(host, port, timeout);
  }
  std::vector<Dial> dials;
};

class PgProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgClusterOptions opts;
    // Blanks, quotes and a backslash make each successful login here also a check that the
    // password reaches the server unaltered.
    opts.password = "probe pw 'with' \\ odd chars";
    primary_ = suite_.Add(PgCluster::Start(opts));
    // Both standbys are built from the primary, so without it there is nothing to dereference;
    // SetUp then fails the tests through Ready().
    if (primary_ == nullptr) return;
    standby_ = suite_.Add(PgCluster::StartStandby(*primary_));
    // Receives WAL at once but applies commits an hour late: no transaction
    // gets replayed while the tests run.
    PgClusterOptions delayed;
    delayed.settings = {{"recovery_min_apply_delay", "'1h'"}};
    delayed_ = suite_.Add(PgCluster::StartStandby(*primary_, delayed));
  }
  static void TearDownTestSuite() {
    suite_.Clear();
    // The suite owns the clusters; these pointers only borrow them and must not outlive Clear().
    delayed_ = standby_ = primary_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(suite_.Ready()); }

  // Writes a row on the primary and waits until `standby` has received
  // (`replayed` false) or replayed it.
  static ::testing::AssertionResult WriteAndWait(const PgCluster& standby, bool replayed) {
    if (!primary_->Psql(
            "CREATE TABLE IF NOT EXISTS lag_probe(x int); INSERT INTO lag_probe VALUES (1)")) {
      return ::testing::AssertionFailure() << "write on the primary failed";
    }
    // The insert position: with synchronous_commit off the write position
    // can still lie before the commit record just made.
    auto lsn = primary_->Psql("SELECT pg_current_wal_insert_lsn()");
    if (!lsn) return ::testing::AssertionFailure() << lsn.error().message();
    const char* fn = replayed ? "pg_last_wal_replay_lsn" : "pg_last_wal_receive_lsn";
    // The comparison is >= because other WAL may carry the standby past this position. A NULL
    // position never yields "t", so it just keeps the wait going until the deadline.
    if (!WaitFor(standby, fmt::format("SELECT {}() >= '{}'::pg_lsn", fn, *lsn), "t")) {
      return ::testing::AssertionFailure() << fn << " did not reach " << *lsn;
    }
    return ::testing::AssertionSuccess();
  }

  static inline testing::SuiteClusters suite_;
  static inline PgCluster* primary_ = nullptr;
  static inline PgCluster* standby_ = nullptr;
  static inline PgCluster* delayed_ = nullptr;
  // Belongs to one test, as gtest builds a new fixture object for each, so a changed timeout does
  // not reach the next test.
  Timings timings_;
};

TEST(VersionFromBanner, TakesMajorAndMinorAfterTheWord) {
  struct Case {
    std::string name, banner, want;
  };
  // One blank and then major.minor are required: "9.6.24" is cut to "9.6", while "17devel" has no
  // minor part and gives "Unknown".
  const std::vector<Case> cases = {
      {"release", "PostgreSQL 15.4 on x86_64-pc-linux-gnu, compiled by gcc", "15.4"},
      {"three parts", "PostgreSQL 9.6.24 on x86_64-pc-linux-gnu", "9.6"},
      {"development build", "PostgreSQL 17devel on x86_64-pc-linux-gnu", "Unknown"},
      {"not at the start", "EnterpriseGrade PostgreSQL 14.2 build", "14.2"},
      {"two blanks", "PostgreSQL  15.4", "Unknown"},
      {"empty", "", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VersionFromBanner(c.banner), c.want);
  }
}

TEST(GetPGBouncerStatus, ReadsPgrepOutcome) {
  struct Case {
    std::string name;
    Expected<platform::RunResult> answer;
    std::string want;
    std::string log_part;  // expected in the log line on failure
  };
  // A program that ran and exited non-zero is still a successful RunResult; only one that could
  // not run or was killed is an error.
  auto result = [](std::string out, int code) {
    platform::RunResult r;
    r.output = std::move(out);
    r.exit_code = code;
    return Expected<platform::RunResult>(r);
  };
  // RUNNING needs both exit code 0 and some output. "4242\n" with code 2 and an empty answer with
  // code 0 each miss one half and give FAIL!.
  const std::vector<Case> cases = {
      {"running", result("4242\n", 0), "RUNNING", ""},
      {"no process", result("", 1), "FAIL!", "pgrep pgbouncer returns empty \"\" exit status 1"},
      {"exit 0 but silent", result("", 0), "FAIL!", "pgrep pgbouncer returns empty"},
      {"output but failing", result("4242\n", 2), "FAIL!", "exit status 2"},
      {"pgrep missing", Fail(testing::ProgramNotFound("pgrep")), "FAIL!",
       "executable file not found"},
      {"killed at the limit", Fail(Error::Timeout("pgrep: timed out")), "FAIL!", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    env.SetProgram({"pgrep", "pgbouncer"}, c.answer);
    Timings timings;
    // An unusual value, so that finding it in the recorded call proves it came from timings.
    timings.program_timeout = 1234ms;
    LogCapture logs;
    EXPECT_EQ(GetPGBouncerStatus(env, timings), c.want);
    auto calls = env.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].options.timeout, 1234ms);
    auto lines = logs.Starting("pgrep pgbouncer returns empty");
    if (c.want == "RUNNING") {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.log_part), std::string::npos) << lines[0];
    }
  }
}

TEST_F(PgProbeTest, ServiceStatusDialsConfiguredOrDefaultAddress) {
  auto closed_port = testing::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  struct Case {
    std::string name, host, port, want, want_host, want_port;
  };
  // The "defaults" row leaves its result open, because whether something listens on port 5432
  // depends on the machine; only the dialled address is checked.
  const std::vector<Case> cases = {
      {"listening server", primary_->host(), primary_->port_text(), "RUNNING", primary_->host(),
       primary_->port_text()},
      {"nothing listens", "127.0.0.1", std::to_string(*closed_port), "FAIL!", "127.0.0.1",
       std::to_string(*closed_port)},
      // Empty settings fall back to the loopback name and the usual port.
      {"defaults", "", "", "", "localhost", "5432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialRecordingEnv env;
    config::AgentConfig cfg;
    cfg.PostgreSQL.Host = c.host;
    cfg.PostgreSQL.Port = c.port;
    timings_.postgres_dial_timeout = 700ms;
    LogCapture logs;
    std::string got = GetPGServiceStatus(env, cfg, timings_);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    ASSERT_EQ(env.dials.size(), 1u);
    EXPECT_EQ(env.dials[0].host, c.want_host);
    EXPECT_EQ(env.dials[0].port, c.want_port);
    EXPECT_EQ(env.dials[0].timeout, 700ms);
    auto failures =
        logs.Starting("PostgreSQL at " + c.want_host + ":" + c.want_port + " is not accessible: ");
    // The log must agree with whatever the probe returned, which also covers the row with an open
    // result.
    EXPECT_EQ(failures.size(), got == "FAIL!" ? 1u : 0u);
  }
}

TEST_F(PgProbeTest, NodeReportOfAPrimary) {
  const auto cfg = primary_->MakeAgentConfig();
  auto server_version = primary_->Psql("SHOW server_version");
  ASSERT_TRUE(server_version);
  LogCapture logs;
  DialRecordingEnv env;
  EXPECT_EQ(GetPGServiceStatus(env, cfg, timings_), "RUNNING");
  EXPECT_EQ(GetNodeStatus(cfg), "MASTER");
  // Packaged servers may append text to the number: "15.4 (Debian)" is cut at the blank to "15.4".
  // With neither blank nor parenthesis the search gives npos and the whole string is kept.
  EXPECT_EQ(GetPGVersion(cfg), server_version->substr(0, server_version->find_first_of(" (")));
  EXPECT_EQ(GetReplicationLagSec(cfg), 0.0);
  // The streamed front() is evaluated only when the check fails, so it is never called on an empty
  // list.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front();

  // The configuration file of the report, found in the usual place.
  testing::TempDir root;
  std::filesystem::create_directories(root.Path("etc/postgresql/15/main"));
  // The link leads to the primary's real file, so the port looked up below is the one it runs
  // with.
  std::filesystem::create_symlink(primary_->config_path(),
                                  root.Path("etc/postgresql/15/main/postgresql.conf"));
  RootedEnv rooted(root.path());
  auto path = FindPostgresConfigFile(rooted);
  ASSERT_TRUE(path) << path.error().message();
  // The path is reported as seen from inside the root, without the temporary directory, and
  // ReadFile takes it in the same form.
  EXPECT_EQ(*path, "/etc/postgresql/15/main/postgresql.conf");
  auto text = rooted.ReadFile(*path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("port = " + primary_->port_text()), std::string::npos);
}

TEST_F(PgProbeTest, StandbyReportsSlaveAndCatchesUpToZeroLag) {
  const auto cfg = standby_->MakeAgentConfig();
  EXPECT_EQ(GetNodeStatus(cfg), "SLAVE");
  ASSERT_TRUE(WriteAndWait(*standby_, true));
  // WriteAndWait only proves that replay reached its own row. Later WAL may have been received and
  // not yet applied, so the zero is checked only once both positions are equal.
  ASSERT_TRUE(
      WaitFor(*standby_, "SELECT pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()", "t"));
  LogCapture logs;
  EXPECT_EQ(GetReplicationLagSec(cfg), 0.0);
  EXPECT_TRUE(logs.Starting("Replication lag").empty());
}

TEST_F(PgProbeTest, PausedStandbyReportsAgeOfLastReplayedTransaction) {
  const auto cfg = standby_->MakeAgentConfig();
  // A replayed commit first, so the replay timestamp exists.
  ASSERT_TRUE(WriteAndWait(*standby_, true));
  ASSERT_TRUE(standby_->Psql("SELECT pg_wal_replay_pause()"));
  // Pausing is only a request at first; until the state is "paused", the next write could still be
  // replayed and the lag would vanish.
  ASSERT_TRUE(WaitFor(*standby_, "SELECT pg_get_wal_replay_pause_state()", "paused"));
  std::this_thread::sleep_for(1100ms);  // let the last replayed commit age
  // Received but not replayed, this row sets the two positions apart, so the standby is really
  // behind when it is asked.
  ASSERT_TRUE(WriteAndWait(*standby_, false));

  double lag = GetReplicationLagSec(cfg);
  // Replay resumes before the bounds are checked, since the other tests share this standby.
  ASSERT_TRUE(standby_->Psql("SELECT pg_wal_replay_resume()"));
  // The last replayed commit is at least the 1.1 s sleep old. The upper bound would catch a wrong
  // unit: 1.1 s given in milliseconds is 1100.
  EXPECT_GE(lag, 1.0);
  EXPECT_LT(lag, 120.0);
}

TEST_F(PgProbeTest, StandbyWithoutReplayedTransactionLogsAndGivesZero) {
  const auto cfg = delayed_->MakeAgentConfig();
  EXPECT_EQ(GetNodeStatus(cfg), "SLAVE");
  // Puts received WAL ahead of replay, so the probe cannot answer zero just because the standby
  // has caught up.
  ASSERT_TRUE(WriteAndWait(*delayed_, false));
  auto replay_ts = delayed_->Psql("SELECT pg_last_xact_replay_timestamp() IS NULL");
  ASSERT_TRUE(replay_ts);
  // Confirms the premise: without a replayed commit there is no timestamp to take an age from.
  ASSERT_EQ(*replay_ts, "t");

  LogCapture logs;
  EXPECT_EQ(GetReplicationLagSec(cfg), 0.0);
  auto lines = logs.Starting("Replication lag alınamadı: ");
  // The zero here is a fallback, and this line is what tells it apart from a standby with no lag.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("NULL"), std::string::npos) << lines[0];
}

TEST_F(PgProbeTest, RefusedLoginGivesFallbacks) {
  auto cfg = primary_->MakeAgentConfig();
  cfg.PostgreSQL.Pass = "wrong";
  DialRecordingEnv env;
  LogCapture logs;
  EXPECT_EQ(GetPGServiceStatus(env, cfg, timings_), "RUNNING");  // the port still answers
  EXPECT_EQ(GetNodeStatus(cfg), "Unknown");
  EXPECT_EQ(GetPGVersion(cfg), "Unknown");
  EXPECT_EQ(GetReplicationLagSec(cfg), 0.0);
  auto node = logs.Starting("Node durumu alınamadı: ");
  ASSERT_EQ(node.size(), 2u);  // its own call and the one inside the lag probe
  EXPECT_NE(node[0].find("password authentication failed"), std::string::npos) << node[0];
  EXPECT_EQ(logs.Starting("Versiyon bilgisi alınamadı: ").size(), 1u);
  // The lag probe asks for the node status first and stops when that fails, so it adds no line of
  // its own.
  EXPECT_TRUE(logs.Starting("Replication lag").empty());
}

TEST_F(PgProbeTest, OpenDBWaitsForTheFirstStatement) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  config::AgentConfig cfg;
  cfg.PostgreSQL.Host = "127.0.0.1";
  cfg.PostgreSQL.Port = std::to_string(*port);
  cfg.PostgreSQL.User = "nobody";
  // Opening succeeds although nothing listens on the port; the connection is first tried by Ping,
  // which is where the failure shows.
  auto db = OpenDB(cfg);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_FALSE(db->Ping());

  auto good = OpenDB(primary_->MakeAgentConfig());
  ASSERT_TRUE(good);
  auto row = good->QueryRow("SELECT current_database()");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Text(0).value_or(""), "postgres");
}

}  // namespace
}  // namespace nodewarden::engine::postgres
