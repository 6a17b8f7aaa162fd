// The report model over a real database, on both engines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "report/report.h"
#include "agent/settings.h"
#include "report/zedu1report.h"
#include "reportdb/tqdbuser.h"
#include "support/enginetest.h"
#include "support/logcapture.h"
#include "support/testdb.h"

namespace {

namespace fs = std::filesystem;

// Both logs captured for one test.
struct BothLogs {
  // The tests declare a BothLogs just before the calls whose messages they check, and read only
  // the error capture, through err().
  LogCapture log{osLog};
  LogCapture error{osError};
  std::string err() { return error.text(); }
};

// Each test gets its own database on the engine it is instantiated for, and its own temporary
// speech directory, so rows and files never carry over from one test to the next.
class ReportTest : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  // The session subdirectory is needed because the speech file path is built as the SPEECH_SHR_DIR
  // value plus "/session/" plus the escaped id plus ".SpchSave", as PathFromTheEnvironment shows;
  // pointing the variable at the temporary directory lets del remove a file the test itself wrote.
  void SetUp() override {
    db = std::make_unique<TestDb>(GetParam());
    speechDir = TestDb::makeTempDir();
    fs::create_directory(speechDir + "/session");
    setenv("SPEECH_SHR_DIR", speechDir.c_str(), 1);
    DebugOn = 0;
  }
  // The variable is unset before the directory is removed, so nothing run later in the process
  // resolves a speech path into a directory that no longer exists.
  void TearDown() override {
    unsetenv("SPEECH_SHR_DIR");
    fs::remove_all(speechDir);
    db.reset();
  }

  // Writes a section row straight through the row class, bypassing Report, so a test can seed a
  // state such as "Changed" that Report would otherwise decide itself; the default text "text" is
  // what NextPendingPrefersSections reads back.
  static void storeSection(const std::string& theReportId, const std::string& theSectionId,
                           const std::string& theState = "", const std::string& theText = "text") {
    TqDBSection section;
    section.setReport_id(theReportId).setSection_id(theSectionId).setState(theState).setText(theText);
    section.add();
  }
  // The defaults leave state and status empty and onhis at 1, which the pending tests treat as a
  // report exchanged with the IS.
  static void storeReport(const std::string& theId, const std::string& theState = "", int theOnHis = 1,
                          const std::string& theStatus = "") {
    TqDBReport report;
    report.setReport_id(theId).setState(theState).setOnhis(theOnHis).setStatus(theStatus);
    report.add();
  }
  // Only a not-found error means the row is absent; any other database error propagates and fails
  // the test.
  static bool reportExists(const std::string& theId) {
    TqDBReport report;
    report.setReport_id(theId);
    try {
      report.retrieve();
      return true;
    } catch (const IDADataObjectNotFound&) {
      return false;
    }
  }
  // Takes a temporary manager, so each count runs its own bound-parameter select and leaves no
  // manager shared between calls.
  static std::size_t count(TqDBSectionManager&& theManager, const std::string& theId) {
    theManager.select("report_id = ?", {theId});
    return theManager.items().numberOfElements();
  }
  static std::size_t count(TqDBPartManager&& theManager, const std::string& theId) {
    theManager.select("report_id = ?", {theId});
    return theManager.items().numberOfElements();
  }
  static void storeDef(const std::string& theType, const std::string& theSection, const std::string& theStatus,
                       int thePriority) {
    TqDBReportDef def;
    def.setReport_type(theType).setSection_id(theSection).setStatus(theStatus).setStatus_priority(thePriority);
    def.add();
  }

  // Built in SetUp from the test's engine and released last in TearDown.
  std::unique_ptr<TestDb> db;
  std::string speechDir;
};

