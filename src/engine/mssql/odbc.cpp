/*
 * Runs SQL Server statements through ODBC and turns results into the engine's own value types.
 * Connection::Open builds a connection string and logs in on a helper thread; Execute then yields
 * a Batch, whose Next walks the rows of the current result set and whose NextResultSet moves on to
 * the following one. The handles live in a Shared block owned jointly by the connection, its
 * batches and a running login, while a Canceler refers to it weakly. The mutex in that block
 * orders cancelling against starting and freeing statements. Texts are UTF-8 on the caller's side
 * and UTF-16 on the driver's.
 */
#include "engine/mssql/odbc.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/size_bounds.hpp"

namespace nodewarden::engine::mssql::odbc {

namespace {
// The type code the server's own headers give datetimeoffset.
constexpr SQLSMALLINT kSqlDateTimeOffset = -155;
}  // namespace

// The handles stay valid for as long as a Connection, a Batch or a login thread holds a shared_ptr
// to this block, so whichever lets go last runs the destructor.
struct Shared {
  std::mutex mu;               // guards `active`, `canceled` and a login in flight
  std::condition_variable cv;  // a login ended or was cancelled
  // The statement Cancel would interrupt. ExecuteWithTimeout sets it and Batch::Release clears it,
  // both under `mu`, so it does not point at a freed handle.
  SQLHSTMT active = SQL_NULL_HSTMT;
  // Nothing sets this back to false: once cancelled, a connection refuses new statements for good.
  bool canceled = false;
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  // Set by the login thread after a successful login; tells the destructor whether there is a
  // session to end.
  bool connected = false;
  std::chrono::seconds query_timeout{0};

