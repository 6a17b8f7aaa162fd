#include "agent/agentstatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The status is a process-wide object: each test starts from the same known state.
class AgentStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status.setSink(nullptr);
    status.setOutboundState("disconnected");
    status.setInboundClient(false);
    status.setResultsWaiting(-1);
    status.setSink([this](const std::string& theLine) { pushed.push_back(theLine); });
    pushed.clear();
  }
  void TearDown() override { status.setSink(nullptr); }

  AgentStatus& status = AgentStatus::instance();
  std::vector<std::string> pushed;
};

TEST_F(AgentStatusTest, LineShowsEachLinkAndTheCounts) {
  EXPECT_EQ(status.line().rfind("results to IS: disconnected; orders from IS: no client; last order stored ", 0), 0u)
      << status.line();
  status.setOutboundState("waiting for ack");
  status.setInboundClient(true);
  status.setResultsWaiting(3);
  const std::string line = status.line();
  EXPECT_EQ(line.rfind("results to IS: waiting for ack; orders from IS: client connected; ", 0), 0u) << line;
  EXPECT_NE(line.find("; last result acknowledged "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 19), "; 3 results waiting") << line;
  status.setResultsWaiting(-1);
  EXPECT_EQ(status.line().find("waiting;"), std::string::npos) << "an unknown count is left out";
}

TEST_F(AgentStatusTest, StampsReplaceNever) {
  status.orderStored();
  const std::string line = status.line();
  EXPECT_EQ(line.find("last order stored never"), std::string::npos) << line;
  EXPECT_NE(line.find("last result acknowledged never"), std::string::npos) << line;
}

// The line goes to the service manager only when it changed: a link repeating its state on every
// event must not turn into a stream of notifications.
TEST_F(AgentStatusTest, PushesOnlyChanges) {
  status.setOutboundState("connected");
  status.setOutboundState("connected");
  status.setInboundClient(false);
  status.setResultsWaiting(-1);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed.back(), status.line());
  status.resultAcknowledged();  // a new time stamp is news even when the text looks alike
  EXPECT_EQ(pushed.size(), 2u);
}

}  // namespace
