// The README's walk-through, run as written: the sample settings' keys, the seeded definitions,
// lis-sim sending the sample orders, a section marked 'Changed', lis-sim asking for it and
// lis-sim serving as the IS that acknowledges it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "reportdb/tqdbreportdatastore.h"
#include "support/agentprocess.h"
#include "support/command.h"

using namespace testsupport;

namespace {

const fs::path kLisSim = fs::path(ORVANE_BINARY_DIR) / "tools" / "lis-sim";
const fs::path kSamples = fs::path(ORVANE_SOURCE_DIR) / "samples";

void sql(const fs::path& theFile, const std::string& theSql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(theFile.c_str(), &db), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, theSql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << theSql;
  sqlite3_free(error);
}

// Rows of a query, one line each, columns joined by '|'.
std::string rows(const fs::path& theFile, const std::string& theSql) {
  sqlite3* db = nullptr;
  sqlite3_open(theFile.c_str(), &db);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_exec(
      db, theSql.c_str(),
      [](void* theOut, int theCount, char** theValues, char**) {
        auto& o = *static_cast<std::string*>(theOut);
        for (int i = 0; i < theCount; ++i) o += std::string(i ? "|" : "") + (theValues[i] ? theValues[i] : "");
        o += '\n';
        return 0;
      },
      &out, nullptr);
  return out;
}

ToolRun runTool(const fs::path& theProgram, const std::string& theArgs) {
  return runCommand(theProgram.string() + " " + theArgs + " 2>&1");
}

ToolRun lisSim(const std::string& theArgs) { return runTool(kLisSim, theArgs); }

// `lis-sim serve` in the background with its output in a file.
class Serve {
 public:
  Serve(const fs::path& theOutput, std::vector<std::string> theArgs) : itsOutput(theOutput) {
    itsPid = ::fork();
    if (itsPid == 0) {
      const int fd = ::open(theOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string program = kLisSim.string();
      std::vector<char*> argv{program.data()};
      for (auto& a : theArgs) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Serve() {
    ::kill(itsPid, SIGTERM);
    ::waitpid(itsPid, nullptr, 0);
  }
  std::string output() const { return readFile(itsOutput); }
  bool waitFor(const std::string& theText, std::chrono::milliseconds theTimeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + theTimeout;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(theText) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  fs::path itsOutput;
  pid_t itsPid = -1;
};

TEST(LisSim, ReadmeWalkThrough) {
  ASSERT_TRUE(fs::exists(kLisSim)) << kLisSim << " is not built";
  AgentProcess agent;
  const fs::path db = agent.dir() / "zavuda.db";
  sql(db, TqDBReportDatastore::schemaText(TqDBReportDatastore::Engine::sqlite));
  sql(db, readFile(kSamples / "seed.sql"));

  agent.lisHostPort = freePort();
  Serve is(agent.dir() / "serve.txt", {"serve", std::to_string(agent.lisHostPort)});
  ASSERT_TRUE(is.waitFor("listening on port")) << is.output();
  agent.writeDefaultIni();
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  ASSERT_TRUE(is.waitFor("agent connected from")) << is.output();

  const std::string orderPort = " --port " + std::to_string(agent.lisListenPort) + " ";
  ToolRun sent = lisSim("send" + orderPort + (kSamples / "order-new.hl7").string());
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_NE(sent.output.find("order-new.hl7 #1: sending control id LAB000101\n  acknowledged AA\n"), std::string::npos)
      << sent.output;
  EXPECT_NE(sent.output.find("order-new.hl7 #2: sending control id LAB000102\n  acknowledged AA\n"), std::string::npos)
      << sent.output;
  // The seeded users map the IS's physician codes; the order's GROSS section has no text yet.
  EXPECT_EQ(rows(db, "select report_id, status, patient_last, attending_id, owner_id from report order by 1"),
            "S24-1001|<Accessioned>|DOE|akaur|bmoreau\nS24-1002|<Accessioned>|ROE|akaur|bmoreau\n");
  EXPECT_EQ(rows(db, "select section_id, sent_to_lis from section where report_id='S24-1001' order by 1"),
            "GROSS|N\nHIST|Y\n");

  ToolRun refused = lisSim("send" + orderPort + (kSamples / "order-refused.hl7").string());
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("acknowledged AR: Missing patient name: PID[5]"), std::string::npos) << refused.output;

  // The changed order's GROSS text raises the case to the status its definition gives.
  ToolRun changed = lisSim("send" + orderPort + (kSamples / "order-changed.hl7").string());
  EXPECT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(rows(db, "select status from report where report_id='S24-1001'"), "<Grossed>\n");

  sql(db,
      "update section set text='Compound naevus.', state='Changed' where report_id='S24-1001' and section_id='HIST';"
      "update report set lastchange=datetime('now','localtime') where report_id='S24-1001'");
  ToolRun asked = lisSim("request --port " + std::to_string(agent.appListenPort) + " S24-1001");
  EXPECT_EQ(asked.status, 0) << asked.output;
  EXPECT_NE(asked.output.find("accepted (0)"), std::string::npos) << asked.output;
  ASSERT_TRUE(is.waitFor("  answered AA\n")) << is.output() << agent.log();
  EXPECT_NE(is.output().find("OBX|1|FT|HIST||Compound naevus.||||||C"), std::string::npos) << is.output();
  for (int i = 0; i < 100 && rows(db, "select state from section where section_id='HIST' and report_id='S24-1001'") !=
                                 "<Sent>\n";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rows(db, "select state, sent_to_lis from section where section_id='HIST' and report_id='S24-1001'"),
            "<Sent>|Y\n");

  ToolRun unknown = lisSim("request --port " + std::to_string(agent.appListenPort) + " S24-9999");
  EXPECT_EQ(unknown.status, 1) << unknown.output;
  EXPECT_NE(unknown.output.find("rejected (-1)"), std::string::npos) << unknown.output;

  ToolRun closing = lisSim("send" + orderPort + (kSamples / "order-final.hl7").string() + " " +
                       (kSamples / "order-cancelled.hl7").string());
  EXPECT_EQ(closing.status, 0) << closing.output;
  EXPECT_EQ(rows(db, "select count(*) from report; select count(*) from section; select count(*) from part"),
            "0\n0\n0\n");
}

// Files as people write them: CR LF or bare CR line ends, several messages, blank lines with
// blanks in them, and an answer that never comes.
TEST(LisSim, SendsFilesAsWrittenAndReportsSilence) {
  ASSERT_TRUE(fs::exists(kLisSim)) << kLisSim << " is not built";
  TempDir dir;
  const unsigned short port = freePort();
  LoopbackListener peer(port);
  std::ofstream(dir.path() / "two.hl7", std::ios::binary)
      << "MSH|^~\\&|A||||||ORM^O01|C1|P|2.1\r\nPID|1\r\n  \r\n\r\nMSH|^~\\&|A||||||ORM^O01|C2|P|2.1\rPID|2\r";

  std::string received;
  std::thread answer([&] {
    LoopbackClient c = peer.accept();
    received = c.readFramed();
    c.sendFramed("MSH|^~\\&|X||||||ACK|9|P|2.1\rMSA|AA|C1\r");
    received += c.readFramed();
    // The second message is never answered.
    c.waitClosed(std::chrono::seconds(10));
  });
  ToolRun run = lisSim("send --host 127.0.0.1 --port " + std::to_string(port) + " --timeout 1 " +
                   (dir.path() / "two.hl7").string());
  answer.join();
  EXPECT_EQ(received,
            "\x0bMSH|^~\\&|A||||||ORM^O01|C1|P|2.1\rPID|1\r\x1c\x0d"
            "\x0bMSH|^~\\&|A||||||ORM^O01|C2|P|2.1\rPID|2\r\x1c\x0d");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("#1: sending control id C1\n  acknowledged AA\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("#2: sending control id C2\n  no acknowledgement within 1 s"), std::string::npos)
      << run.output;
}

// The tools in the IS's charset: lis-sim sends an order written in UTF-8 in that charset to an agent
// set to it, and serves as an IS in it. What is stored must be the UTF-8 text the file held; what
// serve prints must be the result text in UTF-8, whatever bytes crossed the wire.
struct ToolCharsetCase {
  const char* name;
  const char* charset;      // lis-sim --charset and the agent's lis_charset
  std::string resultObx;    // OBX of the result as serve prints it (wire escapes left visible)
};

// Stored result text: "Müller 4 °C 5 µm – 20 € Ωmega". The en dash and the euro are windows-1252
// characters but not ISO 8859-1 ones; the omega is in neither: those leave as \X..\ escapes.
const std::string kToolResult = "M\xC3\xBCller 4 \xC2\xB0" "C 5 \xC2\xB5m \xE2\x80\x93 20 \xE2\x82\xAC \xCE\xA9mega";
const std::string kToolLatin = "M\xC3\xBCller 4 \xC2\xB0" "C 5 \xC2\xB5m ";

const ToolCharsetCase kToolCharsetCases[] = {
    {"Latin1", "iso-8859-1", kToolLatin + "\\XE28093\\ 20 \\XE282AC\\ \\XCEA9\\mega"},
    {"Cp1252", "windows-1252", kToolLatin + "\xE2\x80\x93 20 \xE2\x82\xAC \\XCEA9\\mega"},
    {"Utf8", "utf-8", kToolResult},
};

class LisSimCharset : public testing::TestWithParam<ToolCharsetCase> {};

TEST_P(LisSimCharset, SendsAndPrintsInTheIsCharset) {
  ASSERT_TRUE(fs::exists(kLisSim)) << kLisSim << " is not built";
  const ToolCharsetCase& c = GetParam();
  AgentProcess agent;
  const fs::path db = agent.dir() / "zavuda.db";
  sql(db, TqDBReportDatastore::schemaText(TqDBReportDatastore::Engine::sqlite));
  sql(db, readFile(kSamples / "seed.sql"));
  agent.lisHostPort = freePort();
  Serve is(agent.dir() / "serve.txt", {"serve", "--charset", c.charset, std::to_string(agent.lisHostPort)});
  ASSERT_TRUE(is.waitFor("listening on port")) << is.output();
  agent.writeDefaultIni(std::string("lis_charset = ") + c.charset + "\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  ASSERT_TRUE(is.waitFor("agent connected from")) << is.output();

  // Müller^Jürgen, referred by Gómez; "Überweisung Dr. Gómez" and "4 °C, 5 µm" in the text. The
  // control id LAB-Ä7 must come back in the bytes it went in, or lis-sim names the one it got.
  const fs::path order = agent.dir() / "order.hl7";
  std::ofstream(order, std::ios::binary)
      << "MSH|^~\\&|LAB|GENERAL|PATH|GENERAL|20240312091500||ORM^O01|LAB-\xC3\x84" "7|P|2.1\n"
         "PID|1||00012345^^^GENERAL||M\xC3\xBCller^J\xC3\xBCrgen||19500101|F\n"
         "PV1|1|I|ICU^12^B^MAIN\nORC|NW\n"
         "OBR|1||S24-7001^SURG||||20240312090000||||||notes||P1^SKIN^Skin|5501^G\xC3\xB3mez^KEN||SYNC-7001\n"
         "OBX|1|FT|HIST^History||\xC3\x9C" "berweisung Dr. G\xC3\xB3mez^4 \xC2\xB0" "C, 5 \xC2\xB5m\n";
  ToolRun sent = lisSim("send --charset " + std::string(c.charset) + " --port " + std::to_string(agent.lisListenPort) +
                        " " + order.string());
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_NE(sent.output.find("sending control id LAB-\xC3\x84" "7\n  acknowledged AA\n"), std::string::npos)
      << sent.output;
  EXPECT_EQ(rows(db, "select patient_last, patient_first, referring_last from report where report_id='S24-7001';"
                     "select text from section where report_id='S24-7001' and section_id='HIST'"),
            "M\xC3\xBCller|J\xC3\xBCrgen|G\xC3\xB3mez\n\xC3\x9C" "berweisung Dr. G\xC3\xB3mez\r\n4 \xC2\xB0" "C, 5 \xC2\xB5m\n");

  sql(db, "update section set text='" + kToolResult + "', state='Changed' where report_id='S24-7001' and "
          "section_id='HIST'; update report set lastchange=datetime('now','localtime') where report_id='S24-7001'");
  ToolRun asked = lisSim("request --port " + std::to_string(agent.appListenPort) + " S24-7001");
  EXPECT_EQ(asked.status, 0) << asked.output;
  ASSERT_TRUE(is.waitFor("  answered AA\n")) << is.output() << agent.log();
  const std::string printed = is.output();
  EXPECT_NE(printed.find("    OBX|1|FT|HIST||" + c.resultObx + "||||||C\n"), std::string::npos) << printed;
  // The section as a reader sees it: every escape of a character read back.
  EXPECT_NE(printed.find("      | " + kToolResult + "\n"), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(Table, LisSimCharset, testing::ValuesIn(kToolCharsetCases),
                         [](const testing::TestParamInfo<ToolCharsetCase>& i) { return std::string(i.param.name); });

// A charset the tools do not know is a usage error, named, before anything is sent.
TEST(LisSim, UnknownCharsetIsAUsageError) {
  ASSERT_TRUE(fs::exists(kLisSim)) << kLisSim << " is not built";
  for (const char* value : {"latin1", "auto", "utf8x"}) {
    SCOPED_TRACE(value);
    ToolRun send = lisSim(std::string("send --charset ") + value + " --port 1 order.hl7");
    EXPECT_EQ(send.status, 64) << send.output;
    EXPECT_NE(send.output.find(std::string("lis-sim: --charset takes utf-8, iso-8859-1 or windows-1252, not '") +
                               value + "'"),
              std::string::npos)
        << send.output;
    ToolRun load = runTool(kLisSim.parent_path() / "orvane-load", std::string("-p 1 --charset ") + value);
    EXPECT_EQ(load.status, 2) << load.output;
    EXPECT_NE(load.output.find(std::string("orvane-load: --charset takes utf-8, iso-8859-1 or windows-1252, not '") +
                               value + "'"),
              std::string::npos)
        << load.output;
  }
}

}  // namespace
