/*
 * Tests HL7Charset in four ways: reading MSH-18 and other MSH fields from raw message bytes,
 * mapping MSH-18 names to a Charset, decoding a whole message into UTF-8, and encoding UTF-8 text
 * into the IS's charset. For decoding, either the configured setting or a known MSH-18 decides the
 * charset. For encoding, characters outside the charset become hexadecimal escapes. The decode and
 * encode cases are tables fed to parameterised tests, and encoding is also checked by reading the
 * bytes back.
 */
#include "hl7/hl7charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Builds a framed message (0x0B first, 0x1C CR last) whose MSH has fields 13 to 17 empty, so
// theValue lands in MSH-18. With an empty value the MSH segment and its CR take 67 bytes after the
// start byte.
std::string withMSH18(const std::string& theValue, const std::string& theBody) {
  return "\x0BMSH|^~\\&|LAB|HOSP|PATH|HOSP|20240315120000||ORM^O01|42|P|2.3||||||" + theValue + "\r" + theBody +
         "\x1C\r";
}

TEST(HL7Charset, MSH18ReadFromTheBytes) {
  EXPECT_EQ(HL7Charset::msh18Of(withMSH18("8859/1", "PID|1")), "8859/1");
  // The value ends at the next field separator; "DE" is MSH-19 and is not part of the answer.
  EXPECT_EQ(HL7Charset::msh18Of(withMSH18("UNICODE UTF-8|DE", "")), "UNICODE UTF-8");
  // Only the MSH segment is read: this one ends at field 12, and the 8859/1 in PID is not taken.
  EXPECT_EQ(HL7Charset::msh18Of("MSH|^~\\&|||||||ORM|1|P|2.1\rPID|||||||||||||||||8859/1\r"), "");
  // The separator is the byte after "MSH" ('#' here), and a line feed ends the segment as well.
  EXPECT_EQ(HL7Charset::msh18Of("MSH#^~\\&#1#2#3#4#5#6#7#8#9#10#11#12#13#14#15#8859/1\nPID"), "8859/1");
  EXPECT_EQ(HL7Charset::msh18Of("PID|1"), "");
  EXPECT_EQ(HL7Charset::msh18Of(""), "");
  // Any field: the control id of an order, framed, in its 8-bit bytes; one the segment lacks.
  const std::string order = "\x0bMSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|C\xC4-1|P|2.1\rPID|1\r\x1c\r";
  // Fields come back as raw bytes (0xC4 unchanged); field 13 lies past the segment's end and gives
  // empty.
  EXPECT_EQ(HL7Charset::mshFieldOf(order, 10), "C\xC4-1");
  EXPECT_EQ(HL7Charset::mshFieldOf(order, 12), "2.1");
  EXPECT_EQ(HL7Charset::mshFieldOf(order, 13), "");
}

// got starts as automatic, so an unknown name must leave it automatic. Names are matched without
// regard to case or surrounding blanks, and only the first repetition counts.
TEST(HL7Charset, MSH18Names) {
  struct {
    const char* value;
    bool known;
    Charset charset;
  } const cases[] = {
      {"8859/1", true, Charset::iso8859_1},
      {"8859/15", true, Charset::iso8859_15},
      {"UNICODE UTF-8", true, Charset::utf8},
      {"unicode", true, Charset::utf8},
      {" UTF-8 ", true, Charset::utf8},
      {"8859/1~UNICODE UTF-8", true, Charset::iso8859_1},  // the first repetition is the message's
      {"CP1252", true, Charset::windows1252},
      {"ASCII", false, Charset::automatic},
      {"8859/2", false, Charset::automatic},
      {"", false, Charset::automatic},
  };
  for (const auto& c : cases) {
    Charset got = Charset::automatic;
    EXPECT_EQ(HL7Charset::fromMSH18(c.value, got), c.known) << c.value;
    EXPECT_EQ(got, c.charset) << c.value;
  }
}

