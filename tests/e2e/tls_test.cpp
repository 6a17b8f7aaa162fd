// TLS on the IS links, end to end: the built agent with certificates made for the test by the
// openssl command (tests/e2e/make-certs.sh), and the IS played by Python's ssl module
// (tests/e2e/tls_peer.py), all on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/agentprocess.h"
#include "support/testdb.h"
#include "support/testorders.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::freePort;
using testsupport::TempDir;

// Each Peer runs this script with python3, with the mode word as its first argument (order, is,
// drop, is-drop).
const std::string kPeer = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/tls_peer.py";

// The certificates, made once for all tests.
class Certs {
 public:
  // The function-local static is built on the first call and then shared by every test in the
  // process, so make-certs.sh runs at most once. When it failed, later calls return the same
  // object with ok false; nothing reruns it.
  static const Certs& get() {
    static Certs certs;
    return certs;
  }
  // Gives the path of a file in the certificate directory, e.g. c("ca.pem") is "<dir>/ca.pem".
  // Whether the file exists is not checked, which is how LoadFailuresEndTheStart builds a path to
  // "missing.pem".
  std::string operator()(const std::string& theName) const { return (itsDir.path() / theName).string(); }
  // True only when make-certs.sh exited with status 0. TlsAgent::SetUp and LoadFailuresEndTheStart
  // assert it before they use any path.
  bool ok = false;

 private:
  // itsDir is constructed before this body runs, so its path exists when the script is called with
  // it as its only argument through the shell.
  Certs() {
    const std::string command = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/make-certs.sh " + itsDir.path().string();
    ok = std::system(command.c_str()) == 0;
  }
  // Lives as long as the static Certs, so the files stay in place until the test process ends.
  TempDir itsDir;
};

