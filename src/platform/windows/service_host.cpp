/*
 * Runs a ServiceProgram as a Windows service or in a console, and installs, removes, starts and
 * stops the service through the service manager. Run first offers the process to the service
 * manager's dispatcher and falls back to the console if the process was not started by it. Both
 * paths call Start, wait on stop_event_ and then call Stop; the callbacks that receive a stop
 * request signal that event and leave Stop to the thread that ran Start. The control verbs work on
 * handles opened afresh for each call.
 */
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "platform/service.hpp"
#include "platform/service_host_base.hpp"
#include "platform/windows_command_line.hpp"

namespace nodewarden::platform {

namespace {

using namespace std::chrono_literals;

constexpr DWORD kStartWaitHintMs = 10000;
constexpr DWORD kStopWaitHintMs = 30000;
constexpr auto kStatePollInterval = 300ms;
// After a console close the system ends the process once the handler
// returns, so the handler gives Stop this long to finish.
constexpr DWORD kConsoleCloseGraceMs = 4000;

// The API is called twice: first without a buffer to learn the length in UTF-16 units, then to
// fill the string. Passing the byte count keeps a terminator out of that length. Empty input
// returns early because the API rejects a length of zero.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w, int len) {
  if (len <= 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// Callers must fetch the code before any other API call can overwrite it. A missing file, path or
// service becomes kNotFound, every other code kIo.
Error WindowsError(const std::string& context, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(buf, static_cast<int>(n)) : fmt::format("error {}", code);
  // The system allocated this buffer because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it has to be
  // released with LocalFree.
  if (buf != nullptr) ::LocalFree(buf);
  // System messages usually end in a line break, which would otherwise land inside the error text.
  text.resize(TrimEnd(text).size());
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                 code == ERROR_SERVICE_DOES_NOT_EXIST;
  return Error(missing ? Error::Kind::kNotFound : Error::Kind::kIo, context + ": " + text);
}

// Owns one service manager handle and closes it at scope exit. Copying is deleted because two
// owners would close the same handle twice.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

class WindowsServiceHost;
// The dispatcher table and the console handler carry no context pointer, so
// the host being run is reached through this one.
std::atomic<WindowsServiceHost*> g_running_host{nullptr};

class WindowsServiceHost final : public ServiceHostBase {
 public:
  // The base class is initialized first, so name_ is built from definition_ and not from the
  // parameter, which has been moved from by then. The program and env are held by reference and
  // must outlive the host.
  WindowsServiceHost(ServiceProgram& program, ServiceDefinition definition, Env& env,
                     ServiceSettings settings)
      : ServiceHostBase(std::move(definition)),
        program_(program),
        name_(Widen(definition_.name)),
        env_(env),
        settings_(std::move(settings)) {}

  ~WindowsServiceHost() override {
    if (stop_event_ != nullptr) ::CloseHandle(stop_event_);
    if (done_event_ != nullptr) ::CloseHandle(done_event_);
  }

  Status Run() override {
    WindowsServiceHost* none = nullptr;
    // Succeeds only while no host is registered, so a second Run fails instead of taking over the
    // callbacks of the first.
    if (!g_running_host.compare_exchange_strong(none, this)) {
      return Fail(
          Error::Invalid("service " + definition_.name + " is already running in this process"));
    }
    // Created only after the slot was won: each later return frees it, while a refused Run leaves
    // the other host's entry alone.
    struct Release {
      ~Release() { g_running_host.store(nullptr); }
    } release;
    // Manual-reset events stay signalled until reset, so a stop request that arrives while Start
    // is still working is found by the later wait.
    if (stop_event_ == nullptr) stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done_event_ == nullptr) done_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr || done_event_ == nullptr)
      return Fail(WindowsError("create event", ::GetLastError()));
    ::ResetEvent(stop_event_);
    ::ResetEvent(done_event_);

    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ServiceMainThunk}, {nullptr, nullptr}};
    // Returns once the service has stopped, when started by the service
    // manager; fails at once when started from a console.
    if (::StartServiceCtrlDispatcherW(table)) return run_status_;
    DWORD err = ::GetLastError();
    // This one code means that the service manager did not start the process; any other failure is
    // a real error and must not end in console mode.
    if (err != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return Fail(WindowsError("connect to the service manager", err));
    }
    return RunConsole();
  }

 private:
  // ---- running ----

  Status RunConsole() {
    if (!::SetConsoleCtrlHandler(&ConsoleHandler, TRUE)) {
      return Fail(WindowsError("set console handler", ::GetLastError()));
    }
    Status s = program_.Start();
    // A failed Start skips both the wait and Stop, and its own error is returned.
    if (s) {
      ::WaitForSingleObject(stop_event_, INFINITE);
      s = program_.Stop();
    }
    ::SetEvent(done_event_);
    ::SetConsoleCtrlHandler(&ConsoleHandler, FALSE);
    return s;
  }

  static BOOL WINAPI ConsoleHandler(DWORD type) {
    WindowsServiceHost* host = g_running_host.load();
    if (host == nullptr) return FALSE;
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        ::SetEvent(host->stop_event_);
        return TRUE;
      // The system may end the process as soon as this handler returns, so it waits for
      // done_event_, which RunConsole sets after Stop, or for the grace period to run out.
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        ::SetEvent(host->stop_event_);
        ::WaitForSingleObject(host->done_event_, kConsoleCloseGraceMs);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void WINAPI ServiceMainThunk(DWORD, LPWSTR*) {
    if (WindowsServiceHost* host = g_running_host.load()) host->ServiceMain();
  }

  void ServiceMain() {
    // Passing this as the context lets ControlHandler reach the host without g_running_host.
    status_handle_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &ControlHandler, this);
    if (status_handle_ == nullptr) {
      run_status_ = Fail(WindowsError("register service control handler", ::GetLastError()));
      return;
    }
    Report(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
    run_status_ = program_.Start();
    if (!run_status_) {
      // The specific code 1 tells the service manager that the program itself failed, as opposed
      // to a Windows call.
      Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, 1);
      return;
    }
    Report(SERVICE_RUNNING, NO_ERROR, 0);
    ::WaitForSingleObject(stop_event_, INFINITE);
    Report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
    run_status_ = program_.Stop();
    Report(SERVICE_STOPPED, run_status_ ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, 0,
           run_status_ ? 0 : 1);
  }

  // Stop and shutdown both end the program through the one Stop call made by
  // ServiceMain; a repeated request only sets the event again.
  static DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* host = static_cast<WindowsServiceHost*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        host->Report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
        ::SetEvent(host->stop_event_);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Called from ServiceMain and from the control handler, hence the lock. Once SERVICE_STOPPED has
  // been sent, later reports are dropped, so a late stop request cannot move the state back to
  // pending.
  void Report(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD specific_code = 0) {
    std::lock_guard lock(status_mu_);
    if (stopped_) return;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    // Stop and shutdown are accepted only while running, so none is delivered before Start has
    // succeeded.
    st.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    st.dwWin32ExitCode = exit_code;
    st.dwServiceSpecificExitCode = specific_code;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // The checkpoint must grow during pending states to show progress: start pending sends 1, the
    // handler's stop pending 2 and ServiceMain's 3. Settled states send 0.
    st.dwCheckPoint = pending ? ++checkpoint_ : 0;
    st.dwWaitHint = wait_hint;
    ::SetServiceStatus(status_handle_, &st);
    if (state == SERVICE_STOPPED) stopped_ = true;
  }

  // ---- control verbs ----

  Expected<SC_HANDLE> OpenManager() {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) return Fail(WindowsError("open service manager", ::GetLastError()));
    return scm;
  }

  Expected<SC_HANDLE> OpenInstalled(SC_HANDLE scm, DWORD access) {
    SC_HANDLE svc = ::OpenServiceW(scm, name_.c_str(), access);
    if (svc != nullptr) return svc;
    DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      return Fail(Error::NotFound("service " + definition_.name + " is not installed"));
    }
    return Fail(WindowsError("open service " + definition_.name, err));
  }

  // The stop must be complete before the start, since starting a service that still runs fails. A
  // service that was not running counts as stopped, so restart then simply starts it.
  Status RestartInstalled() override {
    auto s = StopInstalled();
    if (!s) return s;
    return StartInstalled();
  }

  Status Install() override {
    auto m = OpenManager();
    if (!m) return Fail(m.error());
    ScHandle scm(*m);
    auto exe = env_.ExecutablePath();
    if (!exe) return Fail(exe.error());
    std::wstring command = Widen(WindowsCommandLine(*exe, definition_.arguments));
    std::wstring display = Widen(definition_.display_name);
    // The service is set to start with the system, but installing does not start it now.
    ScHandle svc(::CreateServiceW(scm.get(), name_.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    if (!svc) {
      DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_EXISTS || err == ERROR_DUPLICATE_SERVICE_NAME) {
        return Fail(Error("service " + definition_.name + " already exists"));
      }
      return Fail(WindowsError("create service", err));
    }
    std::wstring description = Widen(definition_.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
      // The code is saved before DeleteService can overwrite it. Removing the new entry lets a
      // retry succeed instead of failing with "already exists".
      DWORD err = ::GetLastError();
      ::DeleteService(svc.get());
      return Fail(WindowsError("set service description", err));
    }
    return {};
  }

  Status Uninstall() override {
    auto m = OpenManager();
    if (!m) return Fail(m.error());
    ScHandle scm(*m);
    auto s = OpenInstalled(scm.get(), DELETE);
    if (!s) return Fail(s.error());
    ScHandle svc(*s);
    // This marks the service for deletion; a running one is not stopped, and its entry goes once
    // it has stopped and all handles to it are closed.
    if (!::DeleteService(svc.get())) return Fail(WindowsError("delete service", ::GetLastError()));
    return {};
  }

  Status StartInstalled() override {
    auto m = OpenManager();
    if (!m) return Fail(m.error());
    ScHandle scm(*m);
    auto s = OpenInstalled(scm.get(), SERVICE_START);
    if (!s) return Fail(s.error());
    ScHandle svc(*s);
    // Success means the start was accepted; the running state is not awaited.
    if (!::StartServiceW(svc.get(), 0, nullptr))
      return Fail(WindowsError("start service", ::GetLastError()));
    return {};
  }

  // Asks the service to stop and waits until it has.
  Status StopInstalled() override {
    auto m = OpenManager();
    if (!m) return Fail(m.error());
    ScHandle scm(*m);
    auto s = OpenInstalled(scm.get(), SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!s) return Fail(s.error());
    ScHandle svc(*s);
    SERVICE_STATUS st{};
    if (!::ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_SERVICE_NOT_ACTIVE) return Fail(WindowsError("stop service", err));
      return {};
    }
    // The command_timeout setting bounds this wait too. With the default of 60 s and a poll every
    // 300 ms, that is about 200 queries before the timeout error.
    const auto deadline = env_.Now() + settings_.command_timeout;
    while (st.dwCurrentState != SERVICE_STOPPED) {
      if (env_.Now() >= deadline)
        return Fail(Error::Timeout("timeout waiting for the service to stop"));
      env_.SleepFor(kStatePollInterval);
      if (!::QueryServiceStatus(svc.get(), &st))
        return Fail(WindowsError("query service", ::GetLastError()));
    }
    return {};
  }

  ServiceProgram& program_;
  std::wstring name_;
  Env& env_;
  const ServiceSettings settings_;

  HANDLE stop_event_ = nullptr;
  HANDLE done_event_ = nullptr;
  // Written by ServiceMain and read by Run after the dispatcher has returned.
  Status run_status_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  std::mutex status_mu_;
  DWORD checkpoint_ = 0;
  bool stopped_ = false;
};

}  // namespace

Expected<std::unique_ptr<ServiceHost>> NewServiceHost(ServiceProgram& program,
                                                      const ServiceDefinition& definition, Env& env,
                                                      const ServiceSettings& settings) {
  if (definition.name.empty()) return Fail(Error::Invalid("service name is empty"));
  return std::make_unique<WindowsServiceHost>(program, definition, env, settings);
}

}  // namespace nodewarden::platform

#endif  // _WIN32
