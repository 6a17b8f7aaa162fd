#pragma once
// DBEngine: the small interface between the row classes and one database engine
// (SQLiteEngine, PGEngine, ODBCEngine). Values travel as text or NULL in both directions; the
// engines convert them to and from the column types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using DBValue = std::optional<std::string>;  // nullopt is SQL NULL
using DBRow = std::vector<DBValue>;

// The type of a column as the row classes know it. A date-time travels as the text
// 'YYYY-MM-DD HH:MM:SS'.
enum class DBType : uint8_t { text, number, datetime };

// What the caller knows of a statement beyond its text: the type of each bound value and of
// each result column (text, or as the driver describes it, where not given) and the most rows
// it wants (0: all).
struct DBStatementShape {
  const std::vector<DBType>* valueTypes = nullptr;
  const std::vector<DBType>* rowTypes = nullptr;
  std::size_t maxRows = 0;
};

// Seconds an attempt to connect to a database server may take unless the connection string sets
// the driver's own time-out.
inline constexpr int kDBConnectTimeoutSeconds = 5;

class DBEngine {
 public:
  virtual ~DBEngine() = default;

  // Runs one statement whose values are bound to its '?' placeholders, never pasted into the
  // text. The statement is prepared on first use and reused for every later call with the
  // same text. Appends result rows to theRows when given. Returns the number of rows the
  // statement changed. Raises IDAException (-803 on a duplicate key).
  virtual long run(const std::string& theSql, const std::vector<DBValue>& theValues,
                   std::vector<DBRow>* theRows = nullptr) = 0;

  // run() with the statement's shape. Engines that bind every value as text leave the
  // conversion to the server and limit the rows in the text (LIMIT is valid in SQLite and
  // PostgreSQL); an engine that binds by type overrides this.
  virtual long runShaped(const std::string& theSql, const std::vector<DBValue>& theValues,
                         const DBStatementShape& theShape, std::vector<DBRow>* theRows) {
    if (theShape.maxRows == 0) return run(theSql, theValues, theRows);
    return run(theSql + " LIMIT " + std::to_string(theShape.maxRows), theValues, theRows);
  }

  // Runs statements without parameters (schema, test set-up).
  virtual void execScript(const std::string& theSql) = 0;

  // Transactions (not nested). Statements outside one commit on their own.
  virtual void begin() { execScript("BEGIN"); }
  virtual void commit() { execScript("COMMIT"); }
  virtual void rollback() { execScript("ROLLBACK"); }
};
