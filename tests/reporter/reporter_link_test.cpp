// The server link against a real AgentService peer over loopback: every
// failure is a real gRPC event (a stream ended by the server, a server that
// went away), with the waits scaled down.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.hpp"
#include "devserver/dev_server.hpp"
#include "engine/postgres/db/connection.hpp"
#include "engine/shared/shared_commands.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/log_text.hpp"
#include "reporter/reporter.hpp"
#include "support/fake_env.hpp"
#include "support/scripted_engine.hpp"
#include "support/silent_listener.hpp"

namespace nodewarden::reporter {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using nlohmann::json;
using testing::FastTimings;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWait = 10s;  // only reached when a test fails

// The lines that mark an alarm monitor's life, in log order.
std::vector<std::string> MonitorLifecycle(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& text : logs.Texts()) {
    if (text == "Alarm monitörü başlatıldı") out.push_back("start");
    if (text == "Alarm monitörü durduruldu") out.push_back("stop");
    if (text == "AlarmMonitor client'ı güncellendi") out.push_back("update");
  }
  return out;
}

// Parts whose alarm monitors run no checks; each is told the platform has no
// engine, which its cycle then logs.
ReporterParts MonitorParts() {
  ReporterParts parts;
  parts.host = std::make_shared<testing::FixedHost>();
  parts.alarm_checks = [] { return std::optional<alarm::Checks>(); };
  return parts;
}

class ReporterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    cfg_.Key = "node-key";
    cfg_.PostgreSQL.User = "pguser";
    cfg_.PostgreSQL.Pass = "pg pass";
    cfg_.PostgreSQL.Cluster = "c1";
    cfg_.PostgreSQL.Location = "dc1";
    cfg_.GRPC.ServerAddress = server_.address();
  }
  void TearDown() override { reporter_.reset(); }

  // The Reporter with `parts`; the commands every platform shares are added
  // to its table.
  Reporter& NewReporter(ReporterParts parts = {}, Timings timings = FastTimings()) {
    reporter_.reset();
    for (auto& route : engine::SharedCommands(parts.host)) parts.routes.push_back(std::move(route));
    parts.routes = SortRoutes(std::move(parts.routes));
    reporter_ = std::make_unique<Reporter>(cfg_, env_, timings, std::move(parts));
    return *reporter_;
  }
  // Connects, registers, and waits until the server holds the announcement,
  // so that the new stream is the server's current one.
  void ConnectAndRegister(const std::string& platform, const std::string& test = "success") {
    const int stream = server_.connects() + 1;
    ASSERT_TRUE(reporter_->Connect());
    auto st = reporter_->AgentRegistration(test, platform);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(WaitForAgentInfo(stream)) << logs_.Dump();
    ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  }

  // Messages received on Connect call number `stream` (from 1).
  std::vector<wire::AgentMessage> OnStream(int stream) const {
    std::vector<wire::AgentMessage> out;
    for (const auto& r : server_.StreamRecords()) {
      if (r.stream == stream) out.push_back(r.message);
    }
    return out;
  }
  // Waits for an AgentInfo on stream `stream` and returns it.
  std::optional<wire::AgentInfo> WaitForAgentInfo(int stream) const {
    std::optional<wire::AgentInfo> info;
    server_.WaitFor(
        [&] {
          for (const auto& m : OnStream(stream)) {
            if (m.has_agent_info()) {
              info = m.agent_info();
              return true;
            }
          }
          return false;
        },
        kWait);
    return info;
  }
  std::optional<json> Answer(const std::string& id, std::chrono::milliseconds wait = kWait) const {
    auto r = server_.WaitForQueryResult(id, wait);
    if (!r) return std::nullopt;
    auto text = devserver::ResultJson(*r);
    if (!text) return json{{"undecodable", text.error().message()}};
    return json::parse(*text);
  }
  int CountOnStream(int stream, bool (wire::AgentMessage::*has)() const) const {
    int n = 0;
    for (const auto& m : OnStream(stream)) n += (m.*has)();
    return n;
  }

  LogCapture logs_;  // first in, last out: outlives the Reporter's threads
  DevServer server_;
  config::AgentConfig cfg_;
  testing::LinkTestEnv env_;
  std::unique_ptr<Reporter> reporter_;
};

const json kPong = {{"status", "success"}, {"message", "pong"}};

// Parts whose engine counts the node reports it builds in `reports`.
ReporterParts CountingReports(std::atomic<int>& reports) {
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->report = [&reports](const engine::NodeIdentity&,
                                const StopSignal&) -> Expected<engine::NodeReport> {
    ++reports;
    return engine::NodeReport(wire::PostgresInfo());
  };
  ReporterParts parts;
  parts.engine = scripted;
  return parts;
}

TEST_F(ReporterLinkTest, RegistrationCarriesEveryFieldOnEveryPlatform) {
  struct Case {
    std::string platform;
    bool pg_auth, mongo_auth, mssql_auth;
    bool want_auth;
  };
  const std::vector<Case> cases = {
      {"postgres", true, false, true, true}, {"postgres", false, true, true, false},
      {"mongo", false, true, true, true},    {"mongo", true, false, true, false},
      {"mssql", true, true, true, false},  // SQL Server credentials never set the flag
      {"oracle", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " pg=" + std::to_string(c.pg_auth) +
                 " mongo=" + std::to_string(c.mongo_auth));
    cfg_.PostgreSQL.Auth = c.pg_auth;
    cfg_.Mongo.Auth = c.mongo_auth;
    cfg_.MSSQL.Auth = c.mssql_auth;
    // The engine of the platform decides the flag.
    const engine::EngineContext ctx{cfg_, env_, std::make_shared<testing::FixedHost>(),
                                    FastTimings()};
    ReporterParts parts;
    parts.engine = engine::NewEngine(engine::ParsePlatform(c.platform), ctx);
    if (parts.engine) {
      // Only the registration is looked at here.
      auto scripted = std::make_shared<testing::ScriptedEngine>();
      scripted->auth = parts.engine->Auth();
      parts.engine = scripted;
    }
    NewReporter(parts);
    const int stream = server_.connects() + 1;
    ConnectAndRegister(c.platform, "test-" + c.platform);
    auto info = WaitForAgentInfo(stream);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->key(), "node-key");
    EXPECT_EQ(info->agent_id(), "agent_testhost");
    EXPECT_EQ(info->hostname(), "testhost");
    EXPECT_EQ(info->ip(), "10.1.2.3");
    EXPECT_EQ(info->platform(), c.platform);
    EXPECT_EQ(info->auth(), c.want_auth);
    EXPECT_EQ(info->test(), "test-" + c.platform);
    EXPECT_EQ(info->postgres_user(), "pguser");
    EXPECT_EQ(info->postgres_pass(), "pg pass");
    // The announcement is the first message of the stream.
    EXPECT_TRUE(OnStream(stream).front().has_agent_info());
    reporter_->Disconnect();
  }
  EXPECT_EQ(logs_.Count("Agent bilgileri stream üzerinden gönderildi (Platform: mssql)"), 1);
}

