// TLS on the order link against plain TCP, in the same run, with the built agent on SQLite:
//   OrdersIn/{Plain,TLS}       typical orders over one connection, each acknowledged "AA" before the
//                              next goes (items/s: orders stored per second)
//   Orders/Refused{Plain,TLS}  orders the agent refuses ("AR", missing patient name) before any
//                              database work: what the link itself costs, without the disk flush
//   Connect/{Plain,TLS}        one connection: connect, the handshake (TLS 1.3, ECDSA P-256
//                              certificates, the client presenting its own; both ends on this
//                              machine), one refused order answered, close. The difference is what a
//                              handshake costs; the round trip makes sure the agent has taken each
//                              connection before the next (its listener's backlog is 1)
// Counters: agent_cpu_us, the agent's own processor time per order or connection (user + system, from
// /proc; on a loaded machine the steadier figure, as wall time waits for the scheduler); rss_idle_kB,
// the agent's resident memory after start with the certificates of both links loaded; rss_after_kB
// once the run is done.
// The certificates are made by tests/e2e/make-certs.sh in a temporary folder.
#include <benchmark/benchmark.h>

#include <poll.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "bench/benchdb.h"
#include "bench/ratioreporter.h"
#include "ipc/ipcsock.h"
#include "ipc/tlscontext.h"
#include "support/agentprocess.h"
#include "support/testdb.h"
#include "support/testorders.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr long kOrders = 2000;
constexpr long kRefused = 5000;

class Certs {
 public:
  static Certs& get() {
    static Certs certs;
    return certs;
  }
  std::string operator()(const std::string& theName) const { return (itsDir.path() / theName).string(); }
  bool ok = false;
  std::unique_ptr<ipcTlsContext> client;

 private:
  Certs() {
    const std::string command = std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/make-certs.sh " + itsDir.path().string();
    ok = std::system(command.c_str()) == 0;
    std::string error;
    if (ok) client = ipcTlsContext::Load(ipcTlsContext::client, (*this)("ca.pem"), (*this)("client.pem"),
                                         (*this)("client.key"), false, error);
    ok = ok && client != nullptr;
  }
  TempDir itsDir;
};

