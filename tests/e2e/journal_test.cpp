// The message journal, end to end: every kind of exchange the built agent has with the IS and the
// applications leaves one entry with its fields; a journal that cannot be written changes no answer.

#include <gtest/gtest.h>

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
#include "support/testdb.h"
#include "support/testorders.h"

// Queries are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using testorders::kPID;
using testorders::msh;
using testorders::typical;

std::string ackFor(const std::string& theCode, const std::string& theControlId, const std::string& theText = "") {
  return "MSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|" + theCode + "|" + theControlId + "|" + theText + "\r";
}

// MSH-10 of a framed message.
std::string controlIdOf(const std::string& theFramed) {
  std::size_t at = 0;
  for (int bar = 0; bar < 9 && at != std::string::npos; ++bar) at = theFramed.find('|', at + 1);
  if (at == std::string::npos) return std::string();
  return theFramed.substr(at + 1, theFramed.find('|', at + 1) - at - 1);
}

class JournalEnd2End : public testing::Test {
 protected:
  void SetUp() override {
    itsDb = std::make_unique<TestDb>(TestDb::Engine::sqlite, false);
    sql("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
        "('SURG', 'HIST', '', 99), ('SURG', 'DX', '<Signed>', 1)");
    for (auto [id, physician] : {std::pair{"pat1", "1234"}, {"own1", "5678"}, {"con1", "9012"}, {"ua", "U1"}, {"ub", "U2"}})
      sql("INSERT INTO users (id, physician_id) VALUES (?, ?)", {id, physician});
  }

  std::vector<DBRow> sql(const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    itsDb->datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  }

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
    std::string record(24, '\0');
    record[0] = 'T';
    std::memcpy(record.data() + 1, theId.data(), theId.size());
    app.send(record);
    const std::string reply = app.readExactly(4);
    if (reply.size() != 4) return 99;
    return int32_t(uint32_t(uint8_t(reply[0])) | uint32_t(uint8_t(reply[1])) << 8 | uint32_t(uint8_t(reply[2])) << 16 |
                   uint32_t(uint8_t(reply[3])) << 24);
  }

  // The newest entry that theMatch accepts, once the agent has written it.
  std::optional<JournalEntry> waitEntry(const std::function<bool(const JournalEntry&)>& theMatch,
                                        std::chrono::milliseconds theTimeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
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
    return std::nullopt;
  }

  AgentProcess itsAgent;
  std::unique_ptr<TestDb> itsDb;
};

TEST_F(JournalEnd2End, EveryKindOfExchangeLeavesOneEntryWithItsFields) {
  itsAgent.lisHostPort = freePort();
  LoopbackListener lab(itsAgent.lisHostPort);
  addChangedSection("R1");
  itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\nack_timer = 1\n");
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();

  // Orders in.
  LoopbackClient is;
  ASSERT_TRUE(is.connect(itsAgent.lisListenPort));
  const std::vector<std::string> orders = {
      typical("C1", "S1"),
      testorders::join({msh("C2"), kPID, "ORC|SC||||CM", "OBR|1||S1^SURG"}),
      testorders::join({msh("C3"), "PID|1||X||^JANE||19500101", "ORC|NW", testorders::obrTypical("S3")}),
  };
  for (const auto& order : orders) {
    ASSERT_TRUE(is.sendFramed(order));
    ASSERT_NE(is.readFramed().find("MSA|A"), std::string::npos);
  }
  ASSERT_TRUE(is.sendFramed("no header here"));
  ASSERT_TRUE(itsAgent.waitForLog("no header here", 5s, "agent.err"));
  sql("DROP TABLE part");  // the next order cannot be stored
  ASSERT_TRUE(is.sendFramed(typical("C5", "S5")));
  ASSERT_NE(is.readFramed().find("MSA|AE|C5"), std::string::npos);

  // Results out: R1 goes at connect and is acknowledged, R2 rejected, R3 never answered.
  LoopbackClient lis = lab.accept();
  ASSERT_GE(lis.fd(), 0);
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
  EXPECT_EQ(request("NOPE"), -1);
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
    const char* reason;  // a piece of it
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
    EXPECT_EQ(e->peer, "127.0.0.1");
    EXPECT_FALSE(e->message.empty());
    EXPECT_EQ(!e->reply.empty(), c.reply) << e->reply;
    EXPECT_GT(e->at, 0);
  }
  // The rejection's text and the acknowledgement's bytes as the IS sent them.
  const auto rejected = waitEntry(outOf("R2"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->ackText, "unknown order");
  EXPECT_NE(rejected->reply.find("MSA|AE|R2 DX|unknown order"), std::string::npos);
}

TEST_F(JournalEnd2End, AJournalThatCannotBeWrittenChangesNoAnswer) {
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
  EXPECT_EQ(sql("SELECT count(*) FROM report")[0][0].value_or(""), "3");
  const std::string err = itsAgent.err();
  const auto first = err.find("journal: cannot write ");
  EXPECT_NE(first, std::string::npos) << err;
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
  EXPECT_FALSE(fs::exists(itsAgent.dir() / "journal.db"));
}

}  // namespace
