#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "config/agent_config.hpp"
#include "engine/mongo/client.hpp"
#include "platform/env.hpp"

// The MongoDB service state and the failover test the alarm monitor and the
// step-down command read.
namespace nodewarden::engine::mongo {

struct MongoServiceStatus {
  std::string Status = "FAIL!";  // "RUNNING", "DEGRADED" or "FAIL!"
  bool IsReplSet = false;
  std::string CurrentState;  // "PRIMARY", "SECONDARY", "ARBITER", "STATE_n", "STANDALONE" or ""
  std::string LastState;
  std::string ErrorMessage;
};

// The parts of the server's answers the status reads; a field is set only
// when the reply holds it as a 32-bit integer.
struct ServerStatusReply {
  std::optional<int32_t> uptime;
  std::optional<int32_t> connections_current;
};
struct ReplSetStatusReply {
  std::optional<int32_t> my_state;
};

// One open connection to the local server, closed when destroyed.
class MongoAdmin {
 public:
  virtual ~MongoAdmin() = default;
  virtual Expected<ServerStatusReply> ServerStatus() = 0;
  virtual Expected<ReplSetStatusReply> ReplSetGetStatus() = 0;
};
using MongoAdminOpener = std::function<Expected<std::unique_ptr<MongoAdmin>>()>;

// Opens connections as the probes do (OpenDB) and reads the replies' fields
// by their BSON types.
MongoAdminOpener ClientAdmin(const config::MongoConfig& mongo, const Timings& timings,
                             const InterruptGroup& group = InterruptGroup());

// Whether `pgrep -x mongod` finds a process (run without a shell).
bool MongodProcessRuns(platform::Env& env, const Timings& timings);

// The service record: FAIL! without a mongod process, a connection or a
// serverStatus answer; DEGRADED for an uptime or connection count of 0 or
// less, or a replica-set member without a numeric state; else RUNNING, with
// the member state or STANDALONE. Never fails.
MongoServiceStatus GetMongoServiceStatus(platform::Env& env, const Timings& timings,
                                         const MongoAdminOpener& open);

// Whether the step from `prev` to `current` is a failover (PRIMARY to
// SECONDARY or back) or a service that stopped RUNNING; logs which.
bool CheckForFailover(const MongoServiceStatus* prev, const MongoServiceStatus* current);

}  // namespace nodewarden::engine::mongo
