#pragma once

#include <fnmatch.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fake_env.hpp"

namespace nodewarden::fuzz {

// A FakeEnv for inputs that name files: it reaches the file system only by
// relative paths that stay below the working directory. Absolute paths, paths
// that climb out with "..", and pattern matches outside are missing, so that
// no input can make a target read a device, a FIFO or the host's own server
// files. Files added with AddFile exist wherever they are put.
class ConfinedEnv : public testing::FakeEnv {
 public:
  void AddFile(const std::string& path, std::string content) { files_[path] = std::move(content); }

  // Whether `path` may reach the real file system.
  static bool Confined(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    return p.is_relative() && (p.empty() || *p.begin() != "..");
  }

  Expected<std::string> ReadFile(const std::string& path) override {
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    if (!Confined(path)) return Fail(Missing(path));
    return FakeEnv::ReadFile(path);
  }
  Expected<std::unique_ptr<platform::InputFile>> OpenOutsideFile(
      const std::string& path, const platform::OutsideFileOptions& options) override {
    if (auto it = files_.find(path); it != files_.end()) {
      return testing::MemoryInputFile(path, it->second, options);
    }
    if (!Confined(path)) return Fail(Missing(path));
    return FakeEnv::OpenOutsideFile(path, options);
  }
  Expected<platform::FileInfo> Stat(const std::string& path) override {
    if (auto it = files_.find(path); it != files_.end()) {
      platform::FileInfo info;
      info.is_regular = true;
      info.size = it->second.size();
      info.mode = 0600;
      return info;
    }
    if (!Confined(path)) return Fail(Missing(path));
    return FakeEnv::Stat(path);
  }
  Expected<std::vector<std::string>> ListDir(const std::string& dir) override {
    if (!Confined(dir)) return Fail(Missing(dir));
    return FakeEnv::ListDir(dir);
  }
  Expected<std::vector<std::string>> Glob(const std::string& pattern) override {
    std::vector<std::string> matches;
    for (const auto& [path, content] : files_) {
      if (::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0) matches.push_back(path);
    }
    if (Confined(pattern)) {
      auto real = FakeEnv::Glob(pattern);
      if (!real) return real;
      for (auto& m : *real) {
        if (Confined(m)) matches.push_back(std::move(m));
      }
    }
    return matches;
  }
  // Nothing an input names is ever written.
  Status WriteFile(const std::string& path, const std::string&, uint32_t) override {
    return ReadOnly(path);
  }
  Status MakeDirs(const std::string& path, uint32_t) override { return ReadOnly(path); }
  Status Rename(const std::string& from, const std::string&) override { return ReadOnly(from); }
  Status Remove(const std::string& path) override { return ReadOnly(path); }
  Status CreateFileIn(const std::string& dir, const std::string& name, const std::string&,
                      uint32_t) override {
    return ReadOnly(dir + "/" + name);
  }
  Status RemoveFileIn(const std::string& dir, const std::string& name, bool) override {
    return ReadOnly(dir + "/" + name);
  }

 private:
  static Error Missing(const std::string& path) {
    return Error::NotFound("stat " + path + ": no such file or directory");
  }
  static Status ReadOnly(const std::string& path) { return Fail(Error::Io("read-only: " + path)); }

  std::map<std::string, std::string> files_;
};

}  // namespace nodewarden::fuzz
