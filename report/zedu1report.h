#pragma once
// Zedu1Report: ReportImp over the report database rows.
//
// The current report and section are the object's own rows (iDBReport, iDBSection). A row
// found by retrieveNextPending is copied into them, so they stay valid across later
// selections on the managers. Owns its rows and managers.
//
// Status rules: setupStatus loads the report definition of the report's type (reportDefs);
// addSection of a section with text may raise the report status to the status the definition
// gives that section, the stronger (smaller status_priority) winning; "<Final>" and
// "<Canceled>" are never changed by a section.

#include <memory>
#include <string>

#include "report/reportimp.h"
#include "reportdb/tqdbpart.h"
#include "reportdb/tqdbreport.h"
#include "reportdb/tqdbreportdef.h"
#include "reportdb/tqdbsection.h"

class Zedu1Report : public ReportImp {
 public:
  Zedu1Report();
  ~Zedu1Report() override;

  const std::string& iD() const override;
  Zedu1Report& setID(const std::string& aID) override;
  const std::string& type() const override;
  Zedu1Report& setType(const std::string& aType) override;
  const std::string& orderNotes() const override;
  Zedu1Report& setOrderNotes(const std::string& aOrderNotes) override;
  const std::string& clinicalHistory() const override;
  Zedu1Report& setClinicalHistory(const std::string& aClinicalHistory) override;
  const std::string& procedure() const override;
  Zedu1Report& setProcedure(const std::string& aProcedure) override;
  const std::string& patientLocation() const override;
  Zedu1Report& setPatientLocation(const std::string& aPatientLocation) override;
  const std::string& patientLocationId() const override;
  Zedu1Report& setPatientLocationId(const std::string& aPatientLocationId) override;
  const std::string& status() const override;
  Zedu1Report& setStatus(const std::string& aStatus) override;
  const std::string& state() const override;
  Zedu1Report& setState(const std::string& aState) override;
  TqTimeDate accessionTime() const override;
  Zedu1Report& setAccessionTime(const TqTimeDate& aAccessionTime) override;
  TqTimeDate finalTime() const override;
  Zedu1Report& setFinalTime(const TqTimeDate& aFinalTime) override;
  TqTimeDate lastChange() const override;
  Zedu1Report& setLastChange(const TqTimeDate& aLastChange) override;
  const std::string& examLoc() const override;
  Zedu1Report& setExamLoc(const std::string& aExamLoc) override;
  const std::string& accessionNumbers() const override;
  Zedu1Report& setAccessionNumbers(const std::string& aAccessionNumbers) override;
  const std::string& attendingID() const override;
  Zedu1Report& setAttendingID(const std::string& aAttendingID) override;
  const std::string& ownerID() const override;
  Zedu1Report& setOwnerID(const std::string& aOwnerID) override;
  const std::string& contributorID() const override;
  Zedu1Report& setContributorID(const std::string& aContributorID) override;
  int sentToHIS() const override;
  Zedu1Report& enableSentToHIS(const int aSentToHIS) override;
  const std::string& patientID() const override;
  Zedu1Report& setPatientID(const std::string& aPatientID) override;
  const std::string& patientLast() const override;
  Zedu1Report& setPatientLast(const std::string& aPatientLast) override;
  const std::string& patientFirst() const override;
  Zedu1Report& setPatientFirst(const std::string& aPatientFirst) override;
  const std::string& patientMiddle() const override;
  Zedu1Report& setPatientMiddle(const std::string& aPatientMiddle) override;
  const std::string& patientPrefix() const override;
  Zedu1Report& setPatientPrefix(const std::string& aPatientPrefix) override;
  const std::string& patientSuffix() const override;
  Zedu1Report& setPatientSuffix(const std::string& aPatientSuffix) override;
  IDate patientDOB() const override;
  Zedu1Report& setPatientDOB(const IDate& aPatientDOB) override;
  const std::string& patientGender() const override;
  Zedu1Report& setPatientGender(const std::string& aPatientGender) override;
  const std::string& patientSSN() const override;
  Zedu1Report& setPatientSSN(const std::string& aPatientSSN) override;
  const std::string& patientOtherDesig() const override;
  Zedu1Report& setPatientOtherDesig(const std::string& aPatientOtherDesig) override;
  const std::string& patientStreet() const override;
  Zedu1Report& setPatientStreet(const std::string& aPatientStreet) override;
  const std::string& patientCity() const override;
  Zedu1Report& setPatientCity(const std::string& aPatientCity) override;
  const std::string& patientState() const override;
  Zedu1Report& setPatientState(const std::string& aPatientState) override;
  const std::string& patientCountry() const override;
  Zedu1Report& setPatientCountry(const std::string& aPatientCountry) override;
  const std::string& patientZip() const override;
  Zedu1Report& setPatientZip(const std::string& aPatientZip) override;
  const std::string& patientHomePhone() const override;
  Zedu1Report& setPatientHomePhone(const std::string& aPatientHomePhone) override;
  const std::string& patientWorkPhone() const override;
  Zedu1Report& setPatientWorkPhone(const std::string& aPatientWorkPhone) override;
  const std::string& referringLast() const override;
  Zedu1Report& setReferringLast(const std::string& aReferringLast) override;
  const std::string& referringFirst() const override;
  Zedu1Report& setReferringFirst(const std::string& aReferringFirst) override;
  const std::string& referringMiddle() const override;
  Zedu1Report& setReferringMiddle(const std::string& aReferringMiddle) override;
  const std::string& referringPrefix() const override;
  Zedu1Report& setReferringPrefix(const std::string& aReferringPrefix) override;
  const std::string& referringSuffix() const override;
  Zedu1Report& setReferringSuffix(const std::string& aReferringSuffix) override;
  const std::string& referringDegree() const override;
  Zedu1Report& setReferringDegree(const std::string& aReferringDegree) override;
  const std::string& referringPhone() const override;
  Zedu1Report& setReferringPhone(const std::string& aReferringPhone) override;
  const std::string& referringFax() const override;
  Zedu1Report& setReferringFax(const std::string& aReferringFax) override;
  const std::string& HISSync() const override;
  Zedu1Report& setHISSync(const std::string& aHISSync) override;
  Zedu1Report& updatePart(const std::string& partId, const std::string& partType, const std::string& partDescr, const TqTimeDate& partCollected, const TqTimeDate& partReceived) override;
  int onHIS() const override;
  Zedu1Report& setOnHIS(const int aOnHIS) override;