TEST_F(ReporterLinkTest, ConnectFailsPromptlyWhenTheServerIsDown) {
  DevServer gone;
  ASSERT_TRUE(gone.Start());
  const std::string address = gone.address();
  gone.Shutdown();
  cfg_.GRPC.ServerAddress = address;
  Timings t = FastTimings();
  t.connect_setup_timeout = 30s;  // the failed attempt must end it, not the limit
  Reporter& r = NewReporter({}, t);

  const auto t0 = Clock::now();
  auto st = r.Connect();
  const auto elapsed = Clock::now() - t0;
  ASSERT_FALSE(st);
  // The text names the cause the RPC library gives, not only the state.
  EXPECT_TRUE(st.error().message().starts_with("stream bağlantısı kurulamadı: connection to " +
                                               address + " failed (TRANSIENT_FAILURE): "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("Connection refused"), std::string::npos)
      << st.error().message();
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(logs_.Has("NodeWarden sunucusuna bağlanıyor: " + address));
  EXPECT_FALSE(logs_.HasPrefix("NodeWarden sunucusuna bağlandı"));

  cfg_.GRPC.ServerAddress = "";
  auto empty = NewReporter({}, t).Connect();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("gRPC bağlantısı kurulamadı: "));
}

TEST_F(ReporterLinkTest, StreamEndedByServerReconnectsAtOnceWithTheSameListener) {
  Timings t = FastTimings();
  t.closing_transport_wait = 30s;  // would stall the test if the end were misread
  NewReporter({}, t);
  ConnectAndRegister("oracle");
  ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));

  server_.EndStream(grpc::Status::OK);
  auto info = WaitForAgentInfo(2);
  ASSERT_TRUE(info) << logs_.Dump();
  EXPECT_EQ(info->test(), "reconnected");
  EXPECT_EQ(info->platform(), "oracle");
  ASSERT_TRUE(logs_.WaitForLine("EOF sonrası yeniden bağlantı başarılı!")) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("Sunucu bağlantıyı kapattı (EOF). Yeniden bağlanmayı deneyeceğim..."));
  EXPECT_TRUE(logs_.Has("Yeniden bağlantı tamamlandı. Platform: oracle"));

  // The one listener now reads the new stream.
  ASSERT_TRUE(server_.SendQuery("after-eof", "ping", ""));
  EXPECT_EQ(Answer("after-eof"), kPong);
  EXPECT_EQ(logs_.Count("Komut dinleme döngüsü başlatıldı"), 1);
  EXPECT_EQ(logs_.Count("Sunucudan komut dinleme başlatıldı"), 1);
  EXPECT_EQ(server_.connects(), 2);
}

