/*
 * Wraps the MongoDB C driver so that callers deal in owned documents, Expected results and the
 * agent's own error kinds. Connection strings are built from parts, and Client::Open turns one
 * into a driver client with deadlines and sockets that its InterruptGroup can shut down.
 * RunCommand and Find check the group before they start and again on failure, so a call broken off
 * by shutdown is reported as canceled and not as a network fault. Results are copied out of driver
 * memory before they are returned, so they outlive the reply or cursor they came from.
 */
#include "engine/mongo/client.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/logger.hpp"
#include "common/size_bounds.hpp"
#include "engine/mongo/socket_stream.hpp"

namespace nodewarden::engine::mongo {
namespace {

// The driver's own warnings go to our log; its informational chatter does
// not. It never logs credentials at these levels.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver numbers its levels from most to least severe, so a greater value means a less
  // important message.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  log::Logf("MongoDB sürücüsü ({}): {}", domain, message);
}

// The driver needs one initialisation per process before its other functions are used. call_once
// makes concurrent first callers wait until it is done, and the handler is installed first so that
// messages from mongoc_init reach our log too.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(DriverLog, nullptr);
    mongoc_init();
  });
}

// RFC 3986 percent-encoding of everything but the unreserved characters, so
// that "@", ":" and "/" in a password cannot change the string's structure.
std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned so that those above 0x7F format as two hex digits: "@" becomes
  // %40 and the two UTF-8 bytes of "ü" become %C3%BC.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Inserts `password` exactly as given, so the caller must encode it first. That lets MaskedUri
// pass plain asterisks, which encoding would turn into %2A. Host, port and option names are also
// inserted unchanged; user and option values are encoded here.
std::string Compose(const UriParts& parts, std::string_view password) {
  std::string uri = "mongodb://";
  if (!parts.user.empty()) {
    uri += PercentEncode(parts.user);
    uri += ':';
    uri += password;
    uri += '@';
  }
  uri += parts.host;
  uri += ':';
  uri += parts.port;
  for (size_t i = 0; i < parts.options.size(); ++i) {
    // The slash and question mark come with the first option, so a list of two gives "/?a=1&b=2"
    // and an empty list adds nothing after the port.
    uri += i == 0 ? "/?" : "&";
    uri += parts.options[i].first;
    uri += '=';
    uri += PercentEncode(parts.options[i].second);
  }
  return uri;
}

// Owns an optional read preference for the length of one call. For kClientDefault the pointer
// stays null, which tells the driver that no explicit preference was given.
struct ReadPrefs {
  struct Free {
    void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
  };
  std::unique_ptr<mongoc_read_prefs_t, Free> prefs;
  explicit ReadPrefs(ReadPref pref) {
    if (pref == ReadPref::kPrimary) prefs.reset(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  }
  const mongoc_read_prefs_t* get() const { return prefs.get(); }
};

// Searches top-level keys by exact name. On success `it` points into the document's own buffer, so
// it must not be used after the document is changed or destroyed.
bool FindField(const bson_t* doc, const char* key, bson_iter_t* it) {
  return bson_iter_init_find(it, doc, key);
}

// Takes ownership of a string allocated by libbson, which has to be released with bson_free. A
// null pointer, meaning the conversion failed, becomes an empty string.
std::string AsJson(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  bson_free(text);
  return out;
}

}  // namespace

Expected<Document> Document::FromJson(std::string_view json) {
  bson_error_t error;
  // The length is passed explicitly because a string_view need not end in a zero byte.
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) return Fail(Error::Invalid(error.message));
  return Document(doc);
}

// Canonical form spells out number types, so a 32-bit 1 appears as {"$numberInt": "1"}; relaxed
// form writes plain 1. Use this one where the exact BSON type matters.
std::string Document::CanonicalJson() const {
  return AsJson(bson_as_canonical_extended_json(doc_, nullptr));
}

std::string Document::RelaxedJson() const {
  return AsJson(bson_as_relaxed_extended_json(doc_, nullptr));
}

