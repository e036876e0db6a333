#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timings.hpp"
#include "common/value.hpp"
#include "common/wire.hpp"
#include "config/agent_config.hpp"
#include "engine/mongo/client.hpp"

// Explaining a MongoDB query: reading the command forms the server sends,
// running the explain command, and rendering its result as plan text. The
// parsing functions are pure; they only log.
namespace nodewarden::engine::mongo {

// A database and the query text to explain in it.
struct ExplainTarget {
  std::string database;
  std::string query;
  bool operator==(const ExplainTarget&) const = default;
};

// The listener's reading of a command: "MONGODB_EXPLAIN||db||query",
// "MONGO_EXPLAIN|db|query" (bars kept inside the query), shorter forms with
// `query_database`, any other text as the query itself; then a JSON wrapper
// {"database": …, "query": …} in the query text is opened.
ExplainTarget ParseExplainCommand(std::string_view command, std::string_view query_database);

// Opens a JSON wrapper {"database": "<db>", "query": <any JSON>}: the query
// becomes the JSON text of the member (a JSON string is unquoted), the
// database is taken unless empty or "null". Text that is not such an object
// is returned unchanged; `logged` adds the listener's log lines.
ExplainTarget OpenJsonWrapper(ExplainTarget target, bool logged);

// The plan text of an explain result: the queryPlanner, executionStats and
// serverInfo sections as indented JSON with sorted keys, or the whole result
// when none is present.
std::string PlanText(const Document& result);

// Parses `query` as canonical Extended JSON and runs
// {explain: <query>, verbosity: "allPlansExecution"} on `database`, then on
// "admin" when that fails. Returns the plan text.
Expected<std::string> ExplainMongoQuery(Client& client, const std::string& database,
                                        const std::string& query);

// The whole operation behind the explain command: checks the request,
// unwraps the query, opens a client with GetClient and explains. Never
// fails: failures are a response with status "error".
wire::ExplainQueryResponse ExplainMongoQuery(const config::MongoConfig& mongo,
                                             const Timings& timings,
                                             const wire::ExplainQueryRequest& request,
                                             const InterruptGroup& group = InterruptGroup());

// The answer map of the explain command.
ValueMap ExplainAnswer(const wire::ExplainQueryResponse& response);

}  // namespace nodewarden::engine::mongo
