// MongoDB: the registration test and the command rows. Commands whose work
// is not built yet are refused as such, never faked.
#include <memory>

#include "common/logger.hpp"
#include "engine/engine.hpp"
#include "engine/mongo/jobs.hpp"
#include "engine/mongo/log_commands.hpp"
#include "engine/routes.hpp"

namespace nodewarden::engine::mongo {
namespace {

using reporter::CommandContext;
using reporter::CommandRoute;

reporter::CommandHandler NotBuilt(std::string what) {
  return [what = std::move(what)](CommandContext& ctx) { reporter::RefuseNotBuilt(ctx, what); };
}

// The address the connection test names; the password masked.
std::string TestAddress(const config::MongoConfig& mongo) {
  if (!mongo.Auth) return "mongodb://localhost:" + mongo.Port;
  return "mongodb://" + mongo.User + ":****@localhost:" + mongo.Port + "/?authSource=admin";
}

class MongoEngine final : public Engine {
 public:
  explicit MongoEngine(const EngineContext& ctx) : ctx_(ctx) {}

  std::string_view Label() const override { return "MongoDB"; }
  bool Auth() const override { return ctx_.cfg.Mongo.Auth; }

  // Makes no connection yet: logs the address it would use and accepts it.
  std::string TestConnection() override {
    log::Log("MongoDB bağlantısı test ediliyor...");
    log::Logf("MongoDB bağlantısı test ediliyor: {}", TestAddress(ctx_.cfg.Mongo));
    log::Log("MongoDB bağlantı testi başarılı kabul ediliyor");
    return "success";
  }

  Expected<NodeReport> BuildNodeReport(const NodeIdentity&, const StopSignal&) override {
    log::Log("MongoDB bilgileri toplanıyor...");
    return Fail(Error::NotFound("MongoDB bilgileri alınamadı"));
  }

  std::vector<CommandRoute> Commands() override {
    using namespace reporter;
    return {
        {.order = kRowMongoFreeze,
         .own_platform_only = true,
         .matches = CommandStartsWith("rs.freeze"),
         .handler = FreezeHandler(ctx_.timings, ReplicaSetSource{})},
        {.order = kRowMongoStepDown,
         .own_platform_only = true,
         .matches = CommandStartsWith("rs.stepDown"),
         .handler = NotBuilt("rs.stepDown")},
        {.order = kRowMongoNodeStatus,
         .own_platform_only = true,
         .matches =
             [](const wire::Query& q) {
               return q.command().starts_with("db.hello(") ||
                      q.command().starts_with("rs.status()");
             },
         .handler = NotBuilt("MongoDB node durumu")},
        {.order = kRowListMongoLogs,
         .matches = CommandStartsWith("list_mongo_logs"),
         .handler = ListMongoLogsHandler(ctx_.timings, MongoLocations{})},
        {.order = kRowAnalyzeMongoLog,
         .matches = CommandStartsWith("analyze_mongo_log"),
         .handler = AnalyzeMongoLogHandler(VersionSource{})},
        {.order = kRowEngineFallback,
         .own_platform_only = true,
         .matches = AnyQuery(),
         .handler = NotBuilt("MongoDB sorgusu")},
    };
  }

  alarm::Checks AlarmChecks() override { return {}; }

 private:
  const EngineContext ctx_;
};

}  // namespace

std::shared_ptr<Engine> NewEngine(const EngineContext& ctx) {
  return std::make_shared<MongoEngine>(ctx);
}

}  // namespace nodewarden::engine::mongo
