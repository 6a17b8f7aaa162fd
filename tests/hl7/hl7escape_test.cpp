/*
 * Tests HL7Escape::processEsc, which turns the escape sequences of formatted text into plain text
 * using the encoding characters it is given. A table covers line breaks, blank lines, indentation
 * and character escapes, with unknown or malformed sequences dropped. Further tests cover a
 * segment's own encoding, the caps on counts, and extractEsc, which takes one sequence from the
 * front of a view.
 */
#include "hl7/hl7escape.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string plain;  // "#" stands for CR LF
};

// Expands each '#' to CR LF, so a literal '#' cannot appear in an expected table text.
std::string withCrLf(const std::string& theText) {
  std::string out;
  for (char c : theText) {
    if (c == '#')
      out += "\r\n";
    else
      out += c;
  }
  return out;
}

class EscapeText : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeText, Converts) {
  std::string text = GetParam().text;
  // The encoding string is field, component, repetition, escape and subcomponent in that order, so
  // '\' is the escape here.
  HL7Escape::processEsc("|^~\\&", text);
  EXPECT_EQ(text, withCrLf(GetParam().plain));
}

// '#' in the expected text stands for CR LF.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeText,
    testing::Values(
        EscapeCase{"LineBreak", "Line one\\.br\\Line two", "Line one#Line two"},
        EscapeCase{"TwoBlankLines", "Title\\.sp2\\Body", "Title##Body"},
        EscapeCase{"SpaceWithoutCount", "Title\\.sp\\Body", "Title#Body"},
        EscapeCase{"CharacterEscapes", "A\\S\\B\\T\\C\\F\\D\\R\\E\\E\\F", "A^B&C|D~E\\F"},
        EscapeCase{"IndentThenReset", "\\.in4\\Gross:\\.br\\Received fresh.\\.br\\\\.in0\\End",
                   "    Gross:#    Received fresh.#End"},
        EscapeCase{"FirstIndentAppliesAtOnce", "x\\.in3\\y\\.br\\z", "x   y#   z"},
        EscapeCase{"RelativeIndent", "a\\.in+2\\b\\.br\\c\\.in-5\\\\.br\\d", "a  b#  c#d"},
        EscapeCase{"IndentAfterCharacterEscape", "\\.in2\\\\F\\x", "|  x"},
        EscapeCase{"UnknownSequencesDropped", "show \\H\\this\\N\\ word", "show this word"},
        EscapeCase{"LoneEscapeStays", "lone \\ backslash", "lone \\ backslash"},
        EscapeCase{"NegativeSpaceIsNone", "\\.sp-1\\x", "x"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"NoEscapes", "  plain  text ", "  plain  text "},
        EscapeCase{"EmptySequenceDropped", "a\\\\b", "ab"},
        EscapeCase{"BlanksInsideSequence", "a\\ F \\b", "a|b"},
        EscapeCase{"LowerCaseDropped", "a\\f\\b", "ab"},
        EscapeCase{"IndentWithoutCountResets", "\\.in3\\a\\.br\\\\.in\\b", "   a#b"},
        EscapeCase{"IndentNotBelowZero", "\\.in2\\\\.in-3\\a", "a"},
        EscapeCase{"IndentNotNumber", "\\.in2\\\\.inX\\a", "a"},
        EscapeCase{"SpaceZeroStillStartsLine", "\\.in2\\a\\.sp0\\b", "  a  b"},
        EscapeCase{"SpaceNotNumberStillStartsLine", "\\.in2\\a\\.spX\\b", "  a  b"},
        EscapeCase{"SpacePlusCount", "a\\.sp+2\\b", "a##b"},
        EscapeCase{"NoIndentAtTheEnd", "a\\.in2\\\\.br\\", "a#"},
        EscapeCase{"OtherCommandsDropped", "a\\.ti+2\\b\\.ce\\c", "abc"},
        EscapeCase{"ComponentBreaks", "First line\\.br\\Second line\\.br\\\\.br\\After blank",
                   "First line#Second line##After blank"},
        EscapeCase{"UnpairedAfterSequence", "\\.br\\ tail \\", "# tail \\"}),
    [](const testing::TestParamInfo<EscapeCase>& theInfo) { return std::string(theInfo.param.name); });

TEST(Escape, UsesTheSegmentsOwnEncoding) {
  std::string text = "a!F!b!.br!c!E!";
  HL7Escape::processEsc("#*@!%", text);
  EXPECT_EQ(text, "a#b\r\nc!");
}

// A hostile count must not blow a few bytes up into megabytes.
TEST(Escape, CountsAreCapped) {
  std::string space = "a\\.sp99999999999999999999\\b";
  HL7Escape::processEsc("|^~\\&", space);
  EXPECT_EQ(space.size(), 2 + 2 * HL7Escape::MaxCount);

  std::string indent = "\\.in99999999999\\x";
  HL7Escape::processEsc("|^~\\&", indent);
  EXPECT_EQ(indent, std::string(HL7Escape::MaxCount, ' ') + "x");

  std::string growing = "\\.in+900\\\\.in+900\\x";
  HL7Escape::processEsc("|^~\\&", growing);
  EXPECT_EQ(growing, std::string(HL7Escape::MaxCount, ' ') + "x");
}

// Text before the sequence is appended to left after its ">", seq is replaced, and the view moves
// past the closing escape. With no complete sequence, all that remains (the lone escape too) goes
// to left, seq is cleared, the view empties and the call returns false.
TEST(Escape, ExtractTakesOneSequenceFromTheFront) {
  std::string_view text = "ab\\.br\\cd\\x";
  std::string left = ">", seq = "old";
  EXPECT_TRUE(HL7Escape::extractEsc('\\', text, left, seq));
  EXPECT_EQ(left, ">ab");
  EXPECT_EQ(seq, ".br");
  EXPECT_EQ(text, "cd\\x");
  EXPECT_FALSE(HL7Escape::extractEsc('\\', text, left, seq));
  EXPECT_EQ(left, ">abcd\\x");
  EXPECT_EQ(seq, "");
  EXPECT_EQ(text, "");
}

}  // namespace