  // ODBC wants this order: disconnect, then free the connection, then the environment it was
  // allocated from. Null handles are skipped, so a block abandoned halfway through Open is cleaned
  // up by the same code.
  ~Shared() {
    if (dbc != SQL_NULL_HDBC) {
      if (connected) SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// ---- text ------------------------------------------------------------------

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the text; it
    // falls to the U+FFFD branch instead.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // which `put` writes as F0 9F 98 80.
      put(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// Decodes UTF-8 strictly. Each byte that does not begin a valid sequence becomes one U+FFFD and
// decoding resumes at the next byte, so the function cannot fail and the loop moves on by at least
// one byte.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // These two defaults are the error result: a replacement character that uses up one byte. They
    // are overwritten only when a sequence proves valid.
    char32_t c = 0xFFFD;
    size_t len = 1;
    // Number of continuation bytes the lead byte announces; 4 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    const size_t extra = b < 0x80             ? 0
                         : (b & 0xE0) == 0xC0 ? 1
                         : (b & 0xF0) == 0xE0 ? 2
                         : (b & 0xF8) == 0xF0 ? 3
                                              : 4;
    if (extra == 0) {
      c = b;
    } else if (extra < 4) {
      // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
      // three extra bytes. For C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
      char32_t v = b & (0x3F >> extra);
      bool ok = true;
      for (size_t k = 1; ok && k <= extra; ++k) {
        if (i + k >= text.size()) {
          ok = false;
          break;
        }
        const auto cb = static_cast<unsigned char>(text[i + k]);
        ok = (cb & 0xC0) == 0x80;
        v = (v << 6) | (cb & 0x3F);
      }
      // The smallest value that needs this many bytes; anything lower is an overlong form. C0 80
      // decodes to 0, fails the test and yields two U+FFFD, so no NUL can appear that was not a
      // plain zero byte in the input.
      const char32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
      if (ok && v >= min && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        c = v;
        len = extra + 1;
      }
    }
    // Code points above U+FFFF do not fit one unit and are split into a surrogate pair, ten bits
    // in each half.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

namespace {

// Converts to the driver's wide text. The extra zero element ends the string, which is what lets
// callers pass SQL_NTS as the length.
std::vector<SQLWCHAR> Wide(std::string_view text) {
  const std::u16string u = Utf8ToUtf16(text);
  std::vector<SQLWCHAR> w(u.size() + 1, 0);
  for (size_t i = 0; i < u.size(); ++i) w[i] = static_cast<SQLWCHAR>(u[i]);
  return w;
}

// Takes an explicit count of units, not bytes, and does not look for a terminator; callers must
// pass a count that lies within the buffer.
std::string Narrow(const SQLWCHAR* w, size_t units) {
  std::u16string u(units, u'\0');
  for (size_t i = 0; i < units; ++i) u[i] = static_cast<char16_t>(w[i]);
  return Utf16ToUtf8(u);
}

// ---- diagnostics -------------------------------------------------------------

// Drops the "[vendor][component]" labels the driver puts before the server's
// own words.
std::string_view WithoutLabels(std::string_view m) {
  // Labels are removed one by one: "[a][b]Login failed" leaves "Login failed". A bracket that is
  // never closed stops the loop, so the text from there on is kept.
  while (!m.empty() && m.front() == '[') {
    const auto close = m.find(']');
    if (close == std::string_view::npos) break;
    m.remove_prefix(close + 1);
  }
  return m;
}

// Maps a five-character SQLSTATE to an error kind: HYT00 and HYT01 are expired timeouts, HY008 a
// cancelled operation, and class 08 covers connection failures. Other states count as database
// errors.
Error::Kind KindOf(std::string_view state) {
  if (state == "HYT00" || state == "HYT01") return Error::Kind::kTimeout;
  if (state == "HY008") return Error::Kind::kCanceled;
  if (state.starts_with("08")) return Error::Kind::kConnection;
  return Error::Kind::kDatabase;
}

// Reads the first diagnostic record of `handle` into an error: the server's
// own message comes first, the driver's generic follow-ups add nothing.
Error Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
  std::string text;
  Error::Kind kind = Error::Kind::kDatabase;
  for (SQLSMALLINT i = 1; i <= 8 && text.empty(); ++i) {
    std::array<SQLWCHAR, 6> state{};
    std::array<SQLWCHAR, 1024> msg{};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state.data(), &native, msg.data(),
                                        static_cast<SQLSMALLINT>(msg.size()), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    const std::string st = Narrow(state.data(), 5);
    // The kind comes from record 1 even when its message is empty and the text is taken from a
    // later record.
    if (i == 1) kind = KindOf(st);
    // The driver reports the full message length even when it had to cut the text, so the count is
    // limited to what the buffer holds without its terminator.
    const size_t units = std::min<size_t>(static_cast<size_t>(len), msg.size() - 1);
    // The view returned by WithoutLabels points into the temporary from Narrow, so it has to be
    // copied into a string within this same statement.
    const std::string m(WithoutLabels(Narrow(msg.data(), units)));
    if (m.empty() || text.find(m) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += m;
  }
  if (text.empty()) text = std::string(what) + " failed";
  return Error(kind, std::move(text));
}

Error ClosedError() { return Error::Canceled("database handle is closed"); }

// ---- connection string --------------------------------------------------------

Expected<std::string> Quoted(std::string_view key, std::string_view value) {
  if (value.find('}') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return Fail(Error::Invalid(std::string(key) +
                               " holds a character the ODBC driver cannot take: '}' or NUL"));
  }
  return std::string(key) + "={" + std::string(value) + "};";
}

}  // namespace

std::string DefaultDriver() {
#ifdef _WIN32
  return "SQL Server";
#else
  static constexpr std::array<const char*, 5> kPaths = {
      "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
      "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
      "/usr/lib/odbc/libtdsodbc.so",
      "/usr/lib64/libtdsodbc.so",
      "/usr/local/lib/libtdsodbc.so",
  };
  // The first readable library wins. If none is found the first path is returned anyway, so the
  // result is never empty.
  for (const char* p : kPaths) {
    if (access(p, R_OK) == 0) return p;
  }
  return kPaths[0];
#endif
}

// Builds the string piece by piece and stops at the first value Quoted refuses. The error names
// the key but not the value, so a rejected password does not end up in a message.
Expected<std::string> ConnectionString(const LoginSettings& s) {
  std::string out;
  auto add = [&out](std::string_view key, std::string_view value) -> Status {
    auto q = Quoted(key, value);
    if (!q) return Fail(q.error());
    out += *q;
    return {};
  };
  const std::string driver = s.driver.empty() ? DefaultDriver() : s.driver;
  if (auto st = add("DRIVER", driver); !st) return Fail(st.error());
#ifdef _WIN32
  // A named instance takes the place of the port: host,port without one, host\instance with one,
  // in which case `port` is not used.
  const std::string server =
      s.instance.empty() ? s.host + "," + s.port : s.host + "\\" + s.instance;
  if (auto st = add("SERVER", server); !st) return Fail(st.error());
#else
  if (s.instance.empty()) {
    if (auto st = add("SERVER", s.host); !st) return Fail(st.error());
    if (auto st = add("PORT", s.port); !st) return Fail(st.error());
  } else {
    if (auto st = add("SERVER", s.host + "\\" + s.instance); !st) return Fail(st.error());
  }
  // The protocol version the client speaks and the character set of the
  // narrow texts (the password among them).
  out += "TDS_Version=7.4;ClientCharset=UTF-8;";
#endif
  if (s.trusted_connection) {
    out += "Trusted_Connection=yes;";
  } else {
    if (auto st = add("UID", s.user); !st) return Fail(st.error());
    if (auto st = add("PWD", s.password); !st) return Fail(st.error());
  }
  if (auto st = add("DATABASE", s.database); !st) return Fail(st.error());
#ifdef _WIN32
  if (s.trust_server_certificate) out += "TrustServerCertificate=yes;";
#endif
  return out;
}

// ---- Canceler ----------------------------------------------------------------

void Canceler::Cancel() const {
  const auto shared = shared_.lock();
  if (!shared) return;
  // `shared` is declared before the lock and so outlives it: should this be the last reference,
  // the mutex is released before it is destroyed.
  std::lock_guard lock(shared->mu);
  shared->canceled = true;
  // Called with `mu` held so that Batch::Release cannot free the statement in the meantime.
  if (shared->active != SQL_NULL_HSTMT) SQLCancel(shared->active);
  // Wakes an Open that is waiting for its login.
  shared->cv.notify_all();
}

// ---- Connection ---------------------------------------------------------------

namespace {

// One login on its own thread.
struct LoginRun {
  std::vector<SQLWCHAR> text;  // the connection string: wiped after use
  SQLRETURN rc = SQL_ERROR;
  bool done = false;  // under Shared::mu
};

}  // namespace

// Returns a logged-in connection, or an error once the login fails or is cancelled. Each early
// return drops `shared`, whose destructor frees whatever was allocated up to then.
Expected<Connection> Connection::Open(const LoginSettings& settings,
                                      std::chrono::seconds query_timeout,
                                      const std::function<void(const Canceler&)>& watch) {
  auto text = ConnectionString(settings);
  if (!text) return Fail(text.error());
  auto shared = std::make_shared<Shared>();
  shared->query_timeout = query_timeout;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &shared->env))) {
    return Fail(Error::Connection("ODBC environment could not be allocated"));
  }
  // The version has to be declared before a connection can be allocated from this environment.
  SQLSetEnvAttr(shared->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, shared->env, &shared->dbc))) {
    // No connection handle exists yet, so the diagnostics are read from the environment.
    return Fail(Diagnostics(SQL_HANDLE_ENV, shared->env, "allocating a connection"));
  }
  // At least one second, because zero tells ODBC to wait without limit. The attribute must be set
  // before connecting.
  const auto login_timeout = static_cast<SQLULEN>(std::max(1, settings.connect_timeout_seconds));
  SQLSetConnectAttr(shared->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(login_timeout), 0);
  auto run = std::make_shared<LoginRun>();
  run->text = Wide(*text);
  std::fill(text->begin(), text->end(), '\0');
  auto wipe = [](LoginRun& r) { std::fill(r.text.begin(), r.text.end(), SQLWCHAR{0}); };
  const Error interrupted = Error::Canceled("login interrupted: the connection was cancelled");
  // The canceler is handed out before the login starts, so the caller can interrupt the login as
  // well as later statements.
  if (watch) watch(Canceler(shared));
  {
    std::lock_guard lock(shared->mu);
    // `watch` may already have cancelled, in which case no thread is started.
    if (shared->canceled) {
      wipe(*run);
      return Fail(interrupted);
    }
  }
  // The login runs on a thread of its own so that a cancel returns the
  // caller at once: a stalled server would otherwise hold it (and a stop of
  // the agent) for the whole connect timeout. The thread keeps the handles
  // alive and frees them when the caller has given up.
  std::thread login;
  try {
    // The captures are copies of the shared pointers: if Open has given up, the end of this thread
    // drops the last reference and ~Shared closes the late session.
    login = std::thread([shared, run, wipe] {
      const SQLRETURN rc = SQLDriverConnectW(shared->dbc, nullptr, run->text.data(), SQL_NTS,
                                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
      wipe(*run);
      std::lock_guard lock(shared->mu);
      run->rc = rc;
      run->done = true;
      // Set under the same lock as `done`, so that whoever destroys the block knows there is a
      // session to disconnect.
      if (SQL_SUCCEEDED(rc)) shared->connected = true;
      shared->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    wipe(*run);
    return Fail(Error::Connection(std::string("login thread could not start: ") + e.what()));
  }
  SQLRETURN rc;
  bool done;
  {
    std::unique_lock lock(shared->mu);
    // The predicate is checked before sleeping, so a login or cancel that came first is not
    // missed. If both have happened, `done` decides and the login's own result is reported; a
    // cancelled connection then refuses its first statement.
    shared->cv.wait(lock, [&] { return run->done || shared->canceled; });
    done = run->done;
    rc = run->rc;
  }
  // Only a login given up on is left to end on its own; a finished one is
  // joined, so no thread of ours outlives the call it served.
  if (!done) {
    login.detach();
    return Fail(interrupted);
  }
  login.join();
  if (!SQL_SUCCEEDED(rc)) {
    // Read after the join, when no other thread uses the handle. A refused login arrives as a
    // plain database error and is turned into a connection error; timeouts and cancels keep their
    // kind.
    Error e = Diagnostics(SQL_HANDLE_DBC, shared->dbc, "login");
    return Fail(e.kind() == Error::Kind::kDatabase ? Error(Error::Kind::kConnection, e.message())
                                                   : e);
  }
  return Connection(std::move(shared));
}

Connection::~Connection() { Close(); }

// Drops only this object's reference. A Batch still open keeps the session alive, and the
// disconnect happens when the last one is gone.
void Connection::Close() { shared_.reset(); }

// Runs the text and describes its first result. A failure in a later statement of the same batch
// shows up only when NextResultSet reaches it. A timeout of zero or less leaves the driver's
// default in place.
Expected<Batch> Connection::ExecuteWithTimeout(std::string_view sql, std::chrono::seconds timeout) {
  if (!shared_) return Fail(ClosedError());
  // The driver ends the text at a NUL whatever length it is given, and would
  // run only the part before it: a different statement.
  if (sql.find('\0') != std::string_view::npos) {
    return Fail(Error::Invalid("the statement text holds a NUL character"));
  }
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  {
    // The cancel check and the registration of the statement share one lock, so a cancel either
    // stops the statement here or finds it in `active`.
    std::lock_guard lock(shared_->mu);
    if (shared_->canceled) return Fail(ClosedError());
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, shared_->dbc, &stmt))) {
      return Fail(Diagnostics(SQL_HANDLE_DBC, shared_->dbc, "allocating a statement"));
    }
    shared_->active = stmt;
  }
  // From here on the Batch owns the statement: each return below frees it and clears `active`
  // through Release.
  Batch batch(shared_, stmt);
  if (timeout.count() > 0) {
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout.count())), 0);
  }
  std::vector<SQLWCHAR> wide = Wide(sql);
  const SQLRETURN rc = SQLExecDirectW(stmt, wide.data(), SQL_NTS);
  // SQL_NO_DATA is no failure here: ODBC returns it for an update or delete that touched no rows.
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
    return Fail(Diagnostics(SQL_HANDLE_STMT, stmt, "executing a statement"));
  }
  if (auto st = batch.Describe(); !st) return Fail(st.error());
  return batch;
}

