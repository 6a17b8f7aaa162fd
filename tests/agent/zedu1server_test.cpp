// Order to report conversion (Zedu1Server::HL7ToReport) in-process, against a temporary SQLite
// database: the field mapping, the status rules, the rows written while converting and every
// refusal text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/agentexception.h"
#include "hl7/hl7message.h"
#include "report/report.h"
#include "agent/settings.h"
#include "agent/zedu1server.h"
#include "reportdb/tqdbreportdatastore.h"
#include "support/testdb.h"
#include "support/testorders.h"

namespace {

using testorders::kOBX;
using testorders::kPID;
using testorders::kPV1;
// msg turns a list of segment strings into one message text, so each test builds its order from
// the named segments below.
const auto msg = testorders::join;
const std::string kMSH = testorders::msh("123");
// The typical OBR carries report id S97-104, which TypicalOrderMapsEveryField expects back as the
// report id and on its part and section rows.
const std::string kOBR = testorders::obrTypical("S97-104");

// An OBR with the given OBR-3, OBR-7 and OBR-15 and nothing else of note.
std::string obr(const std::string& theId, const std::string& theTime = "199703151200",
                const std::string& theParts = "") {
  // Fields are counted from the pipes. For example, obr("S1^SURG") puts "S1^SURG" in OBR-3, with
  // the id in component 1 and, under seq3, the type in component 2. The time lands in OBR-7, and
  // the eight pipes after it reach OBR-15 for the parts.
  return "OBR|1||" + theId + "||||" + theTime + "||||||||" + theParts;
}

// Each test gets a fresh SQLite database, a server and an empty Report that the conversion fills
// in place.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings are global, so they are reset before and after each test; otherwise an
    // OBR_specimen_class set by one test would carry over into the next.
    resetSettings();
    // The HIST section has no status, so history text leaves the status alone. DX maps to <Signed>
    // at priority 1, which SectionWithTextRaisesTheStatus relies on. The users rows let physician
    // ids U1 and U2 resolve to the user ids ua and ub.
    itsDb.datastore().dbEngine().execScript(
        "INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
        "('SURG', 'HIST', '', 99), ('SURG', 'DX', '<Signed>', 1);"
        "INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2');");
  }
  void TearDown() override { resetSettings(); }

  // Each call parses theText into a new HL7Message; any AgentException thrown by the conversion
  // reaches the caller.
  void convert(const std::string& theText) { itsServer.HL7ToReport(HL7Message(theText), itsReport); }

  // The refusal text of an order, or "" when it was accepted.
  std::string refusal(const std::string& theText) {
    try {
      convert(theText);
    } catch (const AgentException& e) {
      // Every refusal must carry ISServerRejectCode; a different id fails the test, but the text
      // is still returned so the text comparison also reports.
      EXPECT_EQ(e.errorId(), ISServerRejectCode) << e.text();
      return e.text();
    }
    // Returning "" for an accepted order makes a refusal case that was accepted fail with a
    // readable text diff.
    return "";
  }

  // The query runs with no bind parameters, and every row comes back as a DBRow so whole rows can
  // be compared.
  std::vector<DBRow> rows(const std::string& theSql) {
    std::vector<DBRow> out;
    itsDb.datastore().dbEngine().run(theSql, {}, &out);
    return out;
  }

  TestDb itsDb{TestDb::Engine::sqlite};
  Zedu1Server itsServer{0};
  Report itsReport;
};

