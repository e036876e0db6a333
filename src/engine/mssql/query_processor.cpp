/*
 * Runs one SQL command on SQL Server and turns the outcome into an answer map. processMSSQLQuery
 * gets a connection from the collector, switches database when one is named, executes the command,
 * moves on to the first result set that has columns, and feeds its rows to CollectAnswerRows
 * before ShapeAnswer builds the reply. Each step needs the one before it, so the first failure
 * ends the run through Failed, which logs the text and returns it as an error map.
 */
#include "engine/mssql/query_processor.hpp"

#include <chrono>

#include "common/logger.hpp"
#include "engine/shared/row_answer.hpp"

namespace nodewarden::engine::mssql {

namespace {
ValueMap Failed(std::string text) {
  log::Logf("[ERROR] {}", text);
  return ErrorMap(std::move(text));
}
}  // namespace

std::string UseStatement(std::string_view database) {
  std::string out = "USE [";
  // Within brackets a closing bracket is escaped by doubling it: the name a]b becomes USE [a]]b].
  // An opening bracket needs no escape.
  for (char c : database) {
    out += c;
    if (c == ']') out += ']';
  }
  out += ']';
  return out;
}

MSSQLQueryProcessor::MSSQLQueryProcessor(const config::AgentConfig& cfg, platform::Env& env,
                                         host::Host& host, const Timings& timings,
                                         CancelGroup* group)
    : collector_(cfg, env, host, timings, group), timings_(timings) {}

ValueMap MSSQLQueryProcessor::processMSSQLQuery(const std::string& command,
                                                const std::string& database) {
  log::Logf("[DEBUG] MSSQL sorgusu işleniyor: {}", command);
  log::Logf("[DEBUG] Hedef veritabanı: {}", database);
  // Taken before the connection is made, so the reported duration includes the login and the
  // database switch.
  const auto start = std::chrono::steady_clock::now();

  // The timeout is rounded up to whole seconds and is at least one: 1500 ms gives 2 s, and 0 gives
  // 1 s instead of no time at all.
  auto db = collector_.GetClient(
      std::max(std::chrono::seconds{1},
               std::chrono::ceil<std::chrono::seconds>(timings_.mssql_command_query_timeout)));
  if (!db) return Failed("MSSQL bağlantısı kurulamadı: " + db.error().message());

  // USE changes the session, so it has to run on this same connection and before the command.
  if (!database.empty()) {
    auto use = db->Execute(UseStatement(database));
    if (!use) return Failed("MSSQL veritabanı değiştirilemedi: " + use.error().message());
  }

  auto batch = db->Execute(command);
  if (!batch) return Failed("MSSQL sorgusu çalıştırılırken hata: " + batch.error().message());
  // Statements without a row set (SET, DECLARE...) may come before the first.
  while (batch->columns().empty()) {
    auto more = batch->NextResultSet();
    if (!more) return Failed("MSSQL sorgusu çalıştırılırken hata: " + more.error().message());
    if (!*more) break;
  }
  const std::vector<std::string> columns = batch->columns();

  auto rows = CollectAnswerRows(columns, [&]() -> Expected<const std::vector<Value>*> {
    auto more = batch->Next();
    if (!more) return Fail(more.error());
    // A null pointer marks the end of the rows; a read failure travels as the error instead.
    if (!*more) return nullptr;
    return &batch->values();
  });
  if (!rows) return Failed("MSSQL sorgusu sonuçları okunurken hata: " + rows.error().message());

  const auto duration_ms =
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
  log::Logf("MSSQL sorgusu işleme tamamlandı: {} satır, {} bayt, {} ms", rows->kept.size(),
            rows->total, duration_ms);
  return ShapeAnswer(std::move(*rows), duration_ms,
                     "MSSQL sorgusu başarıyla çalıştı ama sonuç bulunamadı");
}

}  // namespace nodewarden::engine::mssql
