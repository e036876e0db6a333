// The POSIX service host: systemd verbs against a unit folder of the test's
// own and a stand-in systemctl, and Run() with real signals in a forked child.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/systemd_unit.hpp"
#include "platform/service.hpp"
#include "platform/windows_command_line.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using testing::TempDir;

// Drives hosts made by NewServiceHost in two ways. The control tests hand verbs to Control() and
// compare the unit file in a temporary folder, the command lines passed to systemctl and the error
// text. Unit text and the Windows command line are also checked as plain strings, with no host
// involved. The signal tests need a process of their own: a forked child runs the host over a
// program that reports through a pipe, while the parent paces it with signals and a second pipe
// and then reads the outcome from the exit status.
const ServiceDefinition kDefinition{"NodeWardenAgent", "NodeWarden Agent",
                                    "Database monitoring agent for NodeWarden platform."};
const std::string kExe = "/opt/nodewarden/nodewarden-agent";
// Compared byte for byte with the installed file, so the order of settings, the blank lines and
// the last newline all count. Description is the third member of kDefinition, and WorkingDirectory
// is kExe cut at its last slash.
const std::string kUnitText =
    "[Unit]\n"
    "Description=Database monitoring agent for NodeWarden platform.\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"/opt/nodewarden/nodewarden-agent\"\n"
    "WorkingDirectory=/opt/nodewarden\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Control never starts or stops the program itself.
class UnusedProgram : public ServiceProgram {
 public:
  // Uses ADD_FAILURE because the fatal ASSERT macros need a function that returns void, and this
  // one must return a Status.
  Status Start() override {
    ADD_FAILURE() << "Start called";
    return {};
  }
  Status Stop() override {
    ADD_FAILURE() << "Stop called";
    return {};
  }
};

// Builds a canned command result. Fields other than the exit code and the output keep their
// defaults.
RunResult Exit(int code, std::string output = "") {
  RunResult r;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

class ServiceControlTest : public ::testing::Test {
 protected:
  // The handler for {"systemctl"} also answers longer command lines such as "systemctl
  // daemon-reload", so a test has to set an answer only where it wants something other than exit
  // status 0.
  ServiceControlTest() {
    fake_.SetExecutablePath(kExe);
    fake_.SetHandler({"systemctl"},
                     [](const auto&, const auto&) { return Expected<RunResult>(Exit(0)); });
  }

  // Makes a new host on each call, so two calls in one test share only the unit folder and the
  // fake environment. The 7s timeout is there to be recognised in the recorded call options.
  std::unique_ptr<ServiceHost> Host() {
    ServiceSettings settings;
    settings.systemd_unit_dir = dir_.path();
    settings.command_timeout = 7s;
    auto host = NewServiceHost(program_, kDefinition, fake_, settings);
    EXPECT_TRUE(host.has_value());
    return std::move(host.value());
  }
  std::string UnitPath() const { return dir_.Path("NodeWardenAgent.service"); }
  bool UnitExists() { return fake_.Stat(UnitPath()).has_value(); }

  // Hosts from Host() are temporaries that die at the end of their statement, so they are gone
  // before these members are destroyed.
  TempDir dir_;
  FakeEnv fake_;
  UnusedProgram program_;
};

// The order of the two commands matters: systemd learns of a new unit file from daemon-reload, and
// enable follows it.
TEST_F(ServiceControlTest, InstallWritesUnitThenReloadsAndEnables) {
  ASSERT_TRUE(Host()->Control("install").has_value());
  EXPECT_EQ(fake_.ReadFile(UnitPath()).value_or(""), kUnitText);
  EXPECT_EQ(fake_.Stat(UnitPath())->mode, 0644u);
  auto calls = fake_.Calls();
  // Fatal on purpose, since the lines below index into the vector.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"systemctl", "daemon-reload"}));
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"systemctl", "enable", "NodeWardenAgent.service"}));
  EXPECT_EQ(calls[1].options.timeout, 7s);
}

