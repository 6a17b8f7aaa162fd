/*
 * Implements the Report handle by handing each call to a Zedu1Report that the constructor creates
 * and iImp holds for the Report's whole life. Getters pass back what the implementation returns,
 * so a string reference points into Zedu1Report's row objects and shows later changes to that row.
 * Setters pass the value down and return *this, which lets a caller chain them, as in
 * report.setID(id).setType(t).add(). Integer results of the lifecycle calls come back unchanged,
 * so 0 and 1 keep the meaning ReportImp gives them.
 */
#include "report/report.h"

#include "report/reportimp.h"
#include "report/zedu1report.h"

// Each Report builds its own Zedu1Report, so no two Report objects share row state; that
// constructor also sets the current section's sent_to_lis to "N", so sentToHIS reads 0 on a new
// report.
Report::Report() : iImp(std::make_unique<Zedu1Report>()) {}
// Builds a fresh Zedu1Report just as the default constructor does, so a copy of a retrieved report
// holds none of its fields and needs setID and retrieve before it can be used.
Report::Report(const Report&) : iImp(std::make_unique<Zedu1Report>()) {}
// Defaulted here, after reportimp.h is included, because report.h only declares ReportImp and
// std::unique_ptr needs the complete type where its deleter runs.
Report::~Report() = default;
// The pointer does not own the object and stays usable only as long as this Report, since no
// method of this class resets or replaces iImp.
ReportImp* Report::GetReportImp() const { return iImp.get(); }

