/*
 * Checks HL7Segment: splitting text on its field separator, serialising back, and field numbering.
 * Also covers setting fields with or without stripping encoding characters, reading components and
 * repetitions, and converting HL7 timestamps to and from TqTimeDate. Parameterised tables cover
 * the many text variants. The timestamp tests also capture the error log, to check the single line
 * written when a timestamp is rejected.
 */
#include "hl7/hl7segment.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/agentexception.h"
#include "agent/settings.h"
#include "support/logcapture.h"

namespace {

using Fields = std::vector<std::string>;

// Shared test-name generator for every parameterised suite below; each case name must be unique
// within its suite and usable as a gtest name.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& theInfo) {
  return theInfo.param.name;
}

// ---- parsing and serialising ----

struct ParseCase {
  const char* name;
  std::string text;
  Fields fields;
  std::string serialised;
  // Only the OwnFieldSeparator row overrides this default.
  const char* encoding = "|^~\\&";
};

class SegmentParse : public testing::TestWithParam<ParseCase> {};

// Each text is parsed twice: once through the string constructor and once through the
// pointer-and-int-length constructor. Both must give the same fields. This matters for the
// ZeroByteIsData row, where reading up to a terminating zero would stop inside the field.
TEST_P(SegmentParse, FieldsAndSerialisation) {
  const ParseCase& c = GetParam();
  const HL7Segment s(c.text, c.encoding);
  EXPECT_EQ(s.ItsFields(), c.fields);
  EXPECT_EQ(s.ItsFieldCount(), c.fields.size());
  EXPECT_EQ(s.AsString(), c.serialised);
  // The buffer-and-length form must read exactly the same bytes.
  const HL7Segment b(c.text.data(), int(c.text.size()), c.encoding);
  EXPECT_EQ(b.ItsFields(), c.fields);
}

// The table shows that parsing always adds an empty last field, which serialises as a trailing
// separator. So "PID|1" and "PID|1|" both give {"PID", "1", ""} and serialise as "PID|1|", and
// empty text gives {"", ""}. One trailing CR is dropped, but a second stays in the last field.
// Line feeds, blanks and zero bytes are kept as data.
INSTANTIATE_TEST_SUITE_P(
    Texts, SegmentParse,
    testing::Values(
        ParseCase{"NoTrailingSeparator", "PID|1", {"PID", "1", ""}, "PID|1|"},
        ParseCase{"TrailingSeparator", "PID|1|", {"PID", "1", ""}, "PID|1|"},
        ParseCase{"EmptyMiddleField", "PID|1||X1^^^H", {"PID", "1", "", "X1^^^H", ""}, "PID|1||X1^^^H|"},
        ParseCase{"EmptyText", "", {"", ""}, "|"},
        ParseCase{"OnlySeparator", "|", {"", ""}, "|"},
        ParseCase{"OneTrailingCrDropped", "PID|1\r", {"PID", "1", ""}, "PID|1|"},
        ParseCase{"SecondCrStaysInField", "PID|1\r\r", {"PID", "1\r", ""}, "PID|1\r|"},
        ParseCase{"MshKeepsEncodingField", "MSH|^~\\&|LAB|X\r", {"MSH", "^~\\&", "LAB", "X", ""},
                  "MSH|^~\\&|LAB|X|"},
        ParseCase{"LineFeedIsData", "PID|a\nb", {"PID", "a\nb", ""}, "PID|a\nb|"},
        ParseCase{"BlanksKept", " PID | 1 ", {" PID ", " 1 ", ""}, " PID | 1 |"},
        ParseCase{"ZeroByteIsData", std::string("PID|a\0b", 7), {"PID", std::string("a\0b", 3), ""},
                  std::string("PID|a\0b|", 8)},
        ParseCase{"OwnFieldSeparator", "PID#1|2#3", {"PID", "1|2", "3", ""}, "PID#1|2#3#", "#^~\\&"}),
    caseName<ParseCase>);

// Positions are 1-based with the segment name as field 1. So MSH-3 is position 3, while PID-3 is
// position 4. A position past the count reads as "", but position 0 throws.
TEST(Segment, NumberingOfMshAndOtherSegments) {
  const HL7Segment msh("MSH|^~\\&|LAB|X\r", HL7DefaultEncoding);
  EXPECT_EQ(msh.GetField(3), "LAB");  // MSH-3
  const HL7Segment pid("PID|1||X1^^^H", HL7DefaultEncoding);
  EXPECT_EQ(pid[4], "X1^^^H");  // PID-3
  EXPECT_EQ(pid[99], "");       // beyond the count: empty, no error
  EXPECT_THROW(pid.GetField(0), IException);
}

