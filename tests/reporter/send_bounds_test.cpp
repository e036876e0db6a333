// What the agent sends stays within what a server with the RPC library's
// default limits accepts, and a send that did not happen is never reported
// as done: real answers, records and streams against the dev server over
// loopback, with real database test servers where an answer comes from one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/size_bounds.hpp"
#include "devserver/dev_server.hpp"
#include "engine/mongo/log_commands.hpp"
#include "engine/mongo/probe.hpp"
#include "engine/mssql/best_practices.hpp"
#include "engine/mssql/odbc_session.hpp"
#include "engine/postgres/commands.hpp"
#include "engine/shared/row_answer.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/reporter.hpp"
#include "support/mongo_test_server.hpp"
#include "support/scripted_engine.hpp"
#include "support/tds_test_server.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::reporter {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kWait = 30s;  // only reached when a test fails

using devserver::DevServer;
using nlohmann::json;
using testing::FastTimings;
using testing::LogCapture;

class SendBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    cfg_.Key = "node-key";
    cfg_.GRPC.ServerAddress = server_.address();
  }
  void TearDown() override { reporter_.reset(); }

  Reporter& NewReporter(ReporterParts parts, Timings timings = FastTimings()) {
    parts.routes = SortRoutes(std::move(parts.routes));
    reporter_ = std::make_unique<Reporter>(cfg_, env_, timings, std::move(parts));
    return *reporter_;
  }
  void ConnectAndRegister(const std::string& platform) {
    ASSERT_TRUE(reporter_->Connect());
    auto st = reporter_->AgentRegistration("success", platform);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(server_.WaitFor([&] { return server_.StreamOpen(); }, kWait));
  }

  LogCapture logs_;  // outlives the Reporter's threads
  DevServer server_;
  config::AgentConfig cfg_;
  testing::LinkTestEnv env_;
  testing::TempDir dir_;
  std::unique_ptr<Reporter> reporter_;
};

// A route answering every query with `handler`.
CommandRoute Answering(CommandHandler handler) {
  return CommandRoute{.order = 100, .matches = AnyQuery(), .handler = std::move(handler)};
}

std::string WriteFile(const testing::TempDir& dir, const std::string& name, int lines,
                      const std::function<std::string(int)>& line) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i) out << line(i) << "\n";
  return path;
}

