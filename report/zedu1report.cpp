/*
 * Implements ReportImp on database row objects: a header row (iDBReport), a current section row
 * (iDBSection) and a part row (iDBPart), with managers that select many rows at once. Most fields
 * are columns of the header row; contributors and sent_to_lis belong to the current section, and
 * order notes, accession numbers and the referring phone and fax have no column. Setters only fill
 * these objects, while add, update, updateState, retrieve, del and the section and part calls move
 * them to and from the database. Not-found and duplicate-key errors become 0 or are passed over
 * where a call expects them; other IDAExceptions go to the caller, some logged first.
 */
#include "report/zedu1report.h"

#include <cstdio>
#include <cstdlib>

#include "base/logs.h"
#include "reportdb/tqdbreportdatastore.h"

namespace {

// A lasting empty string, so getters for fields with no column can return a reference that stays
// valid after the call.
const std::string nullString;
// The fixed text that orderNotes returns in place of stored notes.
const std::string notOrderNotes = "OrderNotes not supported";

}  // namespace

// Each row object and manager is created here and owned for the object's whole life, so getters
// can hand out references into them.
Zedu1Report::Zedu1Report()
    : iDBReport(std::make_unique<TqDBReport>()),
      iDBReportManager(std::make_unique<TqDBReportManager>()),
      iDBReportDef(std::make_unique<TqDBReportDef>()),
      iDBReportDefManager(std::make_unique<TqDBReportDefManager>()),
      iDBSection(std::make_unique<TqDBSection>()),
      iDBSectionManager(std::make_unique<TqDBSectionManager>()),
      iDBPart(std::make_unique<TqDBPart>()),
      iDBPartManager(std::make_unique<TqDBPartManager>()) {
  // The row classes start with empty texts, zero numbers and NULL times; these differ.
  iDBReport->setOnhis(1);
  // The same single space that setSectionText restores, so a new section and a rewritten one start
  // with equal words.
  iDBSection->setWords(" ");
  // Makes sentToHIS read 0 until enableSentToHIS is given a nonzero value.
  iDBSection->setSent_to_lis("N");
}

Zedu1Report::~Zedu1Report() = default;

// ---- fields ----