TEST_F(ConversionTest, TypicalOrderMapsEveryField) {
  convert(msg({kMSH, kPID, kPV1, "ORC|NW", kOBR, kOBX}));
  const Report& r = itsReport;
  EXPECT_EQ(r.patientID(), "00012345");
  EXPECT_EQ(r.patientLast(), "DOE");
  EXPECT_EQ(r.patientFirst(), "JANE");
  EXPECT_EQ(r.patientMiddle(), "Q");
  EXPECT_EQ(r.patientSuffix(), "JR");
  EXPECT_EQ(r.patientPrefix(), "MRS");
  EXPECT_EQ(r.patientDOB(), IDate(1, 1, 1950));
  EXPECT_EQ(r.patientGender(), "F");
  EXPECT_EQ(r.patientStreet(), "1 MAIN ST");
  EXPECT_EQ(r.patientOtherDesig(), "APT 2");
  EXPECT_EQ(r.patientCity(), "SPRINGFIELD");
  EXPECT_EQ(r.patientState(), "IL");
  EXPECT_EQ(r.patientZip(), "62701");
  EXPECT_EQ(r.patientCountry(), "USA");
  EXPECT_EQ(r.patientHomePhone(), "555-0100");
  EXPECT_EQ(r.patientSSN(), "123-45-6789");
  // PV1-3 components 1 to 3 are joined with ", ", and component 4 becomes the location id;
  // LocationTest covers the empty-component cases.
  EXPECT_EQ(r.patientLocation(), "ICU, 12, B");
  EXPECT_EQ(r.patientLocationId(), "MAIN");
  EXPECT_EQ(r.iD(), "S97-104");
  EXPECT_EQ(r.type(), "SURG");
  // ORC|NW gives <Accessioned>, and the only OBX is a HIST section, whose empty status in
  // reportdef does not raise it.
  EXPECT_EQ(r.status(), "<Accessioned>");
  EXPECT_EQ(r.accessionTime().asSQLTimeStamp(), "1997-03-15 12:00:00");
  EXPECT_EQ(r.referringLast(), "SMITH");
  EXPECT_EQ(r.referringFirst(), "JOHN");
  EXPECT_EQ(r.referringMiddle(), "A");
  EXPECT_EQ(r.referringSuffix(), "");
  EXPECT_EQ(r.referringPrefix(), "DR");
  EXPECT_EQ(r.referringDegree(), "MD");
  EXPECT_EQ(r.HISSync(), "SYNC1");
  // The attending and owner are user ids looked up from the order's physician ids through the
  // users rows seeded in SetUp.
  EXPECT_EQ(r.attendingID(), "ua");
  EXPECT_EQ(r.ownerID(), "ub");

  const auto parts = rows("SELECT report_id, part_id, part_type, description FROM part");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], (DBRow{"S97-104", "P1", "SKIN", "Skin, left arm"}));
  const auto sections = rows("SELECT report_id, section_id, short_title, \"text\", sent_to_lis FROM section");
  ASSERT_EQ(sections.size(), 1u);
  // The section's lines are joined with CR LF, and sent_to_lis is Y because the section has text.
  EXPECT_EQ(sections[0], (DBRow{"S97-104", "HIST", "History", "Patient with lesion\r\non left arm.", "Y"}));
  // The header is written by the link after the conversion, not by it.
  EXPECT_TRUE(rows("SELECT report_id FROM report").empty());
}

TEST_F(ConversionTest, UnknownPhysicianGivesEmptyUserAndMissingOneStaysEmpty) {
  // X9 has no users row, so the attending id is empty instead of a refusal; the owner's physician
  // field is absent and stays empty.
  convert(msg({kMSH, kPID, "ORC|NW", "OBR|1||S1^SURG||||199703151200|||||||||||||||||||||||||X9"}));
  EXPECT_EQ(itsReport.attendingID(), "");
  EXPECT_EQ(itsReport.ownerID(), "");
}

// specimenClass defaults to seq3, where the type is OBR-3 component 2; seq4 reads it from OBR-4
// component 1, as the refusal texts show.
struct RefusalCase {
  const char* name;
  std::vector<std::string> segments;
  const char* text;
  const char* specimenClass = "seq3";
};

