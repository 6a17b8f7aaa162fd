// The limit of results out: the database work of one section's send and its record, through the
// report model directly (no network, no HL7), as the outbound link does it: the pending search,
// the physician look-ups and the section text for the message, then on the acknowledgement the
// header and section read back and the section recorded "<Sent>" (one autocommitted update).
// bench/results-out.sh sets the agent's figure beside it. items/s is sections per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "report/report.h"
#include "report/zedu1report.h"
#include "bench/ratioreporter.h"
#include "reportdb/tqdbreport.h"
#include "reportdb/tqdbsection.h"
#include "reportdb/tqdbuser.h"
#include "bench/benchdb.h"
#include "support/testdb.h"

namespace {

// theCount 'Changed' sections, one per case, as bench/results-out.sh seeds them.
void seed(TqDBReportDatastore& theDatastore, long theCount) {
  TqDBTransaction transaction(theDatastore);
  for (auto [id, physician] : {std::pair{"ua", "U1"}, {"ub", "U2"}}) {
    TqDBUser user;
    user.setId(id).setPhysician_id(physician);
    user.add();
  }
  for (long i = 0; i < theCount; ++i) {
    const std::string id = "OUT-" + std::to_string(i);
    TqDBReport report;
    report.setReport_id(id).setReport_type("SURG").setStatus("<Changed>").setState("<Sent>").setOnhis(1);
    report.setAttending_id("ua").setOwner_id("ub").setPatient_last("DOE");
    report.add();
    TqDBSection section;
    section.setReport_id(id).setSection_id("DX").setState("Changed").setSent_to_lis("N");
    section.setText("Benign compound nevus.\r\nMargins free.").setContributors("ua");
    section.add();
  }
  transaction.commit();
}

void SectionStatements(benchmark::State& state, TestDb::Engine theEngine) {
  const std::unique_ptr<TestDb> db = openBenchDb(state, theEngine);
  if (!db) return;
  // Enough pending sections for every iteration, so that each one finds a section to send.
  constexpr long kSections = 20000;
  seed(db->datastore(), kSections);
  Report sender, recorder;  // the link's report, and the one its acknowledgement handler fills
  long sent = 0;
  for (auto _ : state) {
    if (sent == kSections) {
      state.SkipWithError("more iterations than seeded sections");
      break;
    }
    if (!sender.retrieveNextPending()) {
      state.SkipWithError("nothing pending");
      break;
    }
    const std::string section = sender.getSectionNames();
    const std::string reportId = sender.iD();
    benchmark::DoNotOptimize(Zedu1Report::getHISID(sender.attendingID()));
    benchmark::DoNotOptimize(Zedu1Report::getHISID(sender.ownerID()));
    benchmark::DoNotOptimize(Zedu1Report::getHISID(sender.contributorID()));
    benchmark::DoNotOptimize(sender.getSectionText(section));
    recorder.setID(reportId);
    recorder.retrieve();
    recorder.setCurrentSection(section);
    recorder.setSectionState(section, "<Sent>");
    recorder.enableSentToHIS(1);
    recorder.setState("<Sent>");
    if (recorder.updateState() != 1) state.SkipWithError("update failed");
    ++sent;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(SectionStatements, SQLite, TestDb::Engine::sqlite)
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK_CAPTURE(SectionStatements, PostgreSQL, TestDb::Engine::postgresql)
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The status line's count of results waiting: one counted query over the state indexes, made on
// connect and at most once a second while results go out.
void CountPending(benchmark::State& state, TestDb::Engine theEngine) {
  const std::unique_ptr<TestDb> db = openBenchDb(state, theEngine);
  if (!db) return;
  seed(db->datastore(), state.range(0));
  Report report;
  for (auto _ : state) {
    if (report.countPending() != state.range(0)) state.SkipWithError("wrong count");
  }
}
BENCHMARK_CAPTURE(CountPending, SQLite, TestDb::Engine::sqlite)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CountPending, PostgreSQL, TestDb::Engine::postgresql)
    ->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
