#include "reportdb/tqdbreportdatastore.h"

#include <algorithm>
#include <cctype>

#include "base/fatalerror.h"
#include "base/logs.h"
#include "base/utils.h"
#include "reportdb/conninfo.h"
#include "reportdb/odbcengine.h"
#include "reportdb/pgengine.h"
#include "reportdb/schema.h"  // generated from reportdb/schema-*.sql
#include "reportdb/sqliteengine.h"
#include "reportdb/tqdbpart.h"
#include "reportdb/tqdbreport.h"
#include "reportdb/tqdbreportdef.h"
#include "reportdb/tqdbsection.h"
#include "reportdb/tqdbuser.h"

namespace {

TqDBReportDatastore* theDefaultDatastore = nullptr;

bool startsWith(std::string_view theText, std::string_view thePrefix) {
  return theText.substr(0, thePrefix.size()) == thePrefix;
}

constexpr std::string_view odbcPrefix = "odbc:";

// The tables and columns the row classes use that the database lacks, "table" or
// "table.column", as the catalog tells.
std::string missingSchema(ODBCEngine& theEngine) {
  std::string missing;
  for (const TqDBTable* table : {&TqDBReport::tableInfo(), &TqDBSection::tableInfo(), &TqDBPart::tableInfo(),
                                 &TqDBReportDef::tableInfo(), &TqDBUser::tableInfo()}) {
    const std::vector<std::string> present = theEngine.columnsOf(table->name);
    if (present.empty()) {
      missing += (missing.empty() ? "" : ", ") + table->name;
      continue;
    }
    for (const TqDBColumn& column : table->columns) {
      if (std::find(present.begin(), present.end(), column.name) == present.end())
        missing += (missing.empty() ? "" : ", ") + table->name + "." + column.name;
    }
  }
  return missing;
}

}  // namespace

TqDBReportDatastore::TqDBReportDatastore(std::string theSetting, std::string theAgentDir)
    : iSetting(std::move(theSetting)), iAgentDir(std::move(theAgentDir)), iEngineKind(engineFor(iSetting)) {}

TqDBReportDatastore::~TqDBReportDatastore() {
  if (theDefaultDatastore == this) theDefaultDatastore = nullptr;
  rollback();
}

TqDBReportDatastore::Engine TqDBReportDatastore::engineFor(std::string_view theSetting) noexcept {
  if (startsWith(lowerCase(theSetting.substr(0, odbcPrefix.size())), odbcPrefix)) return Engine::odbc;
  if (startsWith(theSetting, "postgresql://") || startsWith(theSetting, "postgres://") ||
      theSetting.find("dbname=") != std::string_view::npos || theSetting.find("host=") != std::string_view::npos)
    return Engine::postgresql;
  return Engine::sqlite;
}

// One masking rule for every place a connection string is shown (the ini echo, log lines).
std::string TqDBReportDatastore::maskPassword(std::string_view theSetting) { return maskConninfo(theSetting); }

const char* TqDBReportDatastore::schemaText(Engine theEngine) noexcept {
  switch (theEngine) {
    case Engine::sqlite: return kSqliteSchema;
    case Engine::postgresql: return kPostgresqlSchema;
    case Engine::odbc: break;
  }
  return "";
}

std::string TqDBReportDatastore::sqlitePath() const {
  if (!iSetting.empty()) return iSetting;
  std::string path = iAgentDir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "zavuda.db";
}

std::string TqDBReportDatastore::description() const {
  if (iEngineKind == Engine::postgresql) return "PostgreSQL " + maskPassword(iSetting);
  if (iEngineKind == Engine::odbc) return "ODBC " + maskPassword(iSetting).substr(odbcPrefix.size());
  return "SQLite " + sqlitePath();
}

void TqDBReportDatastore::connect() {
  disconnect();
  if (iEngineKind == Engine::odbc) {
    // The reporting system owns the schema on its server: check it, create nothing.
    auto engine = std::make_unique<ODBCEngine>(iSetting.substr(odbcPrefix.size()));
    const std::string missing = missingSchema(*engine);
    if (!missing.empty()) {
      const std::string line = "reportdb: the report database lacks what the agent uses: " + missing;
      // The first check ends the program: the setting names the wrong database, or the
      // reporting system's schema is not there, and nothing the agent does would work. Once it
      // has passed, a reconnect that finds the schema incomplete meets a server in maintenance
      // (a table being rebuilt, a restore): the statement fails like one on a server that is
      // down, the order is not acknowledged as stored, and the next use tries again. Told once
      // until it changes or the schema is back.
      if (!iSchemaPassed) {
        osError << ts() << line << std::endl;
        throw FatalError(line);
      }
      if (line != iSchemaToldLine) osError << ts() << line << "; trying again at the next use." << std::endl;
      iSchemaToldLine = line;
      throw IDAException(line, IDAException::notConnected);
    }
    iSchemaPassed = true;
    iSchemaToldLine.clear();
    iEngine = std::move(engine);
    return;
  }
  if (iEngineKind == Engine::postgresql) {
    iEngine = std::make_unique<PGEngine>(iSetting);
  } else {
    iEngine = std::make_unique<SQLiteEngine>(sqlitePath());
  }
  try {
    iEngine->execScript(schemaText(iEngineKind));
  } catch (...) {
    iEngine.reset();
    throw;
  }
}

void TqDBReportDatastore::disconnect() noexcept {
  rollback();
  iEngine.reset();
}

DBEngine& TqDBReportDatastore::dbEngine() {
  if (!iEngine) {
    try {
      connect();
    } catch (const IDAException& e) {
      throw IDAException(std::string("no database connection: ") + e.text(), IDAException::notConnected);
    }
  }
  return *iEngine;
}

void TqDBReportDatastore::begin() {
  if (iInTransaction) throw IDAException("a transaction is already open", -1);
  try {
    dbEngine().begin();
  } catch (const IDAException& e) {
    // A server restart is noticed only by the first statement after it. Nothing has been done
    // yet, so begin once more; the engine reconnects first.
    if (e.errorCode() != IDAException::connectionLost) throw;
    dbEngine().begin();
  }
  iInTransaction = true;
}

void TqDBReportDatastore::commit() {
  if (!iInTransaction) return;
  try {
    dbEngine().commit();
  } catch (const IDAException&) {
    // A failed COMMIT (SQLite busy, say) may leave the transaction open; end it, so the
    // order is not half applied by a later statement's commit.
    rollback();
    throw;
  }
  iInTransaction = false;
  std::vector<std::function<void()>> actions;
  actions.swap(iAfterCommit);
  for (const auto& action : actions) action();
}

void TqDBReportDatastore::afterCommit(std::function<void()> theAction) {
  if (iInTransaction) {
    iAfterCommit.push_back(std::move(theAction));
  } else {
    theAction();
  }
}

void TqDBReportDatastore::rollback() noexcept {
  iAfterCommit.clear();
  if (!iInTransaction) return;
  iInTransaction = false;
  if (!iEngine) return;
  try {
    iEngine->rollback();
  } catch (const IDAException& e) {
    // The transaction may still be open on the server, and the next one would then run inside
    // it and commit its remains. Closing the connection ends it there; the next use reconnects.
    osError << ts() << "reportdb: rollback failed; closing the connection: " << e.text() << std::endl;
    iEngine.reset();
  }
}

void TqDBReportDatastore::setDefaultDatastore(TqDBReportDatastore* theDatastore) noexcept {
  theDefaultDatastore = theDatastore;
}

TqDBReportDatastore* TqDBReportDatastore::defaultDatastore() noexcept { return theDefaultDatastore; }
