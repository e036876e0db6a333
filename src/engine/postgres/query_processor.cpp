/*
 * Runs one command at a time on an owned PostgreSQL connection and turns its rows, or a failure,
 * into a result map. processQuery first moves to the requested database if it differs from the
 * current one, then answers a ping itself, swaps an index report command for a fixed query, and
 * runs anything else as received. Rows are pulled through a callback into helpers shared by the
 * SQL engines. The handle is used without a lock; the mutex covers only the interrupter and its
 * flag, through which Interrupt reaches a statement running on another thread.
 */
#include "engine/postgres/query_processor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace nodewarden::engine::postgres {

namespace {

// Every index with its table and schema, outside the system schemas, and its
// scan count; both index queries read from here.
constexpr std::string_view kIndexSource = R"sql(
FROM pg_catalog.pg_index x
JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid
JOIN pg_catalog.pg_class t ON t.oid = x.indrelid
JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace
LEFT JOIN pg_catalog.pg_stat_user_indexes stats_child ON stats_child.indexrelid = x.indexrelid
WHERE n.nspname NOT IN ('pg_catalog', 'pg_toast', 'information_schema')
)sql";

// True for an index behind a primary key, unique or exclusion constraint. An exclusion index need
// not be marked unique, so testing indisunique alone would miss it. The text uses the alias x and
// fits only queries built on kIndexSource.
constexpr std::string_view kOwnedByConstraint = R"sql(
EXISTS (SELECT 1 FROM pg_catalog.pg_constraint c WHERE c.conindid = x.indexrelid AND c.contype IN ('p', 'u', 'x'))
)sql";

// logIndexes reads these columns by position, 0 to 7, so a change here needs one there. The last
// column joins the key's column numbers, for example "1,3", with 0 standing for an expression.
const std::string kIndexListingQuery = fmt::format(R"sql(
SELECT n.nspname, t.relname, i.relname,
       COALESCE(stats_child.idx_scan, 0),
       pg_catalog.pg_relation_size(x.indexrelid),
       x.indisunique,
       {},
       pg_catalog.array_to_string(x.indkey::int2[], ',')
{}
ORDER BY n.nspname, t.relname
)sql",
                                                   kOwnedByConstraint, kIndexSource);

}  // namespace

// The placeholders come in the opposite order to the listing query: the source first, because it
// ends inside its WHERE clause and the conditions continue it with AND. Indexes of tables that
// inherit from another, partitions included, are left out.
const std::string kUnusedIndexReportQuery = fmt::format(R"sql(
SELECT 'regular index' AS indextype,
       n.nspname AS schemaname,
       t.relname AS tablename,
       i.relname AS indexname,
       pg_catalog.pg_get_indexdef(x.indexrelid) AS idx_columns,
       COALESCE(stats_child.idx_scan, 0) AS idx_scan_count,
       pg_catalog.pg_size_pretty(pg_catalog.pg_relation_size(x.indexrelid)) AS index_size,
       pg_catalog.pg_relation_size(x.indexrelid) AS index_size_bytes
{}
  AND NOT x.indisunique
  AND NOT {}
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits inh WHERE inh.inhrelid = t.oid)
  AND COALESCE(stats_child.idx_scan, 0) = 0
ORDER BY n.nspname, t.relname, pg_catalog.pg_relation_size(x.indexrelid) DESC
)sql",
                                                        kIndexSource, kOwnedByConstraint);