Expected<Batch> Connection::Execute(std::string_view sql) {
  // Tested here as well, because the default timeout is read through `shared_` before
  // ExecuteWithTimeout can check it.
  if (!shared_) return Fail(ClosedError());
  return ExecuteWithTimeout(sql, shared_->query_timeout);
}

Status Connection::Ping(std::chrono::seconds deadline) {
  // The minimum of one second matters: zero would skip setting a timeout, and the ping could then
  // hang on a dead server.
  auto batch = ExecuteWithTimeout("SELECT 1", std::max(deadline, std::chrono::seconds{1}));
  if (!batch) return Fail(batch.error());
  while (true) {
    auto more = batch->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return {};
}

// Collects each result set that has columns, including those with no rows, and skips results that
// have none. Walking to the end also brings out errors from later statements; on any error the
// sets read so far are dropped.
Expected<std::vector<ResultSet>> Connection::QueryAll(std::string_view sql) {
  auto batch = Execute(sql);
  if (!batch) return Fail(batch.error());
  std::vector<ResultSet> sets;
  while (true) {
    if (!batch->columns().empty()) {
      ResultSet set{.columns = batch->columns(), .rows = {}};
      while (true) {
        auto row = batch->Next();
        if (!row) return Fail(row.error());
        if (!*row) break;
        set.rows.push_back(batch->values());
      }
      sets.push_back(std::move(set));
    }
    auto more = batch->NextResultSet();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  return sets;
}

// Returns the first row of the first result that has columns and ignores further rows. An empty
// row set gives NotFound even if a later result set would have rows.
Expected<std::vector<Value>> Connection::QueryRow(std::string_view sql) {
  auto batch = Execute(sql);
  if (!batch) return Fail(batch.error());
  // Statements without a row set come first in some batches (SET ...).
  while (batch->columns().empty()) {
    auto more = batch->NextResultSet();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(Error::NotFound("no rows in result set"));
  }
  auto row = batch->Next();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error::NotFound("no rows in result set"));
  return batch->values();
}

// ---- Batch ---------------------------------------------------------------------

Batch::Batch(std::shared_ptr<Shared> shared, void* stmt)
    : shared_(std::move(shared)), stmt_(stmt) {}

// The source's statement is set to null, which turns its Release into a no-op, so the handle is
// freed once.
Batch::Batch(Batch&& o) noexcept
    : shared_(std::move(o.shared_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      columns_(std::move(o.columns_)),
      types_(std::move(o.types_)),
      values_(std::move(o.values_)) {}

Batch& Batch::operator=(Batch&& o) noexcept {
  if (this != &o) {
    // The statement held so far must be freed while `shared_` still points at its own connection.
    Release();
    shared_ = std::move(o.shared_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    columns_ = std::move(o.columns_);
    types_ = std::move(o.types_);
    values_ = std::move(o.values_);
  }
  return *this;
}

Batch::~Batch() { Release(); }

// Can be called repeatedly. The null test comes before the lock because a moved-from Batch has no
// `shared_` left to lock.
void Batch::Release() {
  if (stmt_ == nullptr) return;
  std::lock_guard lock(shared_->mu);
  // Clears the slot only if it is still ours; a newer statement on the same connection may have
  // taken it.
  if (shared_->active == stmt_) shared_->active = SQL_NULL_HSTMT;
  SQLFreeStmt(stmt_, SQL_CLOSE);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = nullptr;
}

// Reloads names and type codes for the current result. A count of zero means a statement without a
// row set and leaves `columns_` empty, which is how Next and the query helpers recognise one.
Status Batch::Describe() {
  columns_.clear();
  types_.clear();
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &count))) {
    return Fail(Diagnostics(SQL_HANDLE_STMT, stmt_, "reading the columns"));
  }
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    std::array<SQLWCHAR, 512> name{};
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeColW(stmt_, static_cast<SQLUSMALLINT>(i), name.data(),
                                       static_cast<SQLSMALLINT>(name.size()), &name_len, &type,
                                       &size, &digits, &nullable))) {
      return Fail(Diagnostics(SQL_HANDLE_STMT, stmt_, "reading the columns"));
    }
    // As with diagnostics, the reported length may exceed the buffer, so a name is cut to 511
    // units.
    columns_.push_back(
        Narrow(name.data(), std::min<size_t>(static_cast<size_t>(name_len), name.size() - 1)));
    types_.push_back(type);
  }
  return {};
}

