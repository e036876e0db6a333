#include "reporter/dispatch.hpp"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <cctype>

#include "common/logger.hpp"

namespace nodewarden::reporter {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs the handler of a recognised command, or says honestly that this
// build has none.
void RunOrRefuse(const CommandHandler& handler, CommandContext& ctx, std::string_view what) {
  if (handler) {
    handler(ctx);
    return;
  }
  log::Logf("Komut bu derlemede desteklenmiyor: {} (ID: {})", what, ctx.query.query_id());
  sendQueryResult(ctx.sink, ctx.query.query_id(), NotSupportedAnswer(what));
}

void RunProcessor(const ListenerProcessors::Runner& runner, CommandContext& ctx,
                  const std::string& text, const std::string& database, std::string_view what,
                  bool log_success) {
  if (!runner) {
    log::Logf("Komut bu derlemede desteklenmiyor: {} (ID: {})", what, ctx.query.query_id());
    sendQueryResult(ctx.sink, ctx.query.query_id(), NotSupportedAnswer(what), log_success);
    return;
  }
  sendQueryResult(ctx.sink, ctx.query.query_id(), runner(text, database), log_success);
}

// MSSQL_EXPLAIN|database|query; the query keeps any further bars.
void answerMSSQLExplain(CommandContext& ctx) {
  const std::string& cmd = ctx.query.command();
  log::Logf("MSSQL explain sorgusu tespit edildi: {}", ShortenForLog(cmd));
  const auto first = cmd.find('|');
  const auto second = first == std::string::npos ? std::string::npos : cmd.find('|', first + 1);
  if (second == std::string::npos) {
    log::Logf("Geçersiz MSSQL_EXPLAIN format: {}", cmd);
    sendQueryResult(ctx.sink, ctx.query.query_id(),
                    ErrorMap("Geçersiz MSSQL_EXPLAIN format. Doğru format: MSSQL_EXPLAIN|database|query"));
    return;
  }
  const std::string database = cmd.substr(first + 1, second - first - 1);
  const std::string query = cmd.substr(second + 1);
  log::Logf("MSSQL explain işleniyor: Database={}, Sorgu={}", database, ShortenForLog(query));
  RunProcessor(ctx.processors.processExplainMSSQLQuery, ctx, query, database, "MSSQL_EXPLAIN",
               true);
}

// get_system_metrics: the 13 metric keys straight into a Struct.
void answerSystemMetricsQuery(CommandContext& ctx) {
  const std::string& id = ctx.query.query_id();
  log::Logf("Sistem metrikleri sorgusu alındı (QueryID: {})", id);
  Expected<::agent::SystemMetrics> metrics =
      ctx.probes.system_metrics ? ctx.probes.system_metrics()
                                : Expected<::agent::SystemMetrics>(
                                      Fail(Error("not supported in this build: host metrics")));
  if (!metrics) {
    const std::string text = "Sistem metrikleri toplanamadı: " + metrics.error().message();
    log::Log(text);
    sendQueryResult(ctx.sink, id, ErrorMap(text));
    return;
  }
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["cpu_usage"].set_number_value(metrics->cpu_usage());
  f["cpu_cores"].set_number_value(static_cast<double>(metrics->cpu_cores()));
  f["memory_usage"].set_number_value(metrics->memory_usage());
  f["total_memory"].set_number_value(static_cast<double>(metrics->total_memory()));
  f["free_memory"].set_number_value(static_cast<double>(metrics->free_memory()));
  f["load_average_1m"].set_number_value(metrics->load_average_1m());
  f["load_average_5m"].set_number_value(metrics->load_average_5m());
  f["load_average_15m"].set_number_value(metrics->load_average_15m());
  f["total_disk"].set_number_value(static_cast<double>(metrics->total_disk()));
  f["free_disk"].set_number_value(static_cast<double>(metrics->free_disk()));
  f["os_version"].set_string_value(metrics->os_version());
  f["kernel_version"].set_string_value(metrics->kernel_version());
  f["uptime"].set_number_value(static_cast<double>(metrics->uptime()));

  ::agent::AgentMessage msg;
  auto* qr = msg.mutable_query_result();
  qr->set_query_id(id);
  if (!qr->mutable_result()->PackFrom(s)) {
    const std::string text = "Metrics struct'ı Any tipine çevrilemedi: serialization failed";
    log::Log(text);
    sendQueryResult(ctx.sink, id, ErrorMap(text));
    return;
  }
  if (auto st = ctx.sink.Send(msg); !st) {
    log::Logf("Sistem metrikleri sorgusu yanıtı gönderilemedi: {}", st.error());
    if (auto r = ctx.sink.Reconnect(); !r) log::Logf("Yeniden bağlantı başarısız: {}", r.error());
    return;
  }
  log::Logf("Sistem metrikleri sorgusu başarıyla yanıtlandı (QueryID: {})", id);
}

}  // namespace