std::optional<std::string> Document::String(const char* key) const {
  bson_iter_t it;
  if (!FindField(doc_, key, &it) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // What the probes take out of a reply (names, versions, states) is short;
  // a server that sends megabytes gets its text cut here.
  return std::string(Utf8Prefix(std::string_view(s, len), kMaxFieldBytes));
}

// No numeric conversion takes place: a field stored as a double 1.0 or as a 64-bit integer gives
// nullopt, even though its value would fit.
std::optional<int32_t> Document::Int32(const char* key) const {
  bson_iter_t it;
  if (!FindField(doc_, key, &it) || !BSON_ITER_HOLDS_INT32(&it)) return std::nullopt;
  return bson_iter_int32(&it);
}

std::optional<bool> Document::Bool(const char* key) const {
  bson_iter_t it;
  if (!FindField(doc_, key, &it) || !BSON_ITER_HOLDS_BOOL(&it)) return std::nullopt;
  return bson_iter_bool(&it);
}

std::optional<int64_t> Document::DateTime(const char* key) const {
  bson_iter_t it;
  if (!FindField(doc_, key, &it) || !BSON_ITER_HOLDS_DATE_TIME(&it)) return std::nullopt;
  return bson_iter_date_time(&it);
}

bool Document::Has(const char* key) const {
  bson_iter_t it;
  return FindField(doc_, key, &it);
}

// BSON stores an array as a document with the keys "0", "1" and so on, so one Document can hold
// either kind. The bytes are copied, which lets the child outlive its parent.
std::optional<Document> Document::Child(const char* key) const {
  bson_iter_t it;
  if (!FindField(doc_, key, &it)) return std::nullopt;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  bson_t* copy = bson_new_from_data(data, len);
  // bson_new_from_data returns null when the bytes do not form a document of the stated length, so
  // damaged data reads like an absent field.
  if (copy == nullptr) return std::nullopt;
  return Document(copy);
}

// Walks the top-level elements without looking at their keys, and skips scalars and nested arrays.
// For [{a: 1}, 5, {b: 2}] the result has two entries.
std::vector<Document> Document::ArrayDocuments() const {
  std::vector<Document> out;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc_)) return out;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    if (bson_t* copy = bson_new_from_data(data, len)) out.emplace_back(copy);
  }
  return out;
}

std::optional<std::vector<Document>> Document::Array(const char* key) const {
  bson_iter_t it;
  // The type is tested before Child is called, because Child would also accept a plain document.
  // An empty array gives an empty vector, which callers can tell apart from nullopt.
  if (!FindField(doc_, key, &it) || !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  auto array = Child(key);
  if (!array) return std::nullopt;
  return array->ArrayDocuments();
}

Document CommandDoc(std::string_view name) {
  Document doc;
  // Passing the key's length lets `name` be a slice of a longer string without a terminating zero.
  bson_append_int32(doc.get(), name.data(), static_cast<int>(name.size()), 1);
  return doc;
}

std::string BuildUri(const UriParts& parts) { return Compose(parts, PercentEncode(parts.pass)); }

std::string MaskedUri(const UriParts& parts) { return Compose(parts, "****"); }

// Sorts by error domain: answers from the server become kDatabase, and trouble in reaching it
// becomes kConnection. A domain not listed stays kOther, and the driver's message is kept in each
// case.
Error DriverError(const bson_error_t& error) {
  Error::Kind kind = Error::Kind::kOther;
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN:
      kind = Error::Kind::kDatabase;
      break;
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_PROTOCOL:
      kind = Error::Kind::kConnection;
      break;
    case MONGOC_ERROR_CLIENT:
      // The client domain covers several faults, so the code is needed to separate a failed login,
      // grouped with the server's answers, from the rest.
      kind = error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE ? Error::Kind::kDatabase
                                                            : Error::Kind::kConnection;
      break;
    case MONGOC_ERROR_COMMAND:
      kind = Error::Kind::kInvalid;
      break;
    default:
      break;
  }
  return Error(kind, error.message);
}

// Creates a fresh state, so a default-constructed group is independent. Copying a group copies the
// shared pointer, which is how an interrupt reaches clients opened through another copy.
InterruptGroup::InterruptGroup() : state_(std::make_shared<InterruptState>()) {}

void InterruptGroup::InterruptAll() const { ShutDownAll(*state_); }

bool InterruptGroup::interrupted() const {
  // The flag is read under the mutex because InterruptAll may run on another thread.
  std::lock_guard lock(state_->mu);
  return state_->interrupted;
}

namespace {

Error InterruptedError() {
  return Error::Canceled("MongoDB call interrupted: the agent is stopping");
}

}  // namespace

