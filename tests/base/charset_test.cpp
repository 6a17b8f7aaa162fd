#include "base/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct ValidityCase {
  const char* name;
  std::string text;
  std::size_t invalidAt;
};

class Utf8Validity : public testing::TestWithParam<ValidityCase> {};

// Each case alone, and at every place in and across sixteen-byte blocks: behind ASCII, behind
// two-byte characters (whose lead may end a block), and with text after it.
TEST_P(Utf8Validity, FirstBadSequence) {
  const ValidityCase& c = GetParam();
  EXPECT_EQ(invalidUtf8At(c.text), c.invalidAt);
  for (std::size_t pad = 0; pad < 40; ++pad) {
    std::string accents;
    for (std::size_t k = 0; k < pad / 2; ++k) accents += "\xC3\xBC";
    if (pad % 2) accents += 'x';
    for (const std::string& before : {std::string(pad, 'x'), accents}) {
      for (const std::string after : {"", "abcdefghijklmnopqrstuvwxyz", "\xC2\xB0" "abcdefghijklmnop\xC2\xB5"}) {
        const std::size_t expected = c.invalidAt == npos ? npos : c.invalidAt + before.size();
        // A sequence cut short by the end is still bad when ASCII follows it.
        ASSERT_EQ(invalidUtf8At(before + c.text + after), expected)
            << "pad " << pad << " before " << testing::PrintToString(before) << " after " << after.size();
      }
    }
  }
}

