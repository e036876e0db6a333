#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.pb.h"
#include "common/error.hpp"
#include "config/agent_config.hpp"
#include "engine/postgres/db/connection.hpp"

namespace nodewarden::agent {

// Inside nodewarden, `agent::Message` keeps naming the wire types even where
// this namespace is visible.
using namespace ::agent;

// An open SQL Server connection that can run the version query. The SQL
// Server client provides it; closing happens on destruction.
class MSSQLSession {
 public:
  virtual ~MSSQLSession() = default;
  // The one text column of "SELECT @@VERSION".
  virtual Expected<std::string> QueryVersion() = 0;
};

// Opens a SQL Server connection from the mssql section.
using MSSQLConnector =
    std::function<Expected<std::unique_ptr<MSSQLSession>>(const config::AgentConfig& cfg)>;

// The start-up connection tests of the three engines. Each returns the text
// the server receives as AgentInfo.test: "success" or "fail:<stage>:<cause>".
class Collector {
 public:
  // `cfg` must outlive the Collector. Without `mssql`, the SQL Server test
  // reports that SQL Server support is not built in.
  explicit Collector(const config::AgentConfig& cfg, MSSQLConnector mssql = nullptr);

  // Connects (the failure worded as PostgreSQL clients word it), then runs
  // SELECT version().
  std::string TestPostgresConnection();
  // Makes no connection: logs the address it would use (password masked)
  // and accepts it.
  Expected<std::string> TestMongoConnection();
  std::string TestMSSQLConnection();

  // The connection parameters of the test: the configured values as they
  // are and the database "postgres".
  static db::pg::Params PostgresParams(const config::PostgreSQLConfig& pg);
  // The MongoDB address the test names; the password shown as "****" when
  // `mask_password` is set.
  static std::string MongoTestAddress(const config::MongoConfig& mongo, bool mask_password);

 private:
  const config::AgentConfig& cfg_;
  MSSQLConnector mssql_;
};

}  // namespace nodewarden::agent