void DispatchQuery(CommandContext& ctx, const CommandHandlers& h) {
  const std::string& cmd = ctx.query.command();
  const std::string& id = ctx.query.query_id();
  const std::string& platform = ctx.platform;
  log::Logf("Yeni sorgu geldi: {} (ID: {})", ShortenForLog(cmd), id);

  // SQL Server route: chosen by the identifier, not by the command.
  if (platform == "mssql" && StartsWith(id, "mssql_")) {
    log::Logf("MSSQL sorgusu tespit edildi (ID: {})", id);
    if (StartsWith(cmd, "MSSQL_EXPLAIN")) return answerMSSQLExplain(ctx);
    if (StartsWith(cmd, "MSSQL_BPA")) return RunOrRefuse(h.mssql_best_practices, ctx, "MSSQL_BPA");
    return RunProcessor(ctx.processors.processMSSQLQuery, ctx, cmd, ctx.query.database(),
                        "MSSQL sorgu işleyicisi", true);
  }

  const bool mongo = platform == "mongo";
  const bool postgres = platform == "postgres";
  if (mongo && StartsWith(cmd, "rs.freeze")) return RunOrRefuse(h.mongo_freeze, ctx, "rs.freeze");
  if (mongo && StartsWith(cmd, "rs.stepDown")) {
    return RunOrRefuse(h.mongo_step_down, ctx, "rs.stepDown");
  }
  if (mongo && (StartsWith(cmd, "db.hello(") || StartsWith(cmd, "rs.status()"))) {
    return RunOrRefuse(h.mongo_node_status, ctx, "MongoDB node durumu");
  }
  if (postgres && StartsWith(cmd, "pg_ctl promote")) {
    return RunOrRefuse(h.postgres_promote, ctx, "pg_ctl promote");
  }
  if (EqualsIgnoreCase(cmd, "ping")) {
    log::Log("Ping komutu algılandı, özel yanıt gönderiliyor");
    sendQueryResult(ctx.sink, id, ValueMap{{"status", "success"}, {"message", "pong"}});
    return;
  }
  if (StartsWith(cmd, "list_mongo_logs")) return RunOrRefuse(h.list_mongo_logs, ctx, "list_mongo_logs");
  if (cmd == "get_system_metrics") return answerSystemMetricsQuery(ctx);
  if (StartsWith(cmd, "list_postgres_logs")) {
    return RunOrRefuse(h.list_postgres_logs, ctx, "list_postgres_logs");
  }
  if (StartsWith(cmd, "read_postgres_config")) {
    return RunOrRefuse(h.read_postgres_config, ctx, "read_postgres_config");
  }
  if (StartsWith(cmd, "analyze_postgres_log")) {
    return RunOrRefuse(h.analyze_postgres_log, ctx, "analyze_postgres_log");
  }
  if (StartsWith(cmd, "analyze_mongo_log")) {
    return RunOrRefuse(h.analyze_mongo_log, ctx, "analyze_mongo_log");
  }

  if (id == "pg_cachehitratio") {
    log::Log("pg_cachehitratio sorgusu tespit edildi, boyut sınırlaması uygulanıyor");
  }
  if (postgres) {
    // The SQL answer logs failures only, no success line.
    return RunProcessor(ctx.processors.processQuery, ctx, cmd, ctx.query.database(),
                        "PostgreSQL sorgu işleyicisi", false);
  }
  if (mongo) return RunOrRefuse(h.mongo_query, ctx, "MongoDB sorgusu");
  // Any other platform, and SQL Server outside its own route: no answer.
}

void sendQueryResult(AnswerSink& sink, const std::string& query_id, const ValueMap& result,
                     bool log_success) {
  auto msg = BuildQueryResultMessage(query_id, result);
  if (!msg) {
    // The error already reads "Struct'a dönüştürme hatası: ..." or
    // "Any tipine dönüştürülemedi: ...".
    log::Log(msg.error().message());
    return;
  }
  if (auto st = sink.Send(*msg); !st) {
    log::Logf("Sorgu cevabı gönderilemedi: {}", st.error());
    return;
  }
  if (log_success) log::Log("Sorgu cevabı başarıyla gönderildi");
}

ValueMap NotSupportedAnswer(std::string_view what) {
  return ErrorMap("not supported in this build: " + std::string(what));
}

std::string ShortenForLog(std::string_view text) {
  if (text.size() <= 100) return std::string(text);
  return std::string(text.substr(0, 100)) + "...";
}

std::string AgentIdentifier(platform::Env& env) {
  auto host = env.HostName();
  return "agent_" + (host ? *host : std::string());
}

}  // namespace nodewarden::reporter
