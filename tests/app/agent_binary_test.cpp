// Runs the real executable in a scratch directory: agent.log and agent.yml
// are looked for beside the executable, so each test copies it there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "devserver/dev_server.hpp"
#include "platform/env.hpp"
#include "support/mongo_test_server.hpp"
#include "support/tds_test_server.hpp"

namespace fs = std::filesystem;

namespace nodewarden {
namespace {

// Drives a copy of the agent executable as a child process and judges it from outside: by exit
// status, output, log text, file modes and the messages an in-process server receives. Every test
// gets its own directory with bin, which holds the executable and its log, and work, the child's
// current directory. Run serves commands that end by themselves, while Launch leaves an agent
// running that the test must stop and reap. Long-running cases follow one order: start the server,
// write its address to agent.yml, launch, wait until the agent reaches the wanted state, then
// signal it and check how it ended.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the nine permission bits, so the result compares directly with octal values such as
// 0600. A failed stat is recorded as a test failure and yields 0 from the zeroed struct.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The members are public because HangingJob, which does not derive from the fixture, calls Launch,
// Await and Log.
class AgentBinary : public ::testing::Test {
 public:
  void SetUp() override {
    const char* bin = std::getenv("NW_BINARY_DIR");
    // A fatal failure in SetUp keeps the test body from running without an executable.
    ASSERT_NE(bin, nullptr) << "run through ctest";
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("nw-agent-bin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an earlier process with the same id would make copy_file fail, as it does not
    // overwrite by default.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    exe_ = dir_ / "bin" / "nodewarden-agent";
    fs::copy_file(fs::path(bin) / "nodewarden-agent", exe_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts the executable's path in front as argv[0] and waits for the program to end. If it could
  // not be run, the failure is recorded and the exit code is -1, so callers can read the result
  // without a check of their own.
  platform::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), exe_.string());
    platform::RunOptions opts;
    opts.timeout = std::chrono::seconds(20);
    opts.working_dir = (dir_ / "work").string();
    auto r = platform::RealEnv().Run(args, opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : platform::RunResult{-1, "", ""};
  }

  // Starts the agent in the foreground with `args`; `env` is added to its
  // environment.
  pid_t Launch(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), exe_.string());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change between here and execv.
    // That is why the executable's path is inserted first.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    // The child leaves through _exit, so the copied test process runs no exit handlers and flushes
    // no buffered output a second time. Status 126 means that chdir failed, 127 that execv
    // returned, which it does only on failure.
    if (pid == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (::chdir((dir_ / "work").c_str()) != 0) ::_exit(126);
      ::execv(exe_.c_str(), argv.data());
      ::_exit(127);
    }
    // Only the parent gets here. The result is -1 if fork failed; otherwise the caller owns the
    // child and has to reap it.
    return pid;
  }

  // Reads the file anew at each call, so it can be polled while the agent writes. A log that does
  // not exist yet reads as an empty string.
  std::string Log() const { return ReadAll(dir_ / "bin" / "agent.log"); }

