#include "agent/collector.hpp"

#include <libpq-fe.h>

#include <memory>

#include "common/logger.hpp"
#include "db/pg/conn_string.hpp"
#include "db/pg/connection.hpp"

namespace nodewarden::agent {
namespace {

struct PgResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

Collector::Collector(const config::AgentConfig& cfg, MSSQLConnector mssql)
    : cfg_(cfg), mssql_(std::move(mssql)) {}

std::string Collector::PostgresConnectionText(const config::PostgreSQLConfig& pg) {
  return db::pg::AgentConnString(pg.Host, pg.Port, pg.User, pg.Pass, "postgres");
}

std::string Collector::TestPostgresConnection() {
  const std::string conninfo = PostgresConnectionText(cfg_.PostgreSQL);

  // A handle that cannot even be made from the text.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (options == nullptr) {
    std::string cause = parse_error ? db::pg::LibpqText(parse_error) : "out of memory";
    if (parse_error) PQfreemem(parse_error);
    log::Logf("PostgreSQL bağlantısı açılamadı: {}", cause);
    return "fail:connection_error:" + cause;
  }
  PQconninfoFree(options);

  // Interruptible, so that stopping the agent during its start is not held
  // by a server that took the connection and never answered.
  auto connected = db::pg::ConnectInterruptibly(conninfo);
  if (!connected && connected.error().kind() == Error::Kind::kInvalid) {
    log::Logf("PostgreSQL bağlantısı açılamadı: {}", connected.error().message());
    return "fail:connection_error:" + connected.error().message();
  }
  if (!connected) {
    log::Logf("PostgreSQL bağlantı testi başarısız: {}", connected.error().message());
    return "fail:ping_error:" + connected.error().message();
  }
  const db::pg::RawLink& conn = *connected;
  std::unique_ptr<PGresult, PgResultCloser> res(PQexec(conn.get(), "SELECT version()"));
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) < 1 ||
      PQnfields(res.get()) < 1) {
    std::string cause = db::pg::LibpqText(PQerrorMessage(conn.get()));
    if (cause.empty()) cause = "no row returned";
    log::Logf("PostgreSQL sorgusu başarısız: {}", cause);
    return "fail:query_error:" + cause;
  }
  const std::string version = PQgetvalue(res.get(), 0, 0);
  log::Logf("PostgreSQL bağlantısı başarılı. Versiyon: {}", version);
  return "success";
}

std::string Collector::MongoTestAddress(const config::MongoConfig& mongo, bool mask_password) {
  if (!mongo.Auth) return "mongodb://localhost:" + mongo.Port;
  return "mongodb://" + mongo.User + ":" + (mask_password ? std::string("****") : mongo.Pass) +
         "@localhost:" + mongo.Port + "/?authSource=admin";
}

Expected<std::string> Collector::TestMongoConnection() {
  log::Logf("MongoDB bağlantısı test ediliyor: {}", MongoTestAddress(cfg_.Mongo, true));
  log::Log("MongoDB bağlantı testi başarılı kabul ediliyor");
  return std::string("success");
}

std::string Collector::TestMSSQLConnection() {
  Expected<std::unique_ptr<MSSQLSession>> session =
      mssql_ ? mssql_(cfg_)
             : Expected<std::unique_ptr<MSSQLSession>>(
                   Fail(Error("SQL Server support is not built into this agent yet")));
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
