// A database that fails while a result is out: another program holds SQLite's write lock past the
// busy timeout, or the PostgreSQL server is down, when the IS's "AA" arrives. The agent must live
// on: log the error, record nothing, drop the link, go on serving orders, and send the section
// again once its connect timer has brought the link back (every 20 s, so each case takes ~25 s).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "reportdb/sqliteengine.h"
#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/pgcluster.h"
#include "support/testdb.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

const char kSeed[] =
    "INSERT INTO users (id, physician_id) VALUES ('ua', 'U1');"
    "INSERT INTO report (report_id, report_type, status, state, lastchange, attending_id, onhis) "
    "VALUES ('R1', 'SURG', '<Accessioned>', '', '2024-02-01 10:00:00', 'ua', 1);"
    "INSERT INTO section (report_id, section_id, \"text\", state, sent_to_lis) "
    "VALUES ('R1', 'DX', 'Benign.', 'Changed', 'N');";

std::string order(const std::string& theId) {
  return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theId +
         "|P|2.1\rPID|1||00012345||DOE^JANE||19500101|F\rORC|NW\rOBR|1||" + theId +
         "^SURG||||199703151200||||||notes||P1^SKIN^Skin|1234^SMITH^JOHN|||||||||||||||U1\r"
         "OBX|1|FT|HIST^History||Patient with lesion.\r";
}

std::string aa(const std::string& theControlId) {
  return "\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|AA|" + theControlId + "\r\x1c\x0d";
}

std::string sectionState(const std::string& theSetting) {
  TqDBReportDatastore check(theSetting, "");
  check.connect();
  std::vector<DBRow> rows;
  check.dbEngine().run("SELECT state, sent_to_lis FROM section WHERE report_id = 'R1' AND section_id = 'DX'", {},
                       &rows);
  return rows.empty() ? "gone" : rows[0][0].value_or("") + "/" + rows[0][1].value_or("");
}

// The database side of one case: how it is set up, broken while the "AA" is on its way, and mended.
struct Breakage {
  virtual ~Breakage() = default;
  virtual std::string setting() = 0;
  virtual void breakIt() = 0;
  virtual void mend() = 0;
};

struct SQLiteLocked : Breakage {
  SQLiteLocked() : db(TestDb::Engine::sqlite, false) { db.datastore().dbEngine().execScript(kSeed); }
  std::string setting() override { return db.setting(); }
  void breakIt() override {
    application = std::make_unique<SQLiteEngine>(db.setting());
    application->execScript("BEGIN EXCLUSIVE");
  }
  void mend() override {
    application->execScript("ROLLBACK");
    application.reset();
  }
  TestDb db;
  std::unique_ptr<SQLiteEngine> application;
};

// The server reached directly or through ODBC (theOdbc); the tables made by the native engine,
// as the shipped schema makes them.
struct PostgreSQLDown : Breakage {
  explicit PostgreSQLDown(bool theOdbc) : odbc(theOdbc) {
    if (!pg.start()) throw std::runtime_error(pg.serverLog());
    TqDBReportDatastore seed(pg.conninfo(), "");
    seed.connect();
    seed.dbEngine().execScript(kSeed);
  }
  std::string setting() override { return odbc ? TestDb::odbcSetting(pg.conninfo(), "postgres") : pg.conninfo(); }
  void breakIt() override { ASSERT_TRUE(pg.stop("fast")); }
  void mend() override { ASSERT_TRUE(pg.start()) << pg.serverLog(); }
  bool odbc;
  PgCluster pg;
};

class ResultDatabaseFaultTest : public ::testing::TestWithParam<TestDb::Engine> {};

TEST_P(ResultDatabaseFaultTest, ErrorWhileRecordingTheAckDropsTheLinkNotTheAgent) {
  std::unique_ptr<Breakage> db;
  if (GetParam() == TestDb::Engine::sqlite) {
    db = std::make_unique<SQLiteLocked>();
  } else {
    db = std::make_unique<PostgreSQLDown>(GetParam() == TestDb::Engine::odbcPostgresql);
  }
  AgentProcess agent;
  agent.lisHostPort = freePort();
  LoopbackListener listener(agent.lisHostPort);
  agent.writeDefaultIni("database = " + db->setting() + "\nack_timer = 30\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();

  LoopbackClient is = listener.accept(10s);
  ASSERT_GE(is.fd(), 0);
  ASSERT_NE(is.readFramed(10s).find("MSH|^~\\&|||||||ORU|R1 DX|"), std::string::npos);

  db->breakIt();
  ASSERT_TRUE(is.send(aa("R1 DX")));
  EXPECT_TRUE(is.waitClosed(15s)) << "the link is dropped";
  EXPECT_TRUE(agent.waitForLog("isclient: database error on the outbound link; code ", 5s, "agent.err"))
      << agent.err();
  ASSERT_EQ(::kill(agent.pid(), 0), 0) << "the agent lives\n" << agent.err();
  db->mend();
  EXPECT_EQ(sectionState(db->setting()), "Changed/N") << "nothing recorded";

  // Orders are served meanwhile.
  LoopbackClient orders;
  ASSERT_TRUE(orders.connect(agent.lisListenPort));
  ASSERT_TRUE(orders.sendFramed(order("O1")));
  EXPECT_NE(orders.readFramed(10s).find("MSA|AA|O1"), std::string::npos) << agent.err();

  // The connect timer brings the link back and the section goes out again.
  LoopbackClient again = listener.accept(30s);
  ASSERT_GE(again.fd(), 0) << "the link comes back";
  ASSERT_NE(again.readFramed(10s).find("MSH|^~\\&|||||||ORU|R1 DX|"), std::string::npos);
  ASSERT_TRUE(again.send(aa("R1 DX")));
  for (int i = 0; i < 100 && sectionState(db->setting()) != "<Sent>/Y"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sectionState(db->setting()), "<Sent>/Y");
  EXPECT_EQ(agent.err().find("Fatal"), std::string::npos) << agent.err();
}

INSTANTIATE_TEST_SUITE_P(Engines, ResultDatabaseFaultTest,
                         ::testing::Values(TestDb::Engine::sqlite, TestDb::Engine::postgresql,
                                           TestDb::Engine::odbcPostgresql),
                         [](const auto& theInfo) { return std::string(TestDb::name(theInfo.param)); });

}  // namespace
