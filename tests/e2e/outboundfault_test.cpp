// Outbound link faults, end to end: a fake IS drops the connection at any point of an exchange
// (while the result arrives, before its acknowledgement, in the middle of it, right after it),
// answers after the agent stopped waiting, or answers with another control id. Whatever it does,
// a section becomes "<Sent>" only for an "AA" that answered exactly that result on a live
// connection; every other section stays 'Changed' and goes out again on a later connection; and a
// well-behaved IS at the end sees every section acknowledged once and never sent after that.
//
// The agent retries a lost connection only every 20 s, so most rounds restart the agent instead
// (its start-up connects at once); the rounds where the state kept across a reconnect matters (an
// acknowledgement for a result of the lost connection arriving on the new one) reconnect within
// one process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/agentprocess.h"
#include "support/testdb.h"
#include "support/testresults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using testresults::controlIdOf;

constexpr int kReports = 12;
constexpr int kSectionsPerReport = 4;
constexpr int kRestartRounds = 12;

enum class Fault {
  DuringResult,    // the IS closes with the result unread (the agent's peer resets)
  BeforeAck,       // the result read whole, then the IS closes
  MidAck,          // half of the "AA" written, then the IS closes
  RightAfterAck,   // the whole "AA", then the IS closes at once: the ack counts
  OtherControlId,  // "AA" with the control id of another section
  LateAck,         // no answer until the agent's wait ran out and it dropped the link, then "AA"
};

const char* nameOf(Fault theFault) {
  switch (theFault) {
    case Fault::DuringResult: return "drop while the result arrives";
    case Fault::BeforeAck: return "drop before the ack";
    case Fault::MidAck: return "drop in the middle of the ack";
    case Fault::RightAfterAck: return "drop right after the ack";
    case Fault::OtherControlId: return "ack with another control id";
    case Fault::LateAck: return "ack after the time-out";
  }
  return "?";
}

const Fault kAllFaults[] = {Fault::DuringResult, Fault::BeforeAck,      Fault::MidAck,
                            Fault::RightAfterAck, Fault::OtherControlId, Fault::LateAck};

std::string framedAck(const std::string& theControlId) {
  return "\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|AA|" + theControlId + "\r\x1c\x0d";
}

std::string reportOf(const std::string& theControlId) { return theControlId.substr(0, theControlId.find(' ')); }

class OutboundFaultStorm : public testing::Test {
 protected:
  // What the fake IS saw of one section, by control id.
  struct Tally {
    int results = 0;         // results received (whole or, for a drop while it arrives, its MSH)
    int acked = 0;           // "AA" answers that count: whole, in time, on a live connection
    int resultsAfterAck = 0; // results received after such an answer: must stay 0
  };

  void SetUp() override {
    const char* seed = std::getenv("ORVANE_OUTBOUND_FAULT_SEED");
    itsSeed = seed ? unsigned(std::strtoul(seed, nullptr, 10)) : std::random_device()();
    itsRandom.seed(itsSeed);

    itsDb = std::make_unique<TestDb>(TestDb::Engine::sqlite, false);
    itsAgent.lisHostPort = freePort();
    itsIS = std::make_unique<LoopbackListener>(itsAgent.lisHostPort);
    for (auto [id, physician] : {std::pair{"pat1", "1234"}, {"own1", "5678"}, {"con1", "9012"}})
      sql("INSERT INTO users (id, physician_id) VALUES (?, ?)", {id, physician});
    for (int r = 1; r <= kReports; ++r) {
      const std::string report = (r < 10 ? "F0" : "F") + std::to_string(r);
      sql("INSERT INTO report (report_id, report_type, status, state, lastchange, hissync, attending_id, owner_id, "
          "onhis) VALUES (?, 'SURG', '<Accessioned>', '', '1997-03-15 16:45:10', 'SYNC1', 'pat1', 'own1', 1)",
          {report});
      for (int s = 1; s <= kSectionsPerReport; ++s) {
        const std::string section = "S" + std::to_string(s);
        sql("INSERT INTO section (report_id, section_id, \"text\", state, contributors, sent_to_lis) "
            "VALUES (?, ?, ?, 'Changed', 'con1', 'N')",
            {report, section, "Text of " + report + " " + section + ".\r\n  Second line."});
        itsTally[report + " " + section];
      }
    }
    // Short for the late-ack rounds, yet long enough that a loaded sanitized agent records a prompt
    // ack before its wait runs out.
    itsAgent.writeDefaultIni("database = " + itsDb->setting() + "\nack_timer = 2\n");
  }

  std::vector<DBRow> sql(const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    itsDb->datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  }