  const std::string& getSectionNames() override;
  const std::string& getSectionText(const std::string& theSectionID) override;
  Zedu1Report& addSection(const std::string& theSectionName) override;
  Zedu1Report& setSectionText(const std::string& theText) override;
  Zedu1Report& delSection(const std::string& theSectionID) override;
  Zedu1Report& setSectionState(const std::string& theSectionID, const std::string& theState) override;
  Zedu1Report& setSectionShortTitle(const std::string& theShortTitle) override;
  Zedu1Report& setCurrentSection(const std::string& theSectionID) override;
  int add() override;
  int del() override;
  int delHeader() override;
  int update() override;
  int updateState() override;
  int retrieve() override;
  int retrieveNextPending() override;
  long countPending() override;
  ResultMark resultMark() const override;
  int recordOutcome(const ResultMark& theMark, bool theAccepted) override;
  void setupStatus() override;

  // Status rules (reportDefs only).
  void updateReportStatus();
  std::string getSectionStatus(const std::string& theSectionId) const;
  int32_t getSectionStatusPriority(const std::string& theStatus) const;

  // Physician id of the IS for a user id of the reporting system ("" when none), and back. A
  // database error raises IDAException (after a log line).
  static std::string getHISID(const std::string& theOrvaneID);
  static std::string getOrvaneID(const std::string& theHISID);

  // The saved speech file's name part for a report id ('A.B' -> 'A_qB').
  static std::string speechFileName(const std::string& theReportId);
  // The saved speech file of a report: $SPEECH_SHR_DIR/session/<name>.SpchSave; "" when the
  // variable is unset or empty (then nothing is deleted).
  static std::string speechFilePath(const std::string& theReportId);

  const TqDBReport& reportRow() const noexcept { return *iDBReport; }
  const TqDBSection& sectionRow() const noexcept { return *iDBSection; }

 private:
  static bool hasText(const std::string& theText);
  // Makes theSectionID of this report current; logs the caller and rethrows when it fails.
  void loadSection(const char* caller, const std::string& theSectionID);
  // The two halves of retrieveNextPending: the first 'Changed' section of a report on the IS,
  // else the first 'Changed' report header. Each makes what it finds current.
  bool findPendingSection();
  bool findPendingHeader();

  std::unique_ptr<TqDBReport> iDBReport;
  std::unique_ptr<TqDBReportManager> iDBReportManager;
  std::unique_ptr<TqDBReportDef> iDBReportDef;
  std::unique_ptr<TqDBReportDefManager> iDBReportDefManager;
  std::unique_ptr<TqDBSection> iDBSection;
  std::unique_ptr<TqDBSectionManager> iDBSectionManager;
  std::unique_ptr<TqDBPart> iDBPart;
  std::unique_ptr<TqDBPartManager> iDBPartManager;
  std::vector<TqDBReportDef> reportDefs;
};
