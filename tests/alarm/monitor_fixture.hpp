#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm_monitor.hpp"
#include "engine/postgres/log_capture.hpp"
#include "common/time_text.hpp"
#include "devserver/dev_server.hpp"
#include "host/host.hpp"
#include "host/windows/windows_commands.hpp"
#include "support/fake_env.hpp"
#include "support/pg_cluster.hpp"

namespace nodewarden::alarm {

using namespace std::chrono_literals;
using collector::postgres::LogCapture;

// The programs the Windows host backend runs for the host checks; the monitor
// tests answer them from the fake Env's program table.
namespace ps = host::windows::ps;
inline const std::string kCPUScriptProc{ps::kCPUScriptProc};
inline const std::string kCPUScriptOther{ps::kCPUScriptOther};
inline const std::string kMemoryScript{ps::kMemoryScript};

// The fake Env of the monitor tests: programs from the table, the fake clock,
// and two answers a FakeEnv leaves to the machine: the TCP dial of the
// PostgreSQL service probe and whether /proc/stat exists.
class AlarmEnv : public testing::FakeEnv {
 public:
  void SetDialResult(Status result) {
    std::lock_guard lock(mu_);
    dial_ = std::move(result);
  }
  void SetProcStat(bool exists) {
    std::lock_guard lock(mu_);
    proc_stat_ = exists;
  }
  Status DialTcp(const std::string&, const std::string&, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    return dial_;
  }
  Expected<platform::FileInfo> Stat(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      if (path == "/proc/stat") {
        if (proc_stat_) {
          platform::FileInfo info;
          info.is_regular = true;
          return info;
        }
        return Fail(Error::NotFound("stat /proc/stat: no such file or directory"));
      }
    }
    return FakeEnv::Stat(path);
  }

 private:
  std::mutex mu_;
  Status dial_ = Fail(Error::Connection("dial tcp 127.0.0.1:5432: connect: connection refused"));
  bool proc_stat_ = true;
};

// A program run that printed `output` and exited with `exit_code`.
inline platform::RunResult Printed(std::string output, int exit_code = 0) {
  platform::RunResult r;
  r.output = std::move(output);
  r.exit_code = exit_code;
  return r;
}

inline ::agent::ThresholdSettings Thresholds(double cpu, double memory, double disk, int64_t slow_ms,
                                             int32_t connections = 100, int32_t lag = 30,
                                             int64_t blocking_ms = 2000) {
  ::agent::ThresholdSettings t;
  t.set_cpu_threshold(cpu);
  t.set_memory_threshold(memory);
  t.set_disk_threshold(disk);
  t.set_slow_query_threshold_ms(slow_ms);
  t.set_connection_threshold(connections);
  t.set_replication_lag_threshold(lag);
  t.set_blocking_query_threshold_ms(blocking_ms);
  return t;
}

// A monitor against an in-process server over loopback gRPC, on the fake
// clock with the production timings (fake sleeps cost nothing).
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().has_value());
    server_.SetThresholds(Thresholds(80, 70, 90, 5000));
    cfg_.PostgreSQL.Host = "127.0.0.1";
    // Nothing listens there: a check that really connects finds no server.
    auto port = testing::FreeLoopbackPort();
    ASSERT_TRUE(port.has_value());
    cfg_.PostgreSQL.Port = std::to_string(*port);
    env_.SetNow(std::chrono::system_clock::from_time_t(1714560000));  // 2024-05-01 10:40 UTC
    env_.SetHostName(std::string("testhost"));
    env_.SetOutput({"uname", "-r"}, "6.1.0-test-amd64\n");
  }

  AgentServiceClient Client(devserver::DevServer& server) {
    return ::agent::AgentService::NewStub(
        grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  }
  std::unique_ptr<AlarmMonitor> NewMonitor(const std::string& platform = "postgres", host::Host* host = nullptr) {
    return AlarmMonitor::NewAlarmMonitor(Client(server_), "agent_testhost", cfg_, platform, env_,
                                         host != nullptr ? *host : *host_, timings_);
  }

  // A cache record of `key` with `status`, made `age` ago on the fake clock;
  // `timestamp` replaces the time text when given.
  AlarmEvent Record(const std::string& key, const std::string& status, std::chrono::seconds age,
                    std::optional<std::string> timestamp = std::nullopt) {
    AlarmEvent e;
    e.set_id("00000000-0000-4000-8000-000000000001");
    e.set_alarm_id(key);
    e.set_metric_name(key);
    e.set_status(status);
    e.set_timestamp(timestamp ? *timestamp : FormatRFC3339Local(env_.Now() - age));
    return e;
  }

  std::vector<::agent::AlarmEvent> Sent() const { return server_.Alarms(); }
  // Lines that start with `prefix`.
  std::vector<std::string> LinesStarting(const std::string& prefix) const { return logs_.Starting(prefix); }
  bool HasLine(const std::string& line) const {
    auto lines = logs_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The fake sleeps other than those of `except` (the one-shot tasks' own).
  std::vector<std::chrono::nanoseconds> SleepsExcept(Duration except) const {
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : env_.Sleeps()) {
      if (d != except) out.push_back(d);
    }
    return out;
  }

  // Polls `pred` on the real clock (for work on other threads).
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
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
  config::AgentConfig cfg_;
  Timings timings_;
  // The backend whose programs the fake Env answers.
  std::unique_ptr<host::Host> host_ = host::NewWindowsHost(env_, timings_);
};

}  // namespace nodewarden::alarm
