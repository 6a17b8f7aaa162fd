#pragma once
// Reading the journal while the agent writes it: WAL lets a reader see the last committed entries
// without holding up the writer. Queries and the text forms `agent journal` prints.

#include <sqlite3.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

struct JournalQuery {
  std::string reportId;   // empty: any
  int64_t since = 0;      // ms; 0: from the first
  int64_t until = 0;      // ms; 0: to the last
  std::string direction;  // "in", "out" or empty
  std::string outcome;    // empty: any
  long limit = 50;
};

class JournalReader {
 public:
  // Throws std::runtime_error when theFile is not a journal that can be read.
  explicit JournalReader(const std::string& theFile);
  ~JournalReader();
  JournalReader(const JournalReader&) = delete;
  JournalReader& operator=(const JournalReader&) = delete;

  // Newest first; the entries' message and reply bytes are left out.
  std::vector<JournalEntry> Find(const JournalQuery& theQuery);
  // One entry with its bytes.
  std::optional<JournalEntry> Get(int64_t theId);

 private:
  sqlite3* itsDb = nullptr;
};

// "2026-12-13 09:15:02" in local time; parses the same form, a date alone, or "T" for the blank.
std::string JournalTime(int64_t theMs);
std::optional<int64_t> ParseJournalTime(const std::string& theText);

// The table: one line per entry, newest first.
void PrintJournalTable(std::ostream& theOut, const std::vector<JournalEntry>& theEntries);
// One entry: its fields, then the message one segment a line, then the reply the same way.
void PrintJournalEntry(std::ostream& theOut, const JournalEntry& theEntry);

// `agent journal [options]` on theFile: 0 done, 1 nothing found or a read failure, 2 bad usage.
int JournalCommand(const std::vector<std::string>& theArgs, const std::string& theFile, std::ostream& theOut,
                   std::ostream& theErr);
