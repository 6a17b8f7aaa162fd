// The two logs across a restart and a rotation: the previous run's lines are kept as .1, and
// SIGHUP makes the running agent write on under the old names.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "support/agentprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Starts the agent again and waits until its own log (not the previous run's) says it is active.
bool restart(AgentProcess& theAgent, const std::string& thePreviousLog) {
  theAgent.start();
  return eventually([&] {
    const std::string log = theAgent.log();
    return log != thePreviousLog && log.find("isagent: Interface Agent activated.") != std::string::npos;
  });
}

// Connects as the IS and sends theText, which is no HL7 message; true once each log has its line
// of it (the connection in agent.log, the text in agent.err).
bool lineInEachLog(AgentProcess& theAgent, LoopbackClient& theIs, const std::string& theText) {
  return theIs.connect(theAgent.lisListenPort) && theIs.sendFramed(theText) &&
         theAgent.waitForLog("isserver: accepting IS client on") && theAgent.waitForLog(theText, kPatience, "agent.err");
}

TEST(LogFiles, RestartKeepsThePreviousRunAsDotOne) {
  AgentProcess agent;
  agent.writeDefaultIni();
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.log();
  // A line only the first run writes, in each log.
  LoopbackClient is;
  ASSERT_TRUE(lineInEachLog(agent, is, "garbage without a header")) << agent.log() << agent.err();
  is.close();
  ASSERT_EQ(agent.stop(SIGTERM), 0);
  const std::string firstLog = agent.log();
  const std::string firstErr = agent.err();

  ASSERT_TRUE(restart(agent, firstLog)) << agent.log();
  EXPECT_EQ(readFile(agent.dir() / "agent.log.1"), firstLog);
  EXPECT_EQ(readFile(agent.dir() / "agent.err.1"), firstErr);
  EXPECT_EQ(agent.log().find("isserver: accepting IS client on"), std::string::npos) << agent.log();
  EXPECT_EQ(agent.err().find("garbage"), std::string::npos) << agent.err();
  ASSERT_EQ(agent.stop(SIGTERM), 0);

  // One generation: the third start replaces .1 with the second run's logs.
  const std::string secondLog = agent.log();
  ASSERT_TRUE(restart(agent, secondLog)) << agent.log();
  EXPECT_EQ(readFile(agent.dir() / "agent.log.1"), secondLog);
  EXPECT_FALSE(fs::exists(agent.dir() / "agent.log.2"));
}

TEST(LogFiles, HangupAfterARenameWritesTheNextLinesToNewFiles) {
  AgentProcess agent;
  agent.writeDefaultIni();
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.log();
  LoopbackClient app;
  ASSERT_TRUE(app.connect(agent.appListenPort));
  ASSERT_TRUE(agent.waitForLog("appserver: connected to application client on"));

  fs::rename(agent.dir() / "agent.log", agent.dir() / "agent.log-rotated");
  fs::rename(agent.dir() / "agent.err", agent.dir() / "agent.err-rotated");
  ::kill(agent.pid(), SIGHUP);
  // The hangup is handled before events that come after it: wait for the new files. They are
  // opened one after the other, so agent.log alone does not mean agent.err is there yet.
  ASSERT_TRUE(eventually([&] { return fs::exists(agent.dir() / "agent.log") && fs::exists(agent.dir() / "agent.err"); }));

  LoopbackClient is;
  ASSERT_TRUE(lineInEachLog(agent, is, "not an order")) << agent.log() << agent.err();
  const std::string rotated = readFile(agent.dir() / "agent.log-rotated");
  EXPECT_NE(rotated.find("appserver: connected to application client on"), std::string::npos);
  EXPECT_EQ(rotated.find("isserver: accepting IS client on"), std::string::npos);
  EXPECT_EQ(readFile(agent.dir() / "agent.err-rotated").find("not an order"), std::string::npos);

  // Nothing else happened: the connections stand and the agent still answers.
  EXPECT_EQ(agent.log().find("terminating"), std::string::npos) << agent.log();
  app.close();
  is.close();
}

}  // namespace
