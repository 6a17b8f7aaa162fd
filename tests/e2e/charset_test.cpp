// Character sets end to end: orders with accented names and text in each charset an IS may send,
// on both engines, stored as UTF-8; results leaving in the IS's charset, read back by python-hl7.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "support/agentprocess.h"
#include "support/command.h"
#include "support/testdb.h"
#include "support/testorders.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::LoopbackClient;

// The order's text in UTF-8; the test sends it in the bytes of the case's charset.
const std::string kLast = "M\xC3\xBCller";                 // Müller
const std::string kFirst = "\xC3\x98" "deg\xC3\xA5rd";     // Ødegård
const std::string kMiddle = "S\xC3\xA3o";                  // São
const std::string kReferring = "G\xC3\xB3mez";             // Gómez
const std::string kLine1 = "\xC3\x9C" "berweisung: L\xC3\xA4sion 5 \xC2\xB5m";  // Überweisung: Läsion 5 µm
const std::string kLine2 = "fixiert bei 4 \xC2\xB0" "C";   // fixiert bei 4 °C

enum class Bytes { utf8, latin1 };

// Latin-1 bytes of UTF-8 text made of U+0000-U+00FF only (all the test needs).
std::string latin1(const std::string& theUtf8) {
  std::string out;
  for (std::size_t i = 0; i < theUtf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(theUtf8[i]);
    if (b == 0xC2 || b == 0xC3) {
      out += char((b & 0x03) << 6 | (static_cast<unsigned char>(theUtf8[++i]) & 0x3F));
    } else {
      out += char(b);
    }
  }
  return out;
}

std::string order(const std::string& theId, const std::string& theMSH18, Bytes theBytes, const std::string& theExtra = "") {
  const std::string msh = "MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|" + theId + "|P|2.1" +
                          (theMSH18.empty() ? "" : "||||||" + theMSH18);
  const std::string text = testorders::join(
      {"PID|1||00012345||" + kLast + "^" + kFirst + "^" + kMiddle + "||19500101|F", testorders::kPV1, "ORC|NW",
       "OBR|1||" + theId + "^SURG||||199703151200||||||notes||P1^SKIN^Skin|1234^" + kReferring + "^JOSE||SYNC1",
       "OBX|1|FT|HIST^History||" + kLine1 + "^" + kLine2 + theExtra});
  return theBytes == Bytes::utf8 ? msh + "\r" + text : msh + "\r" + latin1(text);
}

struct OrderCase {
  const char* name;
  std::string setting;  // lis_charset
  std::string msh18;
  Bytes bytes;
  std::string extra;         // more OBX text, in the bytes given (not converted by the test)
  std::string storedExtra;   // what it must become
  std::string refusal;       // empty: "AA" and stored
};

const OrderCase kOrderCases[] = {
    {"AutoUtf8", "auto", "", Bytes::utf8, " \xE2\x82\xAC", " \xE2\x82\xAC", ""},
    {"AutoLatin1", "auto", "", Bytes::latin1, "", "", ""},
    {"AutoCp1252Euro", "auto", "", Bytes::latin1, " \x80 \x93ok\x94", " \xE2\x82\xAC \xE2\x80\x9Cok\xE2\x80\x9D", ""},
    {"Utf8", "utf-8", "", Bytes::utf8, "", "", ""},
    // Byte 80 of the message is the "ü" of Müller in PID-5 (the MSH with its CR is 62 bytes).
    {"Utf8RefusesLatin1", "utf-8", "", Bytes::latin1, "", "", "Text is not valid UTF-8 at byte 80"},
    {"Utf8WithMSH18Latin1", "utf-8", "8859/1", Bytes::latin1, "", "", ""},
    {"Latin1", "iso-8859-1", "", Bytes::latin1, " \x80", " \xC2\x80", ""},
    {"Latin1WithMSH18Utf8", "iso-8859-1", "UNICODE UTF-8", Bytes::utf8, "", "", ""},
    {"Cp1252", "windows-1252", "", Bytes::latin1, " \x80", " \xE2\x82\xAC", ""},
    {"Cp1252WithMSH18Latin9", "windows-1252", "8859/15", Bytes::latin1, " \xA4", " \xE2\x82\xAC", ""},
};

