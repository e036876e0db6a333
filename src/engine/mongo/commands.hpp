#pragma once

#include <functional>
#include <string>

#include "common/timings.hpp"
#include "common/value.hpp"
#include "config/agent_config.hpp"
#include "engine/mongo/client.hpp"
#include "reporter/dispatch.hpp"

// The MongoDB commands of the server link that talk to the server: the node
// status (db.hello( / rs.status()) and explain for anything else on the
// platform. Each handler encodes and sends its own answer.
namespace nodewarden::engine::mongo {

// The node's state as the service check sees it ("PRIMARY", "STANDALONE",
// ...; empty when unknown).
using ServiceStateFn = std::function<std::string()>;

// db.hello( / rs.status(): the probes' view of the node and `service_state`.
reporter::CommandHandler NodeStatusHandler(const config::MongoConfig& mongo, const Timings& timings,
                                           ServiceStateFn service_state,
                                           const InterruptGroup& group = InterruptGroup());

// Anything else on the platform: explained when it names an explain, a find,
// an aggregate or a pipeline; refused otherwise.
reporter::CommandHandler MongoQueryHandler(const config::MongoConfig& mongo, const Timings& timings,
                                           const InterruptGroup& group = InterruptGroup());

// True when the command names something we can explain.
bool IsExplainable(std::string_view command);

}  // namespace nodewarden::engine::mongo
