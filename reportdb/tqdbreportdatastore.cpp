#include "reportdb/tqdbreportdatastore.h"

#include <cctype>

#include "agent/settings.h"
#include "reportdb/pgengine.h"
#include "reportdb/sqliteengine.h"

namespace {

// Kept byte for byte equal to reportdb/schema-sqlite.sql and reportdb/schema-postgresql.sql
// (a test compares them), so the program carries its schema without needing the files.
const char* const sqliteSchema = R"SQL(-- Report database schema (SQLite). The agent creates what is missing when it connects.
-- Date-times: TEXT 'YYYY-MM-DD HH:MM:SS'; NULL when unset.

CREATE TABLE IF NOT EXISTS report (
  report_id TEXT NOT NULL,
  report_type TEXT,
  patient_id TEXT,
  patient_last TEXT,
  patient_first TEXT,
  patient_middle TEXT,
  patient_prefix TEXT,
  patient_suffix TEXT,
  patient_degree TEXT,
  patient_street TEXT,
  patient_otherdesig TEXT,
  patient_city TEXT,
  patient_state TEXT,
  patient_zip TEXT,
  patient_country TEXT,
  patient_phone TEXT,
  patient_dob TEXT,
  patient_gender TEXT,
  patient_ssn TEXT,
  clinicalhistory TEXT,
  "procedure" TEXT,
  unit_number TEXT,
  unit_title TEXT,
  owner_id TEXT,
  owner_last TEXT,
  owner_first TEXT,
  owner_middle TEXT,
  owner_prefix TEXT,
  owner_suffix TEXT,
  owner_degree TEXT,
  referring_id TEXT,
  referring_last TEXT,
  referring_first TEXT,
  referring_middle TEXT,
  referring_prefix TEXT,
  referring_suffix TEXT,
  referring_degree TEXT,
  attending_id TEXT,
  attending_last TEXT,
  attending_first TEXT,
  attending_middle TEXT,
  attending_prefix TEXT,
  attending_suffix TEXT,
  attending_degree TEXT,
  status TEXT,
  state TEXT,
  accessiontime TEXT,
  lastchange TEXT,
  finaltime TEXT,
  examtime TEXT,
  examloc TEXT,
  audiover INTEGER,
  audiofile TEXT,
  hissync TEXT,
  onhis INTEGER,
  PRIMARY KEY (report_id)
);
CREATE TABLE IF NOT EXISTS section (
  report_id TEXT NOT NULL,
  section_id TEXT NOT NULL,
  title TEXT,
  short_title TEXT,
  "text" TEXT,
  num_words INTEGER,
  words TEXT,
  state TEXT,
  createtime TEXT,
  lastchange TEXT,
  contributors TEXT,
  sent_to_lis TEXT,
  creator_id TEXT,
  creator_last TEXT,
  creator_first TEXT,
  creator_middle TEXT,
  creator_prefix TEXT,
  creator_suffix TEXT,
  creator_degree TEXT,
  PRIMARY KEY (report_id, section_id)
);
CREATE TABLE IF NOT EXISTS part (
  report_id TEXT NOT NULL,
  part_id TEXT NOT NULL,
  part_type TEXT,
  description TEXT,
  collect_datetime TEXT,
  receive_datetime TEXT,
  PRIMARY KEY (report_id, part_id)
);
CREATE TABLE IF NOT EXISTS reportdef (
  report_type TEXT NOT NULL,
  section_id TEXT NOT NULL,
  "sequence" INTEGER,
  section_title TEXT,
  short_title TEXT,
  read_only TEXT,
  "required" TEXT,
  sign_out TEXT,
  status TEXT,
  status_priority INTEGER,
  to_his TEXT,
  assign_to TEXT,
  PRIMARY KEY (report_type, section_id)
);
CREATE TABLE IF NOT EXISTS users (
  id TEXT NOT NULL,
  "authorization" TEXT,
  "password" TEXT,
  enrollid TEXT,
  lastname TEXT,
  firstname TEXT,
  middlename TEXT,
  prefixname TEXT,
  suffixname TEXT,
  degreename TEXT,
  physician_id TEXT,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS section_state ON section (state);
CREATE INDEX IF NOT EXISTS report_state_onhis ON report (state, onhis);
CREATE INDEX IF NOT EXISTS users_physician_id ON users (physician_id);
)SQL";

const char* const postgresqlSchema = R"SQL(-- Report database schema (PostgreSQL). The agent creates what is missing when it connects.
-- Date-times: TIMESTAMP; NULL when unset.

CREATE TABLE IF NOT EXISTS report (
  report_id TEXT NOT NULL,
  report_type TEXT,
  patient_id TEXT,
  patient_last TEXT,
  patient_first TEXT,
  patient_middle TEXT,
  patient_prefix TEXT,
  patient_suffix TEXT,
  patient_degree TEXT,
  patient_street TEXT,
  patient_otherdesig TEXT,
  patient_city TEXT,
  patient_state TEXT,
  patient_zip TEXT,
  patient_country TEXT,
  patient_phone TEXT,
  patient_dob TIMESTAMP,
  patient_gender TEXT,
  patient_ssn TEXT,
  clinicalhistory TEXT,
  "procedure" TEXT,
  unit_number TEXT,
  unit_title TEXT,
  owner_id TEXT,
  owner_last TEXT,
  owner_first TEXT,
  owner_middle TEXT,
  owner_prefix TEXT,
  owner_suffix TEXT,
  owner_degree TEXT,
  referring_id TEXT,
  referring_last TEXT,
  referring_first TEXT,
  referring_middle TEXT,
  referring_prefix TEXT,
  referring_suffix TEXT,
  referring_degree TEXT,
  attending_id TEXT,
  attending_last TEXT,
  attending_first TEXT,
  attending_middle TEXT,
  attending_prefix TEXT,
  attending_suffix TEXT,
  attending_degree TEXT,
  status TEXT,
  state TEXT,
  accessiontime TIMESTAMP,
  lastchange TIMESTAMP,
  finaltime TIMESTAMP,
  examtime TIMESTAMP,
  examloc TEXT,
  audiover INTEGER,
  audiofile TEXT,
  hissync TEXT,
  onhis INTEGER,
  PRIMARY KEY (report_id)
);
CREATE TABLE IF NOT EXISTS section (
  report_id TEXT NOT NULL,
  section_id TEXT NOT NULL,
  title TEXT,
  short_title TEXT,
  "text" TEXT,
  num_words INTEGER,
  words TEXT,
  state TEXT,
  createtime TIMESTAMP,
  lastchange TIMESTAMP,
  contributors TEXT,
  sent_to_lis TEXT,
  creator_id TEXT,
  creator_last TEXT,
  creator_first TEXT,
  creator_middle TEXT,
  creator_prefix TEXT,
  creator_suffix TEXT,
  creator_degree TEXT,
  PRIMARY KEY (report_id, section_id)
);
CREATE TABLE IF NOT EXISTS part (
  report_id TEXT NOT NULL,
  part_id TEXT NOT NULL,
  part_type TEXT,
  description TEXT,
  collect_datetime TIMESTAMP,
  receive_datetime TIMESTAMP,
  PRIMARY KEY (report_id, part_id)
);
CREATE TABLE IF NOT EXISTS reportdef (
  report_type TEXT NOT NULL,
  section_id TEXT NOT NULL,
  "sequence" INTEGER,
  section_title TEXT,
  short_title TEXT,
  read_only TEXT,
  "required" TEXT,
  sign_out TEXT,
  status TEXT,
  status_priority INTEGER,
  to_his TEXT,
  assign_to TEXT,
  PRIMARY KEY (report_type, section_id)
);
CREATE TABLE IF NOT EXISTS users (
  id TEXT NOT NULL,
  "authorization" TEXT,
  "password" TEXT,
  enrollid TEXT,
  lastname TEXT,
  firstname TEXT,
  middlename TEXT,
  prefixname TEXT,
  suffixname TEXT,
  degreename TEXT,
  physician_id TEXT,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS section_state ON section (state);
CREATE INDEX IF NOT EXISTS report_state_onhis ON report (state, onhis);
CREATE INDEX IF NOT EXISTS users_physician_id ON users (physician_id);
)SQL";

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

std::string TqDBReportDatastore::maskPassword(std::string_view theSetting) {
  std::string text(theSetting);
  if (startsWith(text, "postgresql://") || startsWith(text, "postgres://")) {
    // URI: scheme://user:password@host...; also ?password=... in the query part.
    const std::size_t start = text.find("://") + 3;
    const std::size_t at = text.find('@', start);
    const std::size_t slash = text.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const std::size_t colon = text.find(':', start);
      if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "****");
    }
  }
  // key=value form, and the URI query parameter: password=... up to a blank or '&'.
  for (std::size_t pos = text.find("password="); pos != std::string::npos; pos = text.find("password=", pos + 1)) {
    const std::size_t begin = pos + 9;
    std::size_t end = begin;
    if (end < text.size() && text[end] == '\'') {
      end = text.find('\'', end + 1);
      end = end == std::string::npos ? text.size() : end + 1;
    } else {
      while (end < text.size() && text[end] != ' ' && text[end] != '&') ++end;
    }
    text.replace(begin, end - begin, "****");
  }
  return text;
}

const char* TqDBReportDatastore::schemaText(Engine theEngine) noexcept {
  return theEngine == Engine::sqlite ? sqliteSchema : postgresqlSchema;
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
}

void TqDBReportDatastore::rollback() noexcept {
  if (!iInTransaction) return;
  iInTransaction = false;
  if (!iEngine) return;
  try {
    iEngine->execScript("ROLLBACK");
  } catch (const IDAException& e) {
    // The connection may be gone, which ends the transaction on the server anyway.
    osError << ts() << "reportdb: rollback failed: " << e.text() << std::endl;
  }
}

void TqDBReportDatastore::setDefaultDatastore(TqDBReportDatastore* theDatastore) noexcept {
  theDefaultDatastore = theDatastore;
}

TqDBReportDatastore* TqDBReportDatastore::defaultDatastore() noexcept { return theDefaultDatastore; }
