/*
 * Answers program runs, clock reads and host facts from values a test has set, and passes what has
 * no override on to the wrapped Env. Setters, readers and the calls of the code under test meet in
 * fields guarded by one mutex, so answers may change while other threads run. A call copies what
 * it needs under the lock, releases it, and only then enters a handler, the sleep hook or the base
 * Env. Overrides are looked up on each call, so a change shows from the next call on.
 */
#include "support/fake_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace nodewarden::testing {

using platform::RunOptions;
using platform::RunResult;

Error ProgramNotFound(const std::string& name) {
  return Error::NotFound(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

namespace {

class MemoryFile final : public platform::InputFile {
 public:
  // The base class is built before content_, so content.size() is still read from the full string
  // that the next initialiser moves away.
  MemoryFile(const std::string& path, std::string content, const StopSignal* stop)
      : InputFile(path, content.size(), stop), content_(std::move(content)) {}

 protected:
  // Reads are cut at the end of the content: with 10 bytes, n = 8 and offset 6 give 4, and offset
  // 10 gives 0. The offset test comes first because the unsigned subtraction below it would wrap.
  Expected<size_t> ReadSome(char* buf, size_t n, uint64_t offset) override {
    if (offset >= content_.size()) return 0;
    const size_t got = std::min<uint64_t>(n, content_.size() - offset);
    std::copy_n(content_.data() + offset, got, buf);
    return got;
  }

 private:
  std::string content_;
};

}  // namespace

Expected<std::unique_ptr<platform::InputFile>> MemoryInputFile(
    const std::string& path, std::string content, const platform::OutsideFileOptions& options) {
  // The cap is checked on the whole content before the move below empties it; a refusal passes on
  // the platform's own error.
  if (auto st = platform::CheckOutsideFileSize(path, content.size(), options); !st) {
    return Fail(st.error());
  }
  return std::make_unique<MemoryFile>(path, std::move(content), options.stop);
}

FakeEnv::FakeEnv(platform::Env& base)
    : EnvWrapper(base),
      // A fixed start so that tests see the same times on every run.
      now_(std::chrono::sys_days(std::chrono::year(2024) / 1 / 15) + std::chrono::hours(10)) {}

// The key is the whole list, so {"ls"} and {"ls", "-l"} are separate entries; setting the same
// list again replaces its answer.
void FakeEnv::SetProgram(std::vector<std::string> argv, Expected<RunResult> answer) {
  std::lock_guard lock(mu_);
  programs_.insert_or_assign(std::move(argv), std::move(answer));
}

void FakeEnv::SetOutput(std::vector<std::string> argv, std::string output, int exit_code) {
  RunResult result;
  result.output = std::move(output);
  result.exit_code = exit_code;
  // SetProgram takes mu_ itself, so this method must not hold it: std::mutex cannot be locked
  // twice by one thread.
  SetProgram(std::move(argv), std::move(result));
}

void FakeEnv::SetHandler(std::vector<std::string> prefix, Handler handler) {
  std::lock_guard lock(mu_);
  // An equal prefix is overwritten in place, which keeps one handler per prefix and spares Run a
  // tie between equal lengths.
  for (auto& [p, h] : handlers_) {
    if (p == prefix) {
      h = std::move(handler);
      return;
    }
  }
  handlers_.emplace_back(std::move(prefix), std::move(handler));
}

void FakeEnv::SetDefaultHandler(Handler handler) {
  std::lock_guard lock(mu_);
  default_handler_ = std::move(handler);
}

std::vector<RunCall> FakeEnv::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeEnv::ArgvsOf(const std::string& program) const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_) {
    // A run with an empty argument list is recorded too, so argv[0] needs the check.
    if (!c.argv.empty() && c.argv[0] == program) out.push_back(c.argv);
  }
  return out;
}

void FakeEnv::ClearCalls() {
  std::lock_guard lock(mu_);
  // Only the record goes; programs, handlers and recorded sleeps stay.
  calls_.clear();
}

Expected<RunResult> FakeEnv::Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a run that ends in "not found" shows up in Calls as well.
    calls_.push_back({argv, options});
    if (auto it = programs_.find(argv); it != programs_.end()) return it->second;
    size_t best = 0;
    for (const auto& [prefix, h] : handlers_) {
      // The size test must come first: it keeps std::equal from reading past the end of a shorter
      // argv.
      bool matches =
          prefix.size() <= argv.size() && std::equal(prefix.begin(), prefix.end(), argv.begin());
      // With handlers for {"a"} and {"a", "b"}, argv {"a", "b", "c"} raises best from 1 to 2 and
      // takes the second. The !handler test lets an empty prefix match, since its size 0 is not
      // above best = 0.
      if (matches && (!handler || prefix.size() > best)) {
        handler = h;
        best = prefix.size();
      }
    }
    if (!handler) handler = default_handler_;
  }
  // Runs on the copy taken above, after the lock is gone, so the handler may itself call Run or a
  // setter.
  if (handler) return handler(argv, options);
  return Fail(ProgramNotFound(argv.empty() ? std::string() : argv[0]));
}

void FakeEnv::SetNow(Clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeEnv::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // The clock's tick may be coarser than a nanosecond; the cast then drops the remainder.
  now_ += std::chrono::duration_cast<Clock::duration>(d);
}