// The periodic reports run on the wall clock; a clock set back (a time
// correction, a restored machine) must not hold them back by as much.
TEST_F(ReporterLinkTest, PeriodicReportsKeepTheirPeriodWhenTheClockIsSetBack) {
  testing::FakeEnv fake(env_);
  std::atomic<int> reports{0};
  ReporterParts parts = CountingReports(reports);
  // Never connected: each report fails to go out, which is only logged.
  Reporter r(cfg_, fake, FastTimings(), parts);
  std::atomic<bool> set_back{false};
  fake.SetSleepHook([&](std::chrono::nanoseconds) {
    if (reports == 2 && !set_back.exchange(true)) fake.SetNow(fake.Now() - 1h);
  });
  r.StartPeriodicReporting(30s, "postgres");
  const auto until = Clock::now() + kWait;
  while (reports < 4 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  r.Disconnect();
  EXPECT_GE(reports, 4);
  EXPECT_TRUE(set_back);
  for (const auto d : fake.Sleeps()) EXPECT_LE(d, std::chrono::nanoseconds(30s));
}

// A fleet restarted together must not report together ever after: the
// first periodic report falls at a random point of the first interval (never
// at once), the later ones an interval apart.
TEST_F(ReporterLinkTest, PeriodicReportsStartAtARandomPointOfTheirFirstInterval) {
  struct Case {
    double jitter;
    double draw;
    Duration first;
  };
  const Case cases[] = {
      {0.0, 0.5, 30s},
      {0.2, 0.0, 30s},
      {0.2, 0.25, 22500ms},
      {0.2, 0.9999, 3ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    testing::FakeEnv fake(env_);
    std::atomic<int> reports{0};
    ReporterParts parts = CountingReports(reports);
    Timings t = FastTimings();
    t.jitter = c.jitter;
    t.jitter_source = [draw = c.draw] { return draw; };
    Reporter r(cfg_, fake, t, parts);
    r.StartPeriodicReporting(30s, "postgres");
    const auto until = Clock::now() + kWait;
    while (reports < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    r.Disconnect();
    const auto sleeps = fake.Sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[0], c.first);
    EXPECT_EQ(sleeps[1], 30s);
  }
}

TEST_F(ReporterLinkTest, RefusedUnaryReportsArriveOnTheStream) {
  struct Case {
    std::string platform;
    bool refuse;
  };
  const std::vector<Case> cases = {
      {"postgres", true}, {"mongo", true}, {"mssql", true}, {"postgres", false}};
  for (const auto& c : cases) {
    // Each platform's engine gives its own record.
    auto scripted = std::make_shared<testing::ScriptedEngine>();
    scripted->report = [platform = c.platform](const engine::NodeIdentity& self,
                                               const StopSignal&) -> Expected<engine::NodeReport> {
      if (platform == "mongo") {
        wire::MongoInfo m;  // the probe left host name and address empty
        m.set_cluster_name("rs-cluster");
        m.set_node_status("PRIMARY");
        return engine::NodeReport(m);
      }
      if (platform == "mssql") {
        wire::MSSQLInfo m;  // an empty host name is sent as it is
        m.set_ip("10.9.9.9");
        m.set_instance("MSSQLSERVER");
        return engine::NodeReport(m);
      }
      wire::PostgresInfo m;
      m.set_hostname(self.hostname);
      m.set_ip(self.ip);
      m.set_cluster_name("c1");
      m.set_location("dc1");
      m.set_pg_bouncer_status("N/A");
      m.set_node_status("Unknown");
      m.set_free_disk("N/A");
      return engine::NodeReport(m);
    };
    ReporterParts parts;
    parts.engine = scripted;
    SCOPED_TRACE(c.platform + (c.refuse ? " refused" : " accepted"));
    server_.SetRefuseNodeReports(c.refuse);
    const size_t accepted_before = server_.NodeReports().size();
    Timings t = FastTimings();
    t.report_interval = 150ms;
    NewReporter(parts, t);
    const int stream = server_.connects() + 1;
    ConnectAndRegister(c.platform);
    auto stream_reports = [&] {
      return CountOnStream(stream, &wire::AgentMessage::has_postgres_info) +
             CountOnStream(stream, &wire::AgentMessage::has_mongo_info) +
             CountOnStream(stream, &wire::AgentMessage::has_mssql_info);
    };
    if (c.refuse) {
      // One report at registration, then the periodic ones.
      ASSERT_TRUE(server_.WaitFor([&] { return stream_reports() >= 3; }, kWait)) << logs_.Dump();
      EXPECT_EQ(server_.NodeReports().size(), accepted_before);
    } else {
      ASSERT_TRUE(server_.WaitFor(
          [&] { return server_.NodeReports().size() >= accepted_before + 3; }, kWait));
      EXPECT_EQ(stream_reports(), 0);
    }
    // The client logs each success after the server has recorded it.
    const std::string done_line =
        !c.refuse               ? "PostgreSQL bilgileri başarıyla gönderildi. Sunucu durumu: ok"
        : c.platform == "mongo" ? "MongoDB bilgileri başarıyla eski yöntemle gönderildi"
        : c.platform == "mssql" ? "MSSQL bilgileri başarıyla eski yöntemle gönderildi"
                                : "PostgreSQL bilgileri başarıyla eski yöntemle gönderildi";
    EXPECT_TRUE(logs_.WaitForLine(done_line, 3));
    reporter_->Disconnect();

    std::vector<wire::AgentMessage> reports;
    if (c.refuse) {
      for (const auto& m : OnStream(stream)) {
        if (!m.has_agent_info()) reports.push_back(m);
      }
    } else {
      // A refused case's last call, cancelled by its Disconnect, may still be
      // handled by the server after the refusal was lifted; it is not ours.
      auto all = server_.NodeReports();
      for (auto it = all.begin() + accepted_before; it != all.end(); ++it) {
        if (!it->has_mssql_info() && !it->has_mongo_info()) reports.push_back(*it);
      }
    }
    for (const auto& m : reports) {
      if (c.platform == "postgres") {
        ASSERT_TRUE(m.has_postgres_info());
        EXPECT_EQ(m.postgres_info().hostname(), "testhost");
        EXPECT_EQ(m.postgres_info().ip(), "10.1.2.3");
        EXPECT_EQ(m.postgres_info().cluster_name(), "c1");
        EXPECT_EQ(m.postgres_info().location(), "dc1");
        EXPECT_EQ(m.postgres_info().pg_bouncer_status(), "N/A");
        EXPECT_EQ(m.postgres_info().node_status(), "Unknown");
        EXPECT_EQ(m.postgres_info().free_disk(), "N/A");
      } else if (c.platform == "mongo") {
        ASSERT_TRUE(m.has_mongo_info());
        EXPECT_EQ(m.mongo_info().hostname(), "testhost");
        EXPECT_EQ(m.mongo_info().ip(), "10.1.2.3");
        EXPECT_EQ(m.mongo_info().cluster_name(), "rs-cluster");
      } else {
        ASSERT_TRUE(m.has_mssql_info());
        EXPECT_EQ(m.mssql_info().hostname(), "");
        EXPECT_EQ(m.mssql_info().ip(), "10.9.9.9");
      }
    }
  }
  EXPECT_GE(logs_.CountPrefix("PostgreSQL bilgileri yeni RPC ile gönderilemedi: rpc error: code = "
                              "UNIMPLEMENTED"),
            3);
  EXPECT_GE(logs_.Count("PostgreSQL bilgileri başarıyla eski yöntemle gönderildi"), 3);
  EXPECT_GE(logs_.Count("MongoDB bilgileri başarıyla eski yöntemle gönderildi"), 3);
  EXPECT_GE(logs_.Count("MSSQL bilgileri başarıyla eski yöntemle gönderildi"), 3);
  EXPECT_GE(logs_.Count("PostgreSQL bilgileri başarıyla gönderildi. Sunucu durumu: ok"), 3);
  EXPECT_TRUE(logs_.Has("Periyodik raporlama başlatıldı: Her 150ms"));
  EXPECT_TRUE(logs_.Has("Periyodik raporlama başlatılıyor (platform: mssql)..."));
}

TEST_F(ReporterLinkTest, MissingNodeRecordsAreErrorsWithoutASend) {
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->label = "MSSQL";
  scripted->report = [](const engine::NodeIdentity&,
                        const StopSignal&) -> Expected<engine::NodeReport> {
    return Fail(Error::NotFound("MSSQL bilgileri alınamadı"));
  };
  ReporterParts parts;
  parts.engine = scripted;
  NewReporter(parts);
  ConnectAndRegister("mssql");
  EXPECT_TRUE(logs_.Has("MSSQL bilgileri gönderilemedi: MSSQL bilgileri alınamadı"));
  auto st = reporter_->SendNodeReport();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "MSSQL bilgileri alınamadı");
  reporter_->Disconnect();
  EXPECT_EQ(OnStream(1).size(), 1u);  // the announcement only
  EXPECT_EQ(server_.calls(devserver::UnaryCall::kNodeReport), 0);
}

TEST_F(ReporterLinkTest, PingIsAnsweredOnEveryPlatform) {
  for (const std::string platform : {"postgres", "mongo", "mssql", "oracle"}) {
    SCOPED_TRACE(platform);
    NewReporter();
    ConnectAndRegister(platform);
    for (const std::string cmd : {"ping", "PING", "Ping"}) {
      const std::string id = platform + "-" + cmd;
      ASSERT_TRUE(server_.SendQuery(id, cmd, ""));
      EXPECT_EQ(Answer(id), kPong) << id;
    }
    // A leading blank is not the ping command; the later query shows that
    // the earlier one has been handled.
    ASSERT_TRUE(server_.SendQuery(platform + "-blank", " ping", ""));
    ASSERT_TRUE(server_.SendQuery(platform + "-last", "ping", ""));
    EXPECT_EQ(Answer(platform + "-last"), kPong);
    auto blank = Answer(platform + "-blank", 0ms);
    if (blank) {
      EXPECT_EQ((*blank)["status"], "error") << *blank;
    }
    if (platform == "oracle" || platform == "mssql") {
      EXPECT_FALSE(blank);
    }
    reporter_->Disconnect();
  }
  EXPECT_EQ(logs_.Count("Ping komutu algılandı, özel yanıt gönderiliyor"), 16);
}

TEST_F(ReporterLinkTest, RegistrationAndErrorPayloadsAreIgnored) {
  NewReporter();
  ConnectAndRegister("oracle");
  wire::ServerMessage registration;
  registration.mutable_registration()->set_status("ok");
  wire::ServerMessage error;
  error.mutable_error()->set_code("E1");
  ASSERT_TRUE(server_.SendServerMessage(registration));
  ASSERT_TRUE(server_.SendServerMessage(error));
  ASSERT_TRUE(server_.SendQuery("after", "ping", ""));
  EXPECT_EQ(Answer("after"), kPong);
  EXPECT_EQ(logs_.Count("Bilinmeyen mesaj tipi alındı"), 2);
  EXPECT_EQ(logs_.Count("Sunucudan mesaj alındı - Tip: unknown (Son mesaj tipi: none)"), 2);
  const auto messages = OnStream(1);
  ASSERT_EQ(messages.size(), 2u);  // the announcement and the ping answer
  EXPECT_TRUE(messages[1].has_query_result());
}

wire::SystemMetrics SampleMetrics() {
  wire::SystemMetrics m;
  m.set_cpu_usage(12.5);
  m.set_memory_usage(40.25);
  m.set_load_average_1m(0.125);
  m.set_load_average_5m(0.125);
  m.set_load_average_15m(0.125);
  m.set_total_memory(16000);
  m.set_free_memory(8000);
  m.set_total_disk(500);
  m.set_free_disk(200);
  m.set_cpu_cores(8);
  m.set_os_version("Linux");
  m.set_kernel_version("6.1.0");
  m.set_uptime(3600);
  return m;
}

TEST_F(ReporterLinkTest, MetricsRequestIsAnsweredWithSystemMetrics) {
  ReporterParts parts;
  auto host = std::make_shared<testing::FixedHost>();
  host->metrics = {.cpu_usage = 12.5,
                   .cpu_cores = 8,
                   .load_average_1m = 0.125,
                   .load_average_5m = 0.125,
                   .load_average_15m = 0.125,
                   .total_memory = 16000,
                   .free_memory = 8000,
                   .memory_usage = 40.25,
                   .total_disk = 500,
                   .free_disk = 200,
                   .os_version = "Linux",
                   .kernel_version = "6.1.0",
                   .uptime = 3600};
  parts.host = host;
  NewReporter(parts);
  ConnectAndRegister("postgres");
  ASSERT_TRUE(server_.SendMetricsRequest("agent_testhost"));
  ASSERT_TRUE(server_.WaitFor(
      [&] { return CountOnStream(1, &wire::AgentMessage::has_system_metrics) == 1; }, kWait));
  for (const auto& m : OnStream(1)) {
    if (m.has_system_metrics()) {
      EXPECT_TRUE(
          google::protobuf::util::MessageDifferencer::Equals(m.system_metrics(), SampleMetrics()));
    }
  }
  ASSERT_TRUE(logs_.WaitForPrefix("Bellek durumu"));
  for (const char* line : {
           "Yeni sistem metrikleri isteği geldi (Agent ID: agent_testhost)",
           "Sistem metrikleri toplanıyor...",
           "Toplanan metrikler boyutları:",
           "  cpu_usage: 12.5 (size: ~8 bytes)",
           "  cpu_cores: 8 (size: ~4 bytes)",
           "  total_memory: 16000 (size: ~8 bytes)",
           "  load_average_15m: 0.125 (size: ~8 bytes)",
           "  os_version: Linux (size: 5 bytes)",
           "  kernel_version: 6.1.0 (size: 5 bytes)",
           "  uptime: 3600 (size: ~8 bytes)",
           "Sistem metrikleri stream üzerinden gönderiliyor... (Agent ID: agent_testhost)",
           "Sistem metrikleri başarıyla stream üzerinden gönderildi",
           "Bellek durumu - Alloc: 5 MB, Sys: 12 MB, NumGC: 0",
       }) {
    EXPECT_TRUE(logs_.Has(line)) << line;
  }

  // The query form answers the same figures as a map without "status".
  ASSERT_TRUE(server_.SendQuery("m1", "get_system_metrics", ""));
  auto answer = Answer("m1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 13u);
  EXPECT_EQ((*answer)["cpu_usage"], 12.5);
  EXPECT_EQ((*answer)["cpu_cores"], 8);
  EXPECT_EQ((*answer)["os_version"], "Linux");
  EXPECT_EQ((*answer)["uptime"], 3600);
  EXPECT_FALSE(answer->contains("status"));
  EXPECT_TRUE(logs_.WaitForLine("Sistem metrikleri sorgusu başarıyla yanıtlandı (QueryID: m1)"));
}

TEST_F(ReporterLinkTest, WithoutHostMetricsNothingMadeUpIsSent) {
  NewReporter();
  ConnectAndRegister("oracle");
  ASSERT_TRUE(server_.SendMetricsRequest("agent_testhost"));
  ASSERT_TRUE(server_.SendQuery("m2", "get_system_metrics", ""));
  auto answer = Answer("m2");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], "error");
  EXPECT_EQ(CountOnStream(1, &wire::AgentMessage::has_system_metrics), 0);
  EXPECT_TRUE(logs_.HasPrefix("Sistem metrikleri toplanamadı: "));
  EXPECT_TRUE(logs_.Has("Bellek durumu - Alloc: 5 MB, Sys: 12 MB, NumGC: 0"));
}

