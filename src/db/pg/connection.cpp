/*
 * Runs SQL over one lazily opened server session and hands back rows, single values or
 * affected-row counts. A Connection and the Rows it returns share one ConnState, whose busy flag
 * blocks further statements until the open result has been read to its end. Query sends the text
 * and Rows::Start reads up to the first row; Next then pulls rows one at a time, and Close reads
 * whatever is left. Exec and Ping read their whole answer at once. A session that is no longer
 * usable is replaced on the next call, since the connection text is kept.
 */
#include "db/pg/connection.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/time_text.hpp"
#include "db/pg/conn_params.hpp"
#include "db/pg/session.hpp"
#include "db/pg/text_values.hpp"

namespace nodewarden::db::pg {

// Shared by shared_ptr so that Rows still open when the Connection is closed or destroyed find
// valid memory. They detect that case by the empty `session`.
struct ConnState {
  // Kept after the login because Connect resolves it again for each new session.
  std::string conninfo;
  std::unique_ptr<Session> session;
  bool closed = false;
  bool busy = false;  // an open Rows is reading results
  // Belongs to the handle, not to a session: it is passed to each new login, so an interrupt also
  // stops later reconnects.
  std::shared_ptr<InterruptSlot> slot = std::make_shared<InterruptSlot>();

  void Finish() { session.reset(); }
};

void Interrupter::Interrupt() const {
  if (slot_) slot_->Interrupt();
}

namespace {

// Our messages are one line; the client's own may span lines.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// One shared object, built on first use, so callers can take the reference without a lifetime
// concern.
const Error& ClosedError() {
  static const Error kClosed = Error::Connection("database handle is closed");
  return kClosed;
}

// Falls back to the position, such as "#2", when there are fewer names than values.
std::string ColumnName(const Row& row, size_t i) {
  return i < row.columns.size() ? row.columns[i] : fmt::format("#{}", i);
}

// ---- Row ----

// The value of column `i`, refusing a missing column and NULL.
Expected<const Value*> ColumnValue(const Row& row, size_t i) {
  if (i >= row.values.size()) return Fail(Error::Invalid(fmt::format("no column {}", i)));
  if (row.values[i].is_null()) return Fail(Error::Invalid(fmt::format("column \"{}\" is NULL", ColumnName(row, i))));
  return &row.values[i];
}

// Names the column, the type actually held and the type asked for, so a failed read can be traced
// to its place in the query.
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

// Integers are widened, which rounds beyond 2^53 in magnitude. A JsonNumber holds its digits as
// text and is parsed here; if that fails, control falls through to the error below.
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

// A double is refused rather than rounded, so a fraction is not lost unnoticed.
Expected<int64_t> Row::Int(size_t i) const {
  auto v = ColumnValue(*this, i);
  if (!v) return Fail(v.error());
  if (const int64_t* n = (*v)->get_if<int64_t>()) return *n;
  if (const JsonNumber* j = (*v)->get_if<JsonNumber>()) {
    if (auto n = ParseWhole<int64_t>(j->text)) return *n;
  }
  return Fail(CannotRead(*this, i, "an integer"));
}

// Picks the conversion by the type held. NULL has been refused by ColumnValue already, so it gives
// an error and not an empty string; types without a branch end in the "cannot read" error.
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

// busy_ is taken with exchange so that only one object owns the unread answer. If the source
// stayed busy, its destructor would read the rows the new object still has to deliver.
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
    // The old answer has to be read out before its state is replaced, or that connection would
    // stay busy with nobody left to finish it.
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

// Reads up to the first row set and one message further, so that an error raised before any row is
// returned by Query. Statements that return no rows before it are skipped. On each return with a
// failure both busy flags are down, so the connection can be used again or replaced.
Status Rows::Start() {
  busy_ = true;
  state_->busy = true;
  while (true) {
    Step step = state_->session->Read();
    switch (step.kind) {
      case Step::Kind::kColumns: {
        columns_ = std::move(step.names);
        types_ = std::move(step.types);
        // A row set that fails before its first row fails the query, as the
        // server reports it before any row.
        Step first = state_->session->Read();
        if (first.kind == Step::Kind::kRow) {
          // The row read ahead is held back for the first call of Next.
          pending_ = std::move(first.values);
          return {};
        }
        row_set_done_ = true;
        if (first.kind == Step::Kind::kComplete) {
          // An empty row set is still a success. The statements after it are read now, and a
          // failure among them lands in error().
          Drain(true);
          return {};
        }
        // Some kinds of step carry no error of their own, hence the fallback text.
        Error err = first.error.value_or(Error::Connection("unexpected answer from server"));
        if (first.kind == Step::Kind::kBroken) {
          busy_ = false;
          state_->busy = false;
        } else {
          Drain(false);
        }
        return Fail(std::move(err));
      }
      case Step::Kind::kRow:
      case Step::Kind::kComplete:
      case Step::Kind::kEmpty:
        continue;
      case Step::Kind::kCopy:
        // The COPY refusal is what the caller gets, so errors met while draining are dropped.
        Drain(false);
        return Fail(Error::Invalid("COPY is not supported here"));
      case Step::Kind::kError: {
        Error err = std::move(*step.error);
        Drain(false);
        return Fail(std::move(err));
      }
      case Step::Kind::kDone:  // no statement returned rows
        // Next will return false at once, and columns() stays empty.
        row_set_done_ = true;
        busy_ = false;
        state_->busy = false;
        return {};
      case Step::Kind::kBroken:
        busy_ = false;
        state_->busy = false;
        return Fail(std::move(*step.error));
    }
  }
}

// Reads until the server is idle again or the session breaks, then lowers both busy flags. With
// keep_errors the first error is stored, and a later one does not replace it.
void Rows::Drain(bool keep_errors) {
  if (!busy_) return;
  // If the Connection was closed meanwhile there is no session to read from, but the flags below
  // are still cleared.
  while (state_ && state_->session) {
    Step step = state_->session->Read();
    if (step.kind == Step::Kind::kDone || step.kind == Step::Kind::kBroken) break;
    if (step.kind == Step::Kind::kError && keep_errors && !error_) error_ = std::move(step.error);
  }
  busy_ = false;
  if (state_) state_->busy = false;
}

// Delivers the row held back by Start first, then reads from the session. False means the end or a
// failure; error() tells them apart.
bool Rows::Next() {
  if (pending_) {
    values_ = std::move(*pending_);
    pending_.reset();
    return true;
  }
  if (row_set_done_ || !busy_ || !state_ || !state_->session) return false;
  Step step = state_->session->Read();
  if (step.kind == Step::Kind::kRow) {
    values_ = std::move(step.values);
    return true;
  }
  row_set_done_ = true;
  if (step.kind == Step::Kind::kBroken) {
    if (!error_) error_ = std::move(step.error);
    busy_ = false;
    state_->busy = false;
    return false;
  }
  if (step.kind == Step::Kind::kError && !error_) error_ = std::move(step.error);
  if (step.kind != Step::Kind::kDone) {
    // Only the first row set is delivered: after its end, or an error, the rest of the answer is
    // read and later row sets are dropped.
    Drain(true);
  } else {
    busy_ = false;
    state_->busy = false;
  }
  return false;
}

void Rows::Close() {
  if (!busy_ || !state_) return;
  // Closing the Connection already ended the session, so only the flags are left to clear.
  if (!state_->session) {
    busy_ = false;
    state_->busy = false;
    return;
  }
  // The rest is read and dropped, never cancelled: a cancel would abort a
  // statement that changes data while it still returns rows (UPDATE ...
  // RETURNING, or a write before a SELECT in the same text), and roll the
  // change back behind an answer that reported success. A failure in the
  // rest is kept in error(): the statement's changes are gone then.
  Drain(true);
}

// ---- Connection ----

Status Connection::CheckText(std::string_view conninfo) {
  if (auto parsed = ParseConnInfo(conninfo); !parsed) return Fail(parsed.error());
  return {};
}

// Only the syntax is checked here. No socket is opened until the first statement or Ping, so an
// unreachable server shows up there.
Expected<Connection> Connection::Open(std::string conninfo) {
  if (auto ok = CheckText(conninfo); !ok) return Fail(ok.error().Wrap("invalid connection text"));
  auto state = std::make_shared<ConnState>();
  state->conninfo = std::move(conninfo);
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

// May be called repeatedly. It also ends the session under Rows that are still open; these then
// stop at their next read.
void Connection::Close() {
  if (!state_) return;
  state_->Finish();
  state_->closed = true;
}

bool Connection::closed() const { return !state_ || state_->closed; }

// While Rows are open, their messages are next on the socket, and a second statement would read
// them as its own answer.
Status Connection::Usable() const {
  if (closed()) return Fail(ClosedError());
  if (state_->busy) return Fail(Error::Invalid("connection busy: the previous rows are still open"));
  return {};
}

// Returns at once when the present session is still good; otherwise logs in afresh. Whatever was
// set in the old session, such as SET values or temporary tables, does not carry over.
Status Connection::Connect() {
  if (auto ok = Usable(); !ok) return ok;
  if (Interrupted()) return Fail(InterruptedError());
  if (state_->session && state_->session->ok()) return {};
  // The old session must go before the new login: its destructor unpublishes the shared slot, and
  // done later that would wipe the entry of the new socket.
  state_->Finish();
  auto params = ResolveConnParams(state_->conninfo);
  if (!params) return Fail(Error::Connection(params.error().message()));
  // Every text we read is UTF-8, whatever the server's default.
  params->client_encoding = "UTF8";
  auto session = Session::Connect(*params, state_->slot);
  if (!session) return Fail(session.error());
  state_->session = std::move(*session);
  // Times are decoded from the ISO output; a server set to another style is
  // switched for this session.
  auto style = state_->session->Parameter("DateStyle");
  if (!style || !style->starts_with("ISO")) {
    // Exec calls Connect again, which returns early because the new session is already stored. A
    // refused SET is tolerated as long as the session survives it.
    if (auto set = Exec("SET DateStyle TO ISO, MDY"); !set && !state_->session->ok()) return Fail(set.error());
  }
  return {};
}

// Same as Connect, with the line breaks of the login failures folded into blanks and the error
// kind kept.
Status Connection::EnsureConnected() {
  auto ok = Connect();
  if (!ok) return Fail(Error(ok.error().kind(), OneLine(ok.error().message())));
  return {};
}

// Needs a non-null state_, so Connect calls it only after Usable has passed.
bool Connection::Interrupted() const { return state_->slot->interrupted(); }

// Without a state the Interrupter holds no slot, and its Interrupt does nothing.
Interrupter Connection::interrupter() const {
  return Interrupter(state_ ? state_->slot : nullptr);
}

namespace {

// Reads an answer to its end: the tag of the last statement, or the first
// error.
Expected<std::string> ReadToEnd(Session& session) {
  std::string tag;
  std::optional<Error> error;
  bool copy = false;
  while (true) {
    Step step = session.Read();
    switch (step.kind) {
      case Step::Kind::kComplete:
        // Each completed statement overwrites the tag, so of "UPDATE 3" followed by "SELECT 1" the
        // second remains.
        tag = std::move(step.tag);
        break;
      case Step::Kind::kEmpty:
        tag.clear();
        break;
      case Step::Kind::kError:
        if (!error) error = std::move(step.error);
        break;
      case Step::Kind::kCopy:
        // Only noted: the answer must be read to its end before the session can take another
        // query.
        copy = true;
        break;
      case Step::Kind::kBroken:
        // A fatal error is followed by the server closing: its text says why.
        return Fail(std::move(error ? *error : *step.error));
      case Step::Kind::kDone:
        // Checked ahead of `error`, because refusing COPY FROM STDIN makes the server report an
        // error that is merely a consequence.
        if (copy) return Fail(Error::Invalid("COPY is not supported here"));
        if (error) return Fail(std::move(*error));
        return tag;
      // Columns and rows are dropped, so a SELECT run through Exec yields just its count.
      default:
        break;
    }
  }
}

}  // namespace

// An empty query makes the server answer without running a statement, which proves the round trip.
Status Connection::Ping() {
  if (auto ok = EnsureConnected(); !ok) return ok;
  if (auto sent = state_->session->SendQuery(""); !sent) return sent;
  if (auto done = ReadToEnd(*state_->session); !done) return Fail(done.error());
  return {};
}

Expected<Rows> Connection::Query(std::string_view sql) {
  if (auto ok = EnsureConnected(); !ok) return Fail(ok.error());
  if (auto sent = state_->session->SendQuery(sql); !sent) return Fail(sent.error());
  // If Start fails it has already lowered the busy flags, so destroying `rows` reads nothing more.
  Rows rows(state_);
  if (auto ok = rows.Start(); !ok) return Fail(ok.error());
  return rows;
}

// Returns the first row and ignores further ones, but only once the whole answer has been read.
Expected<Row> Connection::QueryRow(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Fail(rows.error());
  Row row;
  row.columns = rows->columns();
  if (!rows->Next()) {
    // A failure and an empty result both make Next return false, so the error has to be looked at
    // before reporting NotFound.
    if (rows->error()) return Fail(*rows->error());
    return Fail(Error::NotFound("no rows in result set"));
  }
  row.values = rows->values();
  // Reads the rest, and a failure found there replaces the row, since the statement did not
  // succeed as a whole.
  rows->Close();
  if (rows->error()) return Fail(*rows->error());
  return row;
}

// Returns the count from the tag of the last statement, and 0 for tags that carry none, such as
// "CREATE TABLE".
Expected<int64_t> Connection::Exec(std::string_view sql) {
  if (auto ok = EnsureConnected(); !ok) return Fail(ok.error());
  if (auto sent = state_->session->SendQuery(sql); !sent) return Fail(sent.error());
  auto tag = ReadToEnd(*state_->session);
  if (!tag) return Fail(tag.error());
  return RowsAffected(*tag);
}

}  // namespace nodewarden::db::pg
