#include "platform/posix/process_runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "platform/posix/posix_error.hpp"
#include "platform/posix/unique_fd.hpp"

extern char** environ;

namespace nodewarden::platform::posix {

namespace {

using Clock = std::chrono::steady_clock;

// How long output of processes left behind by an exited child is still read.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);
// Without a pidfd the child's exit is noticed by polling at this interval.
constexpr auto kReapPollInterval = std::chrono::milliseconds(10);
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What the child reports through the status pipe when it cannot exec.
enum class ChildStage : int { kSetup, kChdir, kSetgroups, kSetgid, kSetuid, kExec };

struct ChildFailure {
  ChildStage stage;
  int err;
};

struct Credentials {
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct ChildPlan {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int status_fd = -1;
  const char* working_dir = nullptr;
  const Credentials* credentials = nullptr;
  pid_t parent = 0;  // the agent
};

// Pipe with both ends close-on-exec and above the standard descriptors, so
// that the dup2 calls in the child can never overwrite a source descriptor.
Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(PosixError("pipe", errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(PosixError("pipe", errno));
    end.Reset(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

Expected<Credentials> LookUpUser(const std::string& name) {
  if (::geteuid() != 0) {
    return Fail(
        Error::Invalid(fmt::format("run as user {}: the agent is not running as root", name)));
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Fail(PosixError("user: look up " + name, rc));
  if (found == nullptr) return Fail(Error::NotFound("user: unknown user " + name));

  Credentials creds;
  creds.home = pw.pw_dir;
  creds.uid = pw.pw_uid;
  creds.gid = pw.pw_gid;
  creds.groups.resize(32);
  int count = static_cast<int>(creds.groups.size());
  while (::getgrouplist(name.c_str(), pw.pw_gid, creds.groups.data(), &count) < 0) {
    // count now holds the number needed.
    creds.groups.resize(std::max<size_t>(count, creds.groups.size() * 2));
    count = static_cast<int>(creds.groups.size());
  }
  creds.groups.resize(count);
  return creds;
}

Expected<std::vector<std::string>> BuildEnvironment(const RunOptions& options,
                                                    const std::optional<Credentials>& credentials) {
  std::map<std::string, std::string> overrides;
  if (credentials) {
    overrides["HOME"] = credentials->home;
    overrides["USER"] = options.run_as_user;
    overrides["LOGNAME"] = options.run_as_user;
  }
  for (const auto& [key, value] : options.extra_env) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
      return Fail(
          Error::Invalid(fmt::format("exec: invalid environment variable name \"{}\"", key)));
    }
    overrides[key] = value;
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (overrides.contains(key)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

[[noreturn]] void WriteFailure(int fd, ChildStage stage, int err) {
  ChildFailure failure{stage, err};
  // Nothing else can be done if this fails; the parent then sees exit 127.
  [[maybe_unused]] auto n = ::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked or vforked child: async-signal-safe calls only, and no
// writes to memory it may share with the agent.
[[noreturn]] void ExecChild(const ChildPlan& plan) {
  ::setpgid(0, 0);

  // Handlers and ignored signals of the agent must not leak into the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    WriteFailure(plan.status_fd, ChildStage::kSetup, errno);
  }
#ifdef CLOSE_RANGE_CLOEXEC
  // Descriptors that other code opened without O_CLOEXEC stay with us.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    WriteFailure(plan.status_fd, ChildStage::kChdir, errno);
  }
  if (plan.credentials != nullptr) {
    const Credentials& c = *plan.credentials;
    if (::setgroups(c.groups.size(), c.groups.data()) != 0)
      WriteFailure(plan.status_fd, ChildStage::kSetgroups, errno);
    if (::setgid(c.gid) != 0) WriteFailure(plan.status_fd, ChildStage::kSetgid, errno);
    if (::setuid(c.uid) != 0) WriteFailure(plan.status_fd, ChildStage::kSetuid, errno);
  }
#ifdef __linux__
  // Set after the change of user, which clears it: a program must not live
  // on as an orphan when the agent dies, even by SIGKILL. The agent may have
  // died before this call, which the parent's id then shows.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    WriteFailure(plan.status_fd, ChildStage::kSetup, errno);
  if (::getppid() != plan.parent) ::_exit(127);
#endif
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  WriteFailure(plan.status_fd, ChildStage::kExec, errno);
  ::_exit(127);
}

Error ChildFailureError(const ChildFailure& f, const std::string& path, const RunOptions& options) {
  switch (f.stage) {
    case ChildStage::kChdir:
      return PosixError("chdir " + options.working_dir, f.err);
    case ChildStage::kSetgroups:
    case ChildStage::kSetgid:
    case ChildStage::kSetuid:
      return Error::Io(fmt::format("run as user {}: {}", options.run_as_user, ErrnoText(f.err)));
    case ChildStage::kExec:
      return PosixError("fork/exec " + path, f.err);
    case ChildStage::kSetup:
      break;
  }
  return PosixError("fork/exec " + path + ": set up standard streams", f.err);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE reach the
// process: the signal is blocked for this thread and a pending one consumed.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Blocking waitpid that survives EINTR. Returns false when the child cannot
// be waited for (someone else reaped it).
bool Reap(pid_t pid, int* status, int flags = 0, bool* done = nullptr) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r == pid) {
      if (done) *done = true;
      return true;
    }
    if (r == 0) {
      if (done) *done = false;
      return true;
    }
    if (errno == EINTR) continue;
    return false;
  }
}

int MillisUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// The parent's side once the child runs: pumps stdin and both outputs,
// notices the exit, and enforces the time limit.
class Supervisor {
 public:
  Supervisor(pid_t pid, UniqueFd out, UniqueFd err, UniqueFd in, const std::string* stdin_text,
             const ProgramGroup* group)
      : pid_(pid),
        out_(std::move(out)),
        err_(std::move(err)),
        in_(std::move(in)),
        stdin_text_(stdin_text),
        group_(group) {
    pidfd_.Reset(OpenPidFd(pid));
    if (in_.valid()) ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
    if (in_.valid() && stdin_text_->empty()) in_.Reset();
  }

  // Returns the child's wait status, or kTimeout when it was killed.
  Expected<int> Supervise(const std::string& program, std::chrono::milliseconds limit,
                          RunResult& result) {
    const bool unlimited = limit <= std::chrono::milliseconds::zero();
    const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + limit;
    Clock::time_point drain_deadline;
    for (;;) {
      if (!exited_ && !pidfd_.valid()) {
        bool done = false;
        if (!Reap(pid_, &status_, WNOHANG, &done)) return LostChild();
        if (done) MarkExited(deadline, drain_deadline);
      }
      if (exited_ && !out_.valid() && !err_.valid()) break;
      if (group_ != nullptr && group_->ended()) {
        if (exited_) break;  // it finished: its answer stands
        return EndOnStop(program);
      }

      auto now = Clock::now();
      auto until = exited_ ? drain_deadline : deadline;
      if (now >= until) {
        if (exited_) break;  // leftovers still hold the pipes; stop reading
        KillGroup();
        return Fail(Error::Timeout(
            fmt::format("{}: killed after the time limit of {}", program, FormatDuration(limit))));
      }

      std::array<pollfd, 5> fds{};
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
      if (group_ != nullptr && group_->wake_fd() >= 0) fds[n++] = {group_->wake_fd(), POLLIN, 0};
      if (out_.valid()) fds[out_i = n++] = {out_.get(), POLLIN, 0};
      if (err_.valid()) fds[err_i = n++] = {err_.get(), POLLIN, 0};
      if (in_.valid()) fds[in_i = n++] = {in_.get(), POLLOUT, 0};
      if (!exited_ && pidfd_.valid()) fds[pid_i = n++] = {pidfd_.get(), POLLIN, 0};
      int wait_ms = until == Clock::time_point::max() ? -1 : MillisUntil(until, now);
      if ((!exited_ && !pidfd_.valid()) || (group_ != nullptr && group_->wake_fd() < 0)) {
        int cap = static_cast<int>(kReapPollInterval.count());
        wait_ms = wait_ms < 0 ? cap : std::min(wait_ms, cap);
      }
      int ready = ::poll(fds.data(), n, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        KillGroup();
        return Fail(PosixError("poll", saved));
      }
      if (out_i >= 0 && fds[out_i].revents) Drain(out_, result.output);
      if (err_i >= 0 && fds[err_i].revents) Drain(err_, result.error_text);
      if (in_i >= 0 && fds[in_i].revents) Feed();
      if (pid_i >= 0 && fds[pid_i].revents) {
        if (!Reap(pid_, &status_)) return LostChild();
        MarkExited(deadline, drain_deadline);
      }
    }
    return status_;
  }

 private:
  void MarkExited(Clock::time_point deadline, Clock::time_point& drain_deadline) {
    exited_ = true;
    in_.Reset();
    pidfd_.Reset();
    auto grace = Clock::now() + kDrainAfterExit;
    drain_deadline = std::min(deadline, grace);
  }

  void KillGroup() {
    if (exited_) return;
    // The group id is the child's pid, which stays reserved until we reap it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Reap(pid_, &status_);
    exited_ = true;
  }

  // The agent stops: SIGTERM to the whole group, SIGKILL after the grace.
  Expected<int> EndOnStop(const std::string& program) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    const auto give_up = Clock::now() + group_->grace();
    // Waited for without reaping: the unreaped child keeps its id, which is
    // the group's, from being given to another process before the SIGKILL.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
      if (info.si_pid == pid_) break;
      const auto now = Clock::now();
      if (now >= give_up) break;
      const int wait_ms = MillisUntil(give_up, now);
      if (pidfd_.valid()) {
        pollfd pfd{pidfd_.get(), POLLIN, 0};
        ::poll(&pfd, 1, wait_ms);
      } else {
        ::poll(nullptr, 0, std::min(wait_ms, static_cast<int>(kReapPollInterval.count())));
      }
    }
    // Whatever of the group is left (a child of the program that ignored
    // SIGTERM) goes too.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Reap(pid_, &status_);
    exited_ = true;
    return Fail(Error::Canceled(fmt::format("{}: ended by the agent's stop", program)));
  }

  Expected<int> LostChild() {
    exited_ = true;
    return Fail(PosixError(fmt::format("wait for process {}", pid_), ECHILD));
  }

  static void Drain(UniqueFd& fd, std::string& sink) {
    char buf[kReadChunk];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Reset();
    }
  }

