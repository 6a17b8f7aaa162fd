// Application requests against the built agent: the request record, the 4-byte reply, the log
// lines, the pending send it starts, many connections at once and running out of descriptors.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"

using namespace testsupport;

namespace {

constexpr std::size_t kRecord = 24;
const std::string k23 = "ABCDEFGHIJKLMNOPQRSTUVW";  // the longest id a record holds

// Type letter, id, then zero bytes up to theSize.
std::string record(char theType, const std::string& theId, std::size_t theSize = kRecord) {
  std::string r(1, theType);
  r += theId;
  if (r.size() < theSize) r.append(theSize - r.size(), '\0');
  return r;
}

// The reply as the agent wrote it, or nothing when fewer than 4 bytes came.
std::optional<int32_t> reply(LoopbackClient& theClient, std::chrono::milliseconds theTimeout = std::chrono::seconds(10)) {
  const std::string b = theClient.readExactly(4, theTimeout);
  if (b.size() != 4) return std::nullopt;
  const auto u = [&](int i) { return uint32_t(static_cast<unsigned char>(b[i])); };
  return int32_t(u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
}

void exec(sqlite3* theDb, const std::string& theSql) {
  char* error = nullptr;
  if (sqlite3_exec(theDb, theSql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("sqlite: " + text + " in " + theSql);
  }
}

// Runs SQL on the agent's database file, creating the schema first when needed.
void runSql(const fs::path& theFile, const std::string& theSql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(theFile.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + theFile.string());
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  exec(db, TqDBReportDatastore::schemaText(TqDBReportDatastore::Engine::sqlite));
  exec(db, theSql);
}

std::string queryOne(const fs::path& theFile, const std::string& theSql) {
  sqlite3* db = nullptr;
  sqlite3_open(theFile.c_str(), &db);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, theSql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return "<error>";
  std::string out = "<none>";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(statement);
  return out;
}

std::size_t countOf(const std::string& theText, const std::string& theWhat) {
  std::size_t n = 0;
  for (std::size_t at = theText.find(theWhat); at != std::string::npos; at = theText.find(theWhat, at + 1)) ++n;
  return n;
}

// Raises this process's soft open-files limit (the agent inherits it) for the life of the object.
class FileLimit {
 public:
  explicit FileLimit(rlim_t theSoft) {
    ::getrlimit(RLIMIT_NOFILE, &itsSaved);
    rlimit wanted = itsSaved;
    wanted.rlim_cur = std::min<rlim_t>(theSoft, itsSaved.rlim_max);
    ok = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0 && wanted.rlim_cur == theSoft;
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &itsSaved); }
  bool ok = false;

 private:
  rlimit itsSaved{};
};

// The agent with reports 4711, 12 and the 23-character id in its database, no IS listening.
class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runSql(agent.dir() / "zavuda.db",
           "INSERT INTO report (report_id, report_type, status, state, onhis) VALUES "
           "('4711', 'SURG', '<Accessioned>', '', 1), ('12', 'SURG', '', '', 1), ('" + k23 + "', 'SURG', '', '', 1);");
  }

  void start(const std::string& theExtraIni = std::string()) {
    agent.writeDefaultIni(theExtraIni);
    ASSERT_TRUE(agent.startAndWaitActive()) << agent.log() << agent.err();
    ASSERT_NE(agent.log().find("appserver: accepting application clients on port " +
                               std::to_string(agent.appListenPort)), std::string::npos);
  }

  LoopbackClient connect() {
    LoopbackClient c;
    EXPECT_TRUE(c.connect(agent.appListenPort));
    return c;
  }

  bool running() { return agent.waitExit(std::chrono::milliseconds(0)) == -1; }

  AgentProcess agent;
};

struct RequestCase {
  const char* name;
  std::string bytes;             // sent in one piece on a fresh connection
  std::vector<int32_t> replies;  // expected, in order
  std::string logLine;           // expected in agent.log ("" = none)
  std::string errLine;           // expected in agent.err ("" = none)
  std::string absent;            // in neither log
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const RequestCase& theCase, std::ostream* theOut) { *theOut << theCase.name; }

