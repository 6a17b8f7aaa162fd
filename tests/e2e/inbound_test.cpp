// Orders in, end to end: the built agent in a temporary directory, an IS on loopback sending
// framed orders, and the report database (SQLite or PostgreSQL) read back after each answer.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reportdb/sqliteengine.h"
#include "support/agentprocess.h"
#include "support/testorders.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::LoopbackClient;
using testsupport::kPatience;

using testorders::kOBX;
using testorders::kPID;
using testorders::kPV1;
using testorders::msh;
using testorders::obrTypical;
using testorders::typical;
// Used below as msg({...}) with an MSH segment first and the rest of the segments in order, giving
// the message text that sendFramed puts on the wire.
const auto msg = testorders::join;

// A final ("CM") or cancelled ("CA") order for theId.
std::string closing(const std::string& theControlId, const std::string& theId, const std::string& theOrderStatus) {
  // The status goes into ORC-5 (after ORC-1 "SC" and three empty fields), and the case is named in
  // OBR-3 as theId^SURG; no PV1 and no OBX are sent, so only the status decides what happens to
  // the stored case.
  return msg({msh(theControlId), kPID, "ORC|SC||||" + theOrderStatus, "OBR|1||" + theId + "^SURG"});
}

// The exact acknowledgement bytes.
std::string ack(const std::string& theControlId, const std::string& theCode, const std::string& theText = "") {
  // Echoes theControlId twice, as MSH-10 and as MSA-2, and puts theText in MSA-3; with the default
  // empty text, ack("123", "AA") ends in "MSA|AA|123|\r" followed by the end block, so tests
  // compare whole answers byte for byte.
  return "\x0bMSH|^~\\&|||||||ACK|" + theControlId + "|P|2.1|\rMSA|" + theCode + "|" + theControlId + "|" + theText +
         "\r\x1c\x0d";
}

// The agent with its own database (the engine of the test) and the two demo users.
class Inbound {
 public:
  // The reportdef and users rows go in before the agent starts: SURG gets sections HIST and DX,
  // and physician ids U1 and U2 map to users ua and ub, which the typical order's attending and
  // owner resolve to.
  explicit Inbound(TestDb::Engine theEngine, const std::vector<std::string>& theEnv = {}) : itsDb(theEngine) {
    db().execScript(
        "INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
        "('SURG', 'HIST', '', 99), ('SURG', 'DX', '<Signed>', 1);"
        "INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2');");
    // The ini points the agent at this test's own database, so each Inbound has a fresh store.
    itsAgent.writeDefaultIni("database = " + itsDb.setting() + "\n");
    itsAgent.start({"/noserv"}, theEnv);
    // False if the listening line never shows in the log; every test checks this before
    // connecting, and agent().err() then tells why.
    started = itsAgent.waitForLog("isserver: accepting IS clients on port");
  }

  DBEngine& db() { return itsDb.datastore().dbEngine(); }
  const TestDb& testDb() const { return itsDb; }
  AgentProcess& agent() { return itsAgent; }

  LoopbackClient connect() {
    LoopbackClient client;
    // A failed connect is only a non-fatal expectation; the client is still returned, and the
    // test's next send or read then fails.
    EXPECT_TRUE(client.connect(itsAgent.lisListenPort));
    return client;
  }

  std::vector<DBRow> rows(const std::string& theSql) {
    std::vector<DBRow> out;
    // Runs on the test's own connection, not the agent's, with no bound parameters.
    db().run(theSql, {}, &out);
    return out;
  }

