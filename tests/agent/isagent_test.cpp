#include "base/fatalerror.h"
#include "agent/isagent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/agentexception.h"
#include "agent/appserver.h"
#include "report/report.h"
#include "agent/settings.h"
#include "support/logcapture.h"
#include "agent/agenteventproc.h"
#include "platform/eventloop.h"
#include "reportdb/idaexception.h"
#include "support/agentprocess.h"

namespace {

bool descriptorOpen(int theDescriptor) { return ::fcntl(theDescriptor, F_GETFD) != -1; }

class ISAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    itsOldDir = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // the outbound link keeps reject.log in the working directory
    resetSettings();
    LIS_host = "127.0.0.1";
    LIS_host_port = std::to_string(testsupport::freePort());
    LIS_listen_port = "0";
    app_listen_port = "0";
    Database_conninfo = (dir.path() / "zavuda.db").string();
    ASSERT_EQ(loop.Open(), 0);
    agent = std::make_unique<ISAgent>(&loop);
    theAgent = agent.get();
  }
  void TearDown() override {
    agent.reset();
    theAgent = nullptr;
    resetSettings();
    std::filesystem::current_path(itsOldDir);
  }

  void advance(int64_t theMs) {
    clock.Advance(theMs);
    loop.RunOnce(0);
  }
  static std::size_t count(const std::string& theText, const std::string& thePiece) {
    std::size_t n = 0;
    for (auto at = theText.find(thePiece); at != std::string::npos; at = theText.find(thePiece, at + 1)) ++n;
    return n;
  }

  testsupport::TempDir dir;
  std::filesystem::path itsOldDir;
  LogCapture log{osLog};
  LogCapture err{osError};
  AgentEventProc proc;
  FakeClock clock;
  EventLoop loop{proc, clock};
  std::unique_ptr<ISAgent> agent;
};

TEST_F(ISAgentTest, AckTimeoutIsMeasuredFromTheFirstStartAndDisconnects) {
  ACK_timer = 10000;
  agent->SetAckWaitTimer(true);
  advance(6000);
  agent->SetAckWaitTimer(true);  // still waiting: must not restart the wait
  advance(3999);
  EXPECT_EQ(err.text().find("time out"), std::string::npos);
  advance(1);
  EXPECT_EQ(count(err.text(), "isagent: time out waiting for ack. Disconnecting...\n"), 1u) << err.text();
  EXPECT_FALSE(agent->AckWaitTimerOn());
  EXPECT_FALSE(loop.HasTimer(TIMER_ID_ACK));
  advance(20000);
  EXPECT_EQ(count(err.text(), "time out waiting for ack"), 1u);
}

TEST_F(ISAgentTest, StoppedAckTimerNeverFires) {
  agent->SetAckWaitTimer(true);
  agent->SetAckWaitTimer(false);
  agent->SetAckWaitTimer(false);
  advance(60000);
  EXPECT_EQ(err.text().find("time out"), std::string::npos);
}

TEST_F(ISAgentTest, AckTimerLineOnlyInDebugMode) {
  for (int debug : {0, 1}) {
    DebugOn = debug;
    ACK_timer = 2500;
    agent->SetAckWaitTimer(true);
    agent->SetAckWaitTimer(false);
  }
  EXPECT_EQ(count(log.text(), "ACK TIMER SET, time[2500]\n"), 1u) << log.text();
}

TEST_F(ISAgentTest, ConnectTimerRetriesFromItsFirstStart) {
  agent->SetConnectTimer(true);
  EXPECT_TRUE(loop.HasTimer(TIMER_ID_CONNECT));
  advance(15000);
  agent->SetConnectTimer(true);  // running: the period is not restarted
  EXPECT_EQ(agent->SocketCount(), 0u);
  advance(5000);
  // The retry is a connection attempt of the outbound link: its socket is now registered.
  bool clientRegistered = false;
  for (int fd = 1; fd < 1024; ++fd) {
    if (WSocket* w = agent->GetWSocket(fd)) clientRegistered |= w->ItsOwnerType() == RIS_CLIENT;
  }
  EXPECT_TRUE(clientRegistered);
  agent->SetConnectTimer(false);
  agent->SetConnectTimer(false);
  EXPECT_FALSE(agent->ConnectTimerOn());
  EXPECT_FALSE(loop.HasTimer(TIMER_ID_CONNECT));
}

TEST_F(ISAgentTest, RegistryOwnsItsSockets) {
  auto* listener = new ipcSocket(0, 1);
  auto* client = new ipcSocket("127.0.0.1", listener->Port());
  const int listenerFd = listener->ID();
  const int clientFd = client->ID();
  agent->AddWSocket(new WSocket(listener, APP_SERVER, agent->App()));
  agent->AddWSocket(new WSocket(client, RIS_CLIENT, agent->Client()));
  ASSERT_NE(agent->GetWSocket(listenerFd), nullptr);
  EXPECT_EQ(agent->GetWSocket(listenerFd)->ItsOwnerType(), APP_SERVER);
  EXPECT_EQ(agent->GetWSocket(listenerFd)->ItsSocket(), listener);
  EXPECT_TRUE(loop.IsWatched(listenerFd));

  agent->RemoveSocket(clientFd);
  EXPECT_EQ(agent->GetWSocket(clientFd), nullptr);
  EXPECT_FALSE(descriptorOpen(clientFd));
  EXPECT_FALSE(loop.IsWatched(clientFd));
  agent->RemoveSocket(clientFd);  // unknown now: ignored
  agent->RemoveSocket(99999);

  agent.reset();
  theAgent = nullptr;
  EXPECT_FALSE(descriptorOpen(listenerFd));
}

