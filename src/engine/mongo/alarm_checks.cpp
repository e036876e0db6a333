/*
 * Turns the state of a MongoDB node into alarm events through two checks, which MongoAlarmChecks
 * builds and puts in order. The status check takes one reading per run and compares it with two
 * stored records, first for the service and then for failover, so what it reports depends on what
 * earlier runs stored. The slow-operations check asks the server for its active operations, has
 * SummarizeSlowOps filter and format them, and folds the result into a single event unless a
 * recent one exists. Failures to connect or to run the command are logged and end that run without
 * an event.
 */
#include "engine/mongo/alarm_checks.hpp"

#include <fmt/format.h>

#include "common/logger.hpp"
#include "engine/mongo/probe.hpp"

namespace nodewarden::engine::mongo {

using alarm::kCritical;
using alarm::kInfo;
using alarm::kResolved;
using alarm::kTriggered;
using alarm::kWarning;

namespace {

// Go-style HTML escaping of a JSON text: <, >, & and U+2028/U+2029.
std::string HtmlEscaped(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9. The 0xFE mask above drops the lowest
      // bit, so one test matches both and the last byte picks the escape here.
      out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Two of the three bytes are skipped here and the loop's own increment skips the third. The
      // bound i + 2 < json.size() above lets a sequence cut off at the end of the text fall
      // through and be copied as it stands.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Precondition: `it` stands on a document element, which the callers check by type first. The
// bson_t is a view into the reply's buffer, so it needs no destroy, while the JSON text is
// allocated by libbson and is released with bson_free once the escaped copy exists. Failure gives
// "N/A", the same placeholder an operation without a query gets.
std::string DocumentJson(const bson_iter_t& it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t doc;
  if (!bson_init_static(&doc, data, len)) return "N/A";
  size_t n = 0;
  char* text = bson_as_canonical_extended_json(&doc, &n);
  if (text == nullptr) return "N/A";
  std::string out = HtmlEscaped(std::string_view(text, n));
  bson_free(text);
  return out;
}

// Looks for the key names at the top level of the command and ignores their values, so {hello: 1}
// and {hello: true} both match. A document that cannot be read counts as no match, which keeps the
// operation in the report.
bool CommandHasField(const bson_iter_t& command) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&command, &len, &data);
  bson_t doc;
  if (!bson_init_static(&doc, data, len)) return false;
  for (const char* key : {"hello", "isMaster", "replSetGetStatus"}) {
    if (bson_has_field(&doc, key)) return true;
  }
  return false;
}

}  // namespace

// Reads the reply in place without copying it, so `reply` must stay alive during the call. A reply
// without an "inprog" array gives an empty summary, which the caller treats as nothing to report.
SlowOpsSummary SummarizeSlowOps(const bson_t* reply, int64_t threshold_ms) {
  SlowOpsSummary out;
  bson_iter_t it, ops;
  if (!bson_iter_init_find(&it, reply, "inprog") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &ops)) {
    return out;
  }
  size_t count = 0;
  // Counts on a copy of the iterator, because a BSON array carries no element count and advancing
  // `ops` itself would leave nothing for the loop below.
  for (bson_iter_t c = ops; bson_iter_next(&c);) ++count;
  log::Logf("Toplam {} aktif operasyon bulundu", count);
  while (bson_iter_next(&ops)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&ops)) continue;
    bson_iter_t op;
    bson_iter_recurse(&ops, &op);
    std::optional<double> duration;
    std::string ns, op_name, client = "N/A", opid = "N/A", query = "N/A";
    bool has_ns_text = false, has_query = false, monitoring = false;
    std::optional<bson_iter_t> command;
    while (bson_iter_next(&op)) {
      const std::string_view key = bson_iter_key(&op);
      if (key == "microsecs_running" && BSON_ITER_HOLDS_INT64(&op)) {
        // Microseconds become milliseconds, so 2500000 gives 2500. This value wins over
        // secs_running whatever the field order: it overwrites an earlier one, and the branch
        // below yields when a duration is already set.
        duration = static_cast<double>(bson_iter_int64(&op)) / 1000;
      } else if (key == "secs_running" && BSON_ITER_HOLDS_DOUBLE(&op) && !duration) {
        duration = bson_iter_double(&op) * 1000;
      } else if (key == "ns" && BSON_ITER_HOLDS_UTF8(&op)) {
        ns = bson_iter_utf8(&op, nullptr);
        has_ns_text = true;
      } else if (key == "op" && BSON_ITER_HOLDS_UTF8(&op)) {
        op_name = bson_iter_utf8(&op, nullptr);
      } else if (key == "query" && BSON_ITER_HOLDS_DOCUMENT(&op)) {
        query = DocumentJson(op);
        has_query = true;
      } else if (key == "command" && BSON_ITER_HOLDS_DOCUMENT(&op)) {
        // Keeps just the iterator, which points into the reply. Rendering waits until the
        // operation has passed the filters and turned out to have no query of its own.
        command = op;
      } else if (key == "client" && BSON_ITER_HOLDS_UTF8(&op)) {
        client = bson_iter_utf8(&op, nullptr);
      } else if (key == "opid" && BSON_ITER_HOLDS_INT64(&op)) {
        opid = std::to_string(bson_iter_int64(&op));
      }
    }
    // An operation without a usable duration is dropped, and one exactly at the threshold is kept:
    // with a threshold of 100, 100.0 ms is reported and 99.9 ms is not.
    if (!duration || *duration < static_cast<double>(threshold_ms)) continue;
    // The database is the part before the first dot, so "shop.orders.items" gives "shop". Without
    // a dot, find returns npos and substr yields the whole name.
    const std::string db = has_ns_text && !ns.empty() ? ns.substr(0, ns.find('.')) : "unknown";
    if (command) monitoring = CommandHasField(*command);
    // Both conditions must hold: a slow ordinary query on "admin" is still reported, and so is a
    // hello command on a user database.
    if ((db == "admin" || db == "config" || db == "local") && monitoring) continue;
    if (!has_query && command) query = DocumentJson(*command);
    out.lines.push_back(
        fmt::format("DB={}, Collection={}, Operation={}, Duration={:.2f}ms, OpId={}, Client={}, "
                    "Query={}",
                    db, ns, op_name, *duration, opid, client, query));
    // The strict comparison keeps the first of several equally long operations, so max_database
    // names the earliest one in the reply.
    if (*duration > out.max_duration_ms) {
      out.max_duration_ms = *duration;
      out.max_database = db;
    }
  }
  return out;
}

