// Order conversion on a temporary SQLite database: any message gets AA, AR or AE (or no answer
// when it is not HL7 at all), the agent never ends, and a refused or failed order leaves the
// database exactly as it was.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/isagent.h"
#include "agent/settings.h"
#include "agent/zedu1server.h"
#include "fuzz/fuzztargets.h"
#include "reportdb/dbengine.h"
#include "reportdb/tqdbreportdatastore.h"

namespace {

class FuzzServer : public Zedu1Server {
 public:
  FuzzServer() : Zedu1Server(0) {}
  void AckOrder(HL7Message&, Report&, std::string theStatus, std::string) override { itsStatus = std::move(theStatus); }
  std::string Process(std::string_view theMessage) {
    itsStatus.clear();
    ProcessMessage(theMessage);
    return itsStatus;
  }

 private:
  std::string itsStatus;
};

struct World {
  World() {
    char pattern[] = "/tmp/orvane-fuzz-order-XXXXXX";
    dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    Database_conninfo = dir + "/zavuda.db";
    SetAgentDirectory(dir + "/");
    osLog.open("/dev/null");
    osError.open("/dev/null");
    agent = std::make_unique<ISAgent>(nullptr);
    theAgent = agent.get();
    std::ifstream seed(std::string(ORVANE_SOURCE_DIR) + "/samples/seed.sql");
    engine().execScript(std::string(std::istreambuf_iterator<char>(seed), std::istreambuf_iterator<char>()));
  }
  ~World() {
    theAgent = nullptr;
    agent.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  DBEngine& engine() { return agent->Datastore()->dbEngine(); }

  // Every case row, in a fixed order: compared before and after a refused order.
  std::string dump() {
    std::string out;
    for (const char* query : {"SELECT * FROM report ORDER BY report_id", "SELECT * FROM section ORDER BY report_id, section_id",
                              "SELECT * FROM part ORDER BY report_id, part_id"}) {
      std::vector<DBRow> rows;
      engine().run(query, {}, &rows);
      for (const auto& row : rows) {
        for (const auto& value : row) out += value ? "'" + *value + "'" : "NULL", out += ',';
        out += '\n';
      }
      out += "--\n";
    }
    return out;
  }

  void wipe() {
    engine().execScript("DELETE FROM report; DELETE FROM section; DELETE FROM part;");
  }

  std::string dir;
  std::unique_ptr<ISAgent> agent;
  FuzzServer server;
  unsigned runs = 0;
};

}  // namespace

int FuzzOrder(const uint8_t* theData, std::size_t theSize) {
  static World world;
  if (++world.runs % 256 == 0) world.wipe();  // keeps the dump cheap
  const std::string before = world.dump();
  const std::string status =
      world.server.Process(std::string_view(reinterpret_cast<const char*>(theData), theSize));
  FUZZ_CHECK(status.empty() || status == "AA" || status == "AR" || status == "AE");
  if (status != "AA") FUZZ_CHECK(world.dump() == before);
  return 0;
}
