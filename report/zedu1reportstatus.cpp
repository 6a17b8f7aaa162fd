// Zedu1Report: the status rules and the search for the next result to send.
#include "report/zedu1report.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/logs.h"
#include "report/reportstatus.h"
#include "reportdb/tqdbreportdatastore.h"

namespace {

template <class Manager>
void selectForStatus(Manager& manager, const char* where, const std::string& value, const char* what,
                     const std::string& condition) {
  try {
    manager.select(where, {value});
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report::setupStatus: " << "error retrieving " << what << ": " << condition
            << e.errorCode() << std::endl;
    throw;
  }
}

}  // namespace

bool Zedu1Report::hasText(const std::string& theText) { return !strip(theText).empty(); }

void Zedu1Report::setupStatus() {
  std::string condition = "report_id='" + iD() + "' ";
  selectForStatus(*iDBReportManager, "report_id = ?", iD(), "report", condition);
  if (!iDBReportManager->items().isEmpty()) {
    const TqDBReport& stored = iDBReportManager->items().firstElement();
    if (DebugOn)
      osLog << ts() << "zedu1report::setupStatus Retrieved: " << condition << " Status [" << stored.status() << "]"
            << std::endl;
    if (status() == StatusAccessioned) {
      osError << ts() << "ERROR: New Accession received for case that already exists, " << condition << std::endl;
    } else if (!isFinalOrCanceled(status())) {
      iDBReport->setStatus(stored.status());
    }
  }
  condition = "report_type='" + type() + "'";
  selectForStatus(*iDBReportDefManager, "report_type = ?", type(), "reportDef", condition);
  reportDefs = iDBReportDefManager->items().rows();
}

std::string Zedu1Report::getSectionStatus(const std::string& theSectionId) const {
  for (const TqDBReportDef& def : reportDefs)
    if (def.section_id() == theSectionId) return def.status();
  return std::string();
}

int32_t Zedu1Report::getSectionStatusPriority(const std::string& theStatus) const {
  for (const TqDBReportDef& def : reportDefs)
    if (def.status() == theStatus) return def.status_priority();
  return INT32_MAX;
}

void Zedu1Report::updateReportStatus() {
  if (!hasText(iDBSection->text())) return;
  const std::string sectionStatus = getSectionStatus(iDBSection->section_id());
  if (sectionStatus.empty()) return;
  const std::string& reportStatus = status();
  if (isFinalOrCanceled(reportStatus)) return;
  // Smaller priority is stronger; on a tie the later section wins.
  if (reportStatus.empty() || getSectionStatusPriority(sectionStatus) <= getSectionStatusPriority(reportStatus))
    iDBReport->setStatus(sectionStatus);
}

int Zedu1Report::retrieveNextPending() {
  if (DebugOn) osLog << ts() << "Zedu1Report::retrieveNextPending entered:" << std::endl;
  const int result = findPendingSection() || findPendingHeader() ? 1 : 0;
  if (DebugOn) osLog << ts() << "Zedu1Report::retrieveNextPending return[" << result << "]" << std::endl;
  return result;
}

long Zedu1Report::countPending() {
  // Counted on the state indexes alone: the 'Changed' sections (those of a case not yet on the IS
  // included, which wait too) and the 'Changed' headers of cases on the IS. Looking up each
  // section's case as the search below does costs 3 us a section, 60 ms at 20,000 waiting.
  // Two rows added here rather than one SELECT without FROM, which DB2 and Oracle refuse.
  static const std::string sql =
      "SELECT count(*) FROM \"section\" WHERE state = ?"
      " UNION ALL SELECT count(*) FROM \"report\" WHERE state = ? AND onhis = 1";
  TqDBReportDatastore* datastore = TqDBReportDatastore::defaultDatastore();
  if (!datastore) return -1;
  try {
    std::vector<DBRow> rows;
    datastore->dbEngine().run(sql, {std::string(StateChanged), std::string(StateChanged)}, &rows);
    if (rows.size() != 2) return -1;
    long waiting = 0;
    for (const DBRow& row : rows) {
      if (row.empty() || !row[0]) return -1;
      waiting += std::atol(row[0]->c_str());
    }
    return waiting;
  } catch (const IDAException& e) {
    if (DebugOn) osLog << ts() << "zedu1report: countPending: " << e.errorCode() << std::endl;
    return -1;
  }
}