// The five characters are taken in order as field, component, repetition, escape and subcomponent
// separator. Strings of 0, 4 and 6 characters are all refused, so exactly five are required.
TEST(Segment, EncodingCharacters) {
  const HL7Segment s(std::string_view("A"), "#*@!%");
  EXPECT_EQ(s.Field_sep(), '#');
  EXPECT_EQ(s.Comp_sep(), '*');
  EXPECT_EQ(s.Repeat(), '@');
  EXPECT_EQ(s.Escape(), '!');
  EXPECT_EQ(s.Subcomp_sep(), '%');
  EXPECT_EQ(s.encoding(), "#*@!%");
  for (const char* bad : {"", "|^~\\", "|^~\\&&"}) {
    try {
      HL7Segment(2u, bad);
      ADD_FAILURE() << "accepted encoding '" << bad << "'";
    } catch (const AgentException& e) {
      EXPECT_STREQ(e.text(), "invalid encoding characters");
    }
  }
}

// ---- building ----

TEST(Segment, BuiltMshSerialisesEveryEmptyField) {
  // A segment built with a field count serialises all its fields, joined by separators. Thirteen
  // fields need twelve separators: one after "MSH" and eleven more, one before each of fields 3 to
  // 13. The four MSA fields likewise end in "|" for the empty fourth field.
  HL7Segment msh(13, HL7DefaultEncoding);
  msh.SetField(1, "MSH", true);
  msh.SetField(2, "^~\\&", true);
  EXPECT_EQ(msh.AsString(), "MSH|^~\\&" + std::string(11, '|'));

  HL7Segment msa(4, HL7DefaultEncoding);
  msa.SetField(1, "MSA", true);
  msa.SetField(2, "AA", true);
  msa.SetField(3, "123", true);
  EXPECT_EQ(msa.AsString(), "MSA|AA|123|");
}

struct SetFieldCase {
  const char* name;
  const char* field1;  // nullptr: field 1 left empty
  unsigned position;
  std::string value;
  // When true, SetField strips encoding characters from the value before storing it.
  bool removeEncoding;
  // The value expected back from operator[] at that position.
  std::string stored;
};

class SegmentSetField : public testing::TestWithParam<SetFieldCase> {};

// Field 1 is set first with stripping off, then the value under test. Whether MSH-2 keeps its
// encoding characters depends on what field 1 holds at the moment of that second SetField.
TEST_P(SegmentSetField, StoresValue) {
  const SetFieldCase& c = GetParam();
  HL7Segment s(4, HL7DefaultEncoding);
  if (c.field1) s.SetField(1, c.field1, false);
  s.SetField(c.position, c.value, c.removeEncoding);
  EXPECT_EQ(s[c.position], c.stored);
}

// With stripping on, all five default encoding characters are removed, so "A|B^C~D\\E&F" becomes
// "ABCDEF". The one exception is field 2 when field 1 is already "MSH". With field 1 still empty
// or not "MSH", "^~\\&" is stripped to "".
INSTANTIATE_TEST_SUITE_P(
    Values, SegmentSetField,
    testing::Values(SetFieldCase{"Msh2KeptAfterMsh", "MSH", 2, "^~\\&", true, "^~\\&"},
                    SetFieldCase{"Msh2StrippedWithoutMsh", "PID", 2, "^~\\&", true, ""},
                    SetFieldCase{"Msh2StrippedBeforeField1Set", nullptr, 2, "^~\\&", true, ""},
                    SetFieldCase{"OtherMshFieldStripped", "MSH", 3, "a|b", true, "ab"},
                    SetFieldCase{"PipeStripped", "OBX", 3, "a|b", true, "ab"},
                    SetFieldCase{"PipeKeptWithoutRemoval", "OBX", 3, "a|b", false, "a|b"},
                    SetFieldCase{"FixedSetWhateverEncoding", "OBX", 3, "A|B^C~D\\E&F", true, "ABCDEF"}),
    caseName<SetFieldCase>);

// Without stripping, the separator stays inside field 2. The wire text "OBX|a|b|" would then parse
// back as four fields instead of three.
TEST(Segment, UnremovedSeparatorAddsAFieldOnTheWire) {
  HL7Segment s(3, HL7DefaultEncoding);
  s.SetField(1, "OBX", true);
  s.SetField(2, "a|b", false);
  EXPECT_EQ(s.AsString(), "OBX|a|b|");
}

