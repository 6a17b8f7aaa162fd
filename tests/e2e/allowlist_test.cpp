// Allowed peers, end to end: the built agent with lis_allow and app_allow, peers connecting from
// other loopback addresses (127.0.0.2 ... stand for other hosts).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/agentprocess.h"
#include "support/testorders.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;

// A blocking connection from theSource to 127.0.0.1:thePort; -1 when it cannot be made.
int connectFrom(const char* theSource, unsigned short thePort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, theSource, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(thePort);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends theBytes and returns what comes back within two seconds; empty when the agent closed the
// connection without an answer.
std::string exchange(int theFd, const std::string& theBytes, std::size_t theWanted) {
  (void)::send(theFd, theBytes.data(), theBytes.size(), MSG_NOSIGNAL);
  std::string got;
  while (got.size() < theWanted) {
    pollfd p{theFd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(theFd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  return got;
}

struct AllowCase {
  const char* name;
  const char* list;    // both lis_allow and app_allow
  const char* source;  // the peer's address
  bool allowed;
};

constexpr AllowCase kCases[] = {
    {"SingleAddressInside", "127.0.0.1", "127.0.0.1", true},
    {"SingleAddressOutside", "127.0.0.1", "127.0.0.2", false},
    {"V4CidrInside", "10.0.0.0/8, 127.0.0.0/30", "127.0.0.3", true},
    {"V4CidrOutside", "127.0.0.0/31", "127.0.0.2", false},
    {"V6CidrOnlyRefusesV4Peer", "::1, fd00::/8", "127.0.0.1", false},
    {"V6CidrBesideV4Address", "fd00::/8, 127.0.0.2", "127.0.0.2", true},
    {"EmptyListAllowsAny", "", "127.0.0.5", true},
};

class AllowListE2E : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowListE2E, OrderAndApplicationPorts) {
  const AllowCase& c = GetParam();
  AgentProcess agent;
  agent.writeDefaultIni(std::string("lis_allow = ") + c.list + "\napp_allow = " + c.list + "\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();

  const int order = connectFrom(c.source, agent.lisListenPort);
  ASSERT_GE(order, 0);
  const std::string ack =
      exchange(order, "\x0b" + testorders::typical("A1") + "\x1c\x0d", 1);
  ::close(order);
  const int app = connectFrom(c.source, agent.appListenPort);
  ASSERT_GE(app, 0);
  std::string request(24, '\0');
  request.replace(0, 5, "T4711");
  const std::string reply = exchange(app, request, 4);
  ::close(app);

  const std::string peer = std::string("connection from ") + c.source + " port ";
  if (c.allowed) {
    EXPECT_EQ(ack.substr(0, 4), "\x0bMSH") << "the order was not answered";
    EXPECT_EQ(reply.size(), 4u) << "the request was not answered";
    ASSERT_TRUE(agent.waitForLog("appserver: " + peer)) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("isserver: " + peer), std::string::npos) << log;
    EXPECT_EQ(log.find(" refused: address not in"), std::string::npos) << log;
  } else {
    EXPECT_EQ(ack, "") << "a refused peer was answered";
    EXPECT_EQ(reply, "") << "a refused peer was answered";
    ASSERT_TRUE(agent.waitForLog("refused: address not in app_allow")) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("isserver: " + peer), std::string::npos) << log;
    EXPECT_NE(log.find(" refused: address not in lis_allow"), std::string::npos) << log;
    // Never read: nothing of the order reached the inbound link.
    EXPECT_EQ(log.find("isserver: accepting IS client on"), std::string::npos) << log;
    EXPECT_EQ(log.find("appserver: received request"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AllowListE2E, ::testing::ValuesIn(kCases),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

// A list that does not parse stops the start: a security setting never falls back to "any".
TEST(AllowListSettings, BadListEndsTheStart) {
  AgentProcess agent;
  agent.writeDefaultIni("lis_allow = 10.0.0.0/8, lab-host\n");
  agent.start();
  const int status = agent.waitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 8);
  EXPECT_NE(agent.err().find("lis_allow: not an address or CIDR range: 'lab-host'"), std::string::npos) << agent.err();
}

}  // namespace
