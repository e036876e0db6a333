// One query from the server through the command table of its platform and
// the handlers of this build, answered into a recording sink. The input is four lines:
// platform, query id, database, then the command (the rest, line feeds
// included); texts that are not valid UTF-8 are skipped, as the server's
// messages cannot carry them. Files are reached only below the working
// directory (fuzz.sh runs this in tests/fixtures/postgres), so command texts
// can name the fixture log and configuration there.
#include <google/protobuf/struct.pb.h>

#include <string>

#include "common/text.hpp"
#include "common/wire.hpp"
#include "engine/engine.hpp"
#include "engine/routes.hpp"
#include "fuzz/confined_env.hpp"
#include "fuzz/fuzz_support.hpp"
#include "host/host.hpp"
#include "reporter/dispatch.hpp"
#include "reporter/recording_sink.hpp"

namespace {

namespace rp = nodewarden::reporter;
namespace wire = nodewarden::wire;
using nodewarden::ValueMap;

std::string NextLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string line(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// The real command table of `platform`, except that the promotion job is
// not run and the analyser, which opens its file itself past the Env, only
// reaches confined paths.
rp::RouteTable Table(const std::string& platform, const nodewarden::engine::EngineContext& ctx) {
  namespace engine = nodewarden::engine;
  const engine::Platform kind = engine::ParsePlatform(platform);
  rp::RouteTable table = engine::BuildRouteTable(kind, ctx, engine::NewEngine(kind, ctx));
  for (rp::CommandRoute& route : table) {
    if (route.order == engine::kRowPostgresPromote) {
      route.handler = [](rp::CommandContext& c) { rp::RefuseNotBuilt(c, "pg_ctl promote"); };
    } else if (route.order == engine::kRowAnalyzePostgresLog) {
      route.handler = [real = route.handler](rp::CommandContext& c) {
        const auto args = rp::CommandArguments(c.query.command());
        if (!args.empty() && !nodewarden::fuzz::ConfinedEnv::Confined(args[0])) {
          rp::sendQueryResult(c.sink, c.query.query_id(), nodewarden::ErrorMap("outside"));
          return;
        }
        real(c);
      };
    }
  }
  return table;
}

// What the server's side would make of an answer.
void CheckAnswer(const wire::AgentMessage& m, const std::string& query_id) {
  FUZZ_CHECK(m.has_query_result() && m.query_result().query_id() == query_id,
             "an answer without its query id");
  wire::AgentMessage received;
  FUZZ_CHECK(received.ParseFromString(m.SerializeAsString()), "the answer does not decode");
  google::protobuf::Struct s;
  FUZZ_CHECK(received.query_result().result().UnpackTo(&s), "the result is not a Struct");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = nodewarden::fuzz::AsText(data, size);
  const std::string platform = NextLine(rest);
  wire::Query query;
  query.set_query_id(NextLine(rest));
  query.set_database(NextLine(rest));
  query.set_command(std::string(rest));
  // The server's queries arrive decoded: their texts are valid UTF-8.
  if (!nodewarden::IsValidUtf8(query.query_id()) || !nodewarden::IsValidUtf8(query.database()) ||
      !nodewarden::IsValidUtf8(query.command())) {
    return -1;
  }

  static const nodewarden::config::AgentConfig cfg;
  nodewarden::fuzz::ConfinedEnv env;
  env.SetHostName(std::string("fuzzhost"));
  env.SetOutput({"pgrep", "postgres"}, "4711\n");
  const nodewarden::engine::EngineContext engine_ctx{
      cfg, env, nodewarden::host::NewHost(env, nodewarden::Timings{}), nodewarden::Timings{}};
  rp::RecordingSink sink;
  rp::CommandContext ctx{query, cfg, env, sink};
  rp::DispatchQuery(ctx, Table(platform, engine_ctx));

  FUZZ_CHECK(sink.sent.size() <= 1, "{} answers to one query", sink.sent.size());
  for (const auto& m : sink.sent) CheckAnswer(m, query.query_id());
  // A PostgreSQL agent answers every query; the files it can reach here hold
  // valid UTF-8, so every answer can be encoded.
  if (platform == "postgres")
    FUZZ_CHECK(sink.sent.size() == 1, "no answer to \"{}\"", query.command());
  return 0;
}
