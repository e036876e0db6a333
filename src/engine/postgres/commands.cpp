/*
 * Answers three PostgreSQL commands: listing log files, reading the configuration file and
 * analysing a log. Each handler takes its arguments from the command text in the CommandContext,
 * calls the function that does the work, and sends back either a result or an error text.
 * ReadPostgresConfig is also callable without a command context; the configuration handler wraps
 * its argument in a request and goes through it, so both routes share the same path search and
 * error texts.
 */
#include "engine/postgres/commands.hpp"

#include <charconv>
#include <chrono>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/wire.hpp"
#include "engine/postgres/config_file.hpp"
#include "engine/postgres/config_reader.hpp"
#include "engine/postgres/log_analyzer.hpp"
#include "engine/postgres/log_files.hpp"
#include "engine/shared/answers.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::engine::postgres {
namespace {

using engine::LogEntriesAnswer;
using engine::SendEncoded;
using engine::SendError;
using engine::SendMap;

// A command without arguments gives an empty path, which the configuration reader takes as a
// request to search for the file. The element can be moved out because `args` is a local copy.
std::string FirstArgument(std::string_view command) {
  auto args = reporter::CommandArguments(command);
  return args.empty() ? std::string() : std::move(args[0]);
}

ValueMap ConfigEntryMap(const wire::PostgresConfigEntry& e) {
  return ValueMap{{"parameter", e.parameter()},
                  {"value", e.value()},
                  {"description", e.description()},
                  {"category", e.category()},
                  {"is_default", e.is_default()}};
}

void ListPostgresLogs(reporter::CommandContext& ctx) {
  log::Log("PostgreSQL log dosyaları sorgusu tespit edildi");
  // The path may be empty here too and is passed on as it is; FindPostgresLogFiles has to deal
  // with that case.
  const std::string path = FirstArgument(ctx.query.command());
  SendLogFileList(ctx, "PostgreSQL", FindPostgresLogFiles(ctx.env, path));
}

void ReadConfig(reporter::CommandContext& ctx) {
  const std::string& command = ctx.query.command();
  log::Logf("PostgreSQL config sorgusu tespit edildi: {}", command);
  const std::string path = FirstArgument(command);
  log::Logf("PostgreSQL konfigürasyon dosyası okunuyor: {}", path);

  wire::PostgresConfigRequest request;
  request.set_agent_id(reporter::AgentIdentifier(ctx.env));
  request.set_config_path(path);
  // The response is used only when the status is good; on failure the error text alone is sent.
  auto [response, status] = ReadPostgresConfig(ctx.env, request);
  if (!status) {
    const std::string text =
        "PostgreSQL konfigürasyon dosyası okunamadı: " + status.error().message();
    log::Log(text);
    return SendError(ctx, text);
  }
  ValueList entries;
  entries.reserve(response.configurations_size());
  for (const auto& e : response.configurations()) entries.emplace_back(ConfigEntryMap(e));
  // The path comes from the response, not from the command, so the receiver learns which file was
  // found when none was named.
  const ValueMap answer{{"status", "success"},
                        {"config_path", response.config_path()},
                        {"configurations", std::move(entries)},
                        {"count", static_cast<int64_t>(response.configurations_size())}};
  // A failed send ends the handler here, so the success line is not logged for an answer that did
  // not go out.
  if (!SendMap(ctx, answer)) return;
  log::Logf("PostgreSQL konfigürasyon bilgileri başarıyla gönderildi ({} parametre)",
            response.configurations_size());
}

// Every key of PostgresLogEntry; the analyser fills only some, but the
// others still belong to every entry.
void EntryFields(const PostgresLogEntryView& e, std::vector<reporter::EntryField>& out) {
  // Numbers are marked by is_number and carried as double; the entries below leave the mark out
  // and count as text. Keys and texts are views, so the entry behind `e` must stay alive while
  // `out` is in use.
  out.push_back(
      {.key = "timestamp", .number = static_cast<double>(e.timestamp), .is_number = true});
  out.push_back(
      {.key = "duration_ms", .number = static_cast<double>(e.duration_ms), .is_number = true});
  for (auto [key, text] : {std::pair<std::string_view, std::string_view>{"log_level", e.log_level},
                           {"user_name", e.user_name},
                           {"database", e.database},
                           {"process_id", e.process_id},
                           {"message", e.message},
                           {"internal_query", e.internal_query}}) {
    out.push_back({.key = key, .text = text});
  }
  // These keys have no source in the entry view and go out with the default empty text.
  for (std::string_view key : {"connection_from", "session_id", "session_line_num", "command_tag",
                               "session_start_time", "virtual_transaction_id", "transaction_id",
                               "error_severity", "sql_state_code", "detail", "hint"}) {
    out.push_back({.key = key});
  }
}

// The analysis answer, written from the analyser's packed entries straight
// into the message's bytes; the entries are released before it is sent.
Expected<wire::AgentMessage> AnalysisAnswer(const std::string& query_id,
                                            PostgresLogAnalyzeResponse entries) {
  // Moved into a local so that the entries are freed when this function returns; a parameter may
  // live until the caller's whole expression ends. The local also backs the views that EntryFields
  // hands out while the answer is being written.
  const PostgresLogAnalyzeResponse held = std::move(entries);
  return LogEntriesAnswer(query_id, held.size(),
                          [&](size_t i, auto& out) { EntryFields(held.View(i), out); });
}

void AnalyzeLog(reporter::CommandContext& ctx) {
  const std::string& command = ctx.query.command();
  log::Logf("PostgreSQL log analizi sorgusu tespit edildi: {}", command);
  // Tests only that a separator is present. An empty path passes and is left for the analyser to
  // judge.
  if (command.find('|') == std::string::npos) {
    log::Logf("Geçersiz sorgu formatı: {}", command);
    return SendError(
        ctx,
        "Geçersiz sorgu formatı, beklenen format: analyze_postgres_log|/path/to/logfile.log|1000");
  }
  const auto args = reporter::CommandArguments(command);
  const std::string path = args.empty() ? std::string() : args[0];
  // For analyze_postgres_log|/tmp/a.log|1000 the path is args[0] and "1000" is args[1]. Without a
  // third part the threshold is 0.
  const int64_t threshold = args.size() > 1 ? ParseThresholdMs(args[1]) : 0;
  log::Logf("PostgreSQL log analizi başlatılıyor: Dosya={}, Eşik={} ms", path, threshold);
  // The stop signal goes along so that a long analysis can be ended early.
  auto result = AnalyzePostgresLog(ctx.env, path, threshold, ctx.stop);
  if (!result) {
    const std::string text = "PostgreSQL log analizi başarısız: " + result.error().message();
    log::Log(text);
    return SendError(ctx, text);
  }
  // Read before the result is moved away in the next statement; the closing log line needs it.
  const size_t count = result->size();
  auto message = AnalysisAnswer(ctx.query.query_id(), std::move(*result));
  // The message may hold an encoding error. SendEncoded receives it either way, so the failure is
  // handled there and only this log line depends on success.
  if (message) log::Log("Stream üzerinden analiz sonuçları gönderiliyor...");
  if (!SendEncoded(ctx, std::move(message), "Stream yanıtı gönderilemedi")) return;
  log::Logf("PostgreSQL log analizi sonuçları başarıyla gönderildi ({} girdi)", count);
}

}  // namespace

