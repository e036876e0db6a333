// The SQL Server engine in a running agent: registration, node report and
// the "mssql_" commands over real gRPC against the development server, the
// database side played by our TDS test server through the real ODBC driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "devserver/dev_server.hpp"
#include "engine/engine.hpp"
#include "host/host.hpp"
#include "reporter/link_test_support.hpp"
#include "reporter/recording_sink.hpp"
#include "reporter/reporter.hpp"
#include "support/tds_scenarios.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mssql {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using nodewarden::testing::LogCapture;
using nodewarden::testing::TdsColumn;
using nodewarden::testing::TdsReply;
using nodewarden::testing::TdsResultSet;
using nodewarden::testing::TdsServerError;
using nodewarden::testing::TdsTestServer;
using nodewarden::testing::TdsType;
using nodewarden::testing::TempDir;
using ::testing::HasSubstr;

// Upper limit for each wait on the development server. It is well above the 2 second database
// timeouts in AgentTimings, so a command that runs into its timeout can still answer within it.
constexpr std::chrono::milliseconds kWait = 10s;
// Holds ";", "=" and "{": it must reach the server as one password.
constexpr const char* kPassword = "pa;ss=w{rd";

// The link's test Env, with the HA state file in a scratch directory.
class TestEnv : public nodewarden::testing::LinkTestEnv {
 public:
  // Takes the path by value and keeps its own copy, so the environment does not depend on the
  // caller's string.
  explicit TestEnv(std::string temp) : temp_(std::move(temp)) {}
  std::string TempDir() override { return temp_; }

 private:
  std::string temp_;
};

// Starts from the shared fast timings and sets the four database limits to 2 seconds. The stalled
// command in AnswerShapesAndErrors relies on this: its error has to arrive before kWait runs out.
Timings AgentTimings() {
  Timings t = nodewarden::testing::FastTimings();
  t.mssql_connect_timeout = 2s;
  t.mssql_ping_deadline = 2s;
  t.mssql_probe_query_timeout = 2s;
  t.mssql_command_query_timeout = 2s;
  return t;
}

// Puts a complete agent between two test servers. Queries go in through the development server,
// pass through the reporter and its routes to the engine, and reach db_ as SQL batches; answers
// return on the same stream. Tests check both ends, the messages in server_ and the batches and
// logins in db_.
class SqlServerAgentTest : public ::testing::Test {
 protected:
  // The database accepts only kPassword and knows three names, one of them with a "]" for the
  // quoting test. env_ takes its path from cache_, which is declared before it and so already
  // exists.
  SqlServerAgentTest()
      : db_({.password = kPassword, .databases = {"master", "Sales", "We]ird"}}),
        env_(cache_.path()) {}

  // Prepares both servers and the configuration but does not start the agent, so that a test can
  // first register replies for the statements the agent runs while starting. The development
  // server has to be running before its address is copied into the configuration.
  void SetUp() override {
    nodewarden::testing::Install(db_, *nodewarden::testing::NamedScenario("ag-primary"));
    ASSERT_TRUE(server_.Start());
    cfg_.Name = "node-1";
    cfg_.Key = "k";
    cfg_.MSSQL.Host = "127.0.0.1";
    cfg_.MSSQL.Port = std::to_string(db_.port());
    cfg_.MSSQL.User = "sa";
    cfg_.MSSQL.Pass = kPassword;
    cfg_.MSSQL.Location = "dc1";
    cfg_.GRPC.ServerAddress = server_.address();
  }