TEST_F(ReporterLinkTest, ThreeOtherReceiveErrorsInARowAddOneReconnection) {
  Timings t = FastTimings();
  t.error_streak_wait = 300ms;
  NewReporter({}, t);
  ConnectAndRegister("oracle");
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));
  server_.EndStream(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));

  const std::string error_line =
      "Sunucudan mesaj alınırken hata: rpc error: code = INTERNAL desc = boom";
  const std::string streak_line = "Üst üste 3 bağlantı hatası. Yeniden bağlanmayı deniyorum...";
  ASSERT_TRUE(logs_.WaitForLine(streak_line)) << logs_.Dump();
  auto info = WaitForAgentInfo(2);
  ASSERT_TRUE(info) << logs_.Dump();
  EXPECT_EQ(info->test(), "reconnected");
  ASSERT_TRUE(server_.SendQuery("after-streak", "ping", ""));
  EXPECT_EQ(Answer("after-streak"), kPong);

  EXPECT_EQ(logs_.Count(error_line), 3);
  EXPECT_EQ(logs_.Count(streak_line), 1);
  EXPECT_LT(*logs_.TimeOf(error_line, 3), *logs_.TimeOf(streak_line));
  const auto reconnected = logs_.TimeOf("NodeWarden sunucusuna bağlandı", 2);
  ASSERT_TRUE(reconnected);
  EXPECT_GE(*reconnected - *logs_.TimeOf(streak_line), 300ms);
  EXPECT_EQ(server_.connects(), 2);
}

// Bytes the server sends that are not a ServerMessage: each is one receive
// error of the plain kind on a stream that goes on, so the next command is
// still answered; only three in a row add a reconnection.
TEST_F(ReporterLinkTest, UndecodableMessagesAreReceiveErrorsOnAStreamThatGoesOn) {
  NewReporter();
  ConnectAndRegister("oracle");
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));

  // A query serialised whole, then "@@" in it overwritten in place.
  auto query_with = [](const std::string& command, const std::string& database,
                       const std::string& replacement) {
    wire::ServerMessage m;
    m.mutable_query()->set_query_id("undecodable");
    m.mutable_query()->set_command(command);
    m.mutable_query()->set_database(database);
    std::string bytes = m.SerializeAsString();
    bytes.replace(bytes.find("@@"), 2, replacement);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"command not UTF-8", query_with("SELECT '@@'", "postgres", "\xc3\x28")},
      {"database not UTF-8", query_with("ping", "db@@", "\xff\xfe")},
      // A field tag whose varint never ends.
      {"not a message", std::string(6, '\xff')},
      {"cut short", query_with("ping", "@@", "ok").substr(0, 10)},
  };
  const std::string error_prefix = "Sunucudan mesaj alınırken hata: undecodable ServerMessage of ";
  int errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_.SendRawBytes(c.bytes));
    ASSERT_TRUE(server_.SendQuery("after " + c.name, "ping", ""));
    EXPECT_EQ(Answer("after " + c.name), kPong) << logs_.Dump();
    EXPECT_EQ(logs_.CountPrefix(error_prefix), ++errors);
    EXPECT_TRUE(logs_.Has(error_prefix + std::to_string(c.bytes.size()) +
                          " bytes (malformed, or a text field that is not UTF-8)"));
  }
  EXPECT_EQ(server_.connects(), 1);
  EXPECT_EQ(logs_.CountPrefix("Üst üste "), 0);

  // Three in a row: one more reconnection, then commands on the new stream.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_.SendRawBytes(cases[2].bytes));
  ASSERT_TRUE(logs_.WaitForLine("Üst üste 3 bağlantı hatası. Yeniden bağlanmayı deniyorum..."))
      << logs_.Dump();
  auto info = WaitForAgentInfo(2);
  ASSERT_TRUE(info) << logs_.Dump();
  EXPECT_EQ(info->test(), "reconnected");
  ASSERT_TRUE(server_.SendQuery("after streak", "ping", ""));
  EXPECT_EQ(Answer("after streak"), kPong);

  // The end of the stream is still seen as such.
  server_.EndStream(grpc::Status::OK);
  ASSERT_TRUE(WaitForAgentInfo(3)) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("Sunucu bağlantıyı kapattı (EOF). Yeniden bağlanmayı deneyeceğim..."));
  for (const auto& m : server_.StreamMessages()) {
    EXPECT_FALSE(m.has_query_result() && m.query_result().query_id() == "undecodable");
  }
  EXPECT_EQ(logs_.Count("Komut dinleme döngüsü başlatıldı"), 1);
}