// Gives -1 when the batch is closed or the driver has no count.
int64_t Batch::affected_rows() const {
  SQLLEN n = -1;
  if (stmt_ == nullptr || !SQL_SUCCEEDED(SQLRowCount(stmt_, &n))) return -1;
  return static_cast<int64_t>(n);
}

// True means `values_` holds a new row; false means the current result has no more rows, or has no
// columns at all. It does not move to the next result set.
Expected<bool> Batch::Next() {
  if (stmt_ == nullptr) return Fail(ClosedError());
  if (columns_.empty()) return false;
  const SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) return Fail(Diagnostics(SQL_HANDLE_STMT, stmt_, "reading a row"));
  values_.clear();
  // Columns are read from left to right, since many drivers allow SQLGetData only in ascending
  // order.
  for (size_t i = 0; i < columns_.size(); ++i) {
    auto v = ReadValue(static_cast<int>(i) + 1);
    if (!v) return Fail(v.error());
    values_.push_back(std::move(*v));
  }
  return true;
}

// Rows of the current result not yet read are discarded. After false the column lists are empty,
// so a following Next also returns false.
Expected<bool> Batch::NextResultSet() {
  if (stmt_ == nullptr) return Fail(ClosedError());
  const SQLRETURN rc = SQLMoreResults(stmt_);
  if (rc == SQL_NO_DATA) {
    columns_.clear();
    types_.clear();
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    return Fail(Diagnostics(SQL_HANDLE_STMT, stmt_, "moving to the next result set"));
  }
  if (auto st = Describe(); !st) return Fail(st.error());
  return true;
}

