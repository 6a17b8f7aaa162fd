#pragma once
// DBEngine: the small interface between the row classes and one database engine
// (SQLiteEngine, PGEngine). Values travel as text or NULL in both directions; the engines
// convert them to and from the column types.

#include <optional>
#include <string>
#include <vector>

using DBValue = std::optional<std::string>;  // nullopt is SQL NULL
using DBRow = std::vector<DBValue>;

class DBEngine {
 public:
  virtual ~DBEngine() = default;

  // Runs one statement whose values are bound to its '?' placeholders, never pasted into the
  // text. The statement is prepared on first use and reused for every later call with the
  // same text. Appends result rows to theRows when given. Returns the number of rows the
  // statement changed. Raises IDAException (-803 on a duplicate key).
  virtual long run(const std::string& theSql, const std::vector<DBValue>& theValues,
                   std::vector<DBRow>* theRows = nullptr) = 0;

  // Runs statements without parameters (schema, transaction control).
  virtual void execScript(const std::string& theSql) = 0;
};
