// The message journal, end to end: every kind of exchange the built agent has with the IS and the
// applications leaves one entry with its fields; a journal that cannot be written changes no answer.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logs.h"
#include "journal/journalreader.h"
#include "support/agentprocess.h"
#include "support/command.h"
#include "support/testdb.h"
#include "support/testorders.h"
#include "support/testresults.h"

// Queries are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using testorders::kPID;
using testorders::msh;
using testorders::typical;
using testresults::ackFor;
using testresults::controlIdOf;

// Each test gets its own agent process and its own sqlite test database; SetUp seeds the report
// definitions and users the agent needs before any test starts the agent.
class JournalEnd2End : public testing::Test {
 protected:
  void SetUp() override {
    itsDb = std::make_unique<TestDb>(TestDb::Engine::sqlite, false);
    // SURG reports get two section definitions: HIST with an empty status at priority 99, and DX
    // with '<Signed>' at priority 1.
    sql("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
        "('SURG', 'HIST', '', 99), ('SURG', 'DX', '<Signed>', 1)");
    // Maps user ids to physician ids; pat1, own1 and con1 are the users that addChangedSection
    // names as attending, owner and contributor.
    for (auto [id, physician] : {std::pair{"pat1", "1234"}, {"own1", "5678"}, {"con1", "9012"}, {"ua", "U1"}, {"ub", "U2"}})
      sql("INSERT INTO users (id, physician_id) VALUES (?, ?)", {id, physician});
  }

  // Runs theSql with bound values on the test database and returns its rows; whether the statement
  // succeeded is not checked here.
  std::vector<DBRow> sql(const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    itsDb->datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  }

  // A report on the HIS with one DX section in state 'Changed' and not yet sent; the tests below
  // expect each such report to go out to the IS as a result.
  void addChangedSection(const std::string& theReport) {
    sql("INSERT INTO report (report_id, report_type, status, state, lastchange, hissync, attending_id, owner_id, "
        "onhis) VALUES (?, 'SURG', '<Accessioned>', '', '1997-03-15 16:45:10', 'SYNC1', 'pat1', 'own1', 1)",
        {theReport});
    sql("INSERT INTO section (report_id, section_id, \"text\", state, contributors, sent_to_lis) "
        "VALUES (?, 'DX', 'Benign.', 'Changed', 'con1', 'N')",
        {theReport});
  }

  // The application's 4-byte answer to a request for theId.
  int32_t request(const std::string& theId) {
    LoopbackClient app;
    EXPECT_TRUE(app.connect(itsAgent.appListenPort));
    // A fixed 24-byte record: 'T', then the id's bytes, then zeros, so theId must fit in 23 bytes.
    std::string record(24, '\0');
    record[0] = 'T';
    std::memcpy(record.data() + 1, theId.data(), theId.size());
    app.send(record);
    const std::string reply = app.readExactly(4);
    // A short or missing reply yields 99, which is neither the agent's 0 (accepted) nor its -1
    // (refused).
    if (reply.size() != 4) return 99;
    // The four bytes are read little-endian: FF FF FF FF becomes 0xFFFFFFFF, which is -1 as
    // int32_t.
    return int32_t(uint32_t(uint8_t(reply[0])) | uint32_t(uint8_t(reply[1])) << 8 | uint32_t(uint8_t(reply[2])) << 16 |
                   uint32_t(uint8_t(reply[3])) << 24);
  }

