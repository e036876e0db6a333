// Runs real programs (sh, cat, sleep...) through the real Env.

#include "platform/posix/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Env& env() { return RealEnv(); }

RunResult MustRun(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  auto r = env().Run(argv, options);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(RunResult{});
}

// No child of this process is left unreaped.
void ExpectNoChildren() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// True when `pid` is gone or only a zombie waiting for its new parent.
bool ProcessIsDead(pid_t pid) {
  auto stat = RealEnv().ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close_paren = stat->rfind(')');
  return close_paren != std::string::npos && stat->size() > close_paren + 2 &&
         (*stat)[close_paren + 2] == 'Z';
}

TEST(ProcessRunner, ReportsExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int want;
  };
  const std::vector<Case> cases = {
      {"success", {"true"}, 0},
      {"failure", {"false"}, 1},
      {"explicit status", {"sh", "-c", "exit 42"}, 42},
      // Killed by a signal: 128 + the signal number.
      {"killed by SIGTERM", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {"killed by SIGKILL", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MustRun(c.argv);
    EXPECT_EQ(r.exit_code, c.want);
    EXPECT_EQ(r.ok(), c.want == 0);
  }
  ExpectNoChildren();
}

TEST(ProcessRunner, SeparatesOrMergesStandardError) {
  const std::vector<std::string> argv = {"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"};
  auto separate = MustRun(argv);
  EXPECT_EQ(separate.output, "1\n3\n");
  EXPECT_EQ(separate.error_text, "2\n4\n");

  auto merged = MustRun(argv, {.merge_stderr = true});
  EXPECT_EQ(merged.output, "1\n2\n3\n4\n");
  EXPECT_EQ(merged.error_text, "");
}

TEST(ProcessRunner, PassesArgumentsWithoutShell) {
  // Shell characters arrive untouched as one argument each.
  auto r = MustRun({"printf", "%s|", "a b", "$HOME", "*", "'q'", ""});
  EXPECT_EQ(r.output, "a b|$HOME|*|'q'||");
}

TEST(ProcessRunner, FeedsStandardInput) {
  struct Case {
    std::string name;
    std::optional<std::string> stdin_text;
    std::string want;
  };
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  const std::vector<Case> cases = {
      {"text", "hello\nworld", "hello\nworld"},
      {"empty text", "", ""},
      // Without stdin_text the program sees end of file and must not hang.
      {"no text", std::nullopt, ""},
      // Larger than any pipe buffer: writing and reading must interleave.
      {"large", big, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MustRun({"cat"}, {.timeout = 20s, .stdin_text = c.stdin_text});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.size(), c.want.size());
    EXPECT_TRUE(r.output == c.want);
  }
}

TEST(ProcessRunner, ProgramThatIgnoresInputDoesNotHurtTheAgent) {
  // `true` exits without reading; the pending input meets a closed pipe.
  auto r = MustRun({"true"}, {.stdin_text = std::string(4 << 20, 'y')});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessRunner, ExtraEnvironmentAddsAndReplaces) {
  ASSERT_EQ(::setenv("NW_TEST_INHERITED", "from agent", 1), 0);
  auto r =
      MustRun({"sh", "-c", "printf '%s|%s|%s' \"$NW_TEST_NEW\" \"$NW_TEST_INHERITED\" \"$HOME\""},
              {.extra_env = {{"NW_TEST_NEW", "new value"}, {"HOME", "/custom/home"}}});
  EXPECT_EQ(r.output, "new value|from agent|/custom/home");
  ::unsetenv("NW_TEST_INHERITED");

  auto bad = env().Run({"true"}, {.extra_env = {{"A=B", "x"}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::kInvalid);
}

TEST(ProcessRunner, WorkingDirectory) {
  TempDir dir;
  auto r = MustRun({"pwd"}, {.working_dir = dir.path()});
  EXPECT_EQ(r.output, std::filesystem::canonical(dir.path()).string() + "\n");

  auto missing = env().Run({"pwd"}, {.working_dir = dir.Path("missing")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(missing.error().message(),
            "chdir " + dir.Path("missing") + ": No such file or directory");
  ExpectNoChildren();
}

TEST(ProcessRunner, MissingProgram) {
  auto r = env().Run({"nw-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(r.error().message(),
            "exec: \"nw-no-such-program\": executable file not found in $PATH");

  auto by_path = env().Run({"/nonexistent/dir/prog"});
  ASSERT_FALSE(by_path.has_value());
  EXPECT_EQ(by_path.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(by_path.error().message(),
            "fork/exec /nonexistent/dir/prog: No such file or directory");

  TempDir dir;
  std::string not_executable = dir.WriteFile("script.sh", "#!/bin/sh\necho hi\n", 0644);
  auto denied = env().Run({not_executable});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), Error::Kind::kIo);

  auto empty = env().Run({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Error::Kind::kInvalid);
  ExpectNoChildren();
}

TEST(ProcessRunner, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  const std::string pid_file = dir.Path("grandchild.pid");
  struct Case {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"plain child", {"sleep", "30"}},
      // The background sleep keeps the output pipe open after its parent is
      // killed; the run must still end at the limit.
      {"grandchild holding the pipe",
       {"sh", "-c", "sleep 30 & echo $! > " + pid_file + "; sleep 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = env().Run(c.argv, {.timeout = 300ms});
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::kTimeout);
    EXPECT_NE(r.error().message().find("killed after the time limit of 300ms"), std::string::npos)
        << r.error().message();
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
  }
  auto pid_text = env().ReadFile(pid_file);
  ASSERT_TRUE(pid_text.has_value());
  pid_t grandchild = std::stoi(*pid_text);
  // The kill reaches the grandchild too (it may briefly stay a zombie of init).
  for (int i = 0; i < 200 && !ProcessIsDead(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ProcessIsDead(grandchild));
  ExpectNoChildren();
}

// The pid a program wrote to `path`, once it is there.
pid_t AwaitPidFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    auto text = RealEnv().ReadFile(path);
    if (text && !text->empty() && text->back() == '\n') return std::stoi(*text);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << path;
  return -1;
}

bool AwaitDeath(pid_t pid) {
  for (int i = 0; i < 200 && !ProcessIsDead(pid); ++i) std::this_thread::sleep_for(10ms);
  return ProcessIsDead(pid);
}

TEST(ProcessRunner, EndAllEndsTheWholeGroupAndRefusesLaterRuns) {
  TempDir dir;
  const std::string child_pid = dir.Path("child.pid");
  const std::string grandchild_pid = dir.Path("grandchild.pid");
  posix::ProgramGroup group(100ms);
  // Both ignore SIGTERM, so only the SIGKILL after the grace ends them; the
  // grandchild also holds the output pipe.
  const std::vector<std::string> argv = {
      "sh", "-c",
      "trap '' TERM; (trap '' TERM; exec sleep 30) & echo $! > " + grandchild_pid + "; echo $$ > " +
          child_pid + "; wait"};
  Expected<RunResult> result = RunResult{};
  std::thread runner([&] { result = posix::RunProcess(argv, {.timeout = 60s}, &group); });
  const pid_t child = AwaitPidFile(child_pid);
  const pid_t grandchild = AwaitPidFile(grandchild_pid);
  const auto start = std::chrono::steady_clock::now();
  group.EndAll();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::kCanceled) << result.error().message();
  EXPECT_TRUE(AwaitDeath(child));
  EXPECT_TRUE(AwaitDeath(grandchild));
  ExpectNoChildren();

  // Nothing starts once the group has ended.
  const std::string mark = dir.Path("mark");
  auto later = posix::RunProcess({"touch", mark}, {}, &group);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), Error::Kind::kCanceled);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(ProcessRunner, EndAllLeavesAFinishedRunItsResult) {
  posix::ProgramGroup group(100ms);
  auto r = posix::RunProcess({"sh", "-c", "echo done"}, {}, &group);
  group.EndAll();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "done\n");
}

TEST(ProcessRunner, ProgramDiesWithTheAgent) {
  TempDir dir;
  const std::string pid_file = dir.Path("program.pid");
  // A stand-in for the agent: it runs a long program and is then killed
  // with SIGKILL, so nothing of it can clean up.
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    (void)posix::RunProcess({"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 30"},
                            {.timeout = 60s});
    ::_exit(0);
  }
  const pid_t program = AwaitPidFile(pid_file);
  ::kill(agent, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  ASSERT_GT(program, 0);
  EXPECT_TRUE(AwaitDeath(program)) << "the program outlived the agent";
  if (!ProcessIsDead(program)) ::kill(program, SIGKILL);
}

TEST(ProcessRunner, ExitedChildWithBackgroundProcessReturnsItsResult) {
  // A program that starts a daemon and exits: the daemon keeps the pipe
  // open, yet the run ends soon after the program and the daemon lives on.
  auto start = std::chrono::steady_clock::now();
  auto r = MustRun({"sh", "-c", "sleep 30 & echo $!; exit 7"}, {.timeout = 20s});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_LT(elapsed, 5s);
  ASSERT_FALSE(r.output.empty());
  pid_t daemon = std::stoi(r.output);
  EXPECT_FALSE(ProcessIsDead(daemon));
  ::kill(daemon, SIGKILL);
  ExpectNoChildren();
}

TEST(ProcessRunner, LargeOutputOnBothStreams) {
  // Standard error is written first: a reader that drained standard output
  // to its end before looking at standard error would deadlock here.
  auto r = MustRun(
      {"sh", "-c",
       "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000 /dev/zero >&2"},
      {.timeout = 20s});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), 2000000u);
  EXPECT_EQ(r.error_text.size(), 3001000u);
}

TEST(ProcessRunner, ChildDoesNotInheritDescriptorsOrSignalState) {
  // A descriptor opened without O_CLOEXEC by other code in the agent.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto r =
      MustRun({"sh", "-c",
               "test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo leaked || echo clean"});
  EXPECT_EQ(r.output, "clean\n");
  ::close(leaky);

  // The agent's blocked and ignored signals must not carry over.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto term = MustRun({"sh", "-c", "kill -TERM $$; echo survived"});
  auto pipe = MustRun({"sh", "-c", "kill -PIPE $$; echo survived"});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(term.exit_code, 128 + SIGTERM);
  EXPECT_EQ(term.output, "");
  EXPECT_EQ(pipe.exit_code, 128 + SIGPIPE);
  EXPECT_EQ(pipe.output, "");
}

TEST(ProcessRunner, ManyThreadsAtOnce) {
  auto fd_count = [] {
    auto fds = RealEnv().ListDir("/proc/self/fd");
    return fds ? fds->size() : 0;
  };
  const size_t fds_before = fd_count();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto r = RealEnv().Run({"sh", "-c", "echo \"$1\"; echo \"$1\" >&2", "sh", tag},
                               {.stdin_text = tag});
        if (!r || r->output != tag + "\n" || r->error_text != tag + "\n") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fd_count(), fds_before);
  ExpectNoChildren();
}

TEST(ProcessRunner, RunAsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto r = MustRun({"sh", "-c", "id -u; echo \"$HOME $USER $LOGNAME\""}, {.run_as_user = "nobody"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "65534\n/nonexistent nobody nobody\n");

  auto unknown = env().Run({"true"}, {.run_as_user = "nw-no-such-user"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(unknown.error().message(), "user: unknown user nw-no-such-user");
}

TEST(EnvOutput, NonZeroExitIsAnError) {
  auto ok = env().Output({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "out\n");

  auto failed = env().Output({"sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");

  auto missing = env().Output({"nw-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kNotFound);
}

}  // namespace
}  // namespace nodewarden::platform
