// PostgreSQL standby promotion: finding the data directory, the checks before
// promoting, and both promotion methods against a real primary and streaming
// standby. Suites named *RealCluster* start PostgreSQL servers.
#include "engine/postgres/promotion.hpp"

#include <fcntl.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/wire.hpp"
#include "platform/env_wrapper.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/recording_sink.hpp"
#include "support/fake_env.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::postgres {
namespace {

using nlohmann::json;
using reporter::AnswerJson;
using reporter::RecordingSink;
using namespace std::chrono_literals;

// JobEnv::Glob compares this as plain text and expands no wildcard, so it must equal a pattern the
// job really passes. If the two drift apart, the fake search finds no configuration and the
// configuration cases fall through to ps or the default.
constexpr const char* kFirstConfigLocation = "/etc/postgresql/*/main/postgresql.conf";

// A fake machine for the job: the postgresql.conf search sees only what the
// test sets, chosen paths do not exist, programs come from the table.
class JobEnv : public testing::FakeEnv {
 public:
  // The unprivileged state and the host name are the starting point for each fake-machine test.
  // The name shows up again as "agent_pghost" and "Hostname: pghost" in the log line the handler
  // test expects.
  JobEnv() {
    SetPrivileged(false);
    SetHostName(std::string("pghost"));
  }
  // Sets both halves of a found configuration: the path that Glob returns and what reading that
  // path gives. The content may be an error, which models a file that is found but cannot be read.
  void SetConfigFile(std::string path, Expected<std::string> content) {
    config_path_ = path;
    SetFileContent(path, std::move(content));
  }
  // Matches the exact path string only. A path that was not named here gets whatever FakeEnv::Stat
  // answers.
  void SetMissing(const std::string& path) { missing_.insert(path); }
  // Makes Stat throw instead of returning an error value, so a test can send an exception out of
  // the job and see how the handler answers it.
  void ThrowOnStat(std::string what) { throw_on_stat_ = std::move(what); }

  // Each pattern is recorded before the answer is chosen, so an empty globbed list proves that no
  // search took place. Finding nothing is an empty list, not an error.
  Expected<std::vector<std::string>> Glob(const std::string& pattern) override {
    globbed.push_back(pattern);
    if (config_path_ && pattern == kFirstConfigLocation)
      return std::vector<std::string>{*config_path_};
    return std::vector<std::string>{};
  }
  // The throw comes first and so wins over a path listed as missing. After that a listed path
  // fails with NotFound, the case the job reports as a missing data directory.
  Expected<platform::FileInfo> Stat(const std::string& path) override {
    if (throw_on_stat_) throw std::runtime_error(*throw_on_stat_);
    if (missing_.contains(path))
      return Fail(Error::NotFound("stat " + path + ": No such file or directory"));
    return FakeEnv::Stat(path);
  }

  std::vector<std::string> globbed;

