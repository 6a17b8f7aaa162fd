// Database faults under a running agent: the PostgreSQL server stopped, crashed and restarted;
// an SQLite database another program holds locked. The agent must answer "AE" for what it cannot
// store (never hang, never "AA" without a commit), say once that the connection was lost, and
// store again as soon as the database is back, without a restart of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "reportdb/sqliteengine.h"
#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/pgcluster.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::LoopbackClient;

const char kSeed[] =
    "INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES ('SURG', 'HIST', '', 99);"
    "INSERT INTO users (id, physician_id) VALUES ('ua', 'U1');";

std::string order(const std::string& theId) {
  return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theId +
         "|P|2.1\rPID|1||00012345||DOE^JANE||19500101|F\rORC|NW\rOBR|1||" + theId +
         "^SURG||||199703151200||||||notes||P1^SKIN^Skin|1234^SMITH^JOHN|||||||||||||||U1\r"
         "OBX|1|FT|HIST^History||Patient with lesion.\r";
}

std::string ack(const std::string& theControlId, const std::string& theCode, const std::string& theText = "") {
  return "\x0bMSH|^~\\&|||||||ACK|" + theControlId + "|P|2.1|\rMSA|" + theCode + "|" + theControlId + "|" + theText +
         "\r\x1c\x0d";
}

const std::string kAE = "Orvane internal error";

std::size_t count(const std::string& theText, const std::string& theWhat) {
  std::size_t n = 0;
  for (auto at = theText.find(theWhat); at != std::string::npos; at = theText.find(theWhat, at + 1)) ++n;
  return n;
}

std::vector<DBRow> reportIds(TqDBReportDatastore& theDatastore) {
  std::vector<DBRow> rows;
  theDatastore.dbEngine().run("SELECT report_id FROM report ORDER BY report_id", {}, &rows);
  return rows;
}

// Sends one order and returns its answer, which must come within theLimit.
std::string exchange(LoopbackClient& theIS, const std::string& theId, std::chrono::milliseconds theLimit = 10s) {
  if (!theIS.sendFramed(order(theId))) return "send failed";
  return theIS.readFramed(theLimit);
}

const char kLost[] = "reportdb: connection to the database lost; reconnecting.";
const char kBack[] = "reportdb: reconnected to the database.";

// The engine the agent reaches the server with, and how the server goes down: "fast" (sessions
// ended in order) or "immediate" (a crash).
class PostgreSQLRestartTest : public ::testing::TestWithParam<std::tuple<TestDb::Engine, const char*>> {};

