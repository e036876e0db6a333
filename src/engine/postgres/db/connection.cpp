#include "engine/postgres/db/connection.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/size_bounds.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "engine/postgres/db/text_values.hpp"

namespace nodewarden::engine::postgres::db {

// The slots of one InterruptGroup.
struct InterruptGroupState {
  std::mutex mu;
  std::set<InterruptSlot*> slots;
};

// What another thread may touch of a connection, under its own lock.
struct InterruptSlot {
  explicit InterruptSlot(std::shared_ptr<InterruptGroupState> group) : group_(std::move(group)) {
    if (!group_) return;
    std::lock_guard lock(group_->mu);
    group_->slots.insert(this);
  }
  ~InterruptSlot() {
    if (!group_) return;
    std::lock_guard lock(group_->mu);
    group_->slots.erase(this);
  }
  InterruptSlot(const InterruptSlot&) = delete;
  InterruptSlot& operator=(const InterruptSlot&) = delete;

  void Interrupt();

  std::mutex mu;
  bool interrupted = false;
  // The socket Interrupt shuts down: libpq's own while a login waits on it
  // (libpq cannot close it meanwhile), afterwards a duplicate of ours, since
  // libpq closes its descriptor when the server goes away and the number
  // could then belong to anything else.
  int fd = -1;
  bool owns_fd = false;
  PGcancel* cancel = nullptr;  // for the live link
  const std::shared_ptr<InterruptGroupState> group_;

  // Publishes the link `conn` just made; false (nothing published) when
  // Interrupt already ran.
  bool Publish(PGconn* conn) {
    std::lock_guard lock(mu);
    if (interrupted) return false;
#ifdef _WIN32
    fd = PQsocket(conn);
#else
    fd = ::fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 3);
    owns_fd = fd >= 0;
#endif
    cancel = PQgetCancel(conn);
    return true;
  }
  // Forgets the link before libpq lets go of it.
  void Unpublish() {
    std::lock_guard lock(mu);
    if (cancel != nullptr) PQfreeCancel(cancel);
    cancel = nullptr;
#ifndef _WIN32
    if (owns_fd) ::close(fd);
#endif
    owns_fd = false;
    fd = -1;
  }
};

struct ConnState {
  Params params;
  PGconn* conn = nullptr;
  bool closed = false;
  bool busy = false;  // an open Rows is reading results
  std::shared_ptr<InterruptSlot> slot;

  ~ConnState() { Finish(); }
  void Finish() {
    slot->Unpublish();
    if (conn != nullptr) PQfinish(conn);
    conn = nullptr;
  }
};

void Interrupter::Interrupt() const {
  if (slot_) slot_->Interrupt();
}

InterruptGroup::InterruptGroup() : state_(std::make_shared<InterruptGroupState>()) {}

void InterruptGroup::InterruptAll() const {
  // A slot being destroyed waits for the group lock before its members go.
  std::lock_guard lock(state_->mu);
  for (InterruptSlot* slot : state_->slots) slot->Interrupt();
}

