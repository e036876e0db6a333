// Node reports: gathered from the probes, sent with the platform's unary
// call, and on the Connect stream when that call fails; plus the periodic
// reporting timer.
#include <cmath>
#include <string_view>
#include <utility>

#include "common/logger.hpp"
#include "reporter/link_status.hpp"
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
  auto stub = ::agent::AgentService::NewStub(channel);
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
            StatusError(status));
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
  auto next_tick = env_.Now() + interval;
  while (true) {
    const auto now = env_.Now();
    if (now < next_tick) {
      if (!env_.SleepFor(next_tick - now, ticker_stop.get())) return;
      continue;
    }
    if (ticker_stop->IsClosed() || stop_.IsClosed()) return;
    log::Logf("Periyodik raporlama başlatılıyor (platform: {})...", platform);
    if (auto st = reportByPlatform(platform); !st) {
      log::Logf("Periyodik raporlama hatası: {}", st.error());
    }
    // Ticks that fell due during the report collapse into one pending tick
    // that fires at once; the schedule keeps its phase.
    next_tick += interval;
    const auto after = env_.Now();
    if (after > next_tick) next_tick += ((after - next_tick) / interval) * interval;
  }
}

Status Reporter::reportByPlatform(const std::string& platform) {
  if (platform == "postgres") return SendPostgresInfo();
  if (platform == "mongo") return SendMongoInfo();
  if (platform == "mssql") return SendMSSQLInfo();
  return {};
}

::agent::PostgresInfo Reporter::buildPostgresInfo() {
  const NodeProbes& p = parts_.probes;
  // Once the link is stopping no further probe starts: the report will not
  // be sent, and a probe begun after Disconnect's interrupt could wait on a
  // stalled server for good.
  auto run = [this](const auto& probe, auto fallback) -> decltype(fallback) {
    if (!probe || stop_.IsClosed()) return fallback;
    return probe();
  };
  ::agent::PostgresInfo info;
  info.set_hostname(hostName());
  info.set_ip(localIP());
  const auto disk = run(p.pg_disk_usage, std::make_pair(std::string("N/A"), 0));
  info.set_free_disk(disk.first);
  info.set_fd_percent(disk.second);
  info.set_node_status(run(p.pg_node_status, std::string("Unknown")));
  info.set_total_vcpu(run(p.pg_total_vcpu, int32_t{0}));
  info.set_total_memory(run(p.pg_total_memory, int64_t{0}));
  info.set_config_path(run(p.pg_config_path, std::string()));
  info.set_pg_service_status(run(p.pg_service_status, std::string("Unknown")));
  info.set_pg_version(run(p.pg_version, std::string("Unknown")));
  info.set_replication_lag_sec(static_cast<int64_t>(std::trunc(run(p.pg_replication_lag_sec, 0.0))));
  info.set_cluster_name(cfg_.PostgreSQL.Cluster);
  info.set_location(cfg_.PostgreSQL.Location);
  info.set_pg_bouncer_status("N/A");
  return info;
}

Status Reporter::SendPostgresInfo() {
  log::Log("SendPostgresInfo metodu çağrıldı");
  log::Log("PostgreSQL bilgileri toplanıyor...");
  const ::agent::PostgresInfo info = buildPostgresInfo();
  log::Logf("PostgreSQL bilgileri alındı: {}", info.ShortDebugString());

  ::agent::PostgresInfoRequest request;
  *request.mutable_postgres_info() = info;
  return SendWithFallback(
      "PostgreSQL",
      [&] {
        ::agent::PostgresInfoResponse response;
        grpc::Status status = unaryCall([&](auto& stub, grpc::ClientContext* ctx) {
          return stub.SendPostgresInfo(ctx, request, &response);
        });
        return std::make_pair(status, response.status());
      },
      [&] { return Report(info); });
}

Status Reporter::SendMongoInfo() {
  log::Log("MongoDB bilgileri toplanıyor...");
  std::optional<::agent::MongoInfo> record;
  if (parts_.probes.mongo_info) record = parts_.probes.mongo_info();
  if (!record) return Fail(Error::NotFound("MongoDB bilgileri alınamadı"));
  log::Logf("MongoDB Bilgileri: Cluster={}, Status={}, NodeStatus={}, Version={}",
            record->cluster_name(), record->mongo_status(), record->node_status(),
            record->mongo_version());
  ::agent::MongoInfo info = *record;
  if (info.hostname().empty()) info.set_hostname(hostName());
  if (info.ip().empty()) info.set_ip(localIP());

  ::agent::MongoInfoRequest request;
  *request.mutable_mongo_info() = info;
  return SendWithFallback(
      "MongoDB",
      [&] {
        ::agent::MongoInfoResponse response;
        grpc::Status status = unaryCall([&](auto& stub, grpc::ClientContext* ctx) {
          return stub.SendMongoInfo(ctx, request, &response);
        });
        return std::make_pair(status, response.status());
      },
      [&] { return ReportMongo(info); });
}

Status Reporter::SendMSSQLInfo() {
  log::Log("MSSQL bilgileri toplanıyor...");
  std::optional<::agent::MSSQLInfo> record;
  if (parts_.probes.mssql_info) record = parts_.probes.mssql_info();
  if (!record) return Fail(Error::NotFound("MSSQL bilgileri alınamadı"));
  const ::agent::MSSQLInfo& info = *record;
  log::Logf("MSSQL bilgileri: IP={}, Hostname={}, NodeStatus={}, Version={}, Status={}, Instance={}",
            info.ip(), info.hostname(), info.node_status(), info.version(), info.status(),
            info.instance());

  ::agent::MSSQLInfoRequest request;
  *request.mutable_mssql_info() = info;
  return SendWithFallback(
      "MSSQL",
      [&] {
        ::agent::MSSQLInfoResponse response;
        grpc::Status status = unaryCall([&](auto& stub, grpc::ClientContext* ctx) {
          return stub.SendMSSQLInfo(ctx, request, &response);
        });
        return std::make_pair(status, response.status());
      },
      [&] { return ReportMSSQLInfo(info); });
}

Status Reporter::Report(const ::agent::PostgresInfo& info) {
  ::agent::AgentMessage message;
  *message.mutable_postgres_info() = info;
  if (auto st = Send(message); !st) return st;
  log::Logf("Veriler raporlandı: {}", info.hostname());
  return {};
}

Status Reporter::ReportMongo(const ::agent::MongoInfo& info) {
  ::agent::AgentMessage message;
  *message.mutable_mongo_info() = info;
  if (auto st = Send(message); !st) return st;
  log::Logf("MongoDB verileri raporlandı: {}", info.hostname());
  return {};
}

Status Reporter::ReportMSSQLInfo(const ::agent::MSSQLInfo& info) {
  ::agent::AgentMessage message;
  *message.mutable_mssql_info() = info;
  if (auto st = Send(message); !st) {
    return Fail(st.error().Wrap("MSSQL bilgileri gönderilemedi"));
  }
  log::Logf("MSSQL bilgileri başarıyla raporlandı: {}", info.hostname());
  return {};
}

}  // namespace nodewarden::reporter