  // Every row of the three tables an order can change, in key order.
  std::string dump() {
    // Values are quoted and NULL is written bare, so an empty string and a NULL stay apart; a row
    // ('S1', NULL) becomes "'S1',NULL,". Comparing two dumps therefore catches any row added,
    // removed or changed in the three tables.
    std::string out;
    for (const char* sql : {"SELECT * FROM report ORDER BY report_id", "SELECT * FROM section ORDER BY report_id, section_id",
                            "SELECT * FROM part ORDER BY report_id, part_id"}) {
      out += sql;
      out += '\n';
      for (const DBRow& row : rows(sql)) {
        for (const DBValue& v : row) out += (v ? "'" + *v + "'" : std::string("NULL")) + ",";
        out += '\n';
      }
    }
    return out;
  }

  bool started = false;

 private:
  TestDb itsDb;
  AgentProcess itsAgent;
};

// Tests that must pass on every engine in kAllTestEngines.
class InboundEngineTest : public ::testing::TestWithParam<TestDb::Engine> {};

TEST_P(InboundEngineTest, TypicalOrderIsStoredThenAccepted) {
  Inbound in(GetParam());
  ASSERT_TRUE(in.started) << in.agent().err();
  LoopbackClient is = in.connect();
  ASSERT_TRUE(is.sendFramed(typical("123")));
  // The answer echoes control id 123 from the order's MSH.
  EXPECT_EQ(is.readFramed(), ack("123", "AA"));

  // "AA" means stored: the rows are there the moment the acknowledgement arrives.
  EXPECT_EQ(in.rows("SELECT patient_id, patient_last, patient_first, patient_middle, patient_suffix, patient_prefix, "
                    "patient_dob, patient_gender, patient_street, patient_otherdesig, patient_city, patient_state, "
                    "patient_zip, patient_country, patient_phone, patient_ssn FROM report"),
            (std::vector<DBRow>{{"00012345", "DOE", "JANE", "Q", "JR", "MRS", "1950-01-01 00:00:00", "F", "1 MAIN ST",
                                 "APT 2", "SPRINGFIELD", "IL", "62701", "USA", "555-0100", "123-45-6789"}}));
  // The header's case fields: report id and type come from OBR, attending_id and owner_id are the
  // users mapped from U1 and U2 in the constructor.
  EXPECT_EQ(in.rows("SELECT report_id, report_type, status, unit_title, unit_number, accessiontime, referring_last, "
                    "referring_first, referring_middle, referring_prefix, referring_degree, hissync, attending_id, "
                    "owner_id, onhis FROM report"),
            (std::vector<DBRow>{{"S97-104", "SURG", "<Accessioned>", "ICU, 12, B", "MAIN", "1997-03-15 12:00:00",
                                 "SMITH", "JOHN", "A", "DR", "MD", "SYNC1", "ua", "ub", "1"}}));
  EXPECT_EQ(in.rows("SELECT report_id, part_id, part_type, description FROM part"),
            (std::vector<DBRow>{{"S97-104", "P1", "SKIN", "Skin, left arm"}}));
  EXPECT_EQ(in.rows("SELECT report_id, section_id, short_title, \"text\" FROM section"),
            (std::vector<DBRow>{{"S97-104", "HIST", "History", "Patient with lesion\r\non left arm."}}));
  EXPECT_NE(in.agent().log().find("isagent: successfully added (or updated) order id= S97-104"), std::string::npos);
}

