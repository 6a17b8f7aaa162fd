// Report database benchmarks.
//   PendingSearch/N:  retrieveNextPending with N section rows of which one is 'Changed' (SQLite);
//                     the cost must stay flat as N grows (an index lookup, not a scan).
//   Order/<engine>:   the database work of one typical order (about 16 statements: status set-up,
//                     two parts, header replacement, two user look-ups, three sections, the header)
//                     in one transaction; items/s is orders per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "report/report.h"
#include "report/zedu1report.h"
#include "reportdb/tqdbsection.h"
#include "reportdb/tqdbuser.h"
#include "bench/ratioreporter.h"
#include "bench/benchdb.h"
#include "support/testdb.h"

namespace {

// One database per table size, built once: N sections in one transaction with one prepared insert.
TestDb& pendingDatabase(long theSections) {
  static std::map<long, std::unique_ptr<TestDb>> databases;
  std::unique_ptr<TestDb>& db = databases[theSections];
  if (!db) {
    db = std::make_unique<TestDb>(TestDb::Engine::sqlite, false);
    TqDBReportDatastore& ds = db->datastore();
    DBEngine& engine = ds.dbEngine();
    const TqDBTable& table = TqDBSection::tableInfo();
    DBRow values = TqDBSection().values();
    ds.begin();
    for (long i = 0; i < theSections; ++i) {
      values[0] = "R" + std::to_string(i / 10);
      values[1] = "S" + std::to_string(i % 10);
      values[7] = (i == theSections / 2) ? "Changed" : "<Sent>";  // state
      engine.run(table.insertSql, values);
    }
    TqDBReport report;
    report.setReport_id("R" + std::to_string(theSections / 2 / 10)).setOnhis(1).setState("<Sent>");
    TqDBReportDatastore::setDefaultDatastore(&ds);
    report.add();
    ds.commit();
    engine.execScript("ANALYZE");
  }
  TqDBReportDatastore::setDefaultDatastore(&db->datastore());
  return *db;
}

void PendingSearch(benchmark::State& state) {
  pendingDatabase(state.range(0));
  Report report;
  for (auto _ : state) {
    if (report.retrieveNextPending() != 1) state.SkipWithError("nothing pending");
    benchmark::DoNotOptimize(report.getSectionNames());
  }
}
BENCHMARK(PendingSearch)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void seedOrderDatabase() {
  for (auto [section, status, priority] : {std::tuple{"HIST", "S1", 3}, {"GROSS", "S2", 2}, {"DX", "S3", 1}}) {
    TqDBReportDef def;
    def.setReport_type("SURG").setSection_id(section).setStatus(status).setStatus_priority(priority);
    def.add();
  }
  for (auto [id, physician] : {std::pair{"U1", "P1"}, {"U2", "P2"}}) {
    TqDBUser user;
    user.setId(id).setPhysician_id(physician);
    user.add();
  }
}

void Order(benchmark::State& state, TestDb::Engine theEngine) {
  const std::unique_ptr<TestDb> db = openBenchDb(state, theEngine);
  if (!db) return;
  seedOrderDatabase();
  Report report;
  long n = 0;
  for (auto _ : state) {
    TqDBTransaction transaction(db->datastore());
    report.setID("S97-" + std::to_string(++n)).setType("SURG").setStatus("<Accessioned>");
    report.setPatientLast("DOE").setPatientFirst("JANE").setPatientDOB(IDate(1, 1, 1950));
    report.updatePart("P1", "SKIN", "Skin, left arm", TqTimeDate(), TqTimeDate());
    report.updatePart("P2", "NODE", "Lymph node", TqTimeDate(), TqTimeDate());
    report.setupStatus();
    report.delHeader();
    report.setAttendingID(Zedu1Report::getOrvaneID("P1")).setOwnerID(Zedu1Report::getOrvaneID("P2"));
    for (const char* section : {"HIST", "GROSS", "DX"}) {
      report.setSectionText("Patient with lesion\r\non left arm.").setSectionShortTitle(section);
      report.enableSentToHIS(1).delSection(section).addSection(section);
    }
    if (report.add() != 1) state.SkipWithError("add failed");
    transaction.commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(Order, SQLite, TestDb::Engine::sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Order, PostgreSQL, TestDb::Engine::postgresql)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Flat means the search at a million sections costs at most twice what it costs at a thousand.
  reporter.Compare({"pending search, 100,000 vs 1,000 sections", "PendingSearch/100000", "PendingSearch/1000",
                    RatioReporter::time, 2.0});
  reporter.Compare({"pending search, 1,000,000 vs 1,000 sections", "PendingSearch/1000000", "PendingSearch/1000",
                    RatioReporter::time, 2.0});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