  // Builds the parts in the order of their dependencies: the engine and the routes use the
  // context, the reporter owns the parts, and the agent works on the reporter. It can be called
  // again after the agent was stopped and picks up the current cfg_.
  void StartAgent() {
    context_ = std::make_unique<EngineContext>(
        EngineContext{cfg_, env_, host::NewHost(env_, AgentTimings()), AgentTimings()});
    auto engine = NewEngine(Platform::kMssql, *context_);
    reporter::ReporterParts parts;
    parts.engine = engine;
    // The route table gets the same engine object as the reporter, so commands and node reports do
    // not run on separate engines.
    parts.routes = BuildRouteTable(Platform::kMssql, *context_, engine);
    reporter_ = std::make_unique<reporter::Reporter>(cfg_, env_, AgentTimings(), std::move(parts));
    agent_ = std::make_unique<lifecycle::Agent>(cfg_, engine, *reporter_);
    agent_->SetPlatform("mssql");
    auto st = agent_->Start();
    ASSERT_TRUE(st) << st.error().message();
    // Returns only once the agent has logged that it waits for messages from the server, so a
    // query sent right after this call finds a listener.
    ASSERT_TRUE(logs_.WaitForPrefix("Sunucudan mesaj bekleniyor")) << logs_.Dump();
  }

  // Stops the agent before destroying it, and destroys it before the reporter it was given. The
  // check is needed because a test may already have reset the agent itself.
  void TearDown() override {
    if (agent_) agent_->Stop();
    agent_.reset();
    reporter_.reset();
  }

  // Sends one query and waits for the answer with its identifier.
  json Ask(const std::string& id, const std::string& command, const std::string& database = "") {
    // The answer is found by its identifier among all messages received so far. An identifier must
    // therefore be used only once per test, or the earlier answer would be returned at once.
    // Without an answer in time the test is marked as failed and an empty value is returned.
    EXPECT_TRUE(server_.SendQuery(id, command, database));
    std::optional<json> answer;
    server_.WaitFor(
        [&] {
          for (const auto& m : server_.StreamMessages()) {
            if (m.has_query_result() && m.query_result().query_id() == id) {
              answer = reporter::AnswerJson(m);
              return true;
            }
          }
          return false;
        },
        kWait);
    EXPECT_TRUE(answer.has_value()) << "no answer to " << id << "\n" << logs_.Dump();
    return answer.value_or(json());
  }

  // The batches of the commands after `from`: the node reports' probes run
  // beside them and are left out.
  std::vector<std::string> BatchesFrom(size_t from) const {
    // Takes the batch count noted before a command and keeps only batches that start with "USE "
    // or contain "FROM files" or " AS one". A new test has to use one of these patterns in its
    // statement, or its batch will not show up here.
    std::vector<std::string> out;
    const auto all = db_.Batches();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].starts_with("USE ") || all[i].find("FROM files") != std::string::npos ||
          all[i].find(" AS one") != std::string::npos) {
        out.push_back(all[i]);
      }
    }
    return out;
  }

  // Members are destroyed in reverse order: agent, reporter and context go first, then the servers
  // they talk to, and the log capture last.
  LogCapture logs_;
  TdsTestServer db_;
  TempDir cache_;
  TestEnv env_;
  devserver::DevServer server_;
  config::AgentConfig cfg_;
  std::unique_ptr<EngineContext> context_;
  std::unique_ptr<reporter::Reporter> reporter_;
  std::unique_ptr<lifecycle::Agent> agent_;
};

// Checks the first message on the stream and then the first node report. Role and cluster name
// come from the "ag-primary" scenario installed in SetUp, the location from the configuration.
TEST_F(SqlServerAgentTest, RegistersAndReportsTheNode) {
  StartAgent();
  ASSERT_TRUE(server_.WaitFor([&] { return !server_.StreamMessages().empty(); }, kWait));
  EXPECT_EQ(server_.StreamMessages().front().agent_info().test(), "success");
  EXPECT_TRUE(logs_.HasPrefix("MSSQL bağlantısı başarılı. Versiyon: Microsoft SQL Server 2019"))
      << logs_.Dump();
  // The password went to the server whole and never to the log.
  ASSERT_FALSE(db_.Logins().empty());
  // The password contains characters that have a meaning in ODBC connection strings. Without
  // proper quoting the server would receive a shortened or broken value.
  EXPECT_EQ(db_.Logins().front().password, kPassword);
  for (const auto& line : logs_.Texts()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kPassword)));

  ASSERT_TRUE(server_.WaitFor([&] { return !server_.NodeReports().empty(); }, kWait));
  const wire::MSSQLInfo info = server_.NodeReports().front().mssql_info();
  EXPECT_EQ(info.node_status(), "PRIMARY");
  EXPECT_EQ(info.ha_role(), "PRIMARY");
  EXPECT_TRUE(info.is_ha_enabled());
  EXPECT_EQ(info.cluster_name(), "AG_SALES");
  EXPECT_EQ(info.version(), "15.0.2000.5");
  EXPECT_EQ(info.status(), "RUNNING");
  EXPECT_EQ(info.location(), "dc1");
  EXPECT_EQ(info.hostname(), "testhost");
}

