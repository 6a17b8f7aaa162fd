#pragma once
// Journal: every message exchanged with the IS and the applications, with what became of it, in a
// SQLite file of its own (journal.db). It is a diagnostic record, not the record of care: it is
// written in WAL mode with synchronous=NORMAL, and never on the path of an order. Record and
// Outcome only queue; Flush writes the queue in one transaction when the owner's event loop has a
// moment (its timer), and Trim removes expired entries a few at a time.
//
// A journal that cannot be written costs its entries, never an answer: the failure is logged once
// per outage (agent.err), the queue is dropped, and writing is tried again at the next flush.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One entry: one exchange, the message that opened it and the answer to it.
struct JournalEntry {
  int64_t id = 0;
  int64_t at = 0;              // milliseconds since 1970 (UTC); 0 when queued: now
  std::string direction;       // "in" or "out"
  std::string link;            // "orders", "results" or "requests"
  std::string peer;            // the other end's address
  std::string controlId;       // MSH-10
  std::string reportId;
  std::string sectionId;
  std::string messageType;     // MSH-9, "request" for an application request
  std::string ackCode;         // MSA-1 sent or received; the reply code of a request
  std::string ackText;         // MSA-3
  std::string outcome;         // stored, deleted, refused, failed, not HL7, sent, acknowledged, rejected, ...
  std::string reason;          // why refused or failed
  std::string message;         // the bytes of the message as they were on the wire
  std::string reply;           // the bytes of its answer
};

// The outcomes, one spelling each.
namespace JournalOutcome {
inline constexpr const char* stored = "stored";
inline constexpr const char* deleted = "deleted";
inline constexpr const char* refused = "refused";
inline constexpr const char* failed = "failed";
inline constexpr const char* notHL7 = "not HL7";
inline constexpr const char* sent = "sent";
inline constexpr const char* acknowledged = "acknowledged";
inline constexpr const char* rejected = "rejected";
inline constexpr const char* timedOut = "timed out";
inline constexpr const char* dropped = "dropped";
inline constexpr const char* unexpected = "unexpected";
inline constexpr const char* accepted = "accepted";
}  // namespace JournalOutcome

class Journal {
 public:
  // theFile empty: the journal is off and every call does nothing. theDays: how long entries are
  // kept (0: for ever). Nothing is opened before the first Flush.
  Journal(std::string theFile, unsigned theDays);
  ~Journal();  // writes what is still queued
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool On() const noexcept { return !itsFile.empty(); }
  // Opens (or creates) the file now, so that a journal that cannot be written is reported at start.
  bool Open() { return !On() || open(); }
  const std::string& File() const noexcept { return itsFile; }

  // Called when the queue turns non-empty, so the owner can arrange a Flush soon.
  void SetWake(std::function<void()> theWake) { itsWake = std::move(theWake); }

  // Queues theEntry; returns its id (0 when off).
  int64_t Record(JournalEntry theEntry);
  // Queues the outcome of an earlier entry (a result's acknowledgement, time-out or drop).
  void Outcome(int64_t theId, const char* theOutcome, std::string theAckCode = {}, std::string theAckText = {},
               std::string theReply = {});

  bool Queued() const noexcept { return !itsQueue.empty(); }
  // Writes the queue in one transaction. false when it could not be written (the queue is dropped).
  bool Flush();
  // Removes up to theStep expired entries (older than theNowMs minus the days kept). true while
  // more remain to be removed.
  bool Trim(int64_t theNowMs, int theStep = 200);

  static int64_t NowMs();

 private:
  struct Op {
    JournalEntry entry;  // an insert, or (update) only id, outcome, ackCode, ackText, reply
    bool update = false;
  };
  bool open();
  void close();
  bool exec(const char* theSql);
  void failed(const std::string& theWhat);

  std::string itsFile;
  unsigned itsDays;
  sqlite3* itsDb = nullptr;
  sqlite3_stmt* itsInsert = nullptr;
  sqlite3_stmt* itsUpdate = nullptr;
  sqlite3_stmt* itsTrim = nullptr;
  std::vector<Op> itsQueue;
  std::size_t itsQueuedBytes = 0;
  std::size_t itsLost = 0;  // entries dropped during the present outage
  bool itsFailing = false;
  int64_t itsNextId = 0;    // 0: not known before the file is open
  int64_t itsFirstValid = 0;  // ids below were given up after an outage
  std::function<void()> itsWake;
};

// The SQL text of the journal's table, shared by the writer and the reader.
extern const char* const JournalSchema;