// A database failure, while storing the header or while converting: the update below deletes the
// stored header and rewrites a section before the failing insert, and all of it must be undone.
TEST_P(InboundEngineTest, DatabaseFailureAnswersAEAndLeavesDatabaseAsItWas) {
  Inbound in(GetParam());
  ASSERT_TRUE(in.started) << in.agent().err();
  LoopbackClient is = in.connect();
  // Which table's insert is made to fail, and for which report id only, so other orders still
  // store.
  struct Failure {
    const char* table;
    const char* reportId;
  };
  const Failure failures[] = {{"report", "S666"}, {"section", "S665"}};
  // Each case is first stored whole, before its trigger exists; the failing update below then has
  // a stored header to delete and a section to rewrite.
  for (const Failure& f : failures) {
    ASSERT_TRUE(is.sendFramed(typical("stored", f.reportId)));
    ASSERT_EQ(is.readFramed(), ack("stored", "AA"));
    const std::string name = std::string("fail_") + f.table;
    if (!TestDb::onServer(GetParam())) {
      // Natively: a statement split at its semicolons, as ODBC scripts are, cannot hold a trigger body.
      SQLiteEngine(in.testDb().sqliteFile())
          .execScript("CREATE TRIGGER " + name + " BEFORE INSERT ON " + f.table + " WHEN NEW.report_id = '" +
                      f.reportId + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    } else {
      // On a server the trigger needs a plpgsql function; both are created through the test's
      // engine in one script.
      in.db().execScript("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.report_id = '" +
                         f.reportId + "' THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$;" +
                         "CREATE TRIGGER " + name + " BEFORE INSERT ON " + f.table + " FOR EACH ROW EXECUTE FUNCTION " +
                         name + "();");
    }
  }
  // Taken once, after both cases are stored and both triggers exist, and compared after each
  // failing update.
  const std::string before = in.dump();
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.table);
    // An in-progress update ("IP" in ORC-5) of a stored case, whose rewritten sections make the
    // agent delete and insert rows before the injected failure.
    ASSERT_TRUE(is.sendFramed(msg({msh("update"), kPID, kPV1, "ORC|SC||||IP", obrTypical(f.reportId),
                                   "OBX|1|FT|DX^Dx||Benign.", "OBX|2|FT|HIST^History||rewritten"})));
    // The database failure is answered "AE" with a fixed text, never the engine's message.
    EXPECT_EQ(is.readFramed(), ack("update", "AE", "Orvane internal error"));
    EXPECT_EQ(in.dump(), before);
  }
  EXPECT_NE(in.agent().err().find("isagent: failure adding/updating report id 'S666' to database."),
            std::string::npos);
  EXPECT_NE(in.agent().err().find("isserver: readMessages(): database failure, order not stored"), std::string::npos);

  // The link goes on: the next order on the same connection is stored.
  ASSERT_TRUE(is.sendFramed(typical("next", "S667")));
  EXPECT_EQ(is.readFramed(), ack("next", "AA"));
  EXPECT_EQ(in.rows("SELECT report_id FROM report WHERE report_id = 'S667'").size(), 1u);
}

// The test name suffix is the engine's name.
INSTANTIATE_TEST_SUITE_P(Engines, InboundEngineTest, ::testing::ValuesIn(kAllTestEngines),
                         [](const auto& theInfo) { return std::string(TestDb::name(theInfo.param)); });

class InboundTest : public ::testing::Test {
 protected:
  // Fatal in SetUp, so no test body runs against an agent that never started.
  void SetUp() override { ASSERT_TRUE(in.started) << in.agent().err(); }
  Inbound in{TestDb::Engine::sqlite};
};

// python-hl7 (not written here) parses the order, frames it, sends it and parses the answer.
TEST_F(InboundTest, RealHL7PeerGetsAnAcknowledgementItCanParse) {
  // Segments are written one per line; how the peer turns them into a message is its own affair.
  const auto order = in.agent().dir() / "order.hl7";
  std::ofstream(order) << msh("PY42") << "\n"
                       << kPID << "\n"
                       << kPV1 << "\nORC|NW\n"
                       << obrTypical("S97-104") << "\n"
                       << kOBX << "\n";
  // The helper script gets the agent's port and the order file and prints its results as key=value
  // lines.
  const std::string command = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/hl7-peer.sh " +
                              std::to_string(in.agent().lisListenPort) + " " + order.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> out;
  char line[4096];
  // Each line is split at its first '='; lines without one are ignored, and a repeated key keeps
  // its last value.
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // A non-zero exit from the script fails the test before any of its output is trusted.
  ASSERT_EQ(::pclose(pipe), 0);
  std::string expectedHex;
  // The expected acknowledgement as two lowercase hex digits per byte, matching "raw"; the start
  // block 0x0b becomes "0b".
  for (unsigned char c : ack("PY42", "AA")) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    expectedHex += hex;
  }
  EXPECT_EQ(out["raw"], expectedHex);
  EXPECT_EQ(out["msh9"], "ACK");
  EXPECT_EQ(out["msa1"], "AA");
  EXPECT_EQ(out["msa2"], "PY42");
  EXPECT_EQ(in.rows("SELECT report_id, status FROM report"), (std::vector<DBRow>{{"S97-104", "<Accessioned>"}}));
}

