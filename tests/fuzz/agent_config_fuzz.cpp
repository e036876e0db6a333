// An agent.yml through the start-up load, beside the executable where it is
// looked for first. What loads must be what its text parses to, and must
// come back unchanged through the writer.
#include <string>

#include "config/agent_config.hpp"
#include "fuzz/confined_env.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

namespace cfg = nodewarden::config;

// The flags must match in both directions: one set without credentials fails just like one missing
// with them. For MSSQL, a user and a password together with WindowsAuth must still leave Auth
// false.
void CheckAuth(const cfg::AgentConfig& c) {
  FUZZ_CHECK(
      c.PostgreSQL.Auth == (!c.PostgreSQL.User.empty() && !c.PostgreSQL.Pass.empty()) &&
          c.Mongo.Auth == (!c.Mongo.User.empty() && !c.Mongo.Pass.empty()) &&
          c.MSSQL.Auth == (!c.MSSQL.User.empty() && !c.MSSQL.Pass.empty() && !c.MSSQL.WindowsAuth),
      "Auth flags do not follow the credentials");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(nodewarden::fuzz::AsText(data, size));
  nodewarden::fuzz::ConfinedEnv env;
  // The loader looks beside the executable, so this path and the directory of the added file must
  // agree.
  env.SetExecutablePath(std::string("/opt/nodewarden/nodewarden-agent"));
  env.AddFile("/opt/nodewarden/agent.yml", text);

  const auto loaded = cfg::LoadAgentConfig(env);
  const auto parsed = cfg::ParseAgentConfig(text);
  FUZZ_CHECK(loaded.has_value() == parsed.has_value(), "loading and parsing disagree: {}",
             loaded ? parsed.error().message() : loaded.error().message());
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message().starts_with("konfigürasyon dosyası ayrıştırılamadı: "),
               "unexpected error text: {}", parsed.error().message());
    // A rejected text is a valid outcome once loader and parser agree on it and the error has its
    // usual prefix.
    return 0;
  }
  CheckAuth(*parsed);
  const std::string written = cfg::SerializeAgentConfig(*parsed);
  FUZZ_CHECK(cfg::SerializeAgentConfig(*loaded) == written,
             "loading and parsing read different values");

  const auto back = cfg::ParseAgentConfig(written);
  FUZZ_CHECK(back.has_value(), "the written file does not read back: {}\n{}",
             back.error().message(), written);
  // The second text is compared with the first written one, not with the input, whose spacing,
  // comments and omitted keys may differ.
  FUZZ_CHECK(cfg::SerializeAgentConfig(*back) == written,
             "values change when written and read:\n{}", written);
  return 0;
}
