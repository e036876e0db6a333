// SQL Server: the registration test, the node report, the command route of
// the "mssql_" identifiers with explain and best practices, and the alarm
// checks, with the query processor for every other command.
#include <memory>

#include "alarm/check.hpp"
#include "common/logger.hpp"
#include "common/time_text.hpp"
#include "engine/engine.hpp"
#include "engine/mssql/alarm_checks.hpp"
#include "engine/mssql/best_practices.hpp"
#include "engine/mssql/explain.hpp"
#include "engine/mssql/odbc_session.hpp"
#include "engine/mssql/probe.hpp"
#include "engine/mssql/query_processor.hpp"
#include "engine/routes.hpp"

namespace nodewarden::engine::mssql {
namespace {

using reporter::CommandContext;
using reporter::CommandRoute;

// How the explain and the best-practices analysis connect: as the probe
// does, without a statement limit, in `group` so that stopping the agent ends
// a statement in flight.
Connector AnalysisConnector(const EngineContext& engine, CancelGroup& group) {
  return OdbcConnector(ClientOptions(engine.env, engine.timings, std::chrono::seconds{0}, &group));
}

// MSSQL_EXPLAIN|database|query; the query keeps any further bars.
void AnswerExplain(const EngineContext& engine, CancelGroup& group, CommandContext& ctx) {
  const std::string& cmd = ctx.query.command();
  log::Logf("MSSQL explain sorgusu tespit edildi: {}", reporter::ShortenForLog(cmd));
  const auto first = cmd.find('|');
  const auto second = first == std::string::npos ? std::string::npos : cmd.find('|', first + 1);
  if (second == std::string::npos) {
    log::Logf("Geçersiz MSSQL_EXPLAIN format: {}", cmd);
    reporter::sendQueryResult(
        ctx.sink, ctx.query.query_id(),
        ErrorMap("Geçersiz MSSQL_EXPLAIN format. Doğru format: MSSQL_EXPLAIN|database|query"));
    return;
  }
  const std::string database = cmd.substr(first + 1, second - first - 1);
  const std::string query = cmd.substr(second + 1);
  log::Logf("MSSQL explain işleniyor: Database={}, Sorgu={}", database,
            reporter::ShortenForLog(query));
  reporter::sendQueryResult(ctx.sink, ctx.query.query_id(),
                            processExplainMSSQLQuery(AnalysisConnector(engine, group),
                                                     ClientLogin(ctx.cfg.MSSQL), query, database));
}

// MSSQL_BPA[|database[|server]]: the names only label the answer.
void AnswerBestPractices(const EngineContext& engine, CancelGroup& group, CommandContext& ctx) {
  const std::string& cmd = ctx.query.command();
  log::Logf("MSSQL Best Practices Analysis sorgusu tespit edildi: {}",
            reporter::ShortenForLog(cmd));
  const std::vector<std::string> args = reporter::CommandArguments(cmd);
  const std::string database = args.size() > 0 ? args[0] : "";
  const std::string server = args.size() > 1 ? args[1] : "";
  log::Logf("MSSQL Best Practices Analysis başlatılıyor: Database={}, Server={}", database, server);
  ValueMap results =
      BestPracticesCollector(AnalysisConnector(engine, group), ClientLogin(ctx.cfg.MSSQL))
          .CollectAll();
  reporter::sendQueryResult(ctx.sink, ctx.query.query_id(),
                            EncodeBestPracticesAnswer(std::move(results), database, server,
                                                      FormatRFC3339Local(ctx.env.Now())));
}

// The listener's processor; each command still opens its own connection.
class Session final : public reporter::ListenerSession {
 public:
  explicit Session(const EngineContext& ctx)
      : processor_(ctx.cfg, ctx.env, *ctx.host, ctx.timings, &group_) {
    log::Log("MSSQL sorgu işleyicisi oluşturuldu");
  }
  void Interrupt() override { group_.CancelAll(); }
  MSSQLQueryProcessor& processor() { return processor_; }

