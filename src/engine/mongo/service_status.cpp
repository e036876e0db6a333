/*
 * Builds one status record for a MongoDB node by asking in a fixed order for the process, a
 * connection, serverStatus and replSetGetStatus, where an early failure ends the record with what
 * is known so far. The server is reached through an opener that returns a MongoAdmin, so the
 * decisions do not touch the driver client. A later record can then be compared with an earlier
 * one to find a role change or a service that stopped; the caller keeps both, as no state is held
 * here.
 */
#include "engine/mongo/service_status.hpp"

#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/mongo/probe.hpp"

namespace nodewarden::engine::mongo {

namespace {

class ClientAdminSession final : public MongoAdmin {
 public:
  explicit ClientAdminSession(Client client) : client_(std::move(client)) {}

  Expected<ServerStatusReply> ServerStatus() override {
    auto reply = runAdminCommand(client_, "serverStatus");
    if (!reply) return Fail(reply.error());
    ServerStatusReply out;
    out.uptime = reply->Int32("uptime");
    // Without a connections section the count stays unset, which is read later as unknown, not as
    // zero.
    if (auto connections = reply->Child("connections")) {
      out.connections_current = connections->Int32("current");
    }
    return out;
  }

  Expected<ReplSetStatusReply> ReplSetGetStatus() override {
    auto reply = runAdminCommand(client_, "replSetGetStatus");
    if (!reply) return Fail(reply.error());
    return ReplSetStatusReply{.my_state = reply->Int32("myState")};
  }

 private:
  Client client_;
};

}  // namespace

MongoAdminOpener ClientAdmin(const config::MongoConfig& mongo, const Timings& timings,
                             const InterruptGroup& group) {
  // Captured by value, as the opener may be called after these arguments are gone; each call opens
  // a new client.
  return [mongo, timings, group]() -> Expected<std::unique_ptr<MongoAdmin>> {
    auto client = OpenDB(mongo, timings, group);
    if (!client) return Fail(client.error());
    return std::make_unique<ClientAdminSession>(std::move(*client));
  };
}

bool MongodProcessRuns(platform::Env& env, const Timings& timings) {
  platform::RunOptions options;
  options.timeout = timings.program_timeout;
  auto run = env.Run({"pgrep", "-x", "mongod"}, options);
  return run && run->ok() && !Trim(run->output).empty();
}

MongoServiceStatus GetMongoServiceStatus(platform::Env& env, const Timings& timings,
                                         const MongoAdminOpener& open) {
  MongoServiceStatus s;
  if (!MongodProcessRuns(env, timings)) {
    s.ErrorMessage = "MongoDB process could not be found!";
    return s;
  }
  // Calling an empty std::function throws, so an absent opener becomes a connection error here.
  auto admin = open ? open() : Fail(Error::Connection("no MongoDB client in this build"));
  if (!admin) {
    s.ErrorMessage = "MongoDB bağlantısı kurulamadı: " + admin.error().message();
    return s;
  }
  auto server = (*admin)->ServerStatus();
  if (!server) {
    s.ErrorMessage = "serverStatus komutu başarısız: " + server.error().message();
    return s;
  }
  // An unset uptime passes; only a value that was read and is 0 or less degrades the status.
  if (server->uptime && *server->uptime <= 0) {
    s.Status = "DEGRADED";
    s.ErrorMessage = "MongoDB uptime sıfır veya negatif";
    return s;
  }
  if (server->connections_current && *server->connections_current <= 0) {
    s.Status = "DEGRADED";
    s.ErrorMessage = "Aktif bağlantı yok";
    return s;
  }
  auto repl = (*admin)->ReplSetGetStatus();
  if (!repl) {
    s.Status = "RUNNING";
    s.CurrentState = "STANDALONE";
    return s;
  }
  s.IsReplSet = true;
  if (repl->my_state) s.CurrentState = MemberStateText(*repl->my_state);
  s.Status = "RUNNING";
  if (s.CurrentState.empty()) {
    s.Status = "DEGRADED";
    s.ErrorMessage = "Node state belirlenemedi";
  }
  return s;
}

bool CheckForFailover(const MongoServiceStatus* prev, const MongoServiceStatus* current) {
  if (!prev || !current) return false;
  if (prev->CurrentState == current->CurrentState && prev->Status == current->Status) return false;
  bool failover = false;
  if (prev->CurrentState == "PRIMARY" && current->CurrentState == "SECONDARY") {
    log::Log("ALARM: MongoDB node PRIMARY'den SECONDARY'ye düştü!");
    failover = true;
  }
  if (prev->CurrentState == "SECONDARY" && current->CurrentState == "PRIMARY") {
    log::Log("ALARM: MongoDB node SECONDARY'den PRIMARY'ye yükseldi!");
    failover = true;
  }
  // A FAIL! record from GetMongoServiceStatus has no CurrentState, so a PRIMARY that goes down
  // matches neither role pair above and is caught here.
  if (prev->Status == "RUNNING" && current->Status != "RUNNING") {
    log::Logf("ALARM: MongoDB servis durumu değişti! Önceki: {}, Şimdiki: {}, Hata: {}",
              prev->Status, current->Status, current->ErrorMessage);
    return true;
  }
  return failover;
}

}  // namespace nodewarden::engine::mongo
