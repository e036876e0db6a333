/*
 * Runs SQL batches over an ODBC connection and lets many such connections be cancelled together. A
 * connector's closure maps the Login through SettingsFor, opens the connection and moves it into
 * an OdbcSession. Before the login starts, the connection's Canceler joins the CancelGroup, if one
 * is set, so CancelAll reaches logins as well as running statements. The group's flag and member
 * list share one mutex, and the flag is never reset, so a cancelled group stays cancelled.
 */
#include "engine/mssql/odbc_session.hpp"

#include <algorithm>
#include <utility>

namespace nodewarden::engine::mssql {
namespace {

// A ping without a limit of its own still ends: the longest the driver waits.
constexpr std::chrono::seconds kUnboundedPing{3600};

}  // namespace

// ---- CancelGroup -------------------------------------------------------------

void CancelGroup::Add(const odbc::Canceler& c) {
  std::lock_guard lock(mu_);
  // Tested under the lock CancelAll holds, so a connection joining during shutdown is either in
  // the list it walks or cancelled here.
  if (cancelled_) {
    c.Cancel();
    return;
  }
  // Members never sign off, so dead connections are dropped on each Add; otherwise the list would
  // grow with every connection opened.
  std::erase_if(members_, [](const odbc::Canceler& m) { return m.expired(); });
  members_.push_back(c);
}

void CancelGroup::CancelAll() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (const auto& c : members_) c.Cancel();
  members_.clear();
}

bool CancelGroup::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// ---- OdbcSession ---------------------------------------------------------------

OdbcSession::OdbcSession(odbc::Connection conn)
    : conn_(std::move(conn)), canceler_(conn_.canceler()) {}

Status OdbcSession::Ping(std::optional<std::chrono::milliseconds> deadline) {
  // Rounds up, since the client counts whole seconds: 1500 ms becomes 2 s, and 0 or 200 ms becomes
  // 1 s.
  const auto limit = deadline ? std::max(std::chrono::seconds{1},
                                         std::chrono::ceil<std::chrono::seconds>(*deadline))
                              : kUnboundedPing;
  return conn_.Ping(limit);
}

Expected<BatchResult> OdbcSession::Run(const std::string& sql) {
  auto batch = conn_.Execute(sql);
  if (!batch) return Fail(batch.error());
  BatchResult out;
  while (true) {
    // Statements without a row set (SET, USE, DECLARE) send no columns.
    if (!batch->columns().empty()) {
      ResultSet rs;
      rs.columns = batch->columns();
      while (true) {
        auto more = batch->Next();
        if (!more) {
          // The walk broke off: what was read still counts.
          rs.error = more.error();
          out.push_back(std::move(rs));
          return out;
        }
        if (!*more) break;
        // Copies the row, because values() refers to storage inside the batch.
        rs.rows.push_back(batch->values());
      }
      out.push_back(std::move(rs));
    }
    auto next = batch->NextResultSet();
    // Unlike a broken row read, a failure here drops the sets gathered so far and fails the whole
    // run.
    if (!next) return Fail(next.error());
    if (!*next) break;
  }
  return out;
}

// Uses the handle taken at construction and never touches conn_, so it still reaches a connection
// that TakeConnection has handed on.
void OdbcSession::Cancel() { canceler_.Cancel(); }

odbc::LoginSettings SettingsFor(const Login& login, const OdbcOptions& options) {
  odbc::LoginSettings s;
  s.driver = options.driver;
  s.host = login.host;
  s.port = login.port;
  s.instance = login.instance;
  s.user = login.user;
  s.password = login.password;
  s.database = login.database;
  s.trusted_connection = login.windows_auth;
  s.trust_server_certificate = login.trust_cert;
  s.connect_timeout_seconds =
      static_cast<int>(std::max(std::chrono::seconds{1}, options.connect_timeout).count());
  return s;
}

SessionConnector<OdbcSession> OdbcSessionConnector(OdbcOptions options) {
  // The options are copied into the closure, but the group only as a pointer.
  return [options](const Login& login) -> Expected<std::unique_ptr<OdbcSession>> {
    // Joined before the login, so that a cancel also ends a login in flight.
    auto conn = odbc::Connection::Open(SettingsFor(login, options), options.query_timeout,
                                       [group = options.group](const odbc::Canceler& c) {
                                         if (group != nullptr) group->Add(c);
                                       });
    if (!conn) return Fail(conn.error());
    return std::make_unique<OdbcSession>(std::move(*conn));
  };
}

Connector OdbcConnector(OdbcOptions options) {
  return [open = OdbcSessionConnector(std::move(options))](
             const Login& login) -> Expected<std::unique_ptr<SqlSession>> {
    auto session = open(login);
    if (!session) return Fail(session.error());
    return std::unique_ptr<SqlSession>(std::move(*session));
  };
}

}  // namespace nodewarden::engine::mssql
