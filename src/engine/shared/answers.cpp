/*
 * Builds and sends the answers of commands that make their own messages. Maps go through SendMap
 * to SendEncoded, where encoding and send failures are logged, so callers need only the bool.
 * LogEntriesAnswer only encodes and leaves the sending to its caller.
 */
#include "engine/shared/answers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::engine {

bool SendEncoded(reporter::CommandContext& ctx, Expected<wire::AgentMessage> message,
                 std::string_view send_failed) {
  if (!message) {
    log::Log(message.error().message());
    return false;
  }
  if (auto st = ctx.sink.Send(*message); !st) {
    log::Logf("{}: {}", send_failed, st.error());
    return false;
  }
  return true;
}

bool SendMap(reporter::CommandContext& ctx, const ValueMap& answer) {
  return SendEncoded(ctx, reporter::BuildQueryResultMessage(ctx.query.query_id(), answer),
                     "Sorgu cevabı gönderilemedi");
}

// A finder error is logged and also sent as the answer, so the server gets a reply either way.
void SendLogFileList(reporter::CommandContext& ctx, std::string_view engine,
                     const Expected<std::vector<LogFile>>& files) {
  if (!files) {
    std::string text =
        std::string(engine) + " log dosyaları bulunamadı: " + files.error().message();
    log::Log(text);
    return SendError(ctx, std::move(text));
  }
  log::Logf("Bulunan {} log dosyaları ({} adet):", engine, files->size());
  ValueList maps;
  maps.reserve(files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    const LogFile& f = (*files)[i];
    // The record holds whole Unix seconds; the time point serves only the log line, and the answer
    // carries the raw number.
    const std::chrono::system_clock::time_point modified{std::chrono::seconds(f.last_modified)};
    log::Logf("  {}. {} (Boyut: {}, Son değiştirilme: {})", i + 1, f.path, f.size,
              FormatRFC3339Local(modified));
    maps.emplace_back(ValueMap{
        {"name", f.name}, {"path", f.path}, {"size", f.size}, {"last_modified", f.last_modified}});
  }
  const ValueMap answer{{"status", "success"},
                        {"log_files", std::move(maps)},
                        {"file_count", static_cast<int64_t>(files->size())}};
  // SendMap has already logged the failure, so only the success line is skipped.
  if (!SendMap(ctx, answer)) return;
  log::Logf("{} log dosyaları başarıyla gönderildi ({} dosya)", engine, files->size());
}

Expected<wire::AgentMessage> LogEntriesAnswer(const std::string& query_id, size_t count,
                                              const reporter::EntryFieldsFn& fields,
                                              size_t budget_bytes) {
  auto list = reporter::EncodeEntryList("log_entries", count, fields, budget_bytes);
  if (!list) return Fail(list.error().Wrap("Struct'a dönüştürme hatası"));
  // Fewer entries than asked for means the budget ran out; the shortened list is still sent as a
  // success.
  if (list->kept < count) {
    log::Logf("Analiz sonucu boyut sınırında kırpıldı: {} girdiden {} tanesi gönderiliyor", count,
              list->kept);
  }
  return reporter::EncodedResultMessage(query_id, std::move(list->bytes));
}

// The result of SendMap is dropped because a failed send is already in the log.
void SendError(reporter::CommandContext& ctx, std::string text) {
  SendMap(ctx, ErrorMap(std::move(text)));
}

// "250" and "+250" give 250, and "-5" gives -5.
int64_t ParseThresholdMs(std::string_view text) {
  // from_chars takes a minus but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and parse as -5.
    if (text.starts_with('-')) return 0;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12ms" stops after the 12 and gives 0, as do an empty text and
  // a number too large for 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace nodewarden::engine
