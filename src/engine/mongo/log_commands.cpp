#include "engine/mongo/log_commands.hpp"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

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

namespace pb = google::protobuf;
using engine::LogEntriesStruct;
using engine::PackedAnswer;
using engine::SendEncoded;
using engine::SendError;
using engine::SendLogFileList;
using engine::SendMap;
using engine::SetText;

void ListMongoLogs(reporter::CommandContext& ctx, const Timings& timings,
                   const MongoLocations& where) {
  log::Log("MongoDB log dosyaları sorgusu tespit edildi");
  const auto args = reporter::CommandArguments(ctx.query.command());
  const std::string path = args.empty() ? std::string() : args[0];
  SendLogFileList(ctx, "MongoDB", FindMongoLogFiles(ctx.env, timings, where, path));
}

Status FillEntry(const MongoLogEntry& e, int64_t now, pb::Struct& out) {
  auto& f = *out.mutable_fields();
  f["timestamp"].set_number_value(static_cast<double>(e.timestamp != 0 ? e.timestamp : now));
  f["duration_millis"].set_number_value(static_cast<double>(e.duration_millis));
  for (auto [key, text] : {std::pair<const char*, std::string_view>{"severity", e.severity},
                           {"component", e.component},
                           {"context", e.context},
                           {"message", e.message},
                           {"db_name", e.db_name},
                           {"command", e.command},
                           {"plan_summary", e.plan_summary},
                           {"namespace", e.ns}}) {
    if (auto st = SetText(f[key], text); !st) return st;
  }
  return {};
}

// Built straight into the Struct: a large answer is not held a third time
// as a result map. The entries are released before the Struct is packed.
Expected<wire::AgentMessage> AnalysisAnswer(const std::string& query_id,
                                            std::vector<MongoLogEntry> entries, int64_t now) {
  Expected<pb::Struct> s = [&] {
    const std::vector<MongoLogEntry> held = std::move(entries);
    return LogEntriesStruct(
        held.size(), [&](size_t i, pb::Struct& out) { return FillEntry(held[i], now, out); });
  }();
  if (!s) return Fail(s.error());
  return PackedAnswer(query_id, *s);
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
  if (command.find('|') == std::string::npos) {
    log::Logf("Geçersiz sorgu formatı: {}", command);
    return SendError(
        ctx,
        "Geçersiz sorgu formatı, beklenen format: analyze_mongo_log|/path/to/logfile.log|1000");
  }
  const auto args = reporter::CommandArguments(command);
  const std::string path = args.empty() ? std::string() : args[0];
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
  const size_t count = result->entries.size();
  log::Logf("MongoDB log analizi tamamlandı. {} kayıt bulundu", count);
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(ctx.env.Now().time_since_epoch()).count();
  auto message = AnalysisAnswer(ctx.query.query_id(), std::move(result->entries), now);
  if (message) log::Log("Stream üzerinden analiz sonuçları gönderiliyor...");
  if (!SendEncoded(ctx, std::move(message), "Stream yanıtı gönderilemedi")) return;
  log::Logf("MongoDB log analizi sonuçları başarıyla gönderildi ({} girdi)", count);
}

}  // namespace

reporter::CommandHandler ListMongoLogsHandler(Timings timings, MongoLocations where) {
  return [timings, where = std::move(where)](reporter::CommandContext& ctx) {
    ListMongoLogs(ctx, timings, where);
  };
}

reporter::CommandHandler AnalyzeMongoLogHandler(VersionSource version) {
  return [version = std::move(version)](reporter::CommandContext& ctx) {
    AnalyzeMongoLogCommand(ctx, version);
  };
}

}  // namespace nodewarden::engine::mongo