const std::string& Zedu1Report::iD() const { return iDBReport->report_id(); }
// Changes only the header row; the section and part rows take this ID when loadSection,
// addSection, delSection, setCurrentSection or updatePart copy it.
Zedu1Report& Zedu1Report::setID(const std::string& aID) {
  iDBReport->setReport_id(aID);
  return *this;
}
const std::string& Zedu1Report::type() const { return iDBReport->report_type(); }
Zedu1Report& Zedu1Report::setType(const std::string& aType) {
  iDBReport->setReport_type(aType);
  return *this;
}
const std::string& Zedu1Report::procedure() const { return iDBReport->procedure(); }
Zedu1Report& Zedu1Report::setProcedure(const std::string& aProcedure) {
  iDBReport->setProcedure(aProcedure);
  return *this;
}
// The patient location is kept in the header's unit_title column and its ID in unit_number.
const std::string& Zedu1Report::patientLocation() const { return iDBReport->unit_title(); }
Zedu1Report& Zedu1Report::setPatientLocation(const std::string& aPatientLocation) {
  iDBReport->setUnit_title(aPatientLocation);
  return *this;
}
const std::string& Zedu1Report::patientLocationId() const { return iDBReport->unit_number(); }
Zedu1Report& Zedu1Report::setPatientLocationId(const std::string& aPatientLocationId) {
  iDBReport->setUnit_number(aPatientLocationId);
  return *this;
}
const std::string& Zedu1Report::status() const { return iDBReport->status(); }
Zedu1Report& Zedu1Report::setStatus(const std::string& aStatus) {
  iDBReport->setStatus(aStatus);
  return *this;
}
const std::string& Zedu1Report::state() const { return iDBReport->state(); }
Zedu1Report& Zedu1Report::setState(const std::string& aState) {
  iDBReport->setState(aState);
  return *this;
}
// The stored timestamp is converted again on each call; the setters convert back with
// asSQLTimeStamp.
TqTimeDate Zedu1Report::accessionTime() const { return TqTimeDate(iDBReport->accessiontime()); }
Zedu1Report& Zedu1Report::setAccessionTime(const TqTimeDate& aAccessionTime) {
  iDBReport->setAccessiontime(aAccessionTime.asSQLTimeStamp());
  return *this;
}
TqTimeDate Zedu1Report::finalTime() const { return TqTimeDate(iDBReport->finaltime()); }
Zedu1Report& Zedu1Report::setFinalTime(const TqTimeDate& aFinalTime) {
  iDBReport->setFinaltime(aFinalTime.asSQLTimeStamp());
  return *this;
}
TqTimeDate Zedu1Report::lastChange() const { return TqTimeDate(iDBReport->lastchange()); }
Zedu1Report& Zedu1Report::setLastChange(const TqTimeDate& aLastChange) {
  iDBReport->setLastchange(aLastChange.asSQLTimeStamp());
  return *this;
}
const std::string& Zedu1Report::examLoc() const { return iDBReport->examloc(); }
Zedu1Report& Zedu1Report::setExamLoc(const std::string& aExamLoc) {
  iDBReport->setExamloc(aExamLoc);
  return *this;
}
const std::string& Zedu1Report::attendingID() const { return iDBReport->attending_id(); }
Zedu1Report& Zedu1Report::setAttendingID(const std::string& aAttendingID) {
  iDBReport->setAttending_id(aAttendingID);
  return *this;
}
const std::string& Zedu1Report::ownerID() const { return iDBReport->owner_id(); }
Zedu1Report& Zedu1Report::setOwnerID(const std::string& aOwnerID) {
  iDBReport->setOwner_id(aOwnerID);
  return *this;
}
const std::string& Zedu1Report::patientID() const { return iDBReport->patient_id(); }
Zedu1Report& Zedu1Report::setPatientID(const std::string& aPatientID) {
  iDBReport->setPatient_id(aPatientID);
  return *this;
}
const std::string& Zedu1Report::patientLast() const { return iDBReport->patient_last(); }
Zedu1Report& Zedu1Report::setPatientLast(const std::string& aPatientLast) {
  iDBReport->setPatient_last(aPatientLast);
  return *this;
}
const std::string& Zedu1Report::patientFirst() const { return iDBReport->patient_first(); }
Zedu1Report& Zedu1Report::setPatientFirst(const std::string& aPatientFirst) {
  iDBReport->setPatient_first(aPatientFirst);
  return *this;
}
const std::string& Zedu1Report::patientMiddle() const { return iDBReport->patient_middle(); }
Zedu1Report& Zedu1Report::setPatientMiddle(const std::string& aPatientMiddle) {
  iDBReport->setPatient_middle(aPatientMiddle);
  return *this;
}
const std::string& Zedu1Report::patientPrefix() const { return iDBReport->patient_prefix(); }
Zedu1Report& Zedu1Report::setPatientPrefix(const std::string& aPatientPrefix) {
  iDBReport->setPatient_prefix(aPatientPrefix);
  return *this;
}
const std::string& Zedu1Report::patientSuffix() const { return iDBReport->patient_suffix(); }
Zedu1Report& Zedu1Report::setPatientSuffix(const std::string& aPatientSuffix) {
  iDBReport->setPatient_suffix(aPatientSuffix);
  return *this;
}
const std::string& Zedu1Report::patientGender() const { return iDBReport->patient_gender(); }
Zedu1Report& Zedu1Report::setPatientGender(const std::string& aPatientGender) {
  iDBReport->setPatient_gender(aPatientGender);
  return *this;
}
const std::string& Zedu1Report::patientSSN() const { return iDBReport->patient_ssn(); }
Zedu1Report& Zedu1Report::setPatientSSN(const std::string& aPatientSSN) {
  iDBReport->setPatient_ssn(aPatientSSN);
  return *this;
}
const std::string& Zedu1Report::patientOtherDesig() const { return iDBReport->patient_otherdesig(); }
Zedu1Report& Zedu1Report::setPatientOtherDesig(const std::string& aPatientOtherDesig) {
  iDBReport->setPatient_otherdesig(aPatientOtherDesig);
  return *this;
}
const std::string& Zedu1Report::patientStreet() const { return iDBReport->patient_street(); }
Zedu1Report& Zedu1Report::setPatientStreet(const std::string& aPatientStreet) {
  iDBReport->setPatient_street(aPatientStreet);
  return *this;
}
const std::string& Zedu1Report::patientCity() const { return iDBReport->patient_city(); }
Zedu1Report& Zedu1Report::setPatientCity(const std::string& aPatientCity) {
  iDBReport->setPatient_city(aPatientCity);
  return *this;
}
const std::string& Zedu1Report::patientState() const { return iDBReport->patient_state(); }
Zedu1Report& Zedu1Report::setPatientState(const std::string& aPatientState) {
  iDBReport->setPatient_state(aPatientState);
  return *this;
}
const std::string& Zedu1Report::patientCountry() const { return iDBReport->patient_country(); }
Zedu1Report& Zedu1Report::setPatientCountry(const std::string& aPatientCountry) {
  iDBReport->setPatient_country(aPatientCountry);
  return *this;
}
const std::string& Zedu1Report::patientZip() const { return iDBReport->patient_zip(); }
Zedu1Report& Zedu1Report::setPatientZip(const std::string& aPatientZip) {
  iDBReport->setPatient_zip(aPatientZip);
  return *this;
}
const std::string& Zedu1Report::patientHomePhone() const { return iDBReport->patient_phone(); }
Zedu1Report& Zedu1Report::setPatientHomePhone(const std::string& aPatientHomePhone) {
  iDBReport->setPatient_phone(aPatientHomePhone);
  return *this;
}
const std::string& Zedu1Report::referringLast() const { return iDBReport->referring_last(); }
Zedu1Report& Zedu1Report::setReferringLast(const std::string& aReferringLast) {
  iDBReport->setReferring_last(aReferringLast);
  return *this;
}
const std::string& Zedu1Report::referringFirst() const { return iDBReport->referring_first(); }
Zedu1Report& Zedu1Report::setReferringFirst(const std::string& aReferringFirst) {
  iDBReport->setReferring_first(aReferringFirst);
  return *this;
}
const std::string& Zedu1Report::referringMiddle() const { return iDBReport->referring_middle(); }
Zedu1Report& Zedu1Report::setReferringMiddle(const std::string& aReferringMiddle) {
  iDBReport->setReferring_middle(aReferringMiddle);
  return *this;
}
const std::string& Zedu1Report::referringPrefix() const { return iDBReport->referring_prefix(); }
Zedu1Report& Zedu1Report::setReferringPrefix(const std::string& aReferringPrefix) {
  iDBReport->setReferring_prefix(aReferringPrefix);
  return *this;
}
const std::string& Zedu1Report::referringSuffix() const { return iDBReport->referring_suffix(); }
Zedu1Report& Zedu1Report::setReferringSuffix(const std::string& aReferringSuffix) {
  iDBReport->setReferring_suffix(aReferringSuffix);
  return *this;
}
const std::string& Zedu1Report::referringDegree() const { return iDBReport->referring_degree(); }
Zedu1Report& Zedu1Report::setReferringDegree(const std::string& aReferringDegree) {
  iDBReport->setReferring_degree(aReferringDegree);
  return *this;
}
const std::string& Zedu1Report::HISSync() const { return iDBReport->hissync(); }
Zedu1Report& Zedu1Report::setHISSync(const std::string& aHISSync) {
  iDBReport->setHissync(aHISSync);
  return *this;
}

