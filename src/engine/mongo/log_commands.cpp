/*
 * Answers two server commands, one listing MongoDB log files and one analysing a log for slow
 * operations. The public factories return handlers that own their settings and call the functions
 * above them with the command's context. An analysis splits the command into path and threshold,
 * runs AnalyzeMongoLog, encodes the entries through EntryFields, and sends the message; a failed
 * analysis is answered with an error text instead.
 */
#include "engine/mongo/log_commands.hpp"

#include <charconv>
#include <chrono>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/wire.hpp"
#include "engine/shared/answers.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::engine::mongo {
namespace {

using engine::LogEntriesAnswer;
using engine::SendEncoded;
using engine::SendError;
using engine::SendLogFileList;
using engine::SendMap;

void ListMongoLogs(reporter::CommandContext& ctx, const Timings& timings,
                   const MongoLocations& where) {
  log::Log("MongoDB log dosyaları sorgusu tespit edildi");
  const auto args = reporter::CommandArguments(ctx.query.command());
  // The path is optional. Without one, an empty string goes to FindMongoLogFiles, and whatever
  // that returns is handed on as it is.
  const std::string path = args.empty() ? std::string() : args[0];
  SendLogFileList(ctx, "MongoDB", FindMongoLogFiles(ctx.env, timings, where, path));
}

// Appends ten fields per entry, two numbers and eight texts. Empty texts are included, so the set
// of keys is the same for all entries.
void EntryFields(const MongoLogEntry& e, int64_t now, std::vector<reporter::EntryField>& out) {
  out.push_back({.key = "timestamp",
                 .number = static_cast<double>(e.timestamp != 0 ? e.timestamp : now),
                 .is_number = true});
  out.push_back({.key = "duration_millis",
                 .number = static_cast<double>(e.duration_millis),
                 .is_number = true});
  // The first pair spells out its type so that the list's element type can be deduced; the braced
  // pairs after it are converted to it.
  for (auto [key, text] : {std::pair<std::string_view, std::string_view>{"severity", e.severity},
                           {"component", e.component},
                           {"context", e.context},
                           {"message", e.message},
                           {"db_name", e.db_name},
                           {"command", e.command},
                           {"plan_summary", e.plan_summary},
                           {"namespace", e.ns}}) {
    out.push_back({.key = key, .text = text});
  }
}

// Written from the entries straight into the message's bytes: a large answer
// is not held again as a result map or Struct. The entries are released
// before it is sent.
Expected<wire::AgentMessage> AnalysisAnswer(const std::string& query_id,
                                            std::vector<MongoLogEntry> entries, int64_t now) {
  const std::vector<MongoLogEntry> held = std::move(entries);
  // The callback refers to held and now by reference, so it is usable only during this call.
  // Fields are produced per index, one entry at a time.
  return LogEntriesAnswer(query_id, held.size(),
                          [&](size_t i, auto& out) { EntryFields(held[i], now, out); });
}

// The analysis as the link's own operation runs it, with its log lines; the
// command that called it logs the outcome once more.
Expected<MongoLogAnalysis> AnalyzeForTheCommand(platform::Env& env, const std::string& path,
                                                int64_t threshold, const VersionSource& version,
                                                const StopSignal* stop) {
  log::Logf("MongoDB log analizi: Dosya={}, Eşik={} ms", path, threshold);
  log::Log("MongoDB kolektörü import ediliyor...");
  log::Log("MongoDB kolektörü başarıyla import edildi");
  log::Log("MongoDB kolektörüne analiz talebi gönderiliyor...");
  auto result = AnalyzeMongoLog(env, path, threshold, version, stop);
  if (!result) {
    log::Logf("MongoDB log analizi başarısız: {}", result.error().message());
    return result;
  }
  log::Logf("MongoDB log analizi tamamlandı. {} kayıt bulundu", result->entries.size());
  return result;
}

void AnalyzeMongoLogCommand(reporter::CommandContext& ctx, const VersionSource& version) {
  const std::string& command = ctx.query.command();
  log::Logf("MongoDB log analizi sorgusu tespit edildi: {}", command);
  // Checked before splitting, so a command without any separator gets the expected format as its
  // answer rather than a failed file lookup.
  if (command.find('|') == std::string::npos) {
    log::Logf("Geçersiz sorgu formatı: {}", command);
    return SendError(
        ctx,
        "Geçersiz sorgu formatı, beklenen format: analyze_mongo_log|/path/to/logfile.log|1000");
  }
  const auto args = reporter::CommandArguments(command);
  const std::string path = args.empty() ? std::string() : args[0];
  // A missing threshold becomes 0, which asks for all valid entries. With a threshold of 1000, an
  // entry of 1000 ms is not slow yet, one of 1001 ms is.
  const int64_t threshold = args.size() > 1 ? ParseThresholdMs(args[1]) : 0;
  log::Logf("MongoDB log analizi başlatılıyor: Dosya={}, Eşik={} ms", path, threshold);
  log::Log("====== MONGO LOG ANALİZİ BAŞLIYOR ======");
  log::Log("AnalyzeMongoLog fonksiyonu çağrılıyor...");
  auto result = AnalyzeForTheCommand(ctx.env, path, threshold, version, ctx.stop);
  if (!result) {
    const std::string text = "MongoDB log analizi başarısız: " + result.error().message();
    log::Log(text);
    return SendError(ctx, text);
  }
  // Taken now because the entries are moved away below, while the last log line still needs their
  // number.
  const size_t count = result->entries.size();
  log::Logf("MongoDB log analizi tamamlandı. {} kayıt bulundu", count);
  // A fresh reading, later than the one the analysis used; it fills in for entries whose timestamp
  // is 0.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(ctx.env.Now().time_since_epoch()).count();
  auto message = AnalysisAnswer(ctx.query.query_id(), std::move(result->entries), now);
  if (message) log::Log("Stream üzerinden analiz sonuçları gönderiliyor...");
  // The message may hold an encoding error instead of bytes. It is passed on in both cases, and a
  // false result ends the command without the success line.
  if (!SendEncoded(ctx, std::move(message), "Stream yanıtı gönderilemedi")) return;
  log::Logf("MongoDB log analizi sonuçları başarıyla gönderildi ({} girdi)", count);
}

}  // namespace

reporter::CommandHandler ListMongoLogsHandler(Timings timings, MongoLocations where) {
  // The handler keeps its own copies, since it runs long after this function's parameters are
  // gone.
  return [timings, where = std::move(where)](reporter::CommandContext& ctx) {
    ListMongoLogs(ctx, timings, where);
  };
}

reporter::CommandHandler AnalyzeMongoLogHandler(VersionSource version) {
  // The source is stored, not its answer, so the version is asked for during an analysis and not
  // when the handler is made.
  return [version = std::move(version)](reporter::CommandContext& ctx) {
    AnalyzeMongoLogCommand(ctx, version);
  };
}

}  // namespace nodewarden::engine::mongo
