// Crash durability: the agent is flooded with orders over one connection and killed with SIGKILL
// at random moments; after each kill it is started again and the sender resends every order it
// holds no acknowledgement for. "AA" promises the order is committed, so afterwards every order
// acknowledged "AA" must be in the database whole, and no order may be there in part.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agentprocess.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::LoopbackClient;

constexpr int kOrders = 5000;
constexpr int kKills = 12;
constexpr std::size_t kWindow = 32;  // orders sent ahead of their acknowledgements

std::string id(int theOrder) { return "D" + std::to_string(theOrder); }

// Order theOrder: a new case with two parts and two sections, every value tied to the order's
// number so that rows of different orders cannot be mistaken for each other.
std::string framedOrder(int theOrder) {
  const std::string n = std::to_string(theOrder);
  return "\x0b"
         "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|C" + n + "|P|2.1\r"
         "PID|1||P" + n + "||DOE" + n + "^JANE||19500101|F\r"
         "PV1|1|I|ICU^12^B^MAIN\r"
         "ORC|NW\r"
         "OBR|1||" + id(theOrder) + "^SURG||||199703151200||||||notes||P1^SKIN^Skin " + n + "~P2^LIV^Liver " + n +
         "|1234^SMITH^JOHN||SYNC1|||||||||||||U1|U2\r"
         "OBX|1|FT|HIST^History||History of " + n + ".\r"
         "OBX|2|FT|DX^Diagnosis||Diagnosis of " + n + ".\r"
         "\x1c\x0d";
}

// The rows order theOrder must leave, table by table, as the dump below writes them.
std::string expectedReport(int theOrder) {
  const std::string n = std::to_string(theOrder);
  return "P" + n + "|DOE" + n + "|SURG";
}
std::string expectedParts(int theOrder) {
  const std::string n = std::to_string(theOrder);
  return "P1|SKIN|Skin " + n + ";P2|LIV|Liver " + n + ";";
}
std::string expectedSections(int theOrder) {
  const std::string n = std::to_string(theOrder);
  return "DX|Diagnosis of " + n + ".;HIST|History of " + n + ".;";
}

// MSA-1 and MSA-2 of one framed acknowledgement.
bool parseAck(const std::string& theAck, std::string& theCode, std::string& theControlId) {
  const auto msa = theAck.find("\rMSA|");
  if (msa == std::string::npos) return false;
  const auto codeEnd = theAck.find('|', msa + 5);
  if (codeEnd == std::string::npos) return false;
  theCode = theAck.substr(msa + 5, codeEnd - msa - 5);
  const auto idEnd = theAck.find('|', codeEnd + 1);
  if (idEnd == std::string::npos) return false;
  theControlId = theAck.substr(codeEnd + 1, idEnd - codeEnd - 1);
  return true;
}

std::string text(const DBValue& theValue) { return theValue ? *theValue : std::string("NULL"); }

