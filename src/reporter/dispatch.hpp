#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/value.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "platform/env.hpp"
#include "reporter/result_encoding.hpp"

namespace nodewarden::reporter {

// The command listener's way back to the server: sends on the current
// Connect stream under the Reporter's send lock, and rebuilds the link for
// the handlers whose failed send calls for it. Called on the listener thread.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Not `SendMessage`: <windows.h> turns that name into a macro.
  virtual Status Send(const wire::AgentMessage& message) = 0;
  virtual Status Reconnect() = 0;
};

// What one listener thread of an engine holds open until it ends (the
// PostgreSQL handle of the SQL commands). The engine's own command handlers
// find it in their CommandContext.
class ListenerSession {
 public:
  virtual ~ListenerSession() = default;
  // Stops what the session is doing and everything it would do later; called
  // from another thread when the link shuts down.
  virtual void Interrupt() {}
};

// Everything a command handler may use while it answers one query.
struct CommandContext {
  const wire::Query& query;
  const config::AgentConfig& cfg;
  platform::Env& env;
  AnswerSink& sink;
  // The active engine's session of this listener; null when it keeps none.
  ListenerSession* session = nullptr;
  // Closed when the link shuts down; long jobs stop waiting on it.
  const StopSignal* stop = nullptr;
};

// Answers one query itself (encoding and sending included).
using CommandHandler = std::function<void(CommandContext&)>;

// One row of the command table: the first matching row answers.
struct CommandRoute {
  // Place in the matching order; lower runs first.
  int order = 0;
  // Matches only while the route's engine is the agent's own.
  bool own_platform_only = false;
  std::function<bool(const wire::Query&)> matches;
  CommandHandler handler;
  // A note: after the handler the matching goes on with the next rows.
  bool falls_through = false;
};

// Every route of an agent, sorted by order.
using RouteTable = std::vector<CommandRoute>;

// Sorts `routes` into matching order (rows of equal order keep theirs).
RouteTable SortRoutes(RouteTable routes);

// Row tests. Byte-exact; only EqualsIgnoringCase folds ASCII case.
std::function<bool(const wire::Query&)> CommandStartsWith(std::string prefix);
std::function<bool(const wire::Query&)> CommandEquals(std::string text);
std::function<bool(const wire::Query&)> CommandEqualsIgnoringCase(std::string text);
std::function<bool(const wire::Query&)> QueryIdStartsWith(std::string prefix);
std::function<bool(const wire::Query&)> QueryIdEquals(std::string id);
std::function<bool(const wire::Query&)> AnyQuery();

// Routes one query and answers it; with no matching row nothing is sent.
// Runs on the listener thread.
void DispatchQuery(CommandContext& ctx, const RouteTable& routes);

// Converts, packs and sends one answer; failures are logged, never returned.
// `log_success` adds "Sorgu cevabı başarıyla gönderildi" after the send.
void sendQueryResult(AnswerSink& sink, const std::string& query_id, const ValueMap& result,
                     bool log_success = true);

// The answer to a recognised command whose handler is not in this build.
ValueMap NotSupportedAnswer(std::string_view what);
// Logs and sends NotSupportedAnswer(what) for the query in `ctx`.
void RefuseNotBuilt(CommandContext& ctx, std::string_view what, bool log_success = true);

// The answer to a failover command from its job's outcome: "status" is
// "success" only for JOB_STATUS_COMPLETED; "message" is the result text;
// "error" is present only when the error message is not empty.
ValueMap JobAnswer(wire::JobStatus status, const std::string& result,
                   const std::string& error_message);

// The "|"-separated arguments after the command keyword, each trimmed of
// surrounding white space. A command without "|" has none.
std::vector<std::string> CommandArguments(std::string_view command);

// `text` for a log line: at most 100 bytes, then "..." when cut.
std::string ShortenForLog(std::string_view text);

// The agent identifier: "agent_" and the host name (empty when unknown).
std::string AgentIdentifier(platform::Env& env);

}  // namespace nodewarden::reporter
