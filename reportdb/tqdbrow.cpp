/*
 * Maps row objects onto SQL through the process-wide default datastore. TqDBTable turns a column
 * list and a key count into fixed INSERT, UPDATE, DELETE and SELECT texts, plus the type lists
 * that match their placeholders. TqDBRow keeps one optional text per column and passes those texts
 * and values to runShaped, whose braced shape gives the parameter types and, for queries, the
 * result column types. Each statement fetches the engine anew, so an unconnected datastore
 * connects at first use.
 */
#include "reportdb/tqdbrow.h"

#include <cstdlib>

#include "reportdb/tqdbreportdatastore.h"

namespace {

// Double quotes keep each name an identifier exactly as written, whether or not it is a keyword.
std::string quoted(const std::string& theName) { return "\"" + theName + "\""; }

// Looked up for each statement, so a change of default datastore applies at once; when none is
// set, this raises notConnected.
DBEngine& engine() {
  TqDBReportDatastore* datastore = TqDBReportDatastore::defaultDatastore();
  if (datastore == nullptr) throw IDAException("no database connection", IDAException::notConnected);
  return datastore->dbEngine();
}

}  // namespace

TqDBTable::TqDBTable(const char* theName, std::vector<TqDBColumn> theColumns, std::size_t theKeyCount)
    : name(theName), columns(std::move(theColumns)), keyCount(theKeyCount) {
  std::string all, marks, sets, where;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string column = quoted(columns[i].name);
    all += (i ? ", " : "") + column;
    marks += i ? ", ?" : "?";
    columnTypes.push_back(columns[i].type);
    // For part, with a key of 2, this gives WHERE "report_id" = ? AND "part_id" = ?, and SET lists
    // the other four columns.
    if (i < keyCount) {
      where += (i ? " AND " : "") + column + " = ?";
    } else {
      sets += (sets.empty() ? "" : ", ") + column + " = ?";
    }
  }
  const std::string table = quoted(name);
  insertSql = "INSERT INTO " + table + " (" + all + ") VALUES (" + marks + ")";
  updateSql = "UPDATE " + table + " SET " + sets + " WHERE " + where;
  deleteSql = "DELETE FROM " + table + " WHERE " + where;
  retrieveSql = "SELECT " + all + " FROM " + table + " WHERE " + where;
  selectPrefix = "SELECT " + all + " FROM " + table + " WHERE ";
  // updateTypes follows the placeholders of updateSql: the non-key types first, then the key
  // types.
  keyTypes.assign(columnTypes.begin(), columnTypes.begin() + std::ptrdiff_t(keyCount));
  updateTypes.assign(columnTypes.begin() + std::ptrdiff_t(keyCount), columnTypes.end());
  updateTypes.insert(updateTypes.end(), keyTypes.begin(), keyTypes.end());
}

// Keeps the table's address, so the description must outlive the row.
TqDBRow::TqDBRow(const TqDBTable& theTable) : iTable(&theTable), iValues(theTable.columns.size()) {
  for (std::size_t i = 0; i < iValues.size(); ++i) {
    switch (theTable.columns[i].type) {
      case TqDBColumnType::text: iValues[i] = std::string(); break;
      case TqDBColumnType::number: iValues[i] = std::string("0"); break;
      case TqDBColumnType::datetime: break;  // NULL
    }
  }
}

// A NULL yields a static empty string; otherwise the reference points into iValues and lasts only
// until that value is replaced.
const std::string& TqDBRow::textValue(std::size_t theColumn) const noexcept {
  static const std::string empty;
  const DBValue& value = iValues[theColumn];
  return value ? *value : empty;
}

int32_t TqDBRow::numberValue(std::size_t theColumn) const noexcept {
  const DBValue& value = iValues[theColumn];
  // strtol reads the leading digits, so "12x" gives 12 and "abc" gives 0.
  return value ? int32_t(std::strtol(value->c_str(), nullptr, 10)) : 0;
}

void TqDBRow::setDateTimeValue(std::size_t theColumn, std::string_view theValue) {
  // An empty value means NULL, so setting "" clears the date-time.
  if (theValue.empty()) {
    iValues[theColumn].reset();
  } else {
    iValues[theColumn] = std::string(theValue);
  }
}