TEST_P(ReportTest, ANewReportIsStoredWithEveryFieldAndReadBack) {
  Report report;
  report.setID("S97-104").setType("SURG").setProcedure("biopsy").setPatientLocation("ICU, 12, B");
  report.setPatientLocationId("MAIN").setStatus("<Accessioned>").setState("").setExamLoc("E1");
  report.setAccessionTime(TqTimeDate(ITime(10, 11, 12), IDate(3, 4, 2024))).setAttendingID("U1").setOwnerID("U2");
  report.setPatientID("P1").setPatientLast("DOE").setPatientFirst("JANE").setPatientMiddle("Q");
  report.setPatientPrefix("MRS").setPatientSuffix("JR").setPatientDOB(IDate(1, 1, 1950)).setPatientGender("F");
  report.setPatientSSN("123").setPatientOtherDesig("c/o").setPatientStreet("Main St").setPatientCity("Town");
  report.setPatientState("ST").setPatientCountry("CC").setPatientZip("12345").setPatientHomePhone("555-1");
  report.setReferringLast("SMITH").setReferringFirst("JOHN").setReferringMiddle("A").setReferringPrefix("DR");
  report.setReferringSuffix("III").setReferringDegree("MD").setHISSync("sync^1").setOnHIS(1);
  // add returns 1 when it inserts and 0, not an exception, when the id is already stored.
  ASSERT_EQ(report.add(), 1);
  EXPECT_EQ(report.add(), 0) << "a second add of the same id";

  Report read;
  read.setID("S97-104");
  ASSERT_EQ(read.retrieve(), 1);
  EXPECT_EQ(read.type(), "SURG");
  EXPECT_EQ(read.procedure(), "biopsy");
  EXPECT_EQ(read.patientLocation(), "ICU, 12, B");
  EXPECT_EQ(read.patientLocationId(), "MAIN");
  EXPECT_EQ(read.status(), "<Accessioned>");
  EXPECT_EQ(read.examLoc(), "E1");
  EXPECT_EQ(read.accessionTime(), TqTimeDate(ITime(10, 11, 12), IDate(3, 4, 2024)));
  EXPECT_TRUE(read.finalTime().isNotSpecified());
  EXPECT_TRUE(read.lastChange().isNotSpecified());
  EXPECT_EQ(read.attendingID(), "U1");
  EXPECT_EQ(read.ownerID(), "U2");
  EXPECT_EQ(read.patientID() + read.patientLast() + read.patientFirst() + read.patientMiddle(), "P1DOEJANEQ");
  EXPECT_EQ(read.patientPrefix() + read.patientSuffix() + read.patientGender() + read.patientSSN(), "MRSJRF123");
  EXPECT_EQ(read.patientDOB(), IDate(1, 1, 1950));
  EXPECT_EQ(read.patientOtherDesig() + read.patientStreet() + read.patientCity(), "c/oMain StTown");
  EXPECT_EQ(read.patientState() + read.patientCountry() + read.patientZip(), "STCC12345");
  EXPECT_EQ(read.patientHomePhone(), "555-1");
  // No work phone was set; the getter answers with the home phone, as the next test also shows.
  EXPECT_EQ(read.patientWorkPhone(), "555-1");
  EXPECT_EQ(read.referringLast() + read.referringFirst() + read.referringMiddle(), "SMITHJOHNA");
  EXPECT_EQ(read.referringPrefix() + read.referringSuffix() + read.referringDegree(), "DRIIIMD");
  EXPECT_EQ(read.HISSync(), "sync^1");
  EXPECT_EQ(read.onHIS(), 1);

  // Columns the interface never sets keep the values a new report starts with.
  const TqDBReport& row = static_cast<Zedu1Report*>(read.GetReportImp())->reportRow();
  EXPECT_EQ(row.audiover(), 0);
  EXPECT_TRUE(row.isNull(49)) << "examtime";
  EXPECT_EQ(row.owner_last(), "");

  // A missing report makes retrieve return 0 rather than throw.
  Report missing;
  missing.setID("nope");
  EXPECT_EQ(missing.retrieve(), 0);
}

// The setters called here have nothing stored behind them, so their getters return fixed or empty
// values whatever was set.
TEST_P(ReportTest, UnstoredFieldsIgnoreTheirSettersAndACopyIsEmpty) {
  Report report;
  report.setID("R").setOrderNotes("notes").setAccessionNumbers("A2").setReferringPhone("1").setReferringFax("2");
  report.setPatientWorkPhone("work").setClinicalHistory("history").setPatientHomePhone("home");
  EXPECT_EQ(report.orderNotes(), "OrderNotes not supported");
  EXPECT_EQ(report.accessionNumbers(), "");
  EXPECT_EQ(report.referringPhone(), "");
  EXPECT_EQ(report.referringFax(), "");
  EXPECT_EQ(report.clinicalHistory(), "");
  EXPECT_EQ(report.patientWorkPhone(), "home");

  // The copy starts from a new report's values, not the source's: id and home phone are empty and
  // onHIS is at its default of 1.
  const Report copy(report);
  EXPECT_EQ(copy.iD(), "");
  EXPECT_EQ(copy.patientHomePhone(), "");
  EXPECT_EQ(copy.onHIS(), 1);
  Report fresh;
  EXPECT_EQ(fresh.getSectionNames(), "");
  EXPECT_EQ(fresh.sentToHIS(), 0);
}

