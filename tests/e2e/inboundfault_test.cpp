// Inbound link faults: peers that go silent, vanish, close or reset at awkward moments, connect
// and disconnect in a storm, trickle bytes, or never read their acknowledgements. The agent must
// stay up, keep no dead connection or descriptor, store nothing of an unfinished message, and
// serve the next connection (which, by design, replaces the current one).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/agentprocess.h"
#include "support/testdb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::LoopbackClient;

std::string order(const std::string& theControlId, const std::string& theId) {
  return "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theControlId +
         "|P|2.1\rPID|1||00012345||DOE^JANE||19500101|F\rPV1|1|I|ICU^12^B^MAIN\rORC|NW\rOBR|1||" + theId +
         "^SURG||||199703151200||||||notes||P1^SKIN^Skin|1234^SMITH^JOHN|||||||||||||||U1|U2\r"
         "OBX|1|FT|HIST^History||Patient with lesion.\r";
}

std::string framed(const std::string& theMessage) { return "\x0b" + theMessage + "\x1c\x0d"; }

std::string ack(const std::string& theControlId, const std::string& theCode, const std::string& theText = "") {
  return "\x0bMSH|^~\\&|||||||ACK|" + theControlId + "|P|2.1|\rMSA|" + theCode + "|" + theControlId + "|" + theText +
         "\r\x1c\x0d";
}

std::size_t openDescriptors(pid_t thePid) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(thePid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

// Connects to thePort on loopback. The listener's backlog is one connection, so in a storm a
// connection attempt may find it full and its handshake is dropped; rather than wait a second for
// the kernel to retry, start a fresh attempt after a short wait.
LoopbackClient stormConnect(unsigned short thePort) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(thePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, 50) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return LoopbackClient(fd);
    }
    ::close(fd);
  }
  return LoopbackClient();
}

// Closes theClient with a reset instead of an orderly close.
void reset(LoopbackClient& theClient) {
  linger l{1, 0};
  ::setsockopt(theClient.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  theClient.close();
}

class InboundFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.datastore().dbEngine().execScript("INSERT INTO reportdef (report_type, section_id, status, status_priority) "
                                         "VALUES ('SURG', 'HIST', '', 99)");
    ASSERT_TRUE(agent.startServing("database = " + db.setting() + "\n")) << agent.err();
  }

  LoopbackClient connect() {
    LoopbackClient client;
    EXPECT_TRUE(client.connect(agent.lisListenPort));
    return client;
  }

  // Waits until the agent logged theCount accepted connections, so a following connection is
  // known to arrive after them.
  bool waitAccepted(std::size_t theCount) {
    return testsupport::eventually([&] {
      const std::string log = agent.log();
      std::size_t n = 0;
      for (auto at = log.find("isserver: accepting IS client on "); at != std::string::npos;
           at = log.find("isserver: accepting IS client on ", at + 1))
        ++n;
      return n >= theCount;
    });
  }

  // A fresh connection whose order is stored and answered within a few seconds.
  void expectServed(const std::string& theControlId) {
    LoopbackClient is = connect();
    ASSERT_TRUE(is.sendFramed(order(theControlId, "S" + theControlId)));
    EXPECT_EQ(is.readFramed(5s), ack(theControlId, "AA"));
  }

  std::vector<DBRow> reportIds() {
    std::vector<DBRow> rows;
    db.datastore().dbEngine().run("SELECT report_id FROM report ORDER BY report_id", {}, &rows);
    return rows;
  }

  TestDb db{TestDb::Engine::sqlite};
  AgentProcess agent;
};

// How the first connection misbehaves before a second one arrives.
struct StaleCase {
  const char* name;
  const char* sent;  // what it sent before falling silent
  bool shutdownWrite;
};

class StaleConnectionTest : public InboundFaultTest, public ::testing::WithParamInterface<StaleCase> {};