TEST_F(ReporterLinkTest, ThrottlingWaitsBeforeReconnecting) {
  Timings t = FastTimings();
  t.throttle_wait = 300ms;
  NewReporter({}, t);
  ConnectAndRegister("oracle");
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));
  server_.EndStream(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too_many_pings"));
  ASSERT_TRUE(logs_.WaitForLine("ENHANCE_YOUR_CALM sonrası yeniden bağlantı başarılı!"))
      << logs_.Dump();
  const std::string throttle_line =
      "Sunucu ping frekansından dolayı bağlantıyı kapattı (ENHANCE_YOUR_CALM). Bekleyip yeniden "
      "bağlanılacak...";
  ASSERT_TRUE(logs_.Has(throttle_line));
  EXPECT_GE(*logs_.TimeOf("NodeWarden sunucusuna bağlandı", 2) - *logs_.TimeOf(throttle_line),
            300ms);
  EXPECT_FALSE(logs_.HasPrefix("Sunucu bağlantıyı kapatıyor"));
  EXPECT_EQ(WaitForAgentInfo(2)->test(), "reconnected");
}

// A server keeping gRPC's strict default ping policy against an agent whose
// keep-alive is scaled down: the server ends the connection with GOAWAY
// ENHANCE_YOUR_CALM "too_many_pings", in whatever form the library hands it
// to the stream. That is throttling (its own wait, not the closing
// transport's, and no count toward the three-error rule).
TEST_F(ReporterLinkTest, TooManyPingsFromARealServerIsThrottling) {
  devserver::DevServerOptions strict;
  strict.min_ping_interval = 5min;  // gRPC's own default
  strict.max_ping_strikes = 2;
  DevServer server(strict);
  ASSERT_TRUE(server.Start());
  cfg_.GRPC.ServerAddress = server.address();
  // No engine and no monitor: after the announcement the stream is quiet
  // but for the keep-alive.
  Timings t = FastTimings();
  t.link_keepalive_time = 20ms;
  t.link_keepalive_timeout = 5s;
  t.throttle_wait = 300ms;
  t.closing_transport_wait = 30s;  // would stall the test if the GOAWAY were misread
  Reporter& r = NewReporter({}, t);
  ASSERT_TRUE(r.Connect());
  ASSERT_TRUE(r.AgentRegistration("success", "oracle"));

  const std::string throttle_line =
      "Sunucu ping frekansından dolayı bağlantıyı kapattı (ENHANCE_YOUR_CALM). Bekleyip yeniden "
      "bağlanılacak...";
  ASSERT_TRUE(logs_.WaitForLine("ENHANCE_YOUR_CALM sonrası yeniden bağlantı başarılı!", 2, 30s))
      << logs_.Dump();
  EXPECT_FALSE(logs_.HasPrefix("Sunucu bağlantıyı kapatıyor")) << logs_.Dump();
  EXPECT_FALSE(logs_.HasPrefix("Sunucudan mesaj alınırken hata")) << logs_.Dump();
  EXPECT_FALSE(logs_.HasPrefix("Üst üste")) << logs_.Dump();
  // The throttling wait passed before the reconnection dialled.
  const auto throttled = logs_.TimeOf(throttle_line);
  ASSERT_TRUE(throttled);
  EXPECT_GE(*logs_.TimeOf("gRPC sunucusuna yeniden bağlanılıyor (deneme 1/5)...") - *throttled,
            300ms);
  EXPECT_GE(server.connects(), 3);
}

TEST_F(ReporterLinkTest, ServerGoneAndBackOnTheSamePortIsReconnected) {
  NewReporter();
  ConnectAndRegister("oracle");
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));
  server_.Shutdown();
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucu bağlantıyı kapatıyor: rpc error: code = UNAVAILABLE"))
      << logs_.Dump();
  ASSERT_TRUE(
      logs_.WaitForPrefix("Yeniden bağlantı başarısız (1/5): stream bağlantısı kurulamadı: "))
      << logs_.Dump();
  ASSERT_TRUE(server_.Start());
  auto info = WaitForAgentInfo(2);
  ASSERT_TRUE(info) << logs_.Dump();
  EXPECT_EQ(info->test(), "reconnected");
  ASSERT_TRUE(server_.SendQuery("after-restart", "ping", ""));
  EXPECT_EQ(Answer("after-restart"), kPong);
  EXPECT_EQ(logs_.Count("Komut dinleme döngüsü başlatıldı"), 1);
}

TEST_F(ReporterLinkTest, RegistrationGivesUpAfterThreeAttemptsWhenTheServerStaysDown) {
  DevServer gone;
  ASSERT_TRUE(gone.Start());
  cfg_.GRPC.ServerAddress = gone.address();
  gone.Shutdown();
  Reporter& r = NewReporter();
  auto st = r.AgentRegistration("success", "oracle");  // no stream was ever opened
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agent bilgileri gönderilemedi: agent bilgileri gönderilemedi: EOF");
  EXPECT_TRUE(logs_.Has("Agent bilgisi gönderimi başarısız (deneme 1/3): EOF"));
  EXPECT_EQ(logs_.Count("Bağlantı hatası tespit edildi, yeniden bağlanılacak..."), 1);
  EXPECT_TRUE(logs_.Has("Stream bağlantısı yenileniyor (deneme 2/3)..."));
  EXPECT_TRUE(logs_.Has("Stream bağlantısı yenileniyor (deneme 3/3)..."));
  EXPECT_EQ(logs_.CountPrefix("Stream yeniden bağlantı hatası: maksimum yeniden bağlantı denemesi "
                              "aşıldı: stream bağlantısı kurulamadı: "),
            2);
  // Five attempts per reconnection, waits growing by half each time; each
  // line carries the library's cause after the state.
  const std::string cause = "stream bağlantısı kurulamadı: connection to " +
                            cfg_.GRPC.ServerAddress + " failed (TRANSIENT_FAILURE): ";
  const std::vector<std::pair<int, std::string>> waits = {
      {1, "0.02"}, {2, "0.03"}, {3, "0.045"}, {4, "0.0675"}, {5, "0.10125"}};
  for (const auto& [n, secs] : waits) {
    const std::string head = "Yeniden bağlantı başarısız (" + std::to_string(n) + "/5): " + cause;
    const std::string tail = ", " + secs + " saniye sonra tekrar denenecek";
    int matching = 0;
    for (const auto& text : logs_.Texts()) {
      matching += text.starts_with(head) && text.ends_with(tail) &&
                  text.find("Connection refused") != std::string::npos;
    }
    EXPECT_EQ(matching, 2) << head << "..." << tail << "\n" << logs_.Dump();
  }
  EXPECT_EQ(logs_.Count("gRPC sunucusuna yeniden bağlanılıyor (deneme 5/5)..."), 2);
}

