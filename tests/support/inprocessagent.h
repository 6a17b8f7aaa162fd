#pragma once
// InProcessAgentTest: a fixture that runs the whole agent in the test's process, its event loop on
// a thread of its own, over a fresh database of the engine the test is instantiated with (seeded
// with report definitions for SURG and the users ua/U1, ub/U2). The IS and an application talk to
// it over loopback as in production; in-process, a test can arm the fault injector. No IS listens
// for results, so sections stay pending. SPEECH_SHR_DIR points at a directory of the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agenteventproc.h"
#include "agent/isagent.h"
#include "agent/settings.h"
#include "platform/eventloop.h"
#include "reportdb/faultinjector.h"
#include "support/agentprocess.h"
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

class InProcessAgentTest : public ::testing::TestWithParam<TestDb::Engine> {
 protected:
  void SetUp() override {
    itsOldDir = std::filesystem::current_path();
    std::filesystem::current_path(itsDir.path());  // reject.log
    std::filesystem::create_directories(itsDir.path() / "speech" / "session");
    ::setenv("SPEECH_SHR_DIR", (itsDir.path() / "speech").c_str(), 1);
    itsDb = std::make_unique<TestDb>(GetParam(), false);
    itsDb->datastore().dbEngine().execScript(kSeed);
    resetSettings();
    LIS_host = "127.0.0.1";
    LIS_host_port = std::to_string(testsupport::freePort());  // no IS listens: results stay pending
    const unsigned short lisPort = testsupport::freePort();
    const unsigned short appPort = testsupport::freePort();
    LIS_listen_port = std::to_string(lisPort);
    app_listen_port = std::to_string(appPort);
    Database_conninfo = itsDb->setting();
    ASSERT_EQ(itsLoop.Open(), 0);
    itsAgent = std::make_unique<ISAgent>(&itsLoop);
    theAgent = itsAgent.get();
    itsAgent->StartUp();
    itsThread = std::thread([this] {
      while (!itsStop) itsLoop.RunOnce(10);
    });
    ASSERT_TRUE(itsIS.connect(lisPort));
    ASSERT_TRUE(itsApp.connect(appPort));
  }

  void TearDown() override {
    FaultInjector::disarm();
    itsStop = true;
    if (itsThread.joinable()) itsThread.join();
    itsIS.close();
    itsApp.close();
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

  void clear() {
    itsDb->datastore().dbEngine().execScript("DELETE FROM report; DELETE FROM section; DELETE FROM part;");
    std::ofstream(speechFile()) << "speech";
  }

  testsupport::TempDir itsDir;
  std::filesystem::path itsOldDir;
  LogCapture itsLog{osLog};
  LogCapture itsErr{osError};
  std::unique_ptr<TestDb> itsDb;
  AgentEventProc itsProc;
  EventLoop itsLoop{itsProc};
  std::unique_ptr<ISAgent> itsAgent;
  std::thread itsThread;
  std::atomic<bool> itsStop{false};
  testsupport::LoopbackClient itsIS;
  testsupport::LoopbackClient itsApp;
  std::string itsLastAck;
};

inline std::string engineName(const ::testing::TestParamInfo<TestDb::Engine>& theInfo) {
  return TestDb::name(theInfo.param);
}

}  // namespace inprocess