// The registration message names the stage that failed. The first agent logs in but its version
// query is refused, giving "query_error"; the second has a wrong password and gives
// "connection_error".
TEST_F(SqlServerAgentTest, TestResultPerStage) {
  // The pattern is anchored at both ends, so only a batch that is exactly this statement fails. It
  // is registered before the start because the agent runs the query while starting.
  db_.OnMatch(R"(^SELECT @@VERSION$)",
              TdsReply{.error = TdsServerError{.number = 229, .text = "permission denied"}});
  StartAgent();
  ASSERT_TRUE(server_.WaitFor([&] { return !server_.StreamMessages().empty(); }, kWait));
  EXPECT_EQ(server_.StreamMessages().front().agent_info().test(),
            "fail:query_error:permission denied");
  EXPECT_TRUE(logs_.Has("MSSQL sorgusu başarısız: permission denied")) << logs_.Dump();
  agent_->Stop();
  agent_.reset();

  cfg_.MSSQL.Pass = "wrong";
  // The number the next stream will have, so it must be read before the second start. Records of
  // the first agent are still in the list, and without this filter its older result could be taken
  // for the new one.
  const int stream = server_.connects() + 1;
  StartAgent();
  ASSERT_TRUE(server_.WaitFor(
      [&] {
        for (const auto& r : server_.StreamRecords()) {
          if (r.stream == stream) return true;
        }
        return false;
      },
      kWait));
  std::string test;
  for (const auto& r : server_.StreamRecords()) {
    if (r.stream == stream && r.message.has_agent_info()) test = r.message.agent_info().test();
  }
  EXPECT_EQ(test, "fail:connection_error:MSSQL bağlantısı kurulamadı: Login failed for user 'sa'.");
}

TEST_F(SqlServerAgentTest, RunsServerSqlInTheAskedDatabaseOnly) {
  StartAgent();
  // Two rows, one with a NULL size, followed by a second result set. The columns come back as name
  // plus row index, so the second row's size is size_1.
  db_.On("SELECT name, size FROM files",
         TdsReply{.result_sets = {
                      {.columns = {{"name", TdsType::kNVarChar}, {"size", TdsType::kBigInt}},
                       .rows = {{std::string("a"), int64_t{1}}, {std::string("b"), nullptr}}},
                      nodewarden::testing::OneValue("ignored", TdsType::kInt, int64_t{9})}});
  // Batches accumulate over the whole test. Noting the count before each command limits the
  // comparison to what that command sent.
  size_t mark = db_.Batches().size();
  const json two = Ask("mssql_files", "SELECT name, size FROM files", "Sales");
  EXPECT_EQ(two["status"], "success");
  EXPECT_EQ(two["row_count"], 2);
  EXPECT_EQ(two["name_0"], "a");
  EXPECT_EQ(two["size_0"], 1);
  EXPECT_EQ(two["size_1"], "");  // NULL
  EXPECT_EQ(two["data_truncated"], false);
  EXPECT_FALSE(two.contains("ignored_0"));  // later result sets are not read
  // The database is selected in a batch of its own, ahead of the statement, and the statement
  // reaches the server unchanged.
  EXPECT_EQ(BatchesFrom(mark),
            (std::vector<std::string>{"USE [Sales]", "SELECT name, size FROM files"}));

  // The next command without a database runs where the login put it.
  mark = db_.Batches().size();
  const json again = Ask("mssql_again", "SELECT name, size FROM files");
  EXPECT_EQ(again["row_count"], 2);
  EXPECT_EQ(BatchesFrom(mark), (std::vector<std::string>{"SELECT name, size FROM files"}));
  // The command before this one had switched to Sales. The latest login still names master and no
  // USE was sent, so the switch does not carry over to later commands.
  EXPECT_EQ(db_.Logins().back().database, "master");

  // A "]" in the name cannot close the brackets early.
  mark = db_.Batches().size();
  EXPECT_EQ(Ask("mssql_weird", "SELECT 1 AS one", "We]ird")["status"], "success");
  // Inside brackets a "]" is written twice, so We]ird becomes [We]]ird].
  EXPECT_EQ(BatchesFrom(mark).front(), "USE [We]]ird]");
  const json injected = Ask("mssql_inject", "SELECT 1 AS one", "x]; DROP TABLE t; --");
  // The server names the entire text as the missing database, which shows that it arrived as one
  // identifier and was not split at the bracket or the semicolon.
  EXPECT_EQ(injected["message"],
            "MSSQL veritabanı değiştirilemedi: Database 'x]; DROP TABLE t; --' does not exist. "
            "Make sure that the name is entered correctly.");
}

