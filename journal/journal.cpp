/*
 * Writes the journal's SQLite file. Record and Outcome only append inserts and updates to an
 * in-memory queue, and call the wake hook when that queue turns non-empty. Flush later opens the
 * file if needed and writes the whole queue in one transaction. Ids are handed out from itsNextId,
 * which open() reseeds from the file's largest id. A failed open or write drops the batch into
 * itsLost, logs once per outage and closes the handle, so the next Flush reopens the file.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/logs.h"

// Creates the table and its indexes only when absent, so running it on an existing file changes
// nothing.
const char* const JournalSchema =
    "CREATE TABLE IF NOT EXISTS journal("
    " id INTEGER PRIMARY KEY, at INTEGER NOT NULL, direction TEXT NOT NULL, link TEXT NOT NULL,"
    " peer TEXT, control_id TEXT, report_id TEXT, section_id TEXT, message_type TEXT,"
    " ack_code TEXT, ack_text TEXT, outcome TEXT NOT NULL, reason TEXT, message BLOB, reply BLOB);"
    "CREATE INDEX IF NOT EXISTS journal_report ON journal(report_id);"
    "CREATE INDEX IF NOT EXISTS journal_at ON journal(at);";

namespace {

// A journal that cannot be written keeps no more than this in memory until it can.
constexpr std::size_t kMaxQueuedBytes = 32u << 20;

// Empty binds as NULL, which lets the update's coalesce keep a stored ack code, text or reply when
// an outcome brings none. SQLITE_STATIC borrows the bytes, so the string must outlive the step;
// Flush's local queue does.
void bindText(sqlite3_stmt* theStatement, int theIndex, const std::string& theText) {
  if (theText.empty()) {
    sqlite3_bind_null(theStatement, theIndex);
  } else {
    sqlite3_bind_text(theStatement, theIndex, theText.data(), int(theText.size()), SQLITE_STATIC);
  }
}

void bindBlob(sqlite3_stmt* theStatement, int theIndex, const std::string& theBytes) {
  if (theBytes.empty()) {
    sqlite3_bind_null(theStatement, theIndex);
  } else {
    sqlite3_bind_blob(theStatement, theIndex, theBytes.data(), int(theBytes.size()), SQLITE_STATIC);
  }
}

}  // namespace

Journal::Journal(std::string theFile, unsigned theDays) : itsFile(std::move(theFile)), itsDays(theDays) {}

Journal::~Journal() {
  if (On()) Flush();
  close();
}

int64_t Journal::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An id is taken even when the entry is then dropped for the byte cap, so a later Outcome for that
// id changes no row.
int64_t Journal::Record(JournalEntry theEntry) {
  if (!On()) return 0;
  if (itsNextId == 0) itsNextId = 1;  // the file could not be opened yet
  theEntry.id = itsNextId++;
  if (theEntry.at == 0) theEntry.at = NowMs();
  const int64_t id = theEntry.id;
  // The 256 stands for the other fields: a 4,000-byte message with a 1,000-byte reply counts 5,256
  // bytes against the 32 MiB cap.
  const std::size_t bytes = theEntry.message.size() + theEntry.reply.size() + 256;
  if (itsQueuedBytes + bytes > kMaxQueuedBytes) {
    ++itsLost;
    return id;
  }
  // Only the step from empty to non-empty wakes the owner, so a burst of records asks for one
  // flush.
  const bool wake = itsQueue.empty();
  itsQueuedBytes += bytes;
  itsQueue.push_back(Op{std::move(theEntry), false});
  if (wake && itsWake) itsWake();
  return id;
}

void Journal::Outcome(int64_t theId, const char* theOutcome, std::string theAckCode, std::string theAckText,
                      std::string theReply) {
  // Ids below itsFirstValid were numbered before open() learned the file's own ids; updating them
  // would touch other rows.
  if (!On() || theId == 0 || theId < itsFirstValid) return;
  Op op;
  op.update = true;
  op.entry.id = theId;
  op.entry.outcome = theOutcome;
  op.entry.ackCode = std::move(theAckCode);
  op.entry.ackText = std::move(theAckText);
  op.entry.reply = std::move(theReply);
  const std::size_t bytes = op.entry.reply.size() + 64;
  if (itsQueuedBytes + bytes > kMaxQueuedBytes) return;
  const bool wake = itsQueue.empty();
  itsQueuedBytes += bytes;
  itsQueue.push_back(std::move(op));
  if (wake && itsWake) itsWake();
}

bool Journal::exec(const char* theSql) { return sqlite3_exec(itsDb, theSql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Does nothing while a handle is open. Each failure is reported through failed() and undone by
// close(), so the next call starts afresh.
bool Journal::open() {
  if (itsDb) return true;
  // The journal holds what the orders hold (patients' names among them): readable by the agent's
  // user alone. SQLite gives its -wal and -shm files the mode of the database file.
  const int fd = ::open(itsFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  const int rc = sqlite3_open_v2(itsFile.c_str(), &itsDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that carries the message; without one, only the
    // result code can be described.
    failed(itsDb ? sqlite3_errmsg(itsDb) : sqlite3_errstr(rc));
    close();
    return false;
  }
  // A reader holds no lock a writer waits for in WAL mode; this only covers a checkpoint's moment.
  sqlite3_busy_timeout(itsDb, 200);
  if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || !exec(JournalSchema) ||
      sqlite3_prepare_v3(itsDb,
                         "INSERT INTO journal(id, at, direction, link, peer, control_id, report_id, section_id,"
                         " message_type, ack_code, ack_text, outcome, reason, message, reply)"
                         " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, SQLITE_PREPARE_PERSISTENT, &itsInsert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(itsDb,
                         "UPDATE journal SET outcome = ?, ack_code = coalesce(?, ack_code),"
                         " ack_text = coalesce(?, ack_text), reply = coalesce(?, reply) WHERE id = ?",
                         -1, SQLITE_PREPARE_PERSISTENT, &itsUpdate, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(itsDb,
                         "DELETE FROM journal WHERE id IN (SELECT id FROM journal WHERE at < ? ORDER BY at LIMIT ?)",
                         -1, SQLITE_PREPARE_PERSISTENT, &itsTrim, nullptr) != SQLITE_OK) {
    failed(sqlite3_errmsg(itsDb));
    close();
    return false;
  }
  // The next id is max(id) + 1: 42 for a file whose ids reach 41, and 1 for an empty table or a
  // failed query.
  sqlite3_stmt* last = nullptr;
  int64_t next = 1;
  if (sqlite3_prepare_v2(itsDb, "SELECT coalesce(max(id), 0) + 1 FROM journal", -1, &last, nullptr) == SQLITE_OK &&
      sqlite3_step(last) == SQLITE_ROW)
    next = sqlite3_column_int64(last, 0);
  sqlite3_finalize(last);
  // Ids only move forward, so a reopen never reuses one already handed out in this process.
  if (next > itsNextId) {
    // Numbers handed out while the file could not be opened would collide with its entries: those
    // entries are given up, and outcomes for them ignored.
    if (!itsQueue.empty() && itsQueue.front().entry.id < next) {
      itsLost += itsQueue.size();
      itsQueue.clear();
      itsQueuedBytes = 0;
    }
    // Nothing is stale if no id was handed out yet. Otherwise, say ids 1 to 3 were issued before a
    // file holding ids up to 41 opened: itsFirstValid becomes 42 and Outcome ignores 1 to 3.
    itsFirstValid = itsNextId == 0 ? 0 : next;
    itsNextId = next;
  }
  return true;
}

void Journal::close() {
  sqlite3_finalize(itsInsert);
  sqlite3_finalize(itsUpdate);
  sqlite3_finalize(itsTrim);
  itsInsert = itsUpdate = itsTrim = nullptr;
  sqlite3_close(itsDb);
  itsDb = nullptr;
}

void Journal::failed(const std::string& theWhat) {
  if (!itsFailing)
    osError << ts() << "journal: cannot write " << itsFile << ": " << theWhat
            << "; messages are not journaled until it can be written again." << std::endl;
  itsFailing = true;
}

// The queue is taken before opening, so a batch is never retried: a failed open or write counts
// all of it in itsLost.
bool Journal::Flush() {
  if (!On() || itsQueue.empty()) return true;
  std::vector<Op> queue;
  queue.swap(itsQueue);
  itsQueuedBytes = 0;
  if (!open()) {
    itsLost += queue.size();
    return false;
  }
  // The loop stops at the first failed step, and the rollback then discards the batch as a whole.
  bool ok = exec("BEGIN");
  for (const Op& op : queue) {
    if (!ok) break;
    const JournalEntry& e = op.entry;
    sqlite3_stmt* s = op.update ? itsUpdate : itsInsert;
    if (op.update) {
      bindText(s, 1, e.outcome);
      bindText(s, 2, e.ackCode);
      bindText(s, 3, e.ackText);
      bindBlob(s, 4, e.reply);
      sqlite3_bind_int64(s, 5, e.id);
    } else {
      sqlite3_bind_int64(s, 1, e.id);
      sqlite3_bind_int64(s, 2, e.at);
      bindText(s, 3, e.direction);
      bindText(s, 4, e.link);
      bindText(s, 5, e.peer);
      bindText(s, 6, e.controlId);
      bindText(s, 7, e.reportId);
      bindText(s, 8, e.sectionId);
      bindText(s, 9, e.messageType);
      bindText(s, 10, e.ackCode);
      bindText(s, 11, e.ackText);
      bindText(s, 12, e.outcome);
      bindText(s, 13, e.reason);
      bindBlob(s, 14, e.message);
      bindBlob(s, 15, e.reply);
    }
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  if (ok) ok = exec("COMMIT");
  if (!ok) {
    failed(sqlite3_errmsg(itsDb));
    exec("ROLLBACK");
    itsLost += queue.size();
    // Opened afresh next time: the file may have been moved or its disk filled.
    close();
    return false;
  }
  // The first commit after a failure reports the loss and rearms the one-time message in failed().
  if (itsFailing) {
    osLog << ts() << "journal: writing " << itsFile << " again; " << itsLost << " entries were lost meanwhile."
          << std::endl;
    itsFailing = false;
    itsLost = 0;
  }
  return true;
}

// Runs only on a handle Flush already opened. The cutoff is theNowMs minus itsDays days: 30 days
// is 2,592,000,000 ms. Deleting exactly theStep rows means the batch was full and more may remain,
// hence true.
bool Journal::Trim(int64_t theNowMs, int theStep) {
  if (!On() || itsDays == 0 || !itsDb) return false;
  sqlite3_bind_int64(itsTrim, 1, theNowMs - int64_t(itsDays) * 86400000);
  sqlite3_bind_int(itsTrim, 2, theStep);
  const bool ok = sqlite3_step(itsTrim) == SQLITE_DONE;
  sqlite3_reset(itsTrim);
  return ok && sqlite3_changes(itsDb) == theStep;
}