const std::string& Zedu1Report::orderNotes() const { return notOrderNotes; }
Zedu1Report& Zedu1Report::setOrderNotes(const std::string&) { return *this; }
const std::string& Zedu1Report::clinicalHistory() const { return iDBReport->clinicalhistory(); }
Zedu1Report& Zedu1Report::setClinicalHistory(const std::string&) { return *this; }
const std::string& Zedu1Report::accessionNumbers() const { return nullString; }
Zedu1Report& Zedu1Report::setAccessionNumbers(const std::string&) { return *this; }
// Read from the current section row, so the value changes when another section is made current.
const std::string& Zedu1Report::contributorID() const { return iDBSection->contributors(); }
Zedu1Report& Zedu1Report::setContributorID(const std::string& aContributorID) {
  iDBSection->setContributors(aContributorID);
  return *this;
}
// Only the exact text "Y" counts as sent; any other stored text, "y" included, gives 0.
int Zedu1Report::sentToHIS() const { return iDBSection->sent_to_lis() == "Y" ? 1 : 0; }
Zedu1Report& Zedu1Report::enableSentToHIS(const int aSentToHIS) {
  iDBSection->setSent_to_lis(aSentToHIS ? "Y" : "N");
  return *this;
}
// Only the date part of the stored timestamp is returned.
IDate Zedu1Report::patientDOB() const { return TqTimeDate(iDBReport->patient_dob()).date(); }
Zedu1Report& Zedu1Report::setPatientDOB(const IDate& aPatientDOB) {
  iDBReport->setPatient_dob(TqTimeDate(aPatientDOB).asSQLTimeStamp());
  return *this;
}
// One phone is stored per patient: the home phone.
const std::string& Zedu1Report::patientWorkPhone() const { return iDBReport->patient_phone(); }
Zedu1Report& Zedu1Report::setPatientWorkPhone(const std::string&) { return *this; }
const std::string& Zedu1Report::referringPhone() const { return nullString; }
Zedu1Report& Zedu1Report::setReferringPhone(const std::string&) { return *this; }
const std::string& Zedu1Report::referringFax() const { return nullString; }
Zedu1Report& Zedu1Report::setReferringFax(const std::string&) { return *this; }
// Read straight from the header row, which the constructor starts at 1.
int Zedu1Report::onHIS() const { return iDBReport->onhis(); }
Zedu1Report& Zedu1Report::setOnHIS(const int aOnHIS) {
  iDBReport->setOnhis(aOnHIS);
  return *this;
}

