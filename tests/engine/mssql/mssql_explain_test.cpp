/*
 * Checks how a query becomes an execution plan. The text builders for the batches and for the
 * fallback plan are compared directly; after that, processExplainMSSQLQuery runs against a
 * scripted server whose replies are chosen by a fragment of the batch text. The plan is taken from
 * the SET STATISTICS XML reply if it holds one, otherwise from a plan-cache run, and otherwise a
 * generated placeholder is returned as a success. A failed connection or USE is reported as an
 * error instead.
 */
#include <gtest/gtest.h>

#include "engine/mssql/explain.hpp"
#include "engine/mssql/scripted_sql.hpp"
#include "engine/postgres/log_capture.hpp"

namespace nodewarden::engine::mssql {
namespace {

using testing::ScriptedSql;
using testing::Table;

// Plays the server's own plan. Its Version of 1.564 differs from the 1.5 that BasicPlanXML writes,
// so a result equal to this text cannot be the generated one.
const std::string kPlan =
    R"(<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" )"
    R"(Version="1.564" Build="16.0.1000.6"><BatchSequence><Batch><Statements>)"
    R"(<StmtSimple StatementText="SELECT * FROM Orders"/></Statements></Batch>)"
    R"(</BatchSequence></ShowPlanXML>)";

// The keyword is matched in either case, a schema prefix stays in the name, and runs of blanks
// around the name are skipped. With no word after FROM, or no FROM at all, the result is the fixed
// word "Bilinmiyor".
TEST(PlaceholderTableName, TakesTheWordAfterFrom) {
  struct Case {
    std::string query, table;
  };
  for (const Case& c : {
           Case{"SELECT * FROM Orders WHERE Id > 5", "Orders"},
           Case{"select id from dbo.Orders o join Lines l on l.o = o.id", "dbo.Orders"},
           Case{"SELECT * FROM Orders", "Orders"},
           Case{"SELECT * FROM   Orders  ", "Orders"},
           Case{"SELECT 1 FROM", "Bilinmiyor"},
           Case{"FROM Orders", "Bilinmiyor"},  // at the first character
           Case{"SELECT 1", "Bilinmiyor"},
           Case{"DELETE FROM x WHERE a=1", "x"},
       }) {
    EXPECT_EQ(PlaceholderTableName(c.query), c.table) << c.query;
  }
}

// Query, database and table all land in XML attributes, so markup characters in them must be
// escaped: the database sales<1> appears as [sales&lt;1&gt;], with the brackets added around the
// name.
TEST(BasicPlanXML, HasTheFixedLayoutWithEscapedValues) {
  const std::string xml =
      BasicPlanXML(R"(SELECT * FROM Orders WHERE Id > 5 AND n = "a&b")", "sales<1>", "Orders");
  // Compared as one string, so a change of indentation, attribute order or a default number in the
  // builder fails here too.
  const std::string expected =
      R"(<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" Version="1.5">
  <BatchSequence>
    <Batch>
      <Statements>
        <StmtSimple StatementText="SELECT * FROM Orders WHERE Id &gt; 5 AND n = &quot;a&amp;b&quot;" StatementId="1" StatementCompId="1" StatementType="SELECT" StatementSubTreeCost="0.01" StatementEstRows="1" StatementOptmLevel="TRIVIAL">
          <StatementSetOptions QUOTED_IDENTIFIER="true" ARITHABORT="true" CONCAT_NULL_YIELDS_NULL="true" ANSI_NULLS="true" ANSI_PADDING="true" ANSI_WARNINGS="true" NUMERIC_ROUNDABORT="false"/>
          <QueryPlan>
            <MissingIndexes>
              <MissingIndexGroup Impact="99">
                <MissingIndex Database="[sales&lt;1&gt;]" Schema="[dbo]" Table="[Orders]">
                  <ColumnGroup Usage="INEQUALITY">
                    <Column Name="Id" ColumnId="1"/>
                  </ColumnGroup>
                </MissingIndex>
              </MissingIndexGroup>
            </MissingIndexes>
            <RelOp NodeId="0" PhysicalOp="Table Scan" LogicalOp="Table Scan" EstimateRows="1" EstimateIO="0.01" EstimateCPU="0.0001" AvgRowSize="182" EstimatedTotalSubtreeCost="0.01" TableCardinality="100" Parallel="0" EstimateRebinds="0" EstimateRewinds="0">
              <OutputList>
                <ColumnReference Database="[sales&lt;1&gt;]" Schema="[dbo]" Table="[Orders]" Column="Id"/>
              </OutputList>
              <TableScan Ordered="0" ForcedIndex="0" NoExpandHint="0" Storage="RowStore">
                <DefinedValues>
                  <DefinedValue>
                    <ColumnReference Database="[sales&lt;1&gt;]" Schema="[dbo]" Table="[Orders]" Column="Id"/>
                  </DefinedValue>
                </DefinedValues>
                <Object Database="[sales&lt;1&gt;]" Schema="[dbo]" Table="[Orders]"/>
              </TableScan>
            </RelOp>
          </QueryPlan>
        </StmtSimple>
      </Statements>
    </Batch>
  </BatchSequence>
</ShowPlanXML>)";
  EXPECT_EQ(xml, expected);
}