class CharsetOrders : public testing::TestWithParam<TestDb::Engine> {};

// One agent per setting; every case of that setting goes over one connection.
TEST_P(CharsetOrders, StoredAsUtf8OrRefused) {
  for (const std::string setting : {"auto", "utf-8", "iso-8859-1", "windows-1252"}) {
    SCOPED_TRACE(setting);
    TestDb db(GetParam());
    DBEngine& engine = db.datastore().dbEngine();
    engine.execScript("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
                      "('SURG', 'HIST', '', 99);");
    AgentProcess agent;
    ASSERT_TRUE(agent.startServing("database = " + db.setting() + "\nlis_charset = " + setting + "\ndebugmode = on\n"))
        << agent.err();
    EXPECT_NE(agent.log().find("   lis_charset = " + setting + "\n"), std::string::npos);
    LoopbackClient is;
    ASSERT_TRUE(is.connect(agent.lisListenPort));

    int k = 0;
    for (const OrderCase& c : kOrderCases) {
      if (c.setting != setting) continue;
      SCOPED_TRACE(c.name);
      const std::string id = "S24-" + std::to_string(++k);
      ASSERT_TRUE(is.sendFramed(order(id, c.msh18, c.bytes, c.extra)));
      const std::string code = c.refusal.empty() ? "AA" : "AR";
      EXPECT_EQ(is.readFramed(), "\x0bMSH|^~\\&|||||||ACK|" + id + "|P|2.1|\rMSA|" + code + "|" + id + "|" +
                                     c.refusal + "\r\x1c\x0d");
      std::vector<DBRow> rows;
      engine.run("SELECT r.patient_last, r.patient_first, r.patient_middle, r.referring_last, s.\"text\" "
                 "FROM report r JOIN section s ON s.report_id = r.report_id WHERE r.report_id = ?",
                 {id}, &rows);
      if (!c.refusal.empty()) {
        EXPECT_TRUE(rows.empty()) << "a refused order stores nothing";
        continue;
      }
      EXPECT_EQ(rows, (std::vector<DBRow>{{kLast, kFirst, kMiddle, kReferring,
                                            kLine1 + "\r\n" + kLine2 + c.storedExtra}}));
    }
    agent.stop();
    EXPECT_EQ(invalidUtf8At(agent.log()), std::string::npos) << "agent.log holds only UTF-8";
    EXPECT_EQ(invalidUtf8At(agent.err()), std::string::npos) << "agent.err holds only UTF-8";
  }
}

// Generated orders with 8-bit bytes in names and text (every byte 0x80-0xFF occurs), as a lab
// system sending ISO 8859-1 or windows-1252 produces them: all are answered AA and stored whole.
TEST_P(CharsetOrders, CorpusOf8BitOrdersAnsweredWhole) {
  TestDb db(GetParam());
  DBEngine& engine = db.datastore().dbEngine();
  engine.execScript("INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES "
                    "('SURG', 'HIST', '', 99);");
  AgentProcess agent;
  ASSERT_TRUE(agent.startServing("database = " + db.setting() + "\n")) << agent.err();
  LoopbackClient is;
  ASSERT_TRUE(is.connect(agent.lisListenPort));
  constexpr int kOrders = 200;
  int accepted = 0;
  for (int k = 0; k < kOrders; ++k) {
    const std::string id = "S25-" + std::to_string(1000 + k);
    std::string eightBit;
    for (int b = 0; b < 6; ++b) eightBit += char(0x80 + (k * 6 + b) % 128);
    ASSERT_TRUE(is.sendFramed(order(id, "", Bytes::latin1, " " + eightBit)));
    accepted += is.readFramed().find("MSA|AA|" + id + "|") != std::string::npos;
  }
  EXPECT_EQ(accepted, kOrders);
  std::vector<DBRow> rows;
  engine.run("SELECT patient_last FROM report WHERE patient_last = ?", {kLast}, &rows);
  EXPECT_EQ(rows.size(), std::size_t(kOrders));
  rows.clear();
  engine.run("SELECT \"text\" FROM section", {}, &rows);
  ASSERT_EQ(rows.size(), std::size_t(kOrders));
  for (const DBRow& row : rows) {
    ASSERT_TRUE(row[0]);
    EXPECT_EQ(invalidUtf8At(*row[0]), std::string::npos);
    EXPECT_EQ(row[0]->rfind(kLine1 + "\r\n" + kLine2 + " ", 0), 0u);
  }
  EXPECT_EQ(agent.err().find("invalid byte sequence"), std::string::npos) << agent.err();
}