bool Zedu1Report::findPendingSection() {
  try {
    // Only the first section that can go out is used: the database finds it, instead of every
    // 'Changed' section being read for each one sent (quadratic in a backlog after a downtime).
    // The report is looked up per candidate section through a scalar subquery rather than EXISTS:
    // PostgreSQL turns EXISTS into a join and, in a backlog where most sections are 'Changed',
    // walks the reports instead, passing every report already sent (5 ms per search at 2,000).
    iDBSectionManager->select(
        "state = ? AND (SELECT \"report\".\"onhis\" FROM \"report\" WHERE \"report\".\"report_id\" = "
        "\"section\".\"report_id\") = 1",
        {std::string(StateChanged)}, 1);
  } catch (const IDAException& e) {
    osLog << ts() << "zedu1report: retrieveNextPending: " << " error searching for 'Changed' sections: "
          << e.errorCode() << std::endl;
    // Raised, not taken for "nothing pending": the link then tries again on its next connection
    // instead of idling with results waiting.
    throw;
  }
  if (iDBSectionManager->items().isEmpty()) return false;
  if (DebugOn) osLog << ts() << "Zedu1Report::retrieveNextPending: Have Changed Sections:" << std::endl;
  for (const TqDBSection& section : iDBSectionManager->items()) {
    // Copies, so the current rows survive later selections on the managers.
    *iDBSection = section;
    try {
      iDBReportManager->select("report_id = ? and onhis=1", {section.report_id()});
    } catch (const IDAException& e) {
      osError << ts() << "zedu1report: retrieveNextPending: " << "error searching for reports: " << e.errorCode()
              << std::endl;
      throw;
    }
    if (!iDBReportManager->items().isEmpty()) {
      *iDBReport = iDBReportManager->items().firstElement();
      if (DebugOn)
        osLog << ts() << "zedu1report: retrieved pending report id = " << iDBReport->report_id()
              << ", section id = " << iDBSection->section_id() << std::endl;
      return true;
    }
  }
  return false;
}

bool Zedu1Report::findPendingHeader() {
  try {
    iDBReportManager->select("state = ? and onhis=1", {std::string(StateChanged)}, 1);
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report: retrieveNextPending: " << "error searching for reports: " << e.errorCode()
            << std::endl;
    throw;
  }
  if (iDBReportManager->items().isEmpty()) return false;
  if (DebugOn) osLog << ts() << "Zedu1Report::retrieveNextPending: Have Changed Reports:" << std::endl;
  // The header alone goes out: the current section is the section row's initial values.
  static const TqDBSection noSection;
  *iDBSection = noSection;
  iDBSection->setSection_id("");
  *iDBReport = iDBReportManager->items().firstElement();
  if (DebugOn) osLog << ts() << "zedu1report: retrieved pending report id = " << iDBReport->report_id() << std::endl;
  return true;
}

ResultMark Zedu1Report::resultMark() const {
  ResultMark mark;
  mark.reportId = iDBReport->report_id();
  mark.sectionId = iDBSection->section_id();
  if (!mark.sectionId.empty()) {
    mark.text = iDBSection->values()[TqDBSection::text_column];
    mark.lastChange = iDBSection->values()[TqDBSection::lastchange_column];
  } else {
    mark.lastChange = iDBReport->values()[TqDBReport::lastchange_column];
    mark.status = iDBReport->values()[TqDBReport::status_column];
  }
  return mark;
}

int Zedu1Report::recordOutcome(const ResultMark& theMark, bool theAccepted) {
  const std::string_view state = theAccepted ? StateSent : StateRejected;
  long changed = 0;
  // Only the outcome columns are written: whatever else another program changed meanwhile stays.
  if (!theMark.sectionId.empty()) {
    TqDBSection row;
    row.setReport_id(theMark.reportId).setSection_id(theMark.sectionId).setState(state).setSent_to_lis("Y");
    std::vector<std::size_t> columns{TqDBSection::state_column};
    if (theAccepted) columns.push_back(TqDBSection::sent_to_lis_column);
    changed = row.updateIfUnchanged(
        columns, {{TqDBSection::text_column, theMark.text}, {TqDBSection::lastchange_column, theMark.lastChange}});
  } else {
    TqDBReport row;
    row.setReport_id(theMark.reportId).setState(state);
    changed = row.updateIfUnchanged(
        {TqDBReport::state_column},
        {{TqDBReport::lastchange_column, theMark.lastChange}, {TqDBReport::status_column, theMark.status}});
  }
  return changed ? 1 : 0;
}
