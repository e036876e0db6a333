#include "engine/shared/answers.hpp"

#include <google/protobuf/any.pb.h>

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
    const std::chrono::system_clock::time_point modified{std::chrono::seconds(f.last_modified)};
    log::Logf("  {}. {} (Boyut: {}, Son değiştirilme: {})", i + 1, f.path, f.size,
              FormatRFC3339Local(modified));
    maps.emplace_back(ValueMap{
        {"name", f.name}, {"path", f.path}, {"size", f.size}, {"last_modified", f.last_modified}});
  }
  const ValueMap answer{{"status", "success"},
                        {"log_files", std::move(maps)},
                        {"file_count", static_cast<int64_t>(files->size())}};
  if (!SendMap(ctx, answer)) return;
  log::Logf("{} log dosyaları başarıyla gönderildi ({} dosya)", engine, files->size());
}

Expected<google::protobuf::Struct> LogEntriesStruct(
    size_t count, const std::function<Status(size_t, google::protobuf::Struct&)>& fill,
    size_t budget_bytes) {
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["status"].set_string_value("success");
  auto& list = *f["log_entries"].mutable_list_value()->mutable_values();
  list.Reserve(static_cast<int>(std::min<size_t>(count, INT32_MAX)));
  size_t used = 0;
  size_t kept = 0;
  for (; kept < count; ++kept) {
    auto& entry = *list.Add()->mutable_struct_value();
    if (auto st = fill(kept, entry); !st) {
      return Fail(st.error().Wrap("Struct'a dönüştürme hatası"));
    }
    // The entry as it sits in the list: its bytes, a tag and a length or two.
    used += entry.ByteSizeLong() + 16;
    if (used > budget_bytes) {
      list.RemoveLast();
      break;
    }
  }
  f["count"].set_number_value(static_cast<double>(kept));
  if (kept < count) {
    f["data_truncated"].set_bool_value(true);
    log::Logf("Analiz sonucu boyut sınırında kırpıldı: {} girdiden {} tanesi gönderiliyor", count,
              kept);
  }
  return s;
}

Expected<wire::AgentMessage> PackedAnswer(const std::string& query_id,
                                          const google::protobuf::Struct& answer) {
  wire::AgentMessage message;
  auto* result = message.mutable_query_result();
  result->set_query_id(query_id);
  if (!result->mutable_result()->PackFrom(answer)) {
    return Fail(
        Error::Invalid("Struct could not be serialised").Wrap("Any tipine dönüştürülemedi"));
  }
  return message;
}

void SendError(reporter::CommandContext& ctx, std::string text) {
  SendMap(ctx, ErrorMap(std::move(text)));
}

Status SetText(google::protobuf::Value& out, std::string_view text) {
  if (!IsValidUtf8(text)) return Fail(Error::Invalid("invalid UTF-8 in string: " + Quote(text)));
  out.set_string_value(std::string(text));
  return {};
}

int64_t ParseThresholdMs(std::string_view text) {
  // from_chars takes a minus but no plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace nodewarden::engine