// tls_peer.py as a child process whose output is read line by line.
class Peer {
 public:
  // Both pipe ends carry O_CLOEXEC, and dup2 does not copy that flag. The child's stdout and
  // stderr therefore stay on the pipe across execv, while the original descriptors close.
  explicit Peer(std::vector<std::string> theArgs) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    itsPid = ::fork();
    if (itsPid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> argv;
      // execv takes mutable char*, so writable strings are used: this static, a copy of kPeer, and
      // theArgs, which the constructor takes by value.
      static std::string python = "/usr/bin/python3";
      argv.push_back(python.data());
      std::string script = kPeer;
      argv.push_back(script.data());
      for (auto& a : theArgs) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps only the read end. With its own write end closed, read returns 0 once the
    // child has ended, and line() then gives an empty string.
    itsFd = out[0];
  }
  // SIGTERM followed by waitpid ends and reaps the child, so no peer outlives its test or the
  // block that holds it.
  ~Peer() {
    if (itsPid > 0) {
      ::kill(itsPid, SIGTERM);
      ::waitpid(itsPid, nullptr, 0);
    }
    if (itsFd >= 0) ::close(itsFd);
  }
  // A copy would kill and close the same pid and descriptor a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line that starts with one of thePrefixes (others are skipped); empty on time-out or end.
  std::string line(const std::vector<std::string>& thePrefixes, std::chrono::milliseconds theTimeout = 15s) {
    // One deadline covers the whole call. Skipped lines and several reads all count against the
    // same theTimeout.
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    for (;;) {
      std::size_t eol;
      // Whole lines already buffered are taken first, including those left over from an earlier
      // call. A line that matches no prefix is thrown away, so a later call with other prefixes
      // never sees it.
      while ((eol = itsBuffer.find('\n')) != std::string::npos) {
        std::string next = itsBuffer.substr(0, eol);
        itsBuffer.erase(0, eol + 1);
        // rfind(p, 0) == 0 holds only when next begins with p; e.g. "error=x" matches the prefix
        // "error=".
        for (const auto& p : thePrefixes)
          if (next.rfind(p, 0) == 0) return next;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{itsFd, POLLIN, 0};
      // Waits at most the time left. On time-out or a poll error the result is empty, and any
      // partial line without a newline stays in itsBuffer.
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::string();
      char buffer[4096];
      const ssize_t n = ::read(itsFd, buffer, sizeof buffer);
      // Zero means the child closed its output; a negative value is a read error. Both end the
      // wait with an empty string.
      if (n <= 0) return std::string();
      itsBuffer.append(buffer, std::size_t(n));
    }
  }

 private:
  pid_t itsPid = -1;
  int itsFd = -1;
  std::string itsBuffer;
};

// Two lowercase digits per byte, high nibble first; e.g. '\r' (13) becomes "0d". This lets framed
// bytes, control bytes included, travel as a command-line argument.
std::string hex(const std::string& theBytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : theBytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex two characters at a time; a trailing odd character is ignored.
std::string unhex(const std::string& theHex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < theHex.size(); i += 2) out += char(std::stoi(theHex.substr(i, 2), nullptr, 16));
  return out;
}

// Wraps testorders::typical between the start byte and the end bytes. theId is the report id the
// order creates; OrdersInOverMutualTlsAreStoredAndRecorded looks for the default.
std::string framed(const std::string& theControlId, const std::string& theId = "S97-104") {
  return "\x0b" + testorders::typical(theControlId, theId) + "\x1c\x0d";
}

// Sends one order over TLS; the acknowledgement's text, or "error=..." when the handshake failed.
std::string sendOrder(unsigned short thePort, const std::string& theCert, const std::string& theControlId) {
  // An empty theCert passes "-" as both certificate and key, so the peer offers no client
  // certificate. The result is the decoded acknowledgement after "ack=", or else the raw "error="
  // line, or an empty string on time-out.
  const Certs& c = Certs::get();
  const std::string cert = theCert.empty() ? "-" : c(theCert + ".pem");
  const std::string key = theCert.empty() ? "-" : c(theCert + ".key");
  Peer peer({"order", std::to_string(thePort), c("ca.pem"), cert, key, hex(framed(theControlId))});
  const std::string out = peer.line({"ack=", "error="});
  return out.rfind("ack=", 0) == 0 ? unhex(out.substr(4)) : out;
}

// A plain substring test, so an "AE" answer, an error line or an empty string all give false.
bool isAA(const std::string& theAck, const std::string& theControlId) {
  return theAck.find("MSA|AA|" + theControlId) != std::string::npos;
}

// The agent with an SQLite database seeded for orders and results.
class TlsAgent : public ::testing::Test {
 protected:
  // Each test gets its own SQLite database. lisHostPort is chosen before start() so a test can
  // have an IS peer listening on it before the agent comes up.
  void SetUp() override {
    ASSERT_TRUE(Certs::get().ok) << "the test certificates could not be made";
    itsDb = std::make_unique<TestDb>(TestDb::Engine::sqlite, false);
    sql("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
        "('SURG', 'HIST', '', 99), ('SURG', 'DX', '<Signed>', 1)");
    for (auto [id, physician] : {std::pair{"ua", "U1"}, {"ub", "U2"}, {"pat1", "1234"}, {"own1", "5678"}})
      sql("INSERT INTO users (id, physician_id) VALUES (?, ?)", {id, physician});
    agent.lisHostPort = freePort();
  }

  // The CA, certificate and key settings are written for both directions, and theIni adds the TLS
  // mode lines. The ASSERT here only leaves this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  void start(const std::string& theIni) {
    const Certs& c = Certs::get();
    agent.writeDefaultIni("database = " + itsDb->setting() + "\ntls_ca = " + c("ca.pem") + "\ntls_cert = " +
                          c("server.pem") + "\ntls_key = " + c("server.key") + "\n" + theIni);
    ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  }

