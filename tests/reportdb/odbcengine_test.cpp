// The ODBC engine against two real drivers: what the row classes' tests do not reach.
#include <gtest/gtest.h>

#include "reportdb/odbcengine.h"
#include "reportdb/tqdbsection.h"
#include "support/testdb.h"

namespace {

class OdbcDriverTest : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  void SetUp() override { db = std::make_unique<TestDb>(GetParam()); }
  void TearDown() override { db.reset(); }
  std::unique_ptr<TestDb> db;
};

std::string driverName(const ::testing::TestParamInfo<TestDb::Engine>& info) { return TestDb::name(info.param); }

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
                         ::testing::Values(TestDb::Engine::odbcPostgresql, TestDb::Engine::odbcSqlite), driverName);

}  // namespace