class RefusalTest : public ConversionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithItsText) {
  // The setting is written before converting and restored by TearDown.
  OBR_specimen_class = GetParam().specimenClass;
  EXPECT_EQ(refusal(msg(GetParam().segments)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RefusalTest,
    ::testing::Values(
        RefusalCase{"NoPatientName", {kMSH, "PID|1||X||^JANE||19500101"}, "Missing patient name: PID[5]"},
        RefusalCase{"NoDateOfBirth", {kMSH, "PID|1||X||DOE^JANE"}, "Invalid DOB timestamp: PID[7]"},
        RefusalCase{"BadDateOfBirth", {kMSH, "PID|1||X||DOE||19500231"}, "Invalid DOB timestamp: PID[7]"},
        RefusalCase{"UnknownOrderStatus", {kMSH, kPID, "ORC|SC||||XX"}, "Invalid ORC segment."},
        RefusalCase{"UnknownOrderControl", {kMSH, kPID, "ORC|XO"}, "Invalid ORC segment."},
        RefusalCase{"NoReportId", {kMSH, kPID, "ORC|NW", obr("^SURG")}, "Missing Report Id: OBR[3,1]"},
        RefusalCase{"NoReportTypeSeq3", {kMSH, kPID, "ORC|NW", obr("S97-104")},
                    "OBR Report Id: S97-104 Missing report type: OBR[3,2]"},
        RefusalCase{"NoReportTypeSeq4", {kMSH, kPID, "ORC|NW", obr("S97-104^SURG")},
                    "OBR Report Id: S97-104 Missing report type: OBR[4,1]", "seq4"},
        RefusalCase{"InvalidSpecimenClass", {kMSH, kPID, "ORC|NW", obr("S1^SURG")},
                    "agent.ini error, invalid specimen_class: seq9", "seq9"},
        // The type test comes before the final/cancelled test.
        RefusalCase{"CancelWithoutType", {kMSH, kPID, "ORC|SC||||CA", obr("S1")},
                    "OBR Report Id: S1 Missing report type: OBR[3,2]"},
        RefusalCase{"NoAccessionTime", {kMSH, kPID, "ORC|NW", obr("S1^SURG", "")},
                    "Missing accession timestamp: OBR[7]"},
        RefusalCase{"BadAccessionTime", {kMSH, kPID, "ORC|NW", obr("S1^SURG", "19970231")},
                    "Invalid timestamp: OBR[7]"},
        RefusalCase{"NoSectionName", {kMSH, kPID, "ORC|NW", obr("S1^SURG"), "OBX|1|FT|^Title||text"},
                    "Missing section name: OBX[3]"}),
    [](const auto& theInfo) { return std::string(theInfo.param.name); });

// Under seq4, OBR-3 "S1" has no type component and is still accepted, because the type comes from
// OBR-4 component 1.
TEST_F(ConversionTest, Seq4TakesTheTypeFromOBR4) {
  OBR_specimen_class = "seq4";
  convert(msg({kMSH, kPID, "ORC|NW", "OBR|1||S1|CYTO^Cytology|||199703151200"}));
  EXPECT_EQ(itsReport.type(), "CYTO");
}

struct StatusCase {
  const char* name;
  const char* orc;
  const char* status;
};

class OrderStatusTest : public ConversionTest, public ::testing::WithParamInterface<StatusCase> {};

// ORC-1 NW gives <Accessioned>. With SC, ORC-5 chooses the status: CM final, CA cancelled, IP
// changed. No OBR is sent, so only the ORC sets the status.
TEST_P(OrderStatusTest, OrderControlAndStatusGiveReportStatus) {
  convert(msg({kMSH, kPID, GetParam().orc}));
  EXPECT_EQ(itsReport.status(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Orc, OrderStatusTest,
                         ::testing::Values(StatusCase{"New", "ORC|NW", "<Accessioned>"},
                                           StatusCase{"Complete", "ORC|SC||||CM", "<Final>"},
                                           StatusCase{"Cancelled", "ORC|SC||||CA", "<Canceled>"},
                                           StatusCase{"InProgress", "ORC|SC||||IP", "<Changed>"}),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

// The OBX section name "^bad" would be refused, and OBR-7 is empty; neither is refused here
// because conversion stops after the type and parts for a final order.
TEST_F(ConversionTest, FinalOrderStopsAfterTheReportType) {
  // Parts are written before the status test; the accession time and the sections are never read.
  convert(msg({kMSH, kPID, "ORC|SC||||CM", obr("S1^SURG", "", "P1^SKIN^Skin"), "OBX|1|FT|^bad||x"}));
  EXPECT_EQ(itsReport.iD(), "S1");
  EXPECT_EQ(itsReport.type(), "SURG");
  EXPECT_EQ(itsReport.status(), "<Final>");
  EXPECT_EQ(rows("SELECT part_id FROM part").size(), 1u);
  EXPECT_TRUE(rows("SELECT section_id FROM section").empty());
}

// The parent id in a later OBR field makes the report id end empty. Parts were already stored
// under S2 before that, while the section row is written afterwards with the empty id.
TEST_F(ConversionTest, ChildOrderEndsWithEmptyIdAndStillConvertsSections) {
  convert(msg({kMSH, kPID, "ORC|NW",
               "OBR|1||S2^SURG||||199703151200||||||||P1^SKIN^Skin||||||||||||||PARENT1", "OBX|1|FT|DX||text"}));
  EXPECT_EQ(itsReport.iD(), "");
  EXPECT_EQ(rows("SELECT report_id, part_id FROM part"), (std::vector<DBRow>{{"S2", "P1"}}));
  EXPECT_EQ(rows("SELECT report_id, section_id FROM section"), (std::vector<DBRow>{{"", "DX"}}));
}

struct PartsCase {
  const char* name;
  const char* obr15;
  std::vector<DBRow> parts;  // part_id, part_type, description
};

class PartsTest : public ConversionTest, public ::testing::WithParamInterface<PartsCase> {};

// OBR-15 repetitions are split on "~", and each gives id, type and description. The description
// keeps the rest of the field, including further "^", and reading stops at the first empty
// repetition.
TEST_P(PartsTest, EachRepetitionIsOnePartRow) {
  convert(msg({kMSH, kPID, "ORC|NW", obr("S1^SURG", "199703151200", GetParam().obr15)}));
  EXPECT_EQ(rows("SELECT part_id, part_type, description FROM part ORDER BY part_id"), GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(
    Obr15, PartsTest,
    ::testing::Values(PartsCase{"DescriptionKeepsFurtherComponents", "P1^A^Long, text^more",
                                {{"P1", "A", "Long, text^more"}}},
                      PartsCase{"IdOnly", "P1", {{"P1", "", ""}}},
                      PartsCase{"TwoParts", "P1^SKIN^Skin~P2^NODE^Node", {{"P1", "SKIN", "Skin"}, {"P2", "NODE", "Node"}}},
                      PartsCase{"StopsAtFirstEmptyRepetition", "P1^SKIN^Skin, arm~~P3^NODE^Node",
                                {{"P1", "SKIN", "Skin, arm"}}},
                      PartsCase{"NoParts", "", {}}),
    [](const auto& theInfo) { return std::string(theInfo.param.name); });

struct LocationCase {
  const char* name;
  const char* pv1;
  const char* location;
  const char* locationId;
};

class LocationTest : public ConversionTest, public ::testing::WithParamInterface<LocationCase> {};

// No PID or ORC is sent, so only the PV1 location fields are checked.
TEST_P(LocationTest, JoinsNonEmptyComponents) {
  convert(msg({kMSH, GetParam().pv1}));
  EXPECT_EQ(itsReport.patientLocation(), GetParam().location);
  EXPECT_EQ(itsReport.patientLocationId(), GetParam().locationId);
}

INSTANTIATE_TEST_SUITE_P(Pv1, LocationTest,
                         ::testing::Values(LocationCase{"ThreeParts", "PV1|1|I|ICU^12^B", "ICU, 12, B", ""},
                                           LocationCase{"EmptySecond", "PV1|1|I|ICU^^12^MAIN", "ICU, 12", "MAIN"},
                                           LocationCase{"EmptyFirst", "PV1|1|I|^3W", "3W", ""}),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

// PID-3 is kept whole, components and separators included, rather than cut to its first component.
TEST_F(ConversionTest, PatientIdIsTheWholeField) {
  convert(msg({kMSH, "PID|1||12345^^^HOSP||DOE||19500101"}));
  EXPECT_EQ(itsReport.patientID(), "12345^^^HOSP");
}

struct SectionCase {
  const char* name;
  const char* orc;
  const char* obx;
  const char* text;
  const char* sentToLis;
};

class SectionTest : public ConversionTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionTest, SectionTextAndSentFlag) {
  convert(msg({kMSH, kPID, GetParam().orc, obr("S1^SURG"), GetParam().obx}));
  EXPECT_EQ(rows("SELECT \"text\", sent_to_lis FROM section"),
            (std::vector<DBRow>{{GetParam().text, GetParam().sentToLis}}));
}

INSTANTIATE_TEST_SUITE_P(
    Obx, SectionTest,
    ::testing::Values(
        SectionCase{"ComponentsAreLines", "ORC|NW", "OBX|1|FT|DX||A^^B", "A\r\n\r\nB", "Y"},
        SectionCase{"EscapesAreResolved", "ORC|NW", "OBX|1|FT|DX||\\.in2\\x\\F\\y\\.br\\z", "  x|y\r\n  z", "Y"},
        SectionCase{"RepetitionStaysText", "ORC|NW", "OBX|1|FT|DX||a~b", "a~b", "Y"},
        SectionCase{"NoValueNewCaseNotSent", "ORC|NW", "OBX|1|FT|DX", "", "N"},
        SectionCase{"NoValueChangedCaseSent", "ORC|SC||||IP", "OBX|1|FT|DX", "", "Y"}),
    [](const auto& theInfo) { return std::string(theInfo.param.name); });

// A second OBX with the same section id leaves one row, with the later title and text.
TEST_F(ConversionTest, SecondSectionOfSameIdReplacesTheFirst) {
  convert(msg({kMSH, kPID, "ORC|NW", obr("S1^SURG"), "OBX|1|FT|DX^Dx||first", "OBX|2|FT|DX^Diagnosis||second"}));
  EXPECT_EQ(rows("SELECT short_title, \"text\" FROM section"), (std::vector<DBRow>{{"Diagnosis", "second"}}));
}

TEST_F(ConversionTest, SectionWithTextRaisesTheStatus) {
  convert(msg({kMSH, kPID, "ORC|NW", obr("S1^SURG"), "OBX|1|FT|DX||Benign."}));
  // The DX section with text raises the status from <Accessioned> to <Signed>, the status
  // reportdef gives DX at priority 1.
  EXPECT_EQ(itsReport.status(), "<Signed>");
}

TEST_F(ConversionTest, OtherSegmentsChangeNothing) {
  convert(msg({kMSH, kPID, kPV1, "NTE|1||note", "PV2|||x^y^z^w"}));
  EXPECT_EQ(itsReport.patientLocation(), "ICU, 12, B");
  // NTE and PV2 are ignored, and with no ORC the status stays empty.
  EXPECT_EQ(itsReport.status(), "");
}

}  // namespace
