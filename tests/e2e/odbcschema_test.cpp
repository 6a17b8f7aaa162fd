// The schema check of an ODBC site, in the built agent: the agent creates nothing on such a
// database, so a table or column it uses and the database lacks must stop the start with one
// agent.err line naming it and exit status 8, before any link is opened.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <tuple>

#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/pgcluster.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::LoopbackClient;

struct SchemaCase {
  const char* name;
  const char* change;   // what the site's database lacks compared with the shipped schema
  const char* missing;  // as the agent names it
};

const SchemaCase kCases[] = {
    {"MissingTable", "DROP TABLE section", "section"},
    {"MissingColumn", "ALTER TABLE part DROP COLUMN description", "part.description"},
};

class OdbcSchemaCheck : public ::testing::TestWithParam<std::tuple<TestDb::Engine, SchemaCase>> {};

TEST_P(OdbcSchemaCheck, WhatIsMissingIsNamedInOneLineAndTheStartEndsWithStatus8) {
  const auto& [engine, c] = GetParam();
  TestDb db(engine, false);
  db.datastore().dbEngine().execScript(c.change);
  AgentProcess agent;
  agent.writeDefaultIni("database = " + db.setting() + "\n");
  agent.start();
  const int status = agent.waitExit(20s);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << agent.err();
  EXPECT_EQ(WEXITSTATUS(status), 8);
  const std::string err = agent.err();
  const std::string line = std::string("reportdb: the report database lacks what the agent uses: ") + c.missing + "\n";
  const auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), at + line.size() - 1) << "one line, and no other before it:\n" << err;
  EXPECT_EQ(err.size(), at + line.size()) << "no other line after it:\n" << err;
  EXPECT_EQ(agent.log().find("isserver: accepting IS clients on port"), std::string::npos) << agent.log();
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcSchemaCheck,
                         ::testing::Combine(::testing::Values(TestDb::Engine::odbcSqlite,
                                                              TestDb::Engine::odbcPostgresql),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& theInfo) {
                           return std::string(TestDb::name(std::get<0>(theInfo.param))) + "_" +
                                  std::get<1>(theInfo.param).name;
                         });

// The server is down when the agent starts, so the check waits for the first use of the
// database; the server comes back without a table: the same line, the same end, and the order
// that found it is not accepted.
TEST(OdbcSchemaCheckLate, ServerBackWithoutATableEndsTheAgentAtFirstUse) {
  PgCluster pg;
  ASSERT_TRUE(pg.start()) << pg.serverLog();
  {
    TqDBReportDatastore admin(pg.conninfo(), "");
    admin.connect();
    admin.dbEngine().execScript("DROP TABLE section");
  }
  ASSERT_TRUE(pg.stop("fast"));
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing("database = " + TestDb::odbcSetting(pg.conninfo(), "postgres") + "\n")) << agent.err();
  ASSERT_TRUE(pg.start()) << pg.serverLog();
  LoopbackClient is;
  ASSERT_TRUE(is.connect(agent.lisListenPort));
  ASSERT_TRUE(is.sendFramed("MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|L1|P|2.1\rPID|1||X||DOE^JANE||19500101|F\r"
                            "ORC|NW\rOBR|1||S1^SURG||||199703151200\r"));
  EXPECT_EQ(is.readFramed(10s).find("MSA|AA|"), std::string::npos) << "not accepted";
  const int status = agent.waitExit(20s);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << agent.err();
  EXPECT_EQ(WEXITSTATUS(status), 8);
  EXPECT_NE(agent.err().find("reportdb: the report database lacks what the agent uses: section\n"), std::string::npos)
      << agent.err();
}

}  // namespace
