// The test-only fault injector: it counts every statement, fails exactly the ones armed, and on
// PostgreSQL fails them on the server (an aborted transaction, a lost session) as real faults do.
#include "reportdb/faultinjector.h"

#include <gtest/gtest.h>

#include "reportdb/pgengine.h"
#include "reportdb/tqdbreport.h"
#include "support/enginetest.h"
#include "support/testdb.h"

namespace {

class FaultInjectorTest : public EngineTest {
 protected:
  void TearDown() override {
    FaultInjector::disarm();
    EngineTest::TearDown();
  }
  // Whether retrieving the report row succeeds (it exists throughout).
  bool retrieveWorks() {
    try {
      TqDBReport row;
      row.setReport_id("R");
      row.retrieve();
      return true;
    } catch (const IDAException&) {
      return false;
    }
  }
};

TEST_P(FaultInjectorTest, CountsEveryStatementAndFailsOnlyTheArmedOnes) {
  TqDBReport row;
  row.setReport_id("R");
  row.add();

  const unsigned long before = FaultInjector::statements();
  EXPECT_TRUE(retrieveWorks());
  db->datastore().begin();
  db->datastore().commit();
  EXPECT_EQ(FaultInjector::statements() - before, 3u);  // the select, BEGIN and COMMIT

  FaultInjector::arm(2, FaultInjector::Fault::error);
  EXPECT_TRUE(retrieveWorks());
  EXPECT_FALSE(FaultInjector::fired());
  try {
    row.update();
    FAIL() << "the armed statement ran";
  } catch (const IDAException& e) {
    EXPECT_NE(std::string(e.text()).find(FaultInjector::kErrorText), std::string::npos) << e.text();
  }
  EXPECT_TRUE(FaultInjector::fired());
  EXPECT_TRUE(retrieveWorks());  // one statement only

  FaultInjector::arm(1, FaultInjector::Fault::error, 0);  // every statement until disarmed
  EXPECT_FALSE(retrieveWorks());
  EXPECT_FALSE(retrieveWorks());
  FaultInjector::disarm();
  EXPECT_TRUE(retrieveWorks());

  FaultInjector::arm(2, FaultInjector::Fault::error, 2);
  EXPECT_TRUE(retrieveWorks());
  EXPECT_FALSE(retrieveWorks());
  EXPECT_FALSE(retrieveWorks());
  EXPECT_TRUE(retrieveWorks());
}

TEST_P(FaultInjectorTest, InjectedErrorInsideATransactionLeavesItToBeRolledBack) {
  TqDBReportDatastore& ds = db->datastore();
  ds.begin();
  TqDBReport row;
  row.setReport_id("A");
  row.add();
  FaultInjector::arm(1, FaultInjector::Fault::error);
  row.setReport_id("B");
  EXPECT_THROW(row.add(), IDAException);
  ds.rollback();
  row.setReport_id("A");
  EXPECT_THROW(row.retrieve(), IDADataObjectNotFound);
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultInjectorTest, ::testing::ValuesIn(kAllTestEngines), engineName);

class FaultInjectorPostgreSQL : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  void TearDown() override { FaultInjector::disarm(); }
};

TEST_P(FaultInjectorPostgreSQL, ErrorAbortsTheServerTransaction) {
  TestDb db(GetParam());
  db.datastore().begin();
  FaultInjector::arm(1, FaultInjector::Fault::error);
  TqDBReport row;
  row.setReport_id("A");
  EXPECT_THROW(row.add(), IDAException);
  // The server refuses everything until the transaction ends, as after a real error.
  EXPECT_THROW(row.add(), IDAException);
  db.datastore().rollback();
  EXPECT_NO_THROW(row.add());
}

TEST_P(FaultInjectorPostgreSQL, DropConnectionEndsTheSession) {
  TestDb db(GetParam());
  TqDBReport row;
  row.setReport_id("A");
  FaultInjector::arm(1, FaultInjector::Fault::dropConnection);
  try {
    row.add();
    FAIL() << "the armed statement ran";
  } catch (const IDAException& e) {
    EXPECT_EQ(e.errorCode(), PGEngine::connectionLost) << e.text();
  }
  EXPECT_TRUE(FaultInjector::fired());
  EXPECT_THROW(row.retrieve(), IDADataObjectNotFound);  // reconnected; the insert never ran
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultInjectorPostgreSQL,
                         ::testing::Values(TestDb::Engine::postgresql, TestDb::Engine::odbcPostgresql), engineName);

}  // namespace