namespace {

// Uses the steady clock, so a change of the system time cannot distort the result. Fractions are
// cut: 1.9 ms gives 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

QueryProcessor::QueryProcessor(db::Connection db, const config::AgentConfig& cfg)
    : db_(std::move(db)), cfg_(cfg) {
  // Must name the member: the parameter of almost the same name has already been moved from.
  watch(db_);
}

// The flag stays set for good, so a handle opened after this call is interrupted as soon as watch
// sees it.
void QueryProcessor::Interrupt() {
  std::lock_guard lock(interrupt_mu_);
  interrupted_ = true;
  interrupter_.Interrupt();
}

// Swapping the interrupter and testing the flag under one lock leaves no gap: an Interrupt on
// another thread either finds the new handle or has set the flag that is read here.
void QueryProcessor::watch(const db::Connection& db) {
  std::lock_guard lock(interrupt_mu_);
  interrupter_ = db.interrupter();
  if (interrupted_) interrupter_.Interrupt();
}

// A failed read gives an empty name, which makes processQuery treat any named database as
// different and try a new connection.
std::string QueryProcessor::currentDatabase() {
  auto row = db_.QueryRow("SELECT pg_catalog.current_database()");
  if (!row) return "";
  auto name = row->Text(0);
  return name ? *name : "";
}

// A PostgreSQL connection is bound to one database for its lifetime, so switching means opening a
// second connection and replacing the first.
std::optional<ValueMap> QueryProcessor::switchDatabase(const std::string& database) {
  // The password goes only to the server the agent is connected to: the
  // address the server reports, else the host and port of the link in hand
  // (a Unix-socket link reports no address). With neither, no switch.
  std::optional<std::string> host;
  if (auto row = db_.QueryRow("SELECT pg_catalog.inet_server_addr()")) {
    if (auto text = row->Text(0)) host = *text;
  }
  std::optional<std::string> port;
  if (auto row = db_.QueryRow("SELECT pg_catalog.inet_server_port()")) {
    if (auto text = row->Text(0)) port = *text;
  }
  // Host and port are filled in separately, so a value the server reported is kept and only the
  // missing one comes from the endpoint.
  if (!host || !port) {
    auto endpoint = db_.Endpoint();
    if (!endpoint) {
      return ErrorMap(
          "Yeni veritabanı bağlantısı açılamadı: the current server's address is unknown "
          "(no live connection)");
    }
    if (!host) host = endpoint->first;
    if (!port) port = endpoint->second;
  }
  const auto& pg = cfg_.PostgreSQL;
  log::Logf(
      "[DEBUG] Yeni connection string oluşturuldu (kullanıcı: {}, host: {}, port: {}, db: {})",
      pg.User, *host, *port, database);

  // The old handle stays until the new one has answered, so a failed switch
  // leaves the processor working on the database it had.
  auto fresh = db::Connection::Open(db::AgentParams(*host, *port, pg.User, pg.Pass, database));
  if (!fresh)
    return ErrorMap(fmt::format("Yeni veritabanı bağlantısı açılamadı: {}", fresh.error()));
  // Done before the ping, so that Interrupt can end a ping that hangs on the new connection.
  watch(*fresh);
  if (auto ping = fresh->Ping(); !ping) {
    fresh->Close();
    // Interrupt has to reach the handle that stays in use again; if it ran during the ping, this
    // interrupts the old handle too.
    watch(db_);
    return ErrorMap(fmt::format("Yeni veritabanı bağlantısı test edilemedi: {}", ping.error()));
  }
  db_.Close();
  db_ = std::move(*fresh);

  // A failure here is only logged, and the switch stands.
  if (auto set = db_.Exec("SET search_path TO public, pg_catalog"); !set) {
    log::Logf("[WARN] Search path ayarlanamadı: {}", set.error());
  }
  log::Logf("[DEBUG] Veritabanı değiştirildi, mevcut veritabanı: {}", currentDatabase());
  return std::nullopt;
}

// Only logs; the command runs on whatever the outcome.
void QueryProcessor::checkSuperuser() {
  auto row = db_.QueryRow(
      "SELECT TRUE FROM pg_catalog.pg_roles WHERE rolname = current_user AND rolsuper");
  // The statement yields one TRUE row for a superuser and no row otherwise.
  if (!row)
    log::Logf("İstatistik görünümlerine erişim için superuser yetkisi gerekiyor: {}", row.error());
}

// Writes to the log only, so a failure here does not stop the report that follows. The result set
// is local and gone before the report query uses the same handle.
void QueryProcessor::logIndexes() {
  auto rows = db_.Query(kIndexListingQuery);
  if (!rows) {
    log::Logf("[WARN] Index listesi alınamadı: {}", rows.error());
    return;
  }
  while (rows->Next()) {
    db::Row row{rows->columns(), rows->values()};
    log::Logf(
        "[DEBUG] Index: {}.{}.{}, Scan Count: {}, Size: {}, Unique: {}, Constraint: {}, Cols: {}",
        row.Text(0).value_or(""), row.Text(1).value_or(""), row.Text(2).value_or(""),
        row.Int(3).value_or(0), row.Int(4).value_or(0), row.Bool(5).value_or(false),
        row.Bool(6).value_or(false), row.Text(7).value_or(""));
  }
  // Next also returns false when reading breaks off, so only this check tells an error from the
  // end of the rows.
  if (rows->error()) log::Logf("[WARN] Index listesi alınamadı: {}", *rows->error());
}

ValueMap QueryProcessor::processQuery(const std::string& command, const std::string& database) {
  std::string current = currentDatabase();
  log::Logf("[DEBUG] Mevcut veritabanı: {}, İstenen veritabanı: {}", current, database);
  if (!database.empty() && database != current) {
    if (auto failed = switchDatabase(database)) return std::move(*failed);
  }

  checkSuperuser();

  // Comes after the switch, so a ping naming a database that cannot be opened returns the error
  // map instead of "pong".
  if (LowerAscii(command) == "ping") return ValueMap{{"status", "success"}, {"message", "pong"}};

  // The time leaves out the switch and the role check but includes the index listing.
  const auto start = std::chrono::steady_clock::now();

  std::string sql = command;
  // A case-sensitive substring match that discards the rest of the command: "SELECT * FROM
  // unused_indexes" runs the fixed report, while "UNUSED_INDEXES" goes to the server unchanged.
  if (command.find("unused_indexes") != std::string::npos ||
      command.find("stats_child.idx_scan = 0") != std::string::npos) {
    logIndexes();
    sql = kUnusedIndexReportQuery;
  }

  auto rows = db_.Query(sql);
  if (!rows) return ErrorMap(rows.error().message());
  const std::vector<std::string> columns = rows->columns();

  // The callback returns null both at the end of the rows and when the cursor fails, and never an
  // error of its own.
  auto collected = CollectAnswerRows(columns, [&]() -> Expected<const std::vector<Value>*> {
    if (!rows->Next()) return nullptr;
    return &rows->values();
  });
  rows->Close();
  // Checked before the collector's result, because a broken read looks like a normal end to the
  // collector and would pass for a complete answer.
  if (rows->error()) return ErrorMap(rows->error()->message());
  if (!collected) return ErrorMap(collected.error().message());

  const int64_t duration_ms = MillisSince(start);
  log::Logf("Sorgu işleme tamamlandı: {} satır, {} bayt, {} ms", collected->kept.size(),
            collected->total, duration_ms);
  // Moves the collected rows away, so the log line that reads their counts has to come first.
  return ShapeAnswer(std::move(*collected), duration_ms,
                     "Sorgu başarıyla çalıştı ama sonuç bulunamadı");
}

}  // namespace nodewarden::engine::postgres
