/*
 * Declares the interface that Report forwards to, with one pure virtual for each Report call
 * except countPending, which has a default. Each setter returns ReportImp& so calls on an
 * implementation can be chained like those on Report, and an implementation may narrow that return
 * to its own type, as Zedu1Report does. Times and dates come back by value, text fields by
 * reference into the implementation.
 */
#pragma once
// ReportImp: the abstract implementation behind Report; Zedu1Report is the one implementation.
// Getters return references valid until the next change of that row. Lifecycle operations
// return 1 on success and 0 for "not found" or "already exists"; other database failures
// raise IDAException.

#include <string>

#include "base/utils.h"
#include "base/tqtimedate.h"
#include "report/resultmark.h"

// Held by Report through std::unique_ptr, which deletes the object through this type.
class ReportImp {
 public:
  ReportImp() = default;
  // Copying is deleted, so a Report copy cannot share or duplicate this object; Report's copy
  // constructor makes a new implementation instead.
  ReportImp(const ReportImp&) = delete;
  ReportImp& operator=(const ReportImp&) = delete;
  // Virtual so that deleting through ReportImp*, as Report's unique_ptr does, runs the derived
  // destructor and frees the row objects it owns.
  virtual ~ReportImp() = default;

  virtual const std::string& iD() const = 0;
  // An override may return its own class by reference, which C++ accepts as a covariant return
  // type.
  virtual ReportImp& setID(const std::string& aID) = 0;
  virtual const std::string& type() const = 0;
  virtual ReportImp& setType(const std::string& aType) = 0;
  virtual const std::string& orderNotes() const = 0;
  virtual ReportImp& setOrderNotes(const std::string& aOrderNotes) = 0;
  virtual const std::string& clinicalHistory() const = 0;
  virtual ReportImp& setClinicalHistory(const std::string& aClinicalHistory) = 0;
  virtual const std::string& procedure() const = 0;
  virtual ReportImp& setProcedure(const std::string& aProcedure) = 0;
  virtual const std::string& patientLocation() const = 0;
  virtual ReportImp& setPatientLocation(const std::string& aPatientLocation) = 0;
  virtual const std::string& patientLocationId() const = 0;
  virtual ReportImp& setPatientLocationId(const std::string& aPatientLocationId) = 0;
  virtual const std::string& status() const = 0;
  virtual ReportImp& setStatus(const std::string& aStatus) = 0;
  virtual const std::string& state() const = 0;
  virtual ReportImp& setState(const std::string& aState) = 0;
  // By value, so an implementation may build the time from stored text on each call, as
  // Zedu1Report does.
  virtual TqTimeDate accessionTime() const = 0;
  virtual ReportImp& setAccessionTime(const TqTimeDate& aAccessionTime) = 0;
  virtual TqTimeDate finalTime() const = 0;
  virtual ReportImp& setFinalTime(const TqTimeDate& aFinalTime) = 0;
  virtual TqTimeDate lastChange() const = 0;
  virtual ReportImp& setLastChange(const TqTimeDate& aLastChange) = 0;
  virtual const std::string& examLoc() const = 0;
  virtual ReportImp& setExamLoc(const std::string& aExamLoc) = 0;
  virtual const std::string& accessionNumbers() const = 0;
  virtual ReportImp& setAccessionNumbers(const std::string& aAccessionNumbers) = 0;
  virtual const std::string& attendingID() const = 0;
  virtual ReportImp& setAttendingID(const std::string& aAttendingID) = 0;
  virtual const std::string& ownerID() const = 0;
  virtual ReportImp& setOwnerID(const std::string& aOwnerID) = 0;
  virtual const std::string& contributorID() const = 0;
  virtual ReportImp& setContributorID(const std::string& aContributorID) = 0;
  // An int flag; Zedu1Report gives 1 or 0.
  virtual int sentToHIS() const = 0;
  virtual ReportImp& enableSentToHIS(const int aSentToHIS) = 0;
  virtual const std::string& patientID() const = 0;
  virtual ReportImp& setPatientID(const std::string& aPatientID) = 0;
  virtual const std::string& patientLast() const = 0;
  virtual ReportImp& setPatientLast(const std::string& aPatientLast) = 0;
  virtual const std::string& patientFirst() const = 0;
  virtual ReportImp& setPatientFirst(const std::string& aPatientFirst) = 0;
  virtual const std::string& patientMiddle() const = 0;
  virtual ReportImp& setPatientMiddle(const std::string& aPatientMiddle) = 0;
  virtual const std::string& patientPrefix() const = 0;
  virtual ReportImp& setPatientPrefix(const std::string& aPatientPrefix) = 0;
  virtual const std::string& patientSuffix() const = 0;
  virtual ReportImp& setPatientSuffix(const std::string& aPatientSuffix) = 0;
  virtual IDate patientDOB() const = 0;
  virtual ReportImp& setPatientDOB(const IDate& aPatientDOB) = 0;
  virtual const std::string& patientGender() const = 0;
  virtual ReportImp& setPatientGender(const std::string& aPatientGender) = 0;
  virtual const std::string& patientSSN() const = 0;
  virtual ReportImp& setPatientSSN(const std::string& aPatientSSN) = 0;
  virtual const std::string& patientOtherDesig() const = 0;
  virtual ReportImp& setPatientOtherDesig(const std::string& aPatientOtherDesig) = 0;
  virtual const std::string& patientStreet() const = 0;
  virtual ReportImp& setPatientStreet(const std::string& aPatientStreet) = 0;
  virtual const std::string& patientCity() const = 0;
  virtual ReportImp& setPatientCity(const std::string& aPatientCity) = 0;
  virtual const std::string& patientState() const = 0;
  virtual ReportImp& setPatientState(const std::string& aPatientState) = 0;
  virtual const std::string& patientCountry() const = 0;
  virtual ReportImp& setPatientCountry(const std::string& aPatientCountry) = 0;
  virtual const std::string& patientZip() const = 0;
  virtual ReportImp& setPatientZip(const std::string& aPatientZip) = 0;
  virtual const std::string& patientHomePhone() const = 0;
  virtual ReportImp& setPatientHomePhone(const std::string& aPatientHomePhone) = 0;
  virtual const std::string& patientWorkPhone() const = 0;
  virtual ReportImp& setPatientWorkPhone(const std::string& aPatientWorkPhone) = 0;
  virtual const std::string& referringLast() const = 0;
  virtual ReportImp& setReferringLast(const std::string& aReferringLast) = 0;
  virtual const std::string& referringFirst() const = 0;
  virtual ReportImp& setReferringFirst(const std::string& aReferringFirst) = 0;
  virtual const std::string& referringMiddle() const = 0;
  virtual ReportImp& setReferringMiddle(const std::string& aReferringMiddle) = 0;
  virtual const std::string& referringPrefix() const = 0;
  virtual ReportImp& setReferringPrefix(const std::string& aReferringPrefix) = 0;
  virtual const std::string& referringSuffix() const = 0;
  virtual ReportImp& setReferringSuffix(const std::string& aReferringSuffix) = 0;
  virtual const std::string& referringDegree() const = 0;
  virtual ReportImp& setReferringDegree(const std::string& aReferringDegree) = 0;
  virtual const std::string& referringPhone() const = 0;
  virtual ReportImp& setReferringPhone(const std::string& aReferringPhone) = 0;
  virtual const std::string& referringFax() const = 0;
  virtual ReportImp& setReferringFax(const std::string& aReferringFax) = 0;
  virtual const std::string& HISSync() const = 0;
  virtual ReportImp& setHISSync(const std::string& aHISSync) = 0;
  // Writes a part row at once rather than storing a field, yet returns the object like a setter.
  virtual ReportImp& updatePart(const std::string& partId, const std::string& partType, const std::string& partDescr, const TqTimeDate& partCollected, const TqTimeDate& partReceived) = 0;
  virtual int onHIS() const = 0;
  virtual ReportImp& setOnHIS(const int aOnHIS) = 0;

