#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "common/text.hpp"
#include "platform/posix/posix_error.hpp"
#include "platform/posix/systemd_unit.hpp"
#include "platform/service.hpp"
#include "platform/service_host_base.hpp"

namespace nodewarden::platform {

namespace {

// Self-pipe from the signal handler to the waiting Run. Created once and
// never closed, so a signal arriving late can never write into a descriptor
// number that was reused meanwhile.
std::atomic<int> g_signal_write_fd{-1};
int g_signal_read_fd = -1;
std::once_flag g_signal_pipe_once;
Status g_signal_pipe_status;

// The signals that stop a foreground run: Ctrl+C, a stop request, and the
// end of the terminal session (which would otherwise end the process at
// once, without the clean stop).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only one Run may own the process's stop-signal handling at a time.
std::atomic<bool> g_run_active{false};

extern "C" void OnStopSignal(int sig) {
  int saved = errno;
  int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe already holds a wake-up; losing this one is harmless.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

Status EnsureSignalPipe() {
  std::call_once(g_signal_pipe_once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_signal_pipe_status = Fail(posix::PosixError("pipe", errno));
      return;
    }
    g_signal_read_fd = fds[0];
    g_signal_write_fd.store(fds[1]);
  });
  return g_signal_pipe_status;
}

void DrainSignalPipe() {
  unsigned char buf[64];
  while (::read(g_signal_read_fd, buf, sizeof buf) > 0) {
  }
}

void WaitForStopSignal() {
  for (;;) {
    struct pollfd p {
      g_signal_read_fd, POLLIN, 0
    };
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;  // cannot wait any more: stop
    unsigned char b;
    ssize_t n = ::read(g_signal_read_fd, &b, 1);
    if (n == 1) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // cannot wait any more: stop
  }
}

// Installs the stop handlers for the lifetime of one Run and puts the old
// dispositions back afterwards. Handlers stay in place while Stop runs, so a
// second signal during the stop only writes another byte to the pipe.
class StopSignalScope {
 public:
  StopSignalScope() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_mask = set;
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &sa, &old_actions_[i]);
    }
    // Whatever other threads block, this one must be able to take the signal.
    ::pthread_sigmask(SIG_UNBLOCK, &set, &old_mask_);
  }
  ~StopSignalScope() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      ::sigaction(kStopSignals[i], &old_actions_[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  StopSignalScope(const StopSignalScope&) = delete;
  StopSignalScope& operator=(const StopSignalScope&) = delete;

 private:
  struct sigaction old_actions_[std::size(kStopSignals)]{};
  sigset_t old_mask_{};
};

bool ValidServiceName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// Runs the program in the foreground until SIGINT, SIGTERM or SIGHUP; the
// verbs map to a systemd unit.
class SystemdServiceHost final : public ServiceHostBase {
 public:
  SystemdServiceHost(ServiceProgram& program, ServiceDefinition definition, Env& env,
                     ServiceSettings settings)
      : ServiceHostBase(std::move(definition)),
        program_(program),
        env_(env),
        settings_(std::move(settings)) {}

  Status Run() override {
    bool idle = false;
    if (!g_run_active.compare_exchange_strong(idle, true)) {
      return Fail(
          Error::Invalid("service " + definition_.name + " is already running in this process"));
    }
    struct Release {
      ~Release() { g_run_active.store(false); }
    } release;
    if (auto s = EnsureSignalPipe(); !s) return s;
    DrainSignalPipe();

    StopSignalScope signals;
    if (auto s = program_.Start(); !s) return s;
    WaitForStopSignal();
    return program_.Stop();
  }

 private:
  std::string UnitName() const { return definition_.name + ".service"; }
  std::string UnitPath() const { return settings_.systemd_unit_dir + "/" + UnitName(); }

  Status StartInstalled() override { return Systemctl({"start", UnitName()}); }
  Status StopInstalled() override { return Systemctl({"stop", UnitName()}); }
  Status RestartInstalled() override { return Systemctl({"restart", UnitName()}); }

  Status Install() override {
    const std::string path = UnitPath();
    if (auto st = env_.Stat(path)) {
      return Fail(Error("service " + definition_.name + " already exists"));
    } else if (!st.error().Is(Error::Kind::kNotFound)) {
      return Fail(st.error());
    }
    auto exe = env_.ExecutablePath();
    if (!exe) return Fail(exe.error());
    auto text = posix::SystemdUnitText(definition_, *exe);
    if (!text) return Fail(text.error());
    if (auto s = env_.WriteFile(path, *text, 0644); !s) return s;

    auto s = Systemctl({"daemon-reload"});
    if (s) s = Systemctl({"enable", UnitName()});
    if (!s) {
      // Leave no half-installed unit behind, so install can be tried again.
      (void)env_.Remove(path);
      (void)Systemctl({"daemon-reload"});
    }
    return s;
  }

  Status Uninstall() override {
    const std::string path = UnitPath();
    if (auto st = env_.Stat(path); !st) {
      if (st.error().Is(Error::Kind::kNotFound)) {
        return Fail(Error::NotFound("service " + definition_.name + " is not installed"));
      }
      return Fail(st.error());
    }
    // disable needs the unit file, so it goes first.
    if (auto s = Systemctl({"disable", UnitName()}); !s) return s;
    if (auto s = env_.Remove(path); !s) return s;
    return Systemctl({"daemon-reload"});
  }

  Status Systemctl(std::vector<std::string> args) {
    std::vector<std::string> argv{settings_.systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = settings_.command_timeout;
    options.merge_stderr = true;
    auto result = env_.Run(argv, options);
    if (!result) return Fail(result.error());
    if (!result->ok()) {
      std::string text(Trim(result->output));
      if (text.empty()) text = fmt::format("exit status {}", result->exit_code);
      return Fail(Error(text));
    }
    return {};
  }

  ServiceProgram& program_;
  Env& env_;
  const ServiceSettings settings_;
};

}  // namespace

Expected<std::unique_ptr<ServiceHost>> NewServiceHost(ServiceProgram& program,
                                                      const ServiceDefinition& definition, Env& env,
                                                      const ServiceSettings& settings) {
  if (!ValidServiceName(definition.name)) {
    return Fail(Error::Invalid(fmt::format("invalid service name \"{}\"", definition.name)));
  }
  return std::make_unique<SystemdServiceHost>(program, definition, env, settings);
}

}  // namespace nodewarden::platform
