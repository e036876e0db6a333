// One MongoDB log line through both readers and the JSON writer, and the
// log command's arguments. The JSON shape test is compared with RE2 running
// the pattern it replaces; written-back JSON must read again and be stable.
#include <re2/re2.h>

#include <string>

#include "engine/mongo/log_commands.hpp"
#include "engine/mongo/log_line.hpp"
#include "fuzz/fuzz_support.hpp"
#include "reporter/dispatch.hpp"

namespace {

namespace mongo = nodewarden::engine::mongo;

const RE2& JsonLinePattern() {
  static const RE2 pattern(R"(^\s*\{.*\}\s*$)", RE2::Latin1);
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nodewarden::fuzz::QuietLog();
  const std::string_view text = nodewarden::fuzz::AsText(data, size);

  const bool json = mongo::IsJsonLogLine(text);
  FUZZ_CHECK(
      json == RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), JsonLinePattern()),
      "json shape differs from the pattern");

  if (auto entry = mongo::parseJSONLogEntry(text, 0); entry && !entry->command.empty()) {
    auto again = mongo::CanonicalJson(entry->command);
    FUZZ_CHECK(again.has_value(), "written command does not read again");
    FUZZ_CHECK(*again == entry->command, "written command is not stable");
  }
  if (auto canonical = mongo::CanonicalJson(text)) {
    auto again = mongo::CanonicalJson(*canonical);
    FUZZ_CHECK(again.has_value() && *again == *canonical, "canonical JSON is not stable");
  }
  (void)mongo::parseLogEntry(text);
  (void)mongo::ParseRFC3339Seconds(text);

  const std::string command = "analyze_mongo_log" + std::string(text);
  for (const std::string& arg : nodewarden::reporter::CommandArguments(command)) {
    (void)mongo::ParseThresholdMs(arg);
  }
  return 0;
}
