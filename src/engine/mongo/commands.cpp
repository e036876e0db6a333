/*
 * Builds the handlers that answer a node status command and an explain command. The status path
 * opens one client, runs the probes over it, adds the service check's state and sends a single
 * map. The explain path filters the text, parses it into a target and runs the explain. Both
 * lambdas hold the Mongo configuration by reference, so it must outlive them, while timings and
 * the interrupt group are copied.
 */
#include "engine/mongo/commands.hpp"

#include <array>

#include "common/logger.hpp"
#include "engine/mongo/explain.hpp"
#include "engine/mongo/probe.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::engine::mongo {

// A case-sensitive substring test, not a parse: a command that merely mentions a collection called
// "findings" passes too. The upper-case words are listed because "explain" does not match
// "MONGODB_EXPLAIN".
bool IsExplainable(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kWords = {
      "explain", "aggregate", "find", "pipeline", "MONGODB_EXPLAIN", "MONGO_EXPLAIN"};
  for (auto word : kWords)
    if (command.find(word) != std::string_view::npos) return true;
  return false;
}

reporter::CommandHandler NodeStatusHandler(const config::MongoConfig& mongo, const Timings& timings,
                                           ServiceStateFn service_state,
                                           const InterruptGroup& group) {
  return [&mongo, timings, service_state = std::move(service_state),
          group](reporter::CommandContext& ctx) {
    log::Logf("MongoDB node durumu sorgusu tespit edildi: {}", ctx.query.command());
    std::string node_status = kUnknown;
    std::string replica_set = kUnknown;
    std::string version = kUnknown;
    // One client for the probes that ask the server.
    auto client = OpenDB(mongo, timings, group);
    // Without a client the node status, replica set and version stay at kUnknown, and the answer
    // is still sent with status "success".
    if (client) {
      node_status = GetNodeStatus(*client);
      replica_set = GetReplicaSetName(*client);
    } else {
      log::Logf("MongoDB bağlantısı kurulamadı: {}", client.error().message());
    }
    const std::string mongo_status = GetMongoStatus(ctx.env, mongo, timings);
    if (client) version = GetMongoVersion(*client);
    std::string state = service_state();
    // The service check returns an empty state when it knows none; it is reported as kStandalone,
    // in the message text as well.
    if (state.empty()) state = kStandalone;
    auto host = ctx.env.HostName();
    reporter::sendQueryResult(
        ctx.sink, ctx.query.query_id(),
        ValueMap{{"status", "success"},
                 {"node_status", node_status},
                 {"replica_set", replica_set},
                 {"mongo_status", mongo_status},
                 {"mongo_version", version},
                 {"hostname", host ? *host : std::string()},
                 {"state", state},
                 {"message", "MongoDB node durumu: " + state + ", replica set: " + replica_set}});
  };
}

reporter::CommandHandler MongoQueryHandler(const config::MongoConfig& mongo, const Timings& timings,
                                           const InterruptGroup& group) {
  return [&mongo, timings, group](reporter::CommandContext& ctx) {
    const std::string& command = ctx.query.command();
    log::Logf("MongoDB platformunda geçersiz sorgu: {}", command);
    // Refused here, before any parsing or connection.
    if (!IsExplainable(command)) {
      reporter::sendQueryResult(ctx.sink, ctx.query.query_id(),
                                ErrorMap("Bu komut MongoDB platformunda desteklenmiyor"));
      return;
    }
    const ExplainTarget target = ParseExplainCommand(command, ctx.query.database());
    wire::ExplainQueryRequest request;
    request.set_agent_id(reporter::AgentIdentifier(ctx.env));
    request.set_database(target.database);
    request.set_query(target.query);
    const ValueMap answer = ExplainAnswer(ExplainMongoQuery(mongo, timings, request, group));
    auto message = reporter::BuildQueryResultMessage(ctx.query.query_id(), answer);
    // When the answer cannot be encoded, an error map goes out under the same query id, so the
    // requester still gets a reply. The handler gives up silently only if that map cannot be
    // encoded either.
    if (!message) {
      log::Logf("Explain sonucu {}", message.error().message());
      message = reporter::BuildQueryResultMessage(
          ctx.query.query_id(),
          ErrorMap("Explain sonucu dönüştürme hatası: " + message.error().message()));
      if (!message) return;
    }
    if (auto sent = ctx.sink.Send(*message); !sent) {
      log::Logf("Explain sorgu yanıtı gönderilemedi: {}", sent.error().message());
      return;
    }
    log::Log("MongoDB explain sorgu yanıtı başarıyla gönderildi");
  };
}

}  // namespace nodewarden::engine::mongo
