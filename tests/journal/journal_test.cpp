// The journal on its own: what it keeps and for how long, how it is read back, and a journal that
// cannot be written.
#include <gtest/gtest.h>

#include <filesystem>

#include <sstream>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "base/logs.h"
#include "journal/journalreader.h"
#include "support/agentprocess.h"
#include "support/logcapture.h"

using testsupport::TempDir;
namespace fs = std::filesystem;

// Queries are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Timestamps are in milliseconds, as Journal::NowMs returns them, so one day is 24 × 60 × 60 ×
// 1000 = 86400000.
constexpr int64_t kDay = 86400000;

// Builds a test entry in which direction picks the link and message type: "in" gives "orders" and
// "ORM^O01", and anything else gives "results" and "ORU". The control id is "C-" plus the report
// id. The message bytes always say ORM^O01 whatever the direction, which is why the check on the
// stored out entry can rebuild the expected message with entry("out", "A", "").
JournalEntry entry(const std::string& theDirection, const std::string& theReport, const char* theOutcome,
                   int64_t theAt = 0) {
  JournalEntry e;
  e.at = theAt;
  e.direction = theDirection;
  e.link = theDirection == "in" ? "orders" : "results";
  e.peer = "127.0.0.1";
  e.controlId = "C-" + theReport;
  e.reportId = theReport;
  e.messageType = theDirection == "in" ? "ORM^O01" : "ORU";
  e.outcome = theOutcome;
  e.message = "\x0bMSH|^~\\&|||||||ORM^O01|C-" + theReport + "|P|2.1\rPID|1\r\x1c\x0d";
  return e;
}

// Reduces a result to its report ids in the order they came back, so one vector comparison checks
// both the filter and the newest-first order.
std::vector<std::string> reportsOf(const std::vector<JournalEntry>& theEntries) {
  std::vector<std::string> ids;
  for (const auto& e : theEntries) ids.push_back(e.reportId);
  return ids;
}

// Four entries are recorded at three days, two days and one day ago and now. Queued turns false
// only after Flush, so the test expects Record to hold entries until Flush writes them.
TEST(Journal, QueriesAnswerNewestFirstWithTheirFilters) {
  TempDir dir;
  const std::string file = (dir.path() / "journal.db").string();
  {
    Journal journal(file, 30);
    ASSERT_TRUE(journal.Open());
    const int64_t now = Journal::NowMs();
    journal.Record(entry("in", "A", JournalOutcome::stored, now - 3 * kDay));
    journal.Record(entry("in", "B", JournalOutcome::refused, now - 2 * kDay));
    // The id that Record returns is kept so that Outcome can later amend this row after it has
    // been written.
    const int64_t result = journal.Record(entry("out", "A", JournalOutcome::sent, now - kDay));
    journal.Record(entry("in", "A", JournalOutcome::deleted, now));
    EXPECT_TRUE(journal.Queued());
    ASSERT_TRUE(journal.Flush());
    EXPECT_FALSE(journal.Queued());
    // Outcome changes a row that was already flushed, so it needs a Flush of its own before the
    // reader opens the file.
    journal.Outcome(result, JournalOutcome::rejected, "AE", "no such order", "\x0bMSH|ack\r\x1c\x0d");
    ASSERT_TRUE(journal.Flush());
  }
  // Only the agent's user may read what the orders said.
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  // The reader opens the file after the writing journal went out of scope at the closing brace.
  JournalReader reader(file);
  // This now is a few milliseconds later than the one used for recording, so the bounds below keep
  // a 1000 ms margin. Since now−2d−1000 keeps B, the out A and the newest A, giving A, A, B. Until
  // now−2d+1000 keeps only the entries from three and two days ago, giving B, A.
  const int64_t now = Journal::NowMs();
  struct Case {
    const char* name;
    JournalQuery query;
    std::vector<std::string> reports;
  } cases[] = {
      {"all", {}, {"A", "A", "B", "A"}},
      {"report", {.reportId = "A"}, {"A", "A", "A"}},
      {"out", {.direction = "out"}, {"A"}},
      {"outcome", {.outcome = "refused"}, {"B"}},
      {"since", {.since = now - 2 * kDay - 1000}, {"A", "A", "B"}},
      {"until", {.until = now - 2 * kDay + 1000}, {"B", "A"}},
      {"limit", {.limit = 2}, {"A", "A"}},
      {"none", {.reportId = "Z"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(reportsOf(reader.Find(c.query)), c.reports) << c.name;

  // Only the sent entry goes out. Outcome replaced its outcome with "rejected" and added the ack
  // code and text.
  const auto outcome = reader.Find({.direction = "out"});
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].outcome, "rejected");
  EXPECT_EQ(outcome[0].ackCode, "AE");
  EXPECT_EQ(outcome[0].ackText, "no such order");
  // The reply and the message are checked through Get by id. Get of an id that was never recorded
  // yields an empty result.
  const auto full = reader.Get(outcome[0].id);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reply, "\x0bMSH|ack\r\x1c\x0d");
  EXPECT_EQ(full->message, entry("out", "A", "").message);
  EXPECT_FALSE(reader.Get(999));
}