  // Non-const, so an implementation may load rows here, though Zedu1Report's version only reads
  // memory.
  virtual const std::string& getSectionNames() = 0;
  // Non-const because it may read the section from the database and make it current.
  virtual const std::string& getSectionText(const std::string& theSectionID) = 0;
  virtual ReportImp& addSection(const std::string& theSectionName) = 0;
  // Acts on the current section, which the caller picks first with setCurrentSection or
  // getSectionText.
  virtual ReportImp& setSectionText(const std::string& theText) = 0;
  virtual ReportImp& delSection(const std::string& theSectionID) = 0;
  virtual ReportImp& setSectionState(const std::string& theSectionID, const std::string& theState) = 0;
  virtual ReportImp& setSectionShortTitle(const std::string& theShortTitle) = 0;
  // Zedu1Report takes an empty ID as no section, so later writes go to the header alone.
  virtual ReportImp& setCurrentSection(const std::string& theSectionID) = 0;
  // Zedu1Report returns 0 from add for a duplicate key, from update, updateState and retrieve when
  // a row is not found, and from del and delHeader when the header is missing.
  virtual int add() = 0;
  virtual int del() = 0;
  virtual int delHeader() = 0;
  virtual int update() = 0;
  virtual int updateState() = 0;
  virtual int retrieve() = 0;
  virtual int retrieveNextPending() = 0;
  // -1: this implementation cannot count.
  virtual long countPending() { return -1; }
  // Const: builds a value from the current rows without changing them.
  virtual ResultMark resultMark() const = 0;
  virtual int recordOutcome(const ResultMark& theMark, bool theAccepted) = 0;
  virtual void setupStatus() = 0;
};