 private:
  std::optional<std::string> config_path_;
  std::set<std::string> missing_;
  std::optional<std::string> throw_on_stat_;
};

// An empty data_directory makes the job look for the directory itself; any other text is used as
// given. The fixed job id lets tests check that it comes back in the response.
wire::PostgresPromoteMasterRequest Request(const std::string& data_directory) {
  wire::PostgresPromoteMasterRequest r;
  r.set_job_id("job-1");
  r.set_agent_id("agent_pghost");
  r.set_node_hostname("pghost");
  r.set_data_directory(data_directory);
  return r;
}

// ---- pure parsers ----

TEST(PromoteCommand, DataDirectoryIsTheTextAfterDashD) {
  // An empty want stands for "no directory". A missing flag and a flag without a value give the
  // same result, so a caller cannot tell them apart.
  struct Case {
    std::string name, command, want;
  };
  const std::vector<Case> cases = {
      {"plain", "pg_ctl promote -D /x", "/x"},
      {"no flag", "pg_ctl promote", ""},
      {"flag without value", "pg_ctl promote -D", ""},
      {"surrounding blanks trimmed, inner kept", "pg_ctl promote -D \t /srv/pg data \n",
       "/srv/pg data"},
      // A path that itself contains "-D" is cut there.
      {"path containing -D", "pg_ctl promote -D /srv/a-Dir/data", "/srv/a"},
      {"attached value", "pg_ctl promote -D/x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataDirectoryFromPromoteCommand(c.command), c.want);
  }
}

TEST(PromoteConfigScan, FirstActiveDataDirectoryLineWins) {
  // A nullopt want is not the same as an empty string: the value '' gives nullopt, and so does a
  // text with no active data_directory line. The caller then has one test for "not found here".
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"single quotes and a comment",
       "data_directory = '/srv/pg/data'  # use data in another directory\n", "/srv/pg/data"},
      {"double quotes", "data_directory = \"/srv/pg/data\"\n", "/srv/pg/data"},
      {"commented line skipped", "#data_directory = '/old'\nport = 5432\n  data_directory='/new'\n",
       "/new"},
      {"line without = skipped", "data_directory\ndata_directory = '/second'\n", "/second"},
      // White space goes first, so tabs around the quotes go too.
      {"tabs around the value", "data_directory =\t'/tabbed'\t\n", "/tabbed"},
      // The first line with "=" decides: an empty value finds nothing.
      {"empty value decides", "data_directory = ''\ndata_directory = '/later'\n", std::nullopt},
      {"none", "port = 5432\n# data_directory = '/x'\n", std::nullopt},
      {"windows line ends", "data_directory = 'C:/pg/data'\r\n", "C:/pg/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PromoteDataDirectoryFromConfig(c.text), c.want);
  }
}

TEST(PromoteProcessScan, WordAfterDashDOfAServerLine) {
  const std::string header =
      "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
  struct Case {
    std::string name, output;
    std::optional<std::string> want;
  };
  // In the first case the bash row holds "-Dx" ahead of the server row, so taking the first -D in
  // the output would give "x". The "-c" after the directory checks that the result ends at the
  // next blank.
  const std::vector<Case> cases = {
      {"debian server line",
       header +
           "root           1  0.0  0.0   4364  3396 ?        Ss   12:00   0:00 /bin/bash -Dx\n"
           "postgres     812  0.0  0.3 217012 29184 ?        Ss   12:00   0:00 "
           "/usr/lib/postgresql/15/bin/postgres "
           "-D /var/lib/postgresql/15/main -c config_file=/etc/postgresql/15/main/postgresql.conf\n"
           "postgres     813  0.0  0.1 217140  8836 ?        Ss   12:00   0:00 postgres: 15/main: "
           "checkpointer\n",
       "/var/lib/postgresql/15/main"},
      {"postmaster",
       header + "pgsql 9 0.0 0.1 1 1 ? Ss 12:00 0:00 /usr/bin/postmaster -D /pgdata\n", "/pgdata"},
      {"no server", header + "root 1 0.0 0.0 1 1 ? Ss 12:00 0:00 /sbin/init\n", std::nullopt},
      {"server without -D", header + "postgres 812 0.0 0.3 1 1 ? Ss 12:00 0:00 postgres: logger\n",
       std::nullopt},
      {"-D at the end", header + "postgres 812 0.0 0.3 1 1 ? Ss 12:00 0:00 /usr/bin/postgres -D\n",
       std::nullopt},
      // Written as one word the flag carries the directory itself.
      {"attached -D",
       header + "postgres 812 0.0 0.3 1 1 ? Ss 12:00 0:00 /usr/bin/postgres -D/srv/db -p 5433\n",
       "/srv/db"},
      {"first qualifying line wins",
       "postgres 1 0 0 1 1 ? S 1 0 postgres -D /one\npostgres 2 0 0 1 1 ? S 1 0 postgres -D /two\n",
       "/one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataDirectoryFromProcessList(c.output), c.want);
  }
}

TEST(JobAnswerMap, StatusMappingAndOptionalError) {
  // An empty error text leaves the "error" key out of the map, while an empty message stays in it
  // as "". The three calls cover both sides of that difference.
  EXPECT_EQ(reporter::JobAnswer(wire::JOB_STATUS_COMPLETED, "ok", ""),
            (ValueMap{{"status", "success"}, {"message", "ok"}}));
  EXPECT_EQ(reporter::JobAnswer(wire::JOB_STATUS_FAILED, "", "boom"),
            (ValueMap{{"status", "error"}, {"message", ""}, {"error", "boom"}}));
  // Only COMPLETED is a success.
  EXPECT_EQ(reporter::JobAnswer(wire::JOB_STATUS_RUNNING, "half", ""),
            (ValueMap{{"status", "error"}, {"message", "half"}}));
}

// ---- data directory discovery and the checks before promoting (fake machine) ----

TEST(PromoteDiscovery, FindsTheDirectoryInOrderAndFailsWhenItIsMissing) {
  const std::string conf = "/etc/postgresql/15/main/postgresql.conf";
  // Names a directory that no other source in this test uses, so the directory in the error text
  // tells which source was chosen.
  const std::string ps_line =
      "postgres 812 0.0 0.3 1 1 ? Ss 12:00 0:00 /usr/lib/postgresql/15/bin/postgres -D "
      "/srv/from-ps -c x=y\n";
  struct Case {
    std::string name;
    std::string request_dir;
    std::optional<Expected<std::string>> config;  // nullopt: no postgresql.conf
    std::optional<std::string> ps_output;         // nullopt: ps is missing
    std::string want_dir;
    bool want_ps_run;
    std::string want_log;
  };
  // The order under test is request, configuration file, ps, default. The first two cases also
  // supply the later sources with other directories, so a wrong order would show up as a wrong
  // directory.
  const std::vector<Case> cases = {
      {"request names it", "/srv/requested", std::string("data_directory = '/srv/conf'\n"), ps_line,
       "/srv/requested", false, ""},
      {"configuration file", "", std::string("data_directory = '/srv/pg/data'  # moved\n"), ps_line,
       "/srv/pg/data", false, "Konfigürasyondan data directory bulundu: /srv/pg/data"},
      {"configuration without the setting, then ps", "", std::string("#data_directory = '/x'\n"),
       ps_line, "/srv/from-ps", true, "Data directory process çıktısından bulundu: /srv/from-ps"},
      {"unreadable configuration, then ps", "",
       Expected<std::string>(Fail(Error::Io("read: Permission denied"))), ps_line, "/srv/from-ps",
       true, "Data directory process çıktısından bulundu: /srv/from-ps"},
      {"nothing found: the default", "", std::nullopt, std::nullopt, "/var/lib/postgresql/data",
       true, "Data directory bulunamadı, varsayılan değer kullanılıyor: /var/lib/postgresql/data"},
      {"ps without a server line: the default", "", std::nullopt,
       std::string("root 1 0 0 1 1 ? S 1 0 init\n"), "/var/lib/postgresql/data", true,
       "Data directory bulunamadı, varsayılan değer kullanılıyor: /var/lib/postgresql/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    JobEnv env;
    if (c.config) env.SetConfigFile(conf, *c.config);
    if (c.ps_output) env.SetOutput({"ps", "aux"}, *c.ps_output);
    // The directory the job should choose is made missing, so each case fails right after
    // discovery with that path in its error text. This shows the choice without needing a server.
    env.SetMissing(c.want_dir);
    Timings timings;
    // This value must reappear in the options of each recorded program call, which the loop over
    // env.Calls() below checks. It proves that the configured timeout reaches ps.
    timings.program_timeout = 7s;

    auto r = PromotePostgresToMaster(env, config::AgentConfig{}, timings, Request(c.request_dir));

    EXPECT_EQ(r.job_id(), "job-1");
    EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
    EXPECT_EQ(r.error_message(), "Data directory bulunamadı: " + c.want_dir);
    EXPECT_EQ(r.result(), "");
    EXPECT_TRUE(logs.Has("HATA: Data directory bulunamadı: " + c.want_dir)) << logs.Dump();
    // The request case has an empty want_log because a directory named by the request has no
    // discovery step to log.
    if (!c.want_log.empty()) {
      EXPECT_TRUE(logs.Has(c.want_log)) << logs.Dump();
    }
    auto ps_runs = env.ArgvsOf("ps");
    EXPECT_EQ(ps_runs.size(), c.want_ps_run ? 1u : 0u);
    // Discovery may start ps but not pg_ctl: promoting has to wait until the directory is known to
    // exist.
    for (const auto& call : env.Calls()) {
      EXPECT_EQ(call.options.timeout, 7s);
      EXPECT_NE(call.argv.front(), "pg_ctl");
    }
    // A directory in the request must skip the file search as well as ps.
    if (!c.request_dir.empty()) {
      EXPECT_TRUE(env.globbed.empty());
    }
  }
}

TEST(PromoteChecks, StopsWhenTheServerDoesNotListen) {
  testing::LogCapture logs;
  JobEnv env;
  testing::TempDir dir;
  // The directory check passes because the TempDir exists, so the job gets as far as the
  // connection check. A free port has no listener, which makes that check fail without a
  // PostgreSQL server.
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  config::AgentConfig cfg;
  cfg.PostgreSQL.Host = "127.0.0.1";
  cfg.PostgreSQL.Port = std::to_string(*port);

  auto r = PromotePostgresToMaster(env, cfg, Timings{}, Request(dir.path()));

  EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(r.error_message(), "PostgreSQL servisi çalışmıyor, promotion yapılamaz");
  EXPECT_TRUE(logs.Has("HATA: PostgreSQL servisi çalışmıyor, promotion yapılamaz")) << logs.Dump();
  // The listening check has to come before both promotion methods: on failure no program has run,
  // and no trigger file lies in the directory for a server started later to find.
  EXPECT_TRUE(env.Calls().empty());
  EXPECT_FALSE(env.Stat(dir.path() + "/promote.trigger").has_value());
}

// ---- the stream command, through the dispatch ----

struct Dispatched {
  std::vector<wire::AgentMessage> sent;
};

// Sends the command the way a stream query travels: the route matches on the prefix "pg_ctl
// promote", and the handler takes the directory from the command text. The query id becomes the
// job id, as "JobID: q-7" in the log below shows.
Dispatched DispatchPromote(platform::Env& env, const config::AgentConfig& cfg,
                           const Timings& timings, const std::string& query_id,
                           const std::string& command) {
  wire::Query q;
  q.set_query_id(query_id);
  q.set_command(command);
  RecordingSink sink;
  reporter::CommandContext ctx{q, cfg, env, sink};
  const reporter::RouteTable routes = {{.matches = reporter::CommandStartsWith("pg_ctl promote"),
                                        .handler = PostgresPromoteHandler(timings)}};
  reporter::DispatchQuery(ctx, routes);
  return {sink.sent};
}

TEST(PromoteCommandHandler, AnswersAFailedJobWithItsErrorText) {
  testing::LogCapture logs;
  JobEnv env;
  env.SetMissing("/srv/missing");

  // The double blank and the trailing blank test two things at once: the directory is trimmed
  // before it reaches the job, while the log line that reports the command keeps the text exactly
  // as received.
  auto d = DispatchPromote(env, config::AgentConfig{}, Timings{}, "q-7",
                           "pg_ctl promote -D  /srv/missing ");

  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].query_result().query_id(), "q-7");
  EXPECT_EQ(AnswerJson(d.sent[0]), (json{{"status", "error"},
                                         {"message", ""},
                                         {"error", "Data directory bulunamadı: /srv/missing"}}));
  EXPECT_TRUE(logs.Has(
      "PostgreSQL master promotion komutu tespit edildi: pg_ctl promote -D  /srv/missing "));
  EXPECT_TRUE(logs.Has("PostgreSQL promotion işlemi başlatılıyor. Data directory: /srv/missing"));
  EXPECT_TRUE(logs.Has(
      "PostgreSQL Master Promotion işlemi başlatılıyor. JobID: q-7, AgentID: agent_pghost, "
      "Hostname: pghost, DataDirectory: /srv/missing"))
      << logs.Dump();
}

TEST(PromoteCommandHandler, AnswersWhatEscapesTheJobAsAnError) {
  testing::LogCapture logs;
  JobEnv env;
  env.ThrowOnStat("disk gone");

  auto d =
      DispatchPromote(env, config::AgentConfig{}, Timings{}, "q-8", "pg_ctl promote -D /srv/x");

  ASSERT_EQ(d.sent.size(), 1u);
  // An exception is answered in another shape than a failed job: its text goes into "message"
  // behind a fixed prefix and there is no "error" key. The sender still gets exactly one answer.
  EXPECT_EQ(AnswerJson(d.sent[0]),
            (json{{"status", "error"},
                  {"message", "PostgreSQL master promotion işlemi başarısız: disk gone"}}));
  EXPECT_TRUE(logs.Has("PostgreSQL master promotion işlemi başarısız: disk gone"));
}

// ---- real primary and streaming standbys ----

// The real machine, with every program run and sleep recorded.
class RecordingEnv : public platform::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(platform::RealEnv()) {}
  // The call is recorded before the program starts, so a run that fails or times out is counted
  // too. The lock is released before the real call, so a long program does not block Runs() or
  // SleepCount().
  Expected<platform::RunResult> Run(const std::vector<std::string>& argv,
                                    const platform::RunOptions& options = {}) override {
    {
      std::lock_guard lock(mu_);
      runs_.push_back({argv, options});
    }
    return EnvWrapper::Run(argv, options);
  }
  // Counts the waits that were asked for, including one that the stop signal cuts short. The stop
  // must be passed on, or the shutdown test would sit through the full interval.
  bool SleepFor(std::chrono::nanoseconds d, const StopSignal* stop = nullptr) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    return EnvWrapper::SleepFor(d, stop);
  }
  // Returns a copy made under the lock, so the caller can go through it while another thread still
  // adds runs.
  std::vector<testing::RunCall> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  size_t SleepCount() const {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<testing::RunCall> runs_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Gives the job the cluster's own address and login, so it can both connect and read the server's
// role. The test with the unreadable role starts from this and changes only the password.
config::AgentConfig ConfigFor(const testing::PgCluster& c) {
  config::AgentConfig cfg;
  cfg.PostgreSQL.Host = c.host();
  cfg.PostgreSQL.Port = c.port_text();
  cfg.PostgreSQL.User = c.user();
  cfg.PostgreSQL.Pass = c.password();
  return cfg;
}

// One primary serves the whole suite, since starting a server is slow. Each test that promotes
// starts its own standby, because promotion ends recovery for good and a promoted server cannot
// serve as the next standby. Tests must therefore leave the primary as they found it.
class PromoteRealCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testing::PgCluster::Start();
    ASSERT_TRUE(c) << c.error().message();
    // Ownership moves to a raw static pointer that TearDownTestSuite deletes. If the start failed,
    // the assertion above has already returned and the pointer stays null, which SetUp turns into
    // a clear failure for each test.
    primary_ = c->release();
    // The job starts pg_ctl by name; make it this server's.
    const char* path = std::getenv("PATH");
    // The server's directory goes first so that its pg_ctl is found before any other on the path.
    // Without a PATH no colon is added, because an empty entry would mean the current directory.
    const std::string joined =
        primary_->bin_dir() + (path != nullptr ? ":" + std::string(path) : "");
    ::setenv("PATH", joined.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete primary_;
    primary_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(primary_, nullptr) << "the primary did not start"; }

  // Returns null when the standby does not start, since EXPECT only records the failure and ASSERT
  // cannot be used in a function that returns a value. Callers must check for null before using
  // the result.
  static std::unique_ptr<testing::PgCluster> Standby(
      std::vector<std::pair<std::string, std::string>> settings) {
    testing::PgClusterOptions options;
    options.settings = std::move(settings);
    auto s = testing::PgCluster::StartStandby(*primary_, options);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // Gives "t" on a standby and "f" on a primary. Callers use value_or("?") so that a failed query
  // matches neither and cannot pass for a role.
  static Expected<std::string> InRecovery(const testing::PgCluster& c) {
    return c.Psql("SELECT pg_is_in_recovery()");
  }

  static testing::PgCluster* primary_;
};

testing::PgCluster* PromoteRealCluster::primary_ = nullptr;

TEST_F(PromoteRealCluster, TriggerFilePromotesAStandbyWithoutPgCtl) {
  // The server looks for the trigger file (relative to its data directory)
  // about every 5 s while idle, so the polls span more than that.
  auto standby = Standby({{"promote_trigger_file", "'promote.trigger'"}});
  ASSERT_NE(standby, nullptr);
  ASSERT_EQ(InRecovery(*standby).value_or("?"), "t");
  testing::LogCapture logs;
  RecordingEnv env;
  Timings timings;
  // Twelve polls one second apart span about 12 s, well over the 5 s the server may take to notice
  // the file. A much shorter interval would run out of polls and fall back to pg_ctl, which this
  // test forbids.
  timings.postgres_promote_poll_interval = 1s;

  auto r = PromotePostgresToMaster(env, ConfigFor(*standby), timings, Request(standby->data_dir()));

  EXPECT_EQ(r.status(), wire::JOB_STATUS_COMPLETED) << r.error_message() << "\n" << logs.Dump();
  EXPECT_EQ(r.result(), "PostgreSQL node başarıyla master'a yükseltildi, yeni durum: MASTER");
  EXPECT_EQ(r.error_message(), "");
  EXPECT_EQ(r.job_id(), "job-1");
  EXPECT_TRUE(
      logs.Has("standby.signal dosyası bulundu: " + standby->data_dir() + "/standby.signal"));
  EXPECT_TRUE(env.Runs().empty()) << "no program may run, pg_ctl included";
  EXPECT_EQ(InRecovery(*standby).value_or("?"), "f");
  // The server removes standby.signal itself when it is promoted, so its absence confirms the role
  // change on disk as well as in the query above.
  EXPECT_FALSE(env.Stat(standby->data_dir() + "/standby.signal").has_value());
}

TEST_F(PromoteRealCluster, ShuttingDownEndsThePollsWithoutPgCtl) {
  // The trigger file is never honoured here, so the job would poll for a
  // minute and then run pg_ctl; the agent's stop ends it instead.
  auto standby = Standby({});
  ASSERT_NE(standby, nullptr);
  testing::LogCapture logs;
  RecordingEnv env;
  Timings timings;
  // Twelve polls at 5 s make the minute named above, and a single wait is longer than the 4 s
  // limit checked below. The test can only pass if the stop wakes a wait that is already under
  // way.
  timings.postgres_promote_poll_interval = 5s;
  StopSignal stop;
  // The thread holds a reference to the local stop signal, so it must be joined before the test
  // returns. The join comes ahead of the checks for that reason.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.Close();
  });

  const auto start = std::chrono::steady_clock::now();
  auto r = PromotePostgresToMaster(env, ConfigFor(*standby), timings, Request(standby->data_dir()),
                                   &stop);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();

  EXPECT_LT(took, 4s);
  EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(r.error_message(), "PostgreSQL promotion durduruldu: agent kapatılıyor");
  EXPECT_TRUE(logs.Has("HATA: PostgreSQL promotion durduruldu: agent kapatılıyor")) << logs.Dump();
  EXPECT_TRUE(env.Runs().empty()) << "pg_ctl must not run after the stop";
  EXPECT_EQ(InRecovery(*standby).value_or("?"), "t");
}