const ValidityCase kValidityCases[] = {
    {"Empty", "", npos},
    {"Ascii", "PID|1||4711||MULLER^HANS", npos},
    {"TwoThreeFourBytes", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80", npos},
    {"Boundaries", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", npos},
    // Latin-1 "é" then "-a": the reported byte is the letter itself.
    {"Latin1Letter", "Ren\xE9-a", 3},
    {"Latin1AfterLongAscii", std::string(312, 'x') + "\xFC", 312},
    {"StrayContinuation", "ab\x80", 2},
    {"OverlongTwoByte", "a\xC0\xAF", 1},
    {"OverlongThreeByte", "\xE0\x80\xAF", 0},
    {"Surrogate", "ab\xED\xA0\x80", 2},
    {"AboveMaximum", "\xF4\x90\x80\x80", 0},
    {"LeadF5", "\xF5\x80\x80\x80", 0},
    {"CutShortAtEnd", "abc\xE2\x82", 3},
    {"LeadAtEnd", "abc\xC3", 3},
    {"ThirdByteNotContinuation", "\xE2\x82x", 0},
    // The eight-byte fast path must stop on a high byte anywhere in a word.
    {"HighByteLateInWord", "1234567\xFF" "89", 7},
    // Two-byte leads with what may not follow them, and continuation bytes without a lead.
    {"LeadThenLead", "\xC3\xC3\xBC", 0},
    {"LeadThenAscii", "\xC3x", 0},
    {"TwoContinuations", "\xC3\xBC\xBC", 2},
    {"ThreeByteAmongTwo", "\xC3\xBC\xE2\x82\xAC\xC2\xB5\xC3", 7},
};
INSTANTIATE_TEST_SUITE_P(Table, Utf8Validity, testing::ValuesIn(kValidityCases),
                         [](const testing::TestParamInfo<ValidityCase>& i) { return std::string(i.param.name); });

struct DecodeCase {
  const char* name;
  Charset from;
  std::string bytes;
  std::string utf8;
};

class DecodeSingleByte : public testing::TestWithParam<DecodeCase> {};

// Alone and at every place in and across sixteen-byte blocks.
TEST_P(DecodeSingleByte, EveryByteIsOneCharacter) {
  std::string out = "<";
  appendAsUtf8(GetParam().bytes, GetParam().from, out);
  EXPECT_EQ(out, "<" + GetParam().utf8);
  for (std::size_t pad = 1; pad < 40; ++pad) {
    const std::string ascii(pad, 'x');
    out.clear();
    appendAsUtf8(ascii + GetParam().bytes + ascii + GetParam().bytes, GetParam().from, out);
    ASSERT_EQ(out, ascii + GetParam().utf8 + ascii + GetParam().utf8) << "pad " << pad;
  }
}

const DecodeCase kDecodeCases[] = {
    {"Latin1Names", Charset::iso8859_1, "M\xFCller G\xF3mez S\xE3o \xD8" "deg\xE5rd \xDC" "berweisung \xB5m 37\xB0",
     "M\xC3\xBCller G\xC3\xB3mez S\xC3\xA3o \xC3\x98" "deg\xC3\xA5rd \xC3\x9C" "berweisung \xC2\xB5m 37\xC2\xB0"},
    // In ISO 8859-1, 0x80-0x9F are the C1 controls; in windows-1252 mostly punctuation.
    {"Latin1C1", Charset::iso8859_1, "\x80\x9F", "\xC2\x80\xC2\x9F"},
    {"Cp1252Euro", Charset::windows1252, "\x80 \x93x\x94 \x8A", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D \xC5\xA0"},
    {"Cp1252Undefined", Charset::windows1252, "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
    {"Cp1252Latin1Range", Charset::windows1252, "\xE9\xFF", "\xC3\xA9\xC3\xBF"},
    {"Latin9Euro", Charset::iso8859_15, "\xA4\xBC\xE9", "\xE2\x82\xAC\xC5\x92\xC3\xA9"},
    {"AutoReadsCp1252", Charset::automatic, "\x80", "\xE2\x82\xAC"},
    {"Utf8Copied", Charset::utf8, "M\xC3\xBCller", "M\xC3\xBCller"},
    {"AsciiUntouched", Charset::iso8859_1, "MSH|^~\\&|LAB", "MSH|^~\\&|LAB"},
};
INSTANTIATE_TEST_SUITE_P(Table, DecodeSingleByte, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(Charset, EveryByteRoundTripsThroughItsCharacter) {
  for (Charset c : {Charset::iso8859_1, Charset::iso8859_15, Charset::windows1252}) {
    for (int b = 0; b < 256; ++b) {
      std::string utf8;
      appendAsUtf8(std::string(1, char(b)), c, utf8);
      ASSERT_EQ(invalidUtf8At(utf8), npos) << charsetName(c) << " byte " << b;
      // Decode the one character back and ask the charset for its byte.
      char32_t cp = static_cast<unsigned char>(utf8[0]);
      if (utf8.size() == 2) cp = (cp & 0x1F) << 6 | (utf8[1] & 0x3F);
      if (utf8.size() == 3) cp = (cp & 0x0F) << 12 | (utf8[1] & 0x3F) << 6 | (utf8[2] & 0x3F);
      EXPECT_EQ(singleByteFor(c, cp), b) << charsetName(c) << " byte " << b;
    }
  }
  EXPECT_EQ(singleByteFor(Charset::iso8859_1, 0x20AC), -1);
  EXPECT_EQ(singleByteFor(Charset::iso8859_15, 0xA4), -1);  // the currency sign Latin-9 gave up for the euro
}

TEST(Charset, SettingValuesAndLogText) {
  struct {
    const char* value;
    bool known;
    Charset charset;
  } const cases[] = {
      {"auto", true, Charset::automatic},       {"UTF-8", true, Charset::utf8},
      {" iso-8859-1 ", true, Charset::iso8859_1}, {"Windows-1252", true, Charset::windows1252},
      {"latin1", false, Charset::automatic},    {"iso-8859-15", false, Charset::automatic},
      {"", false, Charset::automatic},
  };
  for (const auto& c : cases) {
    Charset got = Charset::automatic;
    EXPECT_EQ(charsetFromSetting(c.value, got), c.known) << c.value;
    EXPECT_EQ(got, c.charset) << c.value;
  }
  std::string buffer;
  EXPECT_EQ(utf8View("M\xC3\xBCller", buffer), "M\xC3\xBCller");
  EXPECT_EQ(utf8View("M\xFCller", buffer), "M\xC3\xBCller");
}

}  // namespace