std::vector<std::chrono::nanoseconds> FakeEnv::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeEnv::SetSleepHook(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mu_);
  sleep_hook_ = std::move(hook);
}

FakeEnv::Clock::time_point FakeEnv::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeEnv::SleepFor(std::chrono::nanoseconds d, const StopSignal* stop) {
  // A signal that is already closed leaves the clock, the record and the hook untouched.
  if (stop != nullptr && stop->IsClosed()) return false;
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Clock::duration>(d);
    // The full duration is recorded even when the hook then closes the signal and the call returns
    // false.
    sleeps_.push_back(d);
    hook = sleep_hook_;
  }
  if (hook) hook(d);
  // Loops that sleep on the fake clock would otherwise starve the test thread.
  std::this_thread::yield();
  return stop == nullptr || !stop->IsClosed();
}

void FakeEnv::SetHostName(Expected<std::string> name) {
  std::lock_guard lock(mu_);
  host_name_ = std::move(name);
}

void FakeEnv::SetExecutablePath(Expected<std::string> path) {
  std::lock_guard lock(mu_);
  executable_path_ = std::move(path);
}

void FakeEnv::SetInterfaceAddresses(Expected<std::vector<platform::InterfaceAddress>> addresses) {
  std::lock_guard lock(mu_);
  interface_addresses_ = std::move(addresses);
}

void FakeEnv::SetTempDir(std::string dir) {
  std::lock_guard lock(mu_);
  temp_dir_ = std::move(dir);
}

void FakeEnv::SetHomeDir(Expected<std::string> dir) {
  std::lock_guard lock(mu_);
  home_dir_ = std::move(dir);
}

void FakeEnv::SetPrivileged(bool privileged) {
  std::lock_guard lock(mu_);
  privileged_ = privileged;
}

void FakeEnv::SetEnvVar(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  // A stored nullopt is still an entry, so GetEnv finds it and does not ask the base Env.
  env_vars_.insert_or_assign(name, std::move(value));
}

void FakeEnv::SetFileContent(const std::string& path, Expected<std::string> content) {
  std::lock_guard lock(mu_);
  files_.insert_or_assign(path, std::move(content));
}

Expected<std::string> FakeEnv::ReadFile(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path); it != files_.end()) return it->second;
  }
  return EnvWrapper::ReadFile(path);
}

Expected<std::unique_ptr<platform::InputFile>> FakeEnv::OpenOutsideFile(
    const std::string& path, const platform::OutsideFileOptions& options) {
  // The outer optional says whether the path is overridden, the inner Expected whether that
  // override is content or an error.
  std::optional<Expected<std::string>> content;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path); it != files_.end()) content = it->second;
  }
  if (!content) return EnvWrapper::OpenOutsideFile(path, options);
  if (!*content) return Fail(content->error());
  // Moves from the local copy, so files_ keeps its entry and a second open reads the same content
  // from the start.
  return MemoryInputFile(path, std::move(**content), options);
}

void FakeEnv::SetFileSystemStats(const std::string& path,
                                 Expected<platform::FileSystemSpace> space) {
  std::lock_guard lock(mu_);
  file_systems_.insert_or_assign(path, std::move(space));
}

Expected<platform::FileSystemSpace> FakeEnv::FileSystemStats(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // The path is compared as text: "/data" and "/data/" are different keys.
    if (auto it = file_systems_.find(path); it != file_systems_.end()) return it->second;
  }
  return EnvWrapper::FileSystemStats(path);
}

void FakeEnv::SetKernel(Expected<platform::KernelIdentity> kernel) {
  std::lock_guard lock(mu_);
  kernel_ = std::move(kernel);
}

Expected<platform::KernelIdentity> FakeEnv::Kernel() {
  // The field goes in by reference and is read inside Overridden, under its lock. The qualified
  // EnvWrapper call bypasses this override; an unqualified one would call itself without end. The
  // same holds for the getters below.
  return Overridden(kernel_, [this] { return EnvWrapper::Kernel(); });
}

Expected<std::string> FakeEnv::HostName() {
  return Overridden(host_name_, [this] { return EnvWrapper::HostName(); });
}

Expected<std::string> FakeEnv::ExecutablePath() {
  return Overridden(executable_path_, [this] { return EnvWrapper::ExecutablePath(); });
}

Expected<std::vector<platform::InterfaceAddress>> FakeEnv::InterfaceAddresses() {
  return Overridden(interface_addresses_, [this] { return EnvWrapper::InterfaceAddresses(); });
}

std::string FakeEnv::TempDir() {
  return Overridden(temp_dir_, [this] { return EnvWrapper::TempDir(); });
}

Expected<std::string> FakeEnv::HomeDir() {
  return Overridden(home_dir_, [this] { return EnvWrapper::HomeDir(); });
}

bool FakeEnv::IsPrivileged() {
  // Overridden tests whether a value is set, not the value, so SetPrivileged(false) also hides the
  // base answer.
  return Overridden(privileged_, [this] { return EnvWrapper::IsPrivileged(); });
}

std::optional<std::string> FakeEnv::GetEnv(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = env_vars_.find(name); it != env_vars_.end()) return it->second;
  }
  return EnvWrapper::GetEnv(name);
}

}  // namespace nodewarden::testing
