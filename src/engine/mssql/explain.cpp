/*
 * Gets an execution plan by running the statement on a live session, stepping down to weaker
 * sources when that gives none. One connection serves the whole request: the database switch, the
 * batch with SET STATISTICS XML and, if needed, the plan-cache batch run on it in that order. The
 * plan is expected in the second result set that has columns; with fewer sets, a plan among the
 * first set's values is taken before the cache is asked. Failures after the switch end in a
 * generated plan marked "estimated". The text builders keep no state and do their own quoting.
 */
#include "engine/mssql/explain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/logger.hpp"
#include "common/text.hpp"

namespace nodewarden::engine::mssql {
namespace {

// Searched for anywhere in a value, so text in front of the element does not disqualify a plan;
// nothing after the marker is checked.
constexpr std::string_view kPlanMarker = "<ShowPlanXML";

// Each input character is mapped once, so the ampersand of an added entity is not escaped again.
// Single quotes pass unchanged, which fits because the attributes built here are delimited by
// double quotes.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Doubling is how T-SQL writes a closing delimiter inside a literal or bracketed name: with ']'
// the name a]b becomes a]]b. Other characters are copied as they are.
std::string DoubleChar(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    if (ch == c) out += c;
  }
  return out;
}

// The position is found in a lowered copy, and the caller uses it to cut the original text.
size_t FindIgnoringCase(std::string_view text, std::string_view word) {
  return LowerAscii(text).find(LowerAscii(word));
}

// Result sets that carry columns; statements such as SET send none.
std::vector<const ResultSet*> RowSets(const BatchResult& batch) {
  // The pointers refer into `batch`, so it must outlive the returned vector.
  std::vector<const ResultSet*> out;
  for (const ResultSet& rs : batch) {
    // A set with columns but no rows is kept: a SELECT that finds nothing still counts as the
    // first set, and its plan stays the second.
    if (!rs.columns.empty()) out.push_back(&rs);
  }
  return out;
}

// A column value as the row log shows it.
std::string LogText(const Value& v) {
  if (v.is_null()) return "NULL";
  const std::string* data = nullptr;
  if (auto* b = v.get_if<Bytes>()) data = &b->data;
  if (data) {
    // Binary data of up to 100 bytes is logged as it is; from 101 bytes on, only the size is
    // logged.
    return data->size() > 100 ? fmt::format("BINARY_DATA({} bytes)", data->size()) : *data;
  }
  auto text = ReadText(v);
  // A value that cannot be read as text is logged by its type name, so the row keeps one entry per
  // column.
  return text ? *text : TypeName(v);
}

// A plan carried as a value of the statement's own result set (a statement
// without rows of its own sends its plan first).
std::optional<std::string> PlanInValue(const Value& v) {
  const std::string* data = nullptr;
  if (auto* b = v.get_if<Bytes>()) data = &b->data;
  if (auto* s = v.get_if<std::string>()) data = s;
  // Both conditions must hold: a value of 100 bytes or less counts as ordinary data even when it
  // contains the marker.
  if (data && data->size() > 100 && data->find(kPlanMarker) != std::string::npos) return *data;
  return std::nullopt;
}

// Reads the statement's own result set; returns a plan found in its values.
std::optional<std::string> ReadStatementRows(const ResultSet& rs) {
  std::optional<std::string> plan;
  log::Logf("[DEBUG] İlk result set sütunları: {}", fmt::join(rs.columns, ", "));
  for (size_t i = 0; i < rs.rows.size(); ++i) {
    std::vector<std::string> shown;
    for (const Value& v : rs.rows[i]) {
      // Every value of every row is examined, although only the first five rows are logged; if
      // several hold a plan, the last one wins.
      if (auto p = PlanInValue(v)) plan = std::move(p);
      if (i < 5) shown.push_back(LogText(v));
    }
    if (i < 5) log::Logf("[DEBUG] Satır {}: {}", i + 1, fmt::join(shown, ", "));
  }
  log::Logf("[DEBUG] İlk result sette {} satır okundu", rs.rows.size());
  // A read error is only logged, so a plan found in the rows before it is still returned.
  if (rs.error) log::Logf("[ERROR] Satırlar okunurken hata: {}", *rs.error);
  return plan;
}

// The plan-cache fallback; nullopt when it gives no plan.
std::optional<std::string> PlanFromCache(SqlSession& db, std::string_view query) {
  // Runs on the caller's session, so the database chosen earlier with USE still applies.
  auto batch = db.Run(PlanCacheBatch(query));
  if (!batch) {
    log::Logf("[ERROR] Plan cache sorgusu çalıştırılamadı: {}", batch.error());
    return std::nullopt;
  }
  // The statement's own rows come first; the plan is the last result set.
  auto sets = RowSets(*batch);
  // The order of the tests matters: back() may only be called once the list is known not to be
  // empty.
  if (sets.empty() || sets.back()->rows.empty()) {
    log::Log("[WARN] Plan cache sorgusu satır döndürmedi");
    return std::nullopt;
  }
  const ValueList& row = sets.back()->rows.front();
  // A row without columns is turned into an error, so front() is not called on an empty list and
  // both cases share the check below.
  auto text = row.empty() ? Expected<std::string>(Fail(Error::Invalid("no column")))
                          : ReadText(row.front());
  if (!text) {
    log::Logf("[ERROR] Plan cache sonucu okunamadı: {}", text.error());
    return std::nullopt;
  }
  if (text->find(kPlanMarker) == std::string::npos) {
    log::Log("[WARN] Plan cache sonucu XML plan içermiyor");
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

// The query stands on lines of its own, so a trailing "--" comment in it cannot swallow the
// closing SET. Switching the option off matters to the fallback on the same session: left on, it
// would add a plan set after the final SELECT, and PlanFromCache reads the last set.
std::string StatisticsXmlBatch(std::string_view query) {
  return fmt::format("\nSET STATISTICS XML ON;\n{}\nSET STATISTICS XML OFF;", query);
}

// The query travels as a literal, so 'x' inside it is written ''x'' and sp_executesql receives the
// original text. XACT_ABORT makes a run-time error roll the transaction back. The @@TRANCOUNT test
// avoids a failing ROLLBACK when the statement has already ended the transaction, and @plan_handle
// keeps its value because variables are not transactional.
std::string PlanCacheBatch(std::string_view query) {
  // The rollback keeps this second run of the statement from changing data;
  // the plan handle is read before it, the plan itself after.
  return fmt::format(
      "\nSET XACT_ABORT ON;"
      "\nBEGIN TRANSACTION;"
      "\nDECLARE @plan_handle VARBINARY(64);"
      "\nDECLARE @query NVARCHAR(MAX) = N'{}';"
      "\nEXEC sp_executesql @query;"
      "\nSELECT TOP 1 @plan_handle = plan_handle"
      "\nFROM sys.dm_exec_query_stats"
      "\nORDER BY last_execution_time DESC;"
      "\nIF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;"
      "\nSELECT query_plan FROM sys.dm_exec_query_plan(@plan_handle);",
      DoubleChar(query, '\''));
}

// For example, a]b gives USE [a]]b], which the server reads as the name a]b.
std::string UseDatabaseSQL(std::string_view database) {
  return fmt::format("USE [{}]", DoubleChar(database, ']'));
}

// For "SELECT * FROM Users WHERE Id = 1", FROM is at 9 and the rest starts at 14; WHERE is at 6 in
// that rest, which leaves "Users " and, after trimming, "Users".
std::string PlaceholderTableName(std::string_view query) {
  const size_t from = FindIgnoringCase(query, "FROM");
  // A text that starts with FROM, or has nothing after it, names no table.
  if (from == std::string_view::npos || from == 0 || from + 4 >= query.size()) {
    return "Bilinmiyor";
  }
  // Skips the four letters and the one separator behind them.
  std::string_view rest = query.substr(std::min(query.size(), from + 5));
  const size_t where = FindIgnoringCase(rest, "WHERE");
  if (where != std::string_view::npos && where > 0) rest = rest.substr(0, where);
  rest = Trim(rest);
  const size_t space = rest.find(' ');
  if (space != std::string_view::npos && space > 0) rest = rest.substr(0, space);
  return std::string(rest);
}

// Only the statement, database and table come from the caller. The costs, row counts, the Id
// column and the missing index with its impact of 99 are constants, not measurements.
std::string BasicPlanXML(std::string_view query, std::string_view database,
                         std::string_view table) {
  const std::string q = EscapeAttribute(query);
  const std::string db = EscapeAttribute(database);
  const std::string t = EscapeAttribute(table);
  // Escaped and formatted once, then reused for the missing index, both column references and the
  // scanned object, so all four name the same table.
  const std::string object = fmt::format(R"(Database="[{}]" Schema="[dbo]" Table="[{}]")", db, t);
  const std::vector<std::string> lines = {
      R"(<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" Version="1.5">)",
      "  <BatchSequence>",
      "    <Batch>",
      "      <Statements>",
      fmt::format(R"(        <StmtSimple StatementText="{}" StatementId="1" StatementCompId="1" )"
                  R"(StatementType="SELECT" StatementSubTreeCost="0.01" StatementEstRows="1" )"
                  R"(StatementOptmLevel="TRIVIAL">)",
                  q),
      R"(          <StatementSetOptions QUOTED_IDENTIFIER="true" ARITHABORT="true" )"
      R"(CONCAT_NULL_YIELDS_NULL="true" ANSI_NULLS="true" ANSI_PADDING="true" )"
      R"(ANSI_WARNINGS="true" NUMERIC_ROUNDABORT="false"/>)",
      "          <QueryPlan>",
      "            <MissingIndexes>",
      R"(              <MissingIndexGroup Impact="99">)",
      fmt::format("                <MissingIndex {}>", object),
      R"(                  <ColumnGroup Usage="INEQUALITY">)",
      R"(                    <Column Name="Id" ColumnId="1"/>)",
      "                  </ColumnGroup>",
      "                </MissingIndex>",
      "              </MissingIndexGroup>",
      "            </MissingIndexes>",
      R"(            <RelOp NodeId="0" PhysicalOp="Table Scan" LogicalOp="Table Scan" )"
      R"(EstimateRows="1" EstimateIO="0.01" EstimateCPU="0.0001" AvgRowSize="182" )"
      R"(EstimatedTotalSubtreeCost="0.01" TableCardinality="100" Parallel="0" )"
      R"(EstimateRebinds="0" EstimateRewinds="0">)",
      "              <OutputList>",
      fmt::format(R"(                <ColumnReference {} Column="Id"/>)", object),
      "              </OutputList>",
      R"(              <TableScan Ordered="0" ForcedIndex="0" NoExpandHint="0" Storage="RowStore">)",
      "                <DefinedValues>",
      "                  <DefinedValue>",
      fmt::format(R"(                    <ColumnReference {} Column="Id"/>)", object),
      "                  </DefinedValue>",
      "                </DefinedValues>",
      fmt::format("                <Object {}/>", object),
      "              </TableScan>",
      "            </RelOp>",
      "          </QueryPlan>",
      "        </StmtSimple>",
      "      </Statements>",
      "    </Batch>",
      "  </BatchSequence>",
      "</ShowPlanXML>",
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The answer has status "success" like a real one; "estimated" and "message" are what set it
// apart.
ValueMap createBasicPlanXML(std::string_view query, std::string_view database,
                            std::chrono::steady_clock::time_point start) {
  const int64_t duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  ValueMap out{
      {"status", "success"},
      {"plan", BasicPlanXML(query, database, PlaceholderTableName(query))},
      {"duration_ms", duration},
      {"estimated", true},
      {"message", "Gerçek execution plan alınamadı, tahmini temel bir plan oluşturuldu"},
  };
  log::Log("[DEBUG] Temel execution plan şablonu oluşturuldu (temel özelliklerle)");
  return out;
}

ValueMap processExplainMSSQLQuery(const Connector& connect, const Login& login,
                                  std::string_view query, std::string_view database) {
  log::Logf("[DEBUG] MSSQL Explain sorgusu işleniyor: {}", query);
  log::Logf("[DEBUG] Hedef veritabanı: {}", database);
  // Taken before connecting, so the reported duration includes the login and any fallback
  // attempts.
  const auto start = std::chrono::steady_clock::now();
  auto session = OpenClient(connect, login);
  if (!session) return ErrorMap(fmt::format("MSSQL bağlantısı kurulamadı: {}", session.error()));
  // Borrowed from `session`, which must stay alive for as long as `db` is used.
  SqlSession& db = **session;
  // Must come before the batch, since both the statement and the cache fallback rely on the
  // session's current database.
  if (!database.empty()) {
    if (auto use = db.Run(UseDatabaseSQL(database)); !use) {
      return ErrorMap(fmt::format("MSSQL veritabanı değiştirilemedi: {}", use.error()));
    }
  }
  auto batch = db.Run(StatisticsXmlBatch(query));
  if (!batch) {
    log::Logf("[ERROR] STATISTICS XML sorgusu çalıştırılırken hata: {}", batch.error());
    return createBasicPlanXML(query, database, start);
  }
  const auto sets = RowSets(*batch);
  std::optional<std::string> plan;
  std::optional<std::string> in_rows;
  // Also logs the first rows; the plan it may find is used only when there is no second set.
  if (!sets.empty()) in_rows = ReadStatementRows(*sets[0]);
  if (sets.size() >= 2) {
    const ResultSet& second = *sets[1];
    log::Logf("[DEBUG] İkinci result set sütunları: {}", fmt::join(second.columns, ", "));
    // Once a second set exists, a problem with it leads straight to the placeholder; neither
    // `in_rows` nor the cache is tried.
    if (second.rows.empty()) {
      log::Log("[WARN] İkinci result sette satır yok");
      return createBasicPlanXML(query, database, start);
    }
    const ValueList& row = second.rows.front();
    auto text = row.empty() ? Expected<std::string>(Fail(Error::Invalid("no column")))
                            : ReadText(row.front());
    if (!text) {
      log::Logf("[ERROR] XML plan okunurken hata: {}", text.error());
      return createBasicPlanXML(query, database, start);
    }
    if (text->find(kPlanMarker) == std::string::npos) {
      log::Logf("[ERROR] Geçersiz XML plan formatı: {}...", text->substr(0, 100));
      return createBasicPlanXML(query, database, start);
    }
    plan = std::move(*text);
  } else {
    log::Log("[WARN] XML plan için ikinci result set bulunamadı");
    // A plan already in hand spares the second run of the statement that PlanFromCache makes.
    plan = in_rows ? std::move(in_rows) : PlanFromCache(db, query);
    if (!plan) {
      log::Log("[ERROR] Hiçbir result sette veri yok");
      return createBasicPlanXML(query, database, start);
    }
  }
  const int64_t duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
  log::Logf("MSSQL explain sorgusu işleme tamamlandı: {} ms, XML plan alındı (uzunluk: {})",
            duration, plan->size());
  return ValueMap{{"status", "success"}, {"plan", std::move(*plan)}, {"duration_ms", duration}};
}

}  // namespace nodewarden::engine::mssql