// The handlers have internal linkage, so these three functions are how other code obtains them.
reporter::CommandHandler ListPostgresLogsHandler() { return ListPostgresLogs; }
reporter::CommandHandler ReadPostgresConfigHandler() { return ReadConfig; }
reporter::CommandHandler AnalyzePostgresLogHandler() { return AnalyzeLog; }

// Returns a response together with the status, so a failing caller still has a filled response to
// pass on.
std::pair<wire::PostgresConfigResponse, Status> ReadPostgresConfig(
    platform::Env& env, const wire::PostgresConfigRequest& request) {
  log::Logf("ReadPostgresConfig metodu çağrıldı. AgentID: {}, ConfigPath: {}", request.agent_id(),
            request.config_path());
  wire::PostgresConfigResponse response;
  // Set to "error" up front so that every early return carries it; only the last step changes it
  // to "success".
  response.set_status("error");
  std::string path = request.config_path();
  // The search runs only when no path was given. A named path that turns out to be missing is an
  // error and does not fall back to the search.
  if (path.empty()) {
    auto found = FindPostgresConfigFile(env);
    if (!found) {
      Error err = found.error().Wrap("PostgreSQL konfigürasyon dosyası bulunamadı");
      log::Log(err.message());
      return {std::move(response), Fail(std::move(err))};
    }
    path = std::move(*found);
  }
  log::Logf("PostgreSQL konfigürasyon dosyası okunuyor: {}", path);
  // Set before the file is touched, so that later failures also name the path that was tried.
  response.set_config_path(path);

  // Only a missing file is told apart here; other path problems surface
  // from the reader.
  if (auto info = env.Stat(path); !info && info.error().kind() == Error::Kind::kNotFound) {
    log::Logf("Konfigürasyon dosyası bulunamadı: {}", path);
    return {std::move(response),
            Fail(Error::NotFound("konfigürasyon dosyası bulunamadı: " + path))};
  }
  // Calls the overload that takes a path, chosen by the type of the second argument; this is not a
  // recursion.
  auto entries = ReadPostgresConfig(env, path);
  if (!entries) {
    log::Logf("Konfigürasyon dosyası okunamadı: {}", entries.error());
    return {std::move(response), Fail(entries.error().Wrap("konfigürasyon dosyası okunamadı"))};
  }
  log::Logf("PostgreSQL konfigürasyon dosyası okundu: {}, {} adet parametre bulundu", path,
            entries->size());
  // Copies the entries in the reader's order, and the handler's answer keeps that order. A file
  // without parameters gives an empty list and still counts as success.
  for (const auto& e : *entries) {
    log::Logf("PostgreSQL Konfigürasyonu: {} = {} ({})", e.parameter, e.value, e.category);
    auto* out = response.add_configurations();
    out->set_parameter(e.parameter);
    out->set_value(e.value);
    out->set_description(e.description);
    out->set_is_default(e.is_default);
    out->set_category(e.category);
  }
  response.set_status("success");
  return {std::move(response), Status()};
}

}  // namespace nodewarden::engine::postgres
