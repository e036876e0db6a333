// One query from the server through the command routing and the handlers of
// this build, answered into a recording sink. The input is four lines:
// platform, query id, database, then the command (the rest, line feeds
// included); texts that are not valid UTF-8 are skipped, as the server's
// messages cannot carry them. Files are reached only below the working
// directory (fuzz.sh runs this in tests/fixtures/postgres), so command texts
// can name the fixture log and configuration there.
#include <google/protobuf/struct.pb.h>

#include <string>

#include "common/text.hpp"
#include "fuzz/confined_env.hpp"
#include "fuzz/fuzz_support.hpp"
#include "reporter/dispatch.hpp"
#include "engine/postgres/commands.hpp"
#include "reporter/recording_sink.hpp"

namespace {

namespace rp = nodewarden::reporter;
using nodewarden::ValueMap;

std::string NextLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string line(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

rp::CommandHandlers Handlers() {
  rp::CommandHandlers h;
  h.list_postgres_logs = rp::ListPostgresLogsHandler();
  h.read_postgres_config = rp::ReadPostgresConfigHandler();
  // The analyser opens its file itself, past the Env: only confined paths
  // reach it.
  h.analyze_postgres_log = [real = rp::AnalyzePostgresLogHandler()](rp::CommandContext& ctx) {
    const auto args = rp::CommandArguments(ctx.query.command());
    if (!args.empty() && !nodewarden::fuzz::ConfinedEnv::Confined(args[0])) {
      rp::sendQueryResult(ctx.sink, ctx.query.query_id(), nodewarden::ErrorMap("outside"));
      return;
    }
    real(ctx);
  };
  return h;
}

rp::ListenerProcessors Processors() {
  auto echo = [](const std::string& text, const std::string& database) {
    return ValueMap{{"status", "success"}, {"text", text}, {"database", database}};
  };
  rp::ListenerProcessors p;
  p.processQuery = echo;
  p.processMSSQLQuery = echo;
  p.processExplainMSSQLQuery = echo;
  return p;
}

// What the server's side would make of an answer.
void CheckAnswer(const agent::AgentMessage& m, const std::string& query_id) {
  FUZZ_CHECK(m.has_query_result() && m.query_result().query_id() == query_id,
             "an answer without its query id");
  agent::AgentMessage received;
  FUZZ_CHECK(received.ParseFromString(m.SerializeAsString()), "the answer does not decode");
  google::protobuf::Struct s;
  FUZZ_CHECK(received.query_result().result().UnpackTo(&s), "the result is not a Struct");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = nodewarden::fuzz::AsText(data, size);
  const std::string platform = NextLine(rest);
  agent::Query query;
  query.set_query_id(NextLine(rest));
  query.set_database(NextLine(rest));
  query.set_command(std::string(rest));
  // The server's queries arrive decoded: their texts are valid UTF-8.
  if (!nodewarden::IsValidUtf8(query.query_id()) || !nodewarden::IsValidUtf8(query.database()) ||
      !nodewarden::IsValidUtf8(query.command())) {
    return -1;
  }

  static const rp::CommandHandlers handlers = Handlers();
  static const nodewarden::config::AgentConfig cfg;
  nodewarden::fuzz::ConfinedEnv env;
  env.SetHostName(std::string("fuzzhost"));
  env.SetOutput({"pgrep", "postgres"}, "4711\n");
  rp::RecordingSink sink;
  rp::ListenerProcessors processors = Processors();
  rp::NodeProbes probes;
  probes.system_metrics = [] { return nodewarden::Expected<agent::SystemMetrics>(agent::SystemMetrics()); };
  rp::CommandContext ctx{query, platform, cfg, env, sink, processors, probes};
  rp::DispatchQuery(ctx, handlers);

  FUZZ_CHECK(sink.sent.size() <= 1, "{} answers to one query", sink.sent.size());
  for (const auto& m : sink.sent) CheckAnswer(m, query.query_id());
  // A PostgreSQL agent answers every query; the files it can reach here hold
  // valid UTF-8, so every answer can be encoded.
  if (platform == "postgres") FUZZ_CHECK(sink.sent.size() == 1, "no answer to \"{}\"", query.command());
  return 0;
}
