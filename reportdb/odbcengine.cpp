#include "reportdb/odbcengine.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/logs.h"
#include "base/tqtimedate.h"
#include "base/utils.h"
#include "reportdb/conninfo.h"
#include "reportdb/faultinjector.h"
#include "reportdb/idaexception.h"
#include "reportdb/odbcloader.h"

namespace {

const LibODBC& odbc() { return LibODBC::get(); }

bool ok(SQLRETURN theResult) { return theResult == SQL_SUCCESS || theResult == SQL_SUCCESS_WITH_INFO; }

SQLCHAR* sqlText(const std::string& theText) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(theText.c_str()));
}

// A date-time text (as TqTimeDate reads it) as a timestamp structure; false for text that is none.
bool parseTimestamp(const std::string& theText, SQL_TIMESTAMP_STRUCT& theStamp) {
  TqTimeDate value;
  try {
    value.setTimeDate(theText);
  } catch (const IException&) {
    return false;
  }
  if (value.isNotSpecified()) return false;
  const IDate date = value.date();
  const ITime time = value.time();
  // TqTimeDate keeps whole seconds; the fraction is kept here, so that a value read and bound
  // back still equals the stored one.
  SQLUINTEGER nanoseconds = 0;
  if (const auto dot = theText.find('.'); dot != std::string::npos) {
    SQLUINTEGER scale = 100000000;
    for (std::size_t i = dot + 1; i < theText.size() && std::isdigit(static_cast<unsigned char>(theText[i])); ++i) {
      nanoseconds += SQLUINTEGER(theText[i] - '0') * scale;
      scale /= 10;
    }
  }
  theStamp = SQL_TIMESTAMP_STRUCT{SQLSMALLINT(date.year()), SQLUSMALLINT(date.month()), SQLUSMALLINT(date.day()),
                                  SQLUSMALLINT(time.hours()), SQLUSMALLINT(time.minutes()),
                                  SQLUSMALLINT(time.seconds()), nanoseconds};
  return true;
}

std::string upperCase(std::string theText) {
  for (char& c : theText) c = char(std::toupper(static_cast<unsigned char>(c)));
  return theText;
}

std::string timestampText(const SQL_TIMESTAMP_STRUCT& theStamp) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", int(theStamp.year), unsigned(theStamp.month),
                unsigned(theStamp.day), unsigned(theStamp.hour), unsigned(theStamp.minute), unsigned(theStamp.second));
  std::string result = text;
  if (theStamp.fraction != 0 && theStamp.fraction < 1000000000) {
    std::snprintf(text, sizeof text, ".%09u", unsigned(theStamp.fraction));
    result += text;
    while (result.back() == '0') result.pop_back();
  }
  return result;
}

DBType typeOf(SQLSMALLINT theSqlType) {
  switch (theSqlType) {
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TIMESTAMP:
    case SQL_DATE: return DBType::datetime;
    default: return DBType::text;
  }
}

// The column value at theColumn of the current row, converted by the driver to theType. Where the
// database keeps date-times as text (theDatesAsText), they are read as the text stored: the driver's
// conversion would change its form, so it would no longer match the stored value, and would hide
// a value that is no date-time at all.
DBValue columnValue(SQLHSTMT theStatement, SQLUSMALLINT theColumn, DBType theType, bool theDatesAsText,
                    SQLRETURN& theResult) {
  SQLLEN indicator = 0;
  if (theType == DBType::datetime && !theDatesAsText) {
    SQL_TIMESTAMP_STRUCT stamp{};
    theResult = odbc().SQLGetData(theStatement, theColumn, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &indicator);
    if (!ok(theResult) || indicator == SQL_NULL_DATA) return std::nullopt;
    return timestampText(stamp);
  }
  // Text in pieces: the driver says what is left, or SQL_NO_TOTAL, and truncates with 01004.
  std::string value;
  char buffer[1024];
  for (;;) {
    theResult = odbc().SQLGetData(theStatement, theColumn, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    if (theResult == SQL_NO_DATA) {
      theResult = SQL_SUCCESS;
      break;
    }
    if (!ok(theResult)) return std::nullopt;
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    const std::size_t piece = indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof buffer)
                                  ? sizeof buffer - 1
                                  : std::size_t(indicator);
    value.append(buffer, piece);
    if (theResult == SQL_SUCCESS) break;
  }
  return value;
}

}  // namespace