TEST_F(PromoteRealCluster, PgCtlPromotesWhenTheTriggerFileIsIgnored) {
  // No promote_trigger_file: the trigger file is written but never honoured,
  // so the polls run out and pg_ctl promote does the work.
  auto standby = Standby({});
  ASSERT_NE(standby, nullptr);
  ASSERT_EQ(InRecovery(*standby).value_or("?"), "t");
  testing::LogCapture logs;
  RecordingEnv env;
  Timings timings;
  // Keeps the exhausted first method short: thirteen waits of 20 ms take about 260 ms. The log
  // text still says 5 seconds because the wording does not follow this setting.
  timings.postgres_promote_poll_interval = 20ms;
  timings.postgres_promote_program_timeout = 60s;
  const std::string dir = standby->data_dir();

  // The trailing blank must be gone by the time pg_ctl runs; the argv check below expects the bare
  // directory as one argument.
  auto d = DispatchPromote(env, ConfigFor(*standby), timings, "promote-1",
                           "pg_ctl promote -D " + dir + " ");

  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0].query_result().query_id(), "promote-1");
  EXPECT_EQ(
      AnswerJson(d.sent[0]),
      (json{{"status", "success"},
            {"message", "PostgreSQL node başarıyla master'a yükseltildi, yeni durum: MASTER"}}))
      << logs.Dump();
  EXPECT_EQ(InRecovery(*standby).value_or("?"), "f");

  // Method 1 ran its twelve polls, waiting before each and once more.
  EXPECT_TRUE(logs.Has("Promotion hala tamamlanmadı, 5 saniye daha bekleniyor... (12/12)"))
      << logs.Dump();
  EXPECT_FALSE(logs.Has("Promotion hala tamamlanmadı, 5 saniye daha bekleniyor... (13/12)"));
  // Twelve waits before the polls plus one more make 13. It is a lower bound, so further waits
  // during the pg_ctl method do not break the test.
  EXPECT_GE(env.SleepCount(), 13u);
  // The file is still there because this server was never told to look for it. A later promotion
  // can thus meet a leftover trigger, which the next test covers.
  EXPECT_TRUE(env.Stat(dir + "/promote.trigger").has_value());

  auto runs = env.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"pg_ctl", "promote", "-D", dir}));
  EXPECT_TRUE(runs[0].options.merge_stderr);
  EXPECT_EQ(runs[0].options.timeout, 60s);
  // pg_ctl refuses root: a root agent runs it as the data directory's owner.
  if (env.IsPrivileged()) {
    EXPECT_EQ(runs[0].options.run_as_user, standby->os_user());
    EXPECT_EQ(runs[0].options.working_dir, dir);
  } else {
    EXPECT_EQ(runs[0].options.run_as_user, "");
  }
}

