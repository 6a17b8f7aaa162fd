// A database fault at every statement of the inbound, outbound and application work, on both
// engines. The agent runs in this process (its event loop on a thread of its own, or turned by the
// test) so a test can arm the fault injector; the IS and the application talk to it over loopback
// as they would in production.
//
// For every operation the walk first runs it clean and counts its statements; then for every N it
// puts the database back as before, arms a fault at the Nth statement and runs the operation again.
// At every N: the agent lives and answers; the database holds either the state before or the state
// after the whole operation, and "AA" only with the state after; once the fault is gone the same
// operation completes. The speech file of a case is deleted only with the case.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reportdb/faultinjector.h"
#include "support/inprocessagent.h"

namespace {

using Fault = FaultInjector::Fault;

std::string order(const std::string& theControlId, const std::string& theOrc, const std::string& theName,
                  const std::string& theParts, const std::string& theObx) {
  return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theControlId + "|P|2.1\r" +
         "PID|1||00012345||" + theName + "||19500101|F\r" + "PV1|1|I|ICU^12^B^MAIN\r" + theOrc + "\r" +
         "OBR|1||S1^SURG||||199703151200||||||notes||" + theParts + "|1234^SMITH^JOHN|||SYNC1|||||||||||||U1|U2\r" +
         theObx;
}

const std::string kNewOrder = order("new", "ORC|NW", "DOE^JANE", "P1^SKIN^Skin, arm~P2^NODE^Lymph node",
                                    "OBX|1|FT|HIST^History||Lesion on^the left arm.\rOBX|2|FT|DX^Diagnosis||\r");
const std::string kChangedOrder =
    order("changed", "ORC|SC||||IP", "DOE^JANET", "P2^NODE^Node, axilla~P3^SKIN^Skin, back",
          "OBX|1|FT|HIST^History||Two lesions.\rOBX|2|FT|MICRO^Microscopy||Benign.\r");
const std::string kFinalOrder = order("final", "ORC|SC||||CM", "DOE^JANE", "", "");

class FaultWalk : public inprocess::InProcessAgentTest {
 protected:
  struct Operation {
    const char* name;
    std::function<void()> prepare;  // puts the database into the state before
    // Runs the operation; true when it reports success ("AA", reply 0).
    std::function<bool(std::string& theAnswer)> run;
  };

  std::vector<Operation> operations() {
    auto orderRun = [this](const std::string& theOrder) {
      return [this, theOrder](std::string& theAnswer) {
        theAnswer = sendOrder(theOrder);
        return theAnswer == "AA";
      };
    };
    auto withNewCase = [this] {
      clear();
      ASSERT_EQ(sendOrder(kNewOrder), "AA");
    };
    return {
        {"new order", [this] { clear(); }, orderRun(kNewOrder)},
        {"changed order", withNewCase, orderRun(kChangedOrder)},
        {"final order", withNewCase, orderRun(kFinalOrder)},
        {"application request", withNewCase,
         [this](std::string& theAnswer) {
           const int reply = sendRequest();
           theAnswer = std::to_string(reply);
           return reply == 0;
         }},
    };
  }

