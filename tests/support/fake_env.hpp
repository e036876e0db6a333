#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/env_wrapper.hpp"

namespace nodewarden::testing {

// One program run seen by a FakeEnv.
struct RunCall {
  std::vector<std::string> argv;
  platform::RunOptions options;
};

// The answer a real Env gives for a program missing from PATH.
Error ProgramNotFound(const std::string& name);

// An open outside file that reads `content` from memory, after the size cap
// of `options` (refused as a real Env would) and with its stop signal.
Expected<std::unique_ptr<platform::InputFile>> MemoryInputFile(
    const std::string& path, std::string content, const platform::OutsideFileOptions& options);

// An Env for tests. Programs are answered from a table instead of being run;
// the clock is fake and moves only through SleepFor and Advance; everything
// else (files, host facts, TCP dial) reaches the base Env unless a Set* call
// replaced the answer. Every method is thread-safe. Handlers and the sleep
// hook run without the internal lock held, so they may call back into the
// FakeEnv.
class FakeEnv : public platform::EnvWrapper {
 public:
  using Handler = std::function<Expected<platform::RunResult>(const std::vector<std::string>& argv,
                                                              const platform::RunOptions& options)>;
  using Clock = std::chrono::system_clock;

  // `base` must outlive the FakeEnv.
  explicit FakeEnv(platform::Env& base = platform::RealEnv());

  // ---- programs ----
  // Lookup order: the exact argument list, then the handler with the longest
  // matching prefix, then the default handler, else "program not found".
  void SetProgram(std::vector<std::string> argv, Expected<platform::RunResult> answer);
  // Shorthand: the program prints `output` and exits with `exit_code`.
  void SetOutput(std::vector<std::string> argv, std::string output, int exit_code = 0);
  void SetHandler(std::vector<std::string> prefix, Handler handler);
  void SetDefaultHandler(Handler handler);

  // Every Run so far, in call order.
  std::vector<RunCall> Calls() const;
  // The argument lists of the runs whose argv[0] is `program`.
  std::vector<std::vector<std::string>> ArgvsOf(const std::string& program) const;
  void ClearCalls();

  // ---- clock ----
  void SetNow(Clock::time_point t);
  void Advance(std::chrono::nanoseconds d);
  // Durations passed to SleepFor, in call order (stopped sleeps excluded).
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  // Called after each SleepFor has moved the clock; it may close the stop
  // signal, which then makes that SleepFor return false.
  void SetSleepHook(std::function<void(std::chrono::nanoseconds)> hook);

  // ---- overridden facts ----
  void SetHostName(Expected<std::string> name);
  void SetExecutablePath(Expected<std::string> path);
  void SetInterfaceAddresses(Expected<std::vector<platform::InterfaceAddress>> addresses);
  void SetTempDir(std::string dir);
  void SetHomeDir(Expected<std::string> dir);
  void SetPrivileged(bool privileged);
  // nullopt makes the variable unset, whatever the process has.
  void SetEnvVar(const std::string& name, std::optional<std::string> value);
  // ReadFile and OpenOutsideFile of exactly `path` answer `content` (an
  // error fails both); other file calls on that path still reach the base
  // Env.
  void SetFileContent(const std::string& path, Expected<std::string> content);
  // FileSystemStats of exactly `path` answers `space`.
  void SetFileSystemStats(const std::string& path, Expected<platform::FileSystemSpace> space);
  void SetKernel(Expected<platform::KernelIdentity> kernel);

  // ---- Env ----
  Expected<platform::RunResult> Run(const std::vector<std::string>& argv,
                                    const platform::RunOptions& options = {}) override;
  Expected<std::string> ReadFile(const std::string& path) override;
  Expected<std::unique_ptr<platform::InputFile>> OpenOutsideFile(
      const std::string& path, const platform::OutsideFileOptions& options) override;
  Expected<std::string> HostName() override;
  Expected<std::string> ExecutablePath() override;
  Expected<std::vector<platform::InterfaceAddress>> InterfaceAddresses() override;
  std::string TempDir() override;
  Expected<std::string> HomeDir() override;
  std::optional<std::string> GetEnv(const std::string& name) override;
  bool IsPrivileged() override;
  Expected<platform::FileSystemSpace> FileSystemStats(const std::string& path) override;
  Expected<platform::KernelIdentity> Kernel() override;
  Clock::time_point Now() override;
  bool SleepFor(std::chrono::nanoseconds d, const StopSignal* stop = nullptr) override;

 private:
  // Returns the override of `field` if one is set, else `fallback()`.
  template <typename T, typename F>
  T Overridden(const std::optional<T>& field, F fallback) {
    {
      std::lock_guard lock(mu_);
      if (field) return *field;
    }
    return fallback();
  }

  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Expected<platform::RunResult>> programs_;
  std::vector<std::pair<std::vector<std::string>, Handler>> handlers_;
  Handler default_handler_;
  std::vector<RunCall> calls_;

  Clock::time_point now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> sleep_hook_;

  std::optional<Expected<std::string>> host_name_;
  std::optional<Expected<std::string>> executable_path_;
  std::optional<Expected<std::vector<platform::InterfaceAddress>>> interface_addresses_;
  std::optional<std::string> temp_dir_;
  std::optional<Expected<std::string>> home_dir_;
  std::optional<bool> privileged_;
  std::map<std::string, std::optional<std::string>> env_vars_;
  std::map<std::string, Expected<std::string>> files_;
  std::map<std::string, Expected<platform::FileSystemSpace>> file_systems_;
  std::optional<Expected<platform::KernelIdentity>> kernel_;
};

}  // namespace nodewarden::testing
