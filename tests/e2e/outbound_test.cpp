// Results out, end to end: the built agent connects to a fake IS on loopback, sends the 'Changed'
// sections of its database as result messages and records the IS's acknowledgements. Every result
// the IS receives here is also parsed by python-hl7.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/command.h"
#include "support/testdb.h"
#include "support/testresults.h"

namespace {

using namespace testsupport;
using testresults::ackFor;
using testresults::controlIdOf;
using testresults::split;
using namespace std::chrono_literals;

const std::string kExample =
    "\x0b"
    "MSH|^~\\&|||||||ORU|S97-104 DX|P|2.1\r"
    "ORC|SC||||IP\r"
    "OBR|||S97-104|SURG||||19970315164510||||||||||SYNC1||||||||||||||1234|5678||9012\r"
    "OBX|1|FT|DX||Benign skin.\\.br\\  No malignancy seen.||||||P\r"
    "\x1c\x0d";

// Parses theFramed with python-hl7; returns "MSH-10 <id> segments <n>" or the parser's complaint.
std::string parseWithPythonHl7(const std::string& theFramed) {
  // The script fails its asserts unless the bytes are framed, MSH-9 is ORU, and ORC and OBR
  // segments exist. The body is decoded as Latin-1 before hl7.parse sees it.
  std::string out = runPythonOn(theFramed,
                                "import sys, hl7\n"
                                "raw = open(sys.argv[1], 'rb').read()\n"
                                "assert raw[:1] == b'\\x0b' and raw[-2:] == b'\\x1c\\r', 'not framed'\n"
                                "m = hl7.parse(raw[1:-2].decode('latin-1'))\n"
                                "assert str(m.segment('MSH')[9]) == 'ORU', 'not ORU'\n"
                                "m.segment('ORC'); m.segment('OBR')\n"
                                "print('MSH-10', str(m.segment('MSH')[10]), 'segments', len(m))\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are dropped so nextResult can test the output as a prefix.
  return out;
}

// itsDb is null until prepare runs, so prepare must come before sql(), seeding or start().
class OutboundLink : public testing::Test {
 protected:
  // Creates the database (schema included) and, with theListen, the fake IS; seeds with seed().
  void prepare(TestDb::Engine theEngine = TestDb::Engine::sqlite, bool theListen = true) {
    itsDb = std::make_unique<TestDb>(theEngine, false);
    // The port is chosen before the ini is written, so the agent's configured IS port and the fake
    // listener agree.
    itsAgent.lisHostPort = freePort();
    // Without theListen nothing accepts on the port; a test can create the listener later.
    if (theListen) itsIS = std::make_unique<LoopbackListener>(itsAgent.lisHostPort);
    // These physician ids are what the OBR of kExample carries for the attending, owner and
    // contributor users.
    for (auto [id, physician] : {std::pair{"pat1", "1234"}, {"own1", "5678"}, {"con1", "9012"}})
      sql("INSERT INTO users (id, physician_id) VALUES (?, ?)", {id, physician});
  }

  // The ini holds the database setting of itsDb followed by theIni, so a test can replace the 5 s
  // ack_timer.
  void start(const std::string& theIni = "ack_timer = 5\n") {
    itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\n" + theIni);
    ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  }

  std::vector<DBRow> sql(const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    // Values bind to the ? placeholders in order; rows is filled only by queries that return rows.
    itsDb->datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  }

  void addReport(const std::string& theId, const std::string& theState = "", int theOnHis = 1) {
    // The header state defaults to empty, so only the sections are pending unless a test passes
    // "Changed".
    sql("INSERT INTO report (report_id, report_type, status, state, lastchange, hissync, attending_id, owner_id, "
        "onhis) VALUES (?, 'SURG', '<Accessioned>', ?, '1997-03-15 16:45:10', 'SYNC1', 'pat1', 'own1', ?)",
        {theId, theState, std::to_string(theOnHis)});
  }
  void addSection(const std::string& theReport, const std::string& theSection, const std::string& theText,
                  const std::string& theState = "Changed") {
    // New sections are 'Changed' with sent_to_lis 'N', the state the tests expect the agent to
    // send; an AA turns them into "<Sent>/Y" and a rejection into "<Rejected>/N".
    sql("INSERT INTO section (report_id, section_id, \"text\", state, contributors, sent_to_lis) "
        "VALUES (?, ?, ?, ?, 'con1', 'N')",
        {theReport, theSection, theText, theState});
  }
  void seedExample() {
    addReport("S97-104");
    addSection("S97-104", "DX", "Benign skin.\r\n  No malignancy seen.");
  }

  // "state/sent_to_lis" of a section, or the state of the report header for an empty section id.
  std::string stateOf(const std::string& theReport, const std::string& theSection) {
    if (theSection.empty()) {
      const auto rows = sql("SELECT state FROM report WHERE report_id = ?", {theReport});
      // "missing" tells a row that is absent from one whose state is NULL, which reads as "".
      return rows.empty() ? "missing" : rows[0][0].value_or("");
    }
    const auto rows = sql("SELECT state, sent_to_lis FROM section WHERE report_id = ? AND section_id = ?",
                          {theReport, theSection});
    // For example "Changed/N" before sending and "<Sent>/Y" after an AA.
    return rows.empty() ? "missing" : rows[0][0].value_or("") + "/" + rows[0][1].value_or("");
  }

  bool waitForState(const std::string& theReport, const std::string& theSection, const std::string& theState) {
    // Polls with eventually, since the agent updates the database on its own schedule.
    return eventually([&] { return stateOf(theReport, theSection) == theState; });
  }

  LoopbackClient acceptIS(std::chrono::milliseconds theTimeout = 10s) {
    LoopbackClient is = itsIS->accept(theTimeout);
    EXPECT_GE(is.fd(), 0) << "the agent did not connect";
    return is;
  }

  // The next result the agent sends; it must parse as HL7.
  std::string nextResult(LoopbackClient& theIS, std::chrono::milliseconds theTimeout = 10s) {
    const std::string framed = theIS.readFramed(theTimeout);
    // A framed message needs at least the start byte and the two end bytes; an empty string means
    // the timeout passed.
    EXPECT_GE(framed.size(), 3u) << "no result arrived";
    if (framed.size() >= 3) {
      // rfind at 0 is a prefix test: python-hl7 must report the same MSH-10 as controlIdOf,
      // followed by " segments".
      EXPECT_EQ(parseWithPythonHl7(framed).rfind("MSH-10 " + controlIdOf(framed) + " segments", 0), 0u)
          << parseWithPythonHl7(framed);
    }
    return framed;
  }

  AgentProcess itsAgent;
  std::unique_ptr<TestDb> itsDb;
  std::unique_ptr<LoopbackListener> itsIS;
};

class OutboundEngines : public OutboundLink, public testing::WithParamInterface<TestDb::Engine> {};

// Two pending sections; their sending order is not fixed, so the loop accepts either id first.
TEST_P(OutboundEngines, ExampleAcceptedThenNextSectionAtOnce) {
  prepare(GetParam());
  seedExample();
  addSection("S97-104", "GROSS", "Two pieces.");
  start();
  LoopbackClient is = acceptIS();

  std::vector<std::string> ids;
  for (int k = 0; k < 2; ++k) {
    const std::string result = nextResult(is);
    const std::string id = controlIdOf(result);
    if (id == "S97-104 DX") {
      EXPECT_EQ(result, kExample);
    } else {
      EXPECT_EQ(id, "S97-104 GROSS");
      EXPECT_NE(result.find("\rOBX|1|FT|GROSS||Two pieces.||||||P\r"), std::string::npos) << result;
    }
    ids.push_back(id);
    // The acknowledgement split over two writes is handled once its end block arrives.
    const std::string ack = "\x0b" + ackFor("AA", id) + "\x1c\x0d";
    // The first 20 bytes, then the rest 100 ms later: the agent must keep the partial ack until
    // the end block arrives.
    ASSERT_TRUE(is.send(ack.substr(0, 20)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(is.send(ack.substr(20)));
  }
  // Distinct ids show that each section went out once, not the same one twice.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(waitForState("S97-104", "DX", "<Sent>/Y")) << stateOf("S97-104", "DX");
  EXPECT_TRUE(waitForState("S97-104", "GROSS", "<Sent>/Y")) << stateOf("S97-104", "GROSS");
  // An empty read after 500 ms means no third result was sent.
  EXPECT_EQ(is.readFramed(500ms), "") << "nothing else is waiting";
}

INSTANTIATE_TEST_SUITE_P(Engines, OutboundEngines, testing::ValuesIn(kAllTestEngines),
                         [](const testing::TestParamInfo<TestDb::Engine>& i) {
                           return std::string(TestDb::name(i.param));
                         });

// The second acknowledgement of one read answers the result that handling the first one sent.
TEST_F(OutboundLink, TwoAcksInOneReadHandledInOrder) {
  prepare();
  seedExample();
  addSection("S97-104", "GROSS", "Two pieces.");
  start();
  LoopbackClient is = acceptIS();
  const std::string first = controlIdOf(nextResult(is));
  const std::string second = first == "S97-104 DX" ? "S97-104 GROSS" : "S97-104 DX";
  // Both acks in one write; the second one answers the result that the agent sends only after
  // handling the first.
  ASSERT_TRUE(is.send("\x0b" + ackFor("AA", first) + "\x1c\x0d\x0b" + ackFor("AA", second) + "\x1c\x0d"));
  EXPECT_EQ(controlIdOf(nextResult(is)), second);
  EXPECT_TRUE(waitForState("S97-104", "DX", "<Sent>/Y"));
  EXPECT_TRUE(waitForState("S97-104", "GROSS", "<Sent>/Y"));
  // The connection staying open shows that neither ack was taken as unexpected.
  EXPECT_FALSE(is.waitClosed(300ms)) << itsAgent.err();
}

TEST_F(OutboundLink, RejectionsRecordedAndNotSentAgain) {
  prepare();
  addReport("R1");
  addSection("R1", "A", "a");
  addSection("R1", "B", "b");
  addSection("R1", "C", "c");
  // A pending header alone goes out after every section; its rejection must stick to the header.
  addReport("H1", "Changed");
  start();
  LoopbackClient is = acceptIS();

  // Each code goes to whichever R1 section arrives next, so all three rejection codes are covered.
  const char* codes[] = {"AE", "AR", "CA"};
  std::vector<std::string> sections;
  for (const char* code : codes) {
    const std::string id = controlIdOf(nextResult(is));
    ASSERT_EQ(id.rfind("R1 ", 0), 0u) << id;
    // Drops the "R1 " prefix, leaving the section id for the state checks.
    sections.push_back(id.substr(3));
    ASSERT_TRUE(is.sendFramed(ackFor(code, id, std::string("No such accession ") + code)));
  }
  const std::string header = nextResult(is);
  // A header-only result has the report id and a space as its control id, because its section id
  // is empty.
  EXPECT_EQ(controlIdOf(header), "H1 ");
  EXPECT_NE(header.find("\rORC|SC||||IP\r"), std::string::npos);
  EXPECT_EQ(header.find("\rOBX"), std::string::npos);
  ASSERT_TRUE(is.sendFramed(ackFor("AE", "H1 ", "Unknown case")));

  // Rejected sections keep sent_to_lis at N.
  for (const auto& section : sections) EXPECT_TRUE(waitForState("R1", section, "<Rejected>/N")) << section;
  EXPECT_TRUE(waitForState("H1", "", "<Rejected>"));
  // One second of silence means no rejected section or header was queued again.
  EXPECT_EQ(is.readFramed(1s), "") << "a rejected result went out again";
  EXPECT_TRUE(itsAgent.waitForLog("zedu1client: received invalid ack. code: [AE], Message: [No such accession AE]",
                                  5s, "agent.err"));
  EXPECT_TRUE(itsAgent.waitForLog("zedu1client: received invalid ack. code: [AE], Message: [Unknown case]", kPatience,
                                  "agent.err"));
}

TEST_F(OutboundLink, AckWithEmptyControlIdWhileNothingAwaitedChangesNothing) {
  prepare();
  seedExample();
  start();
  LoopbackClient is = acceptIS();
  ASSERT_TRUE(is.sendFramed(ackFor("AA", controlIdOf(nextResult(is)))));
  ASSERT_TRUE(waitForState("S97-104", "DX", "<Sent>/Y"));

  // DX is already acknowledged, so this ack answers nothing.
  ASSERT_TRUE(is.sendFramed(ackFor("AE", "")));
  EXPECT_TRUE(is.waitClosed(5s));
  EXPECT_TRUE(itsAgent.waitForLog("zedu1client: received unexpected ack. controlid=\n", kPatience, "agent.err"));
  // The dropped connection does not touch the state that the earlier AA recorded.
  EXPECT_EQ(stateOf("S97-104", "DX"), "<Sent>/Y");
}

// What the IS sends while a result is awaited, none of which acknowledges it: the agent drops the
// connection, writes the line and keeps the section waiting; the agent itself runs on.
struct BadAnswer {
  const char* name;
  std::string bytes;
  const char* errLine;
};

class OutboundBadAnswers : public OutboundLink, public testing::WithParamInterface<BadAnswer> {};

// Each row's bytes arrive while DX awaits its ack.
TEST_P(OutboundBadAnswers, DropConnectionAndKeepSectionWaiting) {
  prepare();
  seedExample();
  start();
  LoopbackClient is = acceptIS();
  ASSERT_EQ(nextResult(is), kExample);
  ASSERT_TRUE(is.send(GetParam().bytes));
  EXPECT_TRUE(is.waitClosed(5s)) << "the agent kept the connection";
  EXPECT_TRUE(itsAgent.waitForLog(GetParam().errLine, kPatience, "agent.err")) << itsAgent.err();
  // Checked right after the drop: the section is still pending, not rejected or sent.
  EXPECT_EQ(stateOf("S97-104", "DX"), "Changed/N");
  EXPECT_TRUE(itsAgent.waitForLog("isclient: disconnect while ack pending for report id S97-104 DX.", kPatience));
  // -1 from waitExit means the agent is still running after 200 ms.
  EXPECT_EQ(itsAgent.waitExit(200ms), -1) << "the agent ended: " << itsAgent.err();
}

// The cases are an AA for a section that is not awaited, an ACK type with a trigger event, bytes
// that are not HL7, an ACK with no MSA segment, and 70000 bytes without an end block.
const BadAnswer kBadAnswers[] = {
    {"WrongControlId", "\x0b" + ackFor("AA", "S97-104 GROSS") + "\x1c\x0d",
     "zedu1client: received unexpected ack. controlid=S97-104 GROSS"},
    {"TypeWithTriggerEvent", "\x0b" + ackFor("AA", "S97-104 DX", "", "ACK^R01") + "\x1c\x0d",
     "zedu1client: received invalid message. type=ACK^R01"},
    {"NotHL7", "\x0bHello\r\x1c\x0d", "Invalid HL7 message"},
    {"AckWithoutMsa", "\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\x1c\x0d", "invalid segment number2"},
    {"NoEndBlockPastMaximum", "\x0b" + std::string(70000, 'x'), "bytes received without an end block"},
};
INSTANTIATE_TEST_SUITE_P(Table, OutboundBadAnswers, testing::ValuesIn(kBadAnswers),
                         [](const testing::TestParamInfo<BadAnswer>& i) { return std::string(i.param.name); });

// A result left unacknowledged through a disconnect is neither lost nor marked sent: after the
// reconnect (the connect timer, 20 s) it goes out again.
TEST_F(OutboundLink, AckTimeoutDisconnectsAndResendsAfterReconnect) {
  prepare();
  seedExample();
  // With a 1 s ack_timer, silence from the IS makes the agent disconnect.
  start("ack_timer = 1\n");
  {
    LoopbackClient is = acceptIS();
    ASSERT_EQ(nextResult(is), kExample);
    EXPECT_TRUE(is.waitClosed(5s));
  }
  EXPECT_TRUE(itsAgent.waitForLog("isagent: time out waiting for ack. Disconnecting...", 1s, "agent.err"));
  EXPECT_TRUE(itsAgent.waitForLog("isclient: disconnect while ack pending for report id S97-104 DX."));
  EXPECT_EQ(stateOf("S97-104", "DX"), "Changed/N");

  // The wait exceeds the reconnect interval, so the second connection can arrive within it.
  LoopbackClient again = acceptIS(25s);
  ASSERT_EQ(nextResult(again), kExample);
  ASSERT_TRUE(again.sendFramed(ackFor("AA", "S97-104 DX")));
  EXPECT_TRUE(waitForState("S97-104", "DX", "<Sent>/Y"));
}

TEST_F(OutboundLink, ConnectsWhenTheISAppears) {
  prepare(TestDb::Engine::sqlite, false);
  seedExample();
  start();
  // The agent's first connect attempts find no listener.
  std::this_thread::sleep_for(500ms);
  itsIS = std::make_unique<LoopbackListener>(itsAgent.lisHostPort);
  LoopbackClient is = acceptIS(25s);
  EXPECT_EQ(nextResult(is), kExample);
  EXPECT_TRUE(itsAgent.waitForLog("isclient: connected successfully to IS."));
  // The agent writes reject.log by the time it is connected.
  EXPECT_TRUE(std::filesystem::exists(itsAgent.dir() / "reject.log"));
}

// An IS with a small receive window, so that a large result cannot be sent in one go.
class SmallWindowListener {
 public:
  explicit SmallWindowListener(unsigned short thePort) {
    itsFd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A 4096-byte receive buffer makes the agent's writes block partway through a large result.
    int on = 1, size = 4096;
    ::setsockopt(itsFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(itsFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // inherited by the accepted socket
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(thePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws if the port is already taken.
    if (::bind(itsFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(itsFd, 4) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(thePort));
  }
  ~SmallWindowListener() { ::close(itsFd); }
  LoopbackClient accept() {
    pollfd p{itsFd, POLLIN, 0};
    // After 10 s without a connection, it returns a default client whose fd the test checks.
    if (::poll(&p, 1, 10000) <= 0) return LoopbackClient();
    return LoopbackClient(::accept(itsFd, nullptr, nullptr));
  }

 private:
  int itsFd = -1;
};

// A result larger than the socket takes at once (more than its 4 MB send buffer) reaches the IS
// whole, even from a slow reader.
TEST_F(OutboundLink, LargeSectionArrivesWhole) {
  // No LoopbackListener, because SmallWindowListener binds the same port.
  prepare(TestDb::Engine::sqlite, false);
  SmallWindowListener listener(itsAgent.lisHostPort);
  addReport("BIG");
  std::string text;
  // Each line is "Line <n>", 70 dots and CRLF, about 80 bytes; lines are added until the text
  // reaches 6,000,000 characters, roughly 75,000 lines.
  for (int line = 0; text.size() < 6000000; ++line) text += "Line " + std::to_string(line) + std::string(70, '.') + "\r\n";
  addSection("BIG", "DX", text);
  start("ack_timer = 120\n");  // a slow reader under the sanitizers needs more than the usual wait
  LoopbackClient is = listener.accept();
  ASSERT_GE(is.fd(), 0);
  // The pause lets the agent fill the small window before the test starts reading.
  std::this_thread::sleep_for(500ms);
  const std::string result = nextResult(is);

  std::string joined;
  int pieces = 0;
  for (const auto& segment : split(result, '\r')) {
    if (segment.rfind("OBX|", 0) != 0) continue;
    ++pieces;
    // Field 5 of an OBX (field 0 is "OBX") holds one piece of the text; the pieces are joined in
    // order.
    joined += split(segment, '|').at(5);
  }
  // 6,000,000 characters in pieces of at most 64000 already need 94 pieces, and escaping makes the
  // text longer, so 90 is a lower bound.
  EXPECT_GE(pieces, 90);  // pieces of at most 64000 characters
  std::string back;
  // The text has no backslashes, so splitting on them leaves only the text and ".br" escapes,
  // which map back to CRLF.
  for (const auto& line : split(joined, '\\')) back += line == ".br" ? "\r\n" : line;
  EXPECT_EQ(back, text);
  // The control id is the report id and the section id: "BIG DX".
  ASSERT_TRUE(is.sendFramed(ackFor("AA", "BIG DX")));
  EXPECT_TRUE(waitForState("BIG", "DX", "<Sent>/Y"));
}

}  // namespace
