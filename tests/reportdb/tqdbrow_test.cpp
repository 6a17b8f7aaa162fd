// Row classes, managers, datastore and transactions, on both engines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "reportdb/pgengine.h"
#include "reportdb/tqdbpart.h"
#include "reportdb/tqdbreport.h"
#include "reportdb/tqdbreportdef.h"
#include "reportdb/tqdbsection.h"
#include "reportdb/tqdbuser.h"
#include "base/fatalerror.h"
#include "base/logs.h"
#include "reportdb/odbcengine.h"
#include "support/enginetest.h"
#include "support/logcapture.h"
#include "support/testdb.h"

namespace {

class RowTest : public EngineTest {};

// Fills every column with a value that differs per column, so a swapped or dropped column shows.
template <class Row>
DBRow distinctValues(int theSeed) {
  const TqDBTable& table = Row::tableInfo();
  DBRow values(table.columns.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    switch (table.columns[i].type) {
      case TqDBColumnType::text: values[i] = table.columns[i].name + std::string("-") + std::to_string(theSeed); break;
      case TqDBColumnType::number: values[i] = std::to_string(int(i) * 1000 + theSeed); break;
      case TqDBColumnType::datetime: {
        char text[32];
        std::snprintf(text, sizeof text, "20%02d-%02d-%02d %02d:%02d:%02d", int(i % 90 + 10), int(i % 12 + 1),
                      int(i % 28 + 1), int(i % 24), int((i * 7) % 60), int(theSeed % 60));
        values[i] = text;
        break;
      }
    }
  }
  return values;
}

template <class Row>
void roundTripEveryColumn() {
  SCOPED_TRACE(Row::tableInfo().name);
  Row written;
  written.assignValues(distinctValues<Row>(7));
  written.add();
  Row read;
  DBRow key = distinctValues<Row>(7);
  for (std::size_t i = Row::tableInfo().keyCount; i < key.size(); ++i) key[i].reset();
  read.assignValues(std::move(key));
  read.retrieve();
  EXPECT_EQ(read.values(), written.values());

  // update writes every non-key column.
  DBRow changed = distinctValues<Row>(9);
  for (std::size_t i = 0; i < Row::tableInfo().keyCount; ++i) changed[i] = written.values()[i];
  written.assignValues(DBRow(changed));
  written.update();
  read.retrieve();
  EXPECT_EQ(read.values(), changed);
}

TEST_P(RowTest, EveryColumnOfEveryTableRoundTrips) {
  roundTripEveryColumn<TqDBReport>();
  roundTripEveryColumn<TqDBSection>();
  roundTripEveryColumn<TqDBPart>();
  roundTripEveryColumn<TqDBReportDef>();
  roundTripEveryColumn<TqDBUser>();
}

TEST_P(RowTest, AddDuplicateRetrieveUpdateDelete) {
  TqDBSection section;
  section.setReport_id("R1").setSection_id("DX").setText("text").setNum_words(3).setSent_to_lis("N");
  section.add();

  try {
    section.add();
    FAIL() << "a duplicate key was accepted";
  } catch (const IDADataObjectNotFound&) {
    FAIL() << "a duplicate key reported as not found";
  } catch (const IDAException& e) {
    EXPECT_EQ(e.errorCode(), -803) << e.text();
  }

  // Same report, other section; same section id, other report: both distinct keys.
  TqDBSection other;
  other.setReport_id("R1").setSection_id("GROSS");
  EXPECT_NO_THROW(other.add());
  other.setReport_id("R2").setSection_id("DX");
  EXPECT_NO_THROW(other.add());

  TqDBSection read;
  read.setReport_id("R1").setSection_id("DX");
  read.retrieve();
  EXPECT_EQ(read.text(), "text");
  EXPECT_EQ(read.num_words(), 3);

  read.setText("changed");
  read.update();
  TqDBSection again;
  again.setReport_id("R1").setSection_id("DX");
  again.retrieve();
  EXPECT_EQ(again.text(), "changed");

  again.del();
  EXPECT_THROW(again.retrieve(), IDADataObjectNotFound);
  EXPECT_THROW(again.update(), IDADataObjectNotFound);
  EXPECT_THROW(again.del(), IDADataObjectNotFound);

  // The other rows are untouched.
  TqDBSectionManager manager;
  manager.select("report_id = ?", {"R1"});
  ASSERT_EQ(manager.items().numberOfElements(), 1u);
  EXPECT_EQ(manager.items().firstElement().section_id(), "GROSS");
}

TEST_P(RowTest, NullDateTimesStayNull) {
  TqDBReport report;
  report.setReport_id("N1").setAccessiontime("2024-02-29 23:59:58");
  report.setPatient_dob("");  // an unspecified TqTimeDate's text
  report.add();

  TqDBReport read;
  read.setReport_id("N1").setAccessiontime("1999-01-01 00:00:00");
  read.retrieve();
  EXPECT_EQ(read.accessiontime(), "2024-02-29 23:59:58");
  EXPECT_TRUE(read.isNull(16)) << "patient_dob";
  EXPECT_EQ(read.patient_dob(), "");
  EXPECT_EQ(read.finaltime(), "");

  read.setAccessiontimeToNull(1);
  read.setFinaltimeToNull(0);  // 0 leaves the value
  read.update();
  TqDBReportManager manager;
  manager.select("accessiontime IS NULL");
  ASSERT_EQ(manager.items().numberOfElements(), 1u);
  EXPECT_EQ(manager.items().firstElement().report_id(), "N1");
}

TEST_P(RowTest, HostileReportIdIsStoredAndFoundAsGiven) {
  // Values are bound, never pasted: a quote must not end the literal, a semicolon must not
  // start a statement, a backslash must not escape anything.
  const std::string ids[] = {"S97'104", "A\\B", "X'; DROP TABLE report; --", "?", "$1", "Q\"R"};
  for (const std::string& id : ids) {
    TqDBReport report;
    report.setReport_id(id).setState("Changed").setOnhis(1);
    report.add();
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    TqDBReport read;
    read.setReport_id(id);
    EXPECT_NO_THROW(read.retrieve());
    TqDBReportManager manager;
    manager.select("report_id = ? and onhis=1", {id});
    ASSERT_EQ(manager.items().numberOfElements(), 1u);
    EXPECT_EQ(manager.items().firstElement().report_id(), id);
  }
  TqDBReportManager all;
  all.select("state = ?", {"Changed"});
  EXPECT_EQ(all.items().numberOfElements(), std::size(ids));
}

// A zero byte inside a value: stored whole where the engine can (SQLite), refused where it cannot
// (PostgreSQL text), never cut at the byte, which would make "S9\0X" the key "S9".
TEST_P(RowTest, ValueWithAZeroByteIsKeptWholeOrRefusedNeverCut) {
  const std::string id("S9\0X", 4);
  TqDBReport row;
  row.setReport_id(id);
  TqDBReport cut;
  cut.setReport_id("S9");
  if (GetParam() != TestDb::Engine::sqlite) {  // PostgreSQL and the ODBC drivers refuse it
    EXPECT_THROW(row.add(), IDAException);
  } else {
    row.add();
    TqDBReport read;
    read.setReport_id(id);
    read.retrieve();
    EXPECT_EQ(read.report_id(), id);
  }
  EXPECT_THROW(cut.retrieve(), IDADataObjectNotFound);
}

// The reporting application may store a lastchange with a fraction of a second. The value read
// must match the stored one again, or every acknowledgement would count as for an earlier text
// and the result would go out for ever.
TEST_P(RowTest, DateTimeWrittenWithAFractionMatchesWhatWasRead) {
  TqDBSection section;
  section.setReport_id("F1").setSection_id("S").setText("t").setState("Changed");
  section.add();
  db->datastore().dbEngine().execScript(
      "UPDATE section SET lastchange = '2024-03-01 10:00:00.123' WHERE report_id = 'F1'");
  TqDBSection read;
  read.setReport_id("F1").setSection_id("S");
  read.retrieve();
  const DBValue seen = read.values()[TqDBSection::lastchange_column];
  ASSERT_TRUE(seen.has_value());

  TqDBSection mark;
  mark.setReport_id("F1").setSection_id("S").setState("<Sent>");
  EXPECT_EQ(mark.updateIfUnchanged({TqDBSection::state_column}, {{TqDBSection::lastchange_column, seen}}), 1)
      << "read as " << *seen;
}

TEST_P(RowTest, ManagerRowsStayValidUntilTheNextSelect) {
  for (const char* id : {"A", "B"}) {
    TqDBPart part;
    part.setReport_id("R").setPart_id(id).setPart_type(id);
    part.add();
  }
  TqDBPartManager manager;
  manager.select("report_id = ?", {"R"});
  ASSERT_EQ(manager.items().numberOfElements(), 2u);
  const TqDBPart first = manager.items().firstElement();  // a copy survives the next select
  manager.select("report_id = ?", {"none"});
  EXPECT_TRUE(manager.items().isEmpty());
  EXPECT_EQ(first.report_id(), "R");
}

TEST_P(RowTest, RollbackLeavesTheDatabaseAsBefore) {
  TqDBReport kept;
  kept.setReport_id("KEEP").setStatus("<Accessioned>");
  kept.add();

  TqDBReportDatastore& ds = db->datastore();
  ds.begin();
  EXPECT_TRUE(ds.inTransaction());
  EXPECT_THROW(ds.begin(), IDAException);
  TqDBReport added;
  added.setReport_id("NEW");
  added.add();
  kept.setStatus("<Final>");
  kept.update();
  kept.del();
  ds.rollback();
  EXPECT_FALSE(ds.inTransaction());

  TqDBReport read;
  read.setReport_id("KEEP");
  read.retrieve();
  EXPECT_EQ(read.status(), "<Accessioned>");
  read.setReport_id("NEW");
  EXPECT_THROW(read.retrieve(), IDADataObjectNotFound);

  {
    TqDBTransaction transaction(ds);
    added.add();
    transaction.commit();
  }
  {
    TqDBTransaction transaction(ds);  // left without commit: rolled back
    TqDBReport dropped;
    dropped.setReport_id("DROPPED");
    dropped.add();
  }
  TqDBReportManager manager;
  manager.select("report_id <> ?", {""});
  ASSERT_EQ(manager.items().numberOfElements(), 2u);
}

TEST_P(RowTest, FailedStatementInsideATransactionCanBeRolledBack) {
  TqDBReport row;
  row.setReport_id("DUP");
  row.add();
  TqDBReportDatastore& ds = db->datastore();
  ds.begin();
  TqDBReport other;
  other.setReport_id("OTHER");
  other.add();
  EXPECT_THROW(row.add(), IDAException);
  ds.rollback();
  // PostgreSQL refuses every statement of an aborted transaction; after the rollback all work.
  other.setReport_id("OTHER");
  EXPECT_THROW(other.retrieve(), IDADataObjectNotFound);
  EXPECT_NO_THROW(other.add());
}

TEST_P(RowTest, SchemaCreationIsRepeatable) {
  TqDBReport row;
  row.setReport_id("R");
  row.add();
  TqDBReportDatastore second(db->setting(), db->dir());
  EXPECT_NO_THROW(second.connect());
  TqDBReportDatastore::setDefaultDatastore(&second);
  EXPECT_NO_THROW(row.retrieve());
  TqDBReportDatastore::setDefaultDatastore(&db->datastore());
}

INSTANTIATE_TEST_SUITE_P(Engines, RowTest, ::testing::ValuesIn(kAllTestEngines), engineName);

TEST(RowWithoutDatabase, OperationsRaiseNotConnected) {
  TqDBReportDatastore::setDefaultDatastore(nullptr);
  TqDBReport row;
  try {
    row.retrieve();
    FAIL();
  } catch (const IDAException& e) {
    EXPECT_EQ(e.errorCode(), IDAException::notConnected);
  }
  TqDBReportDatastore unreachable("host=127.0.0.1 port=1 dbname=none connect_timeout=2", "");
  TqDBReportDatastore::setDefaultDatastore(&unreachable);
  try {
    row.add();
    FAIL();
  } catch (const IDAException& e) {
    EXPECT_EQ(e.errorCode(), IDAException::notConnected);
    EXPECT_NE(std::string(e.text()).find("PostgreSQL"), std::string::npos) << e.text();
  }
  TqDBReportDatastore::setDefaultDatastore(nullptr);
}

TEST(PostgreSQLConnection, ALostConnectionIsReopenedBeforeTheNextStatement) {
  TestDb db(TestDb::Engine::postgresql);
  TqDBReport row;
  row.setReport_id("R");
  row.add();
  {
    // End the agent's session from outside, as a server restart or a network cut would.
    PGconn* admin = PQconnectdb(std::getenv("ORVANE_TEST_PG"));
    ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
    const std::string kill = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                             db.setting().substr(db.setting().rfind('=') + 1) + "'";
    PQclear(PQexec(admin, kill.c_str()));
    PQfinish(admin);
  }
  // The statement that meets the dead connection fails; the next one reconnects.
  EXPECT_THROW(row.retrieve(), IDAException);
  EXPECT_NO_THROW(row.retrieve());
  EXPECT_NO_THROW(row.update());
}

// Ends every session on database theName from outside, as a server restart or a network cut would.
void terminateSessions(const std::string& theName) {
  PGconn* admin = PQconnectdb(std::getenv("ORVANE_TEST_PG"));
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK);
  const std::string kill =
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + theName + "'";
  PQclear(PQexec(admin, kill.c_str()));
  PQfinish(admin);
}

