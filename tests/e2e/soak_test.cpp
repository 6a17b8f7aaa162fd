// Mixed load for a bounded time: all three links busy at once. Orders flood the inbound link; the
// reporting application (a second connection here) edits sections and marks them 'Changed' in
// short write transactions; applications ask for results; the IS answers each result with "AA" at
// once, "AA" late (within the wait), "AE", or drops the link. Then:
//   - the agent lived throughout and ends cleanly;
//   - every order answered "AA" holds its last accepted values;
//   - every section marked "<Sent>" or "<Rejected>" holds a text the IS received and answered so
//     (every edit writes a text never used before, so the text names the result it came with);
//   - resident memory and descriptors are flat after the warm-up (not checked for memory under
//     AddressSanitizer, whose quarantine grows by design);
//   - the database passes its integrity check (SQLite).
// ORVANE_SOAK_SECONDS (default 60), ORVANE_SOAK_SEED (default fixed) and ORVANE_SOAK_ENGINE
// (sqlite, postgresql) choose the run; tools/soak runs it longer and with other seeds. Every
// failure names the seed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/testdb.h"
#include "support/testresults.h"

namespace {

using namespace testsupport;
using testresults::split;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 6;
constexpr int kSections = 2;
constexpr int kOrderIds = 20;

long envNumber(const char* theName, long theDefault) {
  const char* v = std::getenv(theName);
  return v && *v ? std::strtol(v, nullptr, 10) : theDefault;
}

std::string order(const std::string& theId, bool theNew, const std::string& theLast) {
  return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theId + "|P|2.1\rPID|1||00012345||" + theLast +
         "^JANE||19500101|F\r" + (theNew ? "ORC|NW" : "ORC|SC||||IP") + "\rOBR|1||" + theId +
         "^SURG||||199703151200||||||notes||P1^SKIN^Skin|1234^SMITH^JOHN|||||||||||||||U1\r"
         "OBX|1|FT|HIST^History||Order text of " + theId + " " + theLast + ".\r";
}

std::string ack(const std::string& theCode, const std::string& theControlId) {
  return "\x0b" + testresults::ackFor(theCode, theControlId, "soak") + "\x1c\x0d";
}

long residentKb(pid_t thePid) {
  std::ifstream in("/proc/" + std::to_string(thePid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long descriptors(pid_t thePid) {
  std::error_code error;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(thePid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return error ? -1 : n;
}

struct Shared {
  std::mutex lock;
  std::atomic<bool> running{true};  // the IS answers while this holds
  std::atomic<bool> loading{true};  // orders, edits and requests go on while this holds
  // What the IS answered: by control id, the set of "code|text" it answered on a live link.
  std::map<std::string, std::set<std::string>> answered;
  std::map<std::string, std::string> acceptedOrders;  // order id -> last name of the last "AA"
  std::vector<std::string> problems;                  // found by a worker thread
  long results = 0, acksAA = 0, lateAA = 0, acksAE = 0, drops = 0, edits = 0, editBusy = 0;
  long ordersAA = 0, ordersOther = 0, appRequests = 0;

  void problem(const std::string& theText) {
    std::lock_guard<std::mutex> guard(lock);
    problems.push_back(theText);
  }
};

class Soak : public ::testing::Test {};

TEST_F(Soak, AllLinksBusyWithEditsAndAnUnreliableIS) {
  const long seconds = envNumber("ORVANE_SOAK_SECONDS", 60);
  const unsigned seed = unsigned(envNumber("ORVANE_SOAK_SEED", 20261213));
  const char* engineName = std::getenv("ORVANE_SOAK_ENGINE");
  const bool postgres = engineName && std::string(engineName) == "postgresql";
  const std::string run = "seed " + std::to_string(seed) + ", " + std::to_string(seconds) + " s, " +
                          (postgres ? "PostgreSQL" : "SQLite") + " (rerun: ORVANE_SOAK_SEED=" + std::to_string(seed) +
                          ")";
  SCOPED_TRACE(run);
  std::cout << "soak: " << run << std::endl;

  TestDb db(postgres ? TestDb::Engine::postgresql : TestDb::Engine::sqlite, false);
  auto sql = [&](const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    db.datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  };
  sql("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES ('SURG', 'HIST', '', 99)");
  sql("INSERT INTO users (id, physician_id) VALUES ('ua', 'U1')");
  for (int r = 1; r <= kReports; ++r) {
    const std::string report = "R" + std::to_string(r);
    sql("INSERT INTO report (report_id, report_type, status, state, lastchange, onhis) VALUES "
        "(?, 'SURG', '<Accessioned>', '', '2024-01-01 00:00:00', 1)",
        {report});
    for (int s = 1; s <= kSections; ++s)
      sql("INSERT INTO section (report_id, section_id, \"text\", state, lastchange, sent_to_lis) VALUES "
          "(?, ?, ?, 'Changed', '2024-01-01 00:00:00', 'N')",
          {report, "S" + std::to_string(s), "Initial " + report + " S" + std::to_string(s)});
  }

  AgentProcess agent;
  agent.lisHostPort = freePort();
  LoopbackListener listener(agent.lisHostPort);
  agent.writeDefaultIni("database = " + db.setting() + "\nack_timer = 5\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  const pid_t pid = agent.pid();

  Shared shared;
  std::vector<std::thread> workers;

  // The IS: answers each result at once, late, with "AE", or drops the link.
  workers.emplace_back([&] {
    std::mt19937 random(seed);
    while (shared.running) {
      LoopbackClient is = listener.accept(500ms);
      if (is.fd() < 0) continue;
      std::string pending;
      bool live = true;
      while (shared.running && live) {
        pending += is.readFramed(200ms);
        const auto end = pending.find("\x1c\x0d");
        if (end == std::string::npos) continue;
        const std::string framed = pending.substr(0, end + 2);
        pending.erase(0, end + 2);
        const auto segments = split(framed.substr(1, framed.size() - 3), '\r');
        const auto msh = split(segments[0], '|');
        if (msh.size() < 10 || msh[8] != "ORU") {
          shared.problem("the IS got something other than a result: " + framed);
          continue;
        }
        const std::string controlId = msh[9];
        std::string text;
        for (const auto& segment : segments) {
          const auto fields = split(segment, '|');
          if (fields[0] == "OBX" && fields.size() > 5) text += fields[5];
        }
        // Once the load stops the IS no longer drops the link, so every section can get its answer.
        const int roll = shared.loading ? int(random() % 100) : 3 + int(random() % 97);
        std::string code = "AA";
        {
          std::lock_guard<std::mutex> guard(shared.lock);
          ++shared.results;
          if (roll < 3) {
            ++shared.drops;
          } else if (roll < 20) {
            code = "AE";
            ++shared.acksAE;
          } else if (roll < 40) {
            ++shared.lateAA;
          } else {
            ++shared.acksAA;
          }
          if (roll >= 3) shared.answered[controlId].insert(code + "|" + text);
        }
        if (roll < 3) {
          is.close();
          live = false;
          continue;
        }
        if (roll >= 20 && roll < 40) std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
        if (!is.send(ack(code, controlId))) live = false;
      }
    }
  });

  // The reporting application: edits a section in a short write transaction and marks it 'Changed'.
  workers.emplace_back([&] {
    std::mt19937 random(seed + 1);
    try {
      TqDBReportDatastore application(db.setting(), "");
      application.connect();
      DBEngine& engine = application.dbEngine();
      long n = 0;
      while (shared.loading) {
        const std::string report = "R" + std::to_string(1 + random() % kReports);
        const std::string section = "S" + std::to_string(1 + random() % kSections);
        const long edit = ++n;
        char lastchange[48];
        std::snprintf(lastchange, sizeof lastchange, "2024-01-%02ld %02ld:%02ld:%02ld", 2 + edit / 86400,
                      edit / 3600 % 24, edit / 60 % 60, edit % 60);
        try {
          engine.execScript(postgres ? "BEGIN" : "BEGIN IMMEDIATE");
          engine.run("UPDATE section SET \"text\" = ?, lastchange = ?, state = 'Changed' "
                     "WHERE report_id = ? AND section_id = ?",
                     {"Edit " + std::to_string(edit) + " of " + report + " " + section, std::string(lastchange), report,
                      section});
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
          engine.execScript("COMMIT");
          std::lock_guard<std::mutex> guard(shared.lock);
          ++shared.edits;
        } catch (const IDAException&) {
          try {
            engine.execScript("ROLLBACK");
          } catch (const IDAException&) {
          }
          std::lock_guard<std::mutex> guard(shared.lock);
          ++shared.editBusy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 100));
      }
    } catch (const std::exception& e) {
      shared.problem(std::string("the editor failed: ") + e.what());
    }
  });

  // Orders: new and changed orders for a small set of cases, each with a new patient name.
  workers.emplace_back([&] {
    std::mt19937 random(seed + 2);
    LoopbackClient is;
    if (!is.connect(agent.lisListenPort)) {
      shared.problem("cannot connect to the inbound port");
      return;
    }
    std::set<std::string> stored;
    long n = 0;
    while (shared.loading) {
      const std::string id = "O" + std::to_string(1 + random() % kOrderIds);
      const std::string name = "NAME" + std::to_string(++n);
      if (!is.sendFramed(order(id, !stored.count(id), name))) {
        shared.problem("inbound link lost");
        return;
      }
      const std::string answer = is.readFramed(15s);
      std::lock_guard<std::mutex> guard(shared.lock);
      if (answer.find("MSA|AA|" + id) != std::string::npos) {
        stored.insert(id);
        shared.acceptedOrders[id] = name;
        ++shared.ordersAA;
      } else if (answer.find("MSA|") != std::string::npos) {
        ++shared.ordersOther;
      } else {
        shared.problems.push_back("no answer to order " + id);
        return;
      }
    }
  });

  // Applications asking for the results of a report at once.
  workers.emplace_back([&] {
    std::mt19937 random(seed + 3);
    while (shared.loading) {
      LoopbackClient app;
      if (app.connect(agent.appListenPort, 2s)) {
        std::string request = "TR" + std::to_string(1 + random() % kReports);
        request.resize(24, '\0');
        if (app.send(request) && app.readExactly(4, 5s).size() == 4) {
          std::lock_guard<std::mutex> guard(shared.lock);
          ++shared.appRequests;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
    }
  });

  // The agent's health, once a second.
  std::vector<long> rss, fds;
  bool died = false;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    if (::kill(pid, 0) != 0 || agent.waitExit(1ms) != -1) {
      died = true;
      break;
    }
    rss.push_back(residentKb(pid));
    fds.push_back(descriptors(pid));
  }
  shared.loading = false;
  for (std::size_t w = 1; w < workers.size(); ++w) workers[w].join();

  // Drain: no more edits, and an IS that answers everything, until no section waits. A link
  // dropped just before may take one connect interval (20 s) to come back.
  const std::string waitingSql = "SELECT COUNT(*) FROM section WHERE report_id LIKE 'R%' AND state = 'Changed'";
  const auto drainEnd = Clock::now() + 75s;
  while (!died && Clock::now() < drainEnd && sql(waitingSql)[0][0].value_or("0") != "0")
    std::this_thread::sleep_for(250ms);
  // Let what was answered last be recorded before the rows are read.
  std::this_thread::sleep_for(2s);
  shared.running = false;
  workers[0].join();
  ASSERT_FALSE(died) << "the agent ended\n" << agent.err();
  for (const auto& p : shared.problems) ADD_FAILURE() << p;

  // Orders: the last accepted values.
  for (const auto& [id, name] : shared.acceptedOrders) {
    const auto rows = sql("SELECT patient_last FROM report WHERE report_id = ?", {id});
    ASSERT_EQ(rows.size(), 1u) << id;
    EXPECT_EQ(rows[0][0].value_or(""), name) << "order " << id;
  }
  // Sections: a recorded outcome belongs to a text the IS received and answered with that code.
  long sent = 0, rejected = 0, changed = 0;
  for (const DBRow& row : sql("SELECT report_id, section_id, \"text\", state, sent_to_lis FROM section "
                              "WHERE report_id LIKE 'R%' ORDER BY report_id, section_id")) {
    const std::string controlId = row[0].value_or("") + " " + row[1].value_or("");
    const std::string text = row[2].value_or(""), state = row[3].value_or("");
    const auto& answers = shared.answered[controlId];
    if (state == "<Sent>") {
      ++sent;
      EXPECT_TRUE(answers.count("AA|" + text)) << controlId << " is <Sent> with \"" << text << "\", never accepted";
      EXPECT_EQ(row[4].value_or(""), "Y") << controlId;
    } else if (state == "<Rejected>") {
      ++rejected;
      EXPECT_TRUE(answers.count("AE|" + text)) << controlId << " is <Rejected> with \"" << text << "\", never rejected";
    } else {
      ++changed;
      EXPECT_EQ(state, "Changed") << controlId;
    }
  }
  if (!postgres) {
    const auto check = sql("PRAGMA integrity_check");
    ASSERT_FALSE(check.empty());
    EXPECT_EQ(check[0][0].value_or(""), "ok");
  }

  // Flat after the warm-up (the first third): descriptors exactly bounded, memory within 4 MB.
  const std::size_t warm = rss.size() / 3;
  ASSERT_GT(rss.size(), warm + 2);
  const long rssWarm = rss[warm], rssEnd = rss.back();
  long fdWarmMax = 0, fdLaterMax = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    long& top = i <= warm ? fdWarmMax : fdLaterMax;
    top = std::max(top, fds[i]);
  }
  std::cout << "soak: results " << shared.results << " (AA " << shared.acksAA << ", late AA " << shared.lateAA
            << ", AE " << shared.acksAE << ", drops " << shared.drops << "), edits " << shared.edits << " ("
            << shared.editBusy << " busy), orders AA " << shared.ordersAA << " other " << shared.ordersOther
            << ", app requests " << shared.appRequests << "; sections <Sent> " << sent << " <Rejected> " << rejected
            << " Changed " << changed << "; RSS kB after warm-up " << rssWarm << " at end " << rssEnd
            << "; descriptors max warm-up " << fdWarmMax << " later " << fdLaterMax << std::endl;
  EXPECT_GT(shared.results, 0);
  EXPECT_GT(shared.edits, 0);
  EXPECT_GT(shared.ordersAA, 0);
  EXPECT_EQ(changed, 0) << "sections still waiting after the drain";
  EXPECT_LE(fdLaterMax, fdWarmMax + 2) << "descriptors grow";
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_SOAK_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(ORVANE_SOAK_ASAN)
  EXPECT_LE(rssEnd - rssWarm, 4096) << "resident memory grows";
#endif
}

}  // namespace
