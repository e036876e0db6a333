#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "platform/env.hpp"
#include "reporter/dispatch.hpp"

// The MongoDB failover jobs: step the local primary down, or keep the local
// member from seeking election for a while. Both run `mongosh` and report
// every failure in their response.
//
// `mongosh` is started by name with an argument list, no shell. The address
// and the credentials never reach its command line: they are written, with
// the shell statements, to a script file of mode 0600 in the temporary
// directory, which `mongosh --nodb <file>` runs and which is removed after
// the run. Every run is limited to timings.program_timeout.
namespace nodewarden::engine::mongo {

// The mongosh script of one job: connect to host:port/admin, log in when
// the configuration carries credentials, print the result of `statement`.
// Texts are written as JSON string literals, so no quote in a password or
// host can change the script.
std::string MongoshScript(const config::MongoConfig& mongo, const std::string& host, int port,
                          std::string_view statement);

// Runs rs.stepDown(60, 10), then, after timings.mongo_stepdown_settle,
// rs.status(). The result text, or an error ("bu node primary değil, stepDown
// işlemi yapılamaz: ..." when the output says "not primary", else "stepDown
// başarısız: ...").
Expected<std::string> PromoteToPrimary(platform::Env& env, const config::AgentConfig& cfg,
                                       const Timings& timings, const std::string& host, int port,
                                       const std::string& replica_set,
                                       const StopSignal* stop = nullptr);

// Runs rs.freeze(seconds), then rs.status(). Error "freeze işlemi başarısız:
// ...".
Expected<std::string> FreezeMongoSecondary(platform::Env& env, const config::AgentConfig& cfg,
                                           const Timings& timings, const std::string& host,
                                           int port, const std::string& replica_set, int seconds);

wire::MongoPromotePrimaryResponse PromoteMongoToPrimary(
    platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
    const wire::MongoPromotePrimaryRequest& request, const StopSignal* stop = nullptr);

wire::MongoFreezeSecondaryResponse FreezeMongoSecondary(
    platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
    const wire::MongoFreezeSecondaryRequest& request);

// Seconds of "rs.freeze(N)": N when the command holds that form and N fits,
// else 60.
int FreezeSeconds(std::string_view command);

// Removes the script files an earlier run left in the temporary directory
// when it ended during a job (they may hold the password): only names this
// module makes, only regular files of the agent's own user, older than a
// job's time limit; links are never followed. Run once at start.
void RemoveStaleMongoshScripts(platform::Env& env, const Timings& timings);

// The configured mongo.port as a number; 27017 when it is not one.
int MongoPort(const config::MongoConfig& mongo);

// The replica-set name of the server (empty when unknown).
using ReplicaSetSource = std::function<std::string()>;

// rs.freeze... on platform "mongo": runs FreezeMongoSecondary and answers
// with JobAnswer.
reporter::CommandHandler FreezeHandler(Timings timings, ReplicaSetSource replica_set);

// The member's current state ("PRIMARY", "SECONDARY", ... or empty).
using MemberStateSource = std::function<std::string()>;

// rs.stepDown... on platform "mongo": runs PromoteMongoToPrimary when the
// member is PRIMARY, else answers that step-down needs a primary.
reporter::CommandHandler StepDownHandler(Timings timings, ReplicaSetSource replica_set,
                                         MemberStateSource state);

}  // namespace nodewarden::engine::mongo
