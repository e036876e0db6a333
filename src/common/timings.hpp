#pragma once

#include <chrono>
#include <functional>

namespace nodewarden {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Every wait, period, deadline and retry delay of the agent. The defaults are
// the production values; tests pass scaled-down copies. Components take a
// const reference and read only the fields they own.
struct Timings {
  // Any external program that does not finish within this is killed.
  Duration program_timeout = 60s;
  // The PostgreSQL reachability probe gives up on the TCP connect after this.
  Duration postgres_dial_timeout = 2s;
  // Processor load on a POSIX host is measured over this interval (about
  // what `top -bn1` samples).
  Duration host_cpu_sample = 200ms;
  // MongoDB: finding and opening the server and its first ping, each
  // command on an open client, and the reachability probe's TCP connect.
  Duration mongo_connect_timeout = 10s;
  Duration mongo_command_timeout = 10s;
  Duration mongo_dial_timeout = 2s;

  // ---- Server link: connection, registration, reconnection ----
  // Opening the Connect stream gives up when the channel is not ready by then.
  Duration connect_setup_timeout = 15s;
  // A registration send still running after this counts as timed out.
  Duration registration_send_timeout = 5s;
  // Pause after a timed-out registration send, before the follow-up wait.
  Duration registration_timeout_pause = 1s;
  // Wait after a registration send that failed on a broken connection, and
  // after a failed reconnection inside a registration attempt.
  Duration registration_connection_wait = 2s;
  // Other registration failures wait this times the attempt number.
  Duration registration_retry_step = 1s;
  // First wait between reconnection attempts; each later one is 1.5 times longer.
  Duration reconnect_first_delay = 2s;
  // Wait before the second re-registration after a reconnection.
  Duration reregistration_wait = 2s;
  // A stream write that the server has not taken by then cancels the
  // stream: the keep-alive time plus its timeout, the longest a dead peer
  // would hold the link anyway.
  Duration stream_write_timeout = 70s;
  // Keep-alive of the link's channel while a call is open: a ping after this
  // long without activity; the connection is dead when the ping is not
  // answered within the timeout.
  Duration link_keepalive_time = 60s;
  Duration link_keepalive_timeout = 10s;
  // After a server restart every agent of a fleet would come back on the
  // same schedule. So each wait after a broken stream is spread at random by
  // up to this share of it (0.2: +-20 %), and the periodic timers (node
  // reports, alarm checks, threshold refresh, version report) take their
  // first tick at a random point of their first period. 0 keeps every wait
  // and tick exact.
  double jitter = 0.2;
  // The jitter's random source: uniform draws from [0, 1), called from any
  // thread. Empty: the system's (RandomUnit).
  std::function<double()> jitter_source;

  // ---- Server link: node reports ----
  Duration report_interval = 30s;

  // ---- Server link: command listener ----
  Duration listener_pass_pause = 200ms;
  // After a failed reconnection (no stream, end of stream, closing transport).
  Duration listener_reconnect_retry_wait = 5s;
  // Server throttling: before reconnecting, and after a failed reconnection.
  Duration throttle_wait = 10s;
  Duration throttle_retry_wait = 30s;
  // Closing transport: before reconnecting.
  Duration closing_transport_wait = 2s;
  // Three receive errors in a row: before the extra reconnection, and after
  // it failed.
  Duration error_streak_wait = 5s;
  Duration error_streak_retry_wait = 10s;
  // End of every pass that saw a receive error (except throttling).
  Duration receive_error_pause = 1s;
  Duration metrics_answer_pause = 500ms;
  // A listener that failed unexpectedly: before reconnecting, and before the
  // fresh listener starts.
  Duration listener_guard_wait = 3s;
  Duration listener_restart_wait = 1s;

  // ---- Alarm monitor ----
  Duration alarm_check_interval = 30s;
  Duration alarm_threshold_refresh = 300s;
  Duration alarm_version_interval = 3600s;
  // Deadlines of GetThresholdSettings, ReportAlarm and ReportVersion.
  Duration alarm_threshold_deadline = 10s;
  Duration alarm_report_deadline = 30s;
  Duration alarm_version_deadline = 10s;
  // Threshold fetch and version report retries wait this times the attempt.
  Duration alarm_threshold_retry_step = 2s;
  Duration alarm_version_retry_step = 2s;
  // ReportAlarm retries: this doubled per attempt after a connection error,
  // the flat wait after any other.
  Duration alarm_report_retry_base = 2s;
  Duration alarm_report_retry_wait = 2s;
  // The log note that follows a client refresh request of ReportAlarm.
  Duration alarm_refresh_note_delay = 100ms;
  // Threshold fetch after UpdateClient.
  Duration alarm_update_client_delay = 500ms;

  // ---- SQL Server ----
  // Login limit of every connection to the watched instance.
  Duration mssql_connect_timeout = 10s;
  // The ping that follows each login.
  Duration mssql_ping_deadline = 5s;
  // The reachability probe of a down instance gives up on the TCP connect.
  Duration mssql_dial_timeout = 2s;
  // Any probe statement still unanswered after this is abandoned, so a
  // stalled server cannot hold the node report or the alarm checks.
  Duration mssql_probe_query_timeout = 30s;
  // The same bound for server-sent SQL, which may legitimately run longer.
  Duration mssql_command_query_timeout = 300s;

  // ---- Failover jobs ----
  // Between the status polls of a PostgreSQL standby promotion.
  Duration postgres_promote_poll_interval = 5s;
  // Limit of `pg_ctl promote`, which itself waits up to 60 s for the server.
  Duration postgres_promote_program_timeout = 90s;
  // After a MongoDB step-down, before the replica set status is read.
  Duration mongo_stepdown_settle = 10s;
};

}  // namespace nodewarden
