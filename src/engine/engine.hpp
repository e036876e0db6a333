#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alarm/check.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/timings.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"
#include "reporter/dispatch.hpp"

namespace nodewarden::engine {

// The database engine the agent serves, parsed once from -platform.
enum class Platform { kPostgres, kMongo, kMssql, kOther };

// "postgres", "mongo" and "mssql" exactly; any other text is kOther.
Platform ParsePlatform(std::string_view text);

// A node report: the whole wire record of the engine.
using NodeReport = std::variant<wire::PostgresInfo, wire::MongoInfo, wire::MSSQLInfo>;

// What an engine works with; everything outlives the engine.
struct EngineContext {
  const config::AgentConfig& cfg;
  platform::Env& env;
  std::shared_ptr<host::Host> host;
  Timings timings;
};

// The host's own identity, filled into the node reports.
struct NodeIdentity {
  std::string hostname;
  std::string ip;
};

// One database engine behind the server link: its registration test, node
// reports, commands, listener session, alarm checks and interrupt. Each
// engine lives in its own folder under src/engine and is registered once in
// registry.cpp; nothing outside its folder knows its types.
//
// The functions may be called from several threads at once (registration,
// reporting, listener, shutdown) and must be thread-safe.
class Engine {
 public:
  virtual ~Engine() = default;

  // Names the engine in log lines: "PostgreSQL", "MongoDB", "MSSQL".
  virtual std::string_view Label() const = 0;
  // AgentInfo.auth at registration.
  virtual bool Auth() const = 0;
  // The start-up connection test: "success" or "fail:<stage>:<cause>".
  virtual std::string TestConnection() = 0;

  // Gathers one node report. Once `stop` is closed no further probe starts
  // (the report would not be sent). An error means there is no record.
  virtual Expected<NodeReport> BuildNodeReport(const NodeIdentity& self,
                                               const StopSignal& stop) = 0;
  // The report sent once right after the start. nullopt: the full report,
  // sent like the periodic ones; a record: sent on the stream as it is.
  virtual std::optional<NodeReport> StartupRecord() { return std::nullopt; }

  // The commands this engine answers, each with its place in the matching
  // order. Routes scoped to the own platform are used only while this engine
  // is the agent's; the others on every platform.
  virtual std::vector<reporter::CommandRoute> Commands() = 0;
  // Opens what one listener thread holds until it ends (a database handle).
  // An error ends that listener. Null: this engine keeps nothing open.
  virtual Expected<std::unique_ptr<reporter::ListenerSession>> OpenSession() { return nullptr; }
  // The alarm checks, in the order the monitor runs them each cycle.
  virtual alarm::Checks AlarmChecks() = 0;
  // Ends this engine's waits in flight (a probe's statement on a server that
  // stopped answering). Called at shutdown, from another thread.
  virtual void Interrupt() {}
};

// The engine of `platform`, built from `ctx`; null for kOther.
std::shared_ptr<Engine> NewEngine(Platform platform, const EngineContext& ctx);

// The command table of an agent on `platform`: the commands of every engine
// (own-platform ones only from `active`) and the shared ones, in matching
// order.
reporter::RouteTable BuildRouteTable(Platform platform, const EngineContext& ctx,
                                     const std::shared_ptr<Engine>& active);

}  // namespace nodewarden::engine
