#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/mssql/odbc.hpp"
#include "engine/mssql/sql_session.hpp"

namespace nodewarden::engine::mssql {

// Connections of one component that are cancelled together at shutdown.
// Thread-safe; cheap to share by pointer.
class CancelGroup {
 public:
  // Remembers `c`; cancels it at once when the group was already cancelled.
  void Add(const odbc::Canceler& c);
  // Cancels every member and every later one.
  void CancelAll();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<odbc::Canceler> members_;
};

// How the ODBC client opens a connection, beside whom it logs in as.
struct OdbcOptions {
  // Bounds every statement; 0: none.
  std::chrono::seconds query_timeout{0};
  // Bounds the login.
  std::chrono::seconds connect_timeout{10};
  // Driver library path or registered name; empty: odbc::DefaultDriver().
  std::string driver{};
  // Joined by every connection when set, so cancelling it ends the calls in
  // flight; it must outlive the connector.
  CancelGroup* group = nullptr;
};

// The driver's login settings for `login` opened with `options`.
odbc::LoginSettings SettingsFor(const Login& login, const OdbcOptions& options);

// A connection through the ODBC client.
class OdbcSession final : public SqlSession {
 public:
  explicit OdbcSession(odbc::Connection conn);

  Status Ping(std::optional<std::chrono::milliseconds> deadline) override;
  Expected<BatchResult> Run(const std::string& sql) override;
  void Cancel() override;

  // Hands the connection over for reading row by row; the session is closed
  // afterwards.
  odbc::Connection TakeConnection() { return std::move(conn_); }

 private:
  odbc::Connection conn_;
  odbc::Canceler canceler_;
};

// Connections through the ODBC client with `options`.
SessionConnector<OdbcSession> OdbcSessionConnector(OdbcOptions options = {});
Connector OdbcConnector(OdbcOptions options = {});

}  // namespace nodewarden::engine::mssql
