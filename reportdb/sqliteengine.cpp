/*
 * Runs SQL on one SQLite connection. run() compiles each distinct statement text once and caches
 * it in iStatements, binds values as text or NULL, and steps through all rows; execScript() runs
 * scripts without caching. Both let the fault injector fail a statement first. Every failure
 * becomes an IDAException coded duplicateKey for a primary-key or unique violation and otherwise
 * -(1000 + primary result code), so SQLITE_BUSY gives -1005.
 */
#include "reportdb/sqliteengine.h"

#include "reportdb/faultinjector.h"
#include "reportdb/idaexception.h"

SQLiteEngine::SQLiteEngine(const std::string& theFileName) {
  const int rc = sqlite3_open_v2(theFileName.c_str(), &iDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that holds the error text, and that handle must
    // be closed all the same.
    const std::string message = iDb ? sqlite3_errmsg(iDb) : sqlite3_errstr(rc);
    sqlite3_close(iDb);
    iDb = nullptr;
    throw IDAException("cannot open SQLite database '" + theFileName + "': " + message, -rc);
  }
  // Without extended codes the PRIMARYKEY and UNIQUE comparisons in fail() and execScript() could
  // never match, and duplicates would get the generic constraint code.
  sqlite3_extended_result_codes(iDb, 1);
  sqlite3_busy_timeout(iDb, 5000);
  // A constructor that throws never runs the destructor, so the handle is closed here before
  // rethrowing.
  try {
    execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF;");
  } catch (...) {
    sqlite3_close(iDb);
    throw;
  }
}

SQLiteEngine::~SQLiteEngine() {
  iStatements.clear();  // finalize before closing
  sqlite3_close(iDb);
}

void SQLiteEngine::fail(int theCode, const std::string& theWhat) const {
  const int primary = theCode & 0xff;
  const bool duplicate = theCode == SQLITE_CONSTRAINT_PRIMARYKEY || theCode == SQLITE_CONSTRAINT_UNIQUE;
  const long code = duplicate ? IDAException::duplicateKey : -(1000 + long(primary));
  // The message is read before the throw, so the Reset guard in run(), which calls sqlite3_reset
  // during unwinding, cannot replace it.
  throw IDAException(theWhat + ": " + sqlite3_errmsg(iDb), code);
}

void SQLiteEngine::injectFault() const {
  if (FaultInjector::next() == FaultInjector::Fault::none) return;
  throw IDAException(std::string("statement failed: ") + FaultInjector::kErrorText, -(1000 + long(SQLITE_ERROR)));
}

long SQLiteEngine::run(const std::string& theSql, const std::vector<DBValue>& theValues, std::vector<DBRow>* theRows) {
  injectFault();
  auto found = iStatements.find(theSql);
  if (found == iStatements.end()) {
    sqlite3_stmt* raw = nullptr;
    // Only the first statement of theSql is compiled and any text after it is ignored, so
    // multi-statement text belongs in execScript().
    const int rc = sqlite3_prepare_v3(iDb, theSql.c_str(), int(theSql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot prepare '" + theSql + "'");
    found = iStatements.emplace(theSql, std::unique_ptr<sqlite3_stmt, StatementDeleter>(raw)).first;
  }
  sqlite3_stmt* statement = found->second.get();
  // Always leave the statement reset and unbound, so it holds no lock and no stale value.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{statement};

  if (int(theValues.size()) != sqlite3_bind_parameter_count(statement))
    throw IDAException("wrong number of values for '" + theSql + "'", -1);
  for (std::size_t i = 0; i < theValues.size(); ++i) {
    // SQLITE_STATIC binds without copying, so theValues must stay alive through the step loop; the
    // guard clears the bindings before run() returns.
    const int rc = theValues[i] ? sqlite3_bind_text(statement, int(i + 1), theValues[i]->data(),
                                                    int(theValues[i]->size()), SQLITE_STATIC)
                                : sqlite3_bind_null(statement, int(i + 1));
    if (rc != SQLITE_OK) fail(rc, "cannot bind a value of '" + theSql + "'");
  }
  const int columns = sqlite3_column_count(statement);
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "statement failed");
    if (theRows == nullptr) continue;
    DBRow& row = theRows->emplace_back(std::size_t(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(statement, c) == SQLITE_NULL) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      row[std::size_t(c)].emplace(text, std::size_t(sqlite3_column_bytes(statement, c)));
    }
  }
  // An UPDATE touching 3 rows returns 3, and a SELECT returns 0 however many rows it gave.
  return sqlite3_stmt_readonly(statement) ? 0 : long(sqlite3_changes(iDb));
}

void SQLiteEngine::execScript(const std::string& theSql) {
  injectFault();
  char* message = nullptr;
  // sqlite3_exec stops at the first failing statement, and the ones before it stay applied unless
  // a transaction is open.
  const int rc = sqlite3_exec(iDb, theSql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    const bool duplicate = rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE;
    throw IDAException("SQLite: " + text, duplicate ? IDAException::duplicateKey : -(1000 + long(rc & 0xff)));
  }
}