TEST_F(ServiceControlTest, InstallOverExistingUnitFails) {
  dir_.WriteFile("NodeWardenAgent.service", "[Unit]\nDescription=old\n");
  auto s = Host()->Control("install");
  ASSERT_FALSE(s.has_value());
  // Control errors read "Failed to", the verb, the display name, a colon and the cause. The prefix
  // uses "NodeWarden Agent", while the cause names the service by its unit name,
  // "NodeWardenAgent".
  EXPECT_EQ(s.error().message(),
            "Failed to install NodeWarden Agent: service NodeWardenAgent already exists");
  EXPECT_EQ(fake_.ReadFile(UnitPath()).value_or(""), "[Unit]\nDescription=old\n");
  // The refusal comes before systemctl is run at all, and the old unit text is still in place.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(ServiceControlTest, FailedEnableLeavesNoUnitBehind) {
  // An answer for this exact command line wins over the general handler. daemon-reload still
  // succeeds, so install fails at its second command, when the unit file has already been written.
  fake_.SetOutput({"systemctl", "enable", "NodeWardenAgent.service"},
                  "Failed to enable unit: Access denied\n", 1);
  auto s = Host()->Control("install");
  ASSERT_FALSE(s.has_value());
  // The newline at the end of the systemctl output does not reach the message.
  EXPECT_EQ(s.error().message(),
            "Failed to install NodeWarden Agent: Failed to enable unit: Access denied");
  EXPECT_FALSE(UnitExists());
  // So the next install can run again.
  fake_.SetOutput({"systemctl", "enable", "NodeWardenAgent.service"}, "", 0);
  EXPECT_TRUE(Host()->Control("install").has_value());
}

TEST_F(ServiceControlTest, UninstallDisablesRemovesAndReloads) {
  ASSERT_TRUE(Host()->Control("install").has_value());
  // Drops the two calls made by install, so that the count below covers uninstall alone.
  fake_.ClearCalls();
  ASSERT_TRUE(Host()->Control("uninstall").has_value());
  EXPECT_FALSE(UnitExists());
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"systemctl", "disable", "NodeWardenAgent.service"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"systemctl", "daemon-reload"}));

  // A second uninstall is an error rather than a silent success, because the unit file is already
  // gone.
  auto again = Host()->Control("uninstall");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "Failed to uninstall NodeWarden Agent: service NodeWardenAgent is not installed");
}

// No unit file is written in this test, so these verbs go straight to systemctl. A missing unit is
// reported in the words of systemctl, as the fourth case shows.
TEST_F(ServiceControlTest, StartStopRestartCallSystemctl) {
  struct Case {
    std::string verb;
    RunResult answer;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"start", Exit(0), ""},
      {"stop", Exit(0), ""},
      {"restart", Exit(0), ""},
      {"start",
       Exit(5,
            "Failed to start NodeWardenAgent.service: Unit NodeWardenAgent.service not found.\n"),
       "Failed to start NodeWarden Agent: Failed to start NodeWardenAgent.service: Unit "
       "NodeWardenAgent.service "
       "not found."},
      // Nothing printed: the exit status stands in for the output.
      {"stop", Exit(1), "Failed to stop NodeWarden Agent: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.want_error);
    fake_.ClearCalls();
    const std::vector<std::string> argv = {"systemctl", c.verb, "NodeWardenAgent.service"};
    // Set anew in each round: "start" occurs twice, first with exit status 0 and later with 5, and
    // the later answer has to replace the earlier one.
    fake_.SetProgram(argv, c.answer);
    auto s = Host()->Control(c.verb);
    EXPECT_EQ(s.has_value(), c.want_error.empty());
    if (!s) {
      EXPECT_EQ(s.error().message(), c.want_error);
    }
    auto calls = fake_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, argv);
    EXPECT_EQ(calls[0].options.timeout, 7s);
  }
}