  void Feed() {
    const std::string& text = *stdin_text_;
    ssize_t n = WriteWithoutSigpipe(in_.get(), text.data() + written_, text.size() - written_);
    if (n > 0) {
      written_ += n;
      if (written_ == text.size()) in_.Reset();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      in_.Reset();  // the program closed its input; the rest is dropped
    }
  }

  pid_t pid_;
  UniqueFd out_, err_, in_, pidfd_;
  const std::string* stdin_text_;
  const ProgramGroup* group_;
  size_t written_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace

ProgramGroup::ProgramGroup(std::chrono::milliseconds grace) : grace_(grace) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
}

ProgramGroup::~ProgramGroup() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void ProgramGroup::EndAll() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  // Never read: the pipe stays readable, so every runner wakes, now and later.
  if (wake_write_ >= 0) {
    [[maybe_unused]] auto n = ::write(wake_write_, "x", 1);
  }
}

bool ProgramGroup::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Expected<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(
        Error::NotFound(fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = ::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : kDefaultPath;
  for (;;) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return not_found();
}

Expected<RunResult> RunProcess(const std::vector<std::string>& argv, const RunOptions& options,
                               ProgramGroup* group) {
  if (argv.empty()) return Fail(Error::Invalid("exec: no command"));
  if (group != nullptr && group->ended()) {
    return Fail(Error::Canceled(fmt::format("{}: not started, the agent is stopping", argv[0])));
  }
  auto path = LookPath(argv[0]);
  if (!path) return Fail(path.error());

  std::optional<Credentials> credentials;
  if (!options.run_as_user.empty()) {
    auto creds = LookUpUser(options.run_as_user);
    if (!creds) return Fail(creds.error());
    credentials = std::move(*creds);
  }
  auto env = BuildEnvironment(options, credentials);
  if (!env) return Fail(env.error());

  ChildPlan plan;
  plan.path = *path;
  for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (auto& e : *env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (!options.working_dir.empty()) plan.working_dir = options.working_dir.c_str();
  if (credentials) plan.credentials = &*credentials;
  plan.parent = ::getpid();

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write, status_read, status_write;
  if (auto s = MakePipe(in_read, in_write); !s) return Fail(s.error());
  // Without input the program reads end-of-file at once from a pipe nobody
  // writes to; unlike /dev/null this cannot be missing or replaced on a host.
  if (!options.stdin_text) in_write.Reset();
  if (auto s = MakePipe(out_read, out_write); !s) return Fail(s.error());
  if (!options.merge_stderr) {
    if (auto s = MakePipe(err_read, err_write); !s) return Fail(s.error());
  }
  if (auto s = MakePipe(status_read, status_write); !s) return Fail(s.error());
  plan.stdin_fd = in_read.get();
  plan.stdout_fd = out_write.get();
  plan.stderr_fd = options.merge_stderr ? out_write.get() : err_write.get();
  plan.status_fd = status_write.get();

  // With every signal blocked across fork, no handler of the agent can run
  // in the child before the child resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork spares copying the agent's page tables for every program it runs;
  // the child only reads the plan and makes system calls until exec. Changing
  // user needs fork: glibc's setuid/setgid signal every thread of the process,
  // and a vfork child would reach the agent's own threads.
  pid_t pid = plan.credentials == nullptr ? ::vfork() : ::fork();
  if (pid == 0) ExecChild(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(PosixError("fork/exec " + *path, fork_errno));

  // Also set here, so the group exists even before the child gets to it.
  ::setpgid(pid, pid);
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  status_write.Reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n =
        ::read(status_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  status_read.Reset();
  if (got == sizeof failure) {
    int status;
    Reap(pid, &status);
    return Fail(ChildFailureError(failure, *path, options));
  }

  RunResult result;
  const std::string* stdin_text = options.stdin_text ? &*options.stdin_text : nullptr;
  Supervisor supervisor(pid, std::move(out_read), std::move(err_read), std::move(in_write),
                        stdin_text, group);
  auto status = supervisor.Supervise(argv[0], options.timeout, result);
  if (!status) return Fail(status.error());
  result.exit_code = ExitCode(*status);
  return result;
}

}  // namespace nodewarden::platform::posix
