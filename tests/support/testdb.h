#pragma once
// TestDb: a fresh, empty report database for one test, on any engine, removed afterwards.
//   SQLite:     a new file in a new temporary directory.
//   PostgreSQL: a new database with a unique name on the cluster that ORVANE_TEST_PG names
//               (tools/with-postgres sets it); dropped in the destructor.
//   ODBC:       the same two, reached through ODBC with the PostgreSQL driver or the SQLite
//               driver, named by path in the connection string (no odbc.ini needed). The
//               agent creates no tables on ODBC: the test creates them from the shipped
//               schema file first, as the administrator of such a site does.
// The constructor throws std::runtime_error when PostgreSQL is asked for and ORVANE_TEST_PG
// is unset, so such a test fails instead of being skipped silently.
//
//   TestDb db(TestDb::Engine::postgresql);
//   TqDBReportDatastore& ds = db.datastore();   // connected, schema created, default datastore

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>

#include "reportdb/sqliteengine.h"
#include "reportdb/tqdbreportdatastore.h"

#ifndef ORVANE_ODBC_PSQL_DRIVER
#define ORVANE_ODBC_PSQL_DRIVER "{PostgreSQL Unicode}"
#endif
#ifndef ORVANE_ODBC_SQLITE_DRIVER
#define ORVANE_ODBC_SQLITE_DRIVER "{SQLite3}"
#endif

class TestDb {
 public:
  enum class Engine { sqlite, postgresql, odbcPostgresql, odbcSqlite };

  explicit TestDb(Engine theEngine, bool theMakeDefault = true) : iEngine(theEngine) {
    if (!onServer(theEngine)) {
      iDir = makeTempDir();
      iSetting = iDir + "/zavuda.db";
      if (theEngine == Engine::odbcSqlite) {
        SQLiteEngine(iSetting).execScript(shippedSchema("sqlite"));
        iSetting = "odbc:DRIVER=" ORVANE_ODBC_SQLITE_DRIVER ";Database=" + iSetting;
      }
    } else {
      const char* base = std::getenv("ORVANE_TEST_PG");
      if (base == nullptr || *base == '\0')
        throw std::runtime_error("ORVANE_TEST_PG is not set: run the tests under tools/with-postgres");
      iBase = base;
      iName = uniqueName();
      admin("CREATE DATABASE " + iName);
      iSetting = iBase + " dbname=" + iName;  // the later dbname wins in a libpq connection string
      if (theEngine == Engine::odbcPostgresql) {
        admin(shippedSchema("postgresql"), iSetting);
        iSetting = odbcSetting(iBase, iName);
      }
    }
    iDatastore = std::make_unique<TqDBReportDatastore>(iSetting, iDir);
    iDatastore->connect();
    if (theMakeDefault) TqDBReportDatastore::setDefaultDatastore(iDatastore.get());
  }

  ~TestDb() {
    if (TqDBReportDatastore::defaultDatastore() == iDatastore.get()) TqDBReportDatastore::setDefaultDatastore(nullptr);
    iDatastore.reset();
    if (onServer(iEngine)) {
      try {
        admin("DROP DATABASE IF EXISTS " + iName + " WITH (FORCE)");
      } catch (...) {
      }
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(iDir, ignored);
    }
  }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  TqDBReportDatastore& datastore() { return *iDatastore; }
  // The `database` setting that reaches this database (for a second connection or the agent).
  const std::string& setting() const { return iSetting; }
  // The database's name on the PostgreSQL cluster (empty for SQLite).
  const std::string& serverName() const { return iName; }
  // A temporary directory for the test (SQLite only; empty for PostgreSQL).
  const std::string& dir() const { return iDir; }
  // The SQLite file, also when it is reached through ODBC (empty for PostgreSQL).
  std::string sqliteFile() const { return iDir.empty() ? std::string() : iDir + "/zavuda.db"; }
  Engine engine() const { return iEngine; }

  static std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  static const char* name(Engine theEngine) {
    switch (theEngine) {
      case Engine::sqlite: return "SQLite";
      case Engine::postgresql: return "PostgreSQL";
      case Engine::odbcPostgresql: return "OdbcPostgreSQL";
      case Engine::odbcSqlite: return "OdbcSQLite";
    }
    return "";
  }
  // Whether the database is a PostgreSQL server (directly or through ODBC), for SQL that differs.
  static bool onServer(Engine theEngine) {
    return theEngine == Engine::postgresql || theEngine == Engine::odbcPostgresql;
  }
  bool onServer() const { return onServer(iEngine); }

  // The `database` setting that reaches database theName of the cluster theConninfo (libpq
  // key=value form) through the PostgreSQL ODBC driver, with the driver option the README
  // advises a site to set (Protocol=7.4-1: no savepoint around every statement).
  static std::string odbcSetting(const std::string& theConninfo, const std::string& theName) {
    std::string host = "127.0.0.1", port = "5432", user = "postgres";
    std::istringstream words(theConninfo);
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "host") host = value;
      if (key == "port") port = value;
      if (key == "user") user = value;
    }
    return "odbc:DRIVER=" ORVANE_ODBC_PSQL_DRIVER ";Server=" + host + ";Port=" + port + ";Database=" + theName +
           ";UID=" + user + ";Protocol=7.4-1";
  }

  // The schema file shipped for administrators, "sqlite" or "postgresql".
  static std::string shippedSchema(const std::string& theEngine) {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/reportdb/schema-" + theEngine + ".sql");
    if (!in) throw std::runtime_error("cannot read the shipped schema for " + theEngine);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static std::string uniqueName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return "orvane_t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(random() % 100000);
  }

  void admin(const std::string& theSql, const std::string& theConninfo = "") const {
    PGconn* conn = PQconnectdb((theConninfo.empty() ? iBase : theConninfo).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("cannot reach the test PostgreSQL (" + iBase + "): " + message);
    }
    PGresult* result = PQexec(conn, theSql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(theSql + ": " + message);
  }

  Engine iEngine;
  std::string iDir, iBase, iName, iSetting;
  std::unique_ptr<TqDBReportDatastore> iDatastore;
};

// Every engine, for suites that run on all of them.
inline constexpr TestDb::Engine kAllTestEngines[] = {TestDb::Engine::sqlite, TestDb::Engine::postgresql,
                                                     TestDb::Engine::odbcPostgresql, TestDb::Engine::odbcSqlite};