ODBCEngine::ODBCEngine(std::string theConnectionString) : iConnectionString(std::move(theConnectionString)) {
  const LibODBC& api = odbc();
  if (!ok(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &iEnv)))
    throw IDAException("cannot set up ODBC: no environment handle", IDAException::notConnected);
  api.SQLSetEnvAttr(iEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  try {
    connect();
  } catch (...) {
    disconnect();
    api.SQLFreeHandle(SQL_HANDLE_ENV, iEnv);
    throw;
  }
}

ODBCEngine::~ODBCEngine() {
  if (iInTransaction && iConnected && !iBroken) odbc().SQLEndTran(SQL_HANDLE_DBC, iDbc, SQL_ROLLBACK);
  disconnect();
  odbc().SQLFreeHandle(SQL_HANDLE_ENV, iEnv);
}

void ODBCEngine::connect() {
  const LibODBC& api = odbc();
  if (iDbc == nullptr && !ok(api.SQLAllocHandle(SQL_HANDLE_DBC, iEnv, &iDbc)))
    throw IDAException("cannot set up ODBC: no connection handle", IDAException::notConnected);
  // A server that does not answer would hold the whole agent for the system's TCP time-out, at
  // start and at every reconnect. A driver that has no login time-out refuses the attribute
  // (HYC00); it then waits as long as it waits.
  if (!odbcSetsLoginTimeout(iConnectionString))
    api.SQLSetConnectAttr(iDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(kDBConnectTimeoutSeconds)),
                          0);
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  const SQLRETURN result = api.SQLDriverConnect(iDbc, nullptr, sqlText(iConnectionString), SQL_NTS, out, sizeof out,
                                                &outLength, SQL_DRIVER_NOPROMPT);
  if (!ok(result)) {
    try {
      fail(SQL_HANDLE_DBC, iDbc, "cannot connect through ODBC");
    } catch (IDAException& e) {
      // Whatever the driver said, no connection is no connection.
      throw IDAException(e.text(), IDAException::connectionLost);
    }
  }
  iConnected = true;
  iBroken = false;
  // SQLite keeps date-times as text, and its driver writes a bound timestamp with milliseconds,
  // which never equals the same time as another program wrote it (a result's answer would never
  // be recorded). There they are read and bound as the text stored, as the SQLite engine does.
  SQLCHAR dbms[64] = {};
  SQLSMALLINT dbmsLength = 0;
  iDatesAsText = ok(api.SQLGetInfo(iDbc, SQL_DBMS_NAME, dbms, sizeof dbms, &dbmsLength)) &&
                 lowerCase(reinterpret_cast<const char*>(dbms)) == "sqlite";
}

void ODBCEngine::disconnect() noexcept {
  freeStatements();
  if (iDbc == nullptr) return;
  if (iConnected && !ok(odbc().SQLDisconnect(iDbc))) {
    // A driver refuses to disconnect inside a transaction, even one the lost session ended;
    // the handle would stay allocated.
    odbc().SQLEndTran(SQL_HANDLE_DBC, iDbc, SQL_ROLLBACK);
    odbc().SQLDisconnect(iDbc);
  }
  odbc().SQLFreeHandle(SQL_HANDLE_DBC, iDbc);
  iDbc = nullptr;
  iConnected = false;
}

void ODBCEngine::freeStatements() noexcept {
  for (auto& [text, statement] : iStatements) odbc().SQLFreeHandle(SQL_HANDLE_STMT, statement.handle);
  iStatements.clear();
}