class DurabilityTest : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  void SetUp() override {
    db = std::make_unique<TestDb>(GetParam());
    engine().execScript(
        "INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
        "('SURG', 'HIST', '', 99), ('SURG', 'DX', '', 98);"
        "INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2');");
    agent.writeDefaultIni("database = " + db->setting() + "\n");
    const char* seed = std::getenv("ORVANE_DURABILITY_SEED");
    itsSeed = seed ? unsigned(std::strtoul(seed, nullptr, 10)) : std::random_device()();
    random.seed(itsSeed);
  }

  DBEngine& engine() { return db->datastore().dbEngine(); }

  // Starts the agent and connects to its inbound port; both within a generous time for a
  // sanitized build.
  bool startAndConnect(LoopbackClient& theClient) {
    agent.start();
    return theClient.connect(agent.lisListenPort, 30s);
  }

  // Reads the acknowledgements still on their way after a kill, in order; an acknowledgement the
  // agent managed to send before it died counts like any other.
  void drain(LoopbackClient& theClient, std::deque<int>& theInFlight) {
    for (;;) {
      const std::string ack = theClient.readFramed(300ms);
      if (ack.size() < 2 || ack.compare(ack.size() - 2, 2, "\x1c\x0d") != 0) return;
      take(ack, theInFlight);
    }
  }

  // Applies one acknowledgement to the oldest order in flight.
  void take(const std::string& theAck, std::deque<int>& theInFlight) {
    std::string code, controlId;
    ASSERT_TRUE(parseAck(theAck, code, controlId)) << "not an acknowledgement: " << theAck;
    ASSERT_FALSE(theInFlight.empty()) << "acknowledgement with nothing in flight: " << theAck;
    const int order = theInFlight.front();
    ASSERT_EQ(controlId, "C" + std::to_string(order)) << "acknowledgements out of order";
    theInFlight.pop_front();
    if (code == "AA") {
      if (!acked[std::size_t(order)]) ++ackedCount;
      acked[std::size_t(order)] = true;
    } else {
      // Nothing but the kills disturbs this run, so an order that is not accepted is a fault.
      ADD_FAILURE() << "order " << order << " answered " << code << ": " << theAck;
      pending.push_back(order);
    }
  }

  // Reads every report, part and section row into one text per report id.
  void readBack(std::map<std::string, std::string>& theReports, std::map<std::string, std::string>& theParts,
                std::map<std::string, std::string>& theSections) {
    std::vector<DBRow> rows;
    if (db->onServer()) {
      // The killed agent's server session may still be finishing its last statement; wait until
      // it is gone, so the transaction it was in is committed or rolled back for good.
      for (int i = 0; i < 250; ++i) {
        rows.clear();
        engine().run("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND pid <> pg_backend_pid()",
                     {}, &rows);
        if (rows.at(0).at(0) == "0") break;
        std::this_thread::sleep_for(20ms);
      }
      rows.clear();
    }
    // One snapshot for the three tables.
    engine().execScript(db->onServer() ? "BEGIN ISOLATION LEVEL REPEATABLE READ" : "BEGIN");
    engine().run("SELECT report_id, patient_id, patient_last, report_type FROM report", {}, &rows);
    for (const DBRow& r : rows) {
      std::string& entry = theReports[text(r[0])];
      if (!entry.empty()) entry += "#duplicate#";
      entry += text(r[1]) + "|" + text(r[2]) + "|" + text(r[3]);
    }
    rows.clear();
    engine().run("SELECT report_id, part_id, part_type, description FROM part ORDER BY report_id, part_id", {}, &rows);
    for (const DBRow& r : rows) theParts[text(r[0])] += text(r[1]) + "|" + text(r[2]) + "|" + text(r[3]) + ";";
    rows.clear();
    engine().run("SELECT report_id, section_id, \"text\" FROM section ORDER BY report_id, section_id", {}, &rows);
    for (const DBRow& r : rows) theSections[text(r[0])] += text(r[1]) + "|" + text(r[2]) + ";";
    engine().execScript("COMMIT");
  }

  // The database as it stands: every order acknowledged so far is there whole, and every case
  // there (acknowledged or not) is whole and one of ours. Runs while the agent is dead, before the
  // resent orders could cover up a partly stored one. Returns the number of orders checked.
  int checkDatabase(const std::string& theWhen) {
    SCOPED_TRACE(theWhen);
    std::map<std::string, std::string> reports, parts, sections;
    readBack(reports, parts, sections);
    std::set<std::string> ids;
    for (const auto* table : {&reports, &parts, &sections})
      for (const auto& entry : *table) ids.insert(entry.first);
    int checked = 0;
    for (int i = 0; i < kOrders; ++i) {
      if (!acked[std::size_t(i)] && ids.count(id(i)) == 0) continue;
      EXPECT_EQ(reports[id(i)], expectedReport(i)) << id(i) << (acked[std::size_t(i)] ? " (acknowledged)" : "");
      EXPECT_EQ(parts[id(i)], expectedParts(i)) << id(i);
      EXPECT_EQ(sections[id(i)], expectedSections(i)) << id(i);
      ids.erase(id(i));
      ++checked;
    }
    EXPECT_TRUE(ids.empty()) << "rows of an unknown case, first " << *ids.begin();
    checkIntegrity();
    return checked;
  }

  // The engine's own consistency check of tables and indexes.
  void checkIntegrity() {
    std::vector<DBRow> rows;
    if (!db->onServer()) {
      engine().run("PRAGMA integrity_check", {}, &rows);
      EXPECT_EQ(rows, (std::vector<DBRow>{{"ok"}}));
      return;
    }
    engine().execScript("CREATE EXTENSION IF NOT EXISTS amcheck");
    for (const char* table : {"report", "part", "section"}) {
      rows.clear();
      engine().run(std::string("SELECT blkno, msg FROM verify_heapam('") + table + "')", {}, &rows);
      EXPECT_TRUE(rows.empty()) << table << ": " << text(rows.front()[1]);
    }
    rows.clear();
    engine().run("SELECT c.relname, bt_index_parent_check(c.oid::regclass, true) FROM pg_index i "
                 "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "WHERE n.nspname = 'public'",
                 {}, &rows);
    EXPECT_GE(rows.size(), 5u);  // the primary keys and the secondary indexes were all checked
  }

  std::unique_ptr<TestDb> db;
  AgentProcess agent;
  std::mt19937 random;
  unsigned itsSeed = 0;
  std::vector<char> acked = std::vector<char>(kOrders, 0);
  int ackedCount = 0;
  std::deque<int> pending;  // orders still to send, oldest first
};