void InterruptSlot::Interrupt() {
  std::lock_guard lock(mu);
  if (interrupted) return;
  interrupted = true;
  if (PGcancel* pending = std::exchange(cancel, nullptr)) {
    // The cancel request opens a link of its own and waits for the server,
    // which may be the part that stopped answering: it goes on a thread of
    // its own so the caller never waits for it.
    try {
      std::thread([pending] {
        char why[256];
        PQcancel(pending, why, sizeof why);
        PQfreeCancel(pending);
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(pending);
    }
  }
  // Ends a read or write blocked on the link; the descriptor stays ours
  // until Finish.
  if (fd >= 0) {
#ifdef _WIN32
    ::shutdown(fd, SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
  }
}

namespace {

// A libpq message as libpq words it, its trailing line break (and blanks)
// removed; inner line breaks stay. Empty for null.
std::string LibpqText(const char* message) {
  return std::string(TrimEnd(message != nullptr ? message : ""));
}

// libpq messages end with a line feed and may span lines; ours are one line.
std::string CleanMessage(const char* msg) {
  std::string s = LibpqText(msg);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

Error ConnError(PGconn* conn) {
  std::string msg = CleanMessage(PQerrorMessage(conn));
  if (msg.empty()) msg = "connection failed";
  return Error::Connection(msg);
}

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)" for a server error;
// the client's own message otherwise.
Error ResultError(PGconn* conn, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary != nullptr) {
    std::string msg = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", primary);
    if (code != nullptr) msg += fmt::format(" (SQLSTATE {})", code);
    return Error::Database(msg);
  }
  // A lost link: the connection's text also holds what the server said
  // before it went (a FATAL such as "terminating connection due to
  // administrator command"), the result's only libpq's own conclusion.
  const bool lost = PQstatus(conn) == CONNECTION_BAD;
  std::string msg = CleanMessage(lost ? PQerrorMessage(conn) : PQresultErrorMessage(res));
  if (msg.empty()) msg = CleanMessage(lost ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  if (msg.empty()) msg = "query failed";
  return lost ? Error::Connection(msg) : Error::Database(msg);
}

std::vector<Value> RowValues(const PGresult* res, int row) {
  int n = PQnfields(res);
  std::vector<Value> values;
  values.reserve(n);
  for (int c = 0; c < n; ++c) {
    if (PQgetisnull(res, row, c)) {
      values.emplace_back();
    } else {
      const Oid type = PQftype(res, c);
      std::string_view text(PQgetvalue(res, row, c), PQgetlength(res, row, c));
      // The row is in libpq's memory already; only a bounded part is copied.
      // Binary data travels as hex, two characters per byte.
      const size_t bound = type == kByteaOid ? 2 + 2 * kMaxReadValueBytes : kMaxReadValueBytes;
      values.push_back(DecodeText(type, Utf8Prefix(text, bound)));
    }
  }
  return values;
}

// COPY cannot be served through a row interface: refuse the data so the
// connection returns to idle instead of hanging.
void EndCopy(PGconn* conn, ExecStatusType status) {
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(conn, "COPY FROM STDIN is not supported");
  } else if (status == PGRES_COPY_OUT) {
    char* buf = nullptr;
    while (PQgetCopyData(conn, &buf, 0) > 0) {
      PQfreemem(buf);
      buf = nullptr;
    }
  }
}

const Error& ClosedError() {
  static const Error kClosed = Error::Connection("database handle is closed");
  return kClosed;
}

const Error& InterruptedError() {
  static const Error kInterrupted = Error::Connection("database handle is interrupted");
  return kInterrupted;
}

std::string ColumnName(const Row& row, size_t i) {
  return i < row.columns.size() ? row.columns[i] : fmt::format("#{}", i);
}

// ---- Row ----

// The value of column `i`, refusing a missing column and NULL.
Expected<const Value*> ColumnValue(const Row& row, size_t i) {
  if (i >= row.values.size()) return Fail(Error::Invalid(fmt::format("no column {}", i)));
  if (row.values[i].is_null())
    return Fail(Error::Invalid(fmt::format("column \"{}\" is NULL", ColumnName(row, i))));
  return &row.values[i];
}

Error CannotRead(const Row& row, size_t i, std::string_view as) {
  return Error::Invalid(fmt::format("column \"{}\": cannot read {} as {}", ColumnName(row, i),
                                    TypeName(row.values[i]), as));
}

}  // namespace

Expected<bool> Row::Bool(size_t i) const {
  auto v = ColumnValue(*this, i);
  if (!v) return Fail(v.error());
  if (const bool* b = (*v)->get_if<bool>()) return *b;
  return Fail(CannotRead(*this, i, "a flag"));
}

Expected<double> Row::Double(size_t i) const {
  auto v = ColumnValue(*this, i);
  if (!v) return Fail(v.error());
  if (const double* d = (*v)->get_if<double>()) return *d;
  if (const int64_t* n = (*v)->get_if<int64_t>()) return static_cast<double>(*n);
  if (const JsonNumber* j = (*v)->get_if<JsonNumber>()) {
    if (auto d = ParseWhole<double>(j->text)) return *d;
  }
  return Fail(CannotRead(*this, i, "a number"));
}

Expected<int64_t> Row::Int(size_t i) const {
  auto v = ColumnValue(*this, i);
  if (!v) return Fail(v.error());
  if (const int64_t* n = (*v)->get_if<int64_t>()) return *n;
  if (const JsonNumber* j = (*v)->get_if<JsonNumber>()) {
    if (auto n = ParseWhole<int64_t>(j->text)) return *n;
  }
  return Fail(CannotRead(*this, i, "an integer"));
}

Expected<std::string> Row::Text(size_t i) const {
  auto v = ColumnValue(*this, i);
  if (!v) return Fail(v.error());
  return std::visit(
      [&](const auto& x) -> Expected<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                             std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return x.data;
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          return FormatRFC3339Nano(x.time, x.utc_offset);
        } else {
          return Fail(CannotRead(*this, i, "text"));
        }
      },
      (*v)->storage());
}

// ---- Rows ----

Rows::Rows(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}

