#pragma once

#include <chrono>

#include "engine/mssql/sql_session.hpp"

namespace nodewarden::engine::mssql {

// Connections through the ODBC client: every login setting mapped to the
// driver's, `query_timeout` (0: none) bounding each statement.
Connector OdbcConnector(std::chrono::seconds query_timeout = std::chrono::seconds{0});

}  // namespace nodewarden::engine::mssql