  std::vector<DBRow> sql(const std::string& theSql, const std::vector<DBValue>& theValues = {}) {
    std::vector<DBRow> rows;
    itsDb->datastore().dbEngine().run(theSql, theValues, &rows);
    return rows;
  }

  // Leaves one DX section of S97-200 in state 'Changed' with sent_to_lis 'N'. The result tests
  // then expect it either to become "<Sent>/Y" or to stay "Changed/N".
  void seedResult() {
    sql("INSERT INTO report (report_id, report_type, status, state, lastchange, hissync, attending_id, owner_id, "
        "onhis) VALUES ('S97-200', 'SURG', '<Accessioned>', '', '1997-03-15 16:45:10', 'SYNC1', 'pat1', 'own1', 1)");
    sql("INSERT INTO section (report_id, section_id, \"text\", state, contributors, sent_to_lis) "
        "VALUES ('S97-200', 'DX', 'Benign.', 'Changed', 'own1', 'N')");
  }

  // Formats "state/sent_to_lis", e.g. "Changed/N", or "missing" when there is no row.
  std::string sectionState() {
    const auto rows = sql("SELECT state, sent_to_lis FROM section WHERE report_id = 'S97-200'");
    return rows.empty() ? "missing" : rows[0][0].value_or("") + "/" + rows[0][1].value_or("");
  }

  // The agent still serves: an application request is answered.
  bool appAnswers() {
    testsupport::LoopbackClient app;
    if (!app.connect(agent.appListenPort)) return false;
    // A 24-byte request, zero-padded after "T4711". It counts as served only when exactly 4 bytes
    // come back within 5 s.
    std::string request(24, '\0');
    request.replace(0, 5, "T4711");
    return app.send(request) && app.readExactly(4, 5s).size() == 4;
  }

  AgentProcess agent;
  std::unique_ptr<TestDb> itsDb;
};

TEST_F(TlsAgent, OrdersInOverMutualTlsAreStoredAndRecorded) {
  ASSERT_NO_FATAL_FAILURE(start("lis_listen_tls = require-client-cert\n"));
  const std::string ack = sendOrder(agent.lisListenPort, "client", "C1");
  EXPECT_TRUE(isAA(ack, "C1")) << ack << agent.err();
  EXPECT_EQ(sql("SELECT report_id FROM report WHERE report_id = 'S97-104'").size(), 1u);
  const std::string log = agent.log();
  // The log must show both the TLS version and the client certificate's subject for the accepted
  // connection.
  EXPECT_NE(log.find(" accepted, TLSv1.3, peer certificate subject CN=lab-is"), std::string::npos) << log;
  // Nothing of the key reaches the log: its path is echoed, never its content.
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TlsAgent, ResultsOutOverMutualTlsAreAcknowledgedAndRecorded) {
  seedResult();
  const Certs& c = Certs::get();
  // The IS requires the agent's certificate; the agent checks the IS's against tls_ca and 127.0.0.1.
  Peer is({"is", std::to_string(agent.lisHostPort), c("ca.pem"), c("server.pem"), c("server.key"), "20"});
  // The peer must be listening before start(), so that the agent's first outbound connection meets
  // it.
  ASSERT_EQ(is.line({"listening"}), "listening");
  ASSERT_NO_FATAL_FAILURE(start("lis_tls = on\n"));
  // The IS reports the agent's certificate subject after a finished TLS 1.3 handshake.
  EXPECT_EQ(is.line({"connected", "error="}), "connected TLSv1.3 agent-host");
  EXPECT_EQ(is.line({"result="}).rfind("result=", 0), 0u);
  ASSERT_TRUE(agent.waitForLog("zedu1client: received HL7:")) << agent.log();
  // The section's state is polled because it is written after the acknowledgement arrives.
  EXPECT_TRUE(testsupport::eventually([&] { return sectionState() == "<Sent>/Y"; })) << sectionState();
  EXPECT_NE(agent.log().find("isclient: connected to 127.0.0.1 port " + std::to_string(agent.lisHostPort) +
                             ", TLSv1.3, peer certificate subject CN=agent-host"),
            std::string::npos)
      << agent.log();
}