Rows::Rows(Rows&& other) noexcept
    : state_(std::move(other.state_)),
      columns_(std::move(other.columns_)),
      types_(std::move(other.types_)),
      values_(std::move(other.values_)),
      pending_(std::move(other.pending_)),
      error_(std::move(other.error_)),
      row_set_done_(other.row_set_done_),
      busy_(std::exchange(other.busy_, false)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
    columns_ = std::move(other.columns_);
    types_ = std::move(other.types_);
    values_ = std::move(other.values_);
    pending_ = std::move(other.pending_);
    error_ = std::move(other.error_);
    row_set_done_ = other.row_set_done_;
    busy_ = std::exchange(other.busy_, false);
  }
  return *this;
}

Rows::~Rows() { Close(); }

Status Rows::Start() {
  PGconn* conn = state_->conn;
  busy_ = true;
  state_->busy = true;
  while (true) {
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) {  // no statement returned rows
      row_set_done_ = true;
      busy_ = false;
      state_->busy = false;
      return {};
    }
    ExecStatusType status = PQresultStatus(res);
    switch (status) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK: {
        int n = PQnfields(res);
        for (int c = 0; c < n; ++c) {
          columns_.emplace_back(PQfname(res, c));
          types_.push_back(PQftype(res, c));
        }
        if (status == PGRES_SINGLE_TUPLE) {
          pending_ = RowValues(res, 0);
          PQclear(res);
        } else {
          PQclear(res);
          row_set_done_ = true;
          Drain(true);
        }
        return {};
      }
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        PQclear(res);
        continue;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
        EndCopy(conn, status);
        PQclear(res);
        Drain(false);
        return Fail(Error::Invalid("COPY is not supported here"));
      default: {
        Error err = ResultError(conn, res);
        PQclear(res);
        if (status == PGRES_COPY_BOTH) state_->Finish();  // cannot be brought back to idle
        Drain(false);
        return Fail(std::move(err));
      }
    }
  }
}

void Rows::Drain(bool keep_errors) {
  if (!busy_) return;
  PGconn* conn = state_ ? state_->conn : nullptr;
  while (conn != nullptr) {
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
      EndCopy(conn, status);
    } else if (status == PGRES_COPY_BOTH) {
      PQclear(res);
      state_->Finish();
      break;
    } else if (status == PGRES_FATAL_ERROR && keep_errors && !error_) {
      error_ = ResultError(conn, res);
    }
    PQclear(res);
  }
  // A link that broke while results were pending may leave no result behind.
  if (keep_errors && !error_ && conn != nullptr && PQstatus(conn) == CONNECTION_BAD)
    error_ = ConnError(conn);
  busy_ = false;
  if (state_) state_->busy = false;
}

bool Rows::Next() {
  if (pending_) {
    values_ = std::move(*pending_);
    pending_.reset();
    return true;
  }
  if (row_set_done_ || !busy_ || !state_ || state_->conn == nullptr) return false;
  PGconn* conn = state_->conn;
  PGresult* res = PQgetResult(conn);
  if (res == nullptr) {
    row_set_done_ = true;
    busy_ = false;
    state_->busy = false;
    return false;
  }
  ExecStatusType status = PQresultStatus(res);
  if (status == PGRES_SINGLE_TUPLE) {
    values_ = RowValues(res, 0);
    PQclear(res);
    return true;
  }
  row_set_done_ = true;
  if (status != PGRES_TUPLES_OK && !error_) error_ = ResultError(conn, res);
  PQclear(res);
  Drain(true);
  return false;
}

void Rows::Close() {
  if (!busy_ || !state_) return;
  if (state_->conn == nullptr) {
    busy_ = false;
    return;
  }
  // The rest is read and dropped, never cancelled: a cancel would abort a
  // statement that changes data while it still returns rows (UPDATE ...
  // RETURNING, or a write before a SELECT in the same text), and roll the
  // change back behind an answer that reported success. A failure in the
  // rest, or the link dropping meanwhile, is kept in error(): the
  // statement's changes are gone then.
  Drain(true);
}

// ---- Connection ----

Params AgentParams(std::string_view host, std::string_view port, std::string_view user,
                   std::string_view password, std::string_view dbname) {
  return {{"host", std::string(host)},
          {"port", std::string(port)},
          {"user", std::string(user)},
          {"password", std::string(password)},
          {"dbname", std::string(dbname)},
          {"sslmode", "disable"},
          {"connect_timeout", std::string(kDefaultConnectTimeout)}};
}