// The data directory belongs to the server's user, who may put anything at
// the trigger's name; the root agent must never write through it.
TEST_F(PromoteRealCluster, TheTriggerFileIsMadeAfreshNeverThroughWhatIsThere) {
  testing::TempDir elsewhere;
  // A stand-in for a root-only file such as the shadow passwords.
  const std::string victim = elsewhere.WriteFile("shadow", std::string(39, 's'), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(victim.c_str(), &before), 0);
  struct Case {
    std::string name;
    // Runs after the standby has started and before the job, so the job finds the trigger's name
    // already taken.
    std::function<void(const std::string& trigger)> plant;
    // False means the job must refuse what it finds, leave it in place and go on to pg_ctl; true
    // means it must replace it with a new file.
    bool trigger_written;
  };
  const std::vector<Case> cases = {
      {"planted link",
       [&](const std::string& t) { ASSERT_EQ(::symlink(victim.c_str(), t.c_str()), 0); }, false},
      {"leftover trigger of an earlier promotion",
       [&](const std::string& t) {
         // The leftover gets mode 0600 and 7 bytes, neither of which the job's own file has.
         // Finding 0644 and size 0 afterwards shows that the old file was not simply kept.
         ASSERT_EQ(::close(::open(t.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
         ASSERT_EQ(::truncate(t.c_str(), 7), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new standby, because the one before it has been promoted by the time its
    // case ends.
    auto standby = Standby({});
    ASSERT_NE(standby, nullptr);
    const std::string trigger = standby->data_dir() + "/promote.trigger";
    c.plant(trigger);
    testing::LogCapture logs;
    RecordingEnv env;
    Timings timings;
    timings.postgres_promote_poll_interval = 20ms;

    auto r =
        PromotePostgresToMaster(env, ConfigFor(*standby), timings, Request(standby->data_dir()));

    // pg_ctl promotes either way.
    EXPECT_EQ(r.status(), wire::JOB_STATUS_COMPLETED) << r.error_message() << "\n" << logs.Dump();
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    struct stat left {};
    // lstat looks at the name itself. With stat a link left in place would be followed, and the
    // regular file behind it would be reported instead.
    ASSERT_EQ(::lstat(trigger.c_str(), &left), 0);
    if (c.trigger_written) {
      EXPECT_TRUE(S_ISREG(left.st_mode));
      // The mask removes the file type bits and keeps the permission and special bits, so the
      // comparison with 0644 is exact.
      EXPECT_EQ(left.st_mode & 07777, 0644u);
      EXPECT_EQ(left.st_size, 0);
      EXPECT_FALSE(logs.HasPrefix("Promotion trigger dosyası oluşturulamadı"));
    } else {
      EXPECT_TRUE(S_ISLNK(left.st_mode));
      EXPECT_TRUE(logs.Has("Promotion trigger dosyası oluşturulamadı: remove " + trigger +
                           ": not a regular file, alternatif metot deneyeceğiz"))
          << logs.Dump();
    }
  }
}

TEST_F(PromoteRealCluster, APrimaryIsLeftAlone) {
  testing::LogCapture logs;
  RecordingEnv env;

  auto r =
      PromotePostgresToMaster(env, ConfigFor(*primary_), Timings{}, Request(primary_->data_dir()));

  EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(r.error_message(),
            "Bu node zaten master/primary durumunda (MASTER), promotion gerekmez");
  // Here the response fills both texts: the job counts as failed, yet result still states the role
  // that was found. Other failures in these tests, such as a missing directory, leave result
  // empty.
  EXPECT_EQ(r.result(), "Node zaten primary/master durumunda (MASTER)");
  EXPECT_TRUE(
      logs.Has("UYARI: Bu node zaten master/primary durumunda (MASTER), promotion gerekmez"))
      << logs.Dump();
  EXPECT_TRUE(env.Runs().empty());
  // No wait and no program run means the role check ended the job before either method began. The
  // missing trigger file below confirms it for the first method.
  EXPECT_EQ(env.SleepCount(), 0u);
  EXPECT_FALSE(env.Stat(primary_->data_dir() + "/promote.trigger").has_value());
}

TEST_F(PromoteRealCluster, AStandbyWhoseRoleCannotBeReadIsNotPromoted) {
  auto standby = Standby({});
  ASSERT_NE(standby, nullptr);
  config::AgentConfig cfg = ConfigFor(*standby);
  // The server still listens, so the job passes the connection check and fails only when it logs
  // in to read the role. The role is then "Unknown", and the job goes on only for a known standby.
  cfg.PostgreSQL.Pass = "wrong-password";
  testing::LogCapture logs;
  RecordingEnv env;

  auto r = PromotePostgresToMaster(env, cfg, Timings{}, Request(standby->data_dir()));

  EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(r.error_message(),
            "Bu node zaten master/primary durumunda (Unknown), promotion gerekmez");
  EXPECT_EQ(r.result(), "Node zaten primary/master durumunda (Unknown)");
  EXPECT_TRUE(env.Runs().empty());
  // InRecovery logs in with the cluster's own password, not the changed one in cfg, so it can
  // still prove that the server stayed a standby.
  EXPECT_EQ(InRecovery(*standby).value_or("?"), "t");
}

}  // namespace
}  // namespace nodewarden::engine::postgres
