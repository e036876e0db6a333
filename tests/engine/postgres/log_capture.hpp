#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"

namespace nodewarden::engine::postgres {

// Collects the agent's log lines (without time prefix and line feed) while it
// lives; the lines themselves go to /dev/null so a large analysis stays quiet.
class LogCapture {
 public:
  LogCapture() {
    auto& logger = log::Logger::Global();
    (void)logger.OpenFile("/dev/null");
    logger.SetHook([this](std::string_view line) {
      line.remove_prefix(std::min(line.size(), kPrefixLength));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    auto& logger = log::Logger::Global();
    logger.SetHook(nullptr);
    logger.UseStderr();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that start with `prefix`.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static constexpr size_t kPrefixLength = sizeof("2024/01/15 10:30:45 ") - 1;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace nodewarden::engine::postgres
