// Result messages: the text transformations of OBX-5 and the message built from a stored report.

#include "agent/zedu1client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report/report.h"
#include "agent/settings.h"
#include "reportdb/tqdbreportdatastore.h"
#include "support/testdb.h"

namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

std::string caseName(const testing::TestParamInfo<TextCase>& theInfo) { return theInfo.param.name; }

// ---- fixEncoding ----

class FixEncoding : public testing::TestWithParam<TextCase> {};

TEST_P(FixEncoding, EscapesEncodingCharacters) {
  std::string text = GetParam().in;
  Zedu1Client::fixEncoding(text);
  EXPECT_EQ(text, GetParam().out);
}

const TextCase kEncodingCases[] = {
    {"AllFive", "a|b^c~d\\e&f", "a\\F\\b\\S\\c\\R\\d\\E\\e\\T\\f"},
    {"Plain", "Benign skin.", "Benign skin."},
    {"Empty", "", ""},
    // The escape character goes first, so the escapes of the others are not escaped again.
    {"EscapeSequenceInText", "\\F\\", "\\E\\F\\E\\"},
    {"Adjacent", "||", "\\F\\\\F\\"},
    {"MarginsExample", "Margins: 5|6 mm", "Margins: 5\\F\\6 mm"},
};
INSTANTIATE_TEST_SUITE_P(Table, FixEncoding, testing::ValuesIn(kEncodingCases), caseName);

// ---- line ends ----

class FixLineEnds : public testing::TestWithParam<TextCase> {};

TEST_P(FixLineEnds, BecomeBreakCodes) {
  std::string text = GetParam().in;
  Zedu1Client::fixLineEnds(text);
  EXPECT_EQ(text, GetParam().out);
}

const TextCase kLineEndCases[] = {
    {"CrLf", "a\r\nb", "a\\.br\\b"},
    {"LoneLf", "a\nb", "a\\.br\\b"},
    {"LoneCrStays", "a\rb", "a\rb"},
    {"CrBeforeCrLf", "a\r\r\nb", "a\r\\.br\\b"},
    {"TrailingCrLf", "a\r\n", "a\\.br\\"},
    {"BlankLines", "a\r\n\r\nb", "a\\.br\\\\.br\\b"},
    {"None", "abc", "abc"},
};
INSTANTIATE_TEST_SUITE_P(Table, FixLineEnds, testing::ValuesIn(kLineEndCases), caseName);

// ---- fixIndent ----

class FixIndent : public testing::TestWithParam<TextCase> {};

TEST_P(FixIndent, LeadingBlanksBecomeCommands) {
  std::string text = GetParam().in;
  Zedu1Client::fixIndent(text);
  EXPECT_EQ(text, GetParam().out);
}

const TextCase kIndentCases[] = {
    {"Example", "Line 1\\.br\\  indented\\.br\\Line 3", "Line 1\\.br\\\\.in+2\\indented\\.in-2\\\\.br\\Line 3"},
    {"FirstLine", "   x", "\\.in+3\\x\\.in-3\\"},
    {"LastLineBeforeFinalBreak", "  a\\.br\\", "\\.in+2\\a\\.in-2\\\\.br\\"},
    {"BlankOnlyLine", "a\\.br\\  \\.br\\b", "a\\.br\\\\.in+2\\\\.in-2\\\\.br\\b"},
    {"TrailingBlanksStay", "a\\.br\\   ", "a\\.br\\   "},
    {"TabIsNotBlank", "\tx", "\tx"},
    {"NoIndent", "a\\.br\\b", "a\\.br\\b"},
    {"Empty", "", ""},
    {"TwoDigitIndent", "            x", "\\.in+12\\x\\.in-12\\"},
    // The inserted command ends in an escape character; with text starting ".br\" after it, a
    // search from the line start would find a break that is not there.
    {"CommandNotTakenForBreak", "  .br\\F\\x", "\\.in+2\\.br\\F\\x\\.in-2\\"},
};
INSTANTIATE_TEST_SUITE_P(Table, FixIndent, testing::ValuesIn(kIndentCases), caseName);