// With Zedu1Report the reference is the header row's report_id; setID changes only that row, and
// the section and part rows take the ID when a section or part call copies it over.
const std::string& Report::iD() const { return iImp->iD(); }
Report& Report::setID(const std::string& aID) {
  iImp->setID(aID);
  return *this;
}
const std::string& Report::type() const { return iImp->type(); }
Report& Report::setType(const std::string& aType) {
  iImp->setType(aType);
  return *this;
}
// With Zedu1Report, orderNotes returns one fixed text and setOrderNotes stores nothing, so a value
// set here cannot be read back.
const std::string& Report::orderNotes() const { return iImp->orderNotes(); }
Report& Report::setOrderNotes(const std::string& aOrderNotes) {
  iImp->setOrderNotes(aOrderNotes);
  return *this;
}
const std::string& Report::clinicalHistory() const { return iImp->clinicalHistory(); }
Report& Report::setClinicalHistory(const std::string& aClinicalHistory) {
  iImp->setClinicalHistory(aClinicalHistory);
  return *this;
}
const std::string& Report::procedure() const { return iImp->procedure(); }
Report& Report::setProcedure(const std::string& aProcedure) {
  iImp->setProcedure(aProcedure);
  return *this;
}
// Zedu1Report keeps the location in the header row's unit_title column and its ID in unit_number.
const std::string& Report::patientLocation() const { return iImp->patientLocation(); }
Report& Report::setPatientLocation(const std::string& aPatientLocation) {
  iImp->setPatientLocation(aPatientLocation);
  return *this;
}
const std::string& Report::patientLocationId() const { return iImp->patientLocationId(); }
Report& Report::setPatientLocationId(const std::string& aPatientLocationId) {
  iImp->setPatientLocationId(aPatientLocationId);
  return *this;
}
// status holds texts such as "<Accessioned>" or "<Final>" and state holds texts such as "Changed"
// or "<Sent>", as listed in reportstatus.h; nothing here keeps other texts out.
const std::string& Report::status() const { return iImp->status(); }
Report& Report::setStatus(const std::string& aStatus) {
  iImp->setStatus(aStatus);
  return *this;
}
const std::string& Report::state() const { return iImp->state(); }
Report& Report::setState(const std::string& aState) {
  iImp->setState(aState);
  return *this;
}
// Returned by value: Zedu1Report builds a new TqTimeDate from the stored timestamp on each call,
// and the setter stores asSQLTimeStamp of the given time.
TqTimeDate Report::accessionTime() const { return iImp->accessionTime(); }
Report& Report::setAccessionTime(const TqTimeDate& aAccessionTime) {
  iImp->setAccessionTime(aAccessionTime);
  return *this;
}
TqTimeDate Report::finalTime() const { return iImp->finalTime(); }
Report& Report::setFinalTime(const TqTimeDate& aFinalTime) {
  iImp->setFinalTime(aFinalTime);
  return *this;
}
TqTimeDate Report::lastChange() const { return iImp->lastChange(); }
Report& Report::setLastChange(const TqTimeDate& aLastChange) {
  iImp->setLastChange(aLastChange);
  return *this;
}
const std::string& Report::examLoc() const { return iImp->examLoc(); }
Report& Report::setExamLoc(const std::string& aExamLoc) {
  iImp->setExamLoc(aExamLoc);
  return *this;
}
// With Zedu1Report, accessionNumbers returns an empty string and the setter drops its value.
const std::string& Report::accessionNumbers() const { return iImp->accessionNumbers(); }
Report& Report::setAccessionNumbers(const std::string& aAccessionNumbers) {
  iImp->setAccessionNumbers(aAccessionNumbers);
  return *this;
}
const std::string& Report::attendingID() const { return iImp->attendingID(); }
Report& Report::setAttendingID(const std::string& aAttendingID) {
  iImp->setAttendingID(aAttendingID);
  return *this;
}
const std::string& Report::ownerID() const { return iImp->ownerID(); }
Report& Report::setOwnerID(const std::string& aOwnerID) {
  iImp->setOwnerID(aOwnerID);
  return *this;
}
// Unlike most fields, the contributor is kept on the current section row, so it follows
// setCurrentSection and reaches the database through addSection, update or updateState while a
// section is current.
const std::string& Report::contributorID() const { return iImp->contributorID(); }
Report& Report::setContributorID(const std::string& aContributorID) {
  iImp->setContributorID(aContributorID);
  return *this;
}
// Also kept on the current section: enableSentToHIS stores "Y" for any nonzero value and "N" for
// 0, and sentToHIS gives 1 only for "Y", so enableSentToHIS(2) reads back as 1.
int Report::sentToHIS() const { return iImp->sentToHIS(); }
Report& Report::enableSentToHIS(const int aSentToHIS) {
  iImp->enableSentToHIS(aSentToHIS);
  return *this;
}
const std::string& Report::patientID() const { return iImp->patientID(); }
Report& Report::setPatientID(const std::string& aPatientID) {
  iImp->setPatientID(aPatientID);
  return *this;
}
const std::string& Report::patientLast() const { return iImp->patientLast(); }
Report& Report::setPatientLast(const std::string& aPatientLast) {
  iImp->setPatientLast(aPatientLast);
  return *this;
}
const std::string& Report::patientFirst() const { return iImp->patientFirst(); }
Report& Report::setPatientFirst(const std::string& aPatientFirst) {
  iImp->setPatientFirst(aPatientFirst);
  return *this;
}
const std::string& Report::patientMiddle() const { return iImp->patientMiddle(); }
Report& Report::setPatientMiddle(const std::string& aPatientMiddle) {
  iImp->setPatientMiddle(aPatientMiddle);
  return *this;
}
const std::string& Report::patientPrefix() const { return iImp->patientPrefix(); }
Report& Report::setPatientPrefix(const std::string& aPatientPrefix) {
  iImp->setPatientPrefix(aPatientPrefix);
  return *this;
}
const std::string& Report::patientSuffix() const { return iImp->patientSuffix(); }
Report& Report::setPatientSuffix(const std::string& aPatientSuffix) {
  iImp->setPatientSuffix(aPatientSuffix);
  return *this;
}
// Zedu1Report keeps the date of birth as a timestamp and returns only its date part.
IDate Report::patientDOB() const { return iImp->patientDOB(); }
Report& Report::setPatientDOB(const IDate& aPatientDOB) {
  iImp->setPatientDOB(aPatientDOB);
  return *this;
}
const std::string& Report::patientGender() const { return iImp->patientGender(); }
Report& Report::setPatientGender(const std::string& aPatientGender) {
  iImp->setPatientGender(aPatientGender);
  return *this;
}
const std::string& Report::patientSSN() const { return iImp->patientSSN(); }
Report& Report::setPatientSSN(const std::string& aPatientSSN) {
  iImp->setPatientSSN(aPatientSSN);
  return *this;
}
const std::string& Report::patientOtherDesig() const { return iImp->patientOtherDesig(); }
Report& Report::setPatientOtherDesig(const std::string& aPatientOtherDesig) {
  iImp->setPatientOtherDesig(aPatientOtherDesig);
  return *this;
}
const std::string& Report::patientStreet() const { return iImp->patientStreet(); }
Report& Report::setPatientStreet(const std::string& aPatientStreet) {
  iImp->setPatientStreet(aPatientStreet);
  return *this;
}
const std::string& Report::patientCity() const { return iImp->patientCity(); }
Report& Report::setPatientCity(const std::string& aPatientCity) {
  iImp->setPatientCity(aPatientCity);
  return *this;
}
const std::string& Report::patientState() const { return iImp->patientState(); }
Report& Report::setPatientState(const std::string& aPatientState) {
  iImp->setPatientState(aPatientState);
  return *this;
}
const std::string& Report::patientCountry() const { return iImp->patientCountry(); }
Report& Report::setPatientCountry(const std::string& aPatientCountry) {
  iImp->setPatientCountry(aPatientCountry);
  return *this;
}
const std::string& Report::patientZip() const { return iImp->patientZip(); }
Report& Report::setPatientZip(const std::string& aPatientZip) {
  iImp->setPatientZip(aPatientZip);
  return *this;
}
const std::string& Report::patientHomePhone() const { return iImp->patientHomePhone(); }
Report& Report::setPatientHomePhone(const std::string& aPatientHomePhone) {
  iImp->setPatientHomePhone(aPatientHomePhone);
  return *this;
}
// With Zedu1Report, setPatientWorkPhone stores nothing and patientWorkPhone returns the number set
// by setPatientHomePhone.
const std::string& Report::patientWorkPhone() const { return iImp->patientWorkPhone(); }
Report& Report::setPatientWorkPhone(const std::string& aPatientWorkPhone) {
  iImp->setPatientWorkPhone(aPatientWorkPhone);
  return *this;
}
const std::string& Report::referringLast() const { return iImp->referringLast(); }
Report& Report::setReferringLast(const std::string& aReferringLast) {
  iImp->setReferringLast(aReferringLast);
  return *this;
}
const std::string& Report::referringFirst() const { return iImp->referringFirst(); }
Report& Report::setReferringFirst(const std::string& aReferringFirst) {
  iImp->setReferringFirst(aReferringFirst);
  return *this;
}
const std::string& Report::referringMiddle() const { return iImp->referringMiddle(); }
Report& Report::setReferringMiddle(const std::string& aReferringMiddle) {
  iImp->setReferringMiddle(aReferringMiddle);
  return *this;
}
const std::string& Report::referringPrefix() const { return iImp->referringPrefix(); }
Report& Report::setReferringPrefix(const std::string& aReferringPrefix) {
  iImp->setReferringPrefix(aReferringPrefix);
  return *this;
}
const std::string& Report::referringSuffix() const { return iImp->referringSuffix(); }
Report& Report::setReferringSuffix(const std::string& aReferringSuffix) {
  iImp->setReferringSuffix(aReferringSuffix);
  return *this;
}
const std::string& Report::referringDegree() const { return iImp->referringDegree(); }
Report& Report::setReferringDegree(const std::string& aReferringDegree) {
  iImp->setReferringDegree(aReferringDegree);
  return *this;
}
// Zedu1Report stores no referring phone or fax: both getters return an empty string and both
// setters drop their value.
const std::string& Report::referringPhone() const { return iImp->referringPhone(); }
Report& Report::setReferringPhone(const std::string& aReferringPhone) {
  iImp->setReferringPhone(aReferringPhone);
  return *this;
}
const std::string& Report::referringFax() const { return iImp->referringFax(); }
Report& Report::setReferringFax(const std::string& aReferringFax) {
  iImp->setReferringFax(aReferringFax);
  return *this;
}
const std::string& Report::HISSync() const { return iImp->HISSync(); }
Report& Report::setHISSync(const std::string& aHISSync) {
  iImp->setHISSync(aHISSync);
  return *this;
}
// Unlike the setters, this writes a part row at once for the current iD(), first deleting any part
// with the same report and part ID, so call setID before it; database errors other than a
// duplicate key are thrown.
Report& Report::updatePart(const std::string& partId, const std::string& partType, const std::string& partDescr, const TqTimeDate& partCollected, const TqTimeDate& partReceived) {
  iImp->updatePart(partId, partType, partDescr, partCollected, partReceived);
  return *this;
}
// Kept on the header row and written by add, by update, or by updateState when no section is
// current.
int Report::onHIS() const { return iImp->onHIS(); }
Report& Report::setOnHIS(const int aOnHIS) {
  iImp->setOnHIS(aOnHIS);
  return *this;
}
// With Zedu1Report this returns the section_id of the current section row, which is one ID rather
// than a list, and reads nothing from the database.
const std::string& Report::getSectionNames() { return iImp->getSectionNames(); }
// Reads the section from the database and makes it the current section, so later section setters
// and update act on it; a failed read is logged and thrown.
const std::string& Report::getSectionText(const std::string& theSectionID) { return iImp->getSectionText(theSectionID); }
// Sets the text of the current section in memory and resets its word count to 0; nothing is
// written until addSection, update or updateState.
Report& Report::setSectionText(const std::string& theText) {
  iImp->setSectionText(theText);
  return *this;
}
// Inserts the section row held in memory under the given name and the current report ID, so set
// its text, short title and state first; a duplicate section is thrown rather than returned as 0.
Report& Report::addSection(const std::string& theSectionName) {
  iImp->addSection(theSectionName);
  return *this;
}
// Deletes the named section if it is there; afterwards the in-memory section carries that ID, so
// call setCurrentSection before further section work.
Report& Report::delSection(const std::string& theSectionID) {
  iImp->delSection(theSectionID);
  return *this;
}
// Zedu1Report ignores theSectionID and sets the state of the current section, so call
// setCurrentSection with the same ID first.
Report& Report::setSectionState(const std::string& theSectionID, const std::string& theState) {
  iImp->setSectionState(theSectionID, theState);
  return *this;
}
Report& Report::setSectionShortTitle(const std::string& theShortTitle) {
  iImp->setSectionShortTitle(theShortTitle);
  return *this;
}
// An empty ID makes the report header-only without a database read, and update and updateState
// then skip the section; any other ID is loaded from the database.
Report& Report::setCurrentSection(const std::string& theSectionID) {
  iImp->setCurrentSection(theSectionID);
  return *this;
}
// Inserts only the header row; returns 0 when a report with that ID exists.
int Report::add() { return iImp->add(); }
// Removes the header, then every section and part of the report and its speech file; returns 0
// when the header was already gone, yet still removes the rest.
int Report::del() { return iImp->del(); }
// Removes only the header row, leaving sections and parts; returns 0 when no header was there.
int Report::delHeader() { return iImp->delHeader(); }
// Updates the header and then, if a section is current, that section; returns 0 when a row is not
// found.
int Report::update() { return iImp->update(); }
// Writes one row: the current section if there is one, else the header.
int Report::updateState() { return iImp->updateState(); }
// Reads the header for the ID set by setID and returns 0 when it is not found; sections are not
// loaded.
int Report::retrieve() { return iImp->retrieve(); }
int Report::retrieveNextPending() { return iImp->retrieveNextPending(); }

// ReportImp's default gives -1 for an implementation that does not count.
long Report::countPending() { return iImp->countPending(); }
ResultMark Report::resultMark() const { return iImp->resultMark(); }
int Report::recordOutcome(const ResultMark& theMark, bool theAccepted) {
  return iImp->recordOutcome(theMark, theAccepted);
}
void Report::setupStatus() { return iImp->setupStatus(); }