TEST_P(PostgreSQLRestartTest, AgentAnswersAEWhileDownAndStoresAgainOnceBack) {
  const auto [engine, mode] = GetParam();
  PgCluster pg;
  ASSERT_TRUE(pg.start()) << pg.serverLog();
  {
    // The tables as the shipped schema makes them, whichever engine the agent uses.
    TqDBReportDatastore seed(pg.conninfo(), "");
    seed.connect();
    seed.dbEngine().execScript(kSeed);
  }
  AgentProcess agent;
  const std::string setting =
      engine == TestDb::Engine::odbcPostgresql ? TestDb::odbcSetting(pg.conninfo(), "postgres") : pg.conninfo();
  // Started while the server is down: the agent runs on and connects when first needed.
  ASSERT_TRUE(pg.stop(mode));
  ASSERT_TRUE(agent.startServing("database = " + setting + "\n")) << agent.err();
  EXPECT_NE(agent.err().find("isagent: Connect to database failed."), std::string::npos);
  LoopbackClient is;
  ASSERT_TRUE(is.connect(agent.lisListenPort));
  EXPECT_EQ(exchange(is, "A0"), ack("A0", "AE", kAE));
  ASSERT_TRUE(pg.start()) << pg.serverLog();
  EXPECT_EQ(exchange(is, "A1"), ack("A1", "AA"));

  // Restarted between two orders: the next order finds the connection gone, and is stored
  // on a new one.
  ASSERT_TRUE(pg.stop(mode));
  ASSERT_TRUE(pg.start()) << pg.serverLog();
  EXPECT_EQ(exchange(is, "B1"), ack("B1", "AA")) << agent.err();
  EXPECT_EQ(count(agent.err(), kLost), 1u) << agent.err();
  EXPECT_EQ(count(agent.log(), kBack), 1u);

  // Down for a while: every order meanwhile is answered "AE" at once, and the loss is told once.
  ASSERT_TRUE(pg.stop(mode));
  for (const char* id : {"C1", "C2", "C3"}) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(is, id), ack(id, "AE", kAE));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << id;
  }
  EXPECT_EQ(count(agent.err(), kLost), 2u) << agent.err();
  ASSERT_TRUE(pg.start()) << pg.serverLog();
  EXPECT_EQ(exchange(is, "D1"), ack("D1", "AA")) << agent.err();
  EXPECT_EQ(count(agent.log(), kBack), 2u);

  TqDBReportDatastore check(pg.conninfo(), "");
  check.connect();
  EXPECT_EQ(reportIds(check), (std::vector<DBRow>{{"A1"}, {"B1"}, {"D1"}}));
  EXPECT_EQ(::kill(agent.pid(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(StopModes, PostgreSQLRestartTest,
                         ::testing::Combine(::testing::Values(TestDb::Engine::postgresql,
                                                              TestDb::Engine::odbcPostgresql),
                                            ::testing::Values("fast", "immediate")),
                         [](const auto& theInfo) {
                           return std::string(TestDb::name(std::get<0>(theInfo.param))) + "_" +
                                  std::get<1>(theInfo.param);
                         });

// Every row of the tables an order changes, for comparing the database before and after.
std::string dump(DBEngine& theEngine) {
  std::string out;
  for (const char* sql : {"SELECT report_id, patient_last, status FROM report ORDER BY report_id",
                          "SELECT report_id, part_id, description FROM part ORDER BY report_id, part_id",
                          "SELECT report_id, section_id, \"text\" FROM section ORDER BY report_id, section_id"}) {
    std::vector<DBRow> rows;
    theEngine.run(sql, {}, &rows);
    for (const DBRow& row : rows) {
      for (const DBValue& v : row) out += v.value_or("NULL") + "|";
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

// The server ends the agent's session in the middle of a changed order (a trigger kills its own
// backend when the stored part P2 is deleted to be written anew): the order is answered "AE" and leaves the case as it
// was; the agent makes a new connection for the next order, which is stored. (The native engine
// is walked through the same fault in process.)
TEST(SessionEndedInsideAnOrder, OrderFailsWholeAndTheNextIsStoredOnANewConnection) {
  TestDb db(TestDb::Engine::odbcPostgresql);
  DBEngine& engine = db.datastore().dbEngine();
  engine.execScript(kSeed);
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing("database = " + db.setting() + "\n")) << agent.err();
  LoopbackClient is;
  ASSERT_TRUE(is.connect(agent.lisListenPort));

  const auto withParts = [](const std::string& theControlId, const std::string& theOrc, const std::string& theName,
                            const std::string& theParts) {
    return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theControlId +
           "|P|2.1\rPID|1||00012345||" + theName + "||19500101|F\r" + theOrc + "\rOBR|1||S1^SURG||||199703151200||||||"
           "notes||" + theParts + "|1234^SMITH^JOHN|||||||||||||||U1\rOBX|1|FT|HIST^History||" + theName + ".\r";
  };
  ASSERT_TRUE(is.sendFramed(withParts("new", "ORC|NW", "DOE^JANE", "P1^SKIN^Skin~P2^NODE^Node")));
  ASSERT_EQ(is.readFramed(10s), ack("new", "AA")) << agent.err();
  const std::string before = dump(engine);
  engine.execScript(
      "CREATE FUNCTION end_session() RETURNS trigger AS $$ BEGIN "
      "IF OLD.part_id = 'P2' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN OLD; END $$ "
      "LANGUAGE plpgsql;"
      "CREATE TRIGGER end_session BEFORE DELETE ON part FOR EACH ROW EXECUTE FUNCTION end_session();");

  const std::string changed = withParts("changed", "ORC|SC||||IP", "DOE^JANET", "P2^NODE^Node, axilla~P3^LIV^Liver");
  ASSERT_TRUE(is.sendFramed(changed));
  EXPECT_EQ(is.readFramed(10s), ack("changed", "AE", kAE)) << agent.err();
  EXPECT_EQ(dump(engine), before);

  engine.execScript("DROP TRIGGER end_session ON part");
  ASSERT_TRUE(is.sendFramed(changed));
  EXPECT_EQ(is.readFramed(10s), ack("changed", "AA")) << agent.err();
  const std::string after = dump(engine);
  EXPECT_NE(after.find("S1|P2|Node, axilla|\nS1|P3|Liver|\n"), std::string::npos) << after;
  EXPECT_NE(after.find("JANET."), std::string::npos) << after;
  EXPECT_NE(agent.log().find(kBack), std::string::npos) << agent.log();
}

// The reporting application holds a write lock: the agent waits for it within its busy timeout
// (5 s), and past that answers "AE" instead of hanging; once the lock is gone it stores again.
TEST(SQLiteBusyTest, LockHeldPastTheBusyTimeoutAnswersAEAndTheAgentGoesOn) {
  TestDb db(TestDb::Engine::sqlite);
  db.datastore().dbEngine().execScript(kSeed);
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing("database = " + db.setting() + "\n")) << agent.err();
  LoopbackClient is;
  ASSERT_TRUE(is.connect(agent.lisListenPort));
  ASSERT_EQ(exchange(is, "L0"), ack("L0", "AA"));

  SQLiteEngine application(db.setting());
  {
    SCOPED_TRACE("lock held for 1 s");
    application.execScript("BEGIN IMMEDIATE");
    ASSERT_TRUE(is.sendFramed(order("L1")));
    std::this_thread::sleep_for(1s);
    application.execScript("ROLLBACK");
    EXPECT_EQ(is.readFramed(10s), ack("L1", "AA"));
  }
  {
    SCOPED_TRACE("lock held past the busy timeout");
    application.execScript("BEGIN IMMEDIATE");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(is.sendFramed(order("L2")));
    EXPECT_EQ(is.readFramed(8s), ack("L2", "AE", kAE));
    const auto waited = std::chrono::steady_clock::now() - asked;
    application.execScript("ROLLBACK");
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 8s);
  }
  EXPECT_EQ(exchange(is, "L3"), ack("L3", "AA"));
  EXPECT_EQ(reportIds(db.datastore()), (std::vector<DBRow>{{"L0"}, {"L1"}, {"L3"}}));
}

}  // namespace