void MongoSlowOpsCheck::Run(alarm::CheckContext& ctx) {
  auto thresholds = ctx.thresholds();
  // A threshold of 0 switches the check off. Without this test, 0 would match each operation that
  // has a duration.
  if (!thresholds || thresholds->slow_query_threshold_ms() == 0) {
    log::Log("Slow query threshold değeri ayarlanmamış");
    return;
  }
  const int64_t threshold = thresholds->slow_query_threshold_ms();
  log::Logf("MongoDB yavaş sorgu kontrolü başlıyor. Threshold: {} ms", threshold);
  auto client = GetClient(cfg_.Mongo, timings_, group_);
  if (!client) {
    log::Logf("MongoDB bağlantısı açılamadı: {}", client.error());
    return;
  }
  bson_t command = BSON_INITIALIZER;
  // currentOp has to be the first field, since the server takes the command's name from the first
  // key. The fields after it narrow the result to active operations that have microsecs_running.
  BSON_APPEND_BOOL(&command, "currentOp", true);
  BSON_APPEND_BOOL(&command, "active", true);
  bson_t exists;
  BSON_APPEND_DOCUMENT_BEGIN(&command, "microsecs_running", &exists);
  BSON_APPEND_BOOL(&exists, "$exists", true);
  // The nested document must be closed before the parent is used again, because `exists` writes
  // into the parent's buffer.
  bson_append_document_end(&command, &exists);
  auto reply = client->RunCommand("admin", &command);
  // Released before the reply is tested, so the error return below needs no cleanup of its own.
  bson_destroy(&command);
  if (!reply) {
    log::Logf("Admin veritabanında currentOp komutu çalıştırılamadı: {}", reply.error());
    return;
  }
  log::Log("currentOp komutu başarıyla çalıştırıldı, sonuçlar işleniyor...");
  const SlowOpsSummary found = SummarizeSlowOps(reply->get(), threshold);
  if (found.lines.empty()) return;
  log::Logf("Toplam {} yavaş sorgu tespit edildi. En uzun süren sorgu: {:.2f} ms",
            found.lines.size(), found.max_duration_ms);
  // The repeat limit is tested after the query, so a suppressed run still logs what it found. A
  // record whose age cannot be determined does not suppress the event.
  if (auto record = ctx.LookupAlarm(kMongoSlowQueriesAlarm)) {
    auto age = ctx.RecordAge(*record);
    if (age && *age < alarm::kRepeatWindow) {
      log::Log("MongoDB slow query alarmı son 5 dakika içinde gönderildi, tekrar gönderilmeyecek");
      return;
    }
  }
  std::string joined;
  for (const auto& line : found.lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // The metric value is the longest duration and the database is the one it ran on, while the
  // message lists the slow operations one per line.
  ctx.SendAndRecord(
      ctx.NewEvent(
          kMongoSlowQueriesAlarm, kTriggered, fmt::format("{:.2f}", found.max_duration_ms),
          fmt::format("Found {} active slow operations in MongoDB exceeding {}ms threshold. "
                      "Max duration: {:.2f}ms\n{}",
                      found.lines.size(), threshold, found.max_duration_ms, joined),
          kWarning, found.max_database),
      "MongoDB slow query alarmı gönderildi (ID: {})",
      "MongoDB slow query alarmı gönderilemedi: {}");
}

// The status lambda holds `env` and `cfg` by reference, so both must outlive the returned checks;
// `timings` and `group` are copied. ClientAdmin is called again on each status reading rather than
// once here.
alarm::Checks MongoAlarmChecks(const config::AgentConfig& cfg, platform::Env& env, Timings timings,
                               const InterruptGroup& group) {
  alarm::Checks checks;
  checks.push_back(std::make_unique<MongoStatusCheck>([&env, &cfg, timings, group] {
    return GetMongoServiceStatus(env, timings, ClientAdmin(cfg.Mongo, timings, group));
  }));
  checks.push_back(std::make_unique<MongoSlowOpsCheck>(cfg, timings, group));
  return checks;
}

// The list order decides when a text names two states: "Previous state: SECONDARY, New state:
// PRIMARY" yields PRIMARY. A text with none of the three yields an empty string. Rewording the
// failover messages below changes what the next run reads back.
std::string RememberedState(std::string_view message) {
  for (const char* state : {"PRIMARY", "SECONDARY", "ARBITER"}) {
    if (message.find(state) != std::string_view::npos) return state;
  }
  return {};
}

void MongoStatusCheck::Run(alarm::CheckContext& ctx) {
  // One reading serves both halves, so the service and failover decisions cannot rest on different
  // moments.
  const MongoServiceStatus current = status_();

  auto service = ctx.LookupAlarm(kMongoServiceAlarm);
  if (current.Status != "RUNNING") {
    if (service && service->status() == kTriggered) {
      log::Logf("MongoDB servis durumu hala {}. Önceki alarm aktif (ID: {})", current.Status,
                service->id());
      // Leaves the whole run, so the failover comparison is skipped while an already reported
      // outage lasts.
      return;
    }
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoServiceAlarm, kTriggered, current.Status,
                     fmt::format("MongoDB service is having issues: {} ", current.Status),
                     kCritical),
        "MongoDB servis alarmı gönderildi (ID: {})", "MongoDB servis alarmı gönderilemedi: {}");
  } else if (service && service->status() == kTriggered) {
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoServiceAlarm, kResolved, current.Status,
                     fmt::format("MongoDB service is running again ({})", current.CurrentState),
                     kInfo),
        "MongoDB servis çözüldü mesajı gönderildi (ID: {})",
        "MongoDB servis çözüldü mesajı gönderilemedi: {}");
  }

  auto record = ctx.LookupAlarm(kMongoFailoverAlarm);
  if (!record) {
    // With no record there is nothing to compare against, so the first run stores a baseline under
    // the status "initial" and stops. Its message carries the state that RememberedState looks for
    // next time.
    ctx.StoreAlarm(kMongoFailoverAlarm,
                   ctx.NewEvent(kMongoFailoverAlarm, "initial", current.Status,
                                "MongoDB başlangıç durumu: " + current.CurrentState, kInfo));
    log::Logf("MongoDB başlangıç durumu kaydedildi: {}", current.CurrentState);
    return;
  }
  // Rebuilds the earlier reading from the record: the status from the metric value, the state from
  // the message. Replica set membership is not stored, so it is assumed here.
  MongoServiceStatus previous;
  previous.Status = record->metric_value();
  previous.CurrentState = RememberedState(record->message());
  previous.IsReplSet = true;
  const bool triggered = record->status() == kTriggered;
  // With an open failover alarm, a remembered PRIMARY and a current SECONDARY, or the reverse, is
  // the change already reported, so this return prevents a second event for it.
  if (triggered && ((previous.CurrentState == "PRIMARY" && current.CurrentState == "SECONDARY") ||
                    (previous.CurrentState == "SECONDARY" && current.CurrentState == "PRIMARY"))) {
    log::Logf("MongoDB failover durumu değişmedi. Önceki alarm aktif (ID: {})", record->id());
    return;
  }
  if (CheckForFailover(&previous, &current)) {
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoFailoverAlarm, kTriggered, current.Status,
                     fmt::format("MongoDB failover detected! Previous state: {}, New state: {}, "
                                 "Replica Set: {}",
                                 previous.CurrentState, current.CurrentState, current.IsReplSet),
                     kWarning),
        "MongoDB failover alarmı gönderildi (ID: {})", "MongoDB failover alarmı gönderilemedi: {}");
  } else if (triggered) {
    // Reached when an alarm is open and CheckForFailover sees no new change between the remembered
    // and the current state.
    ctx.SendAndRecord(
        ctx.NewEvent(kMongoFailoverAlarm, kResolved, current.Status,
                     "MongoDB failover has done. Current state: " + current.CurrentState, kInfo),
        "MongoDB failover çözüldü mesajı gönderildi (ID: {})",
        "MongoDB failover çözüldü mesajı gönderilemedi: {}");
  }
}

}  // namespace nodewarden::engine::mongo
