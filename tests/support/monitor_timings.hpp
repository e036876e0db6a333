#pragma once

#include <chrono>

#include "common/timings.hpp"

namespace nodewarden::testing {

// The monitor's own waits scaled for a test on the real clock: a cycle every
// `interval`, short call deadlines and retry steps, no threshold refresh
// unless the test sets one.
inline Timings MonitorTimings(std::chrono::milliseconds interval) {
  using namespace std::chrono_literals;
  Timings t;
  t.alarm_check_interval = interval;
  t.alarm_threshold_refresh = 1h;
  t.alarm_threshold_deadline = 5s;
  t.alarm_report_deadline = 5s;
  t.alarm_version_deadline = 5s;
  t.alarm_threshold_retry_step = 20ms;
  t.alarm_version_retry_step = 20ms;
  t.alarm_report_retry_base = 20ms;
  t.alarm_report_retry_wait = 20ms;
  t.alarm_refresh_note_delay = 5ms;
  t.alarm_update_client_delay = 50ms;
  t.jitter = 0;
  return t;
}

}  // namespace nodewarden::testing