// ---- parts ----

Zedu1Report& Zedu1Report::updatePart(const std::string& partId, const std::string& partType,
                                     const std::string& partDescr, const TqTimeDate& partCollected,
                                     const TqTimeDate& partReceived) {
  // A copy of the ID, used for the part keys and in every log line below.
  const std::string reportId = iD();
  // Keys go in first so delIfPresent acts on this part; a part that is not there is no error.
  iDBPart->setReport_id(reportId).setPart_id(partId);
  try {
    // Delete then add replaces the stored part as a whole rather than merging its old columns with
    // the new ones.
    iDBPart->delIfPresent();
  } catch (const IDAException& e) {
    // Going on would let the order be stored without this part replaced.
    osError << ts() << "zedu1report: error deleting part: Report ID:" << reportId << " Part ID:" << partId
            << " DB2 error:" << e.errorCode() << std::endl;
    // Rethrown after logging, so the add below is not tried.
    throw;
  }
  // The keys are set again together with the new columns before the insert.
  iDBPart->setReport_id(reportId).setPart_id(partId).setPart_type(partType).setDescription(partDescr);
  iDBPart->setCollect_datetime(partCollected.asSQLTimeStamp());  // unset time -> NULL
  iDBPart->setReceive_datetime(partReceived.asSQLTimeStamp());
  try {
    iDBPart->add();
    if (DebugOn)
      osLog << ts() << "zedu1report: added part: " << partId << "-" << partType << "-" << partDescr
            << " for report id=" << reportId << std::endl;
  } catch (const IDAException& e) {
    // A duplicate key is passed over: it is logged in debug mode, the call returns normally and
    // the row already stored keeps its values.
    if (e.errorCode() != IDAException::duplicateKey) {
      osError << ts() << "zedu1report: error adding part: Report ID:" << reportId << " Part ID:" << partId
              << " DB2 error:" << e.errorCode() << std::endl;
      throw;
    }
    if (DebugOn)
      osLog << ts() << "zedu1report: updatePart: Report ID:" << reportId << " Part ID:" << partId
            << " already exists." << std::endl;
  }
  return *this;
}