// Verbs match by exact case, so "Start" is unknown. The empty verb still yields a message, with
// two spaces after "to" and one at the very end.
TEST_F(ServiceControlTest, UnknownVerb) {
  for (const std::string verb : {"reload", "", "Start"}) {
    SCOPED_TRACE(verb);
    auto s = Host()->Control(verb);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "Failed to " + verb + " NodeWarden Agent: Unknown action " + verb);
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(ServiceControlTest, MissingSystemctlIsReported) {
  // Replaces the fixture's handler with one that fails to launch anything, which is a different
  // path from a command that runs and exits with a non-zero status.
  fake_.SetHandler({"systemctl"}, [](const auto& argv, const auto&) {
    return Expected<RunResult>(Fail(testing::ProgramNotFound(argv[0])));
  });
  auto s = Host()->Control("restart");
  ASSERT_FALSE(s.has_value());
  // The error kind survives the prefix that Control adds, so callers can test for it instead of
  // parsing text.
  EXPECT_TRUE(s.error().Is(Error::Kind::kNotFound));
  EXPECT_EQ(s.error().message(),
            "Failed to restart NodeWarden Agent: exec: \"systemctl\": executable file not found in "
            "$PATH");
}

// The name becomes the file name of the unit, so a slash or "../" would lead out of the unit
// folder. Bad names are refused on creation, before there is a host to control.
TEST(ServiceHostCreate, RejectsNamesThatAreNotUnitNames) {
  UnusedProgram program;
  for (const std::string name : {"", "../evil", "Node Warden", "a/b"}) {
    SCOPED_TRACE(name);
    auto host = NewServiceHost(program, {name, "x", "y"}, RealEnv());
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().kind(), Error::Kind::kInvalid);
  }
}