namespace {

// Reads a long value in pieces. `unit` is the size of one element of the
// target type; text pieces end in a terminator that is not part of the data.
// Only the first kMaxReadValueBytes bytes are kept: the rest is read through
// and dropped, so a huge value costs the agent a bounded buffer.
Expected<std::optional<std::string>> ReadPieces(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type,
                                                size_t unit) {
  std::string out;
  std::array<char, 65536> buf;
  const size_t terminator = c_type == SQL_C_BINARY ? 0 : unit;
  // Rounded down to a multiple of `unit`, so the limit cannot cut a UTF-16 unit in half.
  const size_t keep = kMaxReadValueBytes - kMaxReadValueBytes % unit;
  while (true) {
    SQLLEN ind = 0;
    const SQLRETURN rc =
        SQLGetData(stmt, col, c_type, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return Fail(Diagnostics(SQL_HANDLE_STMT, stmt, "reading a value"));
    if (ind == SQL_NULL_DATA) return std::optional<std::string>();
    const size_t room = buf.size() - terminator;
    // `ind` is the length still to come, not the length of this piece. For 100000 bytes of UTF-16
    // the first call reports 100000 and 65534 are taken, the second reports 34466 and takes them
    // all.
    const size_t got =
        (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
    const size_t whole = got - got % unit;
    if (out.size() < keep) out.append(buf.data(), std::min(whole, keep - out.size()));
    // Plain success marks the last piece; success with info means the buffer was too small and
    // more follows.
    if (rc == SQL_SUCCESS) break;
  }
  return std::optional<std::string>(std::move(out));
}

// Copies with memcpy because the string holds raw bytes, not char16_t objects. Two bytes make one
// unit; an odd last byte would be dropped.
std::string FromUnits(const std::string& raw) {
  std::u16string u(raw.size() / 2, u'\0');
  std::memcpy(u.data(), raw.data(), u.size() * 2);
  return Utf16ToUtf8(u);
}

// A calendar time as a TimeValue; nullopt outside the clock's years.
std::optional<TimeValue> MakeTime(int year, unsigned month, unsigned day, unsigned h, unsigned m,
                                  unsigned s, uint32_t nanos, std::chrono::minutes offset) {
  using namespace std::chrono;
  // The sum below is formed in nanoseconds, and 64 bits of them reach from September 1677 to April
  // 2262. These are the whole years inside that span; others would overflow.
  if (year < 1678 || year > 2261) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                           std::chrono::day{day}};
  if (!ymd.ok()) return std::nullopt;
  // The fields are local time, so the offset is subtracted to get UTC: 12:00 at +02:00 is stored
  // as 10:00, with the offset kept beside it.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(s) + nanoseconds(nanos) - offset;
  return TimeValue{.time = time_point_cast<system_clock::duration>(tp),
                   .utc_offset = duration_cast<std::chrono::seconds>(offset)};
}

// "YYYY-MM-DD hh:mm:ss[.fffffff] +hh:mm" as the driver writes datetimeoffset.
std::optional<TimeValue> ParseOffsetTime(std::string_view t) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
  uint32_t frac = 0;
  // Succeeds only if all `len` characters belong to the number, so "1:" is not accepted as a
  // two-digit field.
  auto num = [&t](size_t pos, size_t len, auto& out) {
    if (pos + len > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, out);
    return ec == std::errc() && p == t.data() + pos + len;
  };
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, s)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    size_t digits = 0;
    ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + static_cast<uint32_t>(t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Pads the fraction to nanoseconds: ".1234567" gives 1234567 after seven digits and 123456700
    // after two more steps. Digits past the ninth were skipped above.
    for (; digits < 9; ++digits) frac *= 10;
  }
  while (pos < t.size() && t[pos] == ' ') ++pos;
  if (pos >= t.size() || (t[pos] != '+' && t[pos] != '-')) return std::nullopt;
  const int sign = t[pos] == '-' ? -1 : 1;
  if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return std::nullopt;
  // The sign covers hours and minutes together: -05:30 is -330 minutes, not -5 hours plus 30
  // minutes.
  return MakeTime(y, mo, d, h, mi, s, frac, std::chrono::minutes(sign * int(oh * 60 + om)));
}

}  // namespace

