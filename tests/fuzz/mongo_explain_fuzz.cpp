// One explain command text through the listener's reading of the command
// forms and the JSON wrapper, then the query text through the Extended JSON
// parser and the plan text renderer; the same text also as a server
// process's command line.
#include <string>

#include "engine/mongo/client.hpp"
#include "engine/mongo/config_file.hpp"
#include "engine/mongo/explain.hpp"
#include "fuzz/fuzz_support.hpp"

namespace mongo = nodewarden::engine::mongo;
using nodewarden::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (nodewarden::fuzz::QuietLog(), true);
  (void)quiet;
  const std::string_view command = AsText(data, size);
  const mongo::ExplainTarget target = mongo::ParseExplainCommand(command, "test");
  // Without a wrapper the query is a piece of the command, never new text.
  const bool wrapped = command.find("\"database\"") != std::string_view::npos &&
                       command.find("\"query\"") != std::string_view::npos;
  if (!wrapped) {
    FUZZ_CHECK(command.find(target.query) != std::string_view::npos, "query {:?} not in command",
               target.query);
  }

  // The same text as a process's command line: a path found is a piece of it.
  for (const auto& path :
       {mongo::ConfigPathFromProcessLine(command), mongo::DataDirFromProcessLine(command)}) {
    if (path) {
      FUZZ_CHECK(!path->empty() && command.find(*path) != std::string_view::npos,
                 "path {:?} not in line", *path);
    }
  }

  auto doc = mongo::Document::FromJson(target.query);
  if (!doc) return 0;
  // What the parser accepted renders, and its canonical form is stable: it
  // reads back and prints the same again.
  const std::string plan = mongo::PlanText(*doc);
  FUZZ_CHECK(!plan.empty(), "empty plan for {:?}", target.query);
  const std::string canonical = doc->CanonicalJson();
  auto again = mongo::Document::FromJson(canonical);
  FUZZ_CHECK(again.has_value(), "canonical JSON {:?} does not parse back", canonical);
  FUZZ_CHECK(again->CanonicalJson() == canonical, "round trip changed {:?}", canonical);
  return 0;
}
