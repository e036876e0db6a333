/*
 * Passes the virtual calls of Env on to one stored reference, so a subclass overrides just what it
 * wants to alter. The non-virtual helpers Output and ReadOutsideFile are inherited, not forwarded:
 * they run on the wrapper and so go through its Run and OpenOutsideFile, overridden or not. Calls
 * the target makes on itself do not come back through the wrapper.
 */
#pragma once

#include "platform/env.hpp"

namespace nodewarden::platform {

// An Env that forwards every call to another Env. Derive from it to change
// only some calls (a fake program table, one failing file operation...).
// `target` must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  Env& target() const { return target_; }

  // An override here also changes Output: a result with exit_code 3 comes out of it as the error
  // "exit status 3". The default for options is repeated because default arguments follow the
  // static type of the call, not the override.
  Expected<RunResult> Run(const std::vector<std::string>& argv,
                          const RunOptions& options = {}) override {
    return target_.Run(argv, options);
  }
  // The one forward the compiler would not miss: Env gives this method an empty body, so without
  // this line a stop would end nothing in the target.
  void EndPrograms() override { target_.EndPrograms(); }
  Expected<std::string> ReadFile(const std::string& path) override {
    return target_.ReadFile(path);
  }
  Status WriteFile(const std::string& path, const std::string& data, uint32_t mode) override {
    return target_.WriteFile(path, data, mode);
  }
  Expected<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Expected<std::vector<std::string>> ListDir(const std::string& dir) override {
    return target_.ListDir(dir);
  }
  Expected<std::vector<std::string>> Glob(const std::string& pattern) override {
    return target_.Glob(pattern);
  }
  Status MakeDirs(const std::string& path, uint32_t mode) override {
    return target_.MakeDirs(path, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Status Remove(const std::string& path) override { return target_.Remove(path); }
  // The caller owns the returned file, and its reads go straight to that object, so changing what
  // is read means returning another InputFile.
  Expected<std::unique_ptr<InputFile>> OpenOutsideFile(const std::string& path,
                                                       const OutsideFileOptions& options) override {
    return target_.OpenOutsideFile(path, options);
  }
  Status CreateFileIn(const std::string& dir, const std::string& name, const std::string& data,
                      uint32_t mode) override {
    return target_.CreateFileIn(dir, name, data, mode);
  }
  Status RemoveFileIn(const std::string& dir, const std::string& name, bool own_only) override {
    return target_.RemoveFileIn(dir, name, own_only);
  }
  Expected<std::string> HostName() override { return target_.HostName(); }
  Expected<std::string> ExecutablePath() override { return target_.ExecutablePath(); }
  Expected<std::vector<InterfaceAddress>> InterfaceAddresses() override {
    return target_.InterfaceAddresses();
  }
  std::string TempDir() override { return target_.TempDir(); }
  Expected<std::string> HomeDir() override { return target_.HomeDir(); }
  std::optional<std::string> GetEnv(const std::string& name) override {
    return target_.GetEnv(name);
  }
  ProcessMemory SelfMemory() override { return target_.SelfMemory(); }
  bool IsPrivileged() override { return target_.IsPrivileged(); }
  Expected<FileSystemSpace> FileSystemStats(const std::string& path) override {
    return target_.FileSystemStats(path);
  }
  Expected<KernelIdentity> Kernel() override { return target_.Kernel(); }
  Status DialTcp(const std::string& host, const std::string& port,
                 std::chrono::milliseconds timeout) override {
    return target_.DialTcp(host, port, timeout);
  }
  // Overridden without SleepFor, this leaves sleeps running on the target's clock.
  std::chrono::system_clock::time_point Now() override { return target_.Now(); }
  bool SleepFor(std::chrono::nanoseconds d, const StopSignal* stop = nullptr) override {
    return target_.SleepFor(d, stop);
  }

 private:
  // Bound once and never reseated, which also leaves the wrapper without copy assignment.
  Env& target_;
};

}  // namespace nodewarden::platform