// setting is the configured charset and readAs the charset decodeMessage should report. invalidAt
// is the offset of the first refused byte, or npos when the message is accepted.
struct MessageCase {
  const char* name;
  Charset setting;
  std::string message;
  Charset readAs;
  std::string text;  // expected UTF-8 text; empty when refused
  std::size_t invalidAt;
};

class DecodeMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(DecodeMessage, ReadsTheMessageIntoUtf8) {
  std::string buffer;
  const HL7Charset::Decoded d = HL7Charset::decodeMessage(GetParam().message, GetParam().setting, buffer);
  EXPECT_EQ(d.charset, GetParam().readAs);
  EXPECT_EQ(d.invalidAt, GetParam().invalidAt);
  EXPECT_EQ(std::string(d.text), GetParam().text);
}

// The same PID in Latin-1 and in UTF-8: 0xFC becomes C3 BC and 0xE9 becomes C3 A9.
const std::string kLatin1Pid = "PID|1||4711||M\xFCller^Ren\xE9";
const std::string kUtf8Pid = "PID|1||4711||M\xC3\xBCller^Ren\xC3\xA9";

// In automatic mode valid UTF-8 is kept and anything else is read as CP1252, so 0x80 becomes the
// euro sign E2 82 AC. A known MSH-18 overrides the setting in either direction, and an unknown one
// leaves it. In the refused cases, 67 is the MSH segment with its CR, 13 is the length of "UNICODE
// UTF-8" and 14 that of "PID|1||4711||M", so the offset lands on the 0xFC of Müller.
const MessageCase kMessageCases[] = {
    {"AutoKeepsUtf8", Charset::automatic, withMSH18("", kUtf8Pid), Charset::automatic, withMSH18("", kUtf8Pid), npos},
    {"AutoReadsOtherBytesAsCp1252", Charset::automatic, withMSH18("", kLatin1Pid + " \x80"), Charset::automatic,
     withMSH18("", kUtf8Pid + " \xE2\x82\xAC"), npos},
    {"Latin1Setting", Charset::iso8859_1, withMSH18("", kLatin1Pid), Charset::iso8859_1, withMSH18("", kUtf8Pid), npos},
    // Valid UTF-8 bytes are still Latin-1 letters when the setting says so (two characters each).
    {"Latin1SettingTakesBytesAsTheyAre", Charset::iso8859_1, withMSH18("", "x\xC3\xBC"), Charset::iso8859_1,
     withMSH18("", "x\xC3\x83\xC2\xBC"), npos},
    {"Utf8SettingRefusesLatin1", Charset::utf8, withMSH18("", kLatin1Pid), Charset::utf8, "", 67 + 14},
    {"Utf8SettingAcceptsUtf8", Charset::utf8, withMSH18("", kUtf8Pid), Charset::utf8, withMSH18("", kUtf8Pid), npos},
    {"MSH18Latin1OverridesUtf8Setting", Charset::utf8, withMSH18("8859/1", kLatin1Pid), Charset::iso8859_1,
     withMSH18("8859/1", kUtf8Pid), npos},
    {"MSH18Utf8OverridesLatin1Setting", Charset::iso8859_1, withMSH18("UNICODE UTF-8", kUtf8Pid), Charset::utf8,
     withMSH18("UNICODE UTF-8", kUtf8Pid), npos},
    {"MSH18Utf8RefusesLatin1", Charset::automatic, withMSH18("UNICODE UTF-8", kLatin1Pid), Charset::utf8, "",
     67 + 13 + 14},
    {"MSH18UnknownLeavesSetting", Charset::iso8859_1, withMSH18("8859/2", kLatin1Pid), Charset::iso8859_1,
     withMSH18("8859/2", kUtf8Pid), npos},
    // ASCII needs no reading at all, whatever is declared.
    {"AsciiUntouched", Charset::utf8, withMSH18("8859/1", "PID|1"), Charset::utf8, withMSH18("8859/1", "PID|1"), npos},
};
INSTANTIATE_TEST_SUITE_P(Table, DecodeMessage, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& i) { return std::string(i.param.name); });