  // The newest entry that theMatch accepts, once the agent has written it.
  std::optional<JournalEntry> waitEntry(const std::function<bool(const JournalEntry&)>& theMatch,
                                        std::chrono::milliseconds theTimeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    // do-while, so the journal is read at least once even with a zero timeout; it is reopened on
    // each pass to see entries written since.
    do {
      try {
        JournalReader reader((itsAgent.dir() / "journal.db").string());
        for (const JournalEntry& e : reader.Find({.limit = 100}))
          if (theMatch(e)) return reader.Get(e.id);
      } catch (const std::exception&) {
        // not created yet
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    // No matching entry before the deadline, or the journal never became readable.
    return std::nullopt;
  }

  AgentProcess itsAgent;
  std::unique_ptr<TestDb> itsDb;
};

TEST_F(JournalEnd2End, EveryKindOfExchangeLeavesOneEntryWithItsFields) {
  itsAgent.lisHostPort = freePort();
  // The listener plays the IS that receives results; the agent connects to it on lisHostPort.
  LoopbackListener lab(itsAgent.lisHostPort);
  addChangedSection("R1");
  // ack_timer = 1 keeps the wait for R3's never-sent acknowledgement within the 5 s the test
  // allows for the timeout log.
  itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\nack_timer = 1\n");
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();

  // Orders in.
  LoopbackClient is;
  ASSERT_TRUE(is.connect(itsAgent.lisListenPort));
  // A new order, a cancellation of S1 (journaled as "deleted"), and an order without a patient
  // last name (refused with AR).
  const std::vector<std::string> orders = {
      typical("C1", "S1"),
      testorders::join({msh("C2"), kPID, "ORC|SC||||CM", "OBR|1||S1^SURG"}),
      testorders::join({msh("C3"), "PID|1||X||^JANE||19500101", "ORC|NW", testorders::obrTypical("S3")}),
  };
  for (const auto& order : orders) {
    ASSERT_TRUE(is.sendFramed(order));
    // "MSA|A" matches both AA and AR answers.
    ASSERT_NE(is.readFramed().find("MSA|A"), std::string::npos);
  }
  ASSERT_TRUE(is.sendFramed("no header here"));
  // Waiting for the log line makes sure the unframed text was handled before the table is dropped.
  ASSERT_TRUE(itsAgent.waitForLog("no header here", kPatience, "agent.err"));
  // With part gone, storing C5 fails: the agent answers AE and the journal's reason names the
  // table.
  sql("DROP TABLE part");  // the next order cannot be stored
  ASSERT_TRUE(is.sendFramed(typical("C5", "S5")));
  ASSERT_NE(is.readFramed().find("MSA|AE|C5"), std::string::npos);

  // Results out: R1 goes at connect and is acknowledged, R2 rejected, R3 never answered.
  LoopbackClient lis = lab.accept();
  ASSERT_GE(lis.fd(), 0);
  // The first result is R1's, sent when the agent connects.
  std::string result = lis.readFramed();
  ASSERT_TRUE(lis.sendFramed(ackFor("AA", controlIdOf(result))));
  addChangedSection("R2");
  EXPECT_EQ(request("R2"), 0);
  result = lis.readFramed();
  ASSERT_TRUE(lis.sendFramed(ackFor("AE", controlIdOf(result), "unknown order")));
  addChangedSection("R3");
  EXPECT_EQ(request("R3"), 0);
  result = lis.readFramed();
  ASSERT_NE(result.find("R3"), std::string::npos);
  // An unknown report is refused with -1 and journaled with the reason "no such report".
  EXPECT_EQ(request("NOPE"), -1);
  // Only after this log line is R3's entry known to hold "timed out" instead of "sent".
  ASSERT_TRUE(itsAgent.waitForLog("isagent: time out waiting for ack.", 5s, "agent.err"));

  struct Case {
    const char* name;
    std::function<bool(const JournalEntry&)> match;
    const char* direction;
    const char* link;
    const char* controlId;
    const char* reportId;
    const char* sectionId;
    const char* type;
    const char* ackCode;
    const char* outcome;
    // reason is matched as a substring, and the empty string matches any reason.
    const char* reason;  // a piece of it
    // Whether the entry is expected to hold the bytes answered to the message.
    bool reply;
  };
  const auto control = [](std::string theId) { return [theId](const JournalEntry& e) { return e.controlId == theId; }; };
  const auto outOf = [](std::string theId) {
    // Once its outcome is known.
    return [theId](const JournalEntry& e) { return e.direction == "out" && e.reportId == theId && e.outcome != "sent"; };
  };
  const auto requestFor = [](std::string theId) {
    return [theId](const JournalEntry& e) { return e.link == "requests" && e.reportId == theId; };
  };
  // Results carry a control id made of report and section, as in "R1 DX"; entries that got no
  // answer have no ack code and no reply.
  const Case cases[] = {
      {"stored", control("C1"), "in", "orders", "C1", "S1", "", "ORM^O01", "AA", "stored", "", true},
      {"deleted", control("C2"), "in", "orders", "C2", "S1", "", "ORM^O01", "AA", "deleted", "", true},
      {"refused", control("C3"), "in", "orders", "C3", "S3", "", "ORM^O01", "AR", "refused", "Missing patient name", true},
      {"not HL7", [](const JournalEntry& e) { return e.outcome == "not HL7"; }, "in", "orders", "", "", "", "", "",
       "not HL7", "", false},
      {"failed", control("C5"), "in", "orders", "C5", "S5", "", "ORM^O01", "AE", "failed", "part", true},
      {"acknowledged", outOf("R1"), "out", "results", "R1 DX", "R1", "DX", "ORU", "AA", "acknowledged", "", true},
      {"rejected", outOf("R2"), "out", "results", "R2 DX", "R2", "DX", "ORU", "AE", "rejected", "", true},
      {"timed out", outOf("R3"), "out", "results", "R3 DX", "R3", "DX", "ORU", "", "timed out", "", false},
      {"request", requestFor("R2"), "in", "requests", "", "R2", "", "request", "0", "accepted", "", true},
      {"request refused", requestFor("NOPE"), "in", "requests", "", "NOPE", "", "request", "-1", "refused",
       "no such report", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case waits for its own entry, since results and requests are journaled as they
    // complete.
    const auto e = waitEntry(c.match);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->direction, c.direction);
    EXPECT_EQ(e->link, c.link);
    EXPECT_EQ(e->controlId, c.controlId);
    EXPECT_EQ(e->reportId, c.reportId);
    EXPECT_EQ(e->sectionId, c.sectionId);
    EXPECT_EQ(e->messageType, c.type);
    EXPECT_EQ(e->ackCode, c.ackCode);
    EXPECT_EQ(e->outcome, c.outcome);
    EXPECT_NE(e->reason.find(c.reason), std::string::npos) << e->reason;
    // Every peer in these exchanges is on loopback.
    EXPECT_EQ(e->peer, "127.0.0.1");
    EXPECT_FALSE(e->message.empty());
    EXPECT_EQ(!e->reply.empty(), c.reply) << e->reply;
    EXPECT_GT(e->at, 0);
  }
  // The rejection's text and the acknowledgement's bytes as the IS sent them.
  const auto rejected = waitEntry(outOf("R2"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->ackText, "unknown order");
  // The reply holds the MSA segment exactly as the IS sent it, text included.
  EXPECT_NE(rejected->reply.find("MSA|AE|R2 DX|unknown order"), std::string::npos);
}

TEST_F(JournalEnd2End, AJournalThatCannotBeWrittenChangesNoAnswer) {
  // A regular file where the journal's folder should be, so the journal database cannot be
  // created.
  std::ofstream(itsAgent.dir() / "not-a-folder") << "x";
  itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\njournal = not-a-folder/journal.db\n");
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  LoopbackClient is;
  ASSERT_TRUE(is.connect(itsAgent.lisListenPort));
  for (const char* id : {"C1", "C2", "C3"}) {
    ASSERT_TRUE(is.sendFramed(typical(id, std::string("S-") + id)));
    EXPECT_NE(is.readFramed().find(std::string("MSA|AA|") + id), std::string::npos);
  }
  std::this_thread::sleep_for(500ms);  // past a flush of the journal
  // All three orders are stored although none could be journaled.
  EXPECT_EQ(sql("SELECT count(*) FROM report")[0][0].value_or(""), "3");
  const std::string err = itsAgent.err();
  const auto first = err.find("journal: cannot write ");
  EXPECT_NE(first, std::string::npos) << err;
  // The first and last occurrence being the same means the write failure is reported once, not
  // once per order.
  EXPECT_EQ(first, err.rfind("journal: cannot write ")) << err;
}

TEST_F(JournalEnd2End, OffWritesNoJournal) {
  itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\njournal = off\n");
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  LoopbackClient is;
  ASSERT_TRUE(is.connect(itsAgent.lisListenPort));
  ASSERT_TRUE(is.sendFramed(typical("C1", "S1")));
  EXPECT_NE(is.readFramed().find("MSA|AA|C1"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  // With journal = off no journal.db is created in the agent's folder, even after a stored order.
  EXPECT_FALSE(fs::exists(itsAgent.dir() / "journal.db"));
}

// What an analyst does: find the order in the table of the running agent, look at it, write its
// bytes out and send them again with lis-sim; the bytes sent again are the bytes received.
TEST_F(JournalEnd2End, ShownRawBytesReplayWithLisSimAsTheyWereReceived) {
  itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\n");
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  const std::string order = typical("RT-1", "S24-1001");
  LoopbackClient is;
  ASSERT_TRUE(is.connect(itsAgent.lisListenPort));
  ASSERT_TRUE(is.sendFramed(order));
  ASSERT_NE(is.readFramed().find("MSA|AA|RT-1"), std::string::npos);
  const auto entry = waitEntry([](const JournalEntry& e) { return e.controlId == "RT-1"; });
  ASSERT_TRUE(entry);
  // The journal keeps the message with its framing bytes, as it came off the wire.
  EXPECT_EQ(entry->message, "\x0b" + order + "\x1c\x0d");

  const std::string agent = itsAgent.program().string();
  // The table filter narrows to incoming entries for one report with one outcome.
  const ToolRun table = runCommand(agent + " journal --report S24-1001 --in --outcome stored 2>&1");
  EXPECT_EQ(table.status, 0) << table.output;
  EXPECT_NE(table.output.find("S24-1001"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("stored"), std::string::npos) << table.output;
  const std::string id = std::to_string(entry->id);
  const ToolRun shown = runCommand(agent + " journal --show " + id + " 2>&1");
  EXPECT_EQ(shown.status, 0) << shown.output;
  // --show prints each segment on its own indented line, for the message and its reply alike.
  EXPECT_NE(shown.output.find("\n    PID|1||00012345||DOE^JANE"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("\n    MSA|AA|RT-1|\n"), std::string::npos) << shown.output;

  const auto file = itsAgent.dir() / "replay.hl7";
  // --raw writes the stored bytes unchanged, which is what lis-sim is given to send.
  ASSERT_EQ(runCommand(agent + " journal --show " + id + " --raw > " + file.string()).status, 0);
  const unsigned short port = freePort();
  LoopbackListener fakeAgent(port);
  // runCommand blocks until lis-sim gets its answer or times out, so it runs on a thread while
  // this one answers.
  std::thread sender([&] {
    runCommand((fs::path(ORVANE_BINARY_DIR) / "tools" / "lis-sim").string() + " send --host 127.0.0.1 --port " + std::to_string(port) +
        " --timeout 5 " + file.string() + " > /dev/null 2>&1");
  });
  LoopbackClient replayed = fakeAgent.accept();
  const std::string bytes = replayed.readFramed();
  // Without this acknowledgement lis-sim would wait out its 5 s timeout before the join returns.
  replayed.send("\x0bMSH|^~\\&|||||||ACK|RT-1|P|2.1|\rMSA|AA|RT-1|\r\x1c\x0d");
  sender.join();
  EXPECT_EQ(bytes, "\x0b" + order + "\x1c\x0d");
}

// The queue in view: `agent status` of the running agent, with the results waiting counted as
// they go, and lis-sim telling that an accepted request waits for the IS connection.
TEST_F(JournalEnd2End, StatusShowsTheLinksAndTheResultsWaiting) {
  itsAgent.lisHostPort = freePort();
  // Held by pointer so that reset() can close the listener later and leave the agent with no IS to
  // reach.
  auto lab = std::make_unique<LoopbackListener>(itsAgent.lisHostPort);
  addChangedSection("R1");
  addChangedSection("R2");
  itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\n");
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  const std::string agent = itsAgent.program().string();
  // The status as `agent status` prints it, once it holds theText.
  const auto statusWith = [&](const std::string& theText) {
    ToolRun status;
    // Polls until the text shows; if it never does, the last run is returned anyway and the checks
    // below fail on its output.
    eventually([&] { return (status = runCommand(agent + " status 2>&1")).output.find(theText) != std::string::npos; });
    return status;
  };

  LoopbackClient lis = lab->accept();
  ASSERT_GE(lis.fd(), 0);
  std::string result = lis.readFramed();
  ToolRun status = statusWith("results to IS: waiting for ack");
  EXPECT_EQ(status.status, 0);
  // R1 is awaiting its acknowledgement and R2 is queued, so both count as waiting.
  EXPECT_NE(status.output.find("last result acknowledged never; 2 results waiting"), std::string::npos)
      << status.output;
  ASSERT_TRUE(lis.sendFramed(ackFor("AA", controlIdOf(result))));
  result = lis.readFramed();
  // Acknowledging R1 lets R2 go out, leaving one waiting.
  EXPECT_NE(statusWith("1 results waiting").output.find("1 results waiting"), std::string::npos);
  ASSERT_TRUE(lis.sendFramed(ackFor("AA", controlIdOf(result))));
  status = statusWith("0 results waiting");
  EXPECT_NE(status.output.find("results to IS: connected; orders from IS: no client; last order stored never; "
                               "last result acknowledged "),
            std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("; 0 results waiting"), std::string::npos) << status.output;

  // The IS goes away: a request is accepted, and its results wait for the connection.
  lis.close();
  // With the listener gone the agent's link to the IS drops and cannot be made again.
  lab.reset();
  EXPECT_EQ(statusWith("results to IS: disconnected").status, 0);
  addChangedSection("R3");
  // lis-sim reads the agent's status file to tell whether the accepted request's results can go
  // out now.
  const ToolRun request =
      runCommand((fs::path(ORVANE_BINARY_DIR) / "tools" / "lis-sim").string() + " request --host 127.0.0.1 --port " +
          std::to_string(itsAgent.appListenPort) + " --status " + (itsAgent.dir() / "agent.status").string() + " R3");
  EXPECT_EQ(request.status, 0);
  EXPECT_EQ(request.output, "request for report R3 accepted; results go out once the agent is connected to the IS\n");
  EXPECT_NE(statusWith("1 results waiting").output.find("; 1 results waiting"), std::string::npos);

  ASSERT_EQ(itsAgent.stop(SIGTERM), 0);
  status = runCommand(agent + " status 2>&1");
  // Once the agent has stopped, status exits with 3 and says so.
  EXPECT_EQ(status.status, 3);
  EXPECT_NE(status.output.find("the agent is not running"), std::string::npos) << status.output;
}

}  // namespace
