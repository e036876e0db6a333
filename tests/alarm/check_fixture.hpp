#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alarm/check.hpp"
#include "common/time_text.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "engine/postgres/log_capture.hpp"
#include "host/host.hpp"
#include "host/windows/windows_commands.hpp"
#include "support/fake_env.hpp"

namespace nodewarden::alarm {

using namespace std::chrono_literals;
using engine::postgres::LogCapture;

// The programs the Windows host backend runs for the host checks; the tests
// answer them from the fake Env's program table.
namespace ps = host::windows::ps;
inline const std::string kCPUScriptProc{ps::kCPUScriptProc};
inline const std::string kCPUScriptOther{ps::kCPUScriptOther};
inline const std::string kMemoryScript{ps::kMemoryScript};

// The fake Env of the alarm tests: programs from the table, the fake clock,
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

inline wire::ThresholdSettings Thresholds(double cpu, double memory, double disk, int64_t slow_ms,
                                          int32_t connections = 100, int32_t lag = 30,
                                          int64_t blocking_ms = 2000) {
  wire::ThresholdSettings t;
  t.set_cpu_threshold(cpu);
  t.set_memory_threshold(memory);
  t.set_disk_threshold(disk);
  t.set_slow_query_threshold_ms(slow_ms);
  t.set_connection_threshold(connections);
  t.set_replication_lag_threshold(lag);
  t.set_blocking_query_threshold_ms(blocking_ms);
  return t;
}

// Checks run on a CheckContext of their own: thresholds set by the test,
// events delivered to a list (or refused), the fake clock.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.SetNow(std::chrono::system_clock::from_time_t(1714560000));  // 2024-05-01 10:40 UTC
    NewContext();
  }

  // A fresh context: an empty cache, nothing sent, the stop signal open.
  CheckContext& NewContext() {
    ctx_.reset();
    stop_ = std::make_unique<StopSignal>();
    ctx_ = std::make_unique<CheckContext>(
        "agent_testhost", env_, *stop_, [this] { return thresholds_; },
        [this](const AlarmEvent& event) -> Status {
          if (refuse_sends_ > 0) {
            --refuse_sends_;
            return Fail(kRefused);
          }
          sent_.push_back(event);
          return {};
        });
    sent_.clear();
    return *ctx_;
  }
  void SetThresholds(std::optional<wire::ThresholdSettings> t) {
    thresholds_ = t ? std::make_shared<const wire::ThresholdSettings>(*t) : nullptr;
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

  const std::vector<AlarmEvent>& Sent() const { return sent_; }
  std::vector<std::string> LinesStarting(const std::string& prefix) const {
    return logs_.Starting(prefix);
  }
  bool HasLine(const std::string& line) const {
    auto lines = logs_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // What a refused send answers.
  inline static const Error kRefused = Error::Connection("alarm report refused");

  LogCapture logs_;
  AlarmEnv env_;
  Timings timings_;
  std::shared_ptr<const wire::ThresholdSettings> thresholds_ =
      std::make_shared<const wire::ThresholdSettings>(Thresholds(80, 70, 90, 5000));
  int refuse_sends_ = 0;  // the next sends that fail
  std::vector<AlarmEvent> sent_;
  std::unique_ptr<StopSignal> stop_;
  std::unique_ptr<CheckContext> ctx_;
};

}  // namespace nodewarden::alarm
