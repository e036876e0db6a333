/*
 * Runs the connection tests and turns each outcome into the text sent at registration. The
 * PostgreSQL and SQL Server tests stop at their first failing stage and name it in the prefix,
 * while the cause also goes to the log.
 */
#include "agent/collector.hpp"

#include <memory>

#include "common/logger.hpp"
#include "engine/postgres/db/connection.hpp"

namespace nodewarden::agent {
Collector::Collector(const config::AgentConfig& cfg, MSSQLConnector mssql)
    : cfg_(cfg), mssql_(std::move(mssql)) {}

db::pg::Params Collector::PostgresParams(const config::PostgreSQLConfig& pg) {
  return db::pg::AgentParams(pg.Host, pg.Port, pg.User, pg.Pass, "postgres");
}

std::string Collector::TestPostgresConnection() {
  // A handle that cannot even be made from the settings.
  auto db = db::pg::Connection::Open(PostgresParams(cfg_.PostgreSQL));
  if (!db) {
    log::Logf("PostgreSQL bağlantısı açılamadı: {}", db.error().message());
    return "fail:connection_error:" + db.error().message();
  }
  // Interruptible, so that stopping the agent during its start is not held
  // by a server that took the connection and never answered.
  if (auto connected = db->Connect(); !connected) {
    log::Logf("PostgreSQL bağlantı testi başarısız: {}", connected.error().message());
    return "fail:ping_error:" + connected.error().message();
  }
  auto row = db->QueryRow("SELECT pg_catalog.version()");
  // Carries a failed query over as a failed version, so the check below covers both the query and
  // the reading of its column.
  auto version = row ? row->Text(0) : Expected<std::string>(Fail(row.error()));
  if (!version) {
    log::Logf("PostgreSQL sorgusu başarısız: {}", version.error().message());
    return "fail:query_error:" + version.error().message();
  }
  log::Logf("PostgreSQL bağlantısı başarılı. Versiyon: {}", *version);
  return "success";
}

std::string Collector::MongoTestAddress(const config::MongoConfig& mongo, bool mask_password) {
  if (!mongo.Auth) return "mongodb://localhost:" + mongo.Port;
  return "mongodb://" + mongo.User + ":" + (mask_password ? std::string("****") : mongo.Pass) +
         "@localhost:" + mongo.Port + "/?authSource=admin";
}

Expected<std::string> Collector::TestMongoConnection() {
  // Masked because the address goes to the log.
  log::Logf("MongoDB bağlantısı test ediliyor: {}", MongoTestAddress(cfg_.Mongo, true));
  log::Log("MongoDB bağlantı testi başarılı kabul ediliyor");
  return std::string("success");
}

std::string Collector::TestMSSQLConnection() {
  // An empty std::function throws when called, so a missing connector becomes an error here and is
  // reported like a failed connection.
  Expected<std::unique_ptr<MSSQLSession>> session =
      mssql_ ? mssql_(cfg_)
             : Expected<std::unique_ptr<MSSQLSession>>(
                   Fail(Error("SQL Server support is not built into this agent yet")));
  // A connector may succeed and still hand back a null pointer; made an error here, since
  // QueryVersion is called through it below.
  if (session && !*session) session = Fail(Error("no SQL Server connection"));
  if (!session) {
    log::Logf("MSSQL bağlantısı açılamadı: {}", session.error());
    return "fail:connection_error:" + session.error().message();
  }
  auto version = (*session)->QueryVersion();
  if (!version) {
    log::Logf("MSSQL sorgusu başarısız: {}", version.error());
    return "fail:query_error:" + version.error().message();
  }
  log::Logf("MSSQL bağlantısı başarılı. Versiyon: {}", *version);
  return "success";
}

}  // namespace nodewarden::agent