  // "state/sent_to_lis" of every section, by control id.
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    for (const DBRow& r : sql("SELECT report_id, section_id, state, sent_to_lis FROM section"))
      out[r[0].value_or("") + " " + r[1].value_or("")] = r[2].value_or("") + "/" + r[3].value_or("");
    return out;
  }

  // The database agrees with what the IS answered: "<Sent>" exactly where an "AA" counted.
  void checkStates(const std::string& theWhen) {
    SCOPED_TRACE(theWhen);
    const auto now = states();
    ASSERT_EQ(now.size(), itsTally.size());
    for (const auto& [id, tally] : itsTally) {
      EXPECT_EQ(now.at(id), tally.acked > 0 ? "<Sent>/Y" : "Changed/N")
          << id << ": " << tally.results << " results, " << tally.acked << " acks";
    }
  }

  // The next result on theIS; its control id, or empty when none came within theTimeout.
  std::string receive(LoopbackClient& theIS, std::chrono::milliseconds theTimeout = 5s) {
    const std::string framed = theIS.readFramed(theTimeout);
    if (framed.size() < 3 || framed.compare(framed.size() - 2, 2, "\x1c\x0d") != 0) return std::string();
    return count(controlIdOf(framed.substr(1)));
  }

  std::string count(const std::string& theControlId) {
    auto found = itsTally.find(theControlId);
    EXPECT_NE(found, itsTally.end()) << "a result for no section of ours: '" << theControlId << "'";
    if (found == itsTally.end()) return std::string();
    ++found->second.results;
    if (found->second.acked > 0) ++found->second.resultsAfterAck;
    return theControlId;
  }

  void acknowledge(LoopbackClient& theIS, const std::string& theControlId) {
    ASSERT_TRUE(theIS.send(framedAck(theControlId)));
    ++itsTally[theControlId].acked;
  }

  // Answers theCount results properly; returns false when the agent ran out of sections.
  bool exchangeWell(LoopbackClient& theIS, int theCount) {
    for (int k = 0; k < theCount; ++k) {
      const std::string id = receive(theIS);
      if (id.empty()) return false;
      acknowledge(theIS, id);
    }
    return true;
  }

  // Plays theFault on the next result; the link is gone afterwards. Returns the control id of the
  // result it was played on (empty when none came).
  std::string playFault(LoopbackClient& theIS, Fault theFault) {
    SCOPED_TRACE(nameOf(theFault));
    const std::size_t lossesBefore = losses();
    std::string id;
    if (theFault == Fault::DuringResult) {
      const std::string msh = theIS.readUntil("\r", 5s);
      if (msh.empty() || msh.back() != '\r') return std::string();
      id = count(controlIdOf(msh.substr(1)));
      theIS.close();
    } else {
      id = receive(theIS);
      if (id.empty()) return id;
    }
    const std::string ack = framedAck(id);
    switch (theFault) {
      case Fault::BeforeAck:
        theIS.close();
        break;
      case Fault::MidAck:
        EXPECT_TRUE(theIS.send(ack.substr(0, ack.size() / 2)));
        std::this_thread::sleep_for(50ms);
        theIS.close();
        break;
      case Fault::RightAfterAck:
        acknowledge(theIS, id);
        theIS.close();
        EXPECT_TRUE(waitForState(id, "<Sent>/Y")) << "an ack delivered before the close was lost";
        break;
      case Fault::OtherControlId: {
        std::vector<std::string> others;
        for (const auto& entry : itsTally)
          if (entry.first != id) others.push_back(entry.first);
        const std::string other = others[std::uniform_int_distribution<std::size_t>(0, others.size() - 1)(itsRandom)];
        EXPECT_TRUE(theIS.send(framedAck(other)));
        EXPECT_TRUE(theIS.waitClosed(5s)) << "the agent kept a link that answered for " << other;
        EXPECT_TRUE(itsAgent.waitForLog("zedu1client: received unexpected ack. controlid=" + other, kPatience, "agent.err"));
        break;
      }
      case Fault::LateAck:
        EXPECT_TRUE(theIS.waitClosed(5s)) << "the agent did not give up waiting";
        EXPECT_TRUE(itsAgent.waitForLog("isagent: time out waiting for ack. Disconnecting...", 5s, "agent.err"));
        theIS.send(ack);  // on the dead connection: it may or may not be taken by the kernel
        theIS.close();
        break;
      case Fault::DuringResult:
        break;
    }
    // The agent noticed the loss (and so handled whatever came before it) on its own.
    eventually([&] { return losses() > lossesBefore; });
    EXPECT_GT(losses(), lossesBefore) << "the agent did not notice the lost link\n" << itsAgent.log();
    return id;
  }

  // How often the agent's log says it lost the link.
  std::size_t losses() {
    const std::string log = itsAgent.log();
    const std::string line = "isclient: lost connection with IS server.";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  bool waitForState(const std::string& theControlId, const std::string& theState) {
    return eventually([&] { return states()[theControlId] == theState; });
  }

  LoopbackClient accept(std::chrono::milliseconds theTimeout) {
    LoopbackClient is = itsIS->accept(theTimeout);
    EXPECT_GE(is.fd(), 0) << "the agent did not connect\n" << itsAgent.err();
    return is;
  }

  void stopAgent(const std::string& theWhen) {
    const int status = itsAgent.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << theWhen << ": the agent did not end cleanly (wait status " << status << ")\n" << itsAgent.err();
  }

  unsigned itsSeed = 0;
  std::mt19937 itsRandom;
  AgentProcess itsAgent;
  std::unique_ptr<TestDb> itsDb;
  std::unique_ptr<LoopbackListener> itsIS;
  std::map<std::string, Tally> itsTally;
};