struct RefusalCase {
  const char* name;
  // Without the MSH, which the test adds with a control id of its own.
  std::vector<std::string> segments;  // after MSH
  const char* text;                   // as it arrives in MSA-3
};

// Each refused order touches the stored case S1 as far as it gets (parts, header removal,
// sections) before it is refused; the database must not change.
TEST_F(InboundTest, RefusalsAnswerARWithTheirTextAndChangeNothing) {
  // Names stored case S1 and a new part P9, so an order refused too late would leave a part row
  // behind.
  const std::string obr = "OBR|1||S1^SURG||||199703151200||||||||P9^NEW^New part";
  const std::vector<RefusalCase> cases = {
      {"NoPatientName", {"PID|1||X||^JANE||19500101", "ORC|NW", obr}, "Missing patient name: PID[5]"},
      {"NoDateOfBirth", {"PID|1||X||DOE", "ORC|NW", obr}, "Invalid DOB timestamp: PID[7]"},
      {"UnknownOrderStatus", {kPID, "ORC|SC||||XX", obr}, "Invalid ORC segment."},
      {"NoReportId", {kPID, "ORC|NW", "OBR|1||^SURG||||199703151200"}, "Missing Report Id: OBR[3,1]"},
      // Encoding characters of the text are removed on the wire: the id S1&X arrives as S1X.
      {"NoReportType", {kPID, "ORC|NW", "OBR|1||S1&X||||199703151200||||||||P9^NEW^New part"},
       "OBR Report Id: S1X Missing report type: OBR[3,2]"},
      {"NoAccessionTime", {kPID, "ORC|SC||||IP", "OBR|1||S1^SURG||||||||||||P9^NEW^New part"},
       "Missing accession timestamp: OBR[7]"},
      {"BadAccessionTime", {kPID, "ORC|SC||||IP", "OBR|1||S1^SURG||||19970231||||||||P9^NEW^New part"},
       "Invalid timestamp: OBR[7]"},
      {"NoSectionName", {kPID, "ORC|SC||||IP", obr, "OBX|1|FT|HIST||replaced", "OBX|2|FT|^Title||text"},
       "Missing section name: OBX[3]"},
  };
  LoopbackClient is = in.connect();
  // S1 must exist first, so that the refused orders have stored rows they could change.
  ASSERT_TRUE(is.sendFramed(typical("0", "S1")));
  ASSERT_EQ(is.readFramed(), ack("0", "AA"));
  const std::string before = in.dump();
  int n = 0;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Control ids R1, R2, ... keep each answer tied to its case.
    const std::string id = "R" + std::to_string(++n);
    std::vector<std::string> segments{msh(id)};
    segments.insert(segments.end(), c.segments.begin(), c.segments.end());
    ASSERT_TRUE(is.sendFramed(msg(segments)));
    EXPECT_EQ(is.readFramed(), ack(id, "AR", c.text));
    EXPECT_EQ(in.dump(), before);
  }
  EXPECT_NE(in.agent().err().find("isserver: readMessages(): rejecting HL7 message: Invalid ORC segment."),
            std::string::npos);
}

