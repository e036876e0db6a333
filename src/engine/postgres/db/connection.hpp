#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"

// libpq's connection type (PGconn), without its header.
struct pg_conn;

// A thin client over libpq.
namespace nodewarden::engine::postgres::db {

struct ConnState;

// Connection keywords and values in libpq's names, handed to libpq as they
// are (never joined into a text that libpq would parse again). An empty
// value means libpq's default for that keyword.
using Params = std::vector<std::pair<std::string, std::string>>;

// Seconds a login may take when the parameters name no connect_timeout.
inline constexpr std::string_view kDefaultConnectTimeout = "10";

// The agent's connection: host, port, user, password and dbname as given,
// then sslmode=disable and connect_timeout.
Params AgentParams(std::string_view host, std::string_view port, std::string_view user,
                   std::string_view password, std::string_view dbname);

// `params` with connect_timeout added when it is missing or empty.
Params WithConnectTimeout(Params params);

// One row read on its own, with the names of its columns. Values are decoded
// as DecodeText describes (text_values.hpp); NULL is a null Value.
struct Row {
  std::vector<std::string> columns;
  std::vector<Value> values;

  // Readers in the manner of scanning one column into a variable. Each fails
  // for a NULL or for a value of a kind that does not convert.
  // Text: texts as they are; numbers, flags, decimals, bytes and times in
  // their text forms.
  Expected<std::string> Text(size_t i) const;
  Expected<bool> Bool(size_t i) const;
  // Integers, floating point and decimals.
  Expected<double> Double(size_t i) const;
  Expected<int64_t> Int(size_t i) const;
};

// The rows of one running query, read one at a time from the server (no more
// than one row is held in memory). The first statement of the query text that
// returns a row set is the one read; statements before it run too.
//
// While a Rows is open its connection is busy: other calls on the connection
// fail until the Rows is closed or destroyed. Not thread-safe.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Names and type identifiers of the columns; empty for a command that
  // returns no rows.
  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<uint32_t>& column_types() const { return types_; }

  // Moves to the next row. False at the end of the rows, or on an error,
  // which error() then holds.
  bool Next();
  // The current row's values (valid after Next returned true).
  const std::vector<Value>& values() const { return values_; }
  // The error that ended the rows early, if any, including a failure of a
  // later statement of the same query text.
  const std::optional<Error>& error() const { return error_; }

  // Stops reading: the rows not asked for are read and dropped, so the
  // statement runs to its end and its changes stand; when it fails on the
  // way, error() holds the failure. Idempotent.
  void Close();

 private:
  friend class Connection;
  explicit Rows(std::shared_ptr<ConnState> state);
  // Reads results up to the first row of the first row set. Fails when a
  // statement before it fails, or the row set fails before its first row.
  Status Start();
  // Reads and drops the remaining results; keeps the first error.
  void Drain(bool keep_errors);

  std::shared_ptr<ConnState> state_;
  std::vector<std::string> columns_;
  std::vector<uint32_t> types_;
  std::vector<Value> values_;
  std::optional<std::vector<Value>> pending_;  // the first row, read by Start
  std::optional<Error> error_;
  bool row_set_done_ = false;  // the server finished the row set
  bool busy_ = false;          // results are still to be read
};

struct InterruptSlot;

// Lets another thread stop what a Connection is doing: the running statement
// is cancelled on the server, the local wait for its answer ends at once
// (even when the server no longer answers), and every later call on the
// connection fails. Cheap to copy; copies share the connection's slot.
class Interrupter {
 public:
  Interrupter() = default;
  void Interrupt() const;

 private:
  friend class Connection;
  explicit Interrupter(std::shared_ptr<InterruptSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<InterruptSlot> slot_;
};

struct InterruptGroupState;

// Connections that are interrupted together: the work of one component, so
// that stopping it leaves every other connection of the process alone.
// Cheap to copy; copies share the group.
class InterruptGroup {
 public:
  InterruptGroup();
  // Interrupts every member open or connecting at this moment, as
  // Interrupter does; connections opened later are not touched.
  void InterruptAll() const;

 private:
  friend class Connection;
  std::shared_ptr<InterruptGroupState> state_;
};

// A database handle made from connection parameters.
//
// Opening only checks the text: the server is contacted by the first call
// that needs it (Ping, Query...), so a wrong password or an unreachable server
// shows up there. When the link has broken, the next call connects anew.
// The connection is closed when the handle is destroyed. Not thread-safe:
// one thread at a time.
class Connection {
 public:
  // Fails (kInvalid) only when a keyword or value holds a NUL byte, which
  // libpq would silently cut short. The parameters, which may hold a
  // password, are never logged.
  // With `group`, the connection is a member of it for its whole life.
  static Expected<Connection> Open(Params params, const InterruptGroup* group = nullptr);

  Connection() = default;
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects when needed. The failure keeps libpq's full wording, which may
  // span lines (EnsureConnected's callers get it on one line).
  Status Connect();
  // Connects when needed and runs an empty statement.
  Status Ping();
  // Runs `sql` (one or more statements, no parameters) and returns its rows.
  // REQUIRES: no other Rows of this connection is open.
  Expected<Rows> Query(std::string_view sql);
  // The first row of `sql`; kNotFound "no rows in result set" when there is
  // none. The other rows are read and dropped; a failure among them fails
  // the call.
  Expected<Row> QueryRow(std::string_view sql);
  // Runs `sql` and returns the number of rows the last statement affected.
  Expected<int64_t> Exec(std::string_view sql);

  // The host and port of the live link as libpq names them (a socket
  // directory for a Unix-socket link); nullopt when not connected.
  std::optional<std::pair<std::string, std::string>> Endpoint() const;

  // Closes the link; later calls fail with "database handle is closed".
  void Close();
  bool closed() const;

  // The one way to reach this connection from another thread.
  Interrupter interrupter() const;

 private:
  explicit Connection(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
  Status Usable() const;
  bool Interrupted() const;
  Status EnsureConnected();

  std::shared_ptr<ConnState> state_;
};

}  // namespace nodewarden::engine::postgres::db