struct InboundRefusal {
  const char* name;
  const char* mode;  // lis_listen_tls
  // Besides a certificate name, "plain" and "tls-on-plain" choose other client paths in the test
  // body.
  const char* cert;  // the IS's certificate; "" none, "plain" plain text, "tls-on-plain" a TLS client on a plain port
  // A substring that the agent's log must contain after the refusal.
  const char* reason;
};

constexpr InboundRefusal kInbound[] = {
    {"NoClientCertificate", "require-client-cert", "", "refused: TLS handshake failed: no certificate"},
    {"CertificateOfAnotherCa", "require-client-cert", "rogue", "refused: TLS handshake failed: unknown issuer"},
    {"ExpiredClientCertificate", "require-client-cert", "expired", "refused: TLS handshake failed: certificate expired"},
    {"PlainTextOnTlsPort", "on", "plain", "refused: TLS handshake failed: plain text on a TLS port"},
    {"TlsOnPlainPort", "off", "tls-on-plain", "refused: TLS handshake on a plain port"},
};

class TlsInboundRefused : public TlsAgent, public ::testing::WithParamInterface<InboundRefusal> {};

// Each refusal has its line; nothing is stored, and the agent goes on serving the next IS.
TEST_P(TlsInboundRefused, LoggedAndAgentServesOn) {
  const InboundRefusal& r = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(std::string("lis_listen_tls = ") + r.mode + "\n"));
  const std::string cert = r.cert;
  // Plain text on a TLS port gets no framed answer. A TLS client on a plain port sees its
  // handshake fail. Any other case gets a connection that yields no "AA".
  if (cert == "plain") {
    testsupport::LoopbackClient plain;
    ASSERT_TRUE(plain.connect(agent.lisListenPort));
    ASSERT_TRUE(plain.send(framed("C1")));
    EXPECT_EQ(plain.readFramed(3s), "");
  } else if (cert == "tls-on-plain") {
    EXPECT_EQ(sendOrder(agent.lisListenPort, "client", "C1").rfind("error=", 0), 0u);
  } else {
    const std::string answer = sendOrder(agent.lisListenPort, cert, "C1");
    EXPECT_FALSE(isAA(answer, "C1")) << answer;
  }
  EXPECT_TRUE(agent.waitForLog(r.reason)) << agent.log();
  // No refused connection may leave a report behind.
  EXPECT_EQ(sql("SELECT report_id FROM report").size(), 0u);
  // The next IS, with a good certificate (or plain on the plain port), is served.
  if (cert == "tls-on-plain") {
    testsupport::LoopbackClient plain;
    ASSERT_TRUE(plain.connect(agent.lisListenPort));
    ASSERT_TRUE(plain.send(framed("C2")));
    EXPECT_TRUE(isAA(plain.readFramed(5s), "C2"));
  } else {
    const std::string ack = sendOrder(agent.lisListenPort, "client", "C2");
    EXPECT_TRUE(isAA(ack, "C2")) << ack << agent.log();
  }
}

