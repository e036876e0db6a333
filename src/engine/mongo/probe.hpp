#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "engine/mongo/client.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// State of the watched MongoDB server: reachability, version, role, replica
// set and replication lag. Every function is stateless and safe to call from
// several threads at once; a client belongs to the one call that uses it.
// Apart from OpenDB, GetClient and runAdminCommand none fails: failures give
// a fixed fallback and one log line.
namespace nodewarden::engine::mongo {

inline constexpr const char* kRunning = "RUNNING";
inline constexpr const char* kFail = "FAIL!";
inline constexpr const char* kPrimary = "PRIMARY";
inline constexpr const char* kStandalone = "STANDALONE";
inline constexpr const char* kUnknown = "Unknown";
inline constexpr const char* kLoopbackHost = "localhost";

// The probes' connection: with credentials, the configured host and port
// with directConnection=true; without, the loopback host and the configured
// port.
UriParts OpenDBUri(const config::MongoConfig& mongo);
// The long-lived callers' connection: the configured host (loopback when
// empty) and port, credentials when a user is set, replicaSet when set.
UriParts GetClientUri(const config::MongoConfig& mongo);

// A replica-set member state as reported: PRIMARY, SECONDARY, ARBITER or
// STATE_<n>.
std::string MemberStateText(int32_t state);

// A client that answered a ping (primary read preference) within
// timings.mongo_connect_timeout; its commands are limited to
// timings.mongo_command_timeout each. Errors: "MongoDB bağlantısı kurulamadı:
// …" or "MongoDB ping başarısız: …".
// Every client joins `group` (see InterruptGroup); by default one of its own.
Expected<Client> OpenDB(const config::MongoConfig& mongo, const Timings& timings,
                        const InterruptGroup& group = InterruptGroup());
// The same for GetClientUri, pinged with the client's default read
// preference. Errors: "MongoDB client oluşturulamadı: …" or "MongoDB
// bağlantısı test edilemedi: …".
Expected<Client> GetClient(const config::MongoConfig& mongo, const Timings& timings,
                           const InterruptGroup& group = InterruptGroup());

// { <name>: 1 } on "admin".
Expected<Document> runAdminCommand(Client& client, std::string_view name);

// "RUNNING" when a TCP connection to the configured host (loopback when
// empty) and port ("27017" when empty) opens within
// timings.mongo_dial_timeout, else "FAIL!". No MongoDB command is sent.
std::string GetMongoStatus(platform::Env& env, const config::MongoConfig& mongo,
                           const Timings& timings);

// The buildInfo version, or "Unknown".
std::string GetMongoVersion(Client& client);
// "PRIMARY", "SECONDARY", "ARBITER", "STATE_<n>", a member's stateStr,
// "STANDALONE" (replSetGetStatus refused) or "Unknown".
std::string GetNodeStatus(Client& client);
// The replica set's name from replSetGetStatus, or "Unknown".
std::string GetReplicaSetName(Client& client);
// Whole seconds this member trails the primary; 0 for the primary itself
// (as `node_status` says), when ahead, and when it cannot be told.
int64_t GetReplicationLagSec(Client& client, std::string_view node_status);

// Each of the above on a client of its own from OpenDB; when that fails,
// "MongoDB bağlantısı kurulamadı: …" is logged and the fallback returned.
std::string GetMongoVersion(const config::MongoConfig& mongo, const Timings& timings,
                            const InterruptGroup& group = InterruptGroup());
std::string GetNodeStatus(const config::MongoConfig& mongo, const Timings& timings,
                          const InterruptGroup& group = InterruptGroup());
std::string GetReplicaSetName(const config::MongoConfig& mongo, const Timings& timings,
                              const InterruptGroup& group = InterruptGroup());

// The disk figure pair: the largest volume, or the one mounted at "/"
// whenever it is met in the listing. The free text is written as `df -h`
// prints it ("37G", "9.6G"), which the server reads.
host::DiskUsage GetDiskUsage(host::Host& host);

// `bytes` as `df -h` writes a size: powers of 1024, rounded up, one decimal
// below 10 of a unit, none from 10 on; under 1024 the plain count.
std::string DfSizeText(double bytes);

// The node report. `ip` and `hostname` come from the caller; probes that
// need the server share one client from OpenDB.
wire::MongoInfo GetMongoInfo(platform::Env& env, host::Host& host, const config::MongoConfig& mongo,
                             const Timings& timings, const std::string& hostname,
                             const std::string& ip, const std::string& config_path,
                             const InterruptGroup& group = InterruptGroup());

}  // namespace nodewarden::engine::mongo
