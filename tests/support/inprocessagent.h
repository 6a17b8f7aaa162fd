#pragma once
// InProcessAgentTest: a fixture that runs the whole agent in the test's process, its event loop on
// a thread of its own, over a fresh database of the engine the test is instantiated with (seeded
// with report definitions for SURG and the users ua/U1, ub/U2). The IS and an application talk to
// it over loopback as in production; in-process, a test can arm the fault injector. No IS listens
// for results, so sections stay pending. SPEECH_SHR_DIR points at a directory of the test.
//
// Constructed WithIS, the fixture also plays the IS for the agent's results (itsISListener, and
// itsResults for the connection the agent made) and runs no loop thread: the test turns the loop
// itself (turnUntil) on a FakeClock, so it decides when each event is handled and when the connect
// timer fires (connectTimerPasses), without sleeping. sendOrder and sendRequest need the thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "agent/agenteventproc.h"
#include "agent/isagent.h"
#include "agent/isclient.h"
#include "agent/settings.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "reportdb/faultinjector.h"
#include "support/agentprocess.h"
#include "support/enginetest.h"
#include "support/logcapture.h"
#include "support/testdb.h"

namespace inprocess {

using namespace std::chrono_literals;

inline const char kSeed[] =
    "INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
    "('SURG', 'HIST', '', 99), ('SURG', 'DX', '<Signed>', 1);"
    "INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2');";

// The application request for case S1: 'T', the id, zero bytes up to 24.
inline std::string appRequest() {
  std::string r = "TS1";
  r.resize(24, '\0');
  return r;
}

// MSA-1 of a framed acknowledgement, or "" when none came.
inline std::string ackCode(const std::string& theAck) {
  const auto at = theAck.find("\rMSA|");
  return at == std::string::npos ? std::string() : theAck.substr(at + 5, 2);
}

// A framed ACK answering the result theMessage (a framed ORU) with theCode, MSA-2 its control id.
inline std::string ackFor(const std::string& theMessage, const std::string& theCode) {
  std::string::size_type at = theMessage.find("MSH|");
  for (int field = 1; field < 10 && at != std::string::npos; ++field) at = theMessage.find('|', at + 1);
  std::string controlId;
  if (at != std::string::npos) controlId = theMessage.substr(at + 1, theMessage.find_first_of("|\r", at + 1) - at - 1);
  return "\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|" + theCode + "|" + controlId + "\r\x1c\x0d";
}

// The IS's end of the outbound link, read without blocking so the test's thread can turn the loop.
class ISEnd {
 public:
  void attach(testsupport::LoopbackClient theLink) {
    itsLink = std::move(theLink);
    itsPending.clear();
    itsClosed = itsLink.fd() < 0;
  }
  void close() {
    itsLink.close();
    itsClosed = true;
  }
  bool closed() {
    poll();
    return itsClosed;
  }
  // The next framed message (start block to end block), or "" while none has arrived whole.
  std::string take() {
    poll();
    const auto end = itsPending.find("\x1c\x0d");
    if (end == std::string::npos) return std::string();
    std::string message = itsPending.substr(0, end + 2);
    itsPending.erase(0, end + 2);
    return message;
  }
  bool send(const std::string& theBytes) { return !itsClosed && itsLink.send(theBytes); }

 private:
  void poll() {
    if (itsClosed) return;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(itsLink.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        itsPending.append(buffer, std::size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) itsClosed = true;
      return;
    }
  }

  testsupport::LoopbackClient itsLink;
  std::string itsPending;
  bool itsClosed = true;
};

class InProcessAgentTest : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  struct WithIS {};
  InProcessAgentTest() = default;
  explicit InProcessAgentTest(WithIS) : itsWithIS(true) {}

  void SetUp() override {
    itsOldDir = std::filesystem::current_path();
    std::filesystem::current_path(itsDir.path());  // reject.log
    std::filesystem::create_directories(itsDir.path() / "speech" / "session");
    ::setenv("SPEECH_SHR_DIR", (itsDir.path() / "speech").c_str(), 1);
    itsDb = std::make_unique<TestDb>(GetParam(), false);
    itsDb->datastore().dbEngine().execScript(kSeed);
    resetSettings();
    LIS_host = "127.0.0.1";
    const unsigned short isPort = testsupport::freePort();
    LIS_host_port = std::to_string(isPort);  // without an IS nothing listens: results stay pending
    if (itsWithIS) itsISListener = std::make_unique<testsupport::LoopbackListener>(isPort);
    const unsigned short lisPort = testsupport::freePort();
    const unsigned short appPort = testsupport::freePort();
    LIS_listen_port = std::to_string(lisPort);
    app_listen_port = std::to_string(appPort);
    Database_conninfo = itsDb->setting();
    ASSERT_EQ(itsLoop.Open(), 0);
    itsAgent = std::make_unique<ISAgent>(&itsLoop);
    theAgent = itsAgent.get();
    itsAgent->StartUp();
    if (!itsWithIS) {
      itsThread = std::thread([this] {
        while (!itsStop) itsLoop.RunOnce(10);
      });
    }
    ASSERT_TRUE(itsIS.connect(lisPort));
    ASSERT_TRUE(itsApp.connect(appPort));
    if (itsWithIS) itsResults.attach(itsISListener->accept(5s));  // the agent connects at start
  }