// Valid positions run from 1 to the count given at construction. Positions 0 and 4 throw with the
// position in the text, and the failed calls leave the three fields "", "x", "" unchanged.
TEST(Segment, SetFieldOutsideTheSegmentIsRefused) {
  HL7Segment s(3, HL7DefaultEncoding);
  s.SetField(2, "x", true);
  for (unsigned position : {0u, 4u}) {
    try {
      s.SetField(position, "y", true);
      ADD_FAILURE() << "accepted position " << position;
    } catch (const AgentException& e) {
      EXPECT_EQ(std::string(e.text()), "setting invalid field index: " + std::to_string(position));
    }
  }
  EXPECT_EQ(s.AsString(), "|x|");  // unchanged
}

// ---- components and repetitions ----

struct PartCase {
  const char* name;
  std::string field;
  unsigned index;
  std::string component;   // Component(2, index)
  std::string repetition;  // Repetition(2, index)
};

class SegmentParts : public testing::TestWithParam<PartCase> {};

// Field 2 is set without stripping, so its separators survive. Component and Repetition take the
// field position and a part index.
TEST_P(SegmentParts, ComponentAndRepetition) {
  const PartCase& c = GetParam();
  HL7Segment s(2, HL7DefaultEncoding);
  s.SetField(2, c.field, false);
  EXPECT_EQ(s.Component(2, c.index), c.component);
  EXPECT_EQ(s.Repetition(2, c.index), c.repetition);
}

// Component splits the whole field on '^' and ignores '~', so component 2 of "A^1~B^2" is "1~B".
// Repetition splits only on '~'. Index 0 gives "" as a component but the first repetition. An
// index past the last part gives "". A field with no '^' is its own component 1, which is why
// "A~BC~D" is component 1 whole.
INSTANTIATE_TEST_SUITE_P(
    Fields, SegmentParts,
    testing::Values(PartCase{"X1Comp1", "X1^^^H", 1, "X1", "X1^^^H"},
                    PartCase{"X1Comp2Empty", "X1^^^H", 2, "", ""},
                    PartCase{"X1Comp3Empty", "X1^^^H", 3, "", ""},
                    PartCase{"X1Comp4", "X1^^^H", 4, "H", ""},
                    PartCase{"X1Comp5Beyond", "X1^^^H", 5, "", ""},
                    PartCase{"TrailingSeparatorComp3", "A^B^", 3, "", ""},
                    PartCase{"SingleComp1IsWhole", "ABC", 1, "ABC", "ABC"},
                    PartCase{"SingleComp2Empty", "ABC", 2, "", ""},
                    PartCase{"IndexZero", "A~B^C", 0, "", "A"},
                    PartCase{"Rep1", "A~BC~D", 1, "A~BC~D", "A"},
                    PartCase{"Rep2", "A~BC~D", 2, "", "BC"},
                    PartCase{"Rep3", "A~BC~D", 3, "", "D"},
                    PartCase{"Rep4Beyond", "A~BC~D", 4, "", ""},
                    PartCase{"RepAfterLastSeparator", "A~", 2, "", ""},
                    PartCase{"ComponentsInsideRepetition", "A^1~B^2", 2, "1~B", "B^2"}),
    caseName<PartCase>);

// NumberOfReps is 0 for an empty field; otherwise it is one more than the number of '~'. So "A~"
// and "~" both count 2. A position past the count also gives 0.
TEST(Segment, NumberOfReps) {
  const struct {
    std::string field;
    unsigned reps;
  } cases[] = {{"", 0}, {"A", 1}, {"A~B", 2}, {"A~", 2}, {"~", 2}, {"A~B~C", 3}};
  for (const auto& c : cases) {
    HL7Segment s(2, HL7DefaultEncoding);
    s.SetField(2, c.field, false);
    EXPECT_EQ(s.NumberOfReps(2), c.reps) << "'" << c.field << "'";
  }
  EXPECT_EQ(HL7Segment(2u, HL7DefaultEncoding).NumberOfReps(7), 0u);
}

// ---- timestamps ----

// Captures agent.err for the time of a test.
class ErrorLogFixture : public testing::Test {
 protected:
  std::string errText() { return itsErr.text(); }
  // gtest builds a fresh fixture for each test, so errText holds only what that test wrote to the
  // error log.
  LogCapture itsErr{osError};
};

