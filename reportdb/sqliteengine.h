#pragma once
// SQLiteEngine: DBEngine over one SQLite file, opened in WAL mode with synchronous=FULL (a
// committed order survives a power loss) and a busy timeout of 5000 ms (the reporting
// application shares the file). Owns the connection and its cached prepared statements.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "reportdb/dbengine.h"

class SQLiteEngine : public DBEngine {
 public:
  // Opens (creating if missing) theFileName. Raises IDAException.
  explicit SQLiteEngine(const std::string& theFileName);
  ~SQLiteEngine() override;

  long run(const std::string& theSql, const std::vector<DBValue>& theValues, std::vector<DBRow>* theRows) override;
  void execScript(const std::string& theSql) override;
  // Takes the write lock at once: a database another program holds locked then costs one busy
  // timeout here, not one per statement of the transaction.
  void begin() override { execScript("BEGIN IMMEDIATE"); }

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* theStatement) const noexcept { sqlite3_finalize(theStatement); }
  };
  [[noreturn]] void fail(int theCode, const std::string& theWhat) const;
  // Raises the error a test armed for this statement (reportdb/faultinjector.h).
  void injectFault() const;

  sqlite3* iDb = nullptr;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StatementDeleter>> iStatements;
};