INSTANTIATE_TEST_SUITE_P(Engines, CharsetOrders, testing::ValuesIn(kAllTestEngines),
                         [](const testing::TestParamInfo<TestDb::Engine>& i) {
                           return std::string(TestDb::name(i.param));
                         });

// ---- results out ----

// OBX-5 of a framed result as python-hl7 reads it (bytes decoded in thePythonCodec, escapes
// undone by its unescape), written back as UTF-8; or the parser's complaint.
std::string obx5ByPythonHl7(const std::string& theFramed, const std::string& thePythonCodec) {
  return testsupport::runPythonOn(theFramed,
                                  "import sys, hl7\n"
                                  "raw = open(sys.argv[1], 'rb').read()\n"
                                  "m = hl7.parse(raw[1:-2].decode(sys.argv[2]))\n"
                                  "text = ''.join(m.unescape(str(obx[5])) for obx in m.segments('OBX'))\n"
                                  "sys.stdout.buffer.write(text.encode('utf-8'))\n",
                                  thePythonCodec);
}

struct ResultCase {
  const char* name;
  std::string setting;
  std::string pythonCodec;
  std::string decoded;  // OBX-5 as python-hl7 reads it, in UTF-8
  std::string wireText; // a piece of the bytes on the wire
};

// Stored: "Müller Ødegård 4 °C 5 µm – 20 € Ωmega". The en dash and the euro are windows-1252
// characters, not ISO 8859-1 ones; the omega is in neither. A character the IS's charset lacks
// leaves as the hexadecimal escape of its UTF-8 bytes, which python-hl7 turns into those bytes
// (one character each).
const std::string kResultText = kLast + " " + kFirst + " 4 \xC2\xB0" "C 5 \xC2\xB5m \xE2\x80\x93 20 \xE2\x82\xAC \xCE\xA9mega";
const std::string kLatinPart = kLast + " " + kFirst + " 4 \xC2\xB0" "C 5 \xC2\xB5m ";
const ResultCase kResultCases[] = {
    {"Auto", "auto", "utf-8", kResultText, kResultText},
    {"Utf8", "utf-8", "utf-8", kResultText, kResultText},
    {"Latin1", "iso-8859-1", "latin-1",
     kLatinPart + "\xC3\xA2\xC2\x80\xC2\x93 20 \xC3\xA2\xC2\x82\xC2\xAC \xC3\x8E\xC2\xA9mega",
     latin1(kLatinPart) + "\\XE28093\\ 20 \\XE282AC\\ \\XCEA9\\mega"},
    {"Cp1252", "windows-1252", "cp1252", kLatinPart + "\xE2\x80\x93 20 \xE2\x82\xAC \xC3\x8E\xC2\xA9mega",
     latin1(kLatinPart) + "\x96 20 \x80 \\XCEA9\\mega"},
};

class CharsetResults : public testing::TestWithParam<ResultCase> {};