long codeOf(const std::function<void()>& theStatement) {
  try {
    theStatement();
  } catch (const IDAException& e) {
    return e.errorCode();
  }
  return 0;
}

TEST(OdbcConnection, ALostConnectionFailsItsTransactionAndIsMadeAgainBeforeTheNext) {
  TestDb db(TestDb::Engine::odbcPostgresql);
  LogCapture errors(osError);
  TqDBReportDatastore& ds = db.datastore();
  TqDBReport row;
  row.setReport_id("R");
  row.add();

  // Outside a transaction: the statement that meets the dead connection fails, the next reconnects.
  terminateSessions(db.serverName());
  EXPECT_EQ(codeOf([&] { row.retrieve(); }), IDAException::connectionLost);
  EXPECT_NO_THROW(row.retrieve());

  // Inside one: every later statement of it fails as well, with no new connection in the middle
  // (which would commit the rest of a half-done order on its own).
  ds.begin();
  TqDBReport first, second;
  first.setReport_id("T1");
  first.add();
  terminateSessions(db.serverName());
  second.setReport_id("T2");
  EXPECT_EQ(codeOf([&] { second.add(); }), IDAException::connectionLost);
  EXPECT_EQ(codeOf([&] { second.add(); }), IDAException::connectionLost);
  EXPECT_THROW(ds.commit(), IDAException);
  EXPECT_FALSE(ds.inTransaction());

  // Lost between transactions: the next one's first statement finds out and runs on a new
  // connection, since nothing was done yet.
  terminateSessions(db.serverName());
  {
    TqDBTransaction transaction(ds);
    second.add();
    transaction.commit();
  }
  TqDBReportManager reports;
  reports.select("report_id <> ?", {""});
  std::vector<std::string> ids;
  for (const TqDBReport& r : reports.items()) ids.push_back(r.report_id());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"R", "T2"})) << "T1 went with its transaction";
  const std::string log = errors.text();
  EXPECT_NE(log.find("reportdb: connection to the database lost; reconnecting."), std::string::npos) << log;
}