Params WithConnectTimeout(Params params) {
  auto it = std::find_if(params.begin(), params.end(),
                         [](const auto& p) { return p.first == "connect_timeout"; });
  if (it == params.end()) {
    params.emplace_back("connect_timeout", kDefaultConnectTimeout);
  } else if (it->second.empty()) {
    it->second = kDefaultConnectTimeout;
  }
  return params;
}

Expected<Connection> Connection::Open(Params params, const InterruptGroup* group) {
  for (const auto& [key, value] : params) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Fail(
          Error::Invalid(fmt::format("connection parameter \"{}\" holds a NUL byte", key.c_str())));
    }
  }
  auto state = std::make_shared<ConnState>();
  state->slot = std::make_shared<InterruptSlot>(group ? group->state_ : nullptr);
  state->params = WithConnectTimeout(std::move(params));
  return Connection(std::move(state));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (!state_) return;
  state_->Finish();
  state_->closed = true;
}

bool Connection::closed() const { return !state_ || state_->closed; }

Status Connection::Usable() const {
  if (closed()) return Fail(ClosedError());
  if (state_->busy)
    return Fail(Error::Invalid("connection busy: the previous rows are still open"));
  return {};
}

namespace {

// The connect_timeout a blocking connect would honour (from the text or
// PGCONNECT_TIMEOUT): whole seconds, at least 2; zero when none is set.
std::chrono::seconds ConnectTimeout(PGconn* conn) {
  std::chrono::seconds out{0};
  PQconninfoOption* options = PQconninfo(conn);
  for (auto* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    const std::string_view text(o->val);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && value > 0) out = std::chrono::seconds(std::max(value, 2));
  }
  PQconninfoFree(options);
  return out;
}

// The loop of a blocking connect, with the socket published while we wait on
// it so that Interrupt can end the wait (a server that accepts and then never
// answers would hold a blocking connect for good). libpq may close and
// replace the socket inside PQconnectPoll, so it is unpublished around that.
Status AwaitConnection(PGconn* conn, InterruptSlot& slot) {
  auto publish = [&slot](int fd) {
    std::lock_guard lock(slot.mu);
    slot.fd = fd;
    return !slot.interrupted;
  };
  if (PQstatus(conn) == CONNECTION_BAD) return Fail(ConnError(conn));
  // Like libpq's own wait, the limit restarts with every address tried.
  const std::chrono::seconds limit = ConnectTimeout(conn);
  std::chrono::steady_clock::time_point deadline{};
  int attempt_fd = -1;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return {};
    if (state == PGRES_POLLING_FAILED) return Fail(ConnError(conn));
    const int fd = PQsocket(conn);
    if (fd < 0) return Fail(ConnError(conn));
    if (fd != attempt_fd) {
      attempt_fd = fd;
      deadline = std::chrono::steady_clock::now() + limit;
    }
    int wait_ms = -1;
    if (limit.count() > 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    if (!publish(fd)) {
      publish(-1);
      return Fail(InterruptedError());
    }
#ifdef _WIN32
    const SHORT events = state == PGRES_POLLING_READING ? POLLRDNORM : POLLWRNORM;
    WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
    int ready = ::WSAPoll(&p, 1, wait_ms);
    const bool interrupted_call = false;
#else
    struct pollfd p {
      fd, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0
    };
    int ready = ::poll(&p, 1, wait_ms);
    const bool interrupted_call = ready < 0 && errno == EINTR;
#endif
    const int poll_errno = errno;
    if (!publish(-1)) return Fail(InterruptedError());
    if (ready < 0) {
      if (interrupted_call) continue;
      return Fail(Error::Connection(fmt::format("poll: {}", std::strerror(poll_errno))));
    }
    if (ready == 0) {
      // libpq words it the same way after its "connection to server … failed:".
      std::string text = CleanMessage(PQerrorMessage(conn));
      return Fail(Error::Timeout(text.empty() ? "timeout expired" : text + " timeout expired"));
    }
    state = PQconnectPoll(conn);
  }
}

}  // namespace