// update and updateState write either the header or the current section's row, chosen by whether a
// current section is set, and return how many rows they wrote.
TEST_P(ReportTest, UpdateAndUpdateStateWriteTheRightRows) {
  storeReport("R");
  storeSection("R", "DX");
  Report report;
  report.setID("R");
  ASSERT_EQ(report.retrieve(), 1);

  // No current section: update writes only the header.
  report.setStatus("<Changed>");
  EXPECT_EQ(report.update(), 1);

  // With DX current, updateState writes only the section's state and sent flag; the header state
  // "<Sent>" set here is not stored yet, which is why check.state() is still "" below.
  report.setCurrentSection("DX").setSectionState("DX", "<Sent>").enableSentToHIS(1).setState("<Sent>");
  EXPECT_EQ(report.updateState(), 1);  // the section row, not the header
  Report check;
  check.setID("R");
  check.retrieve();
  EXPECT_EQ(check.status(), "<Changed>");
  EXPECT_EQ(check.state(), "");
  check.setCurrentSection("DX");
  // The sent flag belongs to the section, so it reads as 1 only once DX is the current section.
  EXPECT_EQ(check.sentToHIS(), 1);

  // Clearing the current section makes the same updateState write the header, and now the pending
  // "<Sent>" state reaches the database.
  report.setCurrentSection("");  // header only again
  EXPECT_EQ(report.updateState(), 1);
  check.retrieve();
  EXPECT_EQ(check.state(), "<Sent>");

  Report missing;
  missing.setID("none");
  EXPECT_EQ(missing.update(), 0);
  EXPECT_EQ(missing.updateState(), 0);
  missing.setCurrentSection("");
  report.setCurrentSection("DX");
  // With DX still current but the id changed to a missing report, update finds no header and
  // returns 0 without writing the section either.
  report.setID("none");
  EXPECT_EQ(report.update(), 0) << "the header is missing, so the section is not written either";
}

// expected is del's return value: 1 when a header row was deleted, 0 when there was none;
// sections, parts and the speech file go in both cases.
struct DelCase {
  const char* name;
  bool header;
  int expected;
};

class ReportDelTest : public ReportTest {};