// Each kind of answer that can outgrow one server message. Before the bound,
// each went out whole: the server reset the stream and the answer never
// arrived (while the log said it had been sent).
TEST_F(SendBoundsTest, EveryKindOfAnswerArrivesWithinTheServersLimit) {
  const std::string pg_log = WriteFile(dir_, "postgresql-2024-01-15.log", 40000, [](int i) {
    return fmt::format(
        "2024-01-15 10:30:45.123 +03 [{}] LOG:  duration: 1520.330 ms  statement: SELECT {} "
        "FROM orders WHERE customer_id = 42 AND state = 'open';",
        4000 + i % 100, i);
  });
  const std::string mongo_log = WriteFile(dir_, "mongod.log", 40000, [](int i) {
    return fmt::format(
        R"({{"t":{{"$date":"2024-01-15T10:30:45.123+00:00"}},"s":"I","c":"COMMAND","id":51803,)"
        R"("ctx":"conn{}","msg":"Slow query","attr":{{"ns":"shop.orders","durationMillis":{},)"
        R"("planSummary":"COLLSCAN"}}}})",
        i, 100 + i % 50);
  });

  testing::TdsTestServer tds;
  // A best-practices run on an instance with twenty thousand agent jobs.
  testing::TdsResultSet jobs{{{"name", testing::TdsType::kNVarChar},
                              {"enabled", testing::TdsType::kBit},
                              {"date_created", testing::TdsType::kDateTime2},
                              {"date_modified", testing::TdsType::kDateTime2},
                              {"last_run_date", testing::TdsType::kInt},
                              {"last_run_time", testing::TdsType::kInt},
                              {"run_status", testing::TdsType::kInt},
                              {"last_run_duration", testing::TdsType::kInt},
                              {"last_run_message", testing::TdsType::kNVarChar}},
                             {}};
  const testing::TdsDateTime at{2024, 4, 1, 0, 0, 0, 0};
  for (int i = 0; i < 20000; ++i) {
    jobs.rows.push_back({fmt::format("nightly maintenance job {:05}", i), int64_t{1}, at, at,
                         int64_t{20240401}, int64_t{10000}, int64_t{i % 2}, int64_t{35},
                         std::string("The job succeeded. The Job was invoked by Schedule 8.")});
  }
  tds.OnMatch("msdb.dbo.sysjobs", testing::TdsReply{.result_sets = {std::move(jobs)}});
  engine::mssql::Login login{.host = "127.0.0.1",
                             .port = std::to_string(tds.port()),
                             .instance = "",
                             .user = "sa",
                             .password = "Secret-1",
                             .database = "master"};

  struct Case {
    std::string name;
    std::string command;
    CommandHandler handler;
    bool cut;  // true: entries cut with "data_truncated"; false: an error answer
  };
  const std::vector<Case> cases = {
      {"PostgreSQL log analysis, threshold 0", "analyze_postgres_log|" + pg_log + "|0",
       engine::postgres::AnalyzePostgresLogHandler(), true},
      {"MongoDB log analysis, threshold 0", "analyze_mongo_log|" + mongo_log + "|0",
       engine::mongo::AnalyzeMongoLogHandler([] { return std::string("7.0.5"); }), true},
      {"best practices with many jobs", "MSSQL_BPA",
       [login](CommandContext& ctx) {
         ValueMap results = engine::mssql::BestPracticesCollector(
                                engine::mssql::OdbcConnector({.query_timeout = 30s}), login)
                                .CollectAll();
         sendQueryResult(ctx.sink, ctx.query.query_id(),
                         engine::mssql::EncodeBestPracticesAnswer(std::move(results), "", "",
                                                                  "2024-05-01T13:45:00+03:00"));
       },
       true},
      // 100 rows of 1500 empty columns with long names: within the row and
      // byte bounds of the SQL answer, yet about 14 MB once every key is
      // written out.
      {"plain SQL answer", "SELECT wide",
       [](CommandContext& ctx) {
         std::vector<std::string> columns;
         for (int c = 0; c < 1500; ++c) {
           columns.push_back(
               fmt::format("a_rather_long_column_name_from_a_generated_view_{:04}", c));
         }
         const std::vector<Value> row(columns.size(), Value());
         int served = 0;
         auto rows =
             engine::CollectAnswerRows(columns, [&]() -> Expected<const std::vector<Value>*> {
               return served++ < 100 ? &row : nullptr;
             });
         ASSERT_TRUE(rows);
         sendQueryResult(ctx.sink, ctx.query.query_id(),
                         engine::ShapeAnswer(std::move(*rows), 1, "no rows"));
       },
       false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Shutdown();
    DevServer server;
    ASSERT_TRUE(server.Start());
    cfg_.GRPC.ServerAddress = server.address();
    ReporterParts parts;
    parts.routes = {Answering(c.handler)};
    NewReporter(std::move(parts));
    ASSERT_TRUE(reporter_->Connect());
    ASSERT_TRUE(reporter_->AgentRegistration("success", "postgres"));
    ASSERT_TRUE(server.WaitFor([&] { return server.StreamOpen(); }, kWait));

    ASSERT_TRUE(server.SendQuery("big", c.command, ""));
    auto result = server.WaitForQueryResult("big", kWait);
    ASSERT_TRUE(result) << "no answer arrived\n" << logs_.Dump();
    EXPECT_LE(result->ByteSizeLong(), kMaxSendBytes);
    auto text = devserver::ResultJson(*result);
    ASSERT_TRUE(text);
    const json answer = json::parse(*text);
    if (c.cut) {
      EXPECT_EQ(answer.at("status"), "success");
      EXPECT_EQ(answer.value("data_truncated", false), true);
      if (answer.contains("log_entries")) {
        EXPECT_EQ(answer.at("count").get<double>(),
                  static_cast<double>(answer.at("log_entries").size()));
        EXPECT_GT(answer.at("log_entries").size(), 1000u);
        EXPECT_LT(answer.at("log_entries").size(), 40000u);
      } else {
        const double listed = answer.at("SystemMetrics_sql_agent_jobs_jobs_count");
        EXPECT_GT(listed, 1000);
        EXPECT_LT(listed, 20000);
        EXPECT_EQ(answer.at("SystemMetrics_sql_agent_jobs_total_count"), listed);
      }
    } else {
      EXPECT_EQ(answer.at("status"), "error");
      EXPECT_TRUE(answer.at("message").get<std::string>().starts_with("Sorgu cevabı çok büyük: "))
          << answer.at("message");
      EXPECT_TRUE(logs_.WaitForPrefix("Sorgu cevabı gönderilemedi: the answer of ", 1, kWait));
    }
    // The stream lived on: no reconnection followed the answer.
    EXPECT_EQ(server.connects(), 1);
    ASSERT_TRUE(server.SendQuery("after", "again", ""));
    EXPECT_TRUE(server.WaitForQueryResult("after", kWait));
    reporter_.reset();
    server.Shutdown();
  }
}

// An eight-megabyte server version went into every node report, which the
// server refused by call and by stream, and into one log line.
TEST_F(SendBoundsTest, AHugeFieldFromTheDatabaseIsCutAndTheReportArrives) {
  testing::MongoTestServerOptions options;
  options.version = std::string(8 * 1048576, '7');
  auto mongo = testing::MongoTestServer::Start(options);
  ASSERT_TRUE(mongo) << mongo.error().message();
  config::MongoConfig mongo_cfg;
  mongo_cfg.Host = "127.0.0.1";
  mongo_cfg.Port = std::to_string((*mongo)->port());
  testing::FixedHost host;
  auto scripted = std::make_shared<testing::ScriptedEngine>();
  scripted->label = "MongoDB";
  scripted->report = [&](const engine::NodeIdentity& self,
                         const StopSignal&) -> Expected<engine::NodeReport> {
    return engine::NodeReport(engine::mongo::GetMongoInfo(
        env_, host, mongo_cfg, FastTimings(), self.hostname, self.ip, "/etc/mongod.conf"));
  };
  ReporterParts parts;
  parts.engine = scripted;
  NewReporter(std::move(parts));
  ConnectAndRegister("mongo");

  ASSERT_TRUE(server_.WaitFor([&] { return !server_.NodeReports().empty(); }, kWait))
      << logs_.Dump().substr(0, 4000);
  const wire::MongoInfo info = server_.NodeReports().front().mongo_info();
  EXPECT_EQ(info.mongo_version(), std::string(kMaxFieldBytes, '7'));
  EXPECT_EQ(info.config_path(), "/etc/mongod.conf");
  for (const auto& line : logs_.Texts()) EXPECT_LT(line.size(), 2 * kMaxFieldBytes);
  reporter_.reset();  // before the engine's server and host go
}

// A server that stops reading: the writer used to wait until the link died,
// holding the listener (and any other sender) for good.
TEST_F(SendBoundsTest, AWriteTheServerDoesNotTakeCancelsTheStreamAndIsLoggedAsAFailure) {
  Timings timings = FastTimings();
  timings.stream_write_timeout = 300ms;
  ReporterParts parts;
  parts.routes = {Answering([](CommandContext& ctx) {
    sendQueryResult(ctx.sink, ctx.query.query_id(), ValueMap{{"status", "success"}});
  })};
  NewReporter(std::move(parts), timings);
  ConnectAndRegister("postgres");
  server_.HoldReads(true);

  // Answers of 2 MiB each until one is not taken; flow-control windows hold
  // a few of them at most.
  const ValueMap big{{"status", "success"}, {"blob", std::string(2 * 1048576, 'x')}};
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) {
      sendQueryResult(*reporter_, "q" + std::to_string(i), big);
      if (logs_.HasPrefix("Sorgu cevabı gönderilemedi: ")) return true;
    }
    return false;
  });
  if (sending.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "a write is still waiting for a server that does not read";
    reporter_->Disconnect();  // cancels the stream, so the sender can end
  }
  EXPECT_TRUE(sending.get());
  EXPECT_TRUE(logs_.HasPrefix(
      "Sorgu cevabı gönderilemedi: the server took no message for 300ms; the stream was "
      "cancelled"))
      << logs_.Dump().substr(0, 4000);
  // The cancelled stream takes the usual way back: a new stream and a new
  // announcement.
  server_.HoldReads(false);
  EXPECT_TRUE(
      server_.WaitFor([&] { return server_.connects() >= 2 && server_.StreamOpen(); }, kWait))
      << logs_.Dump().substr(0, 4000);
}

