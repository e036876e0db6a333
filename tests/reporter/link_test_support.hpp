#pragma once

// Helpers for tests of the server link against a real gRPC peer: an Env with
// fixed host facts and real sleeps, a log capture, and scaled-down timings.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "common/timings.hpp"
#include "platform/env_wrapper.hpp"

namespace nodewarden::testing {

using namespace std::chrono_literals;

// Real clock and sleeps (the gRPC peer runs in real time), fixed host facts.
class LinkTestEnv : public platform::EnvWrapper {
 public:
  LinkTestEnv() : EnvWrapper(platform::RealEnv()) {}
  // The real Env's programs belong to the whole test process, and ending
  // them is final: a stopped agent here must not refuse every later test's
  // programs. The agent binary tests cover the ending of programs.
  void EndPrograms() override {}
  Expected<std::string> HostName() override { return std::string("testhost"); }
  Expected<std::vector<platform::InterfaceAddress>> InterfaceAddresses() override {
    return std::vector<platform::InterfaceAddress>{
        {"lo", {127, 0, 0, 1}, true},
        {"eth0", {10, 1, 2, 3}, false},
    };
  }
  platform::ProcessMemory SelfMemory() override {
    platform::ProcessMemory m;
    m.heap_bytes = 5 * 1048576 + 1000;
    m.rss_bytes = 12 * 1048576 + 5;
    return m;
  }
};

// Every log line written while it lives, without the date prefix and line
// feed, with the time it arrived.
class LogCapture {
 public:
  struct Line {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };

  LogCapture() {
    log::Logger::Global().SetHook([this](std::string_view line) {
      std::string text(line);
      if (text.size() >= 20) text.erase(0, 20);  // "YYYY/MM/DD HH:MM:SS "
      while (!text.empty() && text.back() == '\n') text.pop_back();
      {
        std::lock_guard lock(mu_);
        lines_.push_back({std::chrono::steady_clock::now(), std::move(text)});
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::Logger::Global().SetHook(nullptr); }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.text);
    return out;
  }
  // Lines equal to `text`.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.text == text;
    return n;
  }
  // Lines that start with `prefix`.
  int CountPrefix(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : Lines()) n += std::string_view(l.text).starts_with(prefix);
    return n;
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  bool HasPrefix(std::string_view prefix) const { return CountPrefix(prefix) > 0; }
  // Waits until `pred` holds over the lines.
  bool WaitFor(const std::function<bool(const LogCapture&)>& pred,
               std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(*this)) {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return pred(*this);
      }
    }
    return true;
  }
  bool WaitForLine(std::string_view text, int count = 1,
                   std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&](const LogCapture& c) { return c.Count(text) >= count; }, timeout);
  }
  bool WaitForPrefix(std::string_view prefix, int count = 1,
                     std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&](const LogCapture& c) { return c.CountPrefix(prefix) >= count; }, timeout);
  }
  // The arrival time of the n-th (from 1) line starting with `prefix`.
  std::optional<std::chrono::steady_clock::time_point> TimeOf(std::string_view prefix,
                                                              int n = 1) const {
    for (const auto& l : Lines()) {
      if (std::string_view(l.text).starts_with(prefix) && --n == 0) return l.at;
    }
    return std::nullopt;
  }
  // Everything captured, one line each, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += l.text + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Production waits divided down so that every path runs in milliseconds.
// Tests that measure a wait raise that one field.
inline Timings FastTimings() {
  Timings t;
  t.connect_setup_timeout = 3s;
  t.registration_send_timeout = 2s;
  t.registration_timeout_pause = 10ms;
  t.registration_connection_wait = 20ms;
  t.registration_retry_step = 10ms;
  t.reconnect_first_delay = 20ms;
  t.reregistration_wait = 20ms;
  t.report_interval = 60s;  // tests that need periodic reports lower it
  t.listener_pass_pause = 2ms;
  t.listener_reconnect_retry_wait = 50ms;
  t.throttle_wait = 30ms;
  t.throttle_retry_wait = 60ms;
  t.closing_transport_wait = 20ms;
  t.error_streak_wait = 50ms;
  t.error_streak_retry_wait = 100ms;
  t.receive_error_pause = 10ms;
  t.metrics_answer_pause = 5ms;
  t.listener_guard_wait = 20ms;
  t.listener_restart_wait = 10ms;
  t.jitter = 0;  // exact waits; tests of the jitter set their own
  return t;
}

}  // namespace nodewarden::testing