// ---- extractBuffer ----

struct PieceCase {
  const char* name;
  uint32_t room;
  std::string text;
  std::vector<std::string> pieces;
  Charset charset = Charset::utf8;  // what the result is sent in
};

class ExtractBuffer : public testing::TestWithParam<PieceCase> {};

TEST_P(ExtractBuffer, SplitsWithoutCuttingSequences) {
  std::string in = GetParam().text;
  std::vector<std::string> pieces;
  std::string piece;
  do {
    Zedu1Client::extractBuffer(in, piece, GetParam().room, GetParam().charset);
    pieces.push_back(piece);
    ASSERT_LE(pieces.size(), GetParam().text.size() + 1) << "no progress";
  } while (!in.empty());
  EXPECT_EQ(pieces, GetParam().pieces);
}

const PieceCase kPieceCases[] = {
    {"Room12BreakFits", 12, "AAAAAAAAAA\\.br\\BBBBBBBBBB", {"AAAAAAAAAA\\.br\\", "BBBBBBBBBB"}},
    {"Room12Plain", 12, std::string(30, 'A'), {std::string(12, 'A'), std::string(12, 'A'), std::string(6, 'A')}},
    {"Room12FirstPieceReachesSequenceEnd", 12, std::string(20, 'A') + "\\.br\\BBB",
     {std::string(20, 'A') + "\\.br\\", "BBB"}},
    {"Room20Example", 20, "Benign skin.\\.br\\\\.in+2\\No malignancy seen.\\.in-2\\\\.br\\Margins: 5\\F\\6 mm",
     {"Benign skin.\\.br\\", "\\.in+2\\No malignancy", " seen.\\.in-2\\\\.br\\Ma", "rgins: 5\\F\\6 mm"}},
    {"ExactMultiple", 4, "AAAABBBB", {"AAAA", "BBBB"}},
    {"EmptyText", 12, "", {""}},
    // 0 is one piece of unlimited size; it must not loop without moving anything.
    {"Room0IsUnlimited", 0, std::string(70000, 'A') + "\\.br\\x", {std::string(70000, 'A') + "\\.br\\x"}},
    // An empty piece takes the plain text before the first sequence together with it.
    {"Room1SequencesWhole", 1, "\\.br\\ab\\F\\c", {"\\.br\\", "ab\\F\\", "c"}},
    {"UnpairedEscapeTakenToEnd", 3, "ab\\cdef", {"ab\\cdef"}},
    // UTF-8 text: a piece ends before a character the room would cut ("Grüß", "ab€", an emoji).
    {"Utf8TwoByteNotCut", 3, "Gr\xC3\xBC\xC3\x9F", {"Gr", "\xC3\xBC", "\xC3\x9F"}},
    {"Utf8ThreeByteNotCut", 4, "ab\xE2\x82\xAC" "cd", {"ab", "\xE2\x82\xAC" "c", "d"}},
    {"Utf8FourByteNotCut", 5, "abcd\xF0\x9F\x98\x80", {"abcd", "\xF0\x9F\x98\x80"}},
    {"Utf8CutAfterSequence", 9, "x\\.br\\\xC3\xBC\xC3\xBC", {"x\\.br\\\xC3\xBC", "\xC3\xBC"}},
    // A room smaller than the first character takes that character whole rather than none.
    {"RoomSmallerThanCharacter", 1, "\xE2\x82\xAC" "x", {"\xE2\x82\xAC", "x"}},
    // Single-byte charsets have no multi-byte characters to keep whole.
    {"Latin1CutAnywhere", 3, "Gr\xFC\xDF", {"Gr\xFC", "\xDF"}, Charset::iso8859_1},
};
INSTANTIATE_TEST_SUITE_P(Table, ExtractBuffer, testing::ValuesIn(kPieceCases),
                         [](const testing::TestParamInfo<PieceCase>& i) { return std::string(i.param.name); });

// ---- messages built from a stored report ----

