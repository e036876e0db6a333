#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alarm/alarm_monitor.hpp"
#include "alarm/check_fixture.hpp"
#include "common/wire.hpp"
#include "devserver/dev_server.hpp"
#include "host/host.hpp"

namespace nodewarden::alarm {

// A check that runs `body` at every cycle.
class FuncCheck final : public Check {
 public:
  explicit FuncCheck(std::function<void(CheckContext&)> body) : body_(std::move(body)) {}
  void Run(CheckContext& ctx) override { body_(ctx); }

 private:
  std::function<void(CheckContext&)> body_;
};

inline Checks ChecksOf(std::vector<std::function<void(CheckContext&)>> bodies) {
  Checks out;
  for (auto& body : bodies) out.push_back(std::make_unique<FuncCheck>(std::move(body)));
  return out;
}

// A monitor against an in-process server over loopback gRPC, on the fake
// clock with the production timings (fake sleeps cost nothing).
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().has_value());
    timings_.jitter = 0;  // exact times; the jitter has tests of its own
    server_.SetThresholds(Thresholds(80, 70, 90, 5000));
    env_.SetNow(std::chrono::system_clock::from_time_t(1714560000));  // 2024-05-01 10:40 UTC
    env_.SetHostName(std::string("testhost"));
    env_.SetOutput({"uname", "-r"}, "6.1.0-test-amd64\n");
  }

  AgentServiceClient Client(devserver::DevServer& server) {
    return wire::AgentService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  }
  // A monitor running `checks`; nullopt stands for an unknown platform. A
  // list gets one more check last, which RunCycles uses to stop the monitor.
  std::unique_ptr<AlarmMonitor> NewMonitor(std::optional<Checks> checks = Checks{},
                                           const std::string& platform = "test",
                                           host::Host* host = nullptr,
                                           StopSignal* cancel = nullptr) {
    if (checks) {
      checks->push_back(std::make_unique<FuncCheck>([this](CheckContext&) {
        if (stop_target_ != nullptr && ++cycles_ == stop_after_) stop_target_->Stop();
      }));
    }
    return AlarmMonitor::NewAlarmMonitor(Client(server_), "agent_testhost", platform,
                                         std::move(checks), env_, host != nullptr ? *host : *host_,
                                         timings_, cancel);
  }

  // Runs `loop` of `monitor` on this thread until the fake clock has moved
  // `limit` through the loop's own sleeps, then stops the monitor.
  void RunFor(AlarmMonitor& monitor, void (AlarmMonitor::*loop)(), std::chrono::seconds limit) {
    const auto runner = std::this_thread::get_id();
    std::chrono::nanoseconds elapsed{0};
    env_.SetSleepHook([&](std::chrono::nanoseconds d) {
      if (std::this_thread::get_id() != runner) return;
      elapsed += d;
      if (elapsed >= limit) monitor.Stop();
    });
    (monitor.*loop)();
    env_.SetSleepHook(nullptr);
  }
  // Runs the check loop of `monitor` (made with a check list) on this thread
  // for `cycles` cycles, stopping it at the end of the last one, whatever
  // the checks waited on the fake clock.
  void RunCycles(AlarmMonitor& monitor, int cycles) {
    cycles_ = 0;
    stop_after_ = cycles;
    stop_target_ = &monitor;
    monitor.monitorLoop();
    stop_target_ = nullptr;
  }
  void RunOneCycle(AlarmMonitor& monitor) { RunCycles(monitor, 1); }

  std::vector<wire::AlarmEvent> Sent() const { return server_.Alarms(); }
  // Lines that start with `prefix`.
  std::vector<std::string> LinesStarting(const std::string& prefix) const {
    return logs_.Starting(prefix);
  }
  // Lines whose text starts with one of `prefixes`, in log order.
  std::vector<std::string> LinesAmong(std::initializer_list<std::string> prefixes) const {
    std::vector<std::string> out;
    for (const auto& line : logs_.Lines()) {
      for (const auto& p : prefixes) {
        if (line.starts_with(p)) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  bool HasLine(const std::string& line) const {
    auto lines = logs_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Polls `pred` on the real clock (for work on other threads).
  static bool Eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  LogCapture logs_;
  devserver::DevServer server_;
  AlarmEnv env_;
  Timings timings_;
  // The backend whose programs the fake Env answers.
  std::unique_ptr<host::Host> host_ = host::NewWindowsHost(env_, timings_);

 private:
  AlarmMonitor* stop_target_ = nullptr;  // of RunCycles
  int cycles_ = 0;
  int stop_after_ = 0;
};

}  // namespace nodewarden::alarm