TEST_F(InboundTest, MessageSplitOverTwoReadsIsAnsweredOnceComplete) {
  LoopbackClient is = in.connect();
  const std::string wire = "\x0b" + typical("77") + "\x1c\x0d";
  // Split inside the end block, the hardest place.
  ASSERT_TRUE(is.send(wire.substr(0, wire.size() - 1)));
  // An empty result means no answer arrived within 500 ms while the end block was incomplete.
  EXPECT_EQ(is.readFramed(500ms), "");
  // The last byte of the end block alone completes the message.
  ASSERT_TRUE(is.send(wire.substr(wire.size() - 1)));
  EXPECT_EQ(is.readFramed(), ack("77", "AA"));
}

TEST_F(InboundTest, TwoMessagesInOneReadAreAnsweredInOrder) {
  LoopbackClient is = in.connect();
  // Both framed messages go in a single send, so the agent sees them in one read.
  ASSERT_TRUE(is.send("\x0b" + typical("1", "A1") + "\x1c\x0d\x0b" + typical("2", "A2") + "\x1c\x0d"));
  EXPECT_EQ(is.readFramed(), ack("1", "AA"));
  EXPECT_EQ(is.readFramed(), ack("2", "AA"));
  EXPECT_EQ(in.rows("SELECT report_id FROM report ORDER BY report_id"), (std::vector<DBRow>{{"A1"}, {"A2"}}));
}

TEST_F(InboundTest, UnparseableMessageGetsNoAnswerAndTheNextIsProcessed) {
  LoopbackClient is = in.connect();
  // The first frame has no MSH; the second is a valid order sent right behind it.
  ASSERT_TRUE(is.send("\x0bXYZ|not an order\r\x1c\x0d\x0b" + typical("5") + "\x1c\x0d"));
  EXPECT_EQ(is.readFramed(), ack("5", "AA"));
  // Nothing else arrives, so the unparseable message got no answer before or after the good one.
  EXPECT_EQ(is.readFramed(300ms), "");
  EXPECT_NE(in.agent().err().find("Invalid HL7 message"), std::string::npos);
}

TEST_F(InboundTest, OverlongTextIsDiscardedAndTheConnectionDropped) {
  LoopbackClient is = in.connect();
  // An MSH followed by text longer than the agent keeps, with no end block ever sent.
  ASSERT_TRUE(is.send("\x0b" + msh("9") + "\r" + std::string(70000 - 60, 'x')));
  EXPECT_TRUE(is.waitClosed());
  // The discard is reported in agent.err, not the main log.
  EXPECT_TRUE(in.agent().waitForLog("isserver: discarded ", kPatience, "agent.err"));
  // The next connection starts clean.
  LoopbackClient next = in.connect();
  ASSERT_TRUE(next.sendFramed(typical("10")));
  EXPECT_EQ(next.readFramed(), ack("10", "AA"));
}

// Regression: a second connection used to leave the first registered but unread, and the first
// one's unfinished text was put in front of the second one's first order.
TEST_F(InboundTest, NewConnectionReplacesThePreviousOneWithAnEmptyBuffer) {
  LoopbackClient first = in.connect();
  ASSERT_TRUE(first.send("\x0b" + msh("half") + "\rPID|1||X||DO"));
  // Waiting for this line makes sure the first connection is registered before the second one
  // arrives.
  ASSERT_TRUE(in.agent().waitForLog("isserver: accepting IS client on "));
  LoopbackClient second = in.connect();
  // The agent itself closes the first connection once the second is accepted.
  EXPECT_TRUE(first.waitClosed());
  ASSERT_TRUE(second.sendFramed(typical("11")));
  // An "AA" for control id 11 shows that the first connection's half message was not read in front
  // of this order.
  EXPECT_EQ(second.readFramed(), ack("11", "AA"));
  EXPECT_NE(in.agent().log().find("isserver: closing previous IS client connection on "), std::string::npos);
}

