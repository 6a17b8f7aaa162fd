#pragma once
// PgCluster: a private PostgreSQL 15 server for one test, which the test may stop and start at
// will (the shared server of ORVANE_TEST_PG must never be stopped). The cluster lives in a
// temporary directory, listens on a free loopback port and is removed with the object. initdb
// refuses to run as root, so as root the server runs as the postgres user (as tools/with-postgres
// does). The constructor throws std::runtime_error when no server is installed or initdb fails.
//
//   PgCluster pg;      // initialised, not running
//   pg.start();        // ... pg.conninfo() ... pg.stop("immediate"); pg.start();

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/agentprocess.h"

class PgCluster {
 public:
  PgCluster() {
    const char* bin = std::getenv("PGBIN");
    iBin = bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
    if (!std::filesystem::exists(iBin + "/initdb")) throw std::runtime_error("no PostgreSQL server in " + iBin);
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-pgc.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    iDir = pattern;
    if (::geteuid() == 0 && std::system(("chown postgres:postgres " + iDir).c_str()) != 0)
      throw std::runtime_error("cannot hand " + iDir + " to the postgres user");
    iPort = testsupport::freePort();
    if (!run("initdb -D " + iDir + "/data -U postgres --auth=trust -E UTF8 --locale=C >" + iDir + "/initdb.log 2>&1"))
      throw std::runtime_error("initdb failed:\n" + testsupport::readFile(iDir + "/initdb.log"));
  }

  ~PgCluster() {
    if (iRunning) stop("immediate");
    std::error_code ignored;
    std::filesystem::remove_all(iDir, ignored);
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts the server and waits until it accepts connections; false when it did not start.
  bool start() {
    iRunning = run("pg_ctl -D " + iDir + "/data -l " + iDir + "/server.log -w -t 60 -o '-c listen_addresses=127.0.0.1 -p " +
                   std::to_string(iPort) + " -k " + iDir + " -c fsync=off' start >/dev/null");
    return iRunning;
  }

  // Stops the server: "fast" ends the sessions in order, "immediate" is a crash.
  bool stop(const std::string& theMode = "fast") {
    const bool stopped = run("pg_ctl -D " + iDir + "/data -m " + theMode + " -w -t 60 stop >/dev/null");
    if (stopped) iRunning = false;
    return stopped;
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(iPort) + " user=postgres dbname=postgres";
  }
  std::string serverLog() const { return testsupport::readFile(iDir + "/server.log"); }

 private:
  bool run(const std::string& theCommand) const {
    const std::string asPostgres = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    return std::system((asPostgres + iBin + "/" + theCommand).c_str()) == 0;
  }

  std::string iBin, iDir;
  unsigned short iPort = 0;
  bool iRunning = false;
};