// The test expects JournalCommand to return 0 when it prints, 1 when there is no matching entry or
// the file cannot be read, and 2 for arguments it refuses (a bad date, a zero limit, or --raw
// without --show).
TEST(Journal, CommandPrintsTheTableOneEntryAndItsRawBytes) {
  TempDir dir;
  const std::string file = (dir.path() / "journal.db").string();
  {
    // The journal is neither opened nor flushed here. The entry is still read back as id 1, so
    // destroying the journal writes what it queued.
    Journal journal(file, 30);
    JournalEntry e = entry("in", "S97-104", JournalOutcome::refused);
    e.reason = "Missing patient name: PID[5]";
    e.ackCode = "AR";
    e.ackText = e.reason;
    e.reply = "\x0bMSH|^~\\&|||||||ACK|C-S97-104|P|2.1\rMSA|AR|C-S97-104|Missing patient name: PID[5]\r\x1c\x0d";
    journal.Record(e);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a piece of what is printed
  } cases[] = {
      {{}, 0, "refused: Missing patient name: PID[5]"},
      {{"--report", "S97-104", "--in", "--outcome", "refused", "--limit", "1"}, 0, "S97-104"},
      {{"--out"}, 1, "entry"},
      {{"--show", "1"}, 0, "message (48 bytes):\n    MSH|^~\\&|||||||ORM^O01|C-S97-104|P|2.1\n    PID|1\n"},
      {{"--show", "1"}, 0, "answer ("},
      {{"--show", "1", "--raw"}, 0, entry("in", "S97-104", "").message},
      {{"--show", "2"}, 1, ""},
      {{"--since", "yesterday"}, 2, ""},
      {{"--limit", "0"}, 2, ""},
      {{"--raw"}, 2, ""},
  };
  // Cases that expect an empty piece always pass the find check, because find("") returns 0; for
  // them only the status is tested.
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(JournalCommand(c.args, file, out, err), c.status) << testing::PrintToString(c.args) << err.str();
    EXPECT_NE(out.str().find(c.out), std::string::npos) << testing::PrintToString(c.args) << out.str();
  }
  // Fresh streams let the --raw output be compared whole: it is exactly the message bytes, with
  // nothing added.
  std::ostringstream out, err;
  EXPECT_EQ(JournalCommand({"--show", "1", "--raw"}, file, out, err), 0);
  EXPECT_EQ(out.str(), entry("in", "S97-104", "").message);
  // A file that does not exist yields status 1 and a "cannot read" text on the error stream.
  EXPECT_EQ(JournalCommand({}, (dir.path() / "none.db").string(), out, err), 1);
  EXPECT_NE(err.str().find("cannot read"), std::string::npos) << err.str();
}

