#pragma once
// TestDb: a fresh, empty report database for one test, on either engine, removed afterwards.
//   SQLite:     a new file in a new temporary directory.
//   PostgreSQL: a new database with a unique name on the cluster that ORVANE_TEST_PG names
//               (tools/with-postgres sets it); dropped in the destructor.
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
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "reportdb/tqdbreportdatastore.h"

class TestDb {
 public:
  enum class Engine { sqlite, postgresql };

  explicit TestDb(Engine theEngine, bool theMakeDefault = true) : iEngine(theEngine) {
    if (theEngine == Engine::sqlite) {
      iDir = makeTempDir();
      iSetting = iDir + "/zavuda.db";
    } else {
      const char* base = std::getenv("ORVANE_TEST_PG");
      if (base == nullptr || *base == '\0')
        throw std::runtime_error("ORVANE_TEST_PG is not set: run the tests under tools/with-postgres");
      iBase = base;
      iName = uniqueName();
      admin("CREATE DATABASE " + iName);
      iSetting = iBase + " dbname=" + iName;  // the later dbname wins in a libpq connection string
    }
    iDatastore = std::make_unique<TqDBReportDatastore>(iSetting, iDir);
    iDatastore->connect();
    if (theMakeDefault) TqDBReportDatastore::setDefaultDatastore(iDatastore.get());
  }

  ~TestDb() {
    if (TqDBReportDatastore::defaultDatastore() == iDatastore.get()) TqDBReportDatastore::setDefaultDatastore(nullptr);
    iDatastore.reset();
    if (iEngine == Engine::postgresql) {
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
  // A temporary directory for the test (SQLite only; empty for PostgreSQL).
  const std::string& dir() const { return iDir; }
  Engine engine() const { return iEngine; }

  static std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  static const char* name(Engine theEngine) { return theEngine == Engine::sqlite ? "SQLite" : "PostgreSQL"; }

 private:
  static std::string uniqueName() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return "orvane_t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(random() % 100000);
  }

  void admin(const std::string& theSql) const {
    PGconn* conn = PQconnectdb(iBase.c_str());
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
