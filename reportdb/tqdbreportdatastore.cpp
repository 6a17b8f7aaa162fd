#include "reportdb/tqdbreportdatastore.h"

#include <cctype>

#include "base/logs.h"
#include "reportdb/conninfo.h"
#include "reportdb/pgengine.h"
#include "reportdb/schema.h"  // generated from reportdb/schema-*.sql
#include "reportdb/sqliteengine.h"

namespace {

TqDBReportDatastore* theDefaultDatastore = nullptr;

bool startsWith(std::string_view theText, std::string_view thePrefix) {
  return theText.substr(0, thePrefix.size()) == thePrefix;
}

}  // namespace

TqDBReportDatastore::TqDBReportDatastore(std::string theSetting, std::string theAgentDir)
    : iSetting(std::move(theSetting)), iAgentDir(std::move(theAgentDir)), iEngineKind(engineFor(iSetting)) {}

TqDBReportDatastore::~TqDBReportDatastore() {
  if (theDefaultDatastore == this) theDefaultDatastore = nullptr;
  rollback();
}

TqDBReportDatastore::Engine TqDBReportDatastore::engineFor(std::string_view theSetting) noexcept {
  if (startsWith(theSetting, "postgresql://") || startsWith(theSetting, "postgres://") ||
      theSetting.find("dbname=") != std::string_view::npos || theSetting.find("host=") != std::string_view::npos)
    return Engine::postgresql;
  return Engine::sqlite;
}

// One masking rule for every place a connection string is shown (the ini echo, log lines).
std::string TqDBReportDatastore::maskPassword(std::string_view theSetting) { return maskConninfo(theSetting); }

const char* TqDBReportDatastore::schemaText(Engine theEngine) noexcept {
  return theEngine == Engine::sqlite ? kSqliteSchema : kPostgresqlSchema;
}

std::string TqDBReportDatastore::sqlitePath() const {
  if (!iSetting.empty()) return iSetting;
  std::string path = iAgentDir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "zavuda.db";
}

std::string TqDBReportDatastore::description() const {
  if (iEngineKind == Engine::postgresql) return "PostgreSQL " + maskPassword(iSetting);
  return "SQLite " + sqlitePath();
}

void TqDBReportDatastore::connect() {
  disconnect();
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
  // SQLite: take the write lock now. A database another program holds locked then costs one busy
  // timeout here, not one per statement of the transaction.
  const char* statement = iEngineKind == Engine::sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  try {
    dbEngine().execScript(statement);
  } catch (const IDAException& e) {
    // A server restart is noticed only by the first statement after it. Nothing has been done
    // yet, so begin once more; the engine reconnects first.
    if (iEngineKind != Engine::postgresql || e.errorCode() != PGEngine::connectionLost) throw;
    dbEngine().execScript(statement);
  }
  iInTransaction = true;
}

void TqDBReportDatastore::commit() {
  if (!iInTransaction) return;
  try {
    dbEngine().execScript("COMMIT");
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
    iEngine->execScript("ROLLBACK");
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