 private:
  CancelGroup group_;
  MSSQLQueryProcessor processor_;
};

// Every query whose identifier begins with "mssql_" takes this route, and
// nothing else of the table applies to it.
void AnswerSqlServerQuery(const EngineContext& engine, CancelGroup& group, CommandContext& ctx) {
  const std::string& cmd = ctx.query.command();
  log::Logf("MSSQL sorgusu tespit edildi (ID: {})", ctx.query.query_id());
  if (cmd.starts_with("MSSQL_EXPLAIN")) return AnswerExplain(engine, group, ctx);
  if (cmd.starts_with("MSSQL_BPA")) return AnswerBestPractices(engine, group, ctx);
  ValueMap answer;
  if (auto* session = dynamic_cast<Session*>(ctx.session)) {
    answer = session->processor().processMSSQLQuery(cmd, ctx.query.database());
  } else {
    // The processor keeps nothing between commands: one made here serves.
    answer = MSSQLQueryProcessor(engine.cfg, engine.env, *engine.host, engine.timings)
                 .processMSSQLQuery(cmd, ctx.query.database());
  }
  reporter::sendQueryResult(ctx.sink, ctx.query.query_id(), answer);
}

class SqlServerEngine final : public Engine {
 public:
  explicit SqlServerEngine(const EngineContext& ctx) : ctx_(ctx) {}

  std::string_view Label() const override { return "MSSQL"; }
  bool Auth() const override { return false; }

  std::string TestConnection() override {
    log::Log("MSSQL bağlantısı test ediliyor...");
    auto db = collector().GetClient();
    if (!db) {
      log::Logf("MSSQL bağlantısı açılamadı: {}", db.error());
      return "fail:connection_error:" + db.error().message();
    }
    auto row = db->QueryRow("SELECT @@VERSION");
    if (!row || row->empty() || !(*row)[0].is<std::string>()) {
      const Error err = row ? Error::Database("version is not text") : row.error();
      log::Logf("MSSQL sorgusu başarısız: {}", err);
      return "fail:query_error:" + err.message();
    }
    log::Logf("MSSQL bağlantısı başarılı. Versiyon: {}", (*row)[0].as<std::string>());
    return "success";
  }

  Expected<NodeReport> BuildNodeReport(const NodeIdentity&, const StopSignal& stop) override {
    log::Log("MSSQL bilgileri toplanıyor...");
    // Once the link is stopping the report would not be sent.
    if (stop.IsClosed()) return Fail(Error::Canceled("MSSQL bilgileri alınamadı"));
    return NodeReport(collector().GetMSSQLInfo());
  }

  // Each listener run has its own processor and cancel group, so stopping a
  // listener leaves the probes alone.
  Expected<std::unique_ptr<reporter::ListenerSession>> OpenSession() override {
    return std::unique_ptr<reporter::ListenerSession>(std::make_unique<Session>(ctx_));
  }

  void Interrupt() override { cancel_->CancelAll(); }

  std::vector<CommandRoute> Commands() override {
    return {{.order = kRowSqlServerQueries,
             .own_platform_only = true,
             .matches = reporter::QueryIdStartsWith("mssql_"),
             .handler = [engine = ctx_, group = cancel_](CommandContext& c) {
               AnswerSqlServerQuery(engine, *group, c);
             }}};
  }

  // The checks load the same driver as the probe; their statements have no
  // limit (the monitor's stop cancels them). Their logins join the engine's
  // group, which the agent's stop cancels before it stops the monitor.
  alarm::Checks AlarmChecks() override {
    return SqlServerAlarmChecks(
        CheckDeps{
            ctx_.cfg, ctx_.env,
            // Holds the group: the checks may outlive this engine.
            [group = cancel_, connect = OdbcConnector(ClientOptions(
                                  ctx_.env, ctx_.timings, std::chrono::seconds{0}, cancel_.get()))](
                const Login& login) { return connect(login); },
            ctx_.timings},
        ctx_.host);
  }

 private:
  MSSQLCollector collector() {
    return MSSQLCollector(ctx_.cfg, ctx_.env, *ctx_.host, ctx_.timings, cancel_.get());
  }

  const EngineContext ctx_;
  // Shared with the command route, which may outlive this engine.
  const std::shared_ptr<CancelGroup> cancel_ = std::make_shared<CancelGroup>();
};

}  // namespace

std::shared_ptr<Engine> NewEngine(const EngineContext& ctx) {
  return std::make_shared<SqlServerEngine>(ctx);
}

}  // namespace nodewarden::engine::mssql
