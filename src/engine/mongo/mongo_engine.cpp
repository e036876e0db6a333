// MongoDB: the registration test, the node report, the command rows and the
// alarm checks.
#include <memory>

#include "common/logger.hpp"
#include "engine/engine.hpp"
#include "engine/mongo/alarm_checks.hpp"
#include "engine/mongo/commands.hpp"
#include "engine/mongo/config_file.hpp"
#include "engine/mongo/jobs.hpp"
#include "engine/mongo/log_commands.hpp"
#include "engine/mongo/probe.hpp"
#include "engine/mongo/service_status.hpp"
#include "engine/routes.hpp"

namespace nodewarden::engine::mongo {
namespace {

using reporter::CommandRoute;

// The command rows, log sources and status sources handed out below hold copies of the config, the
// timings and the interrupt group rather than a pointer to the engine. Only the platform Env is
// held by reference. Sharing group_ is what lets a single Interrupt() reach the clients they open
// later.
class MongoEngine final : public Engine {
 public:
  explicit MongoEngine(const EngineContext& ctx) : ctx_(ctx) {}

  std::string_view Label() const override { return "MongoDB"; }
  bool Auth() const override { return ctx_.cfg.Mongo.Auth; }

  // Connects as the probes do, pings and asks for the version, so that the
  // server learns at registration whether the node can be watched.
  std::string TestConnection() override {
    log::Log("MongoDB bağlantısı test ediliyor...");
    const config::MongoConfig& mongo = ctx_.cfg.Mongo;
    log::Logf("MongoDB bağlantısı test ediliyor: {}", MaskedUri(OpenDBUri(mongo)));
    // OpenDB both opens the client and pings it, so a failure of either step arrives in the branch
    // below, and the kind of the error picks the prefix.
    auto client = OpenDB(mongo, ctx_.timings, group_);
    if (!client) {
      log::Logf("MongoDB bağlantı testi başarısız: {}", client.error().message());
      // A connection string the driver refuses is not a ping failure.
      const bool refused = client.error().Is(Error::Kind::kInvalid);
      return (refused ? "fail:connection_error:" : "fail:ping_error:") + client.error().message();
    }
    auto info = runAdminCommand(*client, "buildInfo");
    // A refused command and a reply without a version both leave `version` empty; the branch below
    // asks `info` again to report the right cause.
    auto version = info ? info->String("version") : std::nullopt;
    if (!version) {
      const std::string cause = info ? "buildInfo sürüm bilgisi içermiyor" : info.error().message();
      log::Logf("MongoDB sorgusu başarısız: {}", cause);
      return "fail:query_error:" + cause;
    }
    log::Logf("MongoDB bağlantısı başarılı. Versiyon: {}", *version);
    return "success";
  }

  // An unreachable server is no failure here: the report is still built, with fallback values.
  // Only a stop that was already signalled on entry returns an error. `stop` is not looked at
  // again, so ending a probe under way is left to Interrupt().
  Expected<NodeReport> BuildNodeReport(const NodeIdentity& self, const StopSignal& stop) override {
    log::Log("MongoDB bilgileri toplanıyor...");
    if (stop.IsClosed()) return Fail(Error::Canceled("MongoDB bilgileri alınamadı"));
    wire::MongoInfo info =
        GetMongoInfo(ctx_.env, *ctx_.host, ctx_.cfg.Mongo, ctx_.timings, self.hostname, self.ip,
                     findMongoConfigFile(ctx_.env, ctx_.timings), group_);
    return NodeReport(std::move(info));
  }

  std::vector<CommandRoute> Commands() override {
    using namespace reporter;
    // The log rows do not set own_platform_only and so take its default. The fallback row is meant
    // for whatever the others leave, so its order value has to rank behind theirs.
    return {
        {.order = kRowMongoFreeze,
         .own_platform_only = true,
         .matches = CommandStartsWith("rs.freeze"),
         .handler = FreezeHandler(ctx_.timings, ReplicaSet())},
        {.order = kRowMongoStepDown,
         .own_platform_only = true,
         .matches = CommandStartsWith("rs.stepDown"),
         .handler = StepDownHandler(ctx_.timings, ReplicaSet(),
                                    [status = ServiceStatus()] { return status().CurrentState; })},
        {.order = kRowMongoNodeStatus,
         .own_platform_only = true,
         .matches =
             [](const wire::Query& q) {
               // Both are prefix tests: "db.hello({})" matches through the open parenthesis, while
               // "rs.status(1)" does not match because the closing one is part of the text.
               return q.command().starts_with("db.hello(") ||
                      q.command().starts_with("rs.status()");
             },
         .handler = NodeStatusHandler(
             ctx_.cfg.Mongo, ctx_.timings,
             [status = ServiceStatus()] { return status().CurrentState; }, group_)},
        {.order = kRowListMongoLogs,
         .matches = CommandStartsWith("list_mongo_logs"),
         .handler = ListMongoLogsHandler(ctx_.timings, Locations())},
        {.order = kRowAnalyzeMongoLog,
         .matches = CommandStartsWith("analyze_mongo_log"),
         .handler = AnalyzeMongoLogHandler(
             [mongo = ctx_.cfg.Mongo, timings = ctx_.timings, group = group_] {
               // This is the overload that connects by itself, so each call opens a new client and
               // yields "Unknown" if that fails.
               return GetMongoVersion(mongo, timings, group);
             })},
        {.order = kRowEngineFallback,
         .own_platform_only = true,
         .matches = AnyQuery(),
         .handler = MongoQueryHandler(ctx_.cfg.Mongo, ctx_.timings, group_)},
    };
  }

  alarm::Checks AlarmChecks() override {
    return MongoAlarmChecks(ctx_.cfg, ctx_.env, ctx_.timings, group_);
  }

  // Final: from here on no client of this engine connects or runs a command.
  void Interrupt() override { group_.InterruptAll(); }

 private:
  ReplicaSetSource ReplicaSet() const {
    // The name is asked for when the source is called, not when the rows are built, so a call sees
    // the set as it is then. On failure the caller receives the text "Unknown".
    return [mongo = ctx_.cfg.Mongo, timings = ctx_.timings, group = group_] {
      return GetReplicaSetName(mongo, timings, group);
    };
  }
  ServiceStatusSource ServiceStatus() const {
    // `env` is bound by reference and must outlive the returned source.
    return [&env = ctx_.env, mongo = ctx_.cfg.Mongo, timings = ctx_.timings, group = group_] {
      return GetMongoServiceStatus(env, timings, ClientAdmin(mongo, timings, group));
    };
  }
  MongoLocations Locations() const {
    // Capturing this local reference by reference binds to the Env behind it, so the lambdas stay
    // valid after the return. The timings are a local copy so that the lambdas need no `this`.
    platform::Env& env = ctx_.env;
    const Timings timings = ctx_.timings;
    return {.config_file = [&env, timings] { return findMongoConfigFile(env, timings); },
            .data_dir = [&env, timings] { return findMongoDBDataDir(env, timings); }};
  }

  const EngineContext ctx_;
  // Every client of the engine: the registration test, the probes, the
  // commands and the alarm checks.
  const InterruptGroup group_;
};

}  // namespace

std::shared_ptr<Engine> NewEngine(const EngineContext& ctx) {
  // Done before the engine exists, so none of its own commands can be running during the removal.
  RemoveStaleMongoshScripts(ctx.env, ctx.timings);
  return std::make_shared<MongoEngine>(ctx);
}

}  // namespace nodewarden::engine::mongo