std::vector<DBValue> TqDBRow::keyValues() const {
  return std::vector<DBValue>(iValues.begin(), iValues.begin() + std::ptrdiff_t(iTable->keyCount));
}

void TqDBRow::add() { engine().runShaped(iTable->insertSql, iValues, {&iTable->columnTypes}, nullptr); }

void TqDBRow::update() {
  // Values of the non-key columns, then the key for the WHERE clause.
  std::vector<DBValue> values(iValues.begin() + std::ptrdiff_t(iTable->keyCount), iValues.end());
  values.insert(values.end(), iValues.begin(), iValues.begin() + std::ptrdiff_t(iTable->keyCount));
  // The change count is 0 when no row has this key, and that becomes IDADataObjectNotFound.
  if (engine().runShaped(iTable->updateSql, values, {&iTable->updateTypes}, nullptr) == 0)
    throw IDADataObjectNotFound("no " + iTable->name + " row with this key to update");
}

void TqDBRow::del() {
  if (!delIfPresent()) throw IDADataObjectNotFound("no " + iTable->name + " row with this key to delete");
}

// Changes only theColumns, and only while each expected column still holds its value. For part,
// theColumns {3} and theExpected {{3, "old"}} give UPDATE "part" SET "description" = ? WHERE
// "report_id" = ? AND "part_id" = ? AND "description" = ?. The result is 0 when the row is gone or
// has changed.
long TqDBRow::updateIfUnchanged(const std::vector<std::size_t>& theColumns, const std::vector<Expected>& theExpected) {
  std::string sql = "UPDATE " + quoted(iTable->name) + " SET ";
  std::vector<DBValue> values;
  std::vector<DBType> types;
  for (std::size_t i = 0; i < theColumns.size(); ++i) {
    sql += (i ? ", " : "") + quoted(iTable->columns[theColumns[i]].name) + " = ?";
    values.push_back(iValues[theColumns[i]]);
    types.push_back(iTable->columns[theColumns[i]].type);
  }
  sql += " WHERE ";
  for (std::size_t i = 0; i < iTable->keyCount; ++i) {
    sql += (i ? " AND " : "") + quoted(iTable->columns[i].name) + " = ?";
    values.push_back(iValues[i]);
    types.push_back(iTable->columns[i].type);
  }
  // The text differs with each NULL, so a handful of prepared statements serve every call.
  for (const auto& [column, value] : theExpected) {
    // An expected NULL becomes IS NULL with nothing bound, because = NULL matches no row.
    sql += " AND " + quoted(iTable->columns[column].name) + (value ? " = ?" : " IS NULL");
    if (value) {
      values.push_back(value);
      types.push_back(iTable->columns[column].type);
    }
  }
  return engine().runShaped(sql, values, {&types}, nullptr);
}

bool TqDBRow::delIfPresent() {
  return engine().runShaped(iTable->deleteSql, keyValues(), {&iTable->keyTypes}, nullptr) != 0;
}

void TqDBRow::retrieve() {
  std::vector<DBRow> rows;
  engine().runShaped(iTable->retrieveSql, keyValues(), {&iTable->keyTypes, &iTable->columnTypes}, &rows);
  if (rows.empty()) throw IDADataObjectNotFound("no " + iTable->name + " row with this key");
  iValues = std::move(rows.front());
}

// theCondition follows "WHERE " verbatim and needs one '?' per value, and every value binds as
// non-NULL text. Each distinct condition text is prepared and cached on its own, so values belong
// in theValues, not in the text.
std::vector<DBRow> tqdbSelect(const TqDBTable& theTable, std::string_view theCondition,
                              const std::vector<std::string>& theValues, std::size_t theMaxRows) {
  std::vector<DBValue> values(theValues.begin(), theValues.end());
  std::vector<DBRow> rows;
  engine().runShaped(theTable.selectPrefix + std::string(theCondition), values,
                     {nullptr, &theTable.columnTypes, theMaxRows}, &rows);
  return rows;
}
