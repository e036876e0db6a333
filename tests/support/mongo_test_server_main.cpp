// Runs the wire-level MongoDB test server from the command line, for the
// demo: mongo_test_server [--role R] [--port N] [--replset S] [--lag SEC]
// [--user U --password P]. Serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/mongo_test_server.hpp"

using nodewarden::testing::MongoTestServer;
using nodewarden::testing::MongoTestServerOptions;
using nodewarden::testing::ParseMongoRole;

int main(int argc, char** argv) {
  MongoTestServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--role") {
      auto role = ParseMongoRole(value);
      if (!role) {
        std::fprintf(stderr, "unknown role %s\n", value.c_str());
        return 2;
      }
      options.role = *role;
    } else if (flag == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "--replset") {
      options.replset = value;
    } else if (flag == "--lag") {
      options.lag_seconds = std::atof(value.c_str());
    } else if (flag == "--user") {
      options.user = value;
    } else if (flag == "--password") {
      options.password = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto server = MongoTestServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "mongo_test_server: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("mongo_test_server listening on %s\n", (*server)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->Stop();
  return 0;
}