Status Connection::Connect() {
  if (auto ok = Usable(); !ok) return ok;
  if (Interrupted()) return Fail(InterruptedError());
  if (state_->conn != nullptr && PQstatus(state_->conn) == CONNECTION_OK) return {};
  state_->Finish();
  // client_encoding makes every text we read UTF-8 whatever the server's
  // default; a caller's own setting stays.
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  bool has_encoding = false;
  for (const auto& [key, value] : state_->params) {
    keys.push_back(key.c_str());
    vals.push_back(value.c_str());
    has_encoding = has_encoding || key == "client_encoding";
  }
  if (!has_encoding) {
    keys.push_back("client_encoding");
    vals.push_back("UTF8");
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (conn == nullptr) return Fail(Error::Connection("out of memory"));
  if (auto connected = AwaitConnection(conn, *state_->slot); !connected) {
    // libpq's own text, unless the wait ended outside libpq.
    std::string message = LibpqText(PQerrorMessage(conn));
    Error::Kind kind = Error::Kind::kConnection;
    if (Interrupted()) {
      message = InterruptedError().message();
    } else if (message.empty() || connected.error().kind() == Error::Kind::kTimeout) {
      message = connected.error().message();
      kind = connected.error().kind();
    }
    PQfinish(conn);
    return Fail(Error(kind, message));
  }
  // Interrupted while connecting: the link is not handed out.
  if (!state_->slot->Publish(conn)) {
    PQfinish(conn);
    return Fail(InterruptedError());
  }
  state_->conn = conn;
  // Times are decoded from the ISO output; a server set to another style is
  // switched for this session.
  const char* style = PQparameterStatus(conn, "DateStyle");
  if (style == nullptr || std::string_view(style).substr(0, 3) != "ISO") {
    PGresult* res = PQexec(conn, "SET DateStyle TO ISO, MDY");
    PQclear(res);
  }
  return {};
}

Status Connection::EnsureConnected() {
  auto ok = Connect();
  if (!ok) return Fail(Error(ok.error().kind(), CleanMessage(ok.error().message().c_str())));
  return {};
}

std::optional<std::pair<std::string, std::string>> Connection::Endpoint() const {
  if (closed() || state_->conn == nullptr || PQstatus(state_->conn) != CONNECTION_OK)
    return std::nullopt;
  const char* host = PQhost(state_->conn);
  const char* port = PQport(state_->conn);
  if (host == nullptr || port == nullptr) return std::nullopt;
  return std::make_pair(std::string(host), std::string(port));
}

bool Connection::Interrupted() const {
  std::lock_guard lock(state_->slot->mu);
  return state_->slot->interrupted;
}

Interrupter Connection::interrupter() const { return Interrupter(state_ ? state_->slot : nullptr); }

Status Connection::Ping() {
  if (auto ok = EnsureConnected(); !ok) return ok;
  PGresult* res = PQexec(state_->conn, "");
  ExecStatusType status = PQresultStatus(res);
  Status out;
  if (status != PGRES_EMPTY_QUERY && status != PGRES_COMMAND_OK)
    out = Fail(ResultError(state_->conn, res));
  PQclear(res);
  return out;
}

namespace {

// libpq takes statements as C strings: one with a NUL byte would run cut
// short at it ("DELETE FROM t\0 WHERE ..." deleting every row).
Status NoNulByte(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    return Fail(Error::Invalid("statement text holds a NUL byte"));
  return {};
}

}  // namespace

Expected<Rows> Connection::Query(std::string_view sql) {
  if (auto ok = NoNulByte(sql); !ok) return Fail(ok.error());
  if (auto ok = EnsureConnected(); !ok) return Fail(ok.error());
  PGconn* conn = state_->conn;
  std::string text(sql);
  if (PQsendQuery(conn, text.c_str()) != 1) return Fail(ConnError(conn));
  PQsetSingleRowMode(conn);
  Rows rows(state_);
  if (auto ok = rows.Start(); !ok) return Fail(ok.error());
  return rows;
}

Expected<Row> Connection::QueryRow(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Fail(rows.error());
  Row row;
  row.columns = rows->columns();
  if (!rows->Next()) {
    if (rows->error()) return Fail(*rows->error());
    return Fail(Error::NotFound("no rows in result set"));
  }
  row.values = rows->values();
  rows->Close();
  if (rows->error()) return Fail(*rows->error());
  return row;
}

Expected<int64_t> Connection::Exec(std::string_view sql) {
  if (auto ok = NoNulByte(sql); !ok) return Fail(ok.error());
  if (auto ok = EnsureConnected(); !ok) return Fail(ok.error());
  std::string text(sql);
  PGresult* res = PQexec(state_->conn, text.c_str());
  ExecStatusType status = PQresultStatus(res);
  if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
    EndCopy(state_->conn, status);
    PQclear(res);
    while (PGresult* r = PQgetResult(state_->conn)) PQclear(r);
    return Fail(Error::Invalid("COPY is not supported here"));
  }
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    Error err = ResultError(state_->conn, res);
    PQclear(res);
    return Fail(std::move(err));
  }
  int64_t affected = 0;
  std::string_view tuples = PQcmdTuples(res);
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), affected);
  PQclear(res);
  return affected;
}

}  // namespace nodewarden::engine::postgres::db
