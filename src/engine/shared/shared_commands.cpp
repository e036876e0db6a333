/*
 * Builds the route table for the two commands that need no platform-specific code and answers them
 * through the context's sink. Ping replies with a small map through sendQueryResult. The metrics
 * handler takes the host's figures, converts them to the wire record, copies that into a protobuf
 * Struct and sends the message itself, falling back to sendQueryResult for error answers. The
 * routes share ownership of the host, so it lives as long as their handlers do.
 */
#include "engine/shared/shared_commands.hpp"

#include <google/protobuf/struct.pb.h>

#include "common/logger.hpp"
#include "engine/routes.hpp"

namespace nodewarden::engine {
namespace {

using reporter::CommandContext;
using reporter::sendQueryResult;

void AnswerPing(CommandContext& ctx) {
  log::Log("Ping komutu algılandı, özel yanıt gönderiliyor");
  sendQueryResult(ctx.sink, ctx.query.query_id(),
                  ValueMap{{"status", "success"}, {"message", "pong"}});
}

// get_system_metrics: the 13 metric keys straight into a Struct.
void AnswerSystemMetrics(host::Host* host, CommandContext& ctx) {
  const std::string& id = ctx.query.query_id();
  log::Logf("Sistem metrikleri sorgusu alındı (QueryID: {})", id);
  // A null host is an accepted setup, not a programming error: the query still gets an answer,
  // carrying the error text.
  if (host == nullptr) {
    const std::string text =
        "Sistem metrikleri toplanamadı: not supported in this build: host metrics";
    log::Log(text);
    sendQueryResult(ctx.sink, id, ErrorMap(text));
    return;
  }
  // Goes through the same wire record that SystemMetricsRecord gives its other callers, so a new
  // figure has to be added there and in the field list below.
  const wire::SystemMetrics metrics = SystemMetricsRecord(host->SystemMetrics());
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["cpu_usage"].set_number_value(metrics.cpu_usage());
  // A Struct number is a double, so the integer figures are cast; whole numbers stay exact up to
  // 2^53.
  f["cpu_cores"].set_number_value(static_cast<double>(metrics.cpu_cores()));
  f["memory_usage"].set_number_value(metrics.memory_usage());
  f["total_memory"].set_number_value(static_cast<double>(metrics.total_memory()));
  f["free_memory"].set_number_value(static_cast<double>(metrics.free_memory()));
  f["load_average_1m"].set_number_value(metrics.load_average_1m());
  f["load_average_5m"].set_number_value(metrics.load_average_5m());
  f["load_average_15m"].set_number_value(metrics.load_average_15m());
  f["total_disk"].set_number_value(static_cast<double>(metrics.total_disk()));
  f["free_disk"].set_number_value(static_cast<double>(metrics.free_disk()));
  f["os_version"].set_string_value(metrics.os_version());
  f["kernel_version"].set_string_value(metrics.kernel_version());
  f["uptime"].set_number_value(static_cast<double>(metrics.uptime()));

  wire::AgentMessage msg;
  auto* qr = msg.mutable_query_result();
  qr->set_query_id(id);
  // The result field is an Any, so the Struct is serialized into it here. On failure msg is
  // abandoned and an error map goes out under the same query id.
  if (!qr->mutable_result()->PackFrom(s)) {
    const std::string text = "Metrics struct'ı Any tipine çevrilemedi: serialization failed";
    log::Log(text);
    sendQueryResult(ctx.sink, id, ErrorMap(text));
    return;
  }
  // A failed send leads to one reconnect attempt, and the answer is not sent again afterwards.
  if (auto st = ctx.sink.Send(msg); !st) {
    log::Logf("Sistem metrikleri sorgusu yanıtı gönderilemedi: {}", st.error());
    if (auto r = ctx.sink.Reconnect(); !r) log::Logf("Yeniden bağlantı başarısız: {}", r.error());
    return;
  }
  log::Logf("Sistem metrikleri sorgusu başarıyla yanıtlandı (QueryID: {})", id);
}

}  // namespace

std::vector<reporter::CommandRoute> SharedCommands(std::shared_ptr<host::Host> host) {
  using namespace reporter;
  return {
      {.order = kRowPing, .matches = CommandEqualsIgnoringCase("ping"), .handler = AnswerPing},
      {.order = kRowSystemMetrics,
       .matches = CommandEquals("get_system_metrics"),
       .handler = [host](CommandContext& ctx) { AnswerSystemMetrics(host.get(), ctx); }},
  };
}

// Copies field by field with no unit conversion, so the wire message holds the units documented on
// the host record.
wire::SystemMetrics SystemMetricsRecord(const host::SystemMetricsRecord& r) {
  wire::SystemMetrics m;
  m.set_cpu_usage(r.cpu_usage);
  m.set_memory_usage(r.memory_usage);
  m.set_load_average_1m(r.load_average_1m);
  m.set_load_average_5m(r.load_average_5m);
  m.set_load_average_15m(r.load_average_15m);
  m.set_total_memory(r.total_memory);
  m.set_free_memory(r.free_memory);
  m.set_total_disk(r.total_disk);
  m.set_free_disk(r.free_disk);
  m.set_cpu_cores(r.cpu_cores);
  m.set_os_version(r.os_version);
  m.set_kernel_version(r.kernel_version);
  m.set_uptime(r.uptime);
  return m;
}

}  // namespace nodewarden::engine
