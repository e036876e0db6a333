/*
 * Turns a command text into an explain run and its result into readable plan text. The listener's
 * parser splits the protocol form and opens a JSON wrapper; the request-level function then checks
 * the request, strips any prefix or wrapper still there, validates the query, opens a client and
 * calls the function that talks to the server. Errors travel as Expected values up to the request
 * level, where they become a response with status "error", which is finally mapped to the answer.
 */
#include "engine/mongo/explain.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/logger.hpp"
#include "engine/mongo/probe.hpp"

namespace nodewarden::engine::mongo {
namespace {

// Neither form is a prefix of the other, since they differ right after "MONGO", so the order in
// which they are tested does not matter.
constexpr std::string_view kLongForm = "MONGODB_EXPLAIN";
constexpr std::string_view kShortForm = "MONGO_EXPLAIN";
// Far above the nesting a server accepts in a command document.
constexpr int kMaxWrapperDepth = 1000;

// The result has at least one piece, and empty ones are kept: "a||b||" split on "||" gives "a",
// "b" and "". The pieces are views into the text, which must outlive them.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Undoes SplitAll from piece `first` on. "MONGO_EXPLAIN|shop|x|y" joined from 2 with "|" gives
// back "x|y".
std::string JoinFrom(const std::vector<std::string_view>& pieces, size_t first,
                     std::string_view sep) {
  std::string out;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out += sep;
    out += pieces[i];
  }
  return out;
}

// One field of `doc` as indented JSON with sorted keys. libbson writes the
// Extended JSON; nlohmann's default object keeps keys sorted and indents.
std::string IndentedField(const bson_t* doc, const char* key) {
  // The iterator only points into `doc`. Its value is copied into a one-field document because
  // libbson converts whole documents, and that wrapper is taken off again after the JSON parse.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return {};
  bson_t one = BSON_INITIALIZER;
  bson_append_iter(&one, key, -1, &it);
  char* text = bson_as_relaxed_extended_json(&one, nullptr);
  bson_destroy(&one);
  // libbson returns null when the conversion fails. The text is copied before it is freed, and it
  // must be released with bson_free.
  std::string json = text != nullptr ? text : "{}";
  bson_free(text);
  // The false argument turns off exceptions: text that does not parse comes back as a discarded
  // value, and the unindented JSON is returned instead.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains(key)) return json;
  return parsed[key].dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string IndentedWhole(const bson_t* doc) {
  char* text = bson_as_relaxed_extended_json(doc, nullptr);
  std::string json = text != nullptr ? text : "{}";
  bson_free(text);
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return json;
  return parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LogQuery(const std::string& query) {
  if (query.size() <= 100) {
    log::Logf("MongoDB sorgusu: {}", query);
  } else {
    log::Logf("MongoDB sorgusu (ilk 100 karakter): {}...", query.substr(0, 100));
  }
}

}  // namespace

ExplainTarget OpenJsonWrapper(ExplainTarget target, bool logged) {
  // A cheap substring check, so that an ordinary query is not parsed as JSON here.
  if (target.query.find("\"database\"") == std::string::npos ||
      target.query.find("\"query\"") == std::string::npos)
    return target;
  if (logged) log::Log("JSON wrapper formatı tespit edildi, içerik çıkarılıyor");
  // Insertion order is kept: the command name must stay the first key.
  // Copying and writing a value recurse once per level, so values nested
  // deeper than any command can be are dropped while parsing, and the text
  // is left to the Extended JSON reader, which refuses it.
  bool too_deep = false;
  // A callback that returns false makes the parser drop the value, and the last argument turns off
  // exceptions. too_deep has to be tested first below, since dropping values can also leave a
  // discarded or partial result.
  auto wrapper = nlohmann::ordered_json::parse(
      target.query,
      [&too_deep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (depth > kMaxWrapperDepth) too_deep = true;
        return !too_deep;
      },
      false);
  std::string error;
  if (too_deep) {
    error = "JSON çok derin iç içe";
  } else if (wrapper.is_discarded()) {
    error = "geçersiz JSON";
  } else if (!wrapper.is_object()) {
    error = "JSON nesnesi değil";
  } else if (auto db = wrapper.find("database");
             db != wrapper.end() && !db->is_string() && !db->is_null()) {
    error = "database alanı metin değil";
  }
  // The target has not been touched up to this point, so the caller gets the original text and
  // database back.
  if (!error.empty()) {
    if (logged) log::Logf("JSON wrapper parse hatası: {}, ham sorgu kullanılacak", error);
    return target;
  }
  // Stays empty when the member is missing or null, and the database given by the caller is then
  // kept.
  std::string database;
  if (auto it = wrapper.find("database"); it != wrapper.end() && it->is_string())
    database = it->get<std::string>();
  if (!database.empty() && database != "null") {
    target.database = database;
    if (logged) log::Logf("JSON wrapper'dan veritabanı alındı: {}", database);
  }
  nlohmann::ordered_json query;
  if (auto it = wrapper.find("query"); it != wrapper.end()) query = *it;
  // Both {"query": "{\"find\":\"orders\"}"} and {"query": {"find": "orders"}} end up as the text
  // {"find":"orders"}: the string is unquoted, the object is written out compactly.
  if (query.is_string()) {
    target.query = query.get<std::string>();
    if (logged)
      log::Logf("String unquote başarılı, temizlenmiş sorgu uzunluğu: {}", target.query.size());
  } else {
    // Invalid UTF-8 is replaced while writing; the default handler would throw.
    target.query = query.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return target;
}

ExplainTarget ParseExplainCommand(std::string_view command, std::string_view query_database) {
  log::Logf("MongoDB sorgu açıklama isteği tespit edildi, ham sorgu: {}", command);
  // Starts as the whole command on the caller's database, so forms that give less simply leave
  // these values in place.
  ExplainTarget target{std::string(query_database), std::string(command)};
  const bool long_form = command.starts_with(kLongForm);
  if (long_form || command.starts_with(kShortForm)) {
    log::Logf("Server protokol formatı tespit edildi: {}", long_form ? kLongForm : kShortForm);
    const auto pieces = SplitAll(command, long_form ? "||" : "|");
    // "MONGODB_EXPLAIN||shop||{...}" splits into the prefix, "shop" and the query. In the short
    // form a single bar may also occur inside the query, so all pieces from the third on are
    // joined again: "MONGO_EXPLAIN|shop|a|b" gives the query "a|b".
    if (pieces.size() >= 3) {
      target.database = pieces[1];
      target.query = long_form ? std::string(pieces[2]) : JoinFrom(pieces, 2, "|");
      log::Logf("Protokol parse edildi: database={}, sorgu uzunluğu={}", target.database,
                target.query.size());
    } else if (pieces.size() == 2) {
      target.query = pieces[1];
      log::Logf("Eski protokol parse edildi: database={}, sorgu uzunluğu={}", target.database,
                target.query.size());
    } else {
      log::Log("Geçersiz protokol formatı, sorguyu olduğu gibi kullanıyorum");
    }
  }
  LogQuery(target.query);
  return OpenJsonWrapper(std::move(target), true);
}

// Sections appear in table order, whatever their order in the result, with a blank line between
// them. Absent ones leave no title behind.
std::string PlanText(const Document& result) {
  static constexpr std::array<std::pair<const char*, const char*>, 3> kSections = {{
      {"queryPlanner", "## Query Planner\n"},
      {"executionStats", "## Execution Stats\n"},
      {"serverInfo", "## Server Info\n"},
  }};
  std::string plan;
  for (const auto& [key, title] : kSections) {
    if (!result.Has(key)) continue;
    if (!plan.empty()) plan += "\n\n";
    plan += title;
    plan += IndentedField(result.get(), key);
  }
  // Reached when the result holds none of the three sections.
  if (plan.empty()) return IndentedWhole(result.get());
  return plan;
}

Expected<std::string> ExplainMongoQuery(Client& client, const std::string& database,
                                        const std::string& query) {
  auto parsed = Document::FromJson(query);
  // The query must be a command document such as {"find": "orders"}, because it becomes the value
  // of the explain field as it stands.
  if (!parsed) return Fail(parsed.error().Wrap("sorgu JSON formatına çevrilemedi"));
  Document command;
  // The -1 lengths tell libbson to measure the NUL-terminated strings itself. The query is copied
  // into the command, so `parsed` is not needed by the run.
  bson_append_document(command.get(), "explain", -1, parsed->get());
  bson_append_utf8(command.get(), "verbosity", -1, "allPlansExecution", -1);
  auto result = client.RunCommand(database, command);
  // Not after a stop: the retry would wait on the same stalled server.
  if (!result && !result.error().Is(Error::Kind::kCanceled))
    result = client.RunCommand("admin", command);
  // After a retry this is the error of the "admin" attempt; the first one has been overwritten.
  if (!result) return Fail(result.error().Wrap("MongoDB sorgu planı alınamadı"));
  return PlanText(*result);
}

wire::ExplainQueryResponse ExplainMongoQuery(const config::MongoConfig& mongo,
                                             const Timings& timings,
                                             const wire::ExplainQueryRequest& request,
                                             const InterruptGroup& group) {
  log::Logf("MongoDB sorgu planı isteği alındı. AgentID: {}, Veritabanı: {}", request.agent_id(),
            request.database());
  wire::ExplainQueryResponse response;
  // Fills the shared response and returns a copy, so each early exit is a single return statement.
  auto fail = [&response](std::string message) {
    response.set_status("error");
    response.set_error_message(std::move(message));
    return response;
  };
  if (request.database().empty()) return fail("Veritabanı adı gereklidir");
  if (request.query().empty()) return fail("Sorgu metni gereklidir");

  std::string database = request.database();
  std::string query = request.query();
  // 17 is the length of "MONGODB_EXPLAIN||". The listener has usually taken the prefix off
  // already; this handles requests that still carry it.
  if (query.starts_with("MONGODB_EXPLAIN||")) {
    query = query.substr(17);
  } else if (query.starts_with("MONGO_EXPLAIN|")) {
    const auto parts = SplitAll(query, "|");
    if (parts.size() >= 3) {
      // An empty or "null" database piece leaves the request's own database in force.
      if (!parts[1].empty() && parts[1] != "null") database = parts[1];
      query = JoinFrom(parts, 2, "|");
    } else if (parts.size() == 2) {
      query = parts[1];
    }
  }
  // Here the wrapper gives only the query; the database stays the request's.
  query = OpenJsonWrapper({database, query}, false).query;

  // Text that is not Extended JSON is refused before any connection is made.
  auto explained = [&]() -> Expected<std::string> {
    // The driver takes the database name as a C string, so a NUL would cut
    // it short and the explain would run against another database.
    if (database.find('\0') != std::string::npos)
      return Fail(Error::Invalid("the database name holds a NUL character"));
    if (query.find('\0') != std::string::npos)
      return Fail(Error::Invalid("the query text holds a NUL character"));
    // Only a check: the parsed document is dropped, and the function that runs the explain parses
    // the text again.
    if (auto parsed = Document::FromJson(query); !parsed)
      return Fail(parsed.error().Wrap("sorgu JSON formatına çevrilemedi"));
    // The client belongs to this one request and goes away when the lambda returns, on success and
    // on failure.
    auto client = GetClient(mongo, timings, group);
    if (!client) return Fail(client.error().Wrap("MongoDB bağlantısı açılamadı"));
    return ExplainMongoQuery(*client, database, query);
  }();
  if (!explained) {
    log::Logf("HATA: {}", explained.error().message());
    return fail("MongoDB sorgu planı alınamadı: " + explained.error().message());
  }
  response.set_status("success");
  response.set_plan(*explained);
  return response;
}

// "plan" is present in both cases and empty after a failure, while "message" is added only when
// there is an error text.
ValueMap ExplainAnswer(const wire::ExplainQueryResponse& response) {
  // A failed explain is answered as an error, not as a success without plan.
  ValueMap answer{{"status", response.status() == "success" ? "success" : "error"},
                  {"plan", response.plan()}};
  if (!response.error_message().empty()) answer["message"] = response.error_message();
  return answer;
}

}  // namespace nodewarden::engine::mongo
