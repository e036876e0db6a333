#pragma once

// result_encoding.hpp comes first: it names the wire types as `agent::`.
#include "reporter/result_encoding.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.pb.h"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/value.hpp"
#include "config/agent_config.hpp"
#include "platform/env.hpp"
#include "reporter/node_probes.hpp"

namespace nodewarden::reporter {

// The command listener's way back to the server: sends on the current
// Connect stream under the Reporter's send lock, and rebuilds the link for
// the handlers whose failed send calls for it. Called on the listener thread.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Not `SendMessage`: <windows.h> turns that name into a macro.
  virtual Status Send(const ::agent::AgentMessage& message) = 0;
  virtual Status Reconnect() = 0;
};

// Engine state that one listener thread opens at its start and holds until
// it ends (the PostgreSQL handle, the SQL Server processor). A member left
// empty is a processor that is not built in; the dispatch then answers with
// an error map instead of running anything.
struct ListenerProcessors {
  // (text, database) -> result map.
  using Runner = std::function<ValueMap(const std::string& text, const std::string& database)>;
  Runner processQuery;              // SQL on PostgreSQL
  Runner processMSSQLQuery;         // SQL on SQL Server
  Runner processExplainMSSQLQuery;  // SQL Server plan of (query, database)
  // Whatever the runners need kept open; released when the listener ends.
  std::shared_ptr<void> resources;
  // Stops what the runners are doing and everything they would do later;
  // called from another thread when the link shuts down. May be empty.
  std::function<void()> interrupt;
};

// Opens the processors of `platform` when a listener starts. An error ends
// that listener (logged as a failed database connection).
using ProcessorFactory = std::function<Expected<ListenerProcessors>(const std::string& platform)>;

// Everything a command handler may use while it answers one query.
struct CommandContext {
  const ::agent::Query& query;
  const std::string& platform;
  const config::AgentConfig& cfg;
  platform::Env& env;
  AnswerSink& sink;
  ListenerProcessors& processors;
  const NodeProbes& probes;
  // Closed when the link shuts down; long jobs stop waiting on it.
  const StopSignal* stop = nullptr;
  // A handler sets this when it could not encode its answer; the listener
  // then leaves its "processing a query" flag set.
  bool answer_encoding_failed = false;
};

// Answers one query itself (encoding and sending included).
using CommandHandler = std::function<void(CommandContext&)>;

// The engine commands, one slot each. An empty slot is a command this build
// cannot serve: it is answered with NotSupportedAnswer, never faked.
struct CommandHandlers {
  CommandHandler mongo_freeze;          // rs.freeze...
  CommandHandler mongo_step_down;       // rs.stepDown...
  CommandHandler mongo_node_status;     // db.hello( / rs.status()
  CommandHandler postgres_promote;      // pg_ctl promote...
  CommandHandler list_mongo_logs;
  CommandHandler list_postgres_logs;
  CommandHandler read_postgres_config;
  CommandHandler analyze_postgres_log;
  CommandHandler analyze_mongo_log;
  CommandHandler mongo_query;           // explain or refusal on MongoDB
  CommandHandler mssql_best_practices;  // MSSQL_BPA...
};

// Routes one query and answers it (or, where the vocabulary says so, sends
// nothing). Runs on the listener thread.
void DispatchQuery(CommandContext& ctx, const CommandHandlers& handlers);

// Converts, packs and sends one answer; failures are logged, never returned.
// `log_success` adds "Sorgu cevabı başarıyla gönderildi" after the send.
void sendQueryResult(AnswerSink& sink, const std::string& query_id, const ValueMap& result,
                     bool log_success = true);

// The answer to a recognised command whose handler is not in this build.
ValueMap NotSupportedAnswer(std::string_view what);

// `text` for a log line: at most 100 bytes, then "..." when cut.
std::string ShortenForLog(std::string_view text);

// The agent identifier: "agent_" and the host name (empty when unknown).
std::string AgentIdentifier(platform::Env& env);

}  // namespace nodewarden::reporter