// The waits after a broken link, on the fake clock with the production
// values: exact with the jitter off; with it on, each spread within 20 % on
// its own, and every reconnection line shows the wait that follows it.
TEST_F(ReporterLinkTest, WaitsAfterABrokenLinkAreSpreadAndLoggedAsWaited) {
  DevServer gone;
  ASSERT_TRUE(gone.Start());
  cfg_.GRPC.ServerAddress = gone.address();
  gone.Shutdown();
  // Registration: a wait after the failed send, then per further attempt a
  // failed reconnection (four back-off waits) and the same wait again.
  const std::vector<Duration> plain = {2000ms, 2000ms, 3000ms, 4500ms, 6750ms, 2000ms,
                                       2000ms, 3000ms, 4500ms, 6750ms, 2000ms};
  for (const double jitter : {0.0, 0.2}) {
    SCOPED_TRACE(jitter);
    testing::FakeEnv fake(env_);
    Timings t;
    t.jitter = jitter;
    std::mt19937 generator(42);
    std::mutex mu;
    t.jitter_source = [&] {
      std::lock_guard lock(mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    };
    const size_t lines_before = logs_.Texts().size();
    {
      Reporter r(cfg_, fake, t);
      ASSERT_FALSE(r.AgentRegistration("success", "oracle"));
    }
    const auto sleeps = fake.Sleeps();
    ASSERT_EQ(sleeps.size(), plain.size());
    int moved = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
      SCOPED_TRACE(i);
      if (jitter == 0) {
        EXPECT_EQ(sleeps[i], plain[i]);
      } else {
        EXPECT_GE(sleeps[i], plain[i] * 8 / 10);
        EXPECT_LE(sleeps[i], plain[i] * 12 / 10);
        moved += sleeps[i] != plain[i];
      }
    }
    if (jitter > 0) {
      EXPECT_GE(moved, 9);
    }
    // "..., 2.137 saniye sonra tekrar denenecek": attempts 1 to 4 name the
    // wait that follows; the fifth names the next delay, which is not waited.
    const std::vector<size_t> backoff = {1, 2, 3, 4, 6, 7, 8, 9};
    std::vector<std::string> shown;
    const auto texts = logs_.Texts();
    for (size_t i = lines_before; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      if (!text.starts_with("Yeniden bağlantı başarısız (") ||
          text.starts_with("Yeniden bağlantı başarısız (5/5)"))
        continue;
      const size_t end = text.rfind(" saniye sonra tekrar denenecek");
      const size_t start = text.rfind(", ", end) + 2;
      shown.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(shown.size(), backoff.size()) << logs_.Dump();
    for (size_t k = 0; k < backoff.size(); ++k) {
      EXPECT_EQ(shown[k],
                NumberText(static_cast<double>(
                               std::chrono::duration_cast<Duration>(sleeps[backoff[k]]).count()) /
                           1000.0));
    }
  }
}

// A peer that accepts Connect calls and never reads from them, so a large
// announcement stalls on flow control.
class SilentServer final : public wire::AgentService::Service {
 public:
  SilentServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Windows that do not grow with measured bandwidth: what a peer may
    // send ahead of the reads stays small.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 65536);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~SilentServer() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connects() const { return connects_.load(); }

  grpc::Status Connect(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<wire::ServerMessage, wire::AgentMessage>*) override {
    ++connects_;
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::atomic<int> connects_{0};
  std::unique_ptr<grpc::Server> server_;
};

// Registers against a peer that never takes the announcement, with `limit`
// for each send, and checks that every attempt timed out and that the
// nesting of registrations and reconnections stayed bounded. Returns how
// long the registration took on the real clock.
Clock::duration RegisterWhileAnnouncementsStall(platform::Env& env, Duration limit,
                                                const config::AgentConfig& base_cfg,
                                                const LogCapture& logs) {
  SilentServer silent;
  config::AgentConfig cfg = base_cfg;
  cfg.GRPC.ServerAddress = silent.address();
  // Far beyond any flow-control window, yet within what one message may carry.
  cfg.Key = std::string(3 << 20, 'k');
  Timings t = FastTimings();
  t.registration_send_timeout = limit;
  Reporter r(cfg, env, t);
  EXPECT_TRUE(r.Connect());
  const auto t0 = Clock::now();
  auto st = r.AgentRegistration("success", "oracle");
  const auto elapsed = Clock::now() - t0;
  EXPECT_FALSE(st);
  if (!st) {
    EXPECT_EQ(st.error().message(),
              "agent bilgileri gönderilemedi: agent bilgileri gönderilemedi: agent bilgileri "
              "gönderimi zaman aşımına uğradı");
  }
  // The outer attempts 2 and 3 reconnect; the registrations nested in those
  // reconnections (two each) retry on their own stream without reconnecting.
  EXPECT_EQ(silent.connects(), 3);
  EXPECT_EQ(logs.Count("Zaman aşımı nedeniyle stream yenileniyor..."), 13) << logs.Dump();
  EXPECT_EQ(logs.Count("Agent yeniden kaydı başarısız: agent bilgileri gönderilemedi: agent "
                       "bilgileri gönderilemedi: agent bilgileri gönderimi zaman aşımına uğradı. "
                       "Tekrar deneniyor..."),
            2);
  EXPECT_EQ(logs.Count("Agent bilgisi gönderimi başarısız (deneme 1/3): agent bilgileri "
                       "gönderimi zaman aşımına uğradı"),
            5);
  // The senders still stuck in their writes end when the link goes down.
  const auto t1 = Clock::now();
  r.Disconnect();
  EXPECT_LT(Clock::now() - t1, 2s);
  return elapsed;
}

TEST_F(ReporterLinkTest, StalledAnnouncementsTimeOutAndTheNestingStaysBounded) {
  EXPECT_LT(RegisterWhileAnnouncementsStall(env_, 200ms, cfg_, logs_), 20s);
}

// The time limit of a registration send runs on the Env's clock, so a fake
// clock passes it at once.
TEST_F(ReporterLinkTest, RegistrationSendLimitRunsOnTheEnvClock) {
  testing::FakeEnv fake(env_);
  EXPECT_LT(RegisterWhileAnnouncementsStall(fake, 10s, cfg_, logs_), 5s);
  // Every send was waited for in full on the fake clock.
  const auto sleeps = fake.Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(10s)), 13);
}

// A wall clock set back while a send is awaited does not stretch its limit.
TEST_F(ReporterLinkTest, RegistrationSendLimitHoldsWhenTheClockIsSetBack) {
  testing::FakeEnv fake(env_);
  std::atomic<bool> set_back{false};
  fake.SetSleepHook([&](std::chrono::nanoseconds d) {
    if (d == 10s && !set_back.exchange(true)) fake.SetNow(fake.Now() - 1h);
  });
  EXPECT_LT(RegisterWhileAnnouncementsStall(fake, 10s, cfg_, logs_), 5s);
  EXPECT_TRUE(set_back);
  for (const auto d : fake.Sleeps()) EXPECT_LE(d, std::chrono::nanoseconds(10s));
}

TEST_F(ReporterLinkTest, DisconnectIsPromptIdempotentAndFinal) {
  NewReporter();
  ConnectAndRegister("oracle");
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));
  const auto t0 = Clock::now();
  reporter_->Disconnect();
  reporter_->Disconnect();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(logs_.Has("Komut dinleme durduruldu"));
  EXPECT_EQ(logs_.Count("GRPC bağlantısı kapatıldı"), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.connects(), 1);  // no reconnection after a stop
  EXPECT_FALSE(logs_.HasPrefix("Sunucu bağlantıyı kapatıyor"));
  auto st = reporter_->ReportOnStream(wire::PostgresInfo());
  EXPECT_FALSE(st);
}

TEST_F(ReporterLinkTest, DisconnectInterruptsAReconnectionInProgress) {
  Timings t = FastTimings();
  t.reconnect_first_delay = 30s;
  NewReporter({}, t);
  ConnectAndRegister("oracle");
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor..."));
  server_.Shutdown();
  ASSERT_TRUE(logs_.WaitForPrefix("Yeniden bağlantı başarısız (1/5)")) << logs_.Dump();
  const auto t0 = Clock::now();
  reporter_->Disconnect();
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_TRUE(server_.Start());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.connects(), 1);
}

