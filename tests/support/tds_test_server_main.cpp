// Runs the TDS test server with one named scenario until interrupted, for
// the demo. The password comes from the environment, not the command line.
//   tds_test_server <scenario> [port]   (TDS_TEST_USER, TDS_TEST_PASSWORD)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/tds_scenarios.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s standalone|ag-primary|ag-secondary|resolving [port]\n",
                 argv[0]);
    return 2;
  }
  const auto scenario = nodewarden::testing::NamedScenario(argv[1]);
  if (!scenario) {
    std::fprintf(stderr, "unknown scenario: %s\n", argv[1]);
    return 2;
  }
  nodewarden::testing::TdsTestServer::Options options;
  if (const char* u = std::getenv("TDS_TEST_USER")) options.user = u;
  if (const char* p = std::getenv("TDS_TEST_PASSWORD")) options.password = p;
  if (argc == 3) options.port = std::atoi(argv[2]);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit it

  nodewarden::testing::TdsTestServer server(options);
  nodewarden::testing::Install(server, *scenario);
  std::printf("tds_test_server: scenario %s on 127.0.0.1:%d\n", argv[1], server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