Client::Client(std::unique_ptr<StreamHub> hub, mongoc_client_t* c)
    : hub_(std::move(hub)), client_(c) {}
// The moves and the destructor are defined here because the header only forward-declares
// StreamHub, and destroying a unique_ptr to it needs the complete type.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Needs a live hub_, so it must not be called on a client that has been moved from.
bool Client::Interrupted() const {
  std::lock_guard lock(hub_->state->mu);
  return hub_->state->interrupted;
}

Expected<Client> Client::Open(const std::string& uri_text, const ClientDeadlines& deadlines,
                              const InterruptGroup& group) {
  InitDriver();
  if (group.interrupted()) return Fail(InterruptedError());
  // The hub lives on the heap so that its address stays the same when the Client moves; the
  // driver's client is tied to that address below.
  auto hub = std::make_unique<StreamHub>();
  hub->state = group.state_;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  // The driver's message may quote the string; ours names only the fault.
  if (uri == nullptr) return Fail(Error::Invalid("connection string refused by the driver"));
  auto ms = [](Duration d) { return static_cast<int32_t>(d.count()); };
  // Set after the string is parsed, so these deadlines replace timeouts written in the connection
  // string.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 ms(deadlines.server_selection));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, ms(deadlines.connect));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms(deadlines.socket));
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  // The driver's client keeps its own copy of the URI, so ours can go before the result is tested,
  // which covers both outcomes.
  mongoc_uri_destroy(uri);
  if (client == nullptr) return Fail(Error::Invalid(error.message));
  // Version 2 reports server errors under the MONGOC_ERROR_SERVER domain, which DriverError maps
  // to kDatabase.
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_set_appname(client, "nodewarden-agent");
  // Has to happen before the first command, since that is when the driver opens its connections.
  UseInterruptibleSockets(client, hub.get());
  return Client(std::move(hub), client);
}

Expected<Document> Client::RunCommand(std::string_view db, const bson_t* command, ReadPref pref) {
  if (Interrupted()) return Fail(InterruptedError());
  // The driver expects zero-terminated names, which a string_view does not guarantee.
  const std::string name(db);
  ReadPrefs prefs(pref);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client_.get(), name.c_str(), command, prefs.get(),
                                               &reply, &error);
  // The reply is initialised on every path and must be freed on every path.
  Document out(bson_copy(&reply));
  bson_destroy(&reply);
  // Checked again because an interrupt during the call surfaces as an ordinary driver error. A
  // command that succeeded keeps its reply even if the group was interrupted meanwhile.
  if (!ok) return Fail(Interrupted() ? InterruptedError() : DriverError(error));
  return out;
}

// Success means the server answered without an error; the reply's content is discarded.
Status Client::Ping(ReadPref pref) {
  auto reply = RunCommand("admin", CommandDoc("ping"), pref);
  if (!reply) return Fail(reply.error());
  return {};
}

Expected<std::vector<Document>> Client::Find(std::string_view db, std::string_view collection,
                                             const bson_t* filter, const bson_t* opts,
                                             ReadPref pref) {
  if (Interrupted()) return Fail(InterruptedError());
  const std::string db_name(db);
  const std::string coll_name(collection);
  struct FreeColl {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
  };
  struct FreeCursor {
    void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
  };
  std::unique_ptr<mongoc_collection_t, FreeColl> coll(
      mongoc_client_get_collection(client_.get(), db_name.c_str(), coll_name.c_str()));
  ReadPrefs prefs(pref);
  // Declared after the collection so that it is destroyed before it. Creating the cursor sends
  // nothing yet: the query goes out on the first mongoc_cursor_next.
  std::unique_ptr<mongoc_cursor_t, FreeCursor> cursor(
      mongoc_collection_find_with_opts(coll.get(), filter, opts, prefs.get()));
  std::vector<Document> docs;
  // The cursor owns what this points to and may reuse it on the next step, hence the copy in the
  // loop.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) docs.emplace_back(bson_copy(doc));
  bson_error_t error;
  // The loop ends in the same way at the last document and on a failure, so the cursor has to be
  // asked which it was. On an error the documents read so far are dropped, so callers do not
  // mistake a partial result for a full one.
  if (mongoc_cursor_error(cursor.get(), &error))
    return Fail(Interrupted() ? InterruptedError() : DriverError(error));
  return docs;
}

}  // namespace nodewarden::engine::mongo
