#pragma once
// ODBCEngine: DBEngine over an ODBC connection (unixODBC and whatever driver the connection
// string names), for sites whose report database lives on a server the reporting system
// reaches through ODBC. Portable SQL only: bound parameters typed by column (date-times as
// timestamp structures, or as text where the database keeps them as text), transactions by
// autocommit off and SQLEndTran, a row limit through SQL_ATTR_MAX_ROWS. Statements are prepared once per connection and reused.
//
// A lost connection (SQLSTATE class 08, or a connection the driver reports dead) fails the
// statement with IDAException::connectionLost. Inside a transaction every later statement fails
// the same way until the transaction ends; the connection is made again before the next
// statement outside a transaction or the first of the next transaction. The first statement of
// a transaction that finds the connection gone runs once more on a new connection, as nothing
// has been done yet (a server restart between two orders costs no order). After any failed
// statement the rest of its transaction fails until rollback, whatever the driver would do.
// Owns its handles.

#include <sql.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "reportdb/dbengine.h"

class ODBCEngine : public DBEngine {
 public:
  // Connects with an ODBC connection string (DSN=...;UID=...;PWD=... or DRIVER=...;...), giving
  // up after kDBConnectTimeoutSeconds (SQL_ATTR_LOGIN_TIMEOUT) unless the string sets the
  // driver's own time-out (odbcSetsLoginTimeout). Raises IDAException.
  explicit ODBCEngine(std::string theConnectionString);
  ~ODBCEngine() override;
  ODBCEngine(const ODBCEngine&) = delete;
  ODBCEngine& operator=(const ODBCEngine&) = delete;

  long run(const std::string& theSql, const std::vector<DBValue>& theValues, std::vector<DBRow>* theRows) override;
  long runShaped(const std::string& theSql, const std::vector<DBValue>& theValues, const DBStatementShape& theShape,
                 std::vector<DBRow>* theRows) override;
  // Runs each statement of theSql (separated by ';') on its own; ODBC drivers differ on scripts.
  void execScript(const std::string& theSql) override;
  void begin() override;
  void commit() override;
  void rollback() override;

  // The names of theTable's columns in lower case, as the catalog (SQLColumns) lists them;
  // empty when the table does not exist. A server that folds unquoted names to upper case (DB2,
  // Oracle) keeps a table created without quotes as REPORT: the name is looked up as given,
  // then in upper case. The catalog's spelling of the table and its columns is kept, and a
  // quoted name in a statement's text is sent as the catalog spells it ("report" as "REPORT").
  // Raises IDAException.
  std::vector<std::string> columnsOf(const std::string& theTable);

  // theSql with each quoted identifier whose lower case is a key of theNames replaced by its
  // value; quoted texts ('...') are left as they are.
  static std::string withStoredNames(const std::string& theSql,
                                     const std::unordered_map<std::string, std::string>& theNames);

  // Splits a script at the ';' that end statements (not those inside quotes, $$ bodies or
  // -- comments); drops empty statements.
  static std::vector<std::string> splitScript(const std::string& theSql);

 private:
  struct Statement {
    SQLHSTMT handle = nullptr;
    SQLULEN maxRows = 0;
    bool described = false;
    SQLSMALLINT columnCount = -1;  // of the result; -1 until the first run
    std::vector<DBType> columns;  // as the driver describes the result columns
  };

  void connect();
  void disconnect() noexcept;
  void freeStatements() noexcept;
  // Before a statement: reconnects a lost connection outside a transaction, fails inside one.
  void ensureConnected();
  long execute(const std::string& theSql, const std::vector<DBValue>& theValues, const DBStatementShape& theShape,
               std::vector<DBRow>* theRows);
  Statement& prepared(const std::string& theSql);
  // Raises the IDAException for a failed call on theHandle; a lost connection marks it broken.
  [[noreturn]] void fail(SQLSMALLINT theHandleType, SQLHANDLE theHandle, const std::string& theWhat);
  void check(SQLRETURN theResult, SQLSMALLINT theHandleType, SQLHANDLE theHandle, const std::string& theWhat);
  void setAutocommit(bool theOn);
  // Raises IDAException when a statement of the open transaction has failed.
  void refuseInFailedTransaction() const;
  // Fails this statement when a test armed a fault for it (reportdb/faultinjector.h).
  void injectFault();

  std::string iConnectionString;
  SQLHENV iEnv = nullptr;
  SQLHDBC iDbc = nullptr;
  bool iConnected = false;
  bool iBroken = false;
  bool iInTransaction = false;
  bool iTransactionFailed = false;  // a statement of the open transaction failed
  unsigned iStatementsInTransaction = 0;
  bool iLossLogged = false;  // the loss of the connection is told once, until it is back
  bool iDatesAsText = false;  // the database keeps date-times as text (SQLite): read and bound as text
  std::unordered_map<std::string, Statement> iStatements;  // statement text -> prepared handle
  std::unordered_map<std::string, std::string> iStoredNames;  // lower case -> as the catalog spells it
};
