// The outbound link's connection handling against a real agent core (without its event loop):
// every socket the link stops using leaves the registry, and every failed attempt is retried.

#include "agent/isclient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/isagent.h"
#include "agent/settings.h"
#include "support/agentprocess.h"
#include "support/testdb.h"

namespace {

using testsupport::freePort;
using testsupport::LoopbackListener;


constexpr int WSAETIMEDOUT = 10060;

class ClientConnection : public testing::Test {
 protected:
  void SetUp() override {
    itsOldDir = std::filesystem::current_path();
    std::filesystem::current_path(itsDir);  // the link opens reject.log in the working directory
    itsPort = freePort();
    LIS_host = "127.0.0.1";
    LIS_host_port = std::to_string(itsPort);
    LIS_listen_port = "0";
    app_listen_port = "0";
    Database_conninfo = itsDir + "/zavuda.db";
    itsAgent = std::make_unique<ISAgent>(nullptr);
    theAgent = itsAgent.get();
  }
  void TearDown() override {
    theAgent = nullptr;
    itsAgent.reset();
    resetSettings();
    std::filesystem::current_path(itsOldDir);
    std::filesystem::remove_all(itsDir);
  }
  ISClient& client() { return *itsAgent->Client(); }

  std::string itsDir = TestDb::makeTempDir();
  std::filesystem::path itsOldDir;
  unsigned short itsPort = 0;
  std::unique_ptr<ISAgent> itsAgent;
};

TEST_F(ClientConnection, RefusedAtOnceLeavesNoSocketAndRetries) {
  EXPECT_NE(client().Connect(), 0);
  EXPECT_EQ(client().ItsSocket(), nullptr);
  EXPECT_EQ(itsAgent->SocketCount(), 0u);
  EXPECT_TRUE(itsAgent->ConnectTimerOn());
}

TEST_F(ClientConnection, LaterConnectReplacesTheEarlierSocket) {
  LoopbackListener is(itsPort);
  ASSERT_EQ(client().Connect(), 0);
  ipcSocket* first = client().ItsSocket();
  ASSERT_NE(first, nullptr);
  const int firstId = first->ID();
  ASSERT_EQ(client().Connect(), 0);
  EXPECT_EQ(itsAgent->SocketCount(), 1u);
  EXPECT_EQ(itsAgent->GetWSocket(client().ItsSocket()->ID())->ItsSocket(), client().ItsSocket());
  if (client().ItsSocket()->ID() != firstId) {
    EXPECT_EQ(itsAgent->GetWSocket(firstId), nullptr);
  }
}

// A connect event with an error other than a refusal used to leave the link down for good.
TEST_F(ClientConnection, ConnectEventWithAnyErrorIsRetried) {
  LoopbackListener is(itsPort);
  ASSERT_EQ(client().Connect(), 0);
  itsAgent->SetConnectTimer(false);
  client().HandleSockEvent(client().ItsSocket(), SockEventConnect, WSAETIMEDOUT);
  EXPECT_EQ(client().ItsSocket(), nullptr);
  EXPECT_EQ(itsAgent->SocketCount(), 0u);
  EXPECT_TRUE(itsAgent->ConnectTimerOn());
  EXPECT_EQ(client().ItsConnectState(), ISClient::disconnected);
}

TEST_F(ClientConnection, DisconnectWithoutSocketIsHarmless) {
  itsAgent->SetAckWaitTimer(true);
  client().Disconnect();
  EXPECT_EQ(client().ItsSocket(), nullptr);
  EXPECT_TRUE(itsAgent->ConnectTimerOn());
  EXPECT_FALSE(itsAgent->AckWaitTimerOn());
}

TEST_F(ClientConnection, WriteBeforeConnectedSendsNothing) {
  LoopbackListener is(itsPort);
  ASSERT_EQ(client().Connect(), 0);
  ASSERT_EQ(client().ItsSocket()->Unblock(), 0);  // the event loop would have made it non-blocking
  EXPECT_EQ(client().Write("x", 1), -1);
}

}  // namespace
