#pragma once

#include <chrono>

#include "engine/mssql/probe.hpp"
#include "engine/mssql/sql_session.hpp"

namespace nodewarden::engine::mssql {

// Connections through the ODBC client: every login setting mapped to the
// driver's, `query_timeout` (0: none) bounding each statement. Each
// connection joins `group` when given, so cancelling it ends the calls in
// flight; the group must outlive the connector.
Connector OdbcConnector(std::chrono::seconds query_timeout = std::chrono::seconds{0},
                        CancelGroup* group = nullptr);

}  // namespace nodewarden::engine::mssql
