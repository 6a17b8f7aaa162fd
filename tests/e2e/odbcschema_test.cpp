// The schema check of an ODBC site, in the built agent: the agent creates nothing on such a
// database, so a table or column it uses and the database lacks must stop the start with one
// agent.err line naming it and exit status 8, before any link is opened.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <tuple>

#include "support/agentprocess.h"
#include "support/testdb.h"

namespace {

using testsupport::AgentProcess;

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
  const int status = agent.waitExit(std::chrono::seconds(20));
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

}  // namespace