  // Waits up to 20 s for `ready`.
  static bool Await(const std::function<bool()>& ready) {
    // 800 rounds of 25 ms make the 20 s, not counting the time spent in the predicate itself.
    for (int i = 0; i < 800; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return ready();
  }

  // SIGTERM, then the agent must have ended, cleanly, within 2 s.
  void ExpectStopWithinTwoSeconds(pid_t pid) {
    // Taken before the signal is sent, so the measured time covers the whole stop. The loop waits
    // 10 s although 2 s is the limit: a slow stop is then reported with its real duration, and
    // only a hanging one is killed.
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      // With WNOHANG, waitpid returns 0 while the agent still runs. A match means it has ended and
      // is reaped, so the pid must not be waited for again.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The agent is killed and reaped before this, so it does not outlive the test. FAIL returns
      // from this method only; the calling test goes on.
      FAIL() << "the agent did not end within 10 s of SIGTERM\n" << Log();
    }
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << Log();
    // The exit status has a meaning only if the process exited by itself. An agent ended by the
    // default action of SIGTERM would fail here.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    EXPECT_NE(Log().find("Agent stopped."), std::string::npos) << Log();
  }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(AgentBinary, VersionPrintsExactlyTheVersionLineAndReadsNoConfig) {
  auto r = Run({"-version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "NodeWarden Agent v1.0.23\n");
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "agent.log"));
  EXPECT_EQ(ModeOf(dir_ / "bin" / "agent.log"), 0600u);
  // Loading the configuration creates this file when none is found, as
  // CreatesDefaultConfigInWorkingDirWithPrivateMode shows, so its absence means that step was not
  // reached.
  EXPECT_FALSE(fs::exists(dir_ / "work" / "agent.yml"));
}

TEST_F(AgentBinary, LogRotationBoundary) {
  struct Case {
    std::string name;
    uintmax_t size;
    bool rotated;
  };
  // The limit is 10 * 1024 * 1024 = 10485760 bytes, and only a size above it rotates the log.
  for (const Case& c : {Case{"exactly the limit is appended to", 10485760, false},
                        Case{"one byte more is rotated", 10485761, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "bin" / "agent.log");
    fs::remove(dir_ / "bin" / "agent.log.old");
    {
      // Marks the previous generation: a rotation must replace it, and a run without rotation must
      // leave it untouched.
      std::ofstream(dir_ / "bin" / "agent.log.old") << "older generation\n";
      // The enclosing block closes this stream, so the full size is on disk before the agent
      // starts.
      std::ofstream out(dir_ / "bin" / "agent.log", std::ios::binary);
      std::string chunk(1 << 20, 'x');
      uintmax_t left = c.size;
      // 10485760 bytes are ten full chunks of 1 MiB; 10485761 bytes take an eleventh write of a
      // single byte.
      while (left > 0) {
        auto n = std::min<uintmax_t>(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    auto r = Run({"-version"});
    EXPECT_EQ(r.exit_code, 0);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir_ / "bin" / "agent.log.old"), c.size);
      // The new log is empty because -version logs nothing, which is also why the exact size can
      // be expected in the other case.
      EXPECT_EQ(fs::file_size(dir_ / "bin" / "agent.log"), 0u);
      // Written 0644 above, as an older version left it.
      EXPECT_EQ(ModeOf(dir_ / "bin" / "agent.log.old"), 0600u);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / "bin" / "agent.log"), c.size);
      EXPECT_EQ(ReadAll(dir_ / "bin" / "agent.log.old"), "older generation\n");
    }
  }
}

// Usage goes to standard error in every case and standard output stays empty; asking for help ends
// with 0, a wrong flag with 2.
TEST_F(AgentBinary, HelpAndBadFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
  };
  const std::vector<Case> cases = {
      {"help", {"-help"}, 0, "-platform string"},
      {"h", {"-h"}, 0, "Show version"},
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {"missing value", {"-platform"}, 2, "flag needs an argument: -platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.begin(), exe_.string());
    platform::RunOptions opts;
    opts.working_dir = (dir_ / "work").string();
    auto r = platform::RealEnv().Run(args, opts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, c.status);
    EXPECT_NE(r->error_text.find(c.in_stderr), std::string::npos) << r->error_text;
    EXPECT_NE(r->error_text.find("Usage of"), std::string::npos);
    EXPECT_EQ(r->output, "");
  }
  EXPECT_TRUE(fs::exists(dir_ / "bin" / "agent.log"));
}

TEST_F(AgentBinary, CreatesDefaultConfigInWorkingDirWithPrivateMode) {
  // An unknown service verb runs after the configuration is loaded and ends
  // the process, so nothing keeps running.
  auto r = Run({"-service", "bogus"});
  EXPECT_EQ(r.exit_code, 1);
  const fs::path yml = dir_ / "work" / "agent.yml";
  ASSERT_TRUE(fs::exists(yml));
  struct stat st {};
  ASSERT_EQ(::stat(yml.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(yml);
  // Position 0, not just any match: the file has to begin with this key.
  EXPECT_EQ(text.find("key: node_code"), 0u);
  EXPECT_NE(text.find("port: \"5432\""), std::string::npos);
  const std::string log = ReadAll(dir_ / "bin" / "agent.log");
  // The bin directory holds no agent.yml in this test, so the agent falls back to its working
  // directory.
  EXPECT_NE(log.find("Config not found, fallback to working dir: agent.yml"), std::string::npos);
  EXPECT_NE(
      log.find("Service command failed: Failed to bogus NodeWarden Agent: Unknown action bogus"),
      std::string::npos)
      << log;
}

TEST_F(AgentBinary, ConfigThatIsNotYamlEndsWithStatusOne) {
  // Neither the bracket nor the brace is closed, so the text cannot be parsed as YAML.
  std::ofstream(dir_ / "bin" / "agent.yml") << "key: [unclosed\n  name: {\n";
  auto r = Run({"-platform", "postgres"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string log = ReadAll(dir_ / "bin" / "agent.log");
  EXPECT_NE(log.find("Found config near executable: " + (dir_ / "bin" / "agent.yml").string()),
            std::string::npos);
  // Both find and size count bytes, so the length comparison below holds although the prefix
  // contains multi-byte letters.
  const auto pos = log.find("Failed to load config: konfigürasyon dosyası ayrıştırılamadı: ");
  ASSERT_NE(pos, std::string::npos) << log;
  // The parser's own text follows the prefix.
  EXPECT_GT(log.find('\n', pos) - pos,
            std::string("Failed to load config: konfigürasyon dosyası ayrıştırılamadı: ").size());
}

TEST_F(AgentBinary, UnreachableServerEndsStartWithStatusOne) {
  // Starting a server and dropping it yields a port that was free a moment ago, so a connection to
  // it should be refused.
  const int port = [] {
    devserver::DevServer probe;
    EXPECT_TRUE(probe.Start().has_value());
    return probe.port();  // free again once the probe server is gone
  }();
  std::ofstream(dir_ / "bin" / "agent.yml")
      << "name: Test\ngrpc:\n  server_address: 127.0.0.1:" << port << "\n";
  const auto started = std::chrono::steady_clock::now();
  auto r = Run({"-platform", "oracle"});
  EXPECT_EQ(r.exit_code, 1);
  // Shorter than the 20 s timeout in Run, so the agent has to give up on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  const std::string log = ReadAll(dir_ / "bin" / "agent.log");
  EXPECT_NE(log.find("Agent could not start: stream bağlantısı kurulamadı: "), std::string::npos)
      << log;
}

// A hang-up (the terminal went away) stops the agent as cleanly as a
// termination request does.
TEST_F(AgentBinary, ForegroundRunEndsCleanlyOnTerminationAndHangUp) {
  devserver::DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  std::ofstream(dir_ / "bin" / "agent.yml")
      << "name: Test\ngrpc:\n  server_address: " << server.address() << "\n";
  const fs::path log = dir_ / "bin" / "agent.log";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(log);
    // Both rounds share one server, which keeps the records of the first agent. Counting from the
    // next connection leaves those out: if the first agent used stream 1, the second round accepts
    // only 2 and above.
    const int stream = server.connects() + 1;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::chdir((dir_ / "work").c_str());
      ::execl(exe_.c_str(), exe_.c_str(), "-platform", "oracle", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Registered: an AgentInfo with an empty test text for an unknown platform.
    EXPECT_TRUE(server.WaitFor(
        [&] {
          for (const auto& r : server.StreamRecords()) {
            if (r.stream >= stream && r.message.has_agent_info()) return true;
          }
          return false;
        },
        std::chrono::seconds(20)));
    for (const auto& r : server.StreamRecords()) {
      if (r.stream >= stream && r.message.has_agent_info()) {
        EXPECT_EQ(r.message.agent_info().test(), "");
      }
    }
    // The server can see the registration before the agent has logged its start, so the log is
    // polled separately, for up to 400 * 25 ms = 10 s. The signal then hits an agent that is fully
    // started.
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
      started = ReadAll(log).find("Agent başarıyla başlatıldı: Test") != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(started) << ReadAll(log);
    EXPECT_NE(ReadAll(log).find("NodeWarden Agent starting... Platform: oracle"),
              std::string::npos);
    ::kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      // The last round kills and reaps the agent before failing, so it does not keep running after
      // the test.
      if (i == 399) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "agent did not stop";
      }
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("GRPC bağlantısı kapatıldı"), std::string::npos) << text;
    EXPECT_NE(text.find("Agent stopped."), std::string::npos) << text;
  }
}

// True when `pid` is gone or only a zombie waiting for its new parent.
bool ProcessIsDead(pid_t pid) {
  // The pids checked here are not children of the test, so waitpid cannot be used, and kill with
  // signal 0 would still find a zombie. A missing stat file reads as empty and means the process
  // is gone.
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name, which may itself contain spaces and parentheses,
  // hence the search from the end. In "4711 (sleep) Z 1" the last parenthesis is at index 11 and
  // the state at index 13.
  const auto close_paren = stat.rfind(')');
  return stat.empty() || (close_paren != std::string::npos && stat.size() > close_paren + 2 &&
                          stat[close_paren + 2] == 'Z');
}

// A database that stops answering must not hold the agent's stop, wherever
// the agent is waiting on it.
TEST_F(AgentBinary, StopEndsWithinTwoSecondsWhateverTheDatabaseDoes) {
  struct Case {
    std::string name;
    std::string platform;
    // Prepares the database and returns the agent.yml section for it.
    std::function<std::string()> database;
    // Holds once the agent waits on the database; may send it a command.
    std::function<bool(devserver::DevServer&)> waiting;
    // Checked after the stop.
    std::function<void()> after = [] {};
  };
  // Declared before the cases because their lambdas refer to these pointers. Each case fills the
  // one it needs when its database function runs.
  std::unique_ptr<testing::MongoTestServer> mongo;
  std::unique_ptr<testing::TdsTestServer> tds;
  // Returns a function that starts the server later, when its case runs. The role and the command
  // name are copied into it, because they are gone by then.
  auto mongo_server = [&](testing::MongoRole role, const std::string& stalled) {
    return [&, role, stalled] {
      auto started = testing::MongoTestServer::Start({.role = role});
      EXPECT_TRUE(started.has_value());
      mongo = std::move(*started);
      if (!stalled.empty()) mongo->Stall(stalled);
      return "mongo:\n  port: \"" + std::to_string(mongo->port()) + "\"\n";
    };
  };
  // Needs no stream filter, since each case has a server of its own.
  auto registered = [](devserver::DevServer& server) {
    for (const auto& m : server.StreamMessages())
      if (m.has_agent_info()) return true;
    return false;
  };
  const std::vector<Case> cases = {
      {"MongoDB stalled during the start", "mongo", mongo_server(testing::MongoRole::kStall, ""),
       [&](devserver::DevServer&) { return !mongo->Commands().empty(); }},
      {"MongoDB stalled during a node report", "mongo",
       mongo_server(testing::MongoRole::kStandalone, "replSetGetStatus"),
       [&](devserver::DevServer&) { return !mongo->Commands("replSetGetStatus").empty(); }},
      {"MongoDB stalled during an explain", "mongo",
       mongo_server(testing::MongoRole::kStandalone, "explain"),
       [&, sent = false](devserver::DevServer& server) mutable {
         // Await calls this repeatedly, so the flag makes sure the explain is sent once, and only
         // after registration. If SendQuery fails, the flag stays false and the next poll tries
         // again.
         if (!sent && registered(server))
           sent = server.SendQuery("explain-1", R"(MONGO_EXPLAIN|shop|{"find": "orders"})", "");
         return !mongo->Commands("explain").empty();
       },
       // Not tried again on "admin" after the stop.
       [&] { EXPECT_EQ(mongo->Commands("explain").size(), 1u); }},
      {"SQL Server stalled in the login", "mssql",
       [&] {
         tds = std::make_unique<testing::TdsTestServer>(
             testing::TdsTestServer::Options{.stall_login = true});
         return "mssql:\n  host: 127.0.0.1\n  port: \"" + std::to_string(tds->port()) +
                "\"\n  user: sa\n  pass: Secret-1\n";
       },
       [&](devserver::DevServer&) {
         // The login is under way once the test is announced; the server
         // then holds it.
         if (Log().find("MSSQL bağlantısı test ediliyor...") == std::string::npos) return false;
         // The log line comes before the login itself; the pause gives the login time to reach the
         // server.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "bin" / "agent.log");
    devserver::DevServer server;
    ASSERT_TRUE(server.Start().has_value());
    // Evaluating this statement also starts the database, whose port is known only then. The
    // temporary stream is closed at the end of the statement, so the file is complete before the
    // launch.
    std::ofstream(dir_ / "bin" / "agent.yml")
        << "name: Test\ngrpc:\n  server_address: " << server.address() << "\n"
        << c.database();
    const pid_t pid = Launch({"-platform", c.platform});
    ASSERT_GT(pid, 0);
    // A non-fatal check, so that an agent that never reached the wanted state is still stopped and
    // reaped below.
    EXPECT_TRUE(Await([&] { return c.waiting(server); })) << Log();
    ExpectStopWithinTwoSeconds(pid);
    // Runs before the reset, since it may read the commands the database recorded.
    c.after();
    // The database has to outlive the agent: closing it earlier would break the connection and end
    // the very wait the case is about.
    mongo.reset();
    tds.reset();
  }
}

// An agent on MongoDB running a freeze job whose mongosh (a stand-in that
// runs `body`, a shell script) hangs. Waits until the stand-in has written
// its pid file.
class HangingJob {
 public:
  HangingJob(AgentBinary& test, const fs::path& dir, const std::string& body)
      : pid_file_(dir / "mongosh.pid"), tmp_(dir / "tmp") {
    auto mongo = testing::MongoTestServer::Start({.role = testing::MongoRole::kStandalone});
    EXPECT_TRUE(mongo.has_value());
    mongo_ = std::move(*mongo);
    EXPECT_TRUE(server_.Start().has_value());
    const fs::path standins = dir / "standins";
    fs::create_directories(standins);
    fs::create_directories(tmp_);
    // The script sets PID_FILE first, so each body can write to it without knowing the path.
    std::ofstream(standins / "mongosh") << "#!/bin/sh\nPID_FILE=" << pid_file_.string() << "\n"
                                        << body;
    fs::permissions(standins / "mongosh", fs::perms::owner_all);
    std::ofstream(dir / "bin" / "agent.yml")
        << "name: Test\ngrpc:\n  server_address: " << server_.address() << "\nmongo:\n  port: \""
        << mongo_->port() << "\"\n";
    const char* path = std::getenv("PATH");
    agent_ = test.Launch({"-platform", "mongo"},
                         {{"PATH", standins.string() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"TMPDIR", tmp_.string()}});
    EXPECT_TRUE(AgentBinary::Await([&] {
      for (const auto& m : server_.StreamMessages())
        if (m.has_agent_info()) return true;
      return false;
    })) << test.Log();
    EXPECT_TRUE(server_.SendQuery("freeze-1", "rs.freeze(120)", ""));
    EXPECT_TRUE(AgentBinary::Await([&] {
      // The shell creates the file before echo fills it, so existence is not enough. The final
      // newline shows that all pids have been written.
      const std::string text = ReadAll(pid_file_);
      return !text.empty() && text.back() == '\n';
    })) << test.Log();
  }

  pid_t agent() const { return agent_; }
  // The pids the stand-in wrote.
  std::vector<pid_t> programs() const {
    std::vector<pid_t> pids;
    std::istringstream in(ReadAll(pid_file_));
    // Reading stops at the first thing that is not a number, so an empty or missing file gives an
    // empty list.
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
  // Anything left in the agent's temporary directory counts.
  bool ScriptsLeft() const { return !fs::is_empty(tmp_); }

 private:
  fs::path pid_file_;
  fs::path tmp_;
  std::unique_ptr<testing::MongoTestServer> mongo_;
  devserver::DevServer server_;
  pid_t agent_ = -1;
};

// A job's program that hangs (and ignores SIGTERM, as does what it started)
// is ended with the agent, and its script with the password is gone.
TEST_F(AgentBinary, StopEndsAHangingJobProgram) {
  // An ignored signal stays ignored in programs started afterwards, so the background sleep
  // ignores SIGTERM too. The file gets two pids, the shell's and that of sleep, and wait keeps the
  // shell alive.
  HangingJob job(*this, dir_, "trap '' TERM\nsleep 60 &\necho $$ $! > $PID_FILE\nwait\n");
  ASSERT_GT(job.agent(), 0);
  ExpectStopWithinTwoSeconds(job.agent());
  const std::vector<pid_t> programs = job.programs();
  ASSERT_EQ(programs.size(), 2u);
  // Polled, because the programs may disappear slightly later than the agent.
  EXPECT_TRUE(Await([&] { return ProcessIsDead(programs[0]) && ProcessIsDead(programs[1]); }));
  EXPECT_FALSE(job.ScriptsLeft()) << "a mongosh script was left behind";
}

// An agent killed outright takes its job's program with it.
TEST_F(AgentBinary, JobProgramDiesWithTheAgent) {
  // With exec, sleep replaces the shell and keeps its pid, so the one pid written is that of the
  // hanging program.
  HangingJob job(*this, dir_, "echo $$ > $PID_FILE\nexec sleep 60\n");
  ASSERT_GT(job.agent(), 0);
  const std::vector<pid_t> programs = job.programs();
  ASSERT_EQ(programs.size(), 1u);
  ::kill(job.agent(), SIGKILL);
  // SIGKILL cannot be caught, so no agent code runs after it and the program's end cannot depend
  // on the agent's shutdown steps.
  int status;
  ::waitpid(job.agent(), &status, 0);
  EXPECT_TRUE(Await([&] { return ProcessIsDead(programs[0]); }))
      << "the job's program lives on as an orphan";
  // Cleans up after a failed expectation, so the sleep does not linger.
  if (!ProcessIsDead(programs[0])) ::kill(programs[0], SIGKILL);
}

// A command naming a kernel file or a FIFO once held the command listener,
// and with it the stop, for good: it is answered at once and the agent still
// stops.
TEST_F(AgentBinary, CommandsNamingAKernelFileOrAFifoDoNotHoldTheStop) {
  devserver::DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  // No database on this port: the agent registers with a failed test.
  std::ofstream(dir_ / "bin" / "agent.yml")
      << "name: Test\npostgresql:\n  host: 127.0.0.1\n  port: \"1\"\ngrpc:\n  server_address: "
      << server.address() << "\n";
  // Opening a FIFO for reading normally blocks until a writer appears, and this test never opens
  // one. A read of /proc/kmsg can likewise wait for the next kernel message.
  const std::string fifo = (dir_ / "work" / "postgresql.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const std::string command :
       {std::string("analyze_postgres_log|/proc/kmsg|1"), "read_postgres_config|" + fifo}) {
    SCOPED_TRACE(command);
    const int stream = server.connects() + 1;
    const pid_t pid = Launch({"-platform", "postgres"});
    ASSERT_GE(pid, 0);
    // Kept in a variable so that an agent that did not register is still stopped at the end of the
    // round.
    const bool registered = server.WaitFor(
        [&] {
          for (const auto& r : server.StreamRecords()) {
            if (r.stream >= stream && r.message.has_agent_info()) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(registered);
    if (registered) {
      // Differs between the rounds, since the stream number grows, so the answer to the first
      // command cannot pass for that to the second.
      const std::string id = "q-" + std::to_string(stream);
      ASSERT_TRUE(server.SendQuery(id, command, ""));
      // The answer is an error, sent at once.
      EXPECT_TRUE(server.WaitFor(
          [&] {
            for (const auto& m : server.StreamMessages()) {
              if (m.has_query_result() && m.query_result().query_id() == id) return true;
            }
            return false;
          },
          std::chrono::seconds(10)));
    }
    ExpectStopWithinTwoSeconds(pid);
  }
}

}  // namespace
}  // namespace nodewarden