TEST_F(ReporterLinkTest, AFailureEscapingTheDispatchRestartsTheListener) {
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->routes = {{.order = 120, .matches = AnyQuery(), .handler = [](CommandContext&) {
                         throw std::runtime_error("handler exploded");
                       }}};
  ReporterParts parts;
  parts.engine = scripted;
  parts.routes = scripted->routes;
  NewReporter(parts);
  ConnectAndRegister("mongo");
  ASSERT_TRUE(server_.SendQuery("boom", "db.c.find({})", ""));
  ASSERT_TRUE(logs_.WaitForLine("Dinleme işlemi yeniden başlatılıyor...")) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("Komut dinleme işlemi panic nedeniyle durduruldu: handler exploded"));
  ASSERT_TRUE(logs_.WaitForLine("Komut dinleme döngüsü başlatıldı", 2));
  auto info = WaitForAgentInfo(2);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->test(), "reconnected");
  ASSERT_TRUE(server_.SendQuery("after-guard", "PING", ""));
  EXPECT_EQ(Answer("after-guard"), kPong);
  EXPECT_EQ(logs_.Count("Sunucudan komut dinleme başlatıldı"), 1);
}

// A listener restarted by the failure guard registers its session for
// Disconnect; the listener it replaces, ending later, must not unregister it,
// or a stop has to wait for whatever statement the new one runs.
TEST_F(ReporterLinkTest, AListenerEndingAfterItsSuccessorLeavesTheSuccessorsSessionInterruptible) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> interrupted;  // per session, in opening order
    bool release_first_listener = false;
    bool long_statement_running = false;
  };
  auto shared = std::make_shared<Shared>();
  struct Session : ListenerSession {
    Session(std::shared_ptr<Shared> s, size_t i) : shared(std::move(s)), index(i) {}
    void Interrupt() override {
      std::lock_guard lock(shared->mu);
      shared->interrupted[index] = true;
      shared->cv.notify_all();
    }
    std::shared_ptr<Shared> shared;
    size_t index;
  };
  // Held by the first listener thread and destroyed as that thread exits,
  // after the thread counts as finished: the next restart, joining it, waits
  // here while its successor is already running.
  struct HoldsThreadExit {
    std::shared_ptr<Shared> shared;
    ~HoldsThreadExit() {
      std::unique_lock lock(shared->mu);
      shared->cv.wait_for(lock, 10s, [&] { return shared->release_first_listener; });
    }
  };
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->open_session = [shared]() -> Expected<std::unique_ptr<ListenerSession>> {
    std::lock_guard lock(shared->mu);
    shared->interrupted.push_back(false);
    shared->cv.notify_all();
    return std::unique_ptr<ListenerSession>(
        std::make_unique<Session>(shared, shared->interrupted.size() - 1));
  };
  scripted->routes = {
      {.order = 120,
       .matches = CommandEquals("boom"),
       .handler =
           [shared](CommandContext& ctx) {
             if (ctx.query.query_id() == "first") {
               thread_local HoldsThreadExit hold{shared};
               (void)hold;
             }
             throw std::runtime_error("handler exploded");
           }},
      // A statement that only an interrupt of its session ends, as on a
      // database that does not answer.
      {.order = 120,
       .matches = CommandEquals("long"),
       .handler =
           [shared](CommandContext& ctx) {
             std::unique_lock lock(shared->mu);
             const size_t mine = shared->interrupted.size() - 1;
             shared->long_statement_running = true;
             shared->cv.notify_all();
             shared->cv.wait_for(lock, 5s, [&] { return shared->interrupted[mine]; });
             lock.unlock();
             sendQueryResult(ctx.sink, ctx.query.query_id(), ValueMap{{"status", "success"}});
           }},
  };
  ReporterParts parts;
  parts.engine = scripted;
  parts.routes = scripted->routes;
  NewReporter(parts);
  ConnectAndRegister("postgres");
  auto sessions_opened = [&](size_t n) {
    std::unique_lock lock(shared->mu);
    return shared->cv.wait_for(lock, kWait, [&] { return shared->interrupted.size() >= n; });
  };

  ASSERT_TRUE(server_.SendQuery("first", "boom", ""));
  ASSERT_TRUE(WaitForAgentInfo(2)) << logs_.Dump();
  ASSERT_TRUE(sessions_opened(2)) << logs_.Dump();
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor...", 2)) << logs_.Dump();
  ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  ASSERT_TRUE(server_.SendQuery("second", "boom", ""));
  ASSERT_TRUE(WaitForAgentInfo(3)) << logs_.Dump();
  // The third listener runs and waits for commands while the second is still
  // inside its restart.
  ASSERT_TRUE(sessions_opened(3)) << logs_.Dump();
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor...", 3)) << logs_.Dump();
  {
    std::lock_guard lock(shared->mu);
    shared->release_first_listener = true;
    shared->cv.notify_all();
  }
  // The second listener's thread ends now.
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  ASSERT_TRUE(server_.SendQuery("stuck", "long", ""));
  {
    std::unique_lock lock(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lock, kWait, [&] { return shared->long_statement_running; }))
        << logs_.Dump();
  }
  const auto start = Clock::now();
  reporter_->Disconnect();
  EXPECT_LT(Clock::now() - start, 2s);
  std::lock_guard lock(shared->mu);
  ASSERT_EQ(shared->interrupted.size(), 3u);
  EXPECT_TRUE(shared->interrupted[2]) << "the running listener's session was not interrupted";
}

TEST_F(ReporterLinkTest, PostgresListenerRunsSQLOnItsOwnProcessor) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::vector<std::string>>();
  // A session that records the statements it is asked to run.
  struct Session : ListenerSession {
    explicit Session(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    ~Session() override { released->store(true); }
    std::shared_ptr<std::atomic<bool>> released;
  };
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->open_session = [released]() -> Expected<std::unique_ptr<ListenerSession>> {
    return std::unique_ptr<ListenerSession>(std::make_unique<Session>(released));
  };
  scripted->routes = {
      {.order = 120,
       .matches = AnyQuery(),
       .handler =
           [seen](CommandContext& ctx) {
             ASSERT_NE(dynamic_cast<Session*>(ctx.session), nullptr);
             seen->push_back(ctx.query.database() + ":" + ctx.query.command());
             sendQueryResult(ctx.sink, ctx.query.query_id(),
                             ValueMap{{"status", "success"}, {"count", 1}});
           }},
      {.order = 115,
       .matches = QueryIdEquals("pg_cachehitratio"),
       .handler =
           [](CommandContext&) {
             log::Log("pg_cachehitratio sorgusu tespit edildi, boyut sınırlaması uygulanıyor");
           },
       .falls_through = true}};
  ReporterParts parts;
  parts.engine = scripted;
  parts.routes = scripted->routes;
  NewReporter(parts);
  ConnectAndRegister("postgres");
  ASSERT_TRUE(server_.SendQuery("pg_cachehitratio", "SELECT 1", "app"));
  auto answer = Answer("pg_cachehitratio");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"status", "success"}, {"count", 1}}));
  EXPECT_TRUE(logs_.Has("pg_cachehitratio sorgusu tespit edildi, boyut sınırlaması uygulanıyor"));
  EXPECT_FALSE(released->load());
  reporter_->Disconnect();
  EXPECT_TRUE(released->load());  // the handle closes with the listener
  EXPECT_EQ(*seen, std::vector<std::string>{"app:SELECT 1"});
}

TEST_F(ReporterLinkTest, PostgresListenerEndsWhenItsDatabaseCannotBeOpened) {
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->open_session = []() -> Expected<std::unique_ptr<ListenerSession>> {
    return Fail(Error("konfigürasyon yüklenemedi: test"));
  };
  ReporterParts parts;
  parts.engine = scripted;
  NewReporter(parts);
  ConnectAndRegister("postgres");
  ASSERT_TRUE(
      logs_.WaitForLine("Veritabanı bağlantısı kurulamadı: konfigürasyon yüklenemedi: test"));
  ASSERT_TRUE(server_.SendQuery("unheard", "ping", ""));
  EXPECT_FALSE(Answer("unheard", 300ms));
  EXPECT_FALSE(logs_.HasPrefix("Sunucudan mesaj bekleniyor"));
}

