// Node reports: gathered by the engine, sent with the record's unary call
// and on the Connect stream when that call fails; plus the periodic
// reporting timer.
#include <string_view>
#include <utility>
#include <variant>

#include "common/logger.hpp"
#include "common/random.hpp"
#include "common/rpc_error.hpp"
#include "common/size_bounds.hpp"
#include "common/ticker.hpp"
#include "common/time_text.hpp"
#include "reporter/log_text.hpp"
#include "reporter/reporter.hpp"
#include "reporter/stream_handle.hpp"

namespace nodewarden::reporter {

template <typename Call>
grpc::Status Reporter::unaryCall(Call&& call) {
  auto channel = currentChannel();
  if (!channel) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection to the server");
  grpc::ClientContext context;
  {
    std::lock_guard lock(mu_);
    if (disconnected_) return grpc::Status(grpc::StatusCode::CANCELLED, "agent is stopping");
    unary_calls_.insert(&context);
  }
  auto stub = wire::AgentService::NewStub(channel);
  grpc::Status status = call(*stub, &context);
  {
    std::lock_guard lock(mu_);
    unary_calls_.erase(&context);
  }
  return status;
}

namespace {

// One node report: the unary call first; when it fails, the same record on
// the stream. `engine` names it in the log lines ("PostgreSQL", "MongoDB",
// "MSSQL"). `unary` returns the call's status and the server's status word.
template <typename Unary, typename Fallback>
Status SendWithFallback(std::string_view engine, Unary&& unary, Fallback&& fallback) {
  const auto [status, server_status] = unary();
  if (status.ok()) {
    log::Logf("{} bilgileri başarıyla gönderildi. Sunucu durumu: {}", engine, server_status);
    return {};
  }
  log::Logf("{} bilgileri yeni RPC ile gönderilemedi: {}. Eski yöntem deneniyor...", engine,
            RpcError(status));
  if (auto st = fallback(); !st) {
    log::Logf("{} bilgileri eski yöntemle de gönderilemedi: {}", engine, st.error());
    return st;
  }
  log::Logf("{} bilgileri başarıyla eski yöntemle gönderildi", engine);
  return {};
}

}  // namespace

void Reporter::StartPeriodicReporting(Duration interval, const std::string& platform) {
  auto ticker_stop = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> previous;
  {
    std::lock_guard lock(mu_);
    if (disconnected_) return;
    previous = std::exchange(ticker_stop_, ticker_stop);
  }
  // The previous thread gets no more ticks; it ends once its report is done.
  if (previous) previous->Close();
  report_threads_.Start(
      [this, ticker_stop, interval, platform] { reportingLoop(ticker_stop, interval, platform); });
  log::Logf("Periyodik raporlama başlatıldı: Her {}", DurationText(interval));
}

void Reporter::reportingLoop(std::shared_ptr<StopSignal> ticker_stop, Duration interval,
                             std::string platform) {
  if (interval <= Duration::zero()) return;
  // Ticks that fall due during a report collapse into one that fires at
  // once; the schedule keeps its phase, which starts at a random point of
  // the first interval so that a fleet does not report in step.
  Ticker ticks(env_.Now(), interval, FirstTick(timings_, interval));
  while (true) {
    const auto now = env_.Now();
    ticks.Clamp(now);
    if (!ticks.Due(now)) {
      if (!env_.SleepFor(ticks.next() - now, ticker_stop.get())) return;
      continue;
    }
    ticks.Take(now);
    if (ticker_stop->IsClosed() || stop_.IsClosed()) return;
    log::Logf("Periyodik raporlama başlatılıyor (platform: {})...", platform);
    if (auto st = SendNodeReport(); !st) {
      log::Logf("Periyodik raporlama hatası: {}", st.error());
    }
  }
}

namespace {

// Every engine's record passes here before it is sent: a text the database
// or the host handed over (a version, a path) cannot grow a report past
// what the server takes, nor the log lines that show it.
void BoundRecord(engine::NodeReport& report) {
  const bool cut = std::visit([](auto& record) { return BoundTextFields(record); }, report);
  if (cut) log::Logf("Düğüm raporunun {} bayttan uzun alanları kırpıldı", kMaxFieldBytes);
}

}  // namespace

Status Reporter::SendNodeReport() {
  if (!parts_.engine) return {};
  auto report = parts_.engine->BuildNodeReport({hostName(), localIP()}, stop_);
  if (!report) return Fail(report.error());
  BoundRecord(*report);
  return std::visit([this](const auto& record) { return sendRecord(record); }, *report);
}

Status Reporter::ReportOnStream(const engine::NodeReport& report) {
  engine::NodeReport bounded = report;
  BoundRecord(bounded);
  return std::visit([this](const auto& record) { return streamRecord(record); }, bounded);
}

Status Reporter::sendRecord(const wire::PostgresInfo& info) {
  wire::PostgresInfoRequest request;
  *request.mutable_postgres_info() = info;
  return SendWithFallback(
      "PostgreSQL",
      [&] {
        wire::PostgresInfoResponse response;
        grpc::Status status = unaryCall([&](auto& stub, grpc::ClientContext* ctx) {
          return stub.SendPostgresInfo(ctx, request, &response);
        });
        return std::make_pair(status, response.status());
      },
      [&] { return streamRecord(info); });
}

Status Reporter::sendRecord(const wire::MongoInfo& record) {
  log::Logf("MongoDB Bilgileri: Cluster={}, Status={}, NodeStatus={}, Version={}",
            record.cluster_name(), record.mongo_status(), record.node_status(),
            record.mongo_version());
  wire::MongoInfo info = record;
  if (info.hostname().empty()) info.set_hostname(hostName());
  if (info.ip().empty()) info.set_ip(localIP());

  wire::MongoInfoRequest request;
  *request.mutable_mongo_info() = info;
  return SendWithFallback(
      "MongoDB",
      [&] {
        wire::MongoInfoResponse response;
        grpc::Status status = unaryCall([&](auto& stub, grpc::ClientContext* ctx) {
          return stub.SendMongoInfo(ctx, request, &response);
        });
        return std::make_pair(status, response.status());
      },
      [&] { return streamRecord(info); });
}

Status Reporter::sendRecord(const wire::MSSQLInfo& info) {
  log::Logf(
      "MSSQL bilgileri: IP={}, Hostname={}, NodeStatus={}, Version={}, Status={}, Instance={}",
      info.ip(), info.hostname(), info.node_status(), info.version(), info.status(),
      info.instance());
  wire::MSSQLInfoRequest request;
  *request.mutable_mssql_info() = info;
  return SendWithFallback(
      "MSSQL",
      [&] {
        wire::MSSQLInfoResponse response;
        grpc::Status status = unaryCall([&](auto& stub, grpc::ClientContext* ctx) {
          return stub.SendMSSQLInfo(ctx, request, &response);
        });
        return std::make_pair(status, response.status());
      },
      [&] { return streamRecord(info); });
}

Status Reporter::streamRecord(const wire::PostgresInfo& info) {
  wire::AgentMessage message;
  *message.mutable_postgres_info() = info;
  if (auto st = Send(message); !st) return st;
  log::Logf("Veriler raporlandı: {}", info.hostname());
  return {};
}

Status Reporter::streamRecord(const wire::MongoInfo& info) {
  wire::AgentMessage message;
  *message.mutable_mongo_info() = info;
  if (auto st = Send(message); !st) return st;
  log::Logf("MongoDB verileri raporlandı: {}", info.hostname());
  return {};
}

Status Reporter::streamRecord(const wire::MSSQLInfo& info) {
  wire::AgentMessage message;
  *message.mutable_mssql_info() = info;
  if (auto st = Send(message); !st) {
    return Fail(st.error().Wrap("MSSQL bilgileri gönderilemedi"));
  }
  log::Logf("MSSQL bilgileri başarıyla raporlandı: {}", info.hostname());
  return {};
}

}  // namespace nodewarden::reporter
