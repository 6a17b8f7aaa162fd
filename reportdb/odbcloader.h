#pragma once
// LibODBC: the unixODBC driver manager, loaded when the first ODBC connection is made, as libpq
// is: a site without ODBC never maps it (nor the driver it would load).

#include <sql.h>
#include <sqlext.h>

class LibODBC {
 public:
  // The loaded library; raises IDAException when libodbc.so.2 cannot be loaded.
  static const LibODBC& get();

  decltype(&::SQLAllocHandle) SQLAllocHandle;
  decltype(&::SQLBindParameter) SQLBindParameter;
  decltype(&::SQLCloseCursor) SQLCloseCursor;
  decltype(&::SQLColumns) SQLColumns;
  decltype(&::SQLDescribeCol) SQLDescribeCol;
  decltype(&::SQLDisconnect) SQLDisconnect;
  decltype(&::SQLDriverConnect) SQLDriverConnect;
  decltype(&::SQLEndTran) SQLEndTran;
  decltype(&::SQLExecDirect) SQLExecDirect;
  decltype(&::SQLExecute) SQLExecute;
  decltype(&::SQLFetch) SQLFetch;
  decltype(&::SQLFreeHandle) SQLFreeHandle;
  decltype(&::SQLFreeStmt) SQLFreeStmt;
  decltype(&::SQLGetConnectAttr) SQLGetConnectAttr;
  decltype(&::SQLGetData) SQLGetData;
  decltype(&::SQLGetDiagRec) SQLGetDiagRec;
  decltype(&::SQLGetInfo) SQLGetInfo;
  decltype(&::SQLNumResultCols) SQLNumResultCols;
  decltype(&::SQLPrepare) SQLPrepare;
  decltype(&::SQLRowCount) SQLRowCount;
  decltype(&::SQLSetConnectAttr) SQLSetConnectAttr;
  decltype(&::SQLSetEnvAttr) SQLSetEnvAttr;
  decltype(&::SQLSetStmtAttr) SQLSetStmtAttr;
  decltype(&::SQLTables) SQLTables;

 private:
  LibODBC() = default;
};
