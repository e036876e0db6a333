#include "engine/mssql/odbc_session.hpp"

#include <utility>

#include "engine/mssql/odbc.hpp"

namespace nodewarden::engine::mssql {
namespace {

// A ping without a limit of its own still ends: the longest the driver waits.
constexpr std::chrono::seconds kUnboundedPing{3600};

class OdbcSession final : public SqlSession {
 public:
  explicit OdbcSession(odbc::Connection conn)
      : conn_(std::move(conn)), canceler_(conn_.canceler()) {}

  Status Ping(std::optional<std::chrono::milliseconds> deadline) override {
    const auto limit = deadline ? std::max(std::chrono::seconds{1},
                                           std::chrono::ceil<std::chrono::seconds>(*deadline))
                                : kUnboundedPing;
    return conn_.Ping(limit);
  }

  Expected<BatchResult> Run(const std::string& sql) override {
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
          rs.rows.push_back(batch->values());
        }
        out.push_back(std::move(rs));
      }
      auto next = batch->NextResultSet();
      if (!next) return Fail(next.error());
      if (!*next) break;
    }
    return out;
  }

  void Cancel() override { canceler_.Cancel(); }

 private:
  odbc::Connection conn_;
  odbc::Canceler canceler_;
};

}  // namespace

Connector OdbcConnector(std::chrono::seconds query_timeout, CancelGroup* group) {
  return [query_timeout, group](const Login& login) -> Expected<std::unique_ptr<SqlSession>> {
    odbc::LoginSettings s;
    s.host = login.host;
    s.port = login.port;
    s.instance = login.instance;
    s.user = login.user;
    s.password = login.password;
    s.database = login.database;
    s.trusted_connection = login.windows_auth;
    s.trust_server_certificate = login.trust_cert;
    auto conn = odbc::Connection::Open(s, query_timeout);
    if (!conn) return Fail(conn.error());
    if (group != nullptr) group->Add(conn->canceler());
    return std::unique_ptr<SqlSession>(new OdbcSession(std::move(*conn)));
  };
}

}  // namespace nodewarden::engine::mssql
