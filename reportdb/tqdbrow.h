#pragma once
// TqDBRow: the common part of the row classes (TqDBReport, TqDBSection, TqDBPart,
// TqDBReportDef, TqDBUser). A row holds one value per column, key columns first; every
// operation runs a prepared statement with bound values on the default datastore.
//
// TqDBManager<Row>: select(condition, values) runs "SELECT ... WHERE condition" with the
// values bound to the condition's '?' placeholders and replaces items(), which the manager
// owns; a row taken from items() stays valid until the next select on the same manager.
// Values and columns are bound by their column types (a date-time as a date-time).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reportdb/dbengine.h"
#include "reportdb/idadataobjectnotfound.h"
#include "reportdb/idaexception.h"

using TqDBColumnType = DBType;

struct TqDBColumn {
  const char* name;
  TqDBColumnType type;
};

// A table: its columns in schema order, the first keyCount of them forming the key, and the
// statement texts built once from them.
struct TqDBTable {
  TqDBTable(const char* theName, std::vector<TqDBColumn> theColumns, std::size_t theKeyCount);
  std::string name;
  std::vector<TqDBColumn> columns;
  std::size_t keyCount;
  std::string insertSql, updateSql, deleteSql, retrieveSql, selectPrefix;
  // The value types of those statements: every column; the key; non-key columns then the key.
  std::vector<DBType> columnTypes, keyTypes, updateTypes;
};

class TqDBRow {
 public:
  virtual ~TqDBRow() = default;

  virtual void add();       // IDAException -803 when the key exists
  virtual void update();    // IDADataObjectNotFound when the key is missing
  virtual void del();       // IDADataObjectNotFound when the key is missing
  // del() for callers to whom a missing row is no failure: false then, and no exception thrown,
  // which costs more than the statement on the path of every new order.
  bool delIfPresent();
  virtual void retrieve();  // IDADataObjectNotFound when the key is missing
  // Writes theColumns of this row, by its key, only where each expected column still holds its
  // value (NULL matching NULL): compare and set in one statement, so a row another program changed
  // in between is left alone. Returns the number of rows changed (0 or 1).
  using Expected = std::pair<std::size_t, DBValue>;
  long updateIfUnchanged(const std::vector<std::size_t>& theColumns, const std::vector<Expected>& theExpected);

  const TqDBTable& table() const noexcept { return *iTable; }
  bool isNull(std::size_t theColumn) const noexcept { return !iValues[theColumn].has_value(); }
  // Takes the values of a result row in column order (used by the managers).
  void assignValues(DBRow&& theValues) { iValues = std::move(theValues); }
  const DBRow& values() const noexcept { return iValues; }

 protected:
  explicit TqDBRow(const TqDBTable& theTable);
  TqDBRow(const TqDBRow&) = default;
  TqDBRow& operator=(const TqDBRow&) = default;

  const std::string& textValue(std::size_t theColumn) const noexcept;  // NULL reads as ""
  int32_t numberValue(std::size_t theColumn) const noexcept;           // NULL reads as 0
  void setTextValue(std::size_t theColumn, std::string_view theValue) { iValues[theColumn] = std::string(theValue); }
  void setNumberValue(std::size_t theColumn, int32_t theValue) { iValues[theColumn] = std::to_string(theValue); }
  // A date-time column takes the text of TqTimeDate::asSQLTimeStamp(); the empty text
  // (an unspecified time) is stored as NULL.
  void setDateTimeValue(std::size_t theColumn, std::string_view theValue);
  void setNullValue(std::size_t theColumn, int theFlag) {
    if (theFlag) iValues[theColumn].reset();
  }

 private:
  std::vector<DBValue> keyValues() const;

  const TqDBTable* iTable;
  DBRow iValues;
};

// Runs a select for a manager; the rows come back in the order the database returns them,
// at most theMaxRows of them (0: all).
std::vector<DBRow> tqdbSelect(const TqDBTable& theTable, std::string_view theCondition,
                              const std::vector<std::string>& theValues, std::size_t theMaxRows = 0);

// The result list of a manager.
template <class Row>
class TqDBRowList {
 public:
  bool isEmpty() const noexcept { return iRows.empty(); }
  std::size_t numberOfElements() const noexcept { return iRows.size(); }
  const Row& firstElement() const { return iRows.front(); }
  Row& firstElement() { return iRows.front(); }
  auto begin() const noexcept { return iRows.begin(); }
  auto end() const noexcept { return iRows.end(); }
  auto begin() noexcept { return iRows.begin(); }
  auto end() noexcept { return iRows.end(); }
  std::vector<Row>& rows() noexcept { return iRows; }

 private:
  std::vector<Row> iRows;
};

template <class Row>
class TqDBManager {
 public:
  // theCondition is SQL text written by this program with '?' for each value; the values
  // are bound, never pasted (text values). At most theMaxRows rows (0: all). Replaces items().
  // Raises IDAException.
  void select(std::string_view theCondition, const std::vector<std::string>& theValues = {},
              std::size_t theMaxRows = 0) {
    std::vector<DBRow> rows = tqdbSelect(Row::tableInfo(), theCondition, theValues, theMaxRows);
    std::vector<Row>& items = iItems.rows();
    items.clear();
    items.reserve(rows.size());
    for (DBRow& row : rows) {
      items.emplace_back();
      items.back().assignValues(std::move(row));
    }
  }
  const TqDBRowList<Row>& items() const noexcept { return iItems; }
  TqDBRowList<Row>& items() noexcept { return iItems; }

 private:
  TqDBRowList<Row> iItems;
};

// Accessor generators for the row classes: getter `name()`, setter `setName(value)`, the column's
// position `name_column`, and for date-time columns `setNameToNull(flag)`.
#define TQDB_TEXT(Class, col, Col, idx)                                        \
  static constexpr std::size_t col##_column = idx;                            \
  const std::string& col() const noexcept { return textValue(idx); }          \
  Class& set##Col(std::string_view theValue) {                                \
    setTextValue(idx, theValue);                                              \
    return *this;                                                             \
  }
#define TQDB_NUMBER(Class, col, Col, idx)                                      \
  static constexpr std::size_t col##_column = idx;                            \
  int32_t col() const noexcept { return numberValue(idx); }                   \
  Class& set##Col(int32_t theValue) {                                         \
    setNumberValue(idx, theValue);                                            \
    return *this;                                                             \
  }
#define TQDB_DATETIME(Class, col, Col, idx)                                    \
  static constexpr std::size_t col##_column = idx;                            \
  const std::string& col() const noexcept { return textValue(idx); }          \
  Class& set##Col(std::string_view theValue) {                                \
    setDateTimeValue(idx, theValue);                                          \
    return *this;                                                             \
  }                                                                           \
  Class& set##Col##ToNull(int theFlag) {                                      \
    setNullValue(idx, theFlag);                                               \
    return *this;                                                             \
  }