// A report database with the example report S97-104 and users that map to physician ids
// 1234 (attending), 5678 (owner) and 9012 (contributor). Works in its own directory, because the
// link opens reject.log in the working directory.
class ResultMessage : public testing::Test {
 protected:
  void SetUp() override {
    itsOldDir = std::filesystem::current_path();
    std::filesystem::current_path(itsDb.dir());
    itsSavedBuffer = OBX_buffer;
    itsSavedIndent = OBX_indent;
    OBX_buffer = 64000;
    OBX_indent = 0;
    DBEngine& db = itsDb.datastore().dbEngine();
    for (auto [id, physician] : {std::pair{"pat1", "1234"}, {"own1", "5678"}, {"con1", "9012"}})
      db.run("INSERT INTO users (id, physician_id) VALUES (?, ?)", {id, physician});
  }
  void TearDown() override {
    OBX_buffer = itsSavedBuffer;
    OBX_indent = itsSavedIndent;
    std::filesystem::current_path(itsOldDir);
  }

  // Stores the header and, unless theSection is empty, one section with theText.
  void store(const std::string& theStatus, const std::string& theSection, const std::string& theText,
             bool theSentBefore = false, const std::string& theHISSync = "SYNC1") {
    Report r;
    r.setID("S97-104").setType("SURG").setStatus(theStatus).setHISSync(theHISSync);
    r.setLastChange(TqTimeDate(ITime(16, 45, 10), IDate(3, 15, 1997)));
    r.setAttendingID("pat1").setOwnerID("own1");
    ASSERT_EQ(r.add(), 1);
    if (theSection.empty()) return;
    r.setSectionText(theText).setContributorID("con1").enableSentToHIS(theSentBefore ? 1 : 0);
    r.addSection(theSection);
  }

  // The framed wire text of the result for theSection, built as the link builds it.
  std::string build(const std::string& theSection) {
    Report r;
    r.setID("S97-104");
    EXPECT_EQ(r.retrieve(), 1);
    r.setCurrentSection(theSection);
    return Zedu1Client::BuildResult(Zedu1Client::GatherResult(r, theSection)).AsString("\r");
  }

  TestDb itsDb{TestDb::Engine::sqlite};
  std::filesystem::path itsOldDir;
  uint32_t itsSavedBuffer = 0;
  int itsSavedIndent = 0;
};

const std::string kHeader =
    "MSH|^~\\&|||||||ORU|S97-104 DX|P|2.1\r"
    "ORC|SC||||IP\r"
    "OBR|||S97-104|SURG||||19970315164510||||||||||SYNC1||||||||||||||1234|5678||9012\r";

TEST_F(ResultMessage, ExampleSectionByteForByte) {
  store("<Accessioned>", "DX", "Benign skin.\r\n  No malignancy seen.");
  EXPECT_EQ(build("DX"), kHeader + "OBX|1|FT|DX||Benign skin.\\.br\\  No malignancy seen.||||||P\r");
}

TEST_F(ResultMessage, ExampleWithIndentation) {
  OBX_indent = 1;
  store("<Accessioned>", "DX", "Benign skin.\r\n  No malignancy seen.");
  EXPECT_EQ(build("DX"),
            kHeader + "OBX|1|FT|DX||Benign skin.\\.br\\\\.in+2\\No malignancy seen.\\.in-2\\||||||P\r");
}

TEST_F(ResultMessage, FinalHeaderAloneIsCompleteWithoutObx) {
  store("<Final>", "", "");
  EXPECT_EQ(build(""),
            "MSH|^~\\&|||||||ORU|S97-104 |P|2.1\r"
            "ORC|SC||||CM\r"
            "OBR|||S97-104|SURG||||19970315164510||||||||||SYNC1||||||||||||||1234|5678||\r");
}

TEST_F(ResultMessage, SectionOfFinalReportIsInProgress) {
  store("<Final>", "DX", "x");
  EXPECT_NE(build("DX").find("ORC|SC||||IP\r"), std::string::npos);
}

