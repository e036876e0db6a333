/*
 * Decides when a PostgreSQL node raises or resolves alarms for its service state and for slow
 * statements. Both checks gather the present state, compare it with the record of the last event
 * held by the CheckContext, and send through SendAndRecord only when that record allows it.
 * SlowQueryCheck runs in two halves: it reads the active statements over its own connection,
 * closes it, and then passes them to ReportSlowQueries, which summarises and sends.
 */
#include "engine/postgres/alarm_checks.hpp"

#include <fmt/format.h>

#include <utility>

#include "alarm/host_checks.hpp"
#include "common/logger.hpp"
#include "common/time_text.hpp"
#include "engine/postgres/probe.hpp"

namespace nodewarden::engine::postgres {

using alarm::CheckContext;
using alarm::kCritical;
using alarm::kInfo;
using alarm::kRepeatWindow;
using alarm::kResolved;
using alarm::kTriggered;
using alarm::kWarning;

alarm::Checks PostgresAlarmChecks(const config::AgentConfig& cfg, platform::Env& env,
                                  std::shared_ptr<host::Host> host, Timings timings) {
  alarm::Checks checks;
  checks.push_back(std::make_unique<ServiceStatusCheck>(cfg, env, timings));
  checks.push_back(std::make_unique<SlowQueryCheck>(cfg));
  checks.push_back(std::make_unique<alarm::CpuCheck>(host));
  checks.push_back(std::make_unique<alarm::MemoryCheck>(host));
  // The last use of `host` may move it; the two checks before it need their own copies of the
  // pointer, so a new host check must go above this line.
  checks.push_back(std::make_unique<alarm::DiskCheck>(std::move(host)));
  return checks;
}

// The threshold is an integer, so it can be placed into the text without quoting: 5000 gives
// interval '5000 milliseconds'. The column order is a contract with ReadActiveStatement, which
// reads by position, and COALESCE spares it a NULL in the database and query columns.
std::string SlowQuerySQL(int64_t threshold_ms) {
  // The comments end at the line feeds, so the lines must stay apart.
  return fmt::format(
      "\n\t\tSELECT pid, usename, "
      "\n\t\t\tCOALESCE(datname, '') as datname, "
      "\n\t\t\tCOALESCE(query, '') as query, "
      "\n\t\t\tEXTRACT(EPOCH FROM pg_catalog.now() - query_start) * 1000 as duration_ms"
      "\n\t\tFROM pg_catalog.pg_stat_activity"
      "\n\t\tWHERE state = 'active'"
      "\n\t\tAND query NOT ILIKE '%pg_stat_activity%'"
      "\n\t\tAND query NOT ILIKE '%START_REPLICATION%'"
      "\n\t\tAND query NOT ILIKE '%START_REPLICATION SLOT%'"
      "\n\t\tAND query NOT ILIKE '%autovacuum: %'   -- Autovacuum sorgularını hariç tut"
      "\n\t\tAND query NOT ILIKE '%VACUUM %'        -- Manual VACUUM sorgularını da hariç tut"
      "\n\t\tAND query NOT ILIKE '%EXPLAIN%'        -- EXPLAIN sorgularını hariç tut"
      "\n\t\tAND query_start < pg_catalog.now() - interval '{} milliseconds'\n\t",
      threshold_ms);
}

Expected<ActiveStatement> ReadActiveStatement(const db::Row& row) {
  ActiveStatement s;
  auto pid = row.Int(0);
  if (!pid) return Fail(pid.error());
  s.pid = *pid;
  // The user name is the one column that may be NULL; it then stays unset and is printed as
  // "unknown". Failures in the other columns reject the row.
  if (row.values.size() > 1 && !row.values[1].is_null()) {
    auto user = row.Text(1);
    if (!user) return Fail(user.error());
    s.user = *user;
  }
  auto database = row.Text(2);
  if (!database) return Fail(database.error());
  s.database = *database;
  auto query = row.Text(3);
  if (!query) return Fail(query.error());
  s.query = *query;
  auto duration = row.Double(4);
  if (!duration) return Fail(duration.error());
  s.duration_ms = *duration;
  return s;
}

SlowQuerySummary SummarizeSlowQueries(const std::vector<ActiveStatement>& statements) {
  SlowQuerySummary out;
  for (const ActiveStatement& s : statements) {
    // Strictly greater, so a tie keeps the earlier database: durations of 1200, 3400 and 3400 ms
    // name the database of the second statement.
    if (s.duration_ms > out.max_duration_ms) {
      out.max_duration_ms = s.duration_ms;
      out.max_database = s.database;
    }
    out.lines.push_back(fmt::format("PID={}, User={}, DB={}, Duration={:.2f}ms, Query={}", s.pid,
                                    s.user.value_or("unknown"), s.database, s.duration_ms,
                                    s.query));
  }
  return out;
}

// Sends on changes of state only. Failure triggers unless the record is already triggered, and
// running resolves only a triggered record, so a healthy server without a record causes no event.
// A state that is neither of the two sends nothing.
void ServiceStatusCheck::Run(CheckContext& ctx) {
  const std::string state = GetPGServiceStatus(env_, cfg_, timings_);
  const bool failing = state == kFail;
  const bool running = state == kRunning;
  auto record = ctx.LookupAlarm(kPostgresServiceAlarm);
  if (record) {
    // The echo guard: an event of the same state sent moments ago.
    auto age = ctx.RecordAge(*record);
    // Only a repeat of the recorded state stops here. A recovery five seconds after a trigger
    // still goes on to be sent, and a record of unknown age does not count as recent.
    if (age && *age < kServiceEchoWindow &&
        ((failing && record->status() == kTriggered) ||
         (running && record->status() == kResolved))) {
      log::Logf("PostgreSQL servis durumu son {} önce raporlandı, tekrar gönderilmeyecek.",
                DurationText(*age));
      return;
    }
  }
  if (failing) {
    // An outage that outlasts the echo window still gives one event, however many runs it spans.
    if (record && record->status() == kTriggered) {
      log::Logf("PostgreSQL servis durumu hala FAIL! Alarm zaten gönderildi ({})", record->id());
      return;
    }
    ctx.SendAndRecord(ctx.NewEvent(kPostgresServiceAlarm, kTriggered, state,
                                   "PostgreSQL service is having issues (FAIL!)", kCritical),
                      "PostgreSQL servis FAIL! alarmı gönderildi (ID: {})",
                      "PostgreSQL servis alarmı gönderilemedi: {}");
  } else if (running && record && record->status() == kTriggered) {
    ctx.SendAndRecord(ctx.NewEvent(kPostgresServiceAlarm, kResolved, state,
                                   "PostgreSQL service is running again (RUNNING)", kInfo),
                      "PostgreSQL servis çözüldü mesajı gönderildi (ID: {})",
                      "PostgreSQL servis çözüldü mesajı gönderilemedi: {}");
  }
}

void SlowQueryCheck::Run(CheckContext& ctx) {
  auto th = ctx.thresholds();
  // A threshold of 0 means the check is off; without this test the query would match practically
  // every active statement.
  if (!th || th->slow_query_threshold_ms() == 0) {
    log::Log("Slow query threshold değeri ayarlanmamış");
    return;
  }
  const int64_t threshold = th->slow_query_threshold_ms();
  std::vector<ActiveStatement> statements;
  {
    // Declared before the interrupt scope and the rows, so the connection is destroyed after both
    // of them.
    auto db = OpenDB(cfg_);
    if (!db) {
      log::Logf("Veritabanı bağlantısı açılamadı: {}", db.error());
      return;
    }
    // A stalled server would otherwise hold the monitor's Stop.
    alarm::InterruptScope interruptible(ctx, [handle = db->interrupter()] { handle.Interrupt(); });
    // Without an active scope nothing could interrupt the query, so it is not started.
    if (!interruptible.active()) return;
    auto rows = db->Query(SlowQuerySQL(threshold));
    if (!rows) {
      log::Logf("Uzun süren sorgular alınamadı: {}", rows.error());
      return;
    }
    while (rows->Next()) {
      // An unreadable row is logged and skipped, and the remaining rows still count towards the
      // alarm.
      auto statement = ReadActiveStatement(db::Row{rows->columns(), rows->values()});
      if (!statement) {
        log::Logf("Sorgu bilgileri okunamadı: {}", statement.error());
        continue;
      }
      statements.push_back(std::move(*statement));
    }
    // A result cut short would report a partial list as the whole.
    if (rows->error()) {
      // Next() returning false can mean the end or a failure, so the error has to be examined
      // after the loop.
      log::Logf("Uzun süren sorgular alınamadı: {}", *rows->error());
      return;
    }
  }  // rows and handle closed before anything is sent
  ReportSlowQueries(ctx, threshold, statements);
}

// Takes plain statements and no connection, so the decision does not depend on how they were read.
void ReportSlowQueries(CheckContext& ctx, int64_t threshold,
                       const std::vector<ActiveStatement>& statements) {
  const SlowQuerySummary summary = SummarizeSlowQueries(statements);
  if (summary.lines.empty()) return;  // this alarm is never resolved
  if (auto record = ctx.LookupAlarm(kPostgresSlowQueriesAlarm)) {
    auto age = ctx.RecordAge(*record);
    // Applies whatever the statements are: a different slow query within the window is also held
    // back. A record of unknown age does not block sending.
    if (age && *age < kRepeatWindow) {
      log::Log("Slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek");
      return;
    }
  }
  // The event carries the longest duration as its value and that statement's database. For 1200
  // and 3400.5 ms against a threshold of 1000, the value is "3400.50" and the message starts with
  // "Found 2 slow queries exceeding 1000ms threshold", followed by one line per statement.
  ctx.SendAndRecord(
      ctx.NewEvent(
          kPostgresSlowQueriesAlarm, kTriggered, fmt::format("{:.2f}", summary.max_duration_ms),
          fmt::format("Found {} slow queries exceeding {}ms threshold. Max duration: {:.2f}ms\n{}",
                      summary.lines.size(), threshold, summary.max_duration_ms,
                      fmt::join(summary.lines, "\n")),
          kWarning, summary.max_database),
      "Slow query alarmı gönderildi (ID: {})", "Slow query alarmı gönderilemedi: {}");
}

}  // namespace nodewarden::engine::postgres
