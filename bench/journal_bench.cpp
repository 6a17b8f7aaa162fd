// The message journal at size: a journal of 1,000,000 typical order entries (the order, its "AA"
// acknowledgement and the entry's fields), queried by report id as `agent journal --report` does,
// and what one entry costs on disk. ORVANE_JOURNAL_ENTRIES sets another size.
//   build/bench/journal_bench
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "journal/journal.h"
#include "journal/journalreader.h"
#include "support/agentprocess.h"
#include "support/testorders.h"

namespace {

struct Built {
  testsupport::TempDir dir;
  std::string file;
  long entries = 0;
  double bytesPerEntry = 0;
};

long wanted() {
  const char* text = std::getenv("ORVANE_JOURNAL_ENTRIES");
  return text && std::atol(text) > 0 ? std::atol(text) : 1000000;
}

// Built once for every benchmark of the run; written the way the agent writes, in batches.
Built& journal() {
  static std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    b->file = (b->dir.path() / "journal.db").string();
    b->entries = wanted();
    Journal writer(b->file, 0);
    for (long i = 0; i < b->entries; ++i) {
      const std::string id = "S24-" + std::to_string(100000 + i);
      const std::string control = "C" + std::to_string(i);
      JournalEntry e;
      e.direction = "in";
      e.link = "orders";
      e.peer = "10.1.1.20";
      e.controlId = control;
      e.reportId = id;
      e.messageType = "ORM^O01";
      e.ackCode = "AA";
      e.outcome = JournalOutcome::stored;
      e.message = "\x0b" + testorders::typical(control, id) + "\x1c\x0d";
      e.reply = "\x0bMSH|^~\\&|||||||ACK|" + control + "|P|2.1|\rMSA|AA|" + control + "|\r\x1c\x0d";
      writer.Record(std::move(e));
      if (i % 2000 == 1999) writer.Flush();
    }
    writer.Flush();
    struct stat st {};
    ::stat(b->file.c_str(), &st);
    b->bytesPerEntry = double(st.st_size) / double(b->entries);
    return b;
  }();
  return *built;
}

// A report id anywhere in the journal: the newest, the oldest and between.
void FindByReport(benchmark::State& state) {
  Built& built = journal();
  JournalReader reader(built.file);
  long i = 0;
  for (auto _ : state) {
    JournalQuery query;
    query.reportId = "S24-" + std::to_string(100000 + (i * 7919) % built.entries);
    const auto found = reader.Find(query);
    if (found.size() != 1) state.SkipWithError("report not found once");
    ++i;
  }
  state.counters["entries"] = double(built.entries);
  state.counters["bytes/entry"] = built.bytesPerEntry;
}
BENCHMARK(FindByReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The newest 50 entries, the table `agent journal` prints without options.
void NewestTable(benchmark::State& state) {
  Built& built = journal();
  JournalReader reader(built.file);
  for (auto _ : state) benchmark::DoNotOptimize(reader.Find(JournalQuery()));
}
BENCHMARK(NewestTable)->Unit(benchmark::kMillisecond)->UseRealTime();

// One entry shown with its bytes (`agent journal --show N`).
void ShowOne(benchmark::State& state) {
  Built& built = journal();
  JournalReader reader(built.file);
  long i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(reader.Get(1 + (i++ * 7919) % built.entries));
}
BENCHMARK(ShowOne)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