// A handler that removes the socket it was called for must still be able to use it until it returns.
TEST_F(ISAgentTest, RemovalDuringAnEventWaitsForTheHandler) {
  auto* socket = new ipcSocket(0, 1);
  const int fd = socket->ID();
  agent->AddWSocket(new WSocket(socket, APP_SERVER, agent->App()));
  {
    ISAgent::EventScope scope(*agent);
    agent->RemoveSocket(fd);
    EXPECT_EQ(agent->GetWSocket(fd), nullptr);
    EXPECT_TRUE(descriptorOpen(fd));
    EXPECT_NE(socket->Port(), 0);  // still usable inside the handler
  }
  EXPECT_FALSE(descriptorOpen(fd));
}

// The links are destroyed after every registered socket, so their destructors never meet a socket.
TEST_F(ISAgentTest, DestructionClosesSocketsBeforeTheLinks) {
  struct Witness : ipcSocket {
    explicit Witness(bool* theLinksAlive) : ipcSocket(0, 1), itsLinksAlive(theLinksAlive) {}
    ~Witness() override { *itsLinksAlive = theAgent && theAgent->Client() && theAgent->Server() && theAgent->App(); }
    bool* itsLinksAlive;
  };
  bool linksAliveAtClose[3] = {false, false, false};
  for (bool& alive : linksAliveAtClose) {
    auto* w = new Witness(&alive);
    agent->AddWSocket(new WSocket(w, APP_SERVER, agent->App()));
  }
  agent.reset();
  theAgent = nullptr;
  for (bool alive : linksAliveAtClose) EXPECT_TRUE(alive);
}

TEST_F(ISAgentTest, SocketThatFailedConstructionEndsTheProcess) {
  ipcSocket first(0, 1);
  EXPECT_THROW(agent->AddWSocket(new WSocket(new ipcSocket(first.Port(), 1), APP_SERVER, agent->App())), FatalError);
  EXPECT_NE(err.text().find("isagent: WSAAsyncSelect failed; error code = "), std::string::npos) << err.text();
}

TEST_F(ISAgentTest, EventsAreLoggedAndRoutedOnlyForRegisteredDescriptors) {
  proc.SocketEvent(4000, SockEventRead, 0);  // nobody registered it: dropped without a line
  EXPECT_EQ(log.text().find("agentmain:"), std::string::npos);
  auto* listener = new ipcSocket(0, 1);
  agent->AddWSocket(new WSocket(listener, APP_SERVER, agent->App()));
  proc.SocketEvent(listener->ID(), SockEventWrite, 10054);
  EXPECT_NE(log.text().find("agentmain: sending appserver event=2, error = 10054.\n"), std::string::npos)
      << log.text();
}

// Report whose database answers are scripted.
class ScriptedReport : public Report {
 public:
  enum Answer { stored, exists, dbError };
  explicit ScriptedReport(Answer theAnswer) : itsAnswer(theAnswer) { itsId = "R-17"; }
  int add() override {
    if (itsAnswer == dbError) throw IDAException("SQL0911N deadlock", -911);
    return itsAnswer == stored ? 1 : 0;
  }
  const std::string& iD() const override { return itsId; }

 private:
  Answer itsAnswer;
  std::string itsId;
};

TEST_F(ISAgentTest, SendReportToDB) {
  ScriptedReport storedReport(ScriptedReport::stored);
  EXPECT_TRUE(agent->SendReportToDB(storedReport));
  EXPECT_NE(log.text().find("isagent: successfully added (or updated) order id= R-17\n"), std::string::npos);

  ScriptedReport existing(ScriptedReport::exists);
  try {
    agent->SendReportToDB(existing);
    ADD_FAILURE() << "no exception";
  } catch (const AgentException& e) {
    EXPECT_STREQ(e.text(), "isagent: attempted to add row that already exists.");
    EXPECT_EQ(e.errorId(), 0u);
  }
  EXPECT_EQ(count(log.text(), "successfully added"), 1u);

  ScriptedReport failing(ScriptedReport::dbError);
  EXPECT_FALSE(agent->SendReportToDB(failing));
  EXPECT_NE(err.text().find("isagent: failure adding/updating report id 'R-17' to database. DB2 error...\n"
                            "SQL0911N deadlock\n"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(count(log.text(), "successfully added"), 1u);
}

TEST(ISAgentDatabase, UnopenableDatabaseIsLoggedAndTheAgentRunsOn) {
  testsupport::TempDir dir;
  LogCapture err{osError};
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  resetSettings();
  LIS_host = "127.0.0.1";
  Database_conninfo = (dir.path() / "missing-dir" / "zavuda.db").string();
  {
    ISAgent agent(nullptr);
    EXPECT_NE(err.text().find("isagent: Connect to database failed. DB2 Error:\n     "), std::string::npos)
        << err.text();
    EXPECT_NE(agent.Client(), nullptr);
  }
  resetSettings();
  std::filesystem::current_path(oldDir);
}

}  // namespace