TEST_F(SqlServerAgentTest, AnswerShapesAndErrors) {
  StartAgent();
  // 150 rows are more than the answer carries: 100 come back, numbered n_0 to n_99, and
  // data_truncated is set.
  TdsResultSet many{.columns = {{"n", TdsType::kInt}}};
  for (int i = 0; i < 150; ++i) many.rows.push_back({int64_t{i}});
  db_.On("SELECT n FROM many", TdsReply{.result_sets = {many}});
  db_.On("SELECT nothing", TdsReply{.result_sets = {{.columns = {{"x", TdsType::kInt}}}}});
  db_.On("SELECT broken",
         TdsReply{.error = TdsServerError{.number = 208, .text = "Invalid object name 'broken'."}});
  db_.On("WAITFOR stall", TdsReply{.stall = true});

  const json capped = Ask("mssql_many", "SELECT n FROM many");
  EXPECT_EQ(capped["row_count"], 100);
  EXPECT_EQ(capped["rows_processed"], 100);
  EXPECT_EQ(capped["data_truncated"], true);
  EXPECT_EQ(capped["n_99"], 99);

  json none = Ask("mssql_none", "SELECT nothing");
  EXPECT_TRUE(none["duration_ms"].is_number());
  // The duration differs from run to run. With it removed, the comparison below covers the
  // complete object and would also catch an additional key.
  none.erase("duration_ms");
  EXPECT_EQ(none, (json{{"status", "success"},
                        {"message", "MSSQL sorgusu başarıyla çalıştı ama sonuç bulunamadı"},
                        {"rows_returned", 0}}));
  EXPECT_EQ(
      Ask("mssql_broken", "SELECT broken"),
      (json{{"status", "error"},
            {"message", "MSSQL sorgusu çalıştırılırken hata: Invalid object name 'broken'."}}));
  EXPECT_TRUE(
      logs_.Has("[ERROR] MSSQL sorgusu çalıştırılırken hata: Invalid object name 'broken'."));
  // The server never replies, so this waits for the 2 second query limit. Only the start of the
  // message is compared, as the rest is not fixed by this test.
  const json stalled = Ask("mssql_stall", "WAITFOR stall");
  EXPECT_EQ(stalled["status"], "error");
  EXPECT_THAT(stalled["message"].get<std::string>(),
              ::testing::StartsWith("MSSQL sorgusu çalıştırılırken hata: "));

  // The keyword commands of the route.
  EXPECT_EQ(Ask("mssql_x", "MSSQL_EXPLAIN|db")["message"],
            "Geçersiz MSSQL_EXPLAIN format. Doğru format: MSSQL_EXPLAIN|database|query");
  // Best practices answers through the route; the names only label it.
  const json bpa = Ask("mssql_bpa", "MSSQL_BPA| Sales | srv1");
  EXPECT_EQ(bpa["status"], "success") << bpa.dump();
  // The command was sent with blanks around the names, " Sales " and " srv1", and the answer has
  // them trimmed.
  EXPECT_EQ(bpa["database_name"], "Sales");
  EXPECT_EQ(bpa["server_name"], "srv1");
  EXPECT_TRUE(logs_.Has("MSSQL Best Practices Analysis başlatılıyor: Database=Sales, Server=srv1"));
  // "ping" is plain SQL on this route.
  db_.On("ping", TdsReply{.error = TdsServerError{.number = 2812, .text = "no ping here"}});
  // The text scripted for the batch "ping" comes back, which proves that the word went to the
  // database as a statement.
  EXPECT_EQ(Ask("mssql_ping", "ping")["message"],
            "MSSQL sorgusu çalıştırılırken hata: no ping here");
}

