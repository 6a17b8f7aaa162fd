/*
 * Loads the ODBC driver manager at run time with dlopen and fills the one LibODBC table with its
 * entry points through dlsym. A missing library or missing symbol raises IDAException with code
 * -1.
 */
#include "reportdb/odbcloader.h"

#include <dlfcn.h>

#include <string>

#include "reportdb/idaexception.h"

namespace {

// Looks theName up in theLibrary and stores it cast to theTarget's own pointer type; a null lookup
// raises, naming the symbol.
template <typename F>
void bind(void* theLibrary, F& theTarget, const char* theName) {
  theTarget = reinterpret_cast<F>(::dlsym(theLibrary, theName));
  if (theTarget == nullptr)
    throw IDAException(std::string("cannot use the ODBC driver manager: ") + theName + " missing", -1);
}

}  // namespace

const LibODBC& LibODBC::get() {
  // Loaded once and kept for the life of the process; a failed load is tried again next time.
  static LibODBC* loaded = nullptr;
  if (loaded != nullptr) return *loaded;
  void* library = ::dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw IDAException(std::string("cannot load the ODBC driver manager libodbc.so.2: ") + (why ? why : ""), -1);
  }
  static LibODBC api;
// Each entry is looked up under the same name as the LibODBC member it fills.
#define ORVANE_BIND(name) bind(library, api.name, #name)
  ORVANE_BIND(SQLAllocHandle);
  ORVANE_BIND(SQLBindParameter);
  ORVANE_BIND(SQLCloseCursor);
  ORVANE_BIND(SQLColumns);
  ORVANE_BIND(SQLDescribeCol);
  ORVANE_BIND(SQLDisconnect);
  ORVANE_BIND(SQLDriverConnect);
  ORVANE_BIND(SQLEndTran);
  ORVANE_BIND(SQLExecDirect);
  ORVANE_BIND(SQLExecute);
  ORVANE_BIND(SQLFetch);
  ORVANE_BIND(SQLFreeHandle);
  ORVANE_BIND(SQLFreeStmt);
  ORVANE_BIND(SQLGetConnectAttr);
  ORVANE_BIND(SQLGetData);
  ORVANE_BIND(SQLGetDiagRec);
  ORVANE_BIND(SQLGetInfo);
  ORVANE_BIND(SQLNumResultCols);
  ORVANE_BIND(SQLPrepare);
  ORVANE_BIND(SQLRowCount);
  ORVANE_BIND(SQLSetConnectAttr);
  ORVANE_BIND(SQLSetEnvAttr);
  ORVANE_BIND(SQLSetStmtAttr);
  ORVANE_BIND(SQLTables);
#undef ORVANE_BIND
  // Set only after every lookup succeeded, so a partly filled table is never returned; a throw
  // leaves it null and the next call loads again.
  loaded = &api;
  return *loaded;
}