struct SchemaCase {
  const char* name;
  const char* change;
  const char* missing;
};

class OdbcSchemaTest : public ::testing::TestWithParam<std::tuple<TestDb::Engine, SchemaCase>> {};

TEST_P(OdbcSchemaTest, WhatTheAgentUsesAndTheDatabaseLacksIsNamedInOneLineAndEndsTheProgram) {
  const auto& [engine, c] = GetParam();
  TestDb db(engine);
  db.datastore().dbEngine().execScript(c.change);
  LogCapture errors(osError);
  TqDBReportDatastore agent(db.setting(), db.dir());
  try {
    agent.connect();
    FAIL() << "connected to a database without " << c.missing;
  } catch (const FatalError& e) {
    EXPECT_EQ(e.exitStatus(), 8);
  }
  const std::string log = errors.text();
  const std::string line = std::string("reportdb: the report database lacks what the agent uses: ") + c.missing + "\n";
  ASSERT_GE(log.size(), 18 + line.size()) << log;
  EXPECT_EQ(log.substr(18), line);
  EXPECT_FALSE(agent.isConnected());
}

const SchemaCase schemaCases[] = {
    {"MissingTable", "DROP TABLE part", "part"},
    {"MissingColumn", "ALTER TABLE report DROP COLUMN examloc", "report.examloc"},
    {"MissingBoth", "DROP TABLE users; ALTER TABLE section DROP COLUMN words", "section.words, users"},
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcSchemaTest,
                         ::testing::Combine(::testing::Values(TestDb::Engine::odbcPostgresql,
                                                              TestDb::Engine::odbcSqlite),
                                            ::testing::ValuesIn(schemaCases)),
                         [](const auto& info) {
                           return std::string(TestDb::name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(OdbcScript, SplitsAtTheSemicolonsThatEndStatements) {
  EXPECT_EQ(ODBCEngine::splitScript("-- a; comment\nCREATE TABLE a (x TEXT); ;\n INSERT INTO a VALUES ('p;q')"),
            (std::vector<std::string>{"CREATE TABLE a (x TEXT)", "INSERT INTO a VALUES ('p;q')"}));
  EXPECT_EQ(ODBCEngine::splitScript("CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql"),
            (std::vector<std::string>{"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql"}));
  EXPECT_EQ(ODBCEngine::splitScript("SELECT \"a;b\" FROM t"), (std::vector<std::string>{"SELECT \"a;b\" FROM t"}));
}

// A server that takes the connection but never answers (here a listener nobody accepts from) must
// not hold the single-threaded agent for the system's TCP time-out: the attempt gives up after the
// connect time-out, 5 s unless the connection string sets its own. PostgreSQL's ODBC driver
// honours the login time-out the engine sets.
struct SilentServerCase {
  const char* name;
  void (*connect)(const std::string& thePort, const char* theExtra);
  const char* extra;           // appended to the connection string
  std::chrono::seconds limit;  // the attempt must end by then
  std::chrono::seconds least;  // and not before
};

void connectLibpq(const std::string& thePort, const char* theExtra) {
  PGEngine engine("host=127.0.0.1 port=" + thePort + " user=nobody dbname=nothing sslmode=disable" + theExtra);
}

void connectOdbc(const std::string& thePort, const char* theExtra) {
  const std::string setting = TestDb::odbcSetting("host=127.0.0.1 port=" + thePort + " user=nobody", "nothing");
  ODBCEngine engine(setting.substr(5) + theExtra);  // without "odbc:"
}

class SilentServerTest : public ::testing::TestWithParam<SilentServerCase> {};

TEST_P(SilentServerTest, ConnectAttemptGivesUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto attempt = std::async(std::launch::async, [&port] {
    const auto start = std::chrono::steady_clock::now();
    long code = 0;
    try {
      GetParam().connect(port, GetParam().extra);
    } catch (const IDAException& e) {
      code = e.errorCode();
    }
    return std::pair{std::chrono::steady_clock::now() - start, code};
  });
  const bool ended = attempt.wait_for(GetParam().limit) == std::future_status::ready;
  ::close(listener);  // resets the waiting connection, so an attempt without a time-out ends too
  const auto [took, code] = attempt.get();
  EXPECT_TRUE(ended) << "still connecting after " << GetParam().limit.count() << " s";
  EXPECT_GE(took, GetParam().least);
  EXPECT_EQ(code, IDAException::connectionLost);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectTimeout, SilentServerTest,
    ::testing::Values(
        SilentServerCase{"Default", connectLibpq, "", std::chrono::seconds(9), std::chrono::seconds(4)},
        SilentServerCase{"FromTheSetting", connectLibpq, " connect_timeout=2", std::chrono::seconds(4),
                         std::chrono::seconds(1)},
        SilentServerCase{"OdbcDefault", connectOdbc, "", std::chrono::seconds(9), std::chrono::seconds(4)},
        SilentServerCase{"OdbcFromTheSetting", connectOdbc, ";pqopt={connect_timeout=2}", std::chrono::seconds(4),
                         std::chrono::seconds(1)}),
    [](const auto& theInfo) { return std::string(theInfo.param.name); });

TEST(SQLiteConnection, SharesTheFileSafely) {
  TestDb db(TestDb::Engine::sqlite);
  DBEngine& engine = db.datastore().dbEngine();
  std::vector<DBRow> rows;
  engine.run("PRAGMA journal_mode", {}, &rows);
  engine.run("PRAGMA synchronous", {}, &rows);
  engine.run("PRAGMA busy_timeout", {}, &rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "wal");
  EXPECT_EQ(rows[1][0], "2") << "synchronous=FULL";
  EXPECT_EQ(rows[2][0], "5000");
}

TEST(Datastore, DefaultFileIsZavudaDbBesideTheSettings) {
  const std::string dir = TestDb::makeTempDir();
  {
    TqDBReportDatastore ds("", dir);
    EXPECT_EQ(ds.engine(), TqDBReportDatastore::Engine::sqlite);
    ds.connect();
    EXPECT_TRUE(std::filesystem::exists(dir + "/zavuda.db"));
  }
  std::filesystem::remove_all(dir);
}

struct SettingCase {
  const char* name;
  const char* setting;
  TqDBReportDatastore::Engine engine;
  const char* masked;
};

class DatastoreSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(DatastoreSetting, ChoosesTheEngineAndMasksThePassword) {
  const SettingCase& c = GetParam();
  EXPECT_EQ(TqDBReportDatastore::engineFor(c.setting), c.engine);
  EXPECT_EQ(TqDBReportDatastore::maskPassword(c.setting), c.masked);
}

constexpr auto pg = TqDBReportDatastore::Engine::postgresql;
constexpr auto lite = TqDBReportDatastore::Engine::sqlite;
constexpr auto odbc = TqDBReportDatastore::Engine::odbc;
const SettingCase settingCases[] = {
    {"Empty", "", lite, ""},
    {"RelativePath", "data/zavuda.db", lite, "data/zavuda.db"},
    {"AbsolutePath", "/srv/reports/zavuda.db", lite, "/srv/reports/zavuda.db"},
    {"Uri", "postgresql://agent:s3cret@db.example/zavuda", pg, "postgresql://agent:****@db.example/zavuda"},
    {"ShortUri", "postgres://db.example/zavuda", pg, "postgres://db.example/zavuda"},
    {"UriPasswordParameter", "postgresql://db/zavuda?user=a&password=pw&sslmode=require", pg,
     "postgresql://db/zavuda?user=a&password=****&sslmode=require"},
    {"KeywordsWithHost", "host=db port=5432 password=pw user=agent", pg, "host=db port=5432 password=**** user=agent"},
    {"KeywordsDbnameOnly", "dbname=zavuda password='a b'", pg, "dbname=zavuda password=****"},
    {"OdbcDsn", "odbc:DSN=ZAVUDA;UID=report;PWD=s3cret", odbc, "odbc:DSN=ZAVUDA;UID=report;PWD=****"},
    {"OdbcPasswordWithBlanksAndTrailingSemicolon", "ODBC:dsn=Z; pwd = a b c ;uid=r;", odbc,
     "ODBC:dsn=Z; pwd =****;uid=r;"},
    {"OdbcBracedPasswordHoldsSemicolonsAndBraces", "odbc:DRIVER={Db Driver};Password={a;b}}c};Host=h", odbc,
     "odbc:DRIVER={Db Driver};Password=****;Host=h"},
    {"OdbcWithHostAndDbnameWords", "odbc:Server=h;Database=dbname=x;UID=u;PWD=p", odbc,
     "odbc:Server=h;Database=dbname=x;UID=u;PWD=****"},
    {"OdbcNoPassword", "odbc:DSN=ZAVUDA", odbc, "odbc:DSN=ZAVUDA"},
};

INSTANTIATE_TEST_SUITE_P(Settings, DatastoreSetting, ::testing::ValuesIn(settingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Datastore, ShippedSchemaFilesMatchTheCompiledInSchema) {
  const std::pair<const char*, TqDBReportDatastore::Engine> files[] = {
      {"/reportdb/schema-sqlite.sql", lite}, {"/reportdb/schema-postgresql.sql", pg}};
  for (const auto& [file, engine] : files) {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), TqDBReportDatastore::schemaText(engine)) << file;
  }
}

}  // namespace
