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

constexpr std::string_view kOwnedByConstraint = R"sql(
EXISTS (SELECT 1 FROM pg_catalog.pg_constraint c WHERE c.conindid = x.indexrelid AND c.contype IN ('p', 'u', 'x'))
)sql";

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

// The text form whose length a float counts: the shortest digits that read
// back the same, in exponent form below 1e-4 and from 1e+06 on.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  auto e = s.find('e');
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// `s` cut to at most `limit` bytes. Valid UTF-8 is cut before a character
// that would straddle the limit, so the result stays valid.
std::string CutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t end = limit;
  if (IsValidUtf8(s)) {
    // Back off over continuation bytes (10xxxxxx) to a character start.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  }
  return std::string(s.substr(0, end));
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

AnswerValue ConvertAnswerValue(const Value& v) {
  return std::visit(
      [&](const auto& x) -> AnswerValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {Value(""), 0};
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          std::string text = FormatRFC3339(x.time, x.utc_offset);
          auto n = static_cast<int64_t>(text.size());
          return {Value(std::move(text)), n};
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string text = CutText(x, kMaxValueBytes);
          auto n = static_cast<int64_t>(text.size());
          return {Value(std::move(text)), n};
        } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, JsonNumber>) {
          const std::string& raw = [&]() -> const std::string& {
            if constexpr (std::is_same_v<T, Bytes>)
              return x.data;
            else
              return x.text;
          }();
          std::string text = CutText(raw, kMaxValueBytes);
          auto n = static_cast<int64_t>(text.size());
          return {Value(std::move(text)), n};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {v, x ? 4 : 5};
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return {v, static_cast<int64_t>(fmt::formatted_size("{}", x))};
        } else if constexpr (std::is_same_v<T, double>) {
          return {v, static_cast<int64_t>(FloatText(x).size())};
        } else {
          // Containers never come from a row; keep them out of the answer.
          return {Value(""), 0};
        }
      },
      v.storage());
}

QueryProcessor::QueryProcessor(db::Connection db, const config::AgentConfig& cfg)
    : db_(std::move(db)), cfg_(cfg) {
  watch(db_);
}

void QueryProcessor::Interrupt() {
  std::lock_guard lock(interrupt_mu_);
  interrupted_ = true;
  interrupter_.Interrupt();
}

void QueryProcessor::watch(const db::Connection& db) {
  std::lock_guard lock(interrupt_mu_);
  interrupter_ = db.interrupter();
  if (interrupted_) interrupter_.Interrupt();
}

std::string QueryProcessor::currentDatabase() {
  auto row = db_.QueryRow("SELECT pg_catalog.current_database()");
  if (!row) return "";
  auto name = row->Text(0);
  return name ? *name : "";
}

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
  watch(*fresh);
  if (auto ping = fresh->Ping(); !ping) {
    fresh->Close();
    watch(db_);
    return ErrorMap(fmt::format("Yeni veritabanı bağlantısı test edilemedi: {}", ping.error()));
  }
  db_.Close();
  db_ = std::move(*fresh);

  if (auto set = db_.Exec("SET search_path TO public, pg_catalog"); !set) {
    log::Logf("[WARN] Search path ayarlanamadı: {}", set.error());
  }
  log::Logf("[DEBUG] Veritabanı değiştirildi, mevcut veritabanı: {}", currentDatabase());
  return std::nullopt;
}

void QueryProcessor::checkSuperuser() {
  auto row = db_.QueryRow(
      "SELECT TRUE FROM pg_catalog.pg_roles WHERE rolname = current_user AND rolsuper");
  // The statement yields one TRUE row for a superuser and no row otherwise.
  if (!row)
    log::Logf("İstatistik görünümlerine erişim için superuser yetkisi gerekiyor: {}", row.error());
}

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
  if (rows->error()) log::Logf("[WARN] Index listesi alınamadı: {}", *rows->error());
}

ValueMap QueryProcessor::processQuery(const std::string& command, const std::string& database) {
  std::string current = currentDatabase();
  log::Logf("[DEBUG] Mevcut veritabanı: {}, İstenen veritabanı: {}", current, database);
  if (!database.empty() && database != current) {
    if (auto failed = switchDatabase(database)) return std::move(*failed);
  }

  checkSuperuser();

  if (LowerAscii(command) == "ping") return ValueMap{{"status", "success"}, {"message", "pong"}};

  const auto start = std::chrono::steady_clock::now();

  std::string sql = command;
  if (command.find("unused_indexes") != std::string::npos ||
      command.find("stats_child.idx_scan = 0") != std::string::npos) {
    logIndexes();
    sql = kUnusedIndexReportQuery;
  }

  auto rows = db_.Query(sql);
  if (!rows) return ErrorMap(rows.error().message());
  const std::vector<std::string> columns = rows->columns();

  std::vector<ValueMap> kept;
  int64_t rows_read = 0;
  int64_t total = 0;
  while (true) {
    if (rows_read >= kMaxResultRows) {
      log::Logf("Maksimum satır sayısına ulaşıldı ({}), sonuçlar kırpılıyor", kMaxResultRows);
      break;
    }
    if (!rows->Next()) break;
    ValueMap row;
    int64_t row_size = 0;
    const auto& values = rows->values();
    for (size_t i = 0; i < values.size() && i < columns.size(); ++i) {
      AnswerValue converted = ConvertAnswerValue(values[i]);
      row_size += converted.counted;
      row.insert_or_assign(columns[i], std::move(converted.value));
    }
    ++rows_read;
    total += row_size;
    if (total > kMaxResultBytes) {
      log::Logf("Maksimum veri boyutuna ulaşıldı ({}), sonuçlar kırpılıyor", kMaxResultBytes);
      break;
    }
    kept.push_back(std::move(row));
  }
  rows->Close();
  if (rows->error()) return ErrorMap(rows->error()->message());

  const int64_t duration_ms = MillisSince(start);
  log::Logf("Sorgu işleme tamamlandı: {} satır, {} bayt, {} ms", kept.size(), total, duration_ms);

  if (kept.empty()) {
    return ValueMap{{"status", "success"},
                    {"message", "Sorgu başarıyla çalıştı ama sonuç bulunamadı"},
                    {"rows_returned", int64_t{0}},
                    {"duration_ms", duration_ms}};
  }
  if (kept.size() == 1) {
    ValueMap result = std::move(kept.front());
    result.insert_or_assign("status", "success");
    result.insert_or_assign("rows_processed", rows_read);
    result.insert_or_assign("data_size", total);
    result.insert_or_assign("duration_ms", duration_ms);
    return result;
  }
  ValueMap result{{"status", "success"},
                  {"row_count", static_cast<int64_t>(kept.size())},
                  {"rows_processed", rows_read},
                  {"data_size", total},
                  {"duration_ms", duration_ms},
                  {"data_truncated", rows_read >= kMaxResultRows || total >= kMaxResultBytes}};
  for (size_t n = 0; n < kept.size(); ++n) {
    for (auto& [name, value] : kept[n]) {
      result.insert_or_assign(fmt::format("{}_{}", name, n), std::move(value));
    }
  }
  return result;
}

}  // namespace nodewarden::engine::postgres
