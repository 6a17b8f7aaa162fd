// Results out, whole program: the built agent sends 10,000 waiting 'Changed' sections to an IS on
// loopback that acknowledges each one at once ("AA"). items/s is sections sent and recorded
// "<Sent>" per second, from the agent's connection to the last section recorded. Each run also
// checks that every section went out exactly once and all are recorded; a run that does not
// holds is reported as an error instead of a figure.
//
// PostgreSQL needs ORVANE_TEST_PG: run as `tools/with-postgres <build>/bench/results_out_bench`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "bench/benchdb.h"
#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/testdb.h"
#include "support/testresults.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr long kSections = 10000;

void seed(TqDBReportDatastore& theDatastore) {
  DBEngine& db = theDatastore.dbEngine();
  TqDBTransaction transaction(theDatastore);
  db.run("INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2')", {});
  for (long i = 0; i < kSections; ++i) {
    const std::string id = "OUT-" + std::to_string(i);
    db.run("INSERT INTO report (report_id, report_type, status, state, lastchange, attending_id, owner_id, "
           "patient_last, onhis) VALUES (?, 'SURG', '<Changed>', '<Sent>', '2024-05-02 10:00:00', 'ua', 'ub', "
           "'DOE', 1)",
           {id});
    db.run("INSERT INTO section (report_id, section_id, \"text\", state, contributors, sent_to_lis) "
           "VALUES (?, 'DX', ?, 'Changed', 'ua', 'N')",
           {id, std::string("Benign compound nevus.\r\nMargins free.")});
  }
  transaction.commit();
}

long countSent(TestDb& theDb) {
  std::vector<DBRow> rows;
  theDb.datastore().dbEngine().run("SELECT count(*) FROM section WHERE state = '<Sent>' AND sent_to_lis = 'Y'", {},
                                   &rows);
  return rows.empty() ? -1 : std::stol(rows[0][0].value_or("-1"));
}

void ResultsOut(benchmark::State& state, TestDb::Engine theEngine) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TestDb> db = openBenchDb(state, theEngine, false);
    if (!db) return;
    seed(db->datastore());
    AgentProcess agent;
    agent.lisHostPort = freePort();
    LoopbackListener listener(agent.lisHostPort);
    agent.writeDefaultIni("database = " + db->setting() + "\n");
    agent.start();
    LoopbackClient is = listener.accept(20s);
    if (is.fd() < 0) {
      state.SkipWithError("the agent did not connect");
      return;
    }
    state.ResumeTiming();

    std::set<std::string> seen;
    long duplicates = 0;
    for (long k = 0; k < kSections; ++k) {
      const std::string result = is.readFramed(10s);
      if (result.size() < 3) break;
      const std::string id = testresults::controlIdOf(result);
      if (!seen.insert(id).second) ++duplicates;
      is.sendFramed("MSH|^~\\&|LAB||||||ACK|1|P|2.1\rMSA|AA|" + id + "\r");
    }
    long sent = countSent(*db);
    for (int wait = 0; sent < kSections && wait < 500; ++wait) {
      std::this_thread::sleep_for(10ms);
      sent = countSent(*db);
    }

    state.PauseTiming();
    const bool extra = !is.readFramed(300ms).empty();
    agent.stop();
    if (long(seen.size()) != kSections || duplicates != 0 || sent != kSections || extra) {
      state.SkipWithError(("sent " + std::to_string(seen.size()) + " distinct, " + std::to_string(duplicates) +
                           " twice, recorded " + std::to_string(sent) + (extra ? ", more than asked" : ""))
                              .c_str());
      return;
    }
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSections);
}

BENCHMARK_CAPTURE(ResultsOut, SQLite, TestDb::Engine::sqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ResultsOut, PostgreSQL, TestDb::Engine::postgresql)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