TEST_F(OutboundFaultStorm, SentOnlyForItsOwnAckAndEverySectionSentOnceInTheEnd) {
  SCOPED_TRACE("seed " + std::to_string(itsSeed) + " (ORVANE_OUTBOUND_FAULT_SEED repeats a run)");
  std::uniform_int_distribution<int> wellAnswered(0, 2);
  const auto started = std::chrono::steady_clock::now();

  // One process, reconnecting by its own timer. An ack for the result the agent gave up on
  // arrives first on the dead connection, then again on the new one while another section's
  // result is awaited: neither may record anything.
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  std::string late;
  {
    LoopbackClient is = accept(10s);
    ASSERT_TRUE(exchangeWell(is, 1 + wellAnswered(itsRandom)));
    late = playFault(is, Fault::LateAck);
    ASSERT_FALSE(late.empty());
  }
  checkStates("after a late ack on the dead connection");
  // The late section's case leaves the queue for a moment, so the next result is another one.
  sql("UPDATE report SET onhis = 0 WHERE report_id = ?", {reportOf(late)});
  {
    // The old ack comes either as soon as the link is up, racing the agent's first result, or
    // after that result has arrived.
    const bool early = std::bernoulli_distribution(0.5)(itsRandom);
    SCOPED_TRACE(early ? "old ack at once" : "old ack after the next result");
    LoopbackClient is = accept(30s);
    std::string next;
    if (!early) {
      next = receive(is);
      ASSERT_FALSE(next.empty()) << "nothing sent after the reconnect";
    }
    ASSERT_TRUE(is.send(framedAck(late)));
    EXPECT_TRUE(is.waitClosed(5s)) << "the agent took an ack of the lost connection";
    if (early) next = receive(is, 100ms);  // the result, if it went out before the ack was read
    if (!next.empty()) {
      EXPECT_NE(reportOf(next), reportOf(late));
    }
    EXPECT_TRUE(itsAgent.waitForLog("zedu1client: received unexpected ack. controlid=" + late, kPatience, "agent.err"));
  }
  checkStates("after the old control id on the new connection");
  sql("UPDATE report SET onhis = 1 WHERE report_id = ?", {reportOf(late)});
  {
    // The result the agent waited for when the link went is sent again after the reconnect.
    LoopbackClient is = accept(30s);
    ASSERT_TRUE(exchangeWell(is, 1 + wellAnswered(itsRandom)));
    playFault(is, Fault::MidAck);
  }
  stopAgent("after the reconnects");
  checkStates("after the reconnects");
  if (HasFailure()) return;

  // Rounds with a fresh process each, every fault kind at least twice in a random order.
  std::vector<Fault> faults;
  for (int k = 0; k < kRestartRounds; ++k) faults.push_back(kAllFaults[std::size_t(k) % std::size(kAllFaults)]);
  std::shuffle(faults.begin(), faults.end(), itsRandom);
  for (std::size_t round = 0; round < faults.size(); ++round) {
    const std::string when = "round " + std::to_string(round + 1) + ": " + nameOf(faults[round]);
    ASSERT_TRUE(itsAgent.startAndWaitActive()) << when << "\n" << itsAgent.err();
    {
      LoopbackClient is = accept(10s);
      ASSERT_TRUE(exchangeWell(is, wellAnswered(itsRandom))) << when;
      EXPECT_FALSE(playFault(is, faults[round]).empty()) << when << ": no result to play it on";
    }
    stopAgent(when);
    checkStates(when);
    if (HasFailure()) return;
  }

  // A well-behaved IS takes the rest.
  ASSERT_TRUE(itsAgent.startAndWaitActive()) << itsAgent.err();
  {
    LoopbackClient is = accept(10s);
    for (std::string id; !(id = receive(is, 2s)).empty();) acknowledge(is, id);
    EXPECT_FALSE(is.waitClosed(300ms)) << itsAgent.err();
  }
  stopAgent("at the end");
  checkStates("at the end");
  int resent = 0;
  for (const auto& [id, tally] : itsTally) {
    EXPECT_EQ(tally.acked, 1) << id;
    EXPECT_EQ(tally.resultsAfterAck, 0) << id << " went out again after its ack";
    resent += tally.results - 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ outbound faults ] " << itsTally.size() << " sections checked after " << 3 + faults.size()
            << " faulty connections, " << resent << " results sent again, " << seconds << " s, seed " << itsSeed
            << std::endl;
}

}  // namespace
