#include <absl/synchronization/mutex.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.hpp"
#include "app/log_file.hpp"
#include "app/program.hpp"
#include "common/logger.hpp"
#include "config/agent_config.hpp"
#include "platform/env.hpp"
#include "platform/service.hpp"

namespace nw = nodewarden;

int main(int argc, char** argv) {
  // The system Abseil is built with its debug checks on: every mutex the RPC
  // stack takes would also update a global lock-order graph. A long-running
  // agent pays for that on every call, so it is switched off here.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  nw::platform::Env& env = nw::platform::RealEnv();

  // The log opens before anything else, so -help and -version rotate it too.
  auto exe = env.ExecutablePath();
  if (!exe) nw::log::Fatalf("Failed to get executable path: {}", exe.error());
  if (auto st = nw::app::OpenAgentLog(*exe); !st) {
    nw::log::Fatalf("Failed to open log file: {}", st.error());
  }

  nw::app::FlagSet flags(argc > 0 ? argv[0] : "nodewarden-agent");
  flags.Text("platform", "mssql", "Target platform (postgres, mongo, mssql)");
  flags.Switch("help", "Show help");
  flags.Switch("version", "Show version");
  flags.Text("service", "", "Control the system service: install, uninstall, start, stop");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.Parse(args);
  if (parsed.outcome == nw::app::FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.Usage().c_str());
    return 2;
  }
  if (parsed.outcome == nw::app::FlagSet::Outcome::kHelpRequested || flags.GetSwitch("help")) {
    std::fputs(flags.Usage().c_str(), stderr);
    return 0;
  }
  if (flags.GetSwitch("version")) {
    std::printf("%s\n", nw::app::kVersionText);
    return 0;
  }

  auto cfg = nw::config::LoadAgentConfig(env);
  if (!cfg) nw::log::Fatalf("Failed to load config: {}", cfg.error());

  nw::app::Program program(*cfg, flags.GetText("platform"), env, nw::app::DefaultRuntimeFactory());
  auto host = nw::platform::NewServiceHost(program, nw::app::AgentServiceDefinition(flags), env);
  if (!host) nw::log::Fatalf("{}", host.error());

  if (const std::string& verb = flags.GetText("service"); !verb.empty()) {
    if (auto st = (*host)->Control(verb); !st)
      nw::log::Fatalf("Service command failed: {}", st.error());
    return 0;
  }
  if (auto st = (*host)->Run(); !st) nw::log::Fatalf("{}", st.error());
  return 0;
}