// A send on a stream the server has ended names the final status, where it
// used to say only "EOF".
TEST_F(SendBoundsTest, ASendOnAnEndedStreamIsLoggedWithItsCause) {
  std::promise<void> ended;
  auto ended_future = ended.get_future().share();
  ReporterParts parts;
  parts.routes = {Answering([ended_future](CommandContext& ctx) {
    // The listener is busy here: nobody reads the stream's end before the
    // answer goes out.
    ended_future.wait();
    sendQueryResult(ctx.sink, ctx.query.query_id(), ValueMap{{"status", "success"}});
  })};
  NewReporter(std::move(parts));
  ConnectAndRegister("postgres");
  ASSERT_TRUE(server_.SendQuery("late", "SELECT 1", ""));
  ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj alındı - Tip: query", 1, kWait));
  server_.EndStream(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "agent retired"));
  ASSERT_TRUE(server_.WaitFor([&] { return !server_.StreamOpen(); }, kWait));
  std::this_thread::sleep_for(100ms);  // the status reaches the agent's side
  ended.set_value();
  EXPECT_TRUE(logs_.WaitForPrefix(
      "Sorgu cevabı gönderilemedi: stream ended: rpc error: code = PERMISSION_DENIED desc = agent "
      "retired",
      1, kWait))
      << logs_.Dump();
  EXPECT_FALSE(logs_.Has("Sorgu cevabı başarıyla gönderildi"));
}

}  // namespace
}  // namespace nodewarden::reporter
