// The two limits of orders in, end to end (bench/orders-in.sh sets the load tool's figure beside them):
//   OrderStatements/<engine>  the database work the agent does for one typical order of orvane-load
//                             (part replaced, status set-up, header replaced, two physician look-ups,
//                             section replaced, header added), through the report model directly, one
//                             transaction per order: no network, no HL7. items/s is orders per second.
//   RoundTrip                 a 1 KB message over loopback TCP answered by a 100-byte reply, one at a time.
// OrderStatements/OdbcPostgreSQL runs the same orders through the ODBC engine and the PostgreSQL
// ODBC driver to the same server as OrderStatements/PostgreSQL (libpq); the table at the end sets
// the two side by side; the driver runs with the option the README advises (Protocol=7.4-1). The
// PostgreSQL cases need ORVANE_TEST_PG: run them under tools/with-postgres; on a busy machine add
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true, so that both meet the same
// load, and read the median.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "report/report.h"
#include "report/zedu1report.h"
#include "bench/ratioreporter.h"
#include "reportdb/tqdbreportdef.h"
#include "reportdb/tqdbuser.h"
#include "bench/benchdb.h"
#include "support/testdb.h"

namespace {

// What bench/inbound-load.sh puts in the agent's database before the load.
void seed() {
  TqDBReportDef def;
  def.setReport_type("SURG").setSection_id("HIST").setStatus("").setStatus_priority(99);
  def.add();
  for (auto [id, physician] : {std::pair{"ua", "U1"}, {"ub", "U2"}}) {
    TqDBUser user;
    user.setId(id).setPhysician_id(physician);
    user.add();
  }
}

void OrderStatements(benchmark::State& state, TestDb::Engine theEngine) {
  const std::unique_ptr<TestDb> db = openBenchDb(state, theEngine);
  if (!db) return;
  seed();
  const TqTimeDate unset;
  const TqTimeDate accession(ITime(12, 0, 0), IDate(3, 15, 1997));
  long n = 0;
  for (auto _ : state) {
    // As the link does: a fresh report per order, the calls of the conversion in its order.
    Report report;
    TqDBTransaction transaction(db->datastore());
    report.setPatientID("00012345").setPatientLast("DOE").setPatientFirst("JANE").setPatientDOB(IDate(1, 1, 1950));
    report.setPatientLocation("ICU, 12, B").setPatientLocationId("MAIN");
    report.setStatus("<Accessioned>");
    report.setID("BENCH-" + std::to_string(++n));
    report.updatePart("P1", "SKIN", "Skin, left arm", unset, unset);
    report.setType("SURG");
    report.setupStatus();
    report.delHeader();
    report.setAccessionTime(accession);
    report.setReferringLast("SMITH").setHISSync("SYNC1");
    report.setAttendingID(Zedu1Report::getOrvaneID("U1"));
    report.setOwnerID(Zedu1Report::getOrvaneID("U2"));
    report.enableSentToHIS(1).setSectionText("Patient with lesion\r\non left arm.").setSectionShortTitle("History");
    report.delSection("HIST").addSection("HIST");
    if (report.add() != 1) state.SkipWithError("add failed");
    transaction.commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(OrderStatements, SQLite, TestDb::Engine::sqlite)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OrderStatements, PostgreSQL, TestDb::Engine::postgresql)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The same orders through ODBC (the PostgreSQL driver) to the same server, beside libpq.
BENCHMARK_CAPTURE(OrderStatements, OdbcPostgreSQL, TestDb::Engine::odbcPostgresql)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

bool readFull(int theFd, char* theBuffer, std::size_t theLength) {
  while (theLength > 0) {
    const ssize_t n = ::recv(theFd, theBuffer, theLength, 0);
    if (n <= 0) return false;
    theBuffer += n;
    theLength -= std::size_t(n);
  }
  return true;
}

void RoundTrip(benchmark::State& state) {
  constexpr std::size_t kRequest = 1024, kReply = 100;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("cannot listen on loopback");
    ::close(listener);
    return;
  }
  // The answering side: reads each request whole, then writes the reply, as the agent does.
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char request[kRequest];
    const std::string reply(kReply, 'A');
    while (readFull(fd, request, sizeof request))
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("cannot connect");
  const std::string request(kRequest, 'M');
  char reply[kReply];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
        !readFull(fd, reply, sizeof reply)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  ::close(fd);
  server.join();
  ::close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  reporter.Compare({"orders in, ODBC against libpq to the same server", "OrderStatements/OdbcPostgreSQL/real_time",
                    "OrderStatements/PostgreSQL/real_time", RatioReporter::rate, 0.8});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