const RequestCase kRequestCases[] = {
    {"KnownId", record('T', "4711"), {0}, "appserver: received request to send report id = 4711\n", "", ""},
    {"UnknownId", record('T', "4712"), {-1}, "appserver: received request to send report id = 4712\n",
     "appserver: unable to read report from database. id = 4712\n", ""},
    {"OtherTypeLetter", record('X', "4713"), {-1}, "", "", "4713"},
    {"TwentyFourNonZeroBytes", "T" + k23, {0}, "appserver: received request to send report id = " + k23 + "\n", "", ""},
    {"ShortRecord", std::string("T12\0", 4), {0}, "appserver: received request to send report id = 12\n", "", ""},
    {"TwoRecordsBackToBack", record('T', "4711") + record('T', "4714"), {0, -1},
     "appserver: received request to send report id = 4714\n",
     "appserver: unable to read report from database. id = 4714\n", ""},
    // The rest of a longer transmission is a request of its own.
    {"LongerThanOneRecord", record('T', "4711") + std::string("T12\0\0\0", 6), {0, 0},
     "appserver: received request to send report id = 12\n", "", ""},
    // Regression: the id reaches the database as a value, never as SQL text.
    {"QuoteInId", record('T', "4711' OR '1'='1"), {-1}, "", "id = 4711' OR '1'='1\n", ""},
    // Regression: a line break in the id must not start a forged line in the log.
    {"ControlBytesInId", record('T', "47\n11"), {-1}, "report id = 47\\x0A11\n",
     "unable to read report from database. id = 47\\x0A11\n", ""},
};

class AppServerRequest : public AppServerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(AppServerRequest, RepliesAndLogs) {
  const RequestCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  LoopbackClient client = connect();
  ASSERT_TRUE(client.send(c.bytes));
  for (std::size_t i = 0; i < c.replies.size(); ++i) EXPECT_EQ(reply(client), c.replies[i]) << "reply " << i;
  EXPECT_EQ(reply(client, std::chrono::milliseconds(300)), std::nullopt) << "an extra reply";
  ASSERT_TRUE(running());
  const std::string log = agent.log();
  const std::string err = agent.err();
  if (!c.logLine.empty()) {
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  }
  if (!c.errLine.empty()) {
    EXPECT_NE(err.find(c.errLine), std::string::npos) << err;
  }
  if (!c.absent.empty()) {
    EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
  }
  EXPECT_NE(log.find("appserver: connected to application client on 127.0.0.1"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, AppServerRequest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

// An accepted request starts the outbound link: a section marked 'Changed' after the link has
// settled goes out only because of the request.
TEST_F(AppServerTest, AcceptedRequestSendsPendingResults) {
  agent.lisHostPort = freePort();
  LoopbackListener is(agent.lisHostPort);
  ASSERT_NO_FATAL_FAILURE(start());
  LoopbackClient link = is.accept();
  ASSERT_GE(link.fd(), 0) << "the agent did not connect to the IS";
  EXPECT_EQ(link.readFramed(std::chrono::milliseconds(500)), "") << "nothing was pending yet";

  runSql(agent.dir() / "zavuda.db",
         "INSERT INTO section (report_id, section_id, title, short_title, text, state, sent_to_lis) "
         "VALUES ('4711', 'DX', 'Diagnosis', 'Dx', 'Benign.', 'Changed', 'N');");
  EXPECT_EQ(link.readFramed(std::chrono::milliseconds(500)), "") << "sent before it was asked for";

  LoopbackClient app = connect();
  ASSERT_TRUE(app.send(record('T', "4711")));
  EXPECT_EQ(reply(app), 0);
  const std::string result = link.readFramed();
  EXPECT_NE(result.find("OBX|1|FT|DX||Benign."), std::string::npos) << result;
  EXPECT_NE(result.find("|ORU|4711 DX|"), std::string::npos) << result;
}

// A request for an unknown report starts nothing.
TEST_F(AppServerTest, RejectedRequestSendsNothing) {
  agent.lisHostPort = freePort();
  LoopbackListener is(agent.lisHostPort);
  ASSERT_NO_FATAL_FAILURE(start());
  LoopbackClient link = is.accept();
  ASSERT_GE(link.fd(), 0);
  runSql(agent.dir() / "zavuda.db",
         "INSERT INTO section (report_id, section_id, text, state, sent_to_lis) VALUES ('4711', 'DX', 'B', 'Changed', 'N');");
  LoopbackClient app = connect();
  ASSERT_TRUE(app.send(record('T', "9999")));
  EXPECT_EQ(reply(app), -1);
  EXPECT_EQ(link.readFramed(std::chrono::milliseconds(500)), "");
}

// Connections are independent: requests interleaved across them are answered on their own
// connection, a half-sent request on one does not hold up the others, and a client that goes
// away is removed without disturbing the rest.
TEST_F(AppServerTest, SeveralConnectionsAreIndependent) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<LoopbackClient> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(connect());
  for (int i = 4; i >= 0; --i) ASSERT_TRUE(clients[i].send(record('T', i % 2 ? "4711" : "nope")));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reply(clients[i]), i % 2 ? 0 : -1) << "client " << i;

  clients[2].close();
  ASSERT_TRUE(clients[3].send(record('T', "12")));
  EXPECT_EQ(reply(clients[3]), 0);
  ASSERT_TRUE(clients[0].send(record('T', k23)));
  EXPECT_EQ(reply(clients[0]), 0);
  EXPECT_TRUE(running());
  EXPECT_EQ(countOf(agent.log(), "appserver: connected to application client on "), 5u);
}

// The listener's backlog is 1, so the clients are opened one after the other (each answered
// before the next connects, or the kernel would hold back the rest); then all 1000, open at once,
// ask together.
TEST_F(AppServerTest, ThousandConnectionsAtOnce) {
  FileLimit limit(4096);
  if (!limit.ok) GTEST_SKIP() << "cannot raise the open-files limit to 4096";
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<LoopbackClient> clients(1000);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].connect(agent.appListenPort)) << i;
    ASSERT_TRUE(clients[i].send(record('T', "12")));
    ASSERT_EQ(reply(clients[i]), 0) << "client " << i;
  }
  for (auto& c : clients) ASSERT_TRUE(c.send(record('T', "4711")));
  std::size_t accepted = 0;
  for (auto& c : clients) accepted += reply(c) == 0;
  EXPECT_EQ(accepted, clients.size());
  EXPECT_TRUE(running());
  EXPECT_EQ(countOf(agent.log(), "appserver: connected to application client on "), clients.size());
  EXPECT_EQ(agent.err().find("accept failed"), std::string::npos) << agent.err();
}