void ODBCEngine::ensureConnected() {
  if (iConnected && !iBroken) return;
  if (iInTransaction && iStatementsInTransaction > 0)
    throw IDAException("the connection to the database was lost inside the transaction", IDAException::connectionLost);
  // While the server stays down every statement lands here; the log tells the loss once.
  if (!iLossLogged) osError << ts() << "reportdb: connection to the database lost; reconnecting." << std::endl;
  iLossLogged = true;
  disconnect();  // prepared statements died with the session
  connect();
  if (iInTransaction) setAutocommit(false);
  iLossLogged = false;
  osLog << ts() << "reportdb: reconnected to the database." << std::endl;
}

void ODBCEngine::fail(SQLSMALLINT theHandleType, SQLHANDLE theHandle, const std::string& theWhat) {
  std::string message;
  bool lost = false;
  bool duplicate = false;
  for (SQLSMALLINT record = 1; record <= 10; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[1024] = {};
    SQLSMALLINT length = 0;
    if (!ok(odbc().SQLGetDiagRec(theHandleType, theHandle, record, state, &native, text, sizeof text, &length))) break;
    const std::string stateText(reinterpret_cast<char*>(state));
    if (stateText.compare(0, 2, "08") == 0) lost = true;
    if (stateText == "23505") duplicate = true;
    // The SQLite driver gives no SQLSTATE of its own, only SQLite's code 19 (a constraint)
    // under HY000; its message tells a duplicate key from the other constraints.
    if (stateText == "HY000" && native == 19 && std::strstr(reinterpret_cast<char*>(text), "UNIQUE constraint failed"))
      duplicate = true;
    if (!message.empty()) message += "; ";
    message += stateText + " " + reinterpret_cast<char*>(text);
  }
  if (message.empty()) message = "no diagnostics from the driver";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (!lost && iConnected && iDbc != nullptr) {
    // Some drivers report a dropped link under a general SQLSTATE; they know it is dead.
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (ok(odbc().SQLGetConnectAttr(iDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
      lost = true;
  }
  long code = -1;
  if (lost) {
    iBroken = true;
    code = IDAException::connectionLost;
  } else if (duplicate) {
    code = IDAException::duplicateKey;
  }
  throw IDAException(theWhat + ": " + message, code);
}

void ODBCEngine::check(SQLRETURN theResult, SQLSMALLINT theHandleType, SQLHANDLE theHandle, const std::string& theWhat) {
  if (!ok(theResult)) fail(theHandleType, theHandle, theWhat);
}

void ODBCEngine::injectFault() {
  const FaultInjector::Fault fault = FaultInjector::next();
  if (fault == FaultInjector::Fault::none) return;
  // The server fails the statement (a table no schema has) or ends the session itself, so an
  // open transaction is aborted or gone there as by a real failure.
  const bool drop = fault == FaultInjector::Fault::dropConnection;
  const std::string text = drop ? "SELECT pg_terminate_backend(pg_backend_pid())" : "SELECT x FROM orvane_injected_fault";
  SQLHSTMT handle = nullptr;
  if (ok(odbc().SQLAllocHandle(SQL_HANDLE_STMT, iDbc, &handle))) {
    odbc().SQLExecDirect(handle, sqlText(text), SQL_NTS);
    odbc().SQLFreeHandle(SQL_HANDLE_STMT, handle);
  }
  if (drop) iBroken = true;
  throw IDAException(std::string("statement failed: ") + FaultInjector::kErrorText,
                     drop ? IDAException::connectionLost : -1);
}

void ODBCEngine::setAutocommit(bool theOn) {
  const SQLRETURN result = odbc().SQLSetConnectAttr(
      iDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(theOn ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
  check(result, SQL_HANDLE_DBC, iDbc, theOn ? "cannot end the transaction" : "cannot begin a transaction");
}

ODBCEngine::Statement& ODBCEngine::prepared(const std::string& theSql) {
  auto found = iStatements.find(theSql);
  if (found != iStatements.end()) return found->second;
  SQLHSTMT handle = nullptr;
  check(odbc().SQLAllocHandle(SQL_HANDLE_STMT, iDbc, &handle), SQL_HANDLE_DBC, iDbc, "cannot allocate a statement");
  const std::string text = iStoredNames.empty() ? theSql : withStoredNames(theSql, iStoredNames);
  const SQLRETURN result = odbc().SQLPrepare(handle, sqlText(text), SQL_NTS);
  if (!ok(result)) {
    try {
      fail(SQL_HANDLE_STMT, handle, "cannot prepare '" + theSql + "'");
    } catch (...) {
      odbc().SQLFreeHandle(SQL_HANDLE_STMT, handle);
      throw;
    }
  }
  Statement& statement = iStatements[theSql];
  statement.handle = handle;
  return statement;
}

long ODBCEngine::run(const std::string& theSql, const std::vector<DBValue>& theValues, std::vector<DBRow>* theRows) {
  return runShaped(theSql, theValues, DBStatementShape{}, theRows);
}

long ODBCEngine::runShaped(const std::string& theSql, const std::vector<DBValue>& theValues,
                           const DBStatementShape& theShape, std::vector<DBRow>* theRows) {
  ensureConnected();
  refuseInFailedTransaction();
  const bool first = iInTransaction && iStatementsInTransaction == 0;
  const std::size_t rowsBefore = theRows ? theRows->size() : 0;
  try {
    const long changed = execute(theSql, theValues, theShape, theRows);
    if (iInTransaction) ++iStatementsInTransaction;
    return changed;
  } catch (const IDAException& e) {
    if (iInTransaction) ++iStatementsInTransaction;
    if (!first || e.errorCode() != IDAException::connectionLost) {
      if (iInTransaction) iTransactionFailed = true;
      throw;
    }
  }
  // The connection was gone before the transaction did anything (the server restarted since
  // the last statement): run it once more on a new connection.
  if (theRows) theRows->resize(rowsBefore);
  iStatementsInTransaction = 0;
  ensureConnected();
  ++iStatementsInTransaction;
  try {
    return execute(theSql, theValues, theShape, theRows);
  } catch (const IDAException&) {
    iTransactionFailed = true;
    throw;
  }
}

void ODBCEngine::refuseInFailedTransaction() const {
  // Drivers differ after a failed statement: one rolls the whole transaction back on its own and
  // would commit what follows, another goes on. Every later statement fails, as on PostgreSQL.
  if (iInTransaction && iTransactionFailed)
    throw IDAException("a statement of the transaction failed; it must be rolled back", -1);
}

long ODBCEngine::execute(const std::string& theSql, const std::vector<DBValue>& theValues,
                         const DBStatementShape& theShape, std::vector<DBRow>* theRows) {
  injectFault();
  const LibODBC& api = odbc();
  Statement& statement = prepared(theSql);
  SQLHSTMT handle = statement.handle;
  if (statement.maxRows != theShape.maxRows) {
    check(api.SQLSetStmtAttr(handle, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(SQLULEN(theShape.maxRows)), 0),
          SQL_HANDLE_STMT, handle, "cannot limit the rows of '" + theSql + "'");
    statement.maxRows = theShape.maxRows;
  }

  // The bound buffers live until SQLExecute has returned.
  const std::size_t count = theValues.size();
  std::vector<SQLLEN> indicators(count);
  std::vector<SQL_TIMESTAMP_STRUCT> stamps(count);
  std::vector<SQLINTEGER> numbers(count);
  for (std::size_t i = 0; i < count; ++i) {
    const DBType type = theShape.valueTypes && i < theShape.valueTypes->size() ? (*theShape.valueTypes)[i] : DBType::text;
    const DBValue& value = theValues[i];
    const auto number = SQLUSMALLINT(i + 1);
    SQLRETURN result;
    if (type == DBType::datetime && value && iDatesAsText && parseTimestamp(*value, stamps[i])) {
      // As the SQLite engine stores it: the text as given, so what was read matches again.
      indicators[i] = SQLLEN(value->size());
      result = api.SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, value->size(), 0,
                                    const_cast<char*>(value->data()), 0, &indicators[i]);
    } else if (type == DBType::datetime && (!value || parseTimestamp(*value, stamps[i]))) {
      indicators[i] = value ? SQLLEN(sizeof stamps[i]) : SQL_NULL_DATA;
      // Column size and digits of seconds: 19 and 0 for whole seconds, 29 and 9 with a fraction.
      const bool fraction = stamps[i].fraction != 0;
      result = api.SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                    fraction ? 29 : 19, fraction ? 9 : 0, &stamps[i], 0, &indicators[i]);
    } else if (type == DBType::datetime) {
      throw IDAException("invalid date-time '" + *value + "' for '" + theSql + "'", -1);
    } else if (type == DBType::number) {
      numbers[i] = value ? SQLINTEGER(std::strtol(value->c_str(), nullptr, 10)) : 0;
      indicators[i] = value ? 0 : SQL_NULL_DATA;
      result = api.SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &numbers[i], 0,
                                    &indicators[i]);
    } else {
      // Drivers end a text at its first zero byte: refuse it rather than store it cut.
      if (value && value->find('\0') != std::string::npos)
        throw IDAException("a value of '" + theSql + "' holds a zero byte", -1);
      indicators[i] = value ? SQLLEN(value->size()) : SQL_NULL_DATA;
      const SQLULEN size = value && !value->empty() ? value->size() : 1;
      result = api.SQLBindParameter(handle, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                    value ? const_cast<char*>(value->data()) : nullptr, 0, &indicators[i]);
    }
    check(result, SQL_HANDLE_STMT, handle, "cannot bind a value of '" + theSql + "'");
  }

  SQLRETURN result = api.SQLExecute(handle);
  if (result == SQL_NO_DATA) return 0;  // a searched UPDATE or DELETE that found no row
  check(result, SQL_HANDLE_STMT, handle, "statement failed");

  // A prepared statement's result has the same columns at every run: asked once.
  if (statement.columnCount < 0) {
    SQLSMALLINT count = 0;
    check(api.SQLNumResultCols(handle, &count), SQL_HANDLE_STMT, handle, "statement failed");
    statement.columnCount = count;
  }
  const SQLSMALLINT columns = statement.columnCount;
  if (columns == 0) {
    SQLLEN changed = 0;
    check(api.SQLRowCount(handle, &changed), SQL_HANDLE_STMT, handle, "statement failed");
    return changed < 0 ? 0 : long(changed);
  }

  std::size_t fetched = 0;
  {
    // Always leave the cursor closed, so the statement can run again.
    struct Close {
      SQLHSTMT s;
      ~Close() { odbc().SQLFreeStmt(s, SQL_CLOSE); }
    } close{handle};
    const std::vector<DBType>* types = theShape.rowTypes;
    if (types == nullptr || types->size() != std::size_t(columns)) {
      if (!statement.described) {
        statement.columns.assign(std::size_t(columns), DBType::text);
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
          SQLSMALLINT type = 0;
          SQLCHAR name[8];
          SQLSMALLINT nameLength = 0, digits = 0, nullable = 0;
          SQLULEN size = 0;
          if (ok(api.SQLDescribeCol(handle, SQLUSMALLINT(c), name, sizeof name, &nameLength, &type, &size, &digits,
                                    &nullable)))
            statement.columns[std::size_t(c - 1)] = typeOf(type);
        }
        statement.described = true;
      }
      types = &statement.columns;
    }
    for (; theShape.maxRows == 0 || fetched < theShape.maxRows; ++fetched) {
      result = api.SQLFetch(handle);
      if (result == SQL_NO_DATA) break;
      check(result, SQL_HANDLE_STMT, handle, "cannot fetch a row");
      if (theRows == nullptr) continue;
      DBRow& row = theRows->emplace_back(std::size_t(columns));
      for (SQLSMALLINT c = 0; c < columns; ++c) {
        row[std::size_t(c)] = columnValue(handle, SQLUSMALLINT(c + 1), (*types)[std::size_t(c)], iDatesAsText, result);
        check(result, SQL_HANDLE_STMT, handle, "cannot read a column");
      }
    }
  }
  if (theShape.maxRows != 0 && fetched == theShape.maxRows) {
    // A statement cut off at its row limit is prepared afresh for its next run: the SQLite
    // driver leaves such a run unfinished, closing the cursor does not end it, and the next
    // execution reads the previous run's bound values, long freed, and finds no row. Only the
    // search for the next waiting result is limited, so no order pays for this.
    api.SQLFreeHandle(SQL_HANDLE_STMT, handle);
    iStatements.erase(theSql);
  }
  return 0;
}

std::vector<std::string> ODBCEngine::splitScript(const std::string& theSql) {
  std::vector<std::string> statements;
  std::string current;
  const auto flush = [&] {
    if (!strip(current).empty()) statements.push_back(strip(current));
    current.clear();
  };
  for (std::size_t i = 0; i < theSql.size(); ++i) {
    const char c = theSql[i];
    if (c == '-' && i + 1 < theSql.size() && theSql[i + 1] == '-') {
      const std::size_t end = theSql.find('\n', i);
      i = end == std::string::npos ? theSql.size() : end;
      current += '\n';
      continue;
    }
    std::string_view closing;
    if (c == '\'') closing = "'";
    if (c == '"') closing = "\"";
    if (c == '$' && theSql.compare(i, 2, "$$") == 0) closing = "$$";
    if (!closing.empty()) {
      const std::size_t end = theSql.find(closing, i + closing.size());
      const std::size_t stop = end == std::string::npos ? theSql.size() : end + closing.size();
      current.append(theSql, i, stop - i);
      i = stop - 1;
      continue;
    }
    if (c == ';') {
      flush();
      continue;
    }
    current += c;
  }
  flush();
  return statements;
}

void ODBCEngine::execScript(const std::string& theSql) {
  ensureConnected();
  refuseInFailedTransaction();
  if (iInTransaction) iTransactionFailed = true;  // until the script has run
  injectFault();
  const LibODBC& api = odbc();
  for (const std::string& text : splitScript(theSql)) {
    SQLHSTMT handle = nullptr;
    check(api.SQLAllocHandle(SQL_HANDLE_STMT, iDbc, &handle), SQL_HANDLE_DBC, iDbc, "cannot allocate a statement");
    struct Free {
      SQLHSTMT s;
      ~Free() { odbc().SQLFreeHandle(SQL_HANDLE_STMT, s); }
    } free{handle};
    const SQLRETURN result = api.SQLExecDirect(handle, sqlText(text), SQL_NTS);
    if (result != SQL_NO_DATA) check(result, SQL_HANDLE_STMT, handle, "statement failed");
    if (iInTransaction) ++iStatementsInTransaction;
  }
  iTransactionFailed = false;
}

void ODBCEngine::begin() {
  injectFault();
  if (iConnected && !iBroken) setAutocommit(false);
  // A broken connection is made again by the transaction's first statement.
  iInTransaction = true;
  iTransactionFailed = false;
  iStatementsInTransaction = 0;
}

void ODBCEngine::commit() {
  if (!iInTransaction) return;
  refuseInFailedTransaction();
  injectFault();
  if (iBroken || !iConnected) {
    iInTransaction = false;
    throw IDAException("cannot commit: the connection to the database was lost", IDAException::connectionLost);
  }
  const SQLRETURN result = odbc().SQLEndTran(SQL_HANDLE_DBC, iDbc, SQL_COMMIT);
  if (!ok(result)) {
    // The caller rolls back; the transaction stays open for that.
    fail(SQL_HANDLE_DBC, iDbc, "commit failed");
  }
  iInTransaction = false;
  setAutocommit(true);
}

void ODBCEngine::rollback() {
  if (!iInTransaction) return;
  // An injected fault fails the rollback only after it is done, so no transaction stays open.
  bool injected = false;
  try {
    injectFault();
  } catch (const IDAException&) {
    injected = true;
  }
  iInTransaction = false;
  if (injected && !iBroken && iConnected) {
    odbc().SQLEndTran(SQL_HANDLE_DBC, iDbc, SQL_ROLLBACK);
    setAutocommit(true);
  }
  if (injected) throw IDAException(std::string("rollback failed: ") + FaultInjector::kErrorText, -1);
  // A lost connection took the transaction with it.
  if (iBroken || !iConnected) return;
  const SQLRETURN result = odbc().SQLEndTran(SQL_HANDLE_DBC, iDbc, SQL_ROLLBACK);
  if (!ok(result)) fail(SQL_HANDLE_DBC, iDbc, "rollback failed");
  setAutocommit(true);
}

std::vector<std::string> ODBCEngine::columnsOf(const std::string& theTable) {
  ensureConnected();
  const LibODBC& api = odbc();
  std::vector<std::string> columns;
  // Servers that fold unquoted names to upper case keep the table under that name.
  for (const std::string& name : {theTable, upperCase(theTable)}) {
    SQLHSTMT handle = nullptr;
    check(api.SQLAllocHandle(SQL_HANDLE_STMT, iDbc, &handle), SQL_HANDLE_DBC, iDbc, "cannot allocate a statement");
    struct Free {
      SQLHSTMT s;
      ~Free() { odbc().SQLFreeHandle(SQL_HANDLE_STMT, s); }
    } free{handle};
    check(api.SQLColumns(handle, nullptr, 0, nullptr, 0, sqlText(name), SQL_NTS, nullptr, 0), SQL_HANDLE_STMT, handle,
          "cannot read the catalog of table " + theTable);
    for (;;) {
      const SQLRETURN result = api.SQLFetch(handle);
      if (result == SQL_NO_DATA) break;
      check(result, SQL_HANDLE_STMT, handle, "cannot read the catalog of table " + theTable);
      SQLRETURN got = SQL_SUCCESS;
      const DBValue column = columnValue(handle, 4, DBType::text, false, got);  // COLUMN_NAME
      check(got, SQL_HANDLE_STMT, handle, "cannot read the catalog of table " + theTable);
      if (!column) continue;
      columns.push_back(lowerCase(*column));
      iStoredNames[columns.back()] = *column;
    }
    if (!columns.empty()) {
      iStoredNames[lowerCase(theTable)] = name;
      break;
    }
    if (name == upperCase(theTable)) break;
  }
  return columns;
}

std::string ODBCEngine::withStoredNames(const std::string& theSql,
                                        const std::unordered_map<std::string, std::string>& theNames) {
  std::string result;
  result.reserve(theSql.size());
  for (std::size_t i = 0; i < theSql.size();) {
    const char c = theSql[i];
    if (c != '\'' && c != '"') {
      result += c;
      ++i;
      continue;
    }
    const std::size_t end = theSql.find(c, i + 1);
    if (end == std::string::npos) {
      result.append(theSql, i, std::string::npos);
      break;
    }
    const auto stored = c == '"' ? theNames.find(lowerCase(std::string_view(theSql).substr(i + 1, end - i - 1)))
                                 : theNames.end();
    if (stored != theNames.end()) {
      result += '"' + stored->second + '"';
    } else {
      result.append(theSql, i, end + 1 - i);
    }
    i = end + 1;
  }
  return result;
}