struct TimestampCase {
  const char* name;
  std::string text;
  const char* expected;  // 'YYYY-MM-DD HH:MM:SS', or nullptr when the date is impossible
};

class SegmentTimestamp : public ErrorLogFixture, public testing::WithParamInterface<TimestampCase> {};

// Valid texts must convert without logging anything. Rejected ones throw IException and log
// exactly one line. Only the text after the first 18 characters is compared, and the length check
// pins that rest to the single expected line.
TEST_P(SegmentTimestamp, Reads) {
  const TimestampCase& c = GetParam();
  HL7Segment s(3, HL7DefaultEncoding);
  s.SetField(1, "OBR", false);
  s.SetField(2, c.text, false);
  if (c.expected) {
    EXPECT_EQ(s.TSToTimeDate(2).asSQLTimeStamp(), c.expected);
    EXPECT_EQ(errText(), "");
    return;
  }
  EXPECT_THROW(s.TSToTimeDate(2), IException);
  const std::string err = errText();
  const std::string line = "hl7segment: received invalid timestamp: '" + c.text + "'\n";
  ASSERT_EQ(err.size(), 18 + line.size()) << err;
  EXPECT_EQ(err.substr(18), line);
}

// The first eight digits give the date, and the following digit pairs give hour, minute and second
// as far as present. A single extra digit gives the hour ("199703151" is 01:00:00), while an
// incomplete seconds pair is dropped ("1997031514305" is 14:30:00). Text after the seconds is
// ignored. Hour 25 becomes 01 without moving the date. An impossible date, empty text or
// non-digits throw.
INSTANTIATE_TEST_SUITE_P(
    Texts, SegmentTimestamp,
    testing::Values(TimestampCase{"DateOnly", "19970315", "1997-03-15 00:00:00"},
                    TimestampCase{"HourMinute", "199703151430", "1997-03-15 14:30:00"},
                    TimestampCase{"Seconds", "19970315143059", "1997-03-15 14:30:59"},
                    TimestampCase{"ThirteenCharactersNoSeconds", "1997031514305", "1997-03-15 14:30:00"},
                    TimestampCase{"NineCharactersHourOnly", "199703151", "1997-03-15 01:00:00"},
                    TimestampCase{"FractionAndZoneIgnored", "19970315143059.1234+0100", "1997-03-15 14:30:59"},
                    TimestampCase{"HourWrapsWithoutDateCarry", "199703152530", "1997-03-15 01:30:00"},
                    TimestampCase{"February31", "19970231", nullptr},
                    TimestampCase{"Empty", "", nullptr},
                    TimestampCase{"NotDigits", "yesterday", nullptr}),
    caseName<TimestampCase>);

// Position 20 lies past the two fields of "OBR|1" and reads as empty text, so the logged value is
// an empty pair of quotes.
TEST_F(ErrorLogFixture, AbsentTimestampFieldLogsEmptyQuotes) {
  const HL7Segment s("OBR|1", HL7DefaultEncoding);
  EXPECT_THROW(s.TSToTimeDate(20), IException);
  EXPECT_EQ(errText().substr(18), "hl7segment: received invalid timestamp: ''\n");
}

// TimeDateToTS writes YYYYMMDDHHMMSS, and TSToTimeDate reads it back to the same value. IDate
// takes month, day, year, so IDate(1, 2, 999) is written as "09990102". Writing past the field
// count throws the same text as SetField.
TEST(Segment, WritesTimestamp) {
  HL7Segment s(3, HL7DefaultEncoding);
  s.TimeDateToTS(3, TqTimeDate(ITime(14, 30, 5), IDate(3, 15, 1997)));
  EXPECT_EQ(s[3], "19970315143005");
  EXPECT_EQ(s.TSToTimeDate(3).asSQLTimeStamp(), "1997-03-15 14:30:05");
  // Early years keep four digits, so the text reads back as the same date.
  s.TimeDateToTS(3, TqTimeDate(ITime(0, 0, 0), IDate(1, 2, 999)));
  EXPECT_EQ(s[3], "09990102000000");
  EXPECT_EQ(s.TSToTimeDate(3).date(), IDate(1, 2, 999));
  try {
    s.TimeDateToTS(4, TqTimeDate(IDate(1, 1, 2000)));
    ADD_FAILURE() << "wrote beyond the count";
  } catch (const AgentException& e) {
    EXPECT_STREQ(e.text(), "setting invalid field index: 4");
  }
}

}  // namespace