TEST_P(ReportDelTest, DelRemovesSectionsPartsAndTheSpeechFileWithOrWithoutAHeader) {
  // The id contains '.' and '!', which speechFileName escapes, so the test checks that del looks
  // for the speech file under its escaped name.
  for (const DelCase& c : {DelCase{"withHeader", true, 1}, DelCase{"headerMissing", false, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("A.B!") + c.name;
    if (c.header) storeReport(id);
    storeSection(id, "DX");
    storeSection(id, "GROSS");
    // A section of another report with the same section id must survive the delete.
    storeSection("other", "DX");
    Report report;
    report.setID(id);
    // Parts can be written for a report with no header row, which is how the headerMissing case
    // gets parts to delete.
    report.updatePart("P1", "SKIN", "Skin", TqTimeDate(), TqTimeDate());
    report.updatePart("P2", "NODE", "Node", TqTimeDate(), TqTimeDate());
    const std::string speech = speechDir + "/session/" + Zedu1Report::speechFileName(id) + ".SpchSave";
    std::ofstream(speech) << "audio";

    EXPECT_EQ(report.del(), c.expected);
    EXPECT_FALSE(reportExists(id));
    EXPECT_EQ(count(TqDBSectionManager(), id), 0u);
    EXPECT_EQ(count(TqDBPartManager(), id), 0u);
    EXPECT_FALSE(fs::exists(speech));
    EXPECT_EQ(count(TqDBSectionManager(), "other"), 1u);
    // The other report's section is removed so the next iteration's storeSection("other", "DX")
    // does not hit a duplicate key.
    TqDBSection other;
    other.setReport_id("other").setSection_id("DX");
    other.del();
  }
}

// delHeader deletes only the report row: the second call finds nothing and returns 0, and the
// section and part rows stay.
TEST_P(ReportDelTest, DelHeaderKeepsSectionsAndParts) {
  storeReport("R");
  storeSection("R", "DX");
  Report report;
  report.setID("R");
  report.updatePart("P1", "", "", TqTimeDate(), TqTimeDate());
  EXPECT_EQ(report.delHeader(), 1);
  EXPECT_EQ(report.delHeader(), 0);
  EXPECT_EQ(count(TqDBSectionManager(), "R"), 1u);
  EXPECT_EQ(count(TqDBPartManager(), "R"), 1u);
}

// A part is keyed by report id and part id, so the second updatePart replaces every field of P1
// rather than adding a row.
TEST_P(ReportTest, UpdatePartReplacesThePartAndStoresUnsetTimesAsNull) {
  Report report;
  report.setID("R");
  report.updatePart("P1", "SKIN", "first", TqTimeDate(ITime(1, 2, 3), IDate(5, 6, 2024)), TqTimeDate());
  report.updatePart("P1", "NODE", "second", TqTimeDate(), TqTimeDate(IDate(7, 8, 2024)));
  TqDBPartManager parts;
  parts.select("report_id = ?", {"R"});
  ASSERT_EQ(parts.items().numberOfElements(), 1u);
  const TqDBPart& part = parts.items().firstElement();
  EXPECT_EQ(part.part_type(), "NODE");
  EXPECT_EQ(part.description(), "second");
  // Column 4 is collect_datetime; the unset TqTimeDate from the second call is stored as NULL, not
  // as the first call's time.
  EXPECT_TRUE(part.isNull(4)) << "collect_datetime";
  // IDate takes month, day, year: IDate(7, 8, 2024) is stored as 2024-07-08, and a date with no
  // time gets midnight.
  EXPECT_EQ(part.receive_datetime(), "2024-07-08 00:00:00");
}

// Text, short title, contributor and sent flag are staged on the report and written by addSection;
// deleting a missing section first raises nothing.
TEST_P(ReportTest, SectionOperations) {
  Report report;
  report.setID("R");
  report.setSectionText("line 1\r\nline 2").setSectionShortTitle("Diagnosis").setContributorID("U7");
  report.enableSentToHIS(1).delSection("DX").addSection("DX");
  EXPECT_EQ(report.getSectionNames(), "DX");
  EXPECT_THROW(report.addSection("DX"), IDAException) << "a duplicate section is an error";

  // A second report reads the stored section through getSectionText, which also makes it the
  // current section, so contributor and sent flag follow it.
  Report read;
  read.setID("R");
  EXPECT_EQ(read.getSectionText("DX"), "line 1\r\nline 2");
  EXPECT_EQ(read.contributorID(), "U7");
  EXPECT_EQ(read.sentToHIS(), 1);
  const TqDBSection& row = static_cast<Zedu1Report*>(read.GetReportImp())->sectionRow();
  EXPECT_EQ(row.short_title(), "Diagnosis");
  // Words and word count are never set here; the stored row keeps the values a new section starts
  // with.
  EXPECT_EQ(row.words(), " ");
  EXPECT_EQ(row.num_words(), 0);

  // An empty id reads nothing and keeps the section's other values.
  read.setCurrentSection("");
  EXPECT_EQ(read.getSectionNames(), "");
  EXPECT_EQ(row.text(), "line 1\r\nline 2");
  EXPECT_EQ(row.contributors(), "U7");

  read.delSection("DX");
  read.delSection("DX");  // a missing section is no error
  BothLogs logs;
  // A missing section throws not-found and writes a line to the error log naming both ids.
  EXPECT_THROW(read.getSectionText("DX"), IDADataObjectNotFound);
  EXPECT_NE(logs.err().find("zedu1report: getSectionText: section_id=DX report_id=R\n"), std::string::npos);
  EXPECT_THROW(read.setCurrentSection("DX"), IDAException);
  EXPECT_NE(logs.err().find("zedu1report: setCurrentSection: section_id=DX report_id=R\n"), std::string::npos);
}

// ---- status rules ----

struct StatusCase {
  // Sections are added in the listed order, each with its text, to a report starting at initial;
  // expected is its status after the last one.
  const char* name;
  const char* initial;
  std::vector<std::pair<const char*, const char*>> sections;  // id, text
  const char* expected;
};

// Takes its own database per case rather than ReportTest's fixture, since the status rules need no
// speech directory.
class StatusTest : public ::testing::TestWithParam<std::tuple<TestDb::Engine, StatusCase>> {};

TEST_P(StatusTest, SectionsRaiseTheReportStatusByPriority) {
  const auto& [engine, c] = GetParam();
  TestDb db(engine);
  // Smaller priority is stronger. S3 and S2b tie with S2 at 1.
  for (auto [section, status, priority] : {std::tuple{"A", "S1", 2}, {"B", "S2", 1}, {"C", "S2b", 1}, {"D", "S3", 5}}) {
    TqDBReportDef def;
    def.setReport_type("SURG").setSection_id(section).setStatus(status).setStatus_priority(priority);
    def.add();
  }
  // Priority 0 would beat every SURG definition, so the OnlyTheReportTypesDefinition case shows
  // that a SURG report ignores definitions of other report types.
  TqDBReportDef otherType;
  otherType.setReport_type("CYTO").setSection_id("A").setStatus("WRONG").setStatus_priority(0);
  otherType.add();

  Report report;
  report.setID("R").setType("SURG").setStatus(c.initial);
  // Report R is not stored, so setupStatus keeps the initial status, as newCaseKeepsItsStatus
  // shows below.
  report.setupStatus();
  for (const auto& [id, text] : c.sections) report.setSectionText(text).addSection(id);
  EXPECT_EQ(report.status(), c.expected);
}

// For example AThenB: A raises the empty status to S1 at priority 2, then B at priority 1 is
// stronger and gives S2; in BThenA, A at 2 is weaker than S2 and leaves it. Whitespace-only or
// empty text, an undefined section, and the final or canceled statuses leave the status as it was.
const StatusCase statusCases[] = {
    {"AThenB", "", {{"A", "x"}, {"B", "x"}}, "S2"},
    {"BThenA", "", {{"B", "x"}, {"A", "x"}}, "S2"},
    {"EqualPriorityLaterWins", "", {{"B", "x"}, {"C", "x"}}, "S2b"},
    {"BlankTextChangesNothing", "", {{"A", " \r\n\t "}}, ""},
    {"EmptyTextChangesNothing", "<Changed>", {{"B", ""}}, "<Changed>"},
    {"UnknownSectionChangesNothing", "S1", {{"Z", "x"}}, "S1"},
    {"FinalIsKept", "<Final>", {{"B", "x"}}, "<Final>"},
    {"CanceledIsKept", "<Canceled>", {{"A", "x"}}, "<Canceled>"},
    {"UndefinedStatusRanksLowest", "<Accessioned>", {{"D", "x"}}, "S3"},
    {"WeakerSectionDoesNotLower", "S2", {{"D", "x"}}, "S2"},
    {"OnlyTheReportTypesDefinition", "", {{"A", "x"}}, "S1"},
};

// Names each instance as the engine name, an underscore and the case name.
INSTANTIATE_TEST_SUITE_P(Engines, StatusTest,
                         ::testing::Combine(::testing::ValuesIn(kAllTestEngines),
                                            ::testing::ValuesIn(statusCases)),
                         [](const auto& info) {
                           return std::string(TestDb::name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// stored picks the existing id "S'1" or the unstored "new"; errorLine says whether the
// duplicate-accession error must be logged.
struct SetupCase {
  const char* name;
  bool stored;
  const char* incoming;
  const char* expected;
  bool errorLine;
};

// The apostrophe in the id must survive the lookup and shows as is in the error line; the stored
// status is S1.
TEST_P(ReportTest, SetupStatusReconcilesWithTheStoredReport) {
  storeReport("S'1", "", 1, "S1");
  const SetupCase cases[] = {
      {"changedTakesStored", true, "<Changed>", "S1", false},
      {"otherTakesStored", true, "anything", "S1", false},
      {"finalKept", true, "<Final>", "<Final>", false},
      {"canceledKept", true, "<Canceled>", "<Canceled>", false},
      {"accessionedForExistingIsAnError", true, "<Accessioned>", "<Accessioned>", true},
      {"newCaseKeepsItsStatus", false, "<Changed>", "<Changed>", false},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    BothLogs logs;
    Report report;
    // For an existing report, any incoming status other than final, canceled or accessioned is
    // replaced by the stored S1.
    report.setID(c.stored ? "S'1" : "new").setStatus(c.incoming);
    report.setupStatus();
    EXPECT_EQ(report.status(), c.expected);
    const bool logged = logs.err().find("ERROR: New Accession received for case that already exists, report_id='S'1' \n") !=
                        std::string::npos;
    EXPECT_EQ(logged, c.errorLine) << logs.err();
  }
}

// ---- pending selection ----

TEST_P(ReportTest, NextPendingPrefersSectionsOfExchangedReportsThenHeaders) {
  // A report exchanged with the IS has onhis 1; only such reports' changed sections are picked,
  // and they come before changed headers.
  Report report;
  EXPECT_EQ(report.retrieveNextPending(), 0) << "nothing changed";

  // A changed section whose report is not exchanged (onhis 0) is passed over for a changed header.
  storeReport("OFF", "", 0);
  storeSection("OFF", "DX", "Changed");
  storeReport("HDR", "Changed", 1);
  // A changed header of a report with onhis 0 is never picked, so HDR is the only candidate here.
  storeReport("HDR-OFF", "Changed", 0);
  ASSERT_EQ(report.retrieveNextPending(), 1);
  EXPECT_EQ(report.iD(), "HDR");
  EXPECT_EQ(report.getSectionNames(), "") << "the header itself is pending";
  EXPECT_EQ(report.sentToHIS(), 0);

  // A changed section of an exchanged report comes before any changed header.
  storeReport("SEC", "<Sent>", 1);
  storeSection("SEC", "GROSS", "<Sent>");
  storeSection("SEC", "DX", "Changed");
  ASSERT_EQ(report.retrieveNextPending(), 1);
  EXPECT_EQ(report.iD(), "SEC");
  EXPECT_EQ(report.getSectionNames(), "DX");
  EXPECT_EQ(report.getSectionText("DX"), "text");

  // Recording the outcome takes the section out of the selection.
  report.setSectionState("DX", "<Sent>").enableSentToHIS(1);
  // DX is current, so the section row gets the new state and is no longer "Changed"; the next pick
  // falls back to HDR's header.
  ASSERT_EQ(report.updateState(), 1);
  ASSERT_EQ(report.retrieveNextPending(), 1);
  EXPECT_EQ(report.iD(), "HDR");
  // HDR was picked by its header and has no current section, so this updateState writes the header
  // state; what remains changed belongs to onhis 0 reports and is not picked.
  report.setState("<Rejected>");
  ASSERT_EQ(report.updateState(), 1);
  EXPECT_EQ(report.retrieveNextPending(), 0);
}

// R1 is picked by its changed section; setupStatus on it and on another report runs further
// selects, and the picked header and section must stay current.
TEST_P(ReportTest, CurrentRowsSurviveLaterSelections) {
  storeReport("R1", "", 1, "S1");
  storeSection("R1", "DX", "Changed");
  storeReport("R2", "", 1, "S2");
  Report report;
  ASSERT_EQ(report.retrieveNextPending(), 1);
  // Selections on the same managers (setupStatus, del) must not move the current rows.
  Report other;
  other.setID("R2").setStatus("<Changed>");
  // R1's stored status is S1, which setupStatus keeps, so the status check below depends only on
  // the current row being unchanged.
  report.GetReportImp()->setupStatus();
  other.setupStatus();
  EXPECT_EQ(report.iD(), "R1");
  EXPECT_EQ(report.status(), "S1");
  EXPECT_EQ(report.getSectionNames(), "DX");
  // Writing the state succeeds only if DX is still the current section row of R1.
  EXPECT_EQ(report.updateState(), 1);
}

// ---- user ids ----

TEST_P(ReportTest, UserIdMapping) {
  // getHISID maps a user id to its physician id and getOrvaneID maps back; an unknown id gives ""
  // rather than an error, and the apostrophe must pass through the query.
  TqDBUser user;
  user.setId("U1").setPhysician_id("PHYS'1").setAuthorization("x");
  user.add();
  EXPECT_EQ(Zedu1Report::getHISID("U1"), "PHYS'1");
  EXPECT_EQ(Zedu1Report::getHISID("U9"), "");
  EXPECT_EQ(Zedu1Report::getOrvaneID("PHYS'1"), "U1");
  EXPECT_EQ(Zedu1Report::getOrvaneID("nobody"), "");

  // With no default datastore every database call throws, which separates a failed lookup from an
  // empty result.
  TqDBReportDatastore::setDefaultDatastore(nullptr);
  EXPECT_EQ(Zedu1Report::getHISID(""), "") << "an empty id reads no database";
  EXPECT_THROW(Zedu1Report::getHISID("U1"), IDAException);
  BothLogs logs;
  // A database error is not "no such user": the order it belongs to must fail, not lose its physician.
  EXPECT_THROW(Zedu1Report::getOrvaneID("PHYS'1"), IDAException);
  EXPECT_NE(logs.err().find("zedu1report: error searching TqUser for orvane user id. DB2 code=-1\n"), std::string::npos);
  // Puts the test database back as the default datastore.
  TqDBReportDatastore::setDefaultDatastore(&db->datastore());
}

// The status line's count: 'Changed' sections of any case, and 'Changed' headers of cases on the IS.
TEST_P(ReportTest, CountPendingAddsWaitingSectionsAndHeaders) {
  // Worked count: C1's header (Changed, onhis 1) counts, C2's (onhis 0) does not; the Changed
  // sections C1/A and C2/A count whatever onhis is; C2/B is "<Sent>". That gives 1 + 2 = 3.
  for (const auto& [id, onHis] : {std::pair{"C1", 1}, std::pair{"C2", 0}}) {
    TqDBReport row;
    row.setReport_id(id).setState("Changed").setOnhis(onHis);
    row.add();
  }
  storeSection("C1", "A", "Changed");
  storeSection("C2", "A", "Changed");
  storeSection("C2", "B", "<Sent>");
  Report report;
  EXPECT_EQ(report.countPending(), 3);
}

// A stored date-time the agent cannot read (a Unix time, text, an impossible day; on PostgreSQL
// 'infinity') is read as empty and told once in agent.err with its table, column, report id and
// value. It used to raise "invalid date-time text", which ended the agent at every start while a
// section of that report waited to be sent.
TEST_P(ReportTest, UnreadableStoredDateTimeIsToldOnceAndReadAsEmpty) {
  if (GetParam() == TestDb::Engine::odbcPostgresql)
    GTEST_SKIP() << "the ODBC engine binds date-times as timestamps, so it cannot store an unreadable one";
  // The ODBC engine refuses to bind one; another program writes it straight into the file.
  const bool writtenAside = GetParam() == TestDb::Engine::odbcSqlite;
  // PostgreSQL's timestamp column accepts only "infinity" of these; the other engines store a Unix
  // time, plain text and 30 February as they are.
  const std::vector<std::string> values = GetParam() == TestDb::Engine::postgresql
                                              ? std::vector<std::string>{"infinity"}
                                              : std::vector<std::string>{"1710234902", "garbage", "2024-02-30 10:00:00"};
  // One entry per date-time column: how to store a value in it, and how Report shows that it read
  // the value as empty; a date of birth reads as the default IDate.
  struct Column {
    const char* name;
    void (*store)(TqDBReport&, const std::string&);
    bool (*readsEmpty)(Report&);
  };
  const Column columns[] = {
      {"lastchange", [](TqDBReport& r, const std::string& v) { r.setLastchange(v); },
       [](Report& r) { return r.lastChange().isNotSpecified(); }},
      {"accessiontime", [](TqDBReport& r, const std::string& v) { r.setAccessiontime(v); },
       [](Report& r) { return r.accessionTime().isNotSpecified(); }},
      {"finaltime", [](TqDBReport& r, const std::string& v) { r.setFinaltime(v); },
       [](Report& r) { return r.finalTime().isNotSpecified(); }},
      {"patient_dob", [](TqDBReport& r, const std::string& v) { r.setPatient_dob(v); },
       [](Report& r) { return r.patientDOB() == IDate(); }},
  };
  int n = 0;
  for (const Column& column : columns) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(column.name) + " = " + value);
      // Told once per process: an id of its own for each engine.
      const std::string id = TestDb::name(GetParam()) + std::to_string(++n);
      TqDBReport row;
      row.setReport_id(id);
      if (!writtenAside) column.store(row, value);
      row.add();
      if (writtenAside)
        db->datastore().dbEngine().execScript("UPDATE report SET " + std::string(column.name) + " = '" + value +
                                              "' WHERE report_id = '" + id + "'");
      BothLogs logs;
      Report report;
      report.setID(id);
      ASSERT_EQ(report.retrieve(), 1);
      // Read twice, so the check below shows the message is written once even when the value is
      // read again.
      EXPECT_TRUE(column.readsEmpty(report));
      EXPECT_TRUE(column.readsEmpty(report));
      const std::string line = "zedu1report: unreadable date-time in report." + std::string(column.name) +
                               " of report id '" + id + "': '" + value + "'; read as empty.\n";
      const std::string err = logs.err();
      const auto first = err.find(line);
      EXPECT_NE(first, std::string::npos) << err;
      // Searching again from just past the first match finds a second copy of the line if there is
      // one.
      EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "told more than once:\n" << err;
    }
  }
}

// With no datastore, each call throws instead of returning 0, so a caller cannot take a database
// error for a missing report or an empty queue.
TEST_P(ReportTest, DatabaseErrorsReachTheCallerOfTheFacade) {
  Report report;
  report.setID("R");
  TqDBReportDatastore::setDefaultDatastore(nullptr);
  EXPECT_THROW(report.retrieve(), IDAException);
  EXPECT_THROW(report.add(), IDAException);
  EXPECT_THROW(report.del(), IDAException);
  EXPECT_THROW(report.retrieveNextPending(), IDAException) << "not taken for nothing pending";
  TqDBReportDatastore::setDefaultDatastore(&db->datastore());
}

// Both suites run once per engine, named by engineName.
INSTANTIATE_TEST_SUITE_P(Engines, ReportTest, ::testing::ValuesIn(kAllTestEngines), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, ReportDelTest, ::testing::ValuesIn(kAllTestEngines), engineName);

// ---- saved speech file ----

struct NameCase {
  const char* id;
  const char* name;
};

TEST(SpeechFile, NameEscaping) {
  // Letters, digits and '-' pass unchanged; each other character listed becomes '_' followed by a
  // code, e.g. space to "_t", '/' to "_s" and '\\' to "_i" in "a b/c\\d".
  const NameCase cases[] = {
      {"A.B", "A_qB"},
      {"A!B", "A_c1B"},  // the underscore from '!' is escaped again by the '_' rule
      {"A`B", "A_cbB"},
      {"A_B", "A_cB"},
      {"A{B", "A_dB"},  // rules after '_' insert underscores that stay
      {"S97-104", "S97-104"},
      {"a b/c\\d", "a_tb_sc_id"},
      {"!@#$%^&*()~`", "_c1_c2_c3_c4_c5_c6_c7_c8_c9_c0_ca_cb"},
      {"{[}]|\\:;\"'<,>.?/ ", "_d_e_f_g_h_i_j_k_l_m_n_o_p_q_r_s_t"},
      {"", ""},
  };
  // The id is printed on failure, since several cases differ only in punctuation.
  for (const NameCase& c : cases) EXPECT_EQ(Zedu1Report::speechFileName(c.id), c.name) << c.id;
}

// A trailing slash on the directory gives no double slash; an empty or unset variable gives an
// empty path rather than one at the root.
TEST(SpeechFile, PathFromTheEnvironment) {
  struct {
    const char* dir;  // nullptr: unset
    const char* path;
  } cases[] = {
      {"/srv/speech", "/srv/speech/session/A_qB.SpchSave"},
      {"/srv/speech/", "/srv/speech/session/A_qB.SpchSave"},
      {"", ""},       // would name a file at the root: nothing is deleted
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.dir) {
      setenv("SPEECH_SHR_DIR", c.dir, 1);
    } else {
      unsetenv("SPEECH_SHR_DIR");
    }
    EXPECT_EQ(Zedu1Report::speechFilePath("A.B"), c.path) << (c.dir ? c.dir : "(unset)");
  }
  // Leaves the variable unset, so later tests do not inherit the last case's directory.
  unsetenv("SPEECH_SHR_DIR");
}

}  // namespace