// `column` counts from 1 as in ODBC, while `types_` counts from 0. The type found by Describe
// picks the form asked of the driver, and an SQL NULL becomes an empty Value in each branch.
Expected<Value> Batch::ReadValue(int column) {
  const auto col = static_cast<SQLUSMALLINT>(column);
  const SQLSMALLINT type = types_[static_cast<size_t>(column - 1)];
  SQLLEN ind = 0;
  auto failed = [this] { return Fail(Diagnostics(SQL_HANDLE_STMT, stmt_, "reading a value")); };
  switch (type) {
    case SQL_BIT: {
      unsigned char b = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_BIT, &b, sizeof b, &ind))) return failed();
      if (ind == SQL_NULL_DATA) return Value();
      return Value(b != 0);
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
      SQLBIGINT i = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_SBIGINT, &i, sizeof i, &ind))) {
        return failed();
      }
      if (ind == SQL_NULL_DATA) return Value();
      return Value(static_cast<int64_t>(i));
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double d = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_DOUBLE, &d, sizeof d, &ind))) {
        return failed();
      }
      if (ind == SQL_NULL_DATA) return Value();
      return Value(d);
    }
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      // Fetched as text and kept as a JSON number, so the digits are not rounded by a trip through
      // double.
      auto raw = ReadPieces(stmt_, col, SQL_C_CHAR, 1);
      if (!raw) return Fail(raw.error());
      if (!*raw) return Value();
      return Value(JsonNumber{std::move(**raw)});
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      auto raw = ReadPieces(stmt_, col, SQL_C_BINARY, 1);
      if (!raw) return Fail(raw.error());
      if (!*raw) return Value();
      return Value(Bytes{std::move(**raw)});
    }
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind))) {
        return failed();
      }
      if (ind == SQL_NULL_DATA) return Value();
      // These types carry no zone, so the time is stored with offset zero.
      if (auto t = MakeTime(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                            static_cast<uint32_t>(ts.fraction), std::chrono::minutes(0))) {
        return Value(*t);
      }
      char text[40];
      // Dates the clock cannot hold, such as the year 0001, are returned as text to the second
      // instead of failing the row.
      std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", int{ts.year},
                    unsigned{ts.month}, unsigned{ts.day}, unsigned{ts.hour}, unsigned{ts.minute},
                    unsigned{ts.second});
      return Value(std::string(text));
    }
    default: {
      // Text of every other kind (char, nchar, xml, guid, time, sql_variant)
      // is read as UTF-16 so no code page stands between server and agent.
      auto raw = ReadPieces(stmt_, col, SQL_C_WCHAR, sizeof(SQLWCHAR));
      if (!raw) return Fail(raw.error());
      if (!*raw) return Value();
      std::string text = FromUnits(**raw);
      // A datetimeoffset that does not parse, or lies outside the clock's years, falls through and
      // is returned as the driver's text.
      if (type == kSqlDateTimeOffset) {
        if (auto t = ParseOffsetTime(text)) return Value(*t);
      }
      return Value(std::move(text));
    }
  }
}

}  // namespace nodewarden::engine::mssql::odbc