  void TearDown() override {
    FaultInjector::disarm();
    itsStop = true;
    if (itsThread.joinable()) itsThread.join();
    itsIS.close();
    itsApp.close();
    itsResults.close();
    itsAgent.reset();
    theAgent = nullptr;
    itsDb.reset();
    resetSettings();
    ::unsetenv("SPEECH_SHR_DIR");
    std::filesystem::current_path(itsOldDir);
  }

  // Sends an order and returns its acknowledgement code.
  // The whole acknowledgement is kept in itsLastAck.
  std::string sendOrder(const std::string& theOrder) {
    if (!itsIS.sendFramed(theOrder)) return "send failed";
    itsLastAck = itsIS.readFramed(20s);
    return ackCode(itsLastAck);
  }

  // Sends the application request and returns its reply (0, -1), or 1 when none came.
  // The reply comes before the pending send the request starts; a second request, of a type the
  // agent refuses without a statement, is answered only once that send is over.
  int sendRequest() {
    std::string refused = appRequest();
    refused[0] = 'X';
    if (!itsApp.send(appRequest()) || !itsApp.send(refused)) return 1;
    const std::string b = itsApp.readExactly(8, 20s);
    if (b.size() != 8 || b.substr(4) != std::string(4, '\xff')) return 1;
    return b.substr(0, 4) == std::string(4, '\0') ? 0 : b.substr(0, 4) == std::string(4, '\xff') ? -1 : 1;
  }

  // Every row of the case tables, as text, in key order (read on the test's own connection).
  std::string snapshot() {
    std::string out;
    for (const char* sql : {"SELECT * FROM report ORDER BY report_id", "SELECT * FROM section ORDER BY report_id, section_id",
                            "SELECT * FROM part ORDER BY report_id, part_id"}) {
      std::vector<DBRow> rows;
      itsDb->datastore().dbEngine().run(sql, {}, &rows);
      for (const DBRow& row : rows) {
        for (const DBValue& v : row) out += (v ? *v : "<null>") + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out + (speechFileExists() ? "speech file" : "no speech file");
  }

  bool speechFileExists() const { return std::filesystem::exists(speechFile()); }
  std::filesystem::path speechFile() const { return itsDir.path() / "speech" / "session" / "S1.SpchSave"; }

  // Turns the loop (waiting at most 1 ms a turn) until theDone() holds, at most theMaxTurns times;
  // true when it held (theDone() is not asked again after that). An exception out of a handler
  // would end the agent: it fails the test.
  bool turnUntil(const std::function<bool()>& theDone, int theMaxTurns = 1000) {
    for (int turn = 0;; ++turn) {
      if (theDone()) return true;
      if (turn == theMaxTurns) return false;
      try {
        itsLoop.RunOnce(1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception out of the event loop: " << e.what();
        return false;
      } catch (...) {
        ADD_FAILURE() << "exception out of the event loop";
        return false;
      }
    }
  }

  // The connect timer's period passes; the next turn fires it.
  void connectTimerPasses() { itsClock.Advance(ConnectRetryPeriod); }

  ISClient& client() { return *itsAgent->Client(); }
  // The outbound link neither connected nor connecting, its timer on to bring it back.
  bool linkDown() { return client().ItsSocket() == nullptr && itsAgent->ConnectTimerOn(); }

  void clear() {
    itsDb->datastore().dbEngine().execScript("DELETE FROM report; DELETE FROM section; DELETE FROM part;");
    std::ofstream(speechFile()) << "speech";
  }

  const bool itsWithIS = false;
  testsupport::TempDir itsDir;
  std::filesystem::path itsOldDir;
  LogCapture itsLog{osLog};
  LogCapture itsErr{osError};
  std::unique_ptr<TestDb> itsDb;
  AgentEventProc itsProc;
  FakeClock itsClock;  // the loop's clock WithIS
  EventLoop itsLoop{itsProc, itsWithIS ? static_cast<Clock&>(itsClock) : SteadyClock::Instance()};
  std::unique_ptr<ISAgent> itsAgent;
  std::thread itsThread;
  std::atomic<bool> itsStop{false};
  testsupport::LoopbackClient itsIS;
  testsupport::LoopbackClient itsApp;
  std::string itsLastAck;
  std::unique_ptr<testsupport::LoopbackListener> itsISListener;  // WithIS: where the agent sends results
  ISEnd itsResults;                                               // WithIS: the connection it made
};

using ::engineName;

}  // namespace inprocess