// ---- sections ----

const std::string& Zedu1Report::getSectionNames() { return iDBSection->section_id(); }

// The key is the header's report_id with the given section ID, so the header ID must be set first;
// if the read throws, the section row keeps the new keys and the error is logged with the caller's
// name before it goes on.
void Zedu1Report::loadSection(const char* caller, const std::string& theSectionID) {
  iDBSection->setReport_id(iDBReport->report_id()).setSection_id(theSectionID);
  try {
    iDBSection->retrieve();
  } catch (const IDAException&) {
    osError << ts() << "zedu1report: " << caller << ": section_id=" << theSectionID
            << " report_id=" << iDBReport->report_id() << std::endl;
    throw;
  }
}

// The reference points into the section row and changes when another section is loaded or set.
const std::string& Zedu1Report::getSectionText(const std::string& theSectionID) {
  loadSection("getSectionText", theSectionID);
  return iDBSection->text();
}

Zedu1Report& Zedu1Report::setSectionText(const std::string& theText) {
  // Only in memory; addSection, update or updateState write it, and the word count and words are
  // reset along with the text.
  iDBSection->setNum_words(0).setWords(" ").setText(theText);
  return *this;
}

Zedu1Report& Zedu1Report::setSectionShortTitle(const std::string& theShortTitle) {
  iDBSection->setShort_title(theShortTitle);
  return *this;
}

// The section ID is not used: the state goes on whichever section is current.
Zedu1Report& Zedu1Report::setSectionState(const std::string&, const std::string& theState) {
  iDBSection->setState(theState);
  return *this;
}

Zedu1Report& Zedu1Report::setCurrentSection(const std::string& theSectionID) {
  if (DebugOn)
    osLog << ts() << "zedu1report: setting current section '" << theSectionID << "' for report id '"
          << iDBReport->report_id() << "'." << std::endl;
  // An empty ID clears the section without a database read; the other section fields stay as they
  // were in memory, but update and updateState then skip the section row.
  if (theSectionID.empty()) {
    iDBSection->setReport_id(iDBReport->report_id()).setSection_id(theSectionID);
    return *this;
  }
  loadSection("setCurrentSection", theSectionID);
  return *this;
}

Zedu1Report& Zedu1Report::addSection(const std::string& theSectionName) {
  // The row in memory, with whatever text, title and state were set on it, is inserted under this
  // name.
  iDBSection->setReport_id(iDBReport->report_id()).setSection_id(theSectionName);
  // updateReportStatus runs only when hasText accepts the section text, and it runs before the
  // insert, so it has run even if the insert then throws.
  if (hasText(iDBSection->text())) updateReportStatus();
  try {
    iDBSection->add();
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report: error adding new row to section table:\n" << e.text() << std::endl;
    // Unlike add, a duplicate section key is not turned into 0; it is logged and thrown like any
    // other error.
    throw;
  }
  if (DebugOn)
    osLog << ts() << "zedu1report: added section '" << theSectionName << "' for report id '"
          << iDBReport->report_id() << "'." << std::endl;
  return *this;
}

Zedu1Report& Zedu1Report::delSection(const std::string& theSectionID) {
  iDBSection->setReport_id(iDBReport->report_id()).setSection_id(theSectionID);
  try {
    // A section that is not there is no error.
    iDBSection->delIfPresent();
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report: delSection: DB2 error code=" << e.errorCode() << std::endl;
    throw;
  }
  return *this;
}

// ---- lifecycle ----

int Zedu1Report::add() {
  try {
    iDBReport->add();
  } catch (const IDAException& e) {
    // Only a duplicate key becomes 0; any other error goes to the caller without a log line.
    if (e.errorCode() == IDAException::duplicateKey) return 0;
    throw;
  }
  return 1;
}

int Zedu1Report::update() {
  try {
    iDBReport->update();
    // The section is written only when one is current; if the header is not found, the section
    // update is not tried.
    if (!iDBSection->section_id().empty()) iDBSection->update();
  } catch (const IDADataObjectNotFound&) {
    return 0;
  }
  return 1;
}

