#include "agent/agent.hpp"

#include "common/logger.hpp"

namespace nodewarden::agent {

Agent::Agent(const config::AgentConfig& cfg, Collector& collector, reporter::Reporter& reporter)
    : cfg_(cfg), collector_(collector), reporter_(reporter) {}

Agent::~Agent() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(collect_thread_);
  }
  if (t.joinable()) t.join();
}

void Agent::SetPlatform(std::string platform) {
  platform_ = std::move(platform);
  log::Logf("Agent platformu ayarlandı: {}", platform_);
}

Status Agent::Start() {
  log::Logf("Agent başlatılıyor: {} (Platform: {})", cfg_.Name, platform_);
  if (auto st = reporter_.Connect(); !st) return st;

  std::string test_result;
  if (platform_ == "postgres") {
    test_result = collector_.TestPostgresConnection();
    log::Logf("PostgreSQL bağlantı testi sonucu: {}", test_result);
  } else if (platform_ == "mongo") {
    test_result = testMongoConnection();
    log::Logf("MongoDB bağlantı testi sonucu: {}", test_result);
  } else if (platform_ == "mssql") {
    test_result = testMSSQLConnection();
    log::Logf("MSSQL bağlantı testi sonucu: {}", test_result);
  }

  if (auto st = reporter_.AgentRegistration(test_result, platform_); !st) {
    return Fail(st.error().Wrap("agent bilgileri gönderilemedi"));
  }

  {
    std::lock_guard lock(mu_);
    if (!stopped_ && !collect_thread_.joinable()) {
      collect_thread_ = std::thread([this] { collectData(); });
    }
  }
  log::Logf("Agent başarıyla başlatıldı: {}", cfg_.Name);
  return {};
}

void Agent::Stop() {
  log::Logf("Agent durduruluyor: {}", cfg_.Name);
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(collect_thread_);
  }
  reporter_.Disconnect();
  // The report in flight fails once the link is down.
  if (t.joinable()) t.join();
}

void Agent::collectData() {
  if (platform_ == "postgres") {
    const reporter::NodeProbes& probes = reporter_.probes();
    PostgresInfo info;
    info.set_cluster_name(cfg_.PostgreSQL.Cluster);
    info.set_location(cfg_.PostgreSQL.Location);
    info.set_pg_bouncer_status(probes.pg_bouncer_status ? probes.pg_bouncer_status() : "Unknown");
    info.set_pg_service_status(probes.pg_service_status ? probes.pg_service_status() : "Unknown");
    (void)reporter_.Report(info);
  } else if (platform_ == "mongo") {
    reportMongoInfo();
  } else if (platform_ == "mssql") {
    reportMSSQLInfo();
  }
}

std::string Agent::testMongoConnection() {
  log::Log("MongoDB bağlantısı test ediliyor...");
  auto result = collector_.TestMongoConnection();
  if (!result) return "ERROR: " + result.error().message();
  return *result;
}

std::string Agent::testMSSQLConnection() {
  log::Log("MSSQL bağlantısı test ediliyor...");
  return collector_.TestMSSQLConnection();
}

void Agent::reportMongoInfo() { reportNodeInfo("MongoDB", [this] { return reporter_.SendMongoInfo(); }); }

void Agent::reportMSSQLInfo() { reportNodeInfo("MSSQL", [this] { return reporter_.SendMSSQLInfo(); }); }

void Agent::reportNodeInfo(std::string_view engine, const std::function<Status()>& send) {
  log::Logf("{} bilgileri toplanıyor...", engine);
  if (auto st = send(); !st) {
    log::Logf("{} bilgileri gönderilemedi: {}", engine, st.error());
  } else {
    log::Logf("{} bilgileri başarıyla raporlandı", engine);
  }
}

}  // namespace nodewarden::agent
