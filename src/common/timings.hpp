#pragma once

#include <chrono>

namespace nodewarden {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Every wait, period, deadline and retry delay of the agent. The defaults are
// the production values; tests pass scaled-down copies. Components take a
// const reference and read only the fields they own.
struct Timings {
  // Any external program that does not finish within this is killed.
  Duration program_timeout = 60s;
  // The PowerShell stand-in measures processor load over this interval.
  Duration powershell_standin_cpu_sample = 500ms;

  // ---- Failover jobs ----
  // Between the status polls of a PostgreSQL standby promotion.
  Duration postgres_promote_poll_interval = 5s;
  // Limit of `pg_ctl promote`, which itself waits up to 60 s for the server.
  Duration postgres_promote_program_timeout = 90s;
};

}  // namespace nodewarden