long rssKb(pid_t thePid) {
  std::ifstream in("/proc/" + std::to_string(thePid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// The processor time the process has used, in microseconds (clock-tick resolution).
double cpuUs(pid_t thePid) {
  std::ifstream in("/proc/" + std::to_string(thePid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

// The agent on a fresh SQLite database seeded for the typical order; lis_listen_tls as asked,
// the outbound link's TLS loaded too (its IS is never there).
struct BenchAgent {
  explicit BenchAgent(benchmark::State& theState, bool theTls) {
    db = openBenchDb(theState, TestDb::Engine::sqlite, false);
    if (!db) return;
    DBEngine& e = db->datastore().dbEngine();
    e.run("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES ('SURG', 'HIST', '', 99)", {});
    e.run("INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2')", {});
    const Certs& c = Certs::get();
    std::string ini = "database = " + db->setting() + "\n";
    if (theTls)
      ini += "lis_tls = on\nlis_listen_tls = require-client-cert\ntls_ca = " + c("ca.pem") + "\ntls_cert = " +
             c("server.pem") + "\ntls_key = " + c("server.key") + "\n";
    agent.writeDefaultIni(ini);
    if (!agent.startAndWaitActive()) {
      theState.SkipWithError("the agent did not start");
      db.reset();
      return;
    }
    std::this_thread::sleep_for(200ms);
    idleKb = rssKb(agent.pid());
  }
  bool ok() const { return db != nullptr; }

  std::unique_ptr<TestDb> db;
  AgentProcess agent;
  long idleKb = 0;
};

// One connection to the agent's order port, over TLS when asked; non-blocking once connected.
std::unique_ptr<ipcSocket> connectTo(unsigned short thePort, bool theTls) {
  auto socket = std::make_unique<ipcSocket>("127.0.0.1", thePort);
  if (!*socket) return nullptr;
  if (theTls) socket->UseTls(Certs::get().client.get(), "127.0.0.1");
  if (socket->Connect() != good) return nullptr;
  if (theTls && socket->Handshake(10000) != good) return nullptr;
  socket->Unblock();
  return socket;
}

// Reads up to the end of one acknowledgement; its MSA-1, or empty on failure.
std::string readAck(ipcSocket& theSocket, std::string& theBuffer) {
  char chunk[4096];
  for (;;) {
    const std::size_t end = theBuffer.find("\x1c\r");
    if (end != std::string::npos) {
      const std::size_t msa = theBuffer.find("MSA|");
      std::string code = msa < end ? theBuffer.substr(msa + 4, 2) : std::string();
      theBuffer.erase(0, end + 2);
      return code;
    }
    const long n = theSocket.Read(chunk, long(sizeof chunk));
    if (n > 0) {
      theBuffer.append(chunk, std::size_t(n));
      continue;
    }
    if (n < 0 || !theSocket.IsConnected()) return std::string();
    pollfd p{theSocket.ID(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::string();
  }
}

// Refused for its missing patient name before any database work.
std::string refusedOrder(const std::string& theId) {
  return testorders::join({testorders::msh(theId), "PID|1||00012345", testorders::kPV1, "ORC|NW",
                           testorders::obrTypical(theId)});
}

void Orders(benchmark::State& state, bool theTls, bool theRefused) {
  if (!Certs::get().ok) {
    state.SkipWithError("certificates could not be made");
    return;
  }
  const long count = theRefused ? kRefused : kOrders;
  for (auto _ : state) {
    state.PauseTiming();
    BenchAgent agent(state, theTls);
    if (!agent.ok()) return;
    std::unique_ptr<ipcSocket> socket = connectTo(agent.agent.lisListenPort, theTls);
    if (!socket) {
      state.SkipWithError("no connection to the agent");
      return;
    }
    const std::string want = theRefused ? "AR" : "AA";
    std::string buffer;
    const double cpuBefore = cpuUs(agent.agent.pid());
    state.ResumeTiming();
    for (long i = 0; i < count; ++i) {
      const std::string id = "B" + std::to_string(i);
      const std::string order = theRefused ? refusedOrder(id) : testorders::typical(id, id);
      if (!socket->WriteAll("\x0b" + order + "\x1c\r", 10000) || readAck(*socket, buffer) != want) {
        state.SkipWithError(("order " + std::to_string(i) + " not answered " + want).c_str());
        return;
      }
    }
    state.PauseTiming();
    state.counters["agent_cpu_us"] = (cpuUs(agent.agent.pid()) - cpuBefore) / double(count);
    state.counters["rss_idle_kB"] = double(agent.idleKb);
    state.counters["rss_after_kB"] = double(rssKb(agent.agent.pid()));
    socket.reset();
    agent.agent.stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void Connect(benchmark::State& state, bool theTls) {
  if (!Certs::get().ok) {
    state.SkipWithError("certificates could not be made");
    return;
  }
  BenchAgent agent(state, theTls);
  if (!agent.ok()) return;
  long n = 0;
  const double cpuBefore = cpuUs(agent.agent.pid());
  for (auto _ : state) {
    std::unique_ptr<ipcSocket> socket = connectTo(agent.agent.lisListenPort, theTls);
    const std::string id = "C" + std::to_string(++n);
    std::string buffer;
    if (!socket || !socket->WriteAll("\x0b" + refusedOrder(id) + "\x1c\r", 10000) || readAck(*socket, buffer) != "AR") {
      state.SkipWithError("no connection to the agent");
      return;
    }
  }
  state.counters["agent_cpu_us"] = (cpuUs(agent.agent.pid()) - cpuBefore) / double(state.iterations());
  state.counters["rss_idle_kB"] = double(agent.idleKb);
  state.counters["rss_after_kB"] = double(rssKb(agent.agent.pid()));
}

BENCHMARK_CAPTURE(Orders, Plain, false, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Orders, TLS, true, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Orders, RefusedPlain, false, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Orders, RefusedTLS, true, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Enough connections for the agent's processor time to be read in clock ticks.
BENCHMARK_CAPTURE(Connect, Plain, false)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Connect, TLS, true)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  reporter.Compare({"orders in over TLS, one connection", "Orders/TLS/iterations:1/real_time",
                    "Orders/Plain/iterations:1/real_time", RatioReporter::rate, 0.85});
  reporter.Compare({"refused orders (no disk) over TLS", "Orders/RefusedTLS/iterations:1/real_time",
                    "Orders/RefusedPlain/iterations:1/real_time", RatioReporter::rate, 0});
  reporter.Compare({"one connection with its TLS handshake", "Connect/TLS/iterations:300/real_time", "Connect/Plain/iterations:300/real_time",
                    RatioReporter::time, 0});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
