#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/agent_config.hpp"
#include "engine/postgres/db/connection.hpp"
#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::testing {

struct PgClusterOptions {
  // The superuser the tests log in as (password authentication over TCP).
  std::string user = "nw_test";
  std::string password = "nw-test-pw";
  // Extra postgresql.conf settings, written after the fixture's own so they
  // win (e.g. {"logging_collector", "on"}, {"log_directory", "'log'"}).
  // Values are written as given: quote texts yourself.
  std::vector<std::pair<std::string, std::string>> settings;
  // Limit for each initdb, pg_ctl, pg_basebackup and psql run.
  std::chrono::milliseconds program_timeout = std::chrono::seconds(120);
};

// A throw-away PostgreSQL 15 cluster on a free loopback port, run as the
// `postgres` OS user when the tests run as root (the server refuses root).
// Started with durability off and small memory so it comes up fast; stopped
// and removed with its files when the object goes away.
//
// Binaries come from /usr/lib/postgresql/15/bin, or $NW_PG_BINDIR.
class PgCluster {
 public:
  // initdb, configure, start.
  static Expected<std::unique_ptr<PgCluster>> Start(PgClusterOptions options = {},
                                                    platform::Env& env = platform::RealEnv());
  // A streaming standby of `primary` (pg_basebackup -R), started and
  // accepting read-only connections. Options' settings are added to those
  // copied from the primary; the user and password are the primary's.
  static Expected<std::unique_ptr<PgCluster>> StartStandby(const PgCluster& primary,
                                                           PgClusterOptions options = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  const std::string& data_dir() const { return data_dir_; }
  std::string config_path() const { return data_dir_ + "/postgresql.conf"; }
  // Directory of the server's Unix socket.
  const std::string& socket_dir() const { return base_dir_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& bin_dir() const { return bin_dir_; }
  // The OS user the server runs as ("" for the current one).
  const std::string& os_user() const { return os_user_; }

  // The agent's parameters (host, port, user, password, dbname, sslmode,
  // connect_timeout) for this cluster.
  engine::postgres::db::Params ConnParams(const std::string& dbname = "postgres") const;
  // An agent configuration whose postgresql section points at this cluster.
  config::AgentConfig MakeAgentConfig() const;

  // Runs `sql` with psql as the superuser over TCP; returns its output
  // unaligned, tuples only, without the final line feed. Fails with psql's
  // error text when a statement fails.
  Expected<std::string> Psql(const std::string& sql, const std::string& dbname = "postgres") const;
  // Runs `sql` every 20 ms until its output is `want`; false after `timeout`.
  bool WaitForPsql(const std::string& sql, const std::string& want,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Runs a program from the bin directory as the server's OS user.
  Expected<platform::RunResult> RunTool(const std::string& tool,
                                        std::vector<std::string> args) const;

  // pg_ctl stop (fast) and start again on the same port.
  Status Stop();
  Status Restart();
  bool running() const { return running_; }

 private:
  PgCluster(platform::Env& env, PgClusterOptions options);
  Status Prepare();
  Status WriteSettings(bool standby);
  Status StartServer();
  // Picks a free port, writes the settings and starts; retried when another
  // process took the port in between.
  Status StartOnFreePort(bool standby);
  Status ChownToServerUser(const std::string& path) const;
  platform::RunOptions ToolOptions() const;

  platform::Env& env_;
  PgClusterOptions options_;
  std::unique_ptr<TempDir> temp_;
  std::string base_dir_;
  std::string data_dir_;
  std::string bin_dir_;
  std::string os_user_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool running_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
Expected<int> FreeLoopbackPort();

// What libpq's own blocking login with `params` ends in: "<connected>", or
// its error text without the trailing line break. The reference for our
// wrapper's wording.
std::string LibpqLoginText(const engine::postgres::db::Params& params);

// The clusters of one test suite: started in SetUpTestSuite, checked in each
// SetUp (a start failure fails every test with its reason), removed in
// TearDownTestSuite.
class SuiteClusters {
 public:
  // Keeps a started cluster and returns it; on failure records the error and
  // returns nullptr.
  PgCluster* Add(Expected<std::unique_ptr<PgCluster>> started);
  // Success when every Add succeeded.
  ::testing::AssertionResult Ready() const;
  void Clear();

 private:
  std::vector<std::unique_ptr<PgCluster>> clusters_;
  std::vector<std::string> errors_;
};

}  // namespace nodewarden::testing
