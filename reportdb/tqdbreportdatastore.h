#pragma once
// TqDBReportDatastore: the connection to the report database, SQLite, PostgreSQL or ODBC.
//
// The `database` setting chooses the engine: empty means the SQLite file zavuda.db in the
// agent's directory; "odbc:" followed by an ODBC connection string (DSN=...;UID=...;PWD=...)
// reaches any server with an ODBC driver; a value starting with "postgresql://" or
// "postgres://", or holding "dbname=" or "host=", is a libpq connection string; anything else
// is an SQLite file path. connect() creates missing tables and indexes on SQLite and
// PostgreSQL; on ODBC the reporting system owns the schema, and connect() only checks that
// every table and column the agent uses exists. Statements run in auto-commit mode unless
// begin() opened a transaction (not nested).
//
// PostgreSQL and ODBC: a statement that fails because the server went away raises IDAException
// (connectionLost); the next statement notices the broken connection, logs it once and
// reconnects first. Inside a transaction it does not: the transaction fails until rolled back,
// and the next begin() reconnects. A ROLLBACK that fails closes the connection, so no
// transaction stays open.
//
// The datastore owns its engine. Row classes and managers use the process-wide default
// datastore (setDefaultDatastore), which they borrow and never own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reportdb/dbengine.h"
#include "reportdb/idaexception.h"

class TqDBReportDatastore {
 public:
  enum class Engine { sqlite, postgresql, odbc };

  // theSetting: the `database` value; theAgentDir: the directory of agent.ini, used for the
  // default SQLite file. Connects nothing yet.
  TqDBReportDatastore(std::string theSetting, std::string theAgentDir);
  ~TqDBReportDatastore();
  TqDBReportDatastore(const TqDBReportDatastore&) = delete;
  TqDBReportDatastore& operator=(const TqDBReportDatastore&) = delete;

  // Opens the connection and creates the schema where missing. Raises IDAException. On ODBC, a
  // table or column the agent uses that the database lacks is written to agent.err, all in one
  // line, and raises FatalError; after the schema has once been found complete, a reconnect that
  // finds it incomplete raises IDAException (notConnected) instead, and the next use tries again.
  void connect();
  void disconnect() noexcept;
  bool isConnected() const noexcept { return iEngine != nullptr; }
  Engine engine() const noexcept { return iEngineKind; }
  // SQLite path or the connection string with its password masked; safe to log.
  std::string description() const;

  // Transactions. begin() while one is open raises IDAException; commit()/rollback()
  // without one do nothing. rollback() never throws.
  void begin();
  void commit();
  void rollback() noexcept;
  bool inTransaction() const noexcept { return iInTransaction; }
  // Work outside the database that must follow only a committed change (deleting a case's
  // speech file): runs once the open transaction has committed, at once when none is open, and
  // is dropped when the transaction rolls back.
  void afterCommit(std::function<void()> theAction);

  // The engine of an open connection; connects first when not yet connected.
  // Raises IDAException (notConnected) when that fails.
  DBEngine& dbEngine();

  // Which engine a `database` setting selects.
  static Engine engineFor(std::string_view theSetting) noexcept;
  // The setting with any password replaced by "****" (key=value form and URI form), for log lines.
  static std::string maskPassword(std::string_view theSetting);
  // The schema the program creates, one script per engine (identical to the shipped
  // reportdb/schema-sqlite.sql and reportdb/schema-postgresql.sql); empty for ODBC.
  static const char* schemaText(Engine theEngine) noexcept;

  // Process-wide default connection of all row classes and managers (borrowed; may be null).
  static void setDefaultDatastore(TqDBReportDatastore* theDatastore) noexcept;
  static TqDBReportDatastore* defaultDatastore() noexcept;

 private:
  std::string sqlitePath() const;

  std::string iSetting;
  std::string iAgentDir;
  Engine iEngineKind;
  std::unique_ptr<DBEngine> iEngine;
  bool iSchemaPassed = false;    // ODBC: the schema check has once found everything
  std::string iSchemaToldLine;   // ODBC: what a failed check at a reconnect last told
  bool iInTransaction = false;
  std::vector<std::function<void()>> iAfterCommit;
};

// Applies a group of statements atomically: begins on construction, rolls back on
// destruction unless commit() was called. Borrows the datastore.
class TqDBTransaction {
 public:
  explicit TqDBTransaction(TqDBReportDatastore& theDatastore) : iDatastore(theDatastore) { iDatastore.begin(); }
  ~TqDBTransaction() {
    if (!iDone) iDatastore.rollback();
  }
  TqDBTransaction(const TqDBTransaction&) = delete;
  TqDBTransaction& operator=(const TqDBTransaction&) = delete;
  void commit() {
    iDatastore.commit();
    iDone = true;
  }

 private:
  TqDBReportDatastore& iDatastore;
  bool iDone = false;
};
