#pragma once
// Report: the handle through which the agent reads and writes one report of the report
// database. It forwards every operation unchanged to its ReportImp (a Zedu1Report) and adds
// no checks, logging or exception handling: IDAException from the database passes through.
//
// A Report is also a cursor: it stands on one current report and at most one current section.
// Setters change memory only; add, update, updateState, updatePart and the section operations
// addSection/delSection write rows. Owns its ReportImp for its whole life.

#include <memory>
#include <string>

#include "base/utils.h"
#include "base/tqtimedate.h"
#include "report/resultmark.h"

class ReportImp;

class Report {
 public:
  Report();  // an empty report: texts empty, times unset, onHIS 1, no current section
  // A copy is an empty report; the argument is not consulted.
  Report(const Report& theReport);
  Report& operator=(const Report&) = delete;
  virtual ~Report();

  virtual ReportImp* GetReportImp() const;

  virtual const std::string& iD() const;
  virtual Report& setID(const std::string& aID);
  virtual const std::string& type() const;
  virtual Report& setType(const std::string& aType);
  virtual const std::string& orderNotes() const;
  virtual Report& setOrderNotes(const std::string& aOrderNotes);
  virtual const std::string& clinicalHistory() const;
  virtual Report& setClinicalHistory(const std::string& aClinicalHistory);
  virtual const std::string& procedure() const;
  virtual Report& setProcedure(const std::string& aProcedure);
  virtual const std::string& patientLocation() const;
  virtual Report& setPatientLocation(const std::string& aPatientLocation);
  virtual const std::string& patientLocationId() const;
  virtual Report& setPatientLocationId(const std::string& aPatientLocationId);
  virtual const std::string& status() const;
  virtual Report& setStatus(const std::string& aStatus);
  virtual const std::string& state() const;
  virtual Report& setState(const std::string& aState);
  virtual TqTimeDate accessionTime() const;
  virtual Report& setAccessionTime(const TqTimeDate& aAccessionTime);
  virtual TqTimeDate finalTime() const;
  virtual Report& setFinalTime(const TqTimeDate& aFinalTime);
  virtual TqTimeDate lastChange() const;
  virtual Report& setLastChange(const TqTimeDate& aLastChange);
  virtual const std::string& examLoc() const;
  virtual Report& setExamLoc(const std::string& aExamLoc);
  virtual const std::string& accessionNumbers() const;
  virtual Report& setAccessionNumbers(const std::string& aAccessionNumbers);
  virtual const std::string& attendingID() const;
  virtual Report& setAttendingID(const std::string& aAttendingID);
  virtual const std::string& ownerID() const;
  virtual Report& setOwnerID(const std::string& aOwnerID);
  virtual const std::string& contributorID() const;
  virtual Report& setContributorID(const std::string& aContributorID);
  virtual int sentToHIS() const;
  virtual Report& enableSentToHIS(const int aSentToHIS);
  virtual const std::string& patientID() const;
  virtual Report& setPatientID(const std::string& aPatientID);
  virtual const std::string& patientLast() const;
  virtual Report& setPatientLast(const std::string& aPatientLast);
  virtual const std::string& patientFirst() const;
  virtual Report& setPatientFirst(const std::string& aPatientFirst);
  virtual const std::string& patientMiddle() const;
  virtual Report& setPatientMiddle(const std::string& aPatientMiddle);
  virtual const std::string& patientPrefix() const;
  virtual Report& setPatientPrefix(const std::string& aPatientPrefix);
  virtual const std::string& patientSuffix() const;
  virtual Report& setPatientSuffix(const std::string& aPatientSuffix);
  virtual IDate patientDOB() const;
  virtual Report& setPatientDOB(const IDate& aPatientDOB);
  virtual const std::string& patientGender() const;
  virtual Report& setPatientGender(const std::string& aPatientGender);
  virtual const std::string& patientSSN() const;
  virtual Report& setPatientSSN(const std::string& aPatientSSN);
  virtual const std::string& patientOtherDesig() const;
  virtual Report& setPatientOtherDesig(const std::string& aPatientOtherDesig);
  virtual const std::string& patientStreet() const;
  virtual Report& setPatientStreet(const std::string& aPatientStreet);
  virtual const std::string& patientCity() const;
  virtual Report& setPatientCity(const std::string& aPatientCity);
  virtual const std::string& patientState() const;
  virtual Report& setPatientState(const std::string& aPatientState);
  virtual const std::string& patientCountry() const;
  virtual Report& setPatientCountry(const std::string& aPatientCountry);
  virtual const std::string& patientZip() const;
  virtual Report& setPatientZip(const std::string& aPatientZip);
  virtual const std::string& patientHomePhone() const;
  virtual Report& setPatientHomePhone(const std::string& aPatientHomePhone);
  virtual const std::string& patientWorkPhone() const;
  virtual Report& setPatientWorkPhone(const std::string& aPatientWorkPhone);
  virtual const std::string& referringLast() const;
  virtual Report& setReferringLast(const std::string& aReferringLast);
  virtual const std::string& referringFirst() const;
  virtual Report& setReferringFirst(const std::string& aReferringFirst);
  virtual const std::string& referringMiddle() const;
  virtual Report& setReferringMiddle(const std::string& aReferringMiddle);
  virtual const std::string& referringPrefix() const;
  virtual Report& setReferringPrefix(const std::string& aReferringPrefix);
  virtual const std::string& referringSuffix() const;
  virtual Report& setReferringSuffix(const std::string& aReferringSuffix);
  virtual const std::string& referringDegree() const;
  virtual Report& setReferringDegree(const std::string& aReferringDegree);
  virtual const std::string& referringPhone() const;
  virtual Report& setReferringPhone(const std::string& aReferringPhone);
  virtual const std::string& referringFax() const;
  virtual Report& setReferringFax(const std::string& aReferringFax);
  virtual const std::string& HISSync() const;
  virtual Report& setHISSync(const std::string& aHISSync);
  virtual Report& updatePart(const std::string& partId, const std::string& partType, const std::string& partDescr, const TqTimeDate& partCollected, const TqTimeDate& partReceived);
  virtual int onHIS() const;
  virtual Report& setOnHIS(const int aOnHIS);

  virtual const std::string& getSectionNames();
  virtual const std::string& getSectionText(const std::string& theSectionID);
  virtual Report& setSectionText(const std::string& theText);
  virtual Report& addSection(const std::string& theSectionName);
  virtual Report& delSection(const std::string& theSectionID);
  virtual Report& setSectionState(const std::string& theSectionID, const std::string& theState);
  virtual Report& setSectionShortTitle(const std::string& theShortTitle);
  virtual Report& setCurrentSection(const std::string& theSectionID);
  virtual int add();
  virtual int del();
  virtual int delHeader();
  virtual int update();
  virtual int updateState();
  virtual int retrieve();
  virtual int retrieveNextPending();
  // How many results wait to go out (sections and header-only results); -1 when not known.
  virtual long countPending();
  // What a result built now from the current report and section carries (see ResultMark).
  virtual ResultMark resultMark() const;
  // Records the IS's answer to the result theMark describes: "<Sent>" with sent_to_lis "Y" when
  // accepted, else "<Rejected>", on the section (or, for a header result, the report) only while
  // it still holds what was sent. 1 when recorded; 0 when it changed since or is gone.
  virtual int recordOutcome(const ResultMark& theMark, bool theAccepted);
  virtual void setupStatus();

 private:
  std::unique_ptr<ReportImp> iImp;  // never null, never replaced
};
