// The ODBC engine against two real drivers: what the row classes' tests do not reach.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cctype>
#include <functional>

#include "reportdb/conninfo.h"
#include "reportdb/idaexception.h"
#include "base/fatalerror.h"
#include "base/logs.h"
#include "reportdb/odbcengine.h"
#include "reportdb/tqdbpart.h"
#include "reportdb/tqdbreport.h"
#include "reportdb/tqdbreportdef.h"
#include "reportdb/tqdbsection.h"
#include "reportdb/tqdbuser.h"
#include "support/enginetest.h"
#include "support/logcapture.h"
#include "support/testdb.h"

namespace {

class OdbcDriverTest : public EngineTest {};

// A statement cut off at its row limit is not run again as it is: the SQLite driver's next run of
// it reads the previous run's bound values, freed by then (the sanitizer build shows it), and
// finds no row, whatever the limit of the next run.
TEST_P(OdbcDriverTest, ARowLimitedStatementFindsItsRowAtEveryRun) {
  for (const char* id : {"S1", "S2", "S3"}) {
    TqDBSection section;
    section.setReport_id("R").setSection_id(id).setState("Changed");
    section.add();
  }
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(tqdbSelect(TqDBSection::tableInfo(), "state = ?", {"Changed"}, 1).size(), 1u);
    EXPECT_EQ(tqdbSelect(TqDBSection::tableInfo(), "state = ?", {"Changed"}, 2).size(), 2u);
  }
  EXPECT_EQ(tqdbSelect(TqDBSection::tableInfo(), "state = ?", {"Changed"}, 0).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcDriverTest,
                         ::testing::Values(TestDb::Engine::odbcPostgresql, TestDb::Engine::odbcSqlite), engineName);

// Which connection strings carry a driver's own connect time-out, so the engine sets none.
TEST(OdbcLoginTimeout, RecognisesTheDriversOwnTimeOutKeywords) {
  const struct {
    const char* text;
    bool sets;
  } cases[] = {
      {"DSN=ZAVUDA;UID=report;PWD=x", false},
      {"DSN=ZAVUDA;ConnectTimeout=10", true},                    // DB2 CLI
      {"DSN=ZAVUDA; Login Timeout = 10", true},
      {"DRIVER={MariaDB};CONN_TIMEOUT=10", true},
      {"DRIVER={x};Server=h;pqopt={sslmode=require connect_timeout=3}", true},
      {"DRIVER={x};pqopt={sslmode=require}", false},
      {"DRIVER={SQLite3};Database=/tmp/z.db;Timeout=5000", false},  // SQLite's busy wait
      {"DSN=ZAVUDA;PWD={a;ConnectTimeout=1}", false},               // inside a braced value
  };
  for (const auto& c : cases) EXPECT_EQ(odbcSetsLoginTimeout(c.text), c.sets) << c.text;
}

std::string upper(std::string theText) {
  for (char& c : theText) c = char(std::toupper(static_cast<unsigned char>(c)));
  return theText;
}

long codeOf(const std::function<void()>& theStatement) {
  try {
    theStatement();
  } catch (const IDAException& e) {
    return e.errorCode();
  }
  return 0;
}

// Runs theSql on database theName of the test cluster through libpq, beside the engine under test.
void adminRun(const std::string& theName, const std::string& theSql) {
  PGconn* conn = PQconnectdb((std::string(std::getenv("ORVANE_TEST_PG")) + " dbname=" + theName).c_str());
  PGresult* result = PQexec(conn, theSql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  const std::string message = PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
  ASSERT_TRUE(ok) << theSql << ": " << message;
}

// DB2 and Oracle keep the names of a schema created without quotes in upper case (REPORT,
// REPORT_ID). Statements that quote the lower-case names the agent knows ("report") find no such
// table there. PostgreSQL plays that server here with a schema whose quoted names are in upper case.
TEST(OdbcUpperCaseSchema, TablesKeptInUpperCaseAreFoundAndUsed) {
  TestDb db(TestDb::Engine::postgresql, false);
  std::string script;
  for (const TqDBTable* table : {&TqDBReport::tableInfo(), &TqDBSection::tableInfo(), &TqDBPart::tableInfo(),
                                 &TqDBReportDef::tableInfo(), &TqDBUser::tableInfo()}) {
    std::string columns, key;
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      const TqDBColumn& column = table->columns[i];
      const char* type = column.type == TqDBColumnType::number     ? "INTEGER"
                         : column.type == TqDBColumnType::datetime ? "TIMESTAMP"
                                                                   : "TEXT";
      columns += "\"" + upper(column.name) + "\" " + type + ", ";
      if (i < table->keyCount) key += (key.empty() ? "\"" : ", \"") + upper(column.name) + "\"";
    }
    script += "DROP TABLE " + table->name + " CASCADE; CREATE TABLE \"" + upper(table->name) + "\" (" + columns +
              "PRIMARY KEY (" + key + "));";
  }
  adminRun(db.serverName(), script);

  TqDBReportDatastore ds(TestDb::odbcSetting(std::getenv("ORVANE_TEST_PG"), db.serverName()), "");
  ASSERT_NO_THROW(ds.connect());
  TqDBReportDatastore::setDefaultDatastore(&ds);
  TqDBReport report;
  report.setReport_id("R1").setProcedure("biopsy");
  report.add();
  EXPECT_EQ(codeOf([&] { report.add(); }), IDAException::duplicateKey);
  report.setProcedure("excision");
  report.update();
  TqDBReport read;
  read.setReport_id("R1");
  read.retrieve();
  EXPECT_EQ(read.procedure(), "excision");
  EXPECT_TRUE(read.delIfPresent());
  TqDBReportDatastore::setDefaultDatastore(nullptr);
}

TEST(OdbcStoredNames, QuotedNamesAreSentAsTheCatalogSpellsThem) {
  const std::unordered_map<std::string, std::string> names{{"report", "REPORT"}, {"report_id", "REPORT_ID"}};
  const struct {
    const char* sql;
    const char* sent;
  } cases[] = {
      {R"(SELECT "report_id" FROM "report" WHERE state = ?)", R"(SELECT "REPORT_ID" FROM "REPORT" WHERE state = ?)"},
      {R"(SELECT "Report"."other" FROM "report")", R"(SELECT "REPORT"."other" FROM "REPORT")"},
      {R"(UPDATE "report" SET text = '"report"' WHERE "report_id" = 'it''s')",
       R"(UPDATE "REPORT" SET text = '"report"' WHERE "REPORT_ID" = 'it''s')"},
      {R"(SELECT "report)", R"(SELECT "report)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ODBCEngine::withStoredNames(c.sql, names), c.sent) << c.sql;
}

// After the schema has once passed, a reconnect that finds a table gone (the reporting system's
// maintenance) fails the statement as a server outage does, says so once, and ends nothing; the
// next use after the table is back works.
TEST(OdbcSchemaAtReconnect, AnIncompleteSchemaFailsTheStatementAndIsTriedAgain) {
  TestDb db(TestDb::Engine::odbcPostgresql);
  LogCapture errors(osError);
  TqDBReportDatastore& ds = db.datastore();
  adminRun(db.serverName(), "ALTER TABLE part RENAME TO part_away");
  ds.disconnect();
  TqDBPart part;
  part.setReport_id("R").setPart_id("P1");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      part.add();
      FAIL() << "stored a part without its table";
    } catch (const FatalError&) {
      FAIL() << "a reconnect ended the program";
    } catch (const IDAException& e) {
      EXPECT_EQ(e.errorCode(), IDAException::notConnected);
    }
  }
  const std::string line = "reportdb: the report database lacks what the agent uses: part; trying again at the next use.";
  const std::string log = errors.text();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "told more than once: " << log;

  adminRun(db.serverName(), "ALTER TABLE part_away RENAME TO part");
  EXPECT_NO_THROW(part.add());
}

}  // namespace