TEST(ExplainBatches, KeepTheQueryIntactAndTheSecondRunRolledBack) {
  // The query stands on lines of its own. A query ending in a "--" comment therefore cannot
  // swallow the SET STATISTICS XML OFF that follows it.
  EXPECT_EQ(StatisticsXmlBatch("SELECT 1"),
            "\nSET STATISTICS XML ON;\nSELECT 1\nSET STATISTICS XML OFF;");
  // A "]" inside the name is doubled, which keeps the whole text a single bracketed identifier
  // instead of ending it after "sales".
  EXPECT_EQ(UseDatabaseSQL("sales]; DROP TABLE x; --"), "USE [sales]]; DROP TABLE x; --]");

  // The query becomes an N'...' literal, so each quote in it is doubled: 'O''Brien' turns into
  // ''O''''Brien''. The server halves them again and runs the query as it was given.
  const std::string batch = PlanCacheBatch("UPDATE t SET name = 'O''Brien' WHERE a = 'x'");
  EXPECT_NE(batch.find("DECLARE @query NVARCHAR(MAX) = N'UPDATE t SET name = ''O''''Brien'' WHERE "
                       "a = ''x''';"),
            std::string::npos)
      << batch;
  // The second run sits between the start of the transaction and its
  // rollback; the plan lookup follows.
  const size_t begin = batch.find("BEGIN TRANSACTION;");
  const size_t exec = batch.find("EXEC sp_executesql @query;");
  // The handle has to be stored after the run, when the plan exists. A T-SQL variable keeps its
  // value across the rollback, so the lookup can still use it.
  const size_t handle = batch.find("@plan_handle = plan_handle");
  const size_t rollback = batch.find("ROLLBACK TRANSACTION;");
  const size_t plan = batch.find("SELECT query_plan FROM sys.dm_exec_query_plan(@plan_handle);");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_LT(begin, exec);
  EXPECT_LT(exec, handle);
  EXPECT_LT(handle, rollback);
  EXPECT_LT(rollback, plan);
  // npos is the largest size_t, so a missing marker in the middle fails the comparison after it. A
  // missing plan lookup would pass "rollback < plan", hence this check of its own.
  EXPECT_NE(plan, std::string::npos);
}

// Gives each test its own scripted server and log capture, so scripted replies and recorded
// batches do not carry over between tests.
class ExplainTest : public ::testing::Test {
 protected:
  // The default database makes the call send a USE batch first; passing "" leaves that batch out.
  ValueMap Explain(const std::string& query, const std::string& database = "sales") {
    return processExplainMSSQLQuery(sql_.connector(), Login{}, query, database);
  }
  // A placeholder is told from a real plan by "estimated" and the message, not by the status,
  // which is success for both. The duration varies from run to run, so only its type is checked.
  static void ExpectPlaceholder(const ValueMap& m, const std::string& table) {
    EXPECT_EQ(m.at("status"), Value("success"));
    EXPECT_EQ(m.at("estimated"), Value(true));
    EXPECT_EQ(m.at("message"),
              Value("Gerçek execution plan alınamadı, tahmini temel bir plan oluşturuldu"));
    EXPECT_NE(m.at("plan").as<std::string>().find("Table=\"[" + table + "]\""), std::string::npos);
    EXPECT_TRUE(m.at("duration_ms").is<int64_t>());
  }

  postgres::LogCapture logs_;
  ScriptedSql sql_;
};

TEST_F(ExplainTest, ThePlanComesFromTheSecondResultSet) {
  sql_.OnRows("USE [sales]", Table({}));
  // The columnless table for SET does not count as a result set: the query's rows are the first
  // and the plan is the second.
  sql_.On("SET STATISTICS XML ON",
          BatchResult{Table({}),  // the SET statement
                      Table({"Id", "Total"}, {{int64_t{6}, 10.5}, {int64_t{7}, Value()}}),
                      Table({"Microsoft SQL Server 2005 XML Showplan"}, {{kPlan}})});
  const ValueMap m = Explain("SELECT * FROM Orders WHERE Id > 5");
  EXPECT_EQ(m.at("status"), Value("success"));
  EXPECT_EQ(m.at("plan"), Value(kPlan));
  // The key is absent for a real plan, not set to false.
  EXPECT_FALSE(m.contains("estimated"));
  // The exact list also proves that no plan-cache run was sent once the first batch had delivered
  // a plan.
  EXPECT_EQ(sql_.Batches(),
            (std::vector<std::string>{"USE [sales]",
                                      StatisticsXmlBatch("SELECT * FROM Orders WHERE Id > 5")}));
  EXPECT_EQ(sql_.OpenConnections(), 0);
  EXPECT_FALSE(logs_.Starting("MSSQL explain sorgusu işleme tamamlandı: ").empty());
}