TEST_F(ResultMessage, SectionSentBeforeIsCorrection) {
  store("<Accessioned>", "DX", "x", true);
  EXPECT_NE(build("DX").find("OBX|1|FT|DX||x||||||C\r"), std::string::npos);
}

TEST_F(ResultMessage, EmptySectionTextGivesOneEmptyObx) {
  store("<Accessioned>", "DX", "");
  EXPECT_EQ(build("DX"), kHeader + "OBX|1|FT|DX||||||||P\r");
}

TEST_F(ResultMessage, EncodingCharactersEscapedInTextNotInControlIdOrSync) {
  store("<Accessioned>", "DX", "a|b\\c\r\n", false, "S^1");
  const std::string wire = build("DX");
  EXPECT_NE(wire.find("|S^1|"), std::string::npos);
  EXPECT_NE(wire.find("OBX|1|FT|DX||a\\F\\b\\E\\c\\.br\\||||||P\r"), std::string::npos);
}

TEST_F(ResultMessage, LongTextSplitIntoNumberedObx) {
  OBX_buffer = 10;
  store("<Accessioned>", "DX", std::string(25, 'A'));
  EXPECT_EQ(build("DX"), kHeader + "OBX|1|FT|DX||AAAAAAAAAA||||||P\r"
                                   "OBX|2|FT|DX||AAAAAAAAAA||||||P\r"
                                   "OBX|3|FT|DX||AAAAA||||||P\r");
}

TEST_F(ResultMessage, NotConnectedRemembersSectionButSendsNothing) {
  store("<Accessioned>", "DX", "x");
  Zedu1Client client("127.0.0.1", 1);
  Report r;
  r.setID("S97-104");
  r.retrieve();
  r.setCurrentSection("DX");
  client.SendReportToIS(r);
  EXPECT_EQ(client.ItsACKReport(), "S97-104");
  EXPECT_EQ(client.ItsACKSection(), "DX");
  EXPECT_EQ(client.ItsExpectedAck(), "");
}

TEST_F(ResultMessage, SendPendingWithNothingWaitingReturnsFalse) {
  store("<Accessioned>", "DX", "x");  // state empty: not waiting
  Zedu1Client client("127.0.0.1", 1);
  EXPECT_FALSE(client.SendPending());
}

// The builder alone, from values in memory: no database is open here.
TEST(ResultBuilder, BuildsFromGatheredValuesWithoutADatabase) {
  ASSERT_EQ(TqDBReportDatastore::defaultDatastore(), nullptr);
  const uint32_t savedBuffer = OBX_buffer;
  OBX_buffer = 12;
  Zedu1Client::ResultValues values;
  values.reportId = "S97-104";
  values.sectionId = "DX";
  values.status = "<Final>";
  values.type = "SURG";
  values.lastChange = TqTimeDate(ITime(16, 45, 10), IDate(3, 15, 1997));
  values.hisSync = "A|B";
  values.attendingHISID = "1234";
  values.ownerHISID = "5678";
  values.contributorHISID = "9012";
  values.text = "Pipe | here.\r\nNext.";
  values.sentBefore = true;
  EXPECT_EQ(Zedu1Client::BuildResult(values).AsString("\r"),
            "MSH|^~\\&|||||||ORU|S97-104 DX|P|2.1\r"
            "ORC|SC||||IP\r"
            "OBR|||S97-104|SURG||||19970315164510||||||||||A|B||||||||||||||1234|5678||9012\r"
            "OBX|1|FT|DX||Pipe \\F\\ her||||||C\r"
            "OBX|2|FT|DX||e.\\.br\\Next.||||||C\r");
  values.sectionId.clear();
  EXPECT_EQ(Zedu1Client::BuildResult(values).AsString("\r"),
            "MSH|^~\\&|||||||ORU|S97-104 |P|2.1\r"
            "ORC|SC||||CM\r"
            "OBR|||S97-104|SURG||||19970315164510||||||||||A|B||||||||||||||1234|5678||\r");
  OBX_buffer = savedBuffer;
}

}  // namespace