int Zedu1Report::updateState() {
  try {
    // One row only, chosen by whether a section is current.
    if (!iDBSection->section_id().empty()) {
      iDBSection->update();
    } else {
      iDBReport->update();
    }
  } catch (const IDADataObjectNotFound&) {
    return 0;
  }
  return 1;
}

int Zedu1Report::retrieve() {
  try {
    // Reads the header for the report_id now set; the section row is left as it is.
    iDBReport->retrieve();
  } catch (const IDADataObjectNotFound&) {
    return 0;
  }
  return 1;
}

int Zedu1Report::delHeader() {
  const std::string id = iDBReport->report_id();
  try {
    // delIfPresent returns false when no header was there, and that becomes 0.
    if (!iDBReport->delIfPresent()) return 0;
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report: del: DB2 error code=" << e.errorCode() << std::endl;
    throw;
  }
  if (DebugOn) osLog << ts() << "zedu1report: deleted report; id = " << id << std::endl;
  return 1;
}

int Zedu1Report::del() {
  const std::string id = iDBReport->report_id();
  // Stays 1 unless the header was missing; the sections, parts and file below are removed either
  // way.
  int result = 1;
  try {
    iDBReport->del();
  } catch (const IDADataObjectNotFound&) {
    if (DebugOn) osLog << ts() << " Zedu1Report::del() Report ID: " << id << " NOT FOUND" << std::endl;
    result = 0;
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report: del: DB2 error code=" << e.errorCode() << std::endl;
    throw;
  }
  if (DebugOn) osLog << ts() << "zedu1report: deleting sections for report id " << id << " ..." << std::endl;

  // A header-less case still has its sections, parts and speech file removed. Only a row that is
  // gone already is passed over: any other error leaves the case to be rolled back whole.
  try {
    // All sections of the report are selected first, then deleted one by one through iDBSection.
    iDBSectionManager->select("report_id = ?", {id});
    // The report ID is set once; inside the loop only the section ID changes.
    iDBSection->setReport_id(id);
    for (const TqDBSection& row : iDBSectionManager->items()) {
      iDBSection->setSection_id(row.section_id());
      if (DebugOn)
        osLog << ts() << "zedu1report: deleting section: " << iDBSection->section_id()
              << " for report: " << iDBSection->report_id() << std::endl;
      iDBSection->delIfPresent();
    }
  } catch (const IDAException& e) {
    osError << ts() << "zedu1report: error deleting report section. code=" << e.errorCode() << std::endl;
    throw;
  }

  // Parts are selected the same way; a failure of this select is thrown without a log line.
  iDBPartManager->select("report_id = ?", {id});
  for (const TqDBPart& row : iDBPartManager->items()) {
    // Each part is addressed by the report ID and part ID of the selected row.
    iDBPart->setPart_id(row.part_id()).setReport_id(row.report_id());
    if (DebugOn)
      osLog << ts() << "zedu1report: deleting part: " << iDBPart->part_id() << " for report: " << iDBPart->report_id()
            << std::endl;
    try {
      iDBPart->delIfPresent();
    } catch (const IDAException& e) {
      osError << ts() << "zedu1report: error deleting part. code=" << e.errorCode() << std::endl;
      throw;
    }
  }

  // The file goes only with the case: inside a transaction, once it has committed.
  const std::string speechFile = speechFilePath(id);
  // An empty path means there is no speech file to remove.
  if (!speechFile.empty()) {
    // Captures the path by value so the lambda still holds it when it runs after del has returned;
    // the result of std::remove is not checked.
    auto removeFile = [speechFile] { std::remove(speechFile.c_str()); };  // a missing file is no error
    // With no default datastore the file is removed at once.
    if (TqDBReportDatastore* datastore = TqDBReportDatastore::defaultDatastore()) {
      datastore->afterCommit(removeFile);
    } else {
      removeFile();
    }
  }

  // Logged only when the header was found.
  if (result == 1 && DebugOn) osLog << ts() << "zedu1report: deleted report; id = " << id << std::endl;
  return result;
}
