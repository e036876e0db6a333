#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/fake_env.hpp"

namespace nodewarden::engine::postgres {

// A FakeEnv that sees the file system below a scratch root as "/", so that
// the search of the usual system locations finds only what a test lays out
// there and never the host's own PostgreSQL. A running server is the default.
class RootedEnv : public testing::FakeEnv {
 public:
  explicit RootedEnv(std::string root) : root_(std::move(root)) {
    SetOutput({"pgrep", "postgres"}, "4711\n");
  }
  Expected<std::vector<std::string>> Glob(const std::string& pattern) override {
    globbed_.push_back(pattern);
    auto matches = FakeEnv::Glob(root_ + pattern);
    if (matches) {
      for (auto& m : *matches) m.erase(0, root_.size());
    }
    return matches;
  }
  Expected<platform::FileInfo> Stat(const std::string& path) override {
    return FakeEnv::Stat(root_ + path);
  }
  Expected<std::vector<std::string>> ListDir(const std::string& dir) override {
    return FakeEnv::ListDir(root_ + dir);
  }
  Expected<std::string> ReadFile(const std::string& path) override {
    return FakeEnv::ReadFile(root_ + path);
  }
  Expected<std::unique_ptr<platform::InputFile>> OpenOutsideFile(
      const std::string& path, const platform::OutsideFileOptions& options) override {
    return FakeEnv::OpenOutsideFile(root_ + path, options);
  }
  std::vector<std::string> globbed_;

 private:
  std::string root_;
};

}  // namespace nodewarden::engine::postgres