// to is the IS's charset, utf8 the text to send, and bytes what encoded must produce.
struct EncodeCase {
  const char* name;
  Charset to;
  std::string utf8;
  std::string bytes;
};

class EncodeText : public testing::TestWithParam<EncodeCase> {};

// And read back (bytes into UTF-8, escapes undone), valid UTF-8 gives the text it was.
TEST_P(EncodeText, WritesTheIsCharset) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(HL7Charset::encoded(c.utf8, c.to), c.bytes);
  if (invalidUtf8At(c.utf8) != npos) return;
  std::string utf8;
  appendAsUtf8(c.bytes, c.to == Charset::automatic ? Charset::utf8 : c.to, utf8);
  EXPECT_EQ(HL7Charset::hexEscapesDecoded(utf8, '\\'), c.utf8);
}

// Escapes that are not a character's UTF-8 bytes stay as they came, so a reader sees them.
TEST(HL7Charset, OtherEscapesStayVisible) {
  // Left as they are: a partial character, non-hex digits, an odd digit count, an empty escape,
  // other escape kinds, a lower-case x, an unclosed escape and an empty sequence.
  for (const std::string text : {"\\XE2\\ a", "\\XZZ\\", "\\XABC\\", "\\X\\", "\\T\\ \\.br\\", "\\xc3bc\\",
                                 "open \\XC3BC", "\\\\"})
    EXPECT_EQ(HL7Charset::hexEscapesDecoded(text, '\\'), text);
  EXPECT_EQ(HL7Charset::hexEscapesDecoded("a\\Xc3bc\\b\\T\\", '\\'), "a\xC3\xBC" "b\\T\\");
}

// Every character of these names is in Latin-1, so Latin-1 and CP1252 both give the same bytes,
// kNamesLatin1.
const std::string kNamesUtf8 =
    "M\xC3\xBCller G\xC3\xB3mez S\xC3\xA3o \xC3\x98" "deg\xC3\xA5rd \xC3\x9C" "berweisung \xC2\xB5m 37\xC2\xB0";
const std::string kNamesLatin1 = "M\xFCller G\xF3mez S\xE3o \xD8" "deg\xE5rd \xDC" "berweisung \xB5m 37\xB0";

// Escapes write the character's UTF-8 bytes in upper-case hex, as with the euro in \XE282AC\.
// CP1252 has single bytes for the euro (0x80) and the opening double quote (0x93). Invalid UTF-8
// is read as Latin-1 when sending UTF-8 and passes through unchanged when sending Latin-1.
const EncodeCase kEncodeCases[] = {
    {"Utf8AsItIs", Charset::utf8, kNamesUtf8, kNamesUtf8},
    {"AutoSendsUtf8", Charset::automatic, kNamesUtf8, kNamesUtf8},
    {"Latin1", Charset::iso8859_1, kNamesUtf8, kNamesLatin1},
    {"Cp1252", Charset::windows1252, kNamesUtf8, kNamesLatin1},
    // Outside the IS's charset: the hexadecimal escape of the character's UTF-8 bytes.
    {"Latin1EuroEscaped", Charset::iso8859_1, "5 \xE2\x82\xAC, \xC5\x92uvre", "5 \\XE282AC\\, \\XC592\\uvre"},
    {"Cp1252EuroIsAByte", Charset::windows1252, "5 \xE2\x82\xAC \xE2\x80\x9C", "5 \x80 \x93"},
    {"Cp1252GreekEscaped", Charset::windows1252, "\xCE\xA9", "\\XCEA9\\"},
    {"EmojiEscaped", Charset::iso8859_1, "a\xF0\x9F\x98\x80" "b", "a\\XF09F9880\\b"},
    // Text stored before the agent checked it (Latin-1 bytes) leaves well-formed either way.
    {"StoredLatin1ToUtf8", Charset::utf8, "M\xFCller", "M\xC3\xBCller"},
    {"StoredLatin1ToLatin1", Charset::iso8859_1, "M\xFCller", "M\xFCller"},
};
INSTANTIATE_TEST_SUITE_P(Table, EncodeText, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.name); });

}  // namespace
