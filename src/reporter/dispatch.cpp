/*
 * Answers one server query by walking an ordered route table. The table goes through SortRoutes
 * first, since DispatchQuery takes the rows as they lie and stops at the first match that does not
 * fall through. The builders below make the row tests. Handlers send their own answers through the
 * context's sink, and sendQueryResult does the encoding, sending and logging for them.
 */
#include "reporter/dispatch.hpp"

#include <algorithm>

#include "common/logger.hpp"
#include "common/text.hpp"

namespace nodewarden::reporter {

RouteTable SortRoutes(RouteTable routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const CommandRoute& a, const CommandRoute& b) { return a.order < b.order; });
  return routes;
}

std::function<bool(const wire::Query&)> CommandStartsWith(std::string prefix) {
  // The returned test owns its copy of the prefix, so it may outlive the caller's string. An empty
  // prefix matches every command.
  return [prefix = std::move(prefix)](const wire::Query& q) {
    return q.command().starts_with(prefix);
  };
}

std::function<bool(const wire::Query&)> CommandEquals(std::string text) {
  return [text = std::move(text)](const wire::Query& q) { return q.command() == text; };
}

std::function<bool(const wire::Query&)> CommandEqualsIgnoringCase(std::string text) {
  return [text = std::move(text)](const wire::Query& q) {
    return EqualsIgnoringCase(q.command(), text);
  };
}

std::function<bool(const wire::Query&)> QueryIdStartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const wire::Query& q) {
    return q.query_id().starts_with(prefix);
  };
}

std::function<bool(const wire::Query&)> QueryIdEquals(std::string id) {
  return [id = std::move(id)](const wire::Query& q) { return q.query_id() == id; };
}

std::function<bool(const wire::Query&)> AnyQuery() {
  return [](const wire::Query&) { return true; };
}

void DispatchQuery(CommandContext& ctx, const RouteTable& routes) {
  log::Logf("Yeni sorgu geldi: {} (ID: {})", ShortenForLog(ctx.query.command()),
            ctx.query.query_id());
  for (const CommandRoute& route : routes) {
    // A row without a test never matches; calling an empty std::function would throw.
    if (!route.matches || !route.matches(ctx.query)) continue;
    // A matching row without a handler still ends the search unless it falls through, so later
    // rows do not see the query.
    if (route.handler) route.handler(ctx);
    if (!route.falls_through) return;
  }
  // No row: this platform does not answer the command.
}

void RefuseNotBuilt(CommandContext& ctx, std::string_view what, bool log_success) {
  log::Logf("Komut bu derlemede desteklenmiyor: {} (ID: {})", what, ctx.query.query_id());
  sendQueryResult(ctx.sink, ctx.query.query_id(), NotSupportedAnswer(what), log_success);
}

ValueMap JobAnswer(wire::JobStatus status, const std::string& result,
                   const std::string& error_message) {
  ValueMap answer{{"status", status == wire::JOB_STATUS_COMPLETED ? "success" : "error"},
                  {"message", result}};
  if (!error_message.empty()) answer["error"] = error_message;
  return answer;
}

std::vector<std::string> CommandArguments(std::string_view command) {
  std::vector<std::string> args;
  size_t bar = command.find('|');
  while (bar != std::string_view::npos) {
    // For "cmd|a| b" the first pass has bar 3 and next 5 and takes "a"; the second finds no
    // further bar, ends at size 8 and trims " b" to "b". Empty arguments are kept, so positions
    // hold: "cmd||x" gives "" and "x", and "cmd|" gives one empty argument.
    const size_t next = command.find('|', bar + 1);
    const size_t end = next == std::string_view::npos ? command.size() : next;
    args.emplace_back(Trim(command.substr(bar + 1, end - bar - 1)));
    bar = next;
  }
  return args;
}

void sendQueryResult(AnswerSink& sink, const std::string& query_id, const ValueMap& result,
                     bool log_success) {
  auto msg = BuildQueryResultMessage(query_id, result);
  // An answer that cannot be encoded is dropped here, so the server receives nothing for this
  // query id.
  if (!msg) {
    // The error already reads "Struct'a dönüştürme hatası: ..." or
    // "Any tipine dönüştürülemedi: ...".
    log::Log(msg.error().message());
    return;
  }
  if (auto st = sink.Send(*msg); !st) {
    log::Logf("Sorgu cevabı gönderilemedi: {}", st.error());
    return;
  }
  if (log_success) log::Log("Sorgu cevabı başarıyla gönderildi");
}

ValueMap NotSupportedAnswer(std::string_view what) {
  return ErrorMap("not supported in this build: " + std::string(what));
}

std::string ShortenForLog(std::string_view text) {
  // A text of 100 bytes stays whole; one of 101 comes out as 103, the dots being added after the
  // cut.
  if (text.size() <= 100) return std::string(text);
  return std::string(text.substr(0, 100)) + "...";
}

std::string AgentIdentifier(platform::Env& env) {
  auto host = env.HostName();
  return "agent_" + (host ? *host : std::string());
}

}  // namespace nodewarden::reporter