// The whole path with the real Env: a shell script plays systemctl and logs
// its arguments.
TEST(ServiceControlRealEnv, InstallStartUninstallWithScript) {
  TempDir dir;
  ASSERT_TRUE(RealEnv().MakeDirs(dir.Path("units"), 0755).has_value());
  const std::string log = dir.Path("systemctl.log");
  // The script logs its arguments first and only then refuses "stop", so the refused call still
  // shows up in the log. Mode 0755 lets it be executed.
  const std::string systemctl =
      dir.WriteFile("systemctl",
                    "#!/bin/sh\necho \"$*\" >> '" + log +
                        "'\n[ \"$1\" = stop ] && { echo 'stop refused' >&2; exit 3; }\nexit 0\n",
                    0755);
  ServiceSettings settings;
  settings.systemd_unit_dir = dir.Path("units");
  // A full path here takes the place of the plain "systemctl" seen in the fixture tests.
  settings.systemctl = systemctl;
  UnusedProgram program;
  auto host = NewServiceHost(program, kDefinition, RealEnv(), settings);
  ASSERT_TRUE(host.has_value());

  ASSERT_TRUE((*host)->Control("install").has_value());
  ASSERT_TRUE((*host)->Control("start").has_value());
  auto stop = (*host)->Control("stop");
  ASSERT_FALSE(stop.has_value());
  // The script prints this on stderr, so stderr counts as command output too. Because something
  // was printed, exit status 3 is not mentioned.
  EXPECT_EQ(stop.error().message(), "Failed to stop NodeWarden Agent: stop refused");

  auto unit = RealEnv().ReadFile(dir.Path("units/NodeWardenAgent.service"));
  ASSERT_TRUE(unit.has_value());
  // With the real environment this is the path of the test binary itself. It is searched for
  // unescaped, which presumes a build path without percent signs, dollars, quotes or backslashes.
  const std::string exe = RealEnv().ExecutablePath().value_or("?");
  EXPECT_NE(unit->find("ExecStart=\"" + exe + "\"\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("WorkingDirectory=" + exe.substr(0, exe.rfind('/')) + "\n"),
            std::string::npos)
      << *unit;

  ASSERT_TRUE((*host)->Control("uninstall").has_value());
  EXPECT_FALSE(RealEnv().Stat(dir.Path("units/NodeWardenAgent.service")).has_value());
  // One line per call, since $* joins the arguments with spaces. The two reloads show that install
  // reloads before enable, and uninstall after disable.
  EXPECT_EQ(RealEnv().ReadFile(log).value_or(""),
            "daemon-reload\n"
            "enable NodeWardenAgent.service\n"
            "start NodeWardenAgent.service\n"
            "stop NodeWardenAgent.service\n"
            "disable NodeWardenAgent.service\n"
            "daemon-reload\n");
}

TEST(SystemdUnitText, EscapesWhatSystemdWouldInterpret) {
  struct Case {
    std::string name;
    std::string exe;
    std::string want_exec;
    std::string want_dir;
  };
  // For the quote case, /opt/a"b\c gets a backslash before the quote and before the backslash in
  // ExecStart, which is quoted, but stays as it is in WorkingDirectory, which is not. For /agent,
  // the text before the last slash is empty, so the folder has to become "/".
  const std::vector<Case> cases = {
      {"plain", "/usr/bin/agent", "ExecStart=\"/usr/bin/agent\"", "WorkingDirectory=/usr/bin"},
      {"space", "/opt/node warden/agent", "ExecStart=\"/opt/node warden/agent\"",
       "WorkingDirectory=/opt/node warden"},
      // % starts a systemd specifier; quotes and backslashes are C escapes.
      {"percent", "/opt/50%/agent", "ExecStart=\"/opt/50%%/agent\"", "WorkingDirectory=/opt/50%%"},
      {"quote", "/opt/a\"b\\c/agent", "ExecStart=\"/opt/a\\\"b\\\\c/agent\"",
       "WorkingDirectory=/opt/a\"b\\c"},
      {"root folder", "/agent", "ExecStart=\"/agent\"", "WorkingDirectory=/"},
      // $VAR is expanded in ExecStart, not in WorkingDirectory.
      {"dollar", "/opt/a$b/agent", "ExecStart=\"/opt/a$$b/agent\"", "WorkingDirectory=/opt/a$b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = posix::SystemdUnitText(kDefinition, c.exe);
    ASSERT_TRUE(text.has_value());
    // The newlines on both sides make this match a whole line, so extra text before or after the
    // setting fails the test.
    EXPECT_NE(text->find("\n" + c.want_exec + "\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\n" + c.want_dir + "\n"), std::string::npos) << *text;
  }
  // A line break would smuggle settings into the unit.
  auto injected = posix::SystemdUnitText(kDefinition, "/opt/x\nExecStartPre=/bin/evil");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().kind(), Error::Kind::kInvalid);
  // The description ends up in the unit as well, so a line break there is refused just like one in
  // the path.
  auto bad_description = posix::SystemdUnitText({"n", "d", "line\n[Service]"}, "/a");
  EXPECT_FALSE(bad_description.has_value());
}

TEST(SystemdUnitText, StartsTheExecutableWithTheDefinitionsArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string want_exec;
  };
  // In the odd value, a b$c%d"e becomes a b$$c%%d\"e inside its quotes. An empty argument is still
  // written as "", or the program would receive one argument fewer.
  const std::vector<Case> cases = {
      {"none", {}, "ExecStart=\"/usr/bin/agent\""},
      {"platform",
       {"-platform", "postgres"},
       "ExecStart=\"/usr/bin/agent\" \"-platform\" \"postgres\""},
      // Each argument stays one word, with systemd's own expansions escaped.
      {"odd value",
       {"-platform", "a b$c%d\"e"},
       "ExecStart=\"/usr/bin/agent\" \"-platform\" \"a b$$c%%d\\\"e\""},
      {"empty value", {"-platform", ""}, "ExecStart=\"/usr/bin/agent\" \"-platform\" \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that only the arguments differ from kDefinition.
    ServiceDefinition def = kDefinition;
    def.arguments = c.arguments;
    auto text = posix::SystemdUnitText(def, "/usr/bin/agent");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\n" + c.want_exec + "\n"), std::string::npos) << *text;
  }
  ServiceDefinition injected = kDefinition;
  injected.arguments = {"-platform", "x\nExecStartPre=/bin/evil"};
  auto refused = posix::SystemdUnitText(injected, "/usr/bin/agent");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::kInvalid);
}