TEST_F(InboundTest, LostConnectionDoesNotLeakIntoTheNext) {
  {
    // The client goes out of scope at the end of this block, closing the socket with half a
    // message unsent.
    LoopbackClient first = in.connect();
    ASSERT_TRUE(first.send("\x0b" + msh("half") + "\rPID|1||X||DO"));
    ASSERT_TRUE(in.agent().waitForLog("isserver: accepting IS client on "));
  }
  // Gives the agent time to see the close before the next connection comes.
  std::this_thread::sleep_for(200ms);
  LoopbackClient second = in.connect();
  ASSERT_TRUE(second.sendFramed(typical("12")));
  EXPECT_EQ(second.readFramed(), ack("12", "AA"));
}

TEST_F(InboundTest, ChildOrderIsAcceptedAndNothingStored) {
  LoopbackClient is = in.connect();
  const std::string before = in.dump();
  // The PARENT value late in the OBR marks the order as a child; it carries a part and a section
  // all the same.
  ASSERT_TRUE(is.sendFramed(msg({msh("20"), kPID, "ORC|NW",
                                 "OBR|1||S5^SURG||||199703151200||||||||P1^SKIN^Skin||||||||||||||PARENT",
                                 "OBX|1|FT|DX||text"})));
  EXPECT_EQ(is.readFramed(), ack("20", "AA"));
  // Accepted, yet no row of the three tables changed.
  EXPECT_EQ(in.dump(), before);
}

TEST_F(InboundTest, UnknownFinalCaseIsAcceptedAndLogged) {
  LoopbackClient is = in.connect();
  // A final order for a case that was never stored is still accepted; only the log records it.
  ASSERT_TRUE(is.sendFramed(closing("30", "NOPE", "CM")));
  EXPECT_EQ(is.readFramed(), ack("30", "AA"));
  EXPECT_NE(in.agent().err().find("isserver: could not find \"<Final>\" report, id[NOPE]."), std::string::npos);
}

struct ClosingCase {
  const char* name;
  // Sent in ORC-5; status is the name the agent writes in its log for that order.
  const char* orderStatus;
  const char* status;
};

class ClosingTest : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ClosingTest, DeletesTheWholeCase) {
  // A speech directory with a saved file named after the case, handed to the agent through
  // SPEECH_SHR_DIR.
  testsupport::TempDir speech;
  std::filesystem::create_directories(speech.path() / "session");
  const auto speechFile = speech.path() / "session" / "S97-104.SpchSave";
  std::ofstream(speechFile) << "audio";
  Inbound in(TestDb::Engine::sqlite, {"SPEECH_SHR_DIR=" + speech.path().string()});
  ASSERT_TRUE(in.started) << in.agent().err();
  LoopbackClient is = in.connect();
  ASSERT_TRUE(is.sendFramed(typical("1")));
  ASSERT_EQ(is.readFramed(), ack("1", "AA"));
  ASSERT_EQ(in.rows("SELECT report_id FROM report").size(), 1u);

  // Closing the case stored just above, which removes its rows in all three tables and its speech
  // file.
  ASSERT_TRUE(is.sendFramed(closing("2", "S97-104", GetParam().orderStatus)));
  EXPECT_EQ(is.readFramed(), ack("2", "AA"));
  EXPECT_TRUE(in.rows("SELECT report_id FROM report").empty());
  EXPECT_TRUE(in.rows("SELECT report_id FROM section").empty());
  EXPECT_TRUE(in.rows("SELECT report_id FROM part").empty());
  EXPECT_FALSE(std::filesystem::exists(speechFile));
  EXPECT_NE(in.agent().log().find(std::string("isserver: readMessages(): removed \"") + GetParam().status +
                                  "\" report, id[S97-104]."),
            std::string::npos);
}

// Each case is named after the closing it tests.
INSTANTIATE_TEST_SUITE_P(Orders, ClosingTest,
                         ::testing::Values(ClosingCase{"Final", "CM", "<Final>"},
                                           ClosingCase{"Cancelled", "CA", "<Canceled>"}),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

}  // namespace
