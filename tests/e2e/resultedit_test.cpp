// A result edited while it is out: the reporting application stores a new text (or a new header)
// and marks it 'Changed' again before the IS answers. Whatever the answer (AA, AE, AR, CA), it
// belongs to the text the IS received: the newer row keeps 'Changed', the agent says the answer
// was for an earlier text, and the new text goes out next. An answer for an unedited row is
// recorded as always.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/testdb.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* code;  // the answer to the first result
  bool edited;       // the row is edited between the result and its answer
  bool header;       // the report header alone is pending
  const char* after; // "state/sent_to_lis" (the report's state for a header) right after the answer
};

const Case kCases[] = {
    {"EditedAA", "AA", true, false, "Changed/N"},       {"EditedAE", "AE", true, false, "Changed/N"},
    {"EditedAR", "AR", true, false, "Changed/N"},       {"EditedCA", "CA", true, false, "Changed/N"},
    {"UneditedAA", "AA", false, false, "<Sent>/Y"},     {"UneditedAE", "AE", false, false, "<Rejected>/N"},
    {"HeaderEditedAA", "AA", true, true, "Changed"},    {"HeaderEditedAE", "AE", true, true, "Changed"},
    {"HeaderUneditedAA", "AA", false, true, "<Sent>"},
};

std::string ack(const std::string& theCode, const std::string& theControlId) {
  return "\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|" + theCode + "|" + theControlId + "|Answered\r\x1c\x0d";
}

class ResultEditedWhileOut : public ::testing::TestWithParam<std::tuple<TestDb::Engine, Case>> {
 protected:
  std::vector<DBRow> sql(const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    db.datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  }
  std::string state(bool theHeader) {
    if (theHeader) return sql("SELECT state FROM report WHERE report_id = 'R1'")[0][0].value_or("");
    const auto rows = sql("SELECT state, sent_to_lis FROM section WHERE report_id = 'R1' AND section_id = 'DX'");
    return rows[0][0].value_or("") + "/" + rows[0][1].value_or("");
  }
  // Polls until the state is theWanted (the agent records on its own time); the last state read.
  std::string waitState(bool theHeader, const std::string& theWanted) {
    std::string now;
    eventually([&] { return (now = state(theHeader)) == theWanted; });
    return now;
  }

  TestDb db{std::get<0>(GetParam()), false};
};

TEST_P(ResultEditedWhileOut, TheAnswerCountsOnlyForTheTextItAnswers) {
  const Case& c = std::get<1>(GetParam());
  sql("INSERT INTO report (report_id, report_type, status, state, lastchange, onhis) VALUES "
      "('R1', 'SURG', '<Accessioned>', ?, '2024-02-01 10:00:00', 1)",
      {std::string(c.header ? "Changed" : "")});
  if (!c.header)
    sql("INSERT INTO section (report_id, section_id, \"text\", state, lastchange, sent_to_lis) VALUES "
        "('R1', 'DX', 'First version.', 'Changed', '2024-02-01 10:00:00', 'N')");
  const std::string controlId = c.header ? "R1 " : "R1 DX";

  AgentProcess agent;
  agent.lisHostPort = freePort();
  LoopbackListener listener(agent.lisHostPort);
  agent.writeDefaultIni("database = " + db.setting() + "\nack_timer = 30\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  LoopbackClient is = listener.accept(10s);
  ASSERT_GE(is.fd(), 0);
  const std::string first = is.readFramed(10s);
  ASSERT_NE(first.find("|ORU|" + controlId + "|"), std::string::npos) << first;
  if (!c.header) {
    EXPECT_NE(first.find("First version."), std::string::npos) << first;
  }

  if (c.edited) {
    // As the reporting application does: a new text or header, a new lastchange, 'Changed'.
    if (c.header) {
      sql("UPDATE report SET status = '<Changed>', lastchange = '2024-02-01 10:05:00', state = 'Changed' "
          "WHERE report_id = 'R1'");
    } else {
      sql("UPDATE section SET \"text\" = 'Second version, corrected.', lastchange = '2024-02-01 10:05:00', "
          "state = 'Changed' WHERE report_id = 'R1' AND section_id = 'DX'");
    }
  }
  ASSERT_TRUE(is.send(ack(c.code, controlId)));

  const std::string earlier = "zedu1client: the ack (" + std::string(c.code) + ") was for an earlier text of section " +
                              (c.header ? "" : "DX") + " report id R1; the section changed since and keeps its state.";
  if (!c.edited) {
    EXPECT_EQ(waitState(c.header, c.after), c.after) << agent.err();
    EXPECT_TRUE(is.readFramed(1s).empty()) << "nothing more to send";
    EXPECT_EQ(agent.err().find(earlier), std::string::npos) << agent.err();
    return;
  }
  // The newer row is not marked; it goes out at once, and its own answer is recorded.
  const std::string second = is.readFramed(10s);
  ASSERT_NE(second.find("|ORU|" + controlId + "|"), std::string::npos) << second << agent.err();
  EXPECT_EQ(state(c.header), c.after);
  EXPECT_NE(agent.err().find(earlier), std::string::npos) << agent.err();
  if (c.header) {
    EXPECT_NE(second.find("OBR|||R1|SURG||||20240201100500|"), std::string::npos) << second;
  } else {
    EXPECT_NE(second.find("Second version, corrected."), std::string::npos) << second;
  }
  ASSERT_TRUE(is.send(ack("AA", controlId)));
  EXPECT_EQ(waitState(c.header, c.header ? "<Sent>" : "<Sent>/Y"), c.header ? "<Sent>" : "<Sent>/Y") << agent.err();
  if (!c.header) {
    EXPECT_EQ(sql("SELECT \"text\" FROM section WHERE report_id = 'R1'")[0][0].value_or(""),
              "Second version, corrected.");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultEditedWhileOut,
                         ::testing::Combine(::testing::ValuesIn(kAllTestEngines),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& theInfo) {
                           return std::string(TestDb::name(std::get<0>(theInfo.param))) +
                                  std::get<1>(theInfo.param).name;
                         });

}  // namespace