// Regression: an accept that fails for lack of descriptors ended the agent. Now the waiting
// client is closed, the line is logged, and the agent serves again once descriptors are free.
TEST_F(AppServerTest, RunningOutOfDescriptorsIsSurvived) {
  {
    FileLimit low(48);
    ASSERT_TRUE(low.ok);
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // One at a time, each kept open: the first ones are served until the agent has no descriptor
  // left, the rest are closed by the agent instead of waiting in the queue.
  std::vector<LoopbackClient> clients(120);
  std::size_t served = 0, closed = 0;
  for (auto& c : clients) {
    ASSERT_TRUE(c.connect(agent.appListenPort));
    if (!c.send(record('T', "4711"))) {
      ++closed;
      continue;
    }
    const auto r = reply(c, std::chrono::seconds(5));
    if (r == 0) {
      ++served;
    } else if (!r && c.waitClosed(std::chrono::seconds(1))) {
      ++closed;
    }
  }
  EXPECT_EQ(served + closed, clients.size());
  EXPECT_GT(served, 0u);
  EXPECT_GT(closed, 0u) << "the limit was never reached";
  ASSERT_TRUE(running()) << agent.err();
  EXPECT_NE(agent.err().find("appserver: accept failed."), std::string::npos) << agent.err();
  EXPECT_NE(agent.err().find("appserver: out of descriptors; closed the connection of application client on"),
            std::string::npos);

  clients.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  LoopbackClient again = connect();
  ASSERT_TRUE(again.send(record('T', "4711")));
  EXPECT_EQ(reply(again), 0);
  EXPECT_TRUE(running());
  EXPECT_EQ(queryOne(agent.dir() / "zavuda.db", "SELECT status FROM report WHERE report_id='4711'"), "<Accessioned>");
}

}  // namespace