// Each instance is named after its name field, e.g.
// Table/TlsInboundRefused.LoggedAndAgentServesOn/NoClientCertificate.
INSTANTIATE_TEST_SUITE_P(Table, TlsInboundRefused, ::testing::ValuesIn(kInbound),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

struct OutboundRefusal {
  const char* name;
  const char* cert;  // the IS's certificate
  const char* reason;
};

constexpr OutboundRefusal kOutbound[] = {
    {"IsCertificateNamesAnotherHost", "otherhost", "failed: name mismatch"},
    {"IsCertificateExpired", "expired", "failed: certificate expired"},
    {"IsCertificateOfAnotherCa", "rogue", "failed: unknown issuer"},
};

class TlsOutboundRefused : public TlsAgent, public ::testing::WithParamInterface<OutboundRefusal> {};

TEST_P(TlsOutboundRefused, NothingSentAndAgentGoesOn) {
  const OutboundRefusal& r = GetParam();
  seedResult();
  const Certs& c = Certs::get();
  // Each case gives the IS the listed certificate and key. Under the IS's own name, the agent's
  // log line records why it refused that certificate.
  Peer is({"is", std::to_string(agent.lisHostPort), "-", c(std::string(r.cert) + ".pem"),
           c(std::string(r.cert) + ".key"), "20"});
  ASSERT_EQ(is.line({"listening"}), "listening");
  ASSERT_NO_FATAL_FAILURE(start("lis_tls = on\n"));
  EXPECT_EQ(is.line({"connected", "error="}, 5s).rfind("error=", 0), 0u);
  EXPECT_TRUE(agent.waitForLog(std::string("isclient: TLS handshake with 127.0.0.1 port ") +
                               std::to_string(agent.lisHostPort) + " " + r.reason))
      << agent.log();
  // A short wait: since the handshake already failed, no result may reach the IS.
  EXPECT_EQ(is.line({"result="}, 300ms), "");
  // The section stays unsent, so it can still go out over a later good link.
  EXPECT_EQ(sectionState(), "Changed/N");
  EXPECT_TRUE(appAnswers());
}

INSTANTIATE_TEST_SUITE_P(Table, TlsOutboundRefused, ::testing::ValuesIn(kOutbound),
                         [](const auto& theInfo) { return std::string(theInfo.param.name); });

// A peer that gives up at any step of the handshake costs the agent nothing: it is logged, and the
// next IS is served.
TEST_F(TlsAgent, DroppedAtEachHandshakeStep) {
  ASSERT_NO_FATAL_FAILURE(start("lis_listen_tls = on\n"));
  const Certs& c = Certs::get();
  for (int step = 0; step <= 3; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    {
      // The block ends the dropper, through ~Peer, before the next order is sent on a new
      // connection.
      Peer dropper({"drop", std::to_string(agent.lisListenPort), c("ca.pem"), std::to_string(step)});
      EXPECT_EQ(dropper.line({"dropped"}), "dropped");
    }
    const std::string id = "D" + std::to_string(step);
    // With no client certificate; mode "on" does not require one.
    const std::string ack = sendOrder(agent.lisListenPort, "", id);
    EXPECT_TRUE(isAA(ack, id)) << ack << agent.log();
  }
  const std::string log = agent.log();
  // This line is looked for once over all four steps, not after each one.
  EXPECT_NE(log.find("refused: TLS handshake failed: peer closed the connection during the handshake"),
            std::string::npos)
      << log;
}

class TlsOutboundDropped : public TlsAgent, public ::testing::WithParamInterface<int> {};

// An IS that gives up at any step of the handshake: nothing is sent, the attempt is logged and
// retried, and the agent goes on.
TEST_P(TlsOutboundDropped, AtHandshakeStep) {
  seedResult();
  const Certs& c = Certs::get();
  Peer is({"is-drop", std::to_string(agent.lisHostPort), c("server.pem"), c("server.key"), std::to_string(GetParam())});
  ASSERT_EQ(is.line({"listening"}), "listening");
  ASSERT_NO_FATAL_FAILURE(start("lis_tls = on\n"));
  EXPECT_EQ(is.line({"dropped"}), "dropped");
  const std::string peer = "127.0.0.1 port " + std::to_string(agent.lisHostPort);
  // Steps 0 to 2 end the connect attempt itself. At step 3 the client's side is already complete,
  // so a connection is logged and then lost.
  if (GetParam() < 3) {
    EXPECT_TRUE(agent.waitForLog("isclient: TLS handshake with " + peer + " failed: ")) << agent.log();
    EXPECT_TRUE(agent.waitForLog("isclient: failure connecting to IS.")) << agent.log();
  } else {
    // With the server's whole answer the client's side of TLS 1.3 is done: a connection, then lost.
    EXPECT_TRUE(agent.waitForLog("isclient: connected to " + peer + ", TLSv1.3")) << agent.log();
    EXPECT_TRUE(agent.waitForLog("isclient: lost connection with IS server.")) << agent.log();
  }
  EXPECT_EQ(sectionState(), "Changed/N");
  EXPECT_TRUE(appAnswers());
}

INSTANTIATE_TEST_SUITE_P(Steps, TlsOutboundDropped, ::testing::Values(0, 1, 2, 3));

// A handshake that stalls is dropped after 10 s; the agent serves others meanwhile, and the IS
// connection stays: only a connection that has finished its handshake replaces it.
TEST_F(TlsAgent, StalledHandshakeDroppedAfterTimeOut) {
  ASSERT_NO_FATAL_FAILURE(start("lis_listen_tls = on\n"));
  const Certs& c = Certs::get();
  Peer is({"order", std::to_string(agent.lisListenPort), c("ca.pem"), "-", "-", hex(framed("C1", "S97-1")), "1",
           hex(framed("C2", "S97-2"))});
  EXPECT_TRUE(isAA(unhex(is.line({"ack=", "error="}).substr(4)), "C1"));
  // A plain TCP connection that sends nothing, so its handshake never finishes. Meanwhile C2 must
  // still be answered on the peer's established link.
  testsupport::LoopbackClient staller;
  ASSERT_TRUE(staller.connect(agent.lisListenPort));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(isAA(unhex(is.line({"ack=", "error="}).substr(4)), "C2")) << agent.log();
  EXPECT_TRUE(appAnswers());
  EXPECT_TRUE(agent.waitForLog("refused: TLS handshake failed: handshake not finished within 10 s", 15s))
      << agent.log();
  // At least 9 s must have passed, allowing for time spent after the staller's handshake began.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
  // When the staller is dropped it receives no framed bytes.
  EXPECT_EQ(staller.readFramed(1s), "");
  const std::string ack = sendOrder(agent.lisListenPort, "", "C9");
  EXPECT_TRUE(isAA(ack, "C9")) << ack;
}

// Certificates are loaded at start: one agent.err line and status 8 when they cannot be used.
TEST(TlsSettings, LoadFailuresEndTheStart) {
  ASSERT_TRUE(Certs::get().ok);
  const Certs& c = Certs::get();
  // Each case pairs an ini text with the exact agentmain line expected on agent.err.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lis_listen_tls = on\ntls_cert = " + c("server.pem") + "\ntls_key = " + c("client.key") + "\n",
       "agentmain: lis_listen_tls: tls_key " + c("client.key") + " does not match tls_cert " + c("server.pem")},
      {"lis_listen_tls = on\ntls_cert = " + c("missing.pem") + "\ntls_key = " + c("server.key") + "\n",
       "agentmain: lis_listen_tls: cannot read tls_cert " + c("missing.pem")},
      {"lis_tls = on\ntls_ca = " + c("server.key") + "\n", "agentmain: lis_tls: cannot read tls_ca " + c("server.key")},
      {"lis_tls = on\n", "agentmain: lis_tls: tls_ca is not set"},
      {"lis_listen_tls = yes\n", "agentmain: lis_listen_tls: is off, on or require-client-cert"},
  };
  for (const auto& [ini, line] : cases) {
    SCOPED_TRACE(ini);
    // A fresh agent for each case. start() does not wait for the agent to become active, since
    // each case is expected to end the start.
    AgentProcess agent;
    agent.writeDefaultIni(ini);
    agent.start();
    const int status = agent.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 8);
    const std::string err = agent.err();
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // Even when a key cannot be used, its content must never appear on agent.err.
    EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos) << err;
  }
}

}  // namespace
