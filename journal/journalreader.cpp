/*
 * Serves `agent journal`. JournalCommand parses the options into a JournalQuery or an entry
 * number, then opens a JournalReader on the file. It either runs Find and prints the table, or
 * runs Get and prints one entry, raw or formatted. Both queries select the leading columns in
 * kFields and decode them through readEntry; Get adds the two byte columns after them. Fields a
 * peer could have sent go through escapeControls before reaching the terminal.
 */
#include "journal/journalreader.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "base/utils.h"

namespace {

const char kUsage[] =
    "usage: agent journal [--report ID] [--since TIME] [--until TIME] [--in|--out] [--outcome OUTCOME]\n"
    "                     [--limit N]\n"
    "       agent journal --show N [--raw]\n"
    "  TIME is YYYY-MM-DD or \"YYYY-MM-DD HH:MM[:SS]\" (local time). The table is newest first.\n"
    "  --show N prints entry N, one segment a line; with --raw its framed bytes, which\n"
    "  `lis-sim send FILE` sends again.\n";

// Reads through the blob accessor so the stored bytes come back unchanged, NUL bytes included. A
// NULL column gives an empty string, the reverse of the writer storing empty as NULL.
std::string column(sqlite3_stmt* theStatement, int theColumn) {
  const auto* text = static_cast<const char*>(sqlite3_column_blob(theStatement, theColumn));
  return text ? std::string(text, std::size_t(sqlite3_column_bytes(theStatement, theColumn))) : std::string();
}

// The thirteen columns in this order are what readEntry's indexes 0 to 12 assume; Get appends
// message and reply as 13 and 14.
const char kFields[] =
    "id, at, direction, link, peer, control_id, report_id, section_id, message_type, ack_code, ack_text, outcome,"
    " reason";

JournalEntry readEntry(sqlite3_stmt* s) {
  JournalEntry e;
  e.id = sqlite3_column_int64(s, 0);
  e.at = sqlite3_column_int64(s, 1);
  e.direction = column(s, 2);
  e.link = column(s, 3);
  e.peer = column(s, 4);
  e.controlId = column(s, 5);
  e.reportId = column(s, 6);
  e.sectionId = column(s, 7);
  e.messageType = column(s, 8);
  e.ackCode = column(s, 9);
  e.ackText = column(s, 10);
  e.outcome = column(s, 11);
  e.reason = column(s, 12);
  return e;
}

// Every text a peer sent is printed through escapeControls: its control bytes (other than the
// segment ends, which become line ends) as \xNN, so nothing it sent can steer the terminal.
void printSegments(std::ostream& theOut, const std::string& theBytes) {
  std::string_view text(theBytes);
  // Drops the one-byte frame start and the two-byte frame end when present, so only segments
  // remain.
  if (!text.empty() && text.front() == '\x0b') text.remove_prefix(1);
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\x1c\x0d") text.remove_suffix(2);
  while (!text.empty()) {
    // Splits on either CR or LF and skips empty pieces, so CRLF ends or a trailing CR print no
    // blank line: A, CR, B, CR gives two lines, A and B.
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view segment = text.substr(0, end);
    if (!segment.empty()) theOut << "    " << escapeControls(segment) << '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

JournalReader::JournalReader(const std::string& theFile) {
  // Read-write without create: a reader of a WAL file needs its shared-memory index, and a
  // missing journal must not be made here.
  const int rc = sqlite3_open_v2(theFile.c_str(), &itsDb, SQLITE_OPEN_READWRITE, nullptr);
  // The message lives in the handle, so it is copied before the handle is closed and the error
  // thrown.
  if (rc != SQLITE_OK) {
    const std::string why = itsDb ? sqlite3_errmsg(itsDb) : sqlite3_errstr(rc);
    sqlite3_close(itsDb);
    itsDb = nullptr;
    throw std::runtime_error("cannot read " + theFile + ": " + why);
  }
  // Waits up to two seconds on a locked file, for instance during the writer's checkpoint, instead
  // of failing at once.
  sqlite3_busy_timeout(itsDb, 2000);
}

JournalReader::~JournalReader() { sqlite3_close(itsDb); }

std::vector<JournalEntry> JournalReader::Find(const JournalQuery& q) {
  // WHERE 1 lets every filter be added with AND. Each filter keeps its own numbered parameter, ?1
  // to ?5, whichever others are present, so the binds below use fixed indexes and run only when
  // their clause was added. The limit is always ?6.
  std::string sql = std::string("SELECT ") + kFields + " FROM journal WHERE 1";
  if (!q.reportId.empty()) sql += " AND report_id = ?1";
  if (q.since) sql += " AND at >= ?2";
  if (q.until) sql += " AND at < ?3";
  if (!q.direction.empty()) sql += " AND direction = ?4";
  if (!q.outcome.empty()) sql += " AND outcome = ?5";
  sql += " ORDER BY id DESC LIMIT ?6";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(itsDb, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot read the journal: ") + sqlite3_errmsg(itsDb));
  if (!q.reportId.empty()) sqlite3_bind_text(s, 1, q.reportId.c_str(), -1, SQLITE_TRANSIENT);
  if (q.since) sqlite3_bind_int64(s, 2, q.since);
  if (q.until) sqlite3_bind_int64(s, 3, q.until);
  if (!q.direction.empty()) sqlite3_bind_text(s, 4, q.direction.c_str(), -1, SQLITE_TRANSIENT);
  if (!q.outcome.empty()) sqlite3_bind_text(s, 5, q.outcome.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 6, q.limit);
  std::vector<JournalEntry> entries;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) entries.push_back(readEntry(s));
  // Anything but DONE after the rows is an error; the message is copied before finalize, and rows
  // already read are discarded with the throw.
  const std::string why = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(itsDb);
  sqlite3_finalize(s);
  if (!why.empty()) throw std::runtime_error("cannot read the journal: " + why);
  return entries;
}

std::optional<JournalEntry> JournalReader::Get(int64_t theId) {
  // Same columns as Find plus the two byte columns. No matching row gives an empty optional rather
  // than an error.
  const std::string sql = std::string("SELECT ") + kFields + ", message, reply FROM journal WHERE id = ?";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(itsDb, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot read the journal: ") + sqlite3_errmsg(itsDb));
  sqlite3_bind_int64(s, 1, theId);
  std::optional<JournalEntry> entry;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    entry = readEntry(s);
    entry->message = column(s, 13);
    entry->reply = column(s, 14);
  }
  const std::string why = rc == SQLITE_ROW || rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(itsDb);
  sqlite3_finalize(s);
  if (!why.empty()) throw std::runtime_error("cannot read the journal: " + why);
  return entry;
}

std::string JournalTime(int64_t theMs) {
  // Whole seconds only; milliseconds are dropped. strftime returns 0 when the text does not fit,
  // which would give an empty string, but the 19-character form fits the 32-byte buffer.
  const std::time_t seconds = std::time_t(theMs / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local));
}

std::optional<int64_t> ParseJournalTime(const std::string& theText) {
  // Tries the formats from most to least complete and takes the first that consumes the whole
  // text. Leftover text sends it on to the next format, so a time with minutes but no seconds
  // fails the first two and matches the third. A date alone gives local midnight.
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    std::tm local{};
    const char* end = ::strptime(theText.c_str(), format, &local);
    if (end == nullptr || *end != '\0') continue;
    // -1 lets mktime decide whether daylight saving applies at that moment. A mktime failure
    // returns at once without trying the remaining formats.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == std::time_t(-1)) return std::nullopt;
    return int64_t(seconds) * 1000;
  }
  return std::nullopt;
}

void PrintJournalTable(std::ostream& theOut, const std::vector<JournalEntry>& theEntries) {
  // setw pads but never truncates, so a value wider than its column pushes the rest of the line
  // right. Report, section, type, ack and reason are escaped; direction, link and outcome are
  // printed as stored.
  theOut << std::left << std::setw(8) << "entry" << std::setw(20) << "time" << std::setw(4) << "dir" << std::setw(9)
         << "link" << std::setw(16) << "report" << std::setw(10) << "section" << std::setw(9) << "type"
         << std::setw(4) << "ack" << "outcome\n";
  for (const JournalEntry& e : theEntries) {
    theOut << std::left << std::setw(8) << e.id << std::setw(20) << JournalTime(e.at) << std::setw(4) << e.direction
           << std::setw(9) << e.link << std::setw(16) << escapeControls(e.reportId) << std::setw(10) << escapeControls(e.sectionId)
           << std::setw(9) << escapeControls(e.messageType) << std::setw(4) << escapeControls(e.ackCode) << e.outcome;
    if (!e.reason.empty()) theOut << ": " << escapeControls(e.reason);
    theOut << '\n';
  }
}

void PrintJournalEntry(std::ostream& theOut, const JournalEntry& e) {
  theOut << "entry " << e.id << "  " << JournalTime(e.at) << "  " << e.direction << " (" << e.link << ")  peer "
         << escapeControls(e.peer) << '\n'
         << "control id " << escapeControls(e.controlId) << "  report " << escapeControls(e.reportId) << "  section "
         << escapeControls(e.sectionId) << "  type " << escapeControls(e.messageType) << '\n'
         << "ack " << escapeControls(e.ackCode) << (e.ackText.empty() ? "" : " " + escapeControls(e.ackText)) << "  outcome "
         << e.outcome << (e.reason.empty() ? "" : ": " + escapeControls(e.reason)) << '\n'
         << "message (" << e.message.size() << " bytes):\n";
  // Requests are not segmented: the message is one line with trailing NUL bytes cut.
  // find_last_not_of gives the last non-NUL index, so abc plus two NULs keeps 3 bytes. An all-NUL
  // or empty message gives npos + 1, which wraps to 0 and prints nothing.
  if (e.link == "requests") {
    theOut << "    " << escapeControls(std::string_view(e.message).substr(0, e.message.find_last_not_of('\0') + 1)) << '\n';
  } else {
    printSegments(theOut, e.message);
  }
  if (!e.reply.empty()) {
    theOut << "answer (" << e.reply.size() << " bytes):\n";
    if (e.link == "requests") {
      theOut << "    " << escapeControls(e.reply) << '\n';
    } else {
      printSegments(theOut, e.reply);
    }
  }
}

int JournalCommand(const std::vector<std::string>& theArgs, const std::string& theFile, std::ostream& theOut,
                   std::ostream& theErr) {
  JournalQuery query;
  int64_t show = 0;
  bool raw = false;
  auto bad = [&](const std::string& theWhy) {
    theErr << "agent journal: " << theWhy << "\n" << kUsage;
    return 2;
  };
  for (std::size_t i = 0; i < theArgs.size(); ++i) {
    const std::string& a = theArgs[i];
    const bool hasValue = i + 1 < theArgs.size();
    // Consumes the next argument and accepts it only when the whole text is a base-10 number above
    // zero: 12x, 0 and -3 all fail.
    auto number = [&](long& theValue) {
      const std::string& v = theArgs[++i];
      char* end = nullptr;
      theValue = std::strtol(v.c_str(), &end, 10);
      return !v.empty() && *end == '\0' && theValue > 0;
    };
    if (a == "--help" || a == "-h") {
      theOut << kUsage;
      return 0;
    } else if (a == "--in" || a == "--out") {
      // --in and --out become in and out, the values the direction column holds; a later option
      // overrides an earlier one.
      query.direction = a.substr(2);
    } else if (a == "--raw") {
      raw = true;
    } else if (!hasValue && (a == "--report" || a == "--since" || a == "--until" || a == "--outcome" ||
                             a == "--limit" || a == "--show")) {
      return bad(a + " needs a value");
    } else if (a == "--report") {
      query.reportId = theArgs[++i];
    } else if (a == "--outcome") {
      query.outcome = theArgs[++i];
    } else if (a == "--since" || a == "--until") {
      const auto at = ParseJournalTime(theArgs[++i]);
      if (!at) return bad("cannot read the time '" + theArgs[i] + "'");
      (a == "--since" ? query.since : query.until) = *at;
    } else if (a == "--limit") {
      if (!number(query.limit)) return bad("--limit needs a positive number");
    } else if (a == "--show") {
      long id = 0;
      if (!number(id)) return bad("--show needs an entry number");
      show = id;
    } else {
      return bad("unknown option '" + a + "'");
    }
  }
  // All options are checked before the file is opened, so a usage error never needs a readable
  // journal.
  if (raw && show == 0) return bad("--raw goes with --show N");
  try {
    JournalReader reader(theFile);
    if (show) {
      const auto entry = reader.Get(show);
      if (!entry) {
        theErr << "agent journal: no entry " << show << "\n";
        return 1;
      }
      if (raw) {
        // The message bytes go out exactly as stored, without escaping, so they can be sent again.
        theOut.write(entry->message.data(), std::streamsize(entry->message.size()));
      } else {
        PrintJournalEntry(theOut, *entry);
      }
      return 0;
    }
    const auto entries = reader.Find(query);
    PrintJournalTable(theOut, entries);
    // An empty result exits 1, like a read failure, after the header has been printed.
    return entries.empty() ? 1 : 0;
  } catch (const std::exception& e) {
    theErr << "agent journal: " << e.what() << "\n";
    return 1;
  }
}