// 450 entries lie just past the 30-day retention, and "edge", at 29 days, stays inside it.
// Trim(now, 200) removes at most 200 at a time and returns true when it removed a full 200: 450 →
// 250 (true), 250 → 50 (true), then the last 50 go and it returns false.
TEST(Journal, RetentionRemovesExpiredEntriesInSmallSteps) {
  TempDir dir;
  const std::string file = (dir.path() / "journal.db").string();
  Journal journal(file, 30);
  const int64_t now = Journal::NowMs();
  for (int i = 0; i < 450; ++i) journal.Record(entry("in", "old", JournalOutcome::stored, now - 31 * kDay + i));
  journal.Record(entry("in", "edge", JournalOutcome::stored, now - 29 * kDay));
  journal.Record(entry("in", "new", JournalOutcome::stored, now));
  ASSERT_TRUE(journal.Flush());

  JournalReader reader(file);
  EXPECT_TRUE(journal.Trim(now, 200));
  // An explicit limit of 1000 keeps a query limit from cutting the count of 250.
  EXPECT_EQ(reader.Find({.reportId = "old", .limit = 1000}).size(), 250u);
  EXPECT_TRUE(journal.Trim(now, 200));
  EXPECT_FALSE(journal.Trim(now, 200));
  EXPECT_EQ(reportsOf(reader.Find({.limit = 1000})), (std::vector<std::string>{"new", "edge"}));

  // A retention of 0 keeps entries forever, so even an entry 400 days old survives Trim. This
  // second Journal writes into the same file while the first is still open.
  Journal forever(file, 0);
  forever.Record(entry("in", "old", JournalOutcome::stored, now - 400 * kDay));
  ASSERT_TRUE(forever.Flush());
  EXPECT_FALSE(forever.Trim(now));
  // Only the entry written by the forever journal is left under "old"; all 450 expired ones are
  // gone.
  EXPECT_EQ(reader.Find({.reportId = "old"}).size(), 1u);
}

// Open fails because the path goes through a regular file. Each Flush then fails and drops what
// was queued, so nothing stays queued. find equal to rfind means the "cannot write" line was
// logged exactly once, even across three failed flushes.
TEST(Journal, OneThatCannotBeWrittenIsToldOnceAndDropsItsEntries) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  LogCapture err(osError);
  LogCapture log(osLog);
  {
    // A folder that is a file: no one, root included, can create the journal there.
    Journal journal((dir.path() / "plain-file" / "journal.db").string(), 30);
    EXPECT_FALSE(journal.Open());
    for (int i = 0; i < 3; ++i) {
      journal.Record(entry("in", "A", JournalOutcome::stored));
      EXPECT_FALSE(journal.Flush());
    }
    EXPECT_FALSE(journal.Queued());
  }
  const std::string text = err.text();
  EXPECT_EQ(text.find("journal: cannot write "), text.rfind("journal: cannot write ")) << text;
  EXPECT_NE(text.find("messages are not journaled until it can be written again."), std::string::npos) << text;

  // Off: nothing is recorded, nothing is told.
  Journal off("", 30);
  EXPECT_FALSE(off.On());
  EXPECT_EQ(off.Record(entry("in", "A", JournalOutcome::stored)), 0);
  EXPECT_TRUE(off.Flush());
  EXPECT_FALSE(off.Queued());
}

// The folder is missing at first, so Open and the first Flush fail. Once the folder exists, the
// next Flush succeeds and logs on osLog that writing has resumed and that 1 entry was lost.
TEST(Journal, WritingAgainAfterAnOutageIsToldAndNumbersGoOn) {
  TempDir dir;
  const auto folder = dir.path() / "later";
  const std::string file = (folder / "journal.db").string();
  LogCapture err(osError);
  LogCapture log(osLog);
  Journal journal(file, 30);
  EXPECT_FALSE(journal.Open());
  journal.Record(entry("in", "lost", JournalOutcome::stored));
  EXPECT_FALSE(journal.Flush());
  fs::create_directory(folder);
  const int64_t id = journal.Record(entry("in", "kept", JournalOutcome::stored));
  EXPECT_TRUE(journal.Flush());
  EXPECT_NE(log.text().find("journal: writing " + file + " again; 1 entries were lost meanwhile."), std::string::npos)
      << log.text();
  // The lost entry was never written: the file holds only "kept", under the id that Record
  // returned for it.
  JournalReader reader(file);
  const auto entries = reader.Find({});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_EQ(entries[0].reportId, "kept");
}

}  // namespace
