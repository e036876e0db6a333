// The FakeEnv that other tests build on: program table, fake clock and
// overridden host facts.

#include "support/fake_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace nodewarden::testing {
namespace {

using namespace std::chrono_literals;
using platform::RunOptions;
using platform::RunResult;

// Fills in only the output; the other fields keep the defaults of RunResult. The implicit
// conversion to Expected lets a handler return the result as it is.
Expected<RunResult> Answer(std::string output) {
  RunResult r;
  r.output = std::move(output);
  return r;
}

TEST(FakeEnvPrograms, LookupOrder) {
  FakeEnv env;
  env.SetOutput({"df", "-kP"}, "exact\n");
  env.SetHandler({"sh"}, [](const auto&, const auto&) { return Answer("sh prefix"); });
  // "sh -c uname -r" matches both this entry and the shorter {"sh"} set before it, so a table that
  // took the first match would answer "sh prefix". The handler reads argv[2] unchecked and so
  // needs a call with at least three elements.
  env.SetHandler({"sh", "-c"},
                 [](const auto& argv, const auto&) { return Answer("sh -c: " + argv[2]); });
  env.SetProgram({"pgrep", "-x", "postgres"}, Fail(Error::Timeout("pgrep: killed")));

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string want_output;  // empty: an error is wanted
    // Compared only in cases that want an error, so those with an output leave the default.
    Error::Kind want_kind = Error::Kind::kOther;
  };
  const std::vector<Case> cases = {
      {"exact entry", {"df", "-kP"}, "exact\n"},
      // Exact entries match the whole list, not a prefix.
      {"longer than an exact entry", {"df", "-kP", "/"}, "", Error::Kind::kNotFound},
      {"longest prefix wins", {"sh", "-c", "uname -r"}, "sh -c: uname -r"},
      {"shorter prefix", {"sh", "script.sh"}, "sh prefix"},
      {"error answer", {"pgrep", "-x", "postgres"}, "", Error::Kind::kTimeout},
      {"unknown program", {"powershell", "-Command", "Get-Volume"}, "", Error::Kind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env.Run(c.argv);
    // An empty want_output picks the error branch, so this table cannot hold a case that succeeds
    // with no output.
    if (c.want_output.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.want_kind);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->output, c.want_output);
    }
  }
  auto missing = env.Run({"powershell"});
  EXPECT_EQ(missing.error().message(), "exec: \"powershell\": executable file not found in $PATH");

  // Set last because the default handler answers programs without an entry, and the not-found
  // checks above need those to fail.
  env.SetDefaultHandler([](const auto&, const auto&) { return Answer("default"); });
  EXPECT_EQ(env.Run({"anything"})->output, "default");
}

TEST(FakeEnvPrograms, RecordsCallsWithOptions) {
  FakeEnv env;
  env.SetOutput({"a"}, "");
  env.Run({"a"}, {.timeout = 5s, .stdin_text = "in"});
  // Nothing is set for "b", so this run fails, yet it must still be recorded as the second call.
  env.Run({"b", "x"});
  env.Run({"a"});
  auto calls = env.Calls();
  // Stops the test on a wrong count, since the indexes below would otherwise run past the end.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"a"});
  EXPECT_EQ(calls[0].options.timeout, 5s);
  EXPECT_EQ(calls[0].options.stdin_text, std::optional<std::string>("in"));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(env.ArgvsOf("a").size(), 2u);
  env.ClearCalls();
  EXPECT_TRUE(env.Calls().empty());
}

