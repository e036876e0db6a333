#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"
#include "config/agent_config.hpp"

// What the explain, best-practices and alarm code needs of a SQL Server
// connection: run a batch and walk its result sets. The driver-backed
// implementation lives beside the client; tests answer batches from tables.
namespace nodewarden::engine::mssql {

// One result set of a batch, read completely.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<ValueList> rows;
  // Set when reading the rows broke off; `rows` holds those read before.
  std::optional<Error> error;
};

// Every result set of one batch, in the order the server sent them.
using BatchResult = std::vector<ResultSet>;

// One open connection. Close by destruction.
class SqlSession {
 public:
  virtual ~SqlSession() = default;
  // One exchange that proves the login works; no limit when `deadline` is
  // empty.
  virtual Status Ping(std::optional<std::chrono::milliseconds> deadline) = 0;
  // Runs `sql` as one batch. An error means the batch failed.
  virtual Expected<BatchResult> Run(const std::string& sql) = 0;
  // Ends a call in flight from another thread (the monitor's stop).
  virtual void Cancel() {}
};

// Whom a connection logs in as. Values are passed as they are; the driver
// layer quotes them, so none can add a keyword of its own.
struct Login {
  std::string host;
  std::string port;
  std::string instance;
  std::string user;
  std::string password;
  std::string database;  // empty: the login's default database
  bool windows_auth = false;
  bool trust_cert = false;
};

// The alarm checks' login: host and port (the loopback name and 1433 when
// empty) with the login's default database; instance, database and
// certificate trust play no part.
Login MonitorLogin(const config::MSSQLConfig& cfg);
// The login of commands and probes: every setting of the mssql section, with
// the loopback host, port 1433 and database master for empty ones.
Login ClientLogin(const config::MSSQLConfig& cfg);

// Opens a connection of type `Session` for `login`.
template <typename Session>
using SessionConnector = std::function<Expected<std::unique_ptr<Session>>(const Login& login)>;
using Connector = SessionConnector<SqlSession>;

// The connection of the commands and the node probe: opened and pinged
// within `ping_deadline`. Errors read "MSSQL bağlantısı kurulamadı: <cause>"
// or "MSSQL bağlantı testi başarısız: <cause>".
template <typename Session>
Expected<std::unique_ptr<Session>> OpenClient(
    const SessionConnector<Session>& connect, const Login& login,
    std::chrono::milliseconds ping_deadline = std::chrono::seconds{5}) {
  auto session = connect(login);
  if (!session) return Fail(session.error().Wrap("MSSQL bağlantısı kurulamadı"));
  if (auto st = (*session)->Ping(ping_deadline); !st) {
    return Fail(st.error().Wrap("MSSQL bağlantı testi başarısız"));
  }
  return std::move(*session);
}

// Typed reads of one column value, lenient about how the driver delivered
// it (numbers as numbers or decimal texts). NULL is an error where the value
// is required; the Opt forms give nullopt for it.
Expected<int64_t> ReadInt(const Value& v);
Expected<std::optional<int64_t>> ReadOptInt(const Value& v);
Expected<double> ReadDouble(const Value& v);
Expected<std::optional<double>> ReadOptDouble(const Value& v);
Expected<std::string> ReadText(const Value& v);
Expected<std::optional<std::string>> ReadOptText(const Value& v);
Expected<bool> ReadBool(const Value& v);
// A date-time; a text is read as "YYYY-MM-DD hh:mm:ss[.fff]" in the zone
// the server wrote it (offset 0 unless the text carries one).
Expected<TimeValue> ReadTime(const Value& v);
Expected<std::optional<TimeValue>> ReadOptTime(const Value& v);

// The wall-clock text of `t` in its own offset: "2024-05-01 13:45:00".
std::string WallClockText(const TimeValue& t);

// The first `max_bytes` bytes of `text` and "..." when it is longer; valid
// UTF-8 is cut at a character boundary (so possibly a few bytes earlier).
std::string CutWithEllipsis(std::string_view text, size_t max_bytes);

}  // namespace nodewarden::engine::mssql