TEST_P(CharsetResults, SentInTheIsCharset) {
  const ResultCase& c = GetParam();
  TestDb db(TestDb::Engine::sqlite, false);
  DBEngine& engine = db.datastore().dbEngine();
  engine.execScript("INSERT INTO users (id, physician_id) VALUES ('pat1', '1234'), ('own1', '5678'), ('con1', '9012');"
                    "INSERT INTO report (report_id, report_type, status, state, lastchange, hissync, attending_id, "
                    "owner_id, onhis) VALUES ('S97-104', 'SURG', '<Accessioned>', '', '1997-03-15 16:45:10', 'SYNC1', "
                    "'pat1', 'own1', 1);");
  std::vector<DBRow> none;
  engine.run("INSERT INTO section (report_id, section_id, \"text\", state, contributors, sent_to_lis) "
             "VALUES ('S97-104', 'DX', ?, 'Changed', 'con1', 'N')", {kResultText}, &none);
  AgentProcess agent;
  agent.lisHostPort = testsupport::freePort();
  testsupport::LoopbackListener listener(agent.lisHostPort);
  agent.writeDefaultIni("database = " + db.setting() + "\nlis_charset = " + c.setting + "\nobx_buffer = 20\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  LoopbackClient is = listener.accept();
  ASSERT_GE(is.fd(), 0);
  const std::string framed = is.readFramed();
  ASSERT_GE(framed.size(), 3u);
  // Pieces of 20 bytes at most: put together they give the text back.
  std::string wire;
  for (std::size_t at = 0; (at = framed.find("\rOBX|", at)) != std::string::npos; ++at) {
    std::size_t start = at;
    for (int bars = 0; bars < 5; ++bars) start = framed.find('|', start + 1);
    const std::string piece = framed.substr(start + 1, framed.find('|', start + 1) - start - 1);
    if (c.setting == "auto" || c.setting == "utf-8") {
      EXPECT_EQ(invalidUtf8At(piece), std::string::npos) << piece;
    }
    wire += piece;
  }
  EXPECT_EQ(wire, c.wireText);
  EXPECT_EQ(obx5ByPythonHl7(framed, c.pythonCodec), c.decoded);
  ASSERT_TRUE(is.send("\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|AA|S97-104 DX\r\x1c\x0d"));
  EXPECT_TRUE(agent.waitForLog("zedu1client: received HL7:"));
}

// A report id with a character the IS's charset lacks: the result's control id carries its
// escape, and the IS echoes that escape, which must still match the result it answers.
TEST(CharsetResultsAck, ControlIdEscapeEchoedMatches) {
  TestDb db(TestDb::Engine::sqlite, false);
  DBEngine& engine = db.datastore().dbEngine();
  std::vector<DBRow> none;
  engine.run("INSERT INTO report (report_id, report_type, status, state, lastchange, hissync, onhis) "
             "VALUES (?, 'SURG', '<Accessioned>', '', '1997-03-15 16:45:10', 'SYNC1', 1)", {"S97-\xCE\xA9"}, &none);
  engine.run("INSERT INTO section (report_id, section_id, \"text\", state, sent_to_lis) "
             "VALUES (?, 'DX', 'text', 'Changed', 'N')", {"S97-\xCE\xA9"}, &none);
  AgentProcess agent;
  agent.lisHostPort = testsupport::freePort();
  testsupport::LoopbackListener listener(agent.lisHostPort);
  agent.writeDefaultIni("database = " + db.setting() + "\nlis_charset = iso-8859-1\ndebugmode = on\n");
  ASSERT_TRUE(agent.startAndWaitActive()) << agent.err();
  LoopbackClient is = listener.accept();
  ASSERT_GE(is.fd(), 0);
  const std::string framed = is.readFramed();
  EXPECT_NE(framed.find("|ORU|S97-\\XCEA9\\ DX|"), std::string::npos) << framed;
  ASSERT_TRUE(is.send("\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|AA|S97-\\XCEA9\\ DX\r\x1c\x0d"));
  EXPECT_TRUE(agent.waitForLog("zedu1client: IS acknowledged section DX report id S97-\xCE\xA9")) << agent.err();
  EXPECT_EQ(agent.err().find("unexpected ack"), std::string::npos) << agent.err();
}

INSTANTIATE_TEST_SUITE_P(Table, CharsetResults, testing::ValuesIn(kResultCases),
                         [](const testing::TestParamInfo<ResultCase>& i) { return std::string(i.param.name); });

}  // namespace