TEST(FakeEnvPrograms, OutputHelperSeesTheTable) {
  FakeEnv env;
  env.SetOutput({"nproc"}, "8\n");
  // The third argument is the exit status. Output turns a status of 1 into an error even though
  // the program printed something.
  env.SetOutput({"false"}, "partial", 1);
  EXPECT_EQ(env.Output({"nproc"}).value_or(""), "8\n");
  auto failed = env.Output({"false"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 1");
}

TEST(FakeEnvClock, MovesOnlyWhenSleeping) {
  FakeEnv env;
  const auto start = env.Now();
  EXPECT_EQ(env.Now(), start);
  EXPECT_TRUE(env.SleepFor(30s));
  EXPECT_EQ(env.Now(), start + 30s);
  // Advance moves the clock without counting as a sleep, so the list checked at the end has no
  // entry for these five minutes.
  env.Advance(5min);
  EXPECT_EQ(env.Now(), start + 30s + 5min);

  const auto fixed = std::chrono::sys_days(std::chrono::year(2023) / 6 / 1) + 12h;
  env.SetNow(fixed);
  EXPECT_EQ(env.Now(), fixed);

  StopSignal stop;
  EXPECT_TRUE(env.SleepFor(1s, &stop));
  EXPECT_EQ(env.Now(), fixed + 1s);
  stop.Close();
  // A closed signal ends the sleep before the clock moves.
  EXPECT_FALSE(env.SleepFor(1h, &stop));
  EXPECT_EQ(env.Now(), fixed + 1s);
  // The refused one-hour sleep is not listed either; only the two sleeps that ran are.
  EXPECT_EQ(env.Sleeps(), (std::vector<std::chrono::nanoseconds>{30s, 1s}));
}

TEST(FakeEnvClock, HookCanStopALoop) {
  FakeEnv env;
  StopSignal stop;
  int sleeps = 0;
  // The third sleep calls the hook, which closes the signal, and that same SleepFor must already
  // return false. The loop body therefore ran twice for three sleeps; a signal looked at only
  // before the hook would give three rounds.
  env.SetSleepHook([&](std::chrono::nanoseconds) {
    if (++sleeps == 3) stop.Close();
  });
  int rounds = 0;
  while (env.SleepFor(30s, &stop)) ++rounds;
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(sleeps, 3);
}

TEST(FakeEnvFacts, OverridesAndForwarding) {
  TempDir dir;
  const std::string file = dir.WriteFile("real.txt", "from disk");
  FakeEnv env;
  // Not overridden: the real machine answers.
  EXPECT_EQ(env.ReadFile(file).value_or(""), "from disk");
  // The two fallbacks differ, so the check fails if neither side can tell its name.
  EXPECT_EQ(env.HostName().value_or("?"), platform::RealEnv().HostName().value_or("!"));

  env.SetHostName("db-node-1");
  env.SetExecutablePath(Fail(Error::Io("readlink failed")));
  env.SetTempDir("C:\\Windows\\Temp");
  env.SetPrivileged(false);
  env.SetEnvVar("PGDATA", "/data/pg");
  env.SetEnvVar("PATH", std::nullopt);
  env.SetFileContent("/proc/meminfo", "MemTotal: 100 kB\n");
  // An override can be an error too: ReadFile then fails for a file that exists, while Stat still
  // finds its 9 bytes.
  env.SetFileContent(file, Fail(Error::Io("read failed")));
  env.SetInterfaceAddresses(
      std::vector<platform::InterfaceAddress>{{"eth0", {10, 0, 0, 5}, false}});

  EXPECT_EQ(env.HostName().value_or(""), "db-node-1");
  EXPECT_FALSE(env.ExecutablePath().has_value());
  EXPECT_EQ(env.TempDir(), "C:\\Windows\\Temp");
  EXPECT_FALSE(env.IsPrivileged());
  EXPECT_EQ(env.GetEnv("PGDATA"), std::optional<std::string>("/data/pg"));
  EXPECT_EQ(env.GetEnv("PATH"), std::nullopt);
  EXPECT_EQ(env.ReadFile("/proc/meminfo").value_or(""), "MemTotal: 100 kB\n");
  EXPECT_FALSE(env.ReadFile(file).has_value());
  ASSERT_TRUE(env.InterfaceAddresses().has_value());
  EXPECT_EQ(env.InterfaceAddresses()->at(0).ip, (std::vector<uint8_t>{10, 0, 0, 5}));
  // Other file calls still reach the disk.
  EXPECT_EQ(env.Stat(file)->size, 9u);
}

TEST(FakeEnvThreads, ConcurrentRunsAndSleeps) {
  FakeEnv env;
  const auto start = env.Now();
  env.SetHandler({"echo"}, [](const auto& argv, const auto&) { return Answer(argv.at(1)); });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Takes t by value because the loop changes it while the threads run; the rest is shared by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Tags are unique because i stays below 1000: thread 3 at round 7 asks for "3007". An
        // answer mixed up between threads therefore shows as a mismatch.
        std::string tag = std::to_string(t * 1000 + i);
        auto r = env.Run({"echo", tag});
        if (!r || r->output != tag) ++wrong;
        env.SleepFor(1s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(env.Calls().size(), 800u);
  EXPECT_EQ(env.Sleeps().size(), 800u);
  // All threads push the same clock, so 4 threads of 200 one-second sleeps add up to 800 s. A lost
  // update would leave it short.
  EXPECT_EQ(env.Now(), start + 800s);
}

}  // namespace
}  // namespace nodewarden::testing