// The IS crashed or lost its network and comes back on a new connection: the old one, silent
// (half-open, from the agent's side) or half-closed, must not stand in the way.
TEST_P(StaleConnectionTest, NextConnectionIsServedAndTheStaleOneClosed) {
  LoopbackClient stale = connect();
  if (*GetParam().sent) {
    ASSERT_TRUE(stale.send(GetParam().sent));
  }
  if (GetParam().shutdownWrite) ::shutdown(stale.fd(), SHUT_WR);
  ASSERT_TRUE(waitAccepted(1));
  std::this_thread::sleep_for(300ms);
  expectServed("next");
  EXPECT_TRUE(stale.waitClosed(5s));
  EXPECT_EQ(reportIds(), (std::vector<DBRow>{{"Snext"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, StaleConnectionTest,
    ::testing::Values(StaleCase{"Idle", "", false}, StaleCase{"SilentMidMessage", "\x0bMSH|^~\\&|LAB|HOSP|PAT", false},
                      StaleCase{"SilentAfterStartBlock", "\x0b", false},
                      StaleCase{"HalfClosedMidMessage", "\x0bMSH|^~\\&|LAB|HOSP|PATH|HOSP|1997", true}),
    [](const auto& theInfo) { return std::string(theInfo.param.name); });

TEST_F(InboundFaultTest, IdleConnectionIsStillServedAfterSilence) {
  LoopbackClient is = connect();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(is.sendFramed(order("late", "S1")));
  EXPECT_EQ(is.readFramed(5s), ack("late", "AA"));
}

// The peer's last order and its end of the connection arrive together: the order is read and
// stored before the close is acted on, whether the peer waits for the answer or not.
TEST_F(InboundFaultTest, OrderFollowedByCloseIsStillStored) {
  {
    LoopbackClient is = connect();
    ASSERT_TRUE(is.sendFramed(order("c1", "S1")));
    ::shutdown(is.fd(), SHUT_WR);
    EXPECT_EQ(is.readFramed(5s), ack("c1", "AA"));
    EXPECT_TRUE(is.waitClosed(5s));
  }
  {
    LoopbackClient is = connect();
    ASSERT_TRUE(is.sendFramed(order("c2", "S2")));
    is.close();  // gone before the acknowledgement: writing it fails, which must not end the agent
  }
  ASSERT_TRUE(agent.waitForLog("isagent: successfully added (or updated) order id= S2"));
  expectServed("c3");
  EXPECT_EQ(reportIds(), (std::vector<DBRow>{{"S1"}, {"S2"}, {"Sc3"}}));
}

// A storm of short connections, each ending its own way; afterwards the agent holds no more
// descriptors than before, has stored nothing unfinished, and serves the next connection.
TEST_F(InboundFaultTest, ManyConnectsAndDisconnectsLeaveNothingBehind) {
  expectServed("warm");
  std::this_thread::sleep_for(300ms);  // the warm-up connection's close has been seen
  const std::size_t before = openDescriptors(agent.pid());
  struct Ending {
    const char* name;
    const char* sent;
    bool reset;
  };
  const Ending endings[] = {
      {"close at once", "", false},
      {"reset at once", "", true},
      {"close mid-message", "\x0bMSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|x|P|2.1\rPID|1", false},
      {"reset mid-message", "\x0bMSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|x|P|2.1\rPID|1", true},
      {"close after garbage", "\x1c\x0d\x1c\x0dnot hl7\x0b\x0b", false},
  };
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (const Ending& e : endings) {
      LoopbackClient c = stormConnect(agent.lisListenPort);
      ASSERT_GE(c.fd(), 0) << e.name << ", round " << round;
      if (*e.sent) c.send(e.sent);
      if (e.reset) {
        reset(c);
      } else {
        c.close();
      }
    }
  }
  expectServed("after");
  EXPECT_EQ(reportIds(), (std::vector<DBRow>{{"Safter"}, {"Swarm"}}));
  // The last connection may still be on its way out; give the agent a moment to see its close.
  std::size_t after = 0;
  testsupport::eventually([&] { return (after = openDescriptors(agent.pid())) <= before; });
  EXPECT_LE(after, before);
  EXPECT_EQ(::kill(agent.pid(), 0), 0) << agent.err();
}

// A peer trickling one byte a second holds the connection only until the next one arrives.
TEST_F(InboundFaultTest, PeerSendingOneBytePerSecondDoesNotHoldUpTheNext) {
  LoopbackClient slow = connect();
  std::atomic<bool> stop{false};
  std::atomic<int> sentBytes{0};
  std::thread trickle([&] {
    const std::string bytes = framed(order("slow", "SLOW"));
    for (char b : bytes) {
      if (stop || !slow.send(std::string(1, b))) return;
      ++sentBytes;
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2500ms);
  const auto asked = std::chrono::steady_clock::now();
  expectServed("fast");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // The trickling connection was closed for the new one: its sends fail from now on.
  EXPECT_TRUE(slow.waitClosed(5s));
  stop = true;
  trickle.join();
  EXPECT_GE(sentBytes.load(), 2);
  EXPECT_EQ(reportIds(), (std::vector<DBRow>{{"Sfast"}}));
}

// An order arriving in one-byte pieces is put together across many reads and answered once.
TEST_F(InboundFaultTest, OrderArrivingByteByByteIsAnsweredOnceComplete) {
  LoopbackClient is = connect();
  int on = 1;
  ::setsockopt(is.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string bytes = framed(order("bytes", "SB"));
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    ASSERT_TRUE(is.send(bytes.substr(i, 1)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(is.readFramed(200ms), "");
  ASSERT_TRUE(is.send(bytes.substr(bytes.size() - 1)));
  EXPECT_EQ(is.readFramed(5s), ack("bytes", "AA"));
}

// A peer that sends orders but never reads the answers must not make the agent queue without
// bound or stop serving: it is dropped, and the next connection works.
TEST_F(InboundFaultTest, PeerThatNeverReadsItsAcknowledgementsIsDropped) {
  LoopbackClient deaf;
  int small = 4096;
  deaf.connect(agent.lisListenPort);
  ::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Long control ids make long answers; a missing patient name makes the order a quick refusal.
  const std::string controlId(30000, 'k');
  const std::string refused = framed("MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + controlId +
                                     "|P|2.1\rPID|1||X||^JANE||19500101\rORC|NW\rOBR|1||S9^SURG\r");
  int sent = 0;
  for (; sent < 1000; ++sent)
    if (!deaf.send(refused)) break;
  EXPECT_LT(sent, 1000) << "the agent kept queueing answers nobody reads";
  EXPECT_TRUE(agent.waitForLog("isserver: IS client does not read its acknowledgements;", 10s, "agent.err"));
  expectServed("heard");
}

}  // namespace