TEST_F(ReporterLinkTest, AlarmMonitorIsReplacedOnEveryRegistrationAndStoppedAtTheEnd) {
  Timings t = FastTimings();
  t.alarm_check_interval = 20ms;
  t.alarm_update_client_delay = 10ms;
  NewReporter(MonitorParts(), t);
  ConnectAndRegister("oracle");
  // The monitor has the agent's name and the platform it was given.
  ASSERT_TRUE(logs_.WaitForLine("Bilinmeyen platform: oracle")) << logs_.Dump();
  ASSERT_TRUE(server_.WaitFor([&] { return server_.Versions().size() == 1; }, kWait));
  server_.EndStream(grpc::Status::OK);
  ASSERT_TRUE(logs_.WaitForLine("Alarm monitörü client'ı yeniden bağlantı sonrası güncellendi"))
      << logs_.Dump();
  // Two monitors fetched their thresholds; the second again after the new client.
  ASSERT_TRUE(server_.WaitFor([&] { return server_.ThresholdRequests().size() == 3; }, kWait))
      << logs_.Dump();
  ASSERT_TRUE(server_.WaitFor([&] { return server_.Versions().size() == 2; }, kWait));
  reporter_->Disconnect();
  EXPECT_EQ(MonitorLifecycle(logs_),
            (std::vector<std::string>{"start", "stop", "start", "update", "stop"}));
  for (const auto& request : server_.ThresholdRequests())
    EXPECT_EQ(request.agent_id(), "agent_testhost");
  const size_t fetches = server_.ThresholdRequests().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.ThresholdRequests().size(), fetches) << "no monitor runs after Disconnect";
  EXPECT_EQ(server_.Versions().size(), 2u);
}

TEST_F(ReporterLinkTest, RegistrationDuringASlowMonitorStartStillLeavesOneMonitor) {
  // The stream ends while the first registration's monitor still waits for
  // its thresholds, so the listener registers again on its own thread.
  server_.HoldThresholdRequests(true);
  NewReporter(MonitorParts());
  ASSERT_TRUE(reporter_->Connect());
  std::thread first([&] { (void)reporter_->AgentRegistration("success", "oracle"); });
  ASSERT_TRUE(server_.WaitFor([&] { return server_.HeldThresholdRequests() == 1; }, kWait))
      << logs_.Dump();
  ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  server_.EndStream(grpc::Status::OK);
  ASSERT_TRUE(
      logs_.WaitForLine("Agent bilgileri stream üzerinden gönderildi (Platform: oracle)", 2))
      << logs_.Dump();
  // Give a second monitor the chance to be created beside the held one.
  server_.WaitFor([&] { return server_.ThresholdRequests().size() > 1; }, 300ms);
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);
  server_.HoldThresholdRequests(false);
  first.join();
  ASSERT_TRUE(logs_.WaitFor(
      [](const LogCapture& l) { return l.Count("Alarm monitörü başlatıldı") == 2; }, kWait))
      << logs_.Dump();
  reporter_->Disconnect();

  // Every monitor is stopped before the next one starts, and none is left.
  int running = 0;
  for (const auto& e : MonitorLifecycle(logs_)) {
    SCOPED_TRACE(e);
    if (e == "start") {
      EXPECT_EQ(running, 0);
      ++running;
    } else if (e == "stop") {
      EXPECT_EQ(running, 1);
      --running;
    }
  }
  EXPECT_EQ(running, 0);
  EXPECT_EQ(logs_.Count("Alarm monitörü durduruldu"), 2);
}

TEST_F(ReporterLinkTest, DisconnectCutsTheNewMonitorsThresholdFetchShort) {
  // The server fails every fetch as unreachable and the retry waits are long.
  server_.FailNext(devserver::UnaryCall::kThresholds, 100,
                   grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Timings t = FastTimings();
  t.alarm_threshold_retry_step = 30s;
  NewReporter(MonitorParts(), t);
  ASSERT_TRUE(reporter_->Connect());
  std::thread registering([&] { (void)reporter_->AgentRegistration("success", "oracle"); });
  const bool waiting = logs_.WaitForPrefix("Threshold değerleri alınamadı (deneme 1/5)");

  const auto start = Clock::now();
  reporter_->Disconnect();
  registering.join();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(waiting) << logs_.Dump();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(server_.ThresholdRequests().size(), 1u);
  EXPECT_FALSE(logs_.Has("Alarm monitörü başlatıldı"));
}

TEST_F(ReporterLinkTest, WithoutHostOrChecksNoMonitorRuns) {
  struct Case {
    std::string name;
    ReporterParts parts;
  };
  ReporterParts no_host = MonitorParts();
  no_host.host = nullptr;
  ReporterParts no_checks = MonitorParts();
  no_checks.alarm_checks = nullptr;
  const std::vector<Case> cases = {{"no host", no_host}, {"no checks", no_checks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewReporter(c.parts);
    ConnectAndRegister("oracle");
    reporter_->Disconnect();
    EXPECT_TRUE(server_.ThresholdRequests().empty());
    EXPECT_FALSE(logs_.Has("Alarm monitörü başlatıldı"));
  }
}

// A probe left waiting on a database that took the connection and never
// answered: Disconnect ends that wait instead of joining it for good.
TEST_F(ReporterLinkTest, DisconnectEndsAProbeWaitingOnASilentDatabase) {
  testing::SilentListener silent;
  ASSERT_TRUE(silent.valid());
  const engine::postgres::db::Params conninfo =
      engine::postgres::db::AgentParams("127.0.0.1", silent.port(), "u", "p", "postgres");
  // The engine's probes are members of its interrupt group; its interrupt
  // reaches only them.
  const engine::postgres::db::InterruptGroup group;

  // Two probes that log in to the silent server; the second must not start
  // once the link is stopping.
  std::atomic<int> probes{0};
  auto silent_login = [&] {
    ++probes;
    auto db = engine::postgres::db::Connection::Open(conninfo, &group);
    return db && db->Ping() ? std::string("ok") : std::string("Unknown");
  };
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->report = [&](const engine::NodeIdentity&,
                         const StopSignal& stop) -> Expected<engine::NodeReport> {
    wire::PostgresInfo info;
    for (int i = 0; i < 2 && !stop.IsClosed(); ++i) info.set_node_status(silent_login());
    return engine::NodeReport(info);
  };
  scripted->interrupt = [&group] { group.InterruptAll(); };
  ReporterParts parts;
  parts.engine = scripted;
  NewReporter(parts);
  ASSERT_TRUE(reporter_->Connect());
  // The first node report runs the probes on the registering thread.
  std::atomic<bool> done{false};
  std::thread registering([&] {
    (void)reporter_->AgentRegistration("success", "postgres");
    done = true;
  });
  const auto until = Clock::now() + kWait;
  while (probes == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(probes, 1);
  std::this_thread::sleep_for(200ms);

  const auto start = Clock::now();
  reporter_->Disconnect();
  // Closing the listener resets whatever still waits on it, so a failure
  // ends instead of hanging the suite.
  while (!done && Clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  const auto took = Clock::now() - start;
  silent.Close();
  registering.join();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(probes, 1) << "no probe starts after the stop";
}

}  // namespace
}  // namespace nodewarden::reporter