TEST_P(DurabilityTest, EveryAcceptedOrderSurvivesKillsWholeAndNoneIsStoredInPart) {
  SCOPED_TRACE("seed " + std::to_string(itsSeed) + " (ORVANE_DURABILITY_SEED repeats a run)");
  std::vector<std::string> wire(kOrders);
  for (int i = 0; i < kOrders; ++i) {
    wire[std::size_t(i)] = framedOrder(i);
    pending.push_back(i);
  }
  // Kill when the acknowledged count reaches each of these points: spread over the run whatever
  // the throughput. Equal neighbours kill the agent again right after its restart.
  std::vector<int> killPoints(kKills);
  std::uniform_int_distribution<int> point(1, kOrders - 1);
  for (int& p : killPoints) p = point(random);
  std::sort(killPoints.begin(), killPoints.end());

  LoopbackClient is;
  ASSERT_TRUE(startAndConnect(is)) << agent.err();
  const auto started = std::chrono::steady_clock::now();
  std::deque<int> inFlight;
  int kills = 0;
  int resent = 0;
  while (!pending.empty() || !inFlight.empty()) {
    while (inFlight.size() < kWindow && !pending.empty()) {
      const int order = pending.front();
      pending.pop_front();
      ASSERT_TRUE(is.send(wire[std::size_t(order)])) << "the agent went away unasked\n" << agent.err();
      inFlight.push_back(order);
    }
    const std::string ack = is.readFramed(30s);
    ASSERT_TRUE(ack.size() >= 2 && ack.compare(ack.size() - 2, 2, "\x1c\x0d") == 0)
        << "no acknowledgement within 30 s; " << ackedCount << " orders accepted so far\n" << agent.err();
    take(ack, inFlight);
    if (HasFatalFailure()) return;

    if (kills < kKills && ackedCount >= killPoints[std::size_t(kills)]) {
      // Land the kill anywhere inside the work on the orders in flight: up to about two orders'
      // time at the throughput seen so far.
      const auto elapsed = std::chrono::steady_clock::now() - started;
      const auto perOrder = std::chrono::duration_cast<std::chrono::microseconds>(elapsed) / std::max(ackedCount, 1);
      std::uniform_int_distribution<long> delay(0, 2 * perOrder.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      agent.stop(SIGKILL);
      ++kills;
      drain(is, inFlight);
      if (HasFatalFailure()) return;
      checkDatabase("after kill " + std::to_string(kills));
      if (HasFailure()) return;
      // Whatever is still unanswered goes again first, in its order.
      resent += int(inFlight.size());
      pending.insert(pending.begin(), inFlight.begin(), inFlight.end());
      inFlight.clear();
      ASSERT_TRUE(startAndConnect(is)) << "no restart after kill " << kills << "\n" << agent.err();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(kills, kKills);
  EXPECT_EQ(ackedCount, kOrders);
  EXPECT_TRUE(WIFEXITED(agent.stop(SIGTERM)));

  const int checked = checkDatabase("after the run");
  EXPECT_EQ(checked, kOrders);
  std::cout << "[ durability ] " << TestDb::name(GetParam()) << ": " << kills << " kills survived, " << checked
            << " orders checked (header, 2 parts, 2 sections each), " << resent << " resent, " << seconds
            << " s, seed " << itsSeed << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Engines, DurabilityTest,
                         ::testing::Values(TestDb::Engine::sqlite, TestDb::Engine::postgresql,
                                           TestDb::Engine::odbcPostgresql),
                         [](const auto& theInfo) { return std::string(TestDb::name(theInfo.param)); });

}  // namespace
