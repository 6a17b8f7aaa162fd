// The built agent's runtime: start, listen, stop, service status reports, pause and continue.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agentprocess.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Plays the service manager's notification socket.
class NotifySocket {
 public:
  // Binds a datagram Unix socket at thePath and throws if the bind fails; the agent is expected to
  // send its status notifications to this address.
  explicit NotifySocket(const fs::path& thePath) : itsPath(thePath.string()) {
    itsFd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and at most sun_path minus one bytes are copied, so the last byte
    // stays a terminating zero; a longer path is cut short.
    std::strncpy(a.sun_path, itsPath.c_str(), sizeof a.sun_path - 1);
    if (::bind(itsFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + itsPath);
  }
  ~NotifySocket() { ::close(itsFd); }
  // The entry that a test hands to the agent's start so the agent finds this socket.
  std::string env() const { return "NOTIFY_SOCKET=" + itsPath; }

  // Reads datagrams until one equals or starts with thePrefix; false on time-out.
  bool waitFor(const std::string& thePrefix, std::chrono::milliseconds theTimeout = 10s) {
    // The deadline is fixed once, so datagrams that do not match never extend the wait; each poll
    // gets only the time that is left.
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{itsFd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      char buffer[1024];
      const ssize_t n = ::recv(itsFd, buffer, sizeof buffer, 0);
      // An empty or failed read is skipped and the loop polls again until the deadline.
      if (n <= 0) continue;
      // Every datagram, matching or not, is kept in arrival order, so a test can check the earlier
      // start-up steps afterwards; anything past 1024 bytes is cut off.
      received.emplace_back(buffer, size_t(n));
      // rfind at position 0 is a starts-with test, so an exact match such as "READY=1" also
      // counts.
      if (received.back().rfind(thePrefix, 0) == 0) return true;
    }
  }

  std::vector<std::string> received;

 private:
  std::string itsPath;
  int itsFd;
};

// Sums the user and system CPU time of thePid, in clock ticks, from its /proc stat line.
long cpuTicks(pid_t thePid) {
  std::ifstream stat("/proc/" + std::to_string(thePid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which is in parentheses): utime is the 14th, stime the 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Tests that start the agent without a notification socket must not see one inherited from the
  // environment that runs the tests.
  void SetUp() override { ::unsetenv("NOTIFY_SOCKET"); }
  AgentProcess agent;
};

// The parameter is the signal used to stop the agent.
class ForegroundStop : public RuntimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForegroundStop, ListensThenEndsCleanly) {
  agent.writeDefaultIni();
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.log() << agent.err();
  LoopbackClient is, app;
  EXPECT_TRUE(is.connect(agent.lisListenPort, 2s));
  EXPECT_TRUE(app.connect(agent.appListenPort, 2s));
  const int status = agent.stop(GetParam());
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(agent.log().find("agentmain: agent terminating normally\n"), std::string::npos) << agent.log();
  // Both open connections must be closed by the agent as it ends.
  EXPECT_TRUE(is.waitClosed(2s));
  EXPECT_TRUE(app.waitClosed(2s));
}

INSTANTIATE_TEST_SUITE_P(Signals, ForegroundStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

TEST_F(RuntimeTest, ServiceStartWithoutTheServiceManagerFails) {
  agent.writeDefaultIni();
  agent.start({});
  const int status = agent.waitExit(10s);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(agent.log().find("agentmain: ErrorHandler: In StartServiceCtrlDispatcher\n   Error number: 1063\n"),
            std::string::npos)
      << agent.log();
  EXPECT_EQ(agent.log().find("isagent: Interface Agent activated."), std::string::npos);
}

TEST_F(RuntimeTest, ServiceReportsItsStatesAndPauseHoldsEvents) {
  NotifySocket notify(agent.dir() / "notify");
  agent.writeDefaultIni();
  agent.start({}, {notify.env()});
  ASSERT_TRUE(notify.waitFor("READY=1")) << agent.log() << agent.err();
  // Three start-up steps and then "READY=1", in that order.
  ASSERT_GE(notify.received.size(), 4u);
  EXPECT_EQ(notify.received[0], "STATUS=Starting (step 1)");
  EXPECT_EQ(notify.received[1], "STATUS=Starting (step 2)");
  EXPECT_EQ(notify.received[2], "STATUS=Starting (step 3)");
  EXPECT_TRUE(agent.waitForLog("isagent: Interface Agent activated."));

  ::kill(agent.pid(), SIGUSR1);
  ASSERT_TRUE(notify.waitFor("STATUS=Pausing"));
  ASSERT_TRUE(notify.waitFor("STATUS=Paused"));
  // A connection made while paused waits in the backlog; its accept is handled after continue.
  LoopbackClient app;
  ASSERT_TRUE(app.connect(agent.appListenPort, 2s));
  // Time in which an agent that was not paused would have handled the connection; the log must not
  // show its appserver event yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.log().find("agentmain: sending appserver event=8"), std::string::npos);

  ::kill(agent.pid(), SIGUSR2);
  ASSERT_TRUE(notify.waitFor("STATUS=Continuing"));
  ASSERT_TRUE(notify.waitFor("READY=1"));
  // After continue, the connection from the backlog is accepted and logged without error.
  EXPECT_TRUE(agent.waitForLog("agentmain: sending appserver event=8, error = 0."));

  const int status = agent.stop(SIGTERM);
  // stop has already returned the wait status, so the stopping reports are queued on the socket;
  // the 2 s only limits reading them.
  EXPECT_TRUE(notify.waitFor("STOPPING=1\nSTATUS=Stopping", 2s));
  EXPECT_TRUE(notify.waitFor("STATUS=Stopped", 2s));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(agent.log().find("agentmain: terminating service...\n"), std::string::npos);
  EXPECT_NE(agent.log().find("agentmain: agent terminating normally\n"), std::string::npos);
}

TEST_F(RuntimeTest, StopWhilePausedEndsTheService) {
  NotifySocket notify(agent.dir() / "notify");
  agent.writeDefaultIni();
  agent.start({}, {notify.env()});
  ASSERT_TRUE(notify.waitFor("READY=1")) << agent.log();
  ::kill(agent.pid(), SIGUSR1);
  ASSERT_TRUE(notify.waitFor("STATUS=Paused"));
  // A paused agent must still end on SIGTERM within 5 s.
  const int status = agent.stop(SIGTERM, 5s);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A busy loop or a short poll time-out would show as CPU time while nothing happens.
TEST_F(RuntimeTest, IdleAgentUsesNoCpu) {
  agent.writeDefaultIni();
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.log();
  std::this_thread::sleep_for(500ms);  // past the start-up work and the first connect attempt
  const long before = cpuTicks(agent.pid());
  std::this_thread::sleep_for(3s);
  const long used = cpuTicks(agent.pid()) - before;
  // A few ticks allow for timer wake-ups; a busy loop would use far more.
  EXPECT_LE(used, 3) << "clock ticks of CPU time in 3 s of idleness";
}

// The outbound link retries every 20 seconds while the IS cannot be reached.
TEST_F(RuntimeTest, UnreachableIsIsRetriedOnTheConnectTimer) {
  agent.writeDefaultIni();
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.log();
  // The first connect fails because no listener exists yet; the listener opens only after that
  // logged failure.
  ASSERT_TRUE(agent.waitForLog("agentmain: sending risclient event=16, error = 10061.", 5s)) << agent.log();
  LoopbackListener is(agent.lisHostPort);
  const auto start = std::chrono::steady_clock::now();
  LoopbackClient link = is.accept(25s);
  EXPECT_GE(link.fd(), 0) << agent.log();
  // A retry sooner than 5 s after the failure would mean the agent did not wait for its connect
  // timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s) << "retried before its period";
  const int status = agent.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