  // Walks every statement of every operation with theFault; returns the statement count per operation.
  void walk(Fault theFault) {
    for (const Operation& op : operations()) {
      SCOPED_TRACE(op.name);
      op.prepare();
      const std::string before = snapshot();
      const unsigned long first = FaultInjector::statements();
      std::string answer;
      ASSERT_TRUE(op.run(answer)) << "clean run answered " << answer;
      const unsigned long total = FaultInjector::statements() - first;
      const std::string after = snapshot();
      ASSERT_GT(total, 0u);
      RecordProperty(std::string(op.name) + " statements", int(total));
      std::printf("[ walk     ] %s, %s: %lu statements\n", TestDb::name(GetParam()), op.name, total);

      for (unsigned long n = 1; n <= total; ++n) {
        SCOPED_TRACE("fault at statement " + std::to_string(n) + " of " + std::to_string(total));
        op.prepare();
        ASSERT_EQ(snapshot(), before);
        FaultInjector::arm(n, theFault);
        const bool succeeded = op.run(answer);
        const bool fired = FaultInjector::fired();
        FaultInjector::disarm();
        EXPECT_TRUE(fired);
        ASSERT_TRUE(succeeded || answer == "AE" || answer == "-1") << "answer " << answer;
        const std::string now = snapshot();
        if (succeeded) {
          EXPECT_EQ(now, after) << "reported done with the state:\n" << now;
        } else {
          EXPECT_EQ(now, before) << "reported failed with the state:\n" << now;
        }
        // The fault has passed: the same work completes.
        ASSERT_TRUE(op.run(answer)) << "after the fault the operation answered " << answer;
        EXPECT_EQ(snapshot(), after);
        if (HasFailure()) return;
      }
    }
  }
};

TEST_P(FaultWalk, StatementErrorAtEveryStatement) { walk(Fault::error); }

TEST_P(FaultWalk, ConnectionLostAtEveryStatement) {
  if (GetParam() != TestDb::Engine::postgresql) GTEST_SKIP() << "SQLite has no connection to lose";
  walk(Fault::dropConnection);
}

// The server ends the session in the middle of a changed order (a trigger kills its own backend when
// the second part is deleted): the order fails whole, and the case keeps its old header, sections
// and parts; once the trigger is gone the same order is stored.
TEST_P(FaultWalk, SessionEndedInsideAnOrderFailsTheOrderWhole) {
  if (GetParam() != TestDb::Engine::postgresql) GTEST_SKIP() << "SQLite has no session to end";
  clear();
  ASSERT_EQ(sendOrder(kNewOrder), "AA");
  const std::string before = snapshot();
  DBEngine& db = itsDb->datastore().dbEngine();
  db.execScript(
      "CREATE FUNCTION end_session() RETURNS trigger AS $$ BEGIN "
      "IF OLD.part_id = 'P2' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; RETURN OLD; END $$ "
      "LANGUAGE plpgsql;"
      "CREATE TRIGGER end_session BEFORE DELETE ON part FOR EACH ROW EXECUTE FUNCTION end_session();");
  EXPECT_EQ(sendOrder(kChangedOrder), "AE");
  EXPECT_EQ(snapshot(), before);
  db.execScript("DROP TRIGGER end_session ON part;");
  EXPECT_EQ(sendOrder(kChangedOrder), "AA");
  EXPECT_NE(snapshot(), before);
  EXPECT_NE(snapshot().find("Two lesions."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultWalk, ::testing::Values(TestDb::Engine::sqlite, TestDb::Engine::postgresql),
                         inprocess::engineName);

// One result's way out: the connect timer brings the link to the IS up; the agent searches for
// what waits, builds the result from the database, sends it, records the IS's answer and searches
// again. At every statement: the agent lives; the section is "<Sent>" (or "<Rejected>") only when
// the IS received its text and answered, otherwise it is still 'Changed' as before; once the fault
// is gone the connect timer brings the link back (when it was dropped) and the same result goes
// out and is recorded (the IS may get it twice).
const char kResultSeed[] =
    "DELETE FROM report; DELETE FROM section; DELETE FROM part;"
    "INSERT INTO report (report_id, report_type, status, state, lastchange, attending_id, owner_id, onhis) "
    "VALUES ('R1', 'SURG', '<Signed>', '', '2024-02-01 10:00:00', 'ua', 'ub', 1);"
    "INSERT INTO section (report_id, section_id, \"text\", state, lastchange, contributors, sent_to_lis) "
    "VALUES ('R1', 'DX', 'Benign naevus.', 'Changed', '2024-02-01 10:00:00', 'ua', 'N');";
constexpr const char* kResultText = "|Benign naevus.|";

class ResultFaultWalk : public inprocess::InProcessAgentTest {
 protected:
  ResultFaultWalk() : InProcessAgentTest(WithIS{}) {}

  struct Answer {
    const char* name;
    const char* code;   // MSA-1 the IS answers
    const char* state;  // what the section then holds: state|sent_to_lis
  };
  static constexpr Answer kAnswers[] = {{"send with AA", "AA", "<Sent>|Y"}, {"send with AE", "AE", "<Rejected>|N"}};

  // The section's state|sent_to_lis|text.
  std::string section() {
    std::vector<DBRow> rows;
    itsDb->datastore().dbEngine().run(
        "SELECT state, sent_to_lis, \"text\" FROM section WHERE report_id = 'R1' AND section_id = 'DX'", {}, &rows);
    if (rows.empty()) return "gone";
    return rows[0][0].value_or("") + "|" + rows[0][1].value_or("") + "|" + rows[0][2].value_or("");
  }

  // The IS ends the link (so the next exchange starts with a connection) and one section waits.
  void prepare() {
    itsResults.close();
    ASSERT_TRUE(turnUntil([this] { return linkDown(); })) << "the link did not go down";
    itsDb->datastore().dbEngine().execScript(kResultSeed);
  }

  // The connect timer brings the link up; what the agent sends, the IS answers with theCode.
  // Returns the result the IS received ("" when none came before the link was idle or dropped).
  std::string exchange(const char* theCode) {
    EXPECT_TRUE(linkDown());
    connectTimerPasses();
    if (!turnUntil([this] { return client().ItsSocket() != nullptr; })) {
      ADD_FAILURE() << "the connect timer made no connection attempt";
      return std::string();
    }
    itsResults.attach(itsISListener->accept(std::chrono::seconds(2)));
    if (itsResults.closed()) {
      ADD_FAILURE() << "the agent did not connect";
      return std::string();
    }
    std::string result;
    turnUntil([&] {
      result = itsResults.take();
      return !result.empty() || itsResults.closed() ||
             (client().ItsConnectState() == ISClient::connected && client().ItsExpectedAck().empty());
    });
    if (result.empty()) return result;
    EXPECT_TRUE(itsResults.send(inprocess::ackFor(result, theCode)));
    // Handled: recorded and the next search made, or the link dropped.
    EXPECT_TRUE(turnUntil([this] { return client().ItsSocket() == nullptr || client().ItsExpectedAck().empty(); }))
        << "the acknowledgement was not handled";
    return result;
  }

  void walk(Fault theFault) {
    for (const Answer& answer : kAnswers) {
      SCOPED_TRACE(answer.name);
      const std::string sent = std::string(answer.state) + "|Benign naevus.";
      prepare();
      const std::string before = snapshot();
      const unsigned long first = FaultInjector::statements();
      const std::string clean = exchange(answer.code);
      const unsigned long total = FaultInjector::statements() - first;
      ASSERT_NE(clean.find(kResultText), std::string::npos) << "clean run sent " << clean;
      ASSERT_EQ(section(), sent);
      const std::string after = snapshot();
      ASSERT_GT(total, 0u);
      RecordProperty(std::string(answer.name) + " statements", int(total));
      std::printf("[ walk     ] %s, %s: %lu statements\n", TestDb::name(GetParam()), answer.name, total);

      for (unsigned long n = 1; n <= total; ++n) {
        SCOPED_TRACE("fault at statement " + std::to_string(n) + " of " + std::to_string(total));
        prepare();
        ASSERT_EQ(snapshot(), before);
        FaultInjector::arm(n, theFault);
        const std::string received = exchange(answer.code);
        const bool fired = FaultInjector::fired();
        FaultInjector::disarm();
        EXPECT_TRUE(fired);
        const std::string now = snapshot();
        if (now == after) {
          EXPECT_NE(received.find(kResultText), std::string::npos) << "recorded " << answer.state << " unreceived";
        } else {
          EXPECT_EQ(now, before) << "the fault left the state:\n" << now;
        }
        // The fault has passed: a dropped link comes back and what still waits goes out.
        if (client().ItsConnectState() == ISClient::connected) {
          EXPECT_EQ(now, after) << "the link stayed up with the section still waiting";
        } else {
          itsResults.close();
          const std::string again = exchange(answer.code);
          if (now != after) {
            EXPECT_NE(again.find(kResultText), std::string::npos) << "sent again: " << again;
          }
          EXPECT_EQ(client().ItsConnectState(), ISClient::connected);
        }
        EXPECT_EQ(section(), sent);
        // A wait left running would drop the healthy link when it ran out.
        EXPECT_FALSE(itsAgent->AckWaitTimerOn());
        if (HasFailure()) return;
      }
    }
  }
};

TEST_P(ResultFaultWalk, StatementErrorAtEveryStatement) { walk(Fault::error); }

TEST_P(ResultFaultWalk, ConnectionLostAtEveryStatement) {
  if (GetParam() != TestDb::Engine::postgresql) GTEST_SKIP() << "SQLite has no connection to lose";
  walk(Fault::dropConnection);
}

INSTANTIATE_TEST_SUITE_P(Engines, ResultFaultWalk,
                         ::testing::Values(TestDb::Engine::sqlite, TestDb::Engine::postgresql), inprocess::engineName);

}  // namespace