TEST_F(ExplainTest, AStatementWithoutRowsSendsItsPlanFirst) {
  // The plan arrives as bytes here and in the first set, since an UPDATE returns no rows before
  // it; it must still come out as the same text.
  sql_.On("SET STATISTICS XML ON",
          BatchResult{Table({"Microsoft SQL Server 2005 XML Showplan"}, {{Bytes{kPlan}}})});
  const ValueMap m = Explain("UPDATE Orders SET Total = 0 WHERE Id = 1", "");
  EXPECT_EQ(m.at("plan"), Value(kPlan));
  EXPECT_EQ(sql_.Batches().size(), 1u);  // no USE, no plan-cache run
}

TEST_F(ExplainTest, ThePlanCacheRunIsRolledBackAndReadFromItsLastResultSet) {
  // Only the query's own rows come back, with no plan set after them, which is what sends the code
  // on to the plan cache.
  sql_.On("SET STATISTICS XML ON", BatchResult{Table({"n"}, {{int64_t{1}}})});
  sql_.OnRows("USE [sales]", Table({}));
  // The statement's own rows come first, then the cached plan.
  sql_.On("sp_executesql",
          BatchResult{Table({"n"}, {{int64_t{1}}}), Table({"query_plan"}, {{kPlan}})});
  const ValueMap m = Explain("SELECT n FROM t WHERE s = 'it''s'");
  EXPECT_EQ(m.at("plan"), Value(kPlan));
  const auto batches = sql_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2], PlanCacheBatch("SELECT n FROM t WHERE s = 'it''s'"));
  // The four quotes of 'it''s' become eight, and the ninth closes the literal.
  EXPECT_NE(batches[2].find("N'SELECT n FROM t WHERE s = ''it''''s'''"), std::string::npos);
}

TEST_F(ExplainTest, EveryWayWithoutAPlanEndsInThePlaceholder) {
  struct Case {
    std::string name;
    Expected<BatchResult> statistics;
    // The reply to the plan-cache run; nullopt for cases that are about the first batch alone.
    std::optional<Expected<BatchResult>> cache;
  };
  // Presence is not enough: a second set with no rows, with other XML or with NULL counts as no
  // plan, and so does an empty text from the cache.
  const std::vector<Case> cases = {
      {"rejected statement", Fail(Error::Database("Invalid object name 'Orders'.")), std::nullopt},
      {"empty second set", BatchResult{Table({"Id"}, {{int64_t{1}}}), Table({"plan"})},
       std::nullopt},
      {"second set without a plan", BatchResult{Table({"Id"}), Table({"plan"}, {{"<NotAPlan/>"}})},
       std::nullopt},
      {"second set unreadable", BatchResult{Table({"Id"}), Table({"plan"}, {{Value()}})},
       std::nullopt},
      {"plan cache fails", BatchResult{Table({"Id"})}, Fail(Error::Database("denied"))},
      {"plan cache without a plan", BatchResult{Table({"Id"})},
       BatchResult{Table({"Id"}), Table({"query_plan"}, {{Value("")}})}},
  };
  // All cases share one scripted server, so every round sets its replies again before the call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql_.On("SET STATISTICS XML ON", c.statistics);
    sql_.On("sp_executesql", c.cache.value_or(Fail(Error::Database("not expected"))));
    sql_.OnRows("USE [", Table({}));
    ExpectPlaceholder(Explain("SELECT * FROM Orders WHERE Id > 5"), "Orders");
  }
}

TEST_F(ExplainTest, ConnectionAndDatabaseFailuresAreErrors) {
  sql_.FailConnect(Error::Connection("dial tcp 10.0.0.5:1433: connection refused"));
  EXPECT_EQ(Explain("SELECT 1"),
            ErrorMap("MSSQL bağlantısı kurulamadı: MSSQL bağlantısı kurulamadı: dial tcp "
                     "10.0.0.5:1433: connection refused"));
  // Clears the scripted connect failure so that the next call gets as far as USE.
  sql_.FailConnect(std::nullopt);
  // The name no]db is sent as [no]]db], while the error passes on the server's text unchanged.
  sql_.OnError("USE [no]]db]", "Database 'no]db' does not exist.");
  EXPECT_EQ(Explain("SELECT 1", "no]db"),
            ErrorMap("MSSQL veritabanı değiştirilemedi: Database 'no]db' does not exist."));
  EXPECT_EQ(sql_.OpenConnections(), 0);
}

}  // namespace
}  // namespace nodewarden::engine::mssql