// An explain or analysis whose statement the server never answers holds the
// listener; stopping the agent cancels it instead of waiting.
TEST_F(SqlServerAgentTest, StopCancelsAnExplainOrAnalysisInFlight) {
  db_.OnMatch("stall_me", TdsReply{.stall = true});
  db_.OnMatch("FROM sys.configurations", TdsReply{.stall = true});
  struct Case {
    const char* command;
    const char* stalled_batch;
  };
  // The explain stalls on its own statement, the analysis on its configuration query. The two
  // batch texts differ, so the second round cannot mistake a batch of the first for its own.
  for (const Case& c : {Case{"MSSQL_EXPLAIN|master|SELECT stall_me", "stall_me"},
                        Case{"MSSQL_BPA|master|srv1", "FROM sys.configurations"}}) {
    SCOPED_TRACE(c.command);
    StartAgent();
    // Read after the start and before the command. An attention is the TDS signal by which a
    // client cancels a running request, so a higher count later shows that the stop sent one.
    const int attentions = db_.attentions();
    ASSERT_TRUE(server_.SendQuery("mssql_stalled", c.command, ""));
    // Stopping before the statement has reached the server would test nothing, so the stop begins
    // only after the stalled batch has been seen.
    ASSERT_TRUE(server_.WaitFor(
        [&] {
          for (const auto& b : db_.Batches()) {
            if (b.find(c.stalled_batch) != std::string::npos) return true;
          }
          return false;
        },
        kWait))
        << logs_.Dump();
    // Runs the stop on another thread so that the test can limit how long it waits for it.
    auto stopped = std::async(std::launch::async, [&] { agent_->Stop(); });
    const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
    // Closing the server frees a stop that waits, so the test fails instead
    // of hanging.
    if (!prompt) db_.Stop();
    // The thread uses agent_, so it must have finished before the assertion below can leave the
    // test and TearDown touches the same object.
    stopped.wait();
    ASSERT_TRUE(prompt) << "stopping waited for the stalled statement";
    // Cancelled on the server, not merely left behind.
    EXPECT_GT(db_.attentions(), attentions);
    // Clears both objects for the next round. After the last round TearDown finds no agent and
    // does not stop it a second time.
    agent_.reset();
    reporter_.reset();
  }
}

// The agent starts normally and loses the database afterwards. The command must still be answered,
// with an error, instead of leaving the sender to wait.
TEST_F(SqlServerAgentTest, DatabaseDownAnswersWithTheLoginError) {
  StartAgent();
  db_.Stop();
  const json answer = Ask("mssql_down", "SELECT 1 AS one", "Sales");
  EXPECT_EQ(answer["status"], "error");
  EXPECT_THAT(answer["message"].get<std::string>(),
              ::testing::StartsWith("MSSQL bağlantısı kurulamadı: MSSQL bağlantısı kurulamadı: "));
}

}  // namespace
}  // namespace nodewarden::engine::mssql