// What a Windows program's argument parsing gives back for each command line
// is worked out by its rules: backslashes are literal unless they precede a
// quote, and \" is a quote inside a quoted argument.
TEST(WindowsCommandLine, QuotesEveryArgumentSoItComesBackUnchanged) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string want;
  };
  // The space in "Program Files" is why the path needs quotes: without them it would split into
  // two words.
  const std::string exe = "C:\\Program Files\\NodeWarden\\agent.exe";
  const std::string quoted_exe = "\"" + exe + "\"";
  const std::vector<Case> cases = {
      {"none", {}, quoted_exe},
      {"platform", {"-platform", "postgres"}, quoted_exe + " \"-platform\" \"postgres\""},
      {"space", {"a b"}, quoted_exe + " \"a b\""},
      {"quote", {"a\"b"}, quoted_exe + " \"a\\\"b\""},
      // Backslashes before a quote are doubled, elsewhere they stay single.
      {"backslash then quote", {"a\\\"b"}, quoted_exe + " \"a\\\\\\\"b\""},
      {"inner backslash", {"a\\b"}, quoted_exe + " \"a\\b\""},
      {"trailing backslash", {"a\\"}, quoted_exe + " \"a\\\\\""},
      {"empty", {""}, quoted_exe + " \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsCommandLine(exe, c.arguments), c.want);
  }
}

// ---- Run() with real signals ----

// Reports its calls as single bytes on a pipe: 'S' at Start, 'T' when Stop
// begins, 'E' when Stop ends. Stop waits for a byte on `gate` first, so the
// parent can send a second signal while the stop is under way. The work runs
// on a thread of its own like the agent's, so the signal may land on it.
class PipeProgram : public ServiceProgram {
 public:
  // Borrows both descriptors and never closes them.
  PipeProgram(int report, int gate, bool fail_stop)
      : report_(report), gate_(gate), fail_stop_(fail_stop) {}
  // The worker runs before 'S' goes out, and the parent sends its signal as soon as it reads 'S'.
  // The signal may therefore arrive before Run() has begun to wait.
  Status Start() override {
    worker_ = std::thread([this] { stop_.Wait(); });
    Send('S');
    return {};
  }
  Status Stop() override {
    ++stops_;
    Send('T');
    char b;
    [[maybe_unused]] auto n = ::read(gate_, &b, 1);
    // Has to come before join(): the worker sits in stop_.Wait() until the signal is closed, so
    // joining first would block forever.
    stop_.Close();
    worker_.join();
    Send('E');
    // The error is returned after 'E' is sent, so a failing stop gives the same reports as a good
    // one and differs only in the exit status.
    if (fail_stop_) return Fail(Error("agent refused to stop"));
    return {};
  }
  int stops() const { return stops_; }

 private:
  void Send(char c) { [[maybe_unused]] auto n = ::write(report_, &c, 1); }
  int report_, gate_;
  bool fail_stop_;
  std::atomic<int> stops_{0};
  StopSignal stop_;
  // Destroying a std::thread that is still joinable terminates the process. Stop joins it, and the
  // child leaves through _exit, which runs no destructors.
  std::thread worker_;
};

// Reads one byte, waiting at most `timeout`; 0 on timeout or end of file.
char ReadByte(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

// wait_status is the raw value from waitpid, to be taken apart with WIFEXITED and its relatives.
struct ChildRun {
  std::string reports;
  int wait_status = -1;
};

// Forks; the child runs a service host over a PipeProgram and exits with
// 0 (Run ok, one Stop), 1 (Run failed, one Stop) or 2 (wrong Stop count). The
// parent sends `sig` once Start has run, and again while Stop is running.
ChildRun RunHostInChild(int sig, bool fail_stop) {
  // Index 0 is the read end and 1 the write end. Each process closes the ends it does not use; if
  // the parent kept report[1] open, it would never see end of file when the child exits.
  int report[2], gate[2];
  EXPECT_EQ(::pipe(report), 0);
  EXPECT_EQ(::pipe(gate), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(gate[1]);
    PipeProgram program(report[1], gate[0], fail_stop);
    auto host = NewServiceHost(program, kDefinition, RealEnv());
    // Status 3 marks a host that could not be created. _exit skips the exit handlers and stdio
    // buffers inherited from the test process, which would otherwise run or be flushed twice.
    if (!host) ::_exit(3);
    auto s = (*host)->Run();
    ::_exit(program.stops() != 1 ? 2 : s ? 0 : 1);
  }
  ::close(report[1]);
  ::close(gate[0]);
  ChildRun run;
  // Records whatever byte arrives, even a wrong one, so that the caller's comparison shows what
  // really happened.
  auto expect = [&](char want) {
    char c = ReadByte(report[0], 10s);
    if (c != 0) run.reports += c;
    return c == want;
  };
  if (expect('S')) {
    ::kill(pid, sig);
    // After 'T' the child is blocked on the gate, so the second signal lands inside Stop. Only
    // then does the byte "g" let it finish.
    if (expect('T')) {
      ::kill(pid, sig);  // a second signal during the stop
      [[maybe_unused]] auto n = ::write(gate[1], "g", 1);
      expect('E');
    }
  }
  // The child must end on its own; kill it only if it hangs.
  if (ReadByte(report[0], 10s) != 0) ADD_FAILURE() << "unexpected report";
  int status = 0;
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  // Polls for up to 500 times 10 ms, or 5 seconds, so a hanging child cannot hang the whole test
  // run.
  for (int i = 0; done == 0 && i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    done = ::waitpid(pid, &status, WNOHANG);
  }
  // waitpid still says 0, so the child is alive. The blocking waitpid after SIGKILL reaps it, and
  // its status then fails the WIFEXITED checks.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the service host did not return";
  }
  run.wait_status = status;
  ::close(report[0]);
  ::close(gate[1]);
  return run;
}

TEST(ServiceHostRun, ReturnsAfterSignalWithOneStop) {
  // Each of these signals ends a process by default, so a host that left one unhandled would show
  // up as a child killed by a signal.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ChildRun run = RunHostInChild(sig, /*fail_stop=*/false);
    // A second Stop, set off by the second signal, would add another 'T'.
    EXPECT_EQ(run.reports, "STE");
    ASSERT_TRUE(WIFEXITED(run.wait_status))
        << "child ended by signal " << WTERMSIG(run.wait_status);
    EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  }
}

TEST(ServiceHostRun, ReturnsErrorOfStop) {
  ChildRun run = RunHostInChild(SIGTERM, /*fail_stop=*/true);
  EXPECT_EQ(run.reports, "STE");
  ASSERT_TRUE(WIFEXITED(run.wait_status));
  // Status 1 means that Run() passed on the error of Stop after exactly one call.
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 1);
}

// Runs without a fork: Start fails, so Run() returns without waiting for a signal.
TEST(ServiceHostRun, ReturnsErrorOfStartWithoutStopping) {
  class FailingStart : public ServiceProgram {
   public:
    Status Start() override { return Fail(Error::Connection("server unreachable")); }
    Status Stop() override {
      ADD_FAILURE() << "Stop after failed Start";
      return {};
    }
  } program;
  auto host = NewServiceHost(program, kDefinition, RealEnv());
  ASSERT_TRUE(host.has_value());
  auto s = (*host)->Run();
  ASSERT_FALSE(s.has_value());
  // Run() hands the error on unchanged, without the "Failed to" prefix that Control adds.
  EXPECT_EQ(s.error().message(), "server unreachable");
  // The signal dispositions are put back afterwards.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // Passing null as the new action only reads the current one. The check presumes that SIGTERM had
  // its default action before Run().
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace nodewarden::platform
