/*
 * Checks how HL7Message splits a received buffer into segments, and how it serialises, copies and
 * indexes them. A parameterised table feeds each buffer to the buffer-and-length constructor and
 * compares every segment's fields and encoding characters. An empty expected list means the
 * constructor must throw "Invalid HL7 message". The other tests build messages with AppendSegment
 * and check AsString, copying, and the 1-based segment numbering, including the error text for
 * positions outside the message.
 */
#include "hl7/hl7message.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/agentexception.h"

namespace {

using Fields = std::vector<std::string>;

// One row of the parse table. Its name becomes the gtest test name, so it must be unique and made
// only of letters, digits and underscores.
struct MessageCase {
  const char* name;
  std::string buffer;
  std::vector<Fields> segments;  // empty: "Invalid HL7 message"
  // Each segment in a row must report this encoding. Rows whose text uses another field separator,
  // or has no encoding field at all, override it.
  std::string encoding = "|^~\\&";
};

class MessageParse : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageParse, Segments) {
  const MessageCase& c = GetParam();
  // A try/catch is used here rather than EXPECT_THROW, so that the test can check the exception
  // text and also report how many segments a wrongly accepted buffer produced.
  if (c.segments.empty()) {
    try {
      HL7Message m(c.buffer.data(), c.buffer.size());
      ADD_FAILURE() << "parsed into " << m.ItsSegmentCount() << " segments";
    } catch (const AgentException& e) {
      EXPECT_STREQ(e.text(), "Invalid HL7 message");
    }
    return;
  }
  const HL7Message m(c.buffer.data(), c.buffer.size());
  ASSERT_EQ(m.ItsSegmentCount(), c.segments.size());
  // Segments are numbered from 1, so segment k is compared with row k - 1 of the expectation.
  for (unsigned long k = 1; k <= m.ItsSegmentCount(); ++k) {
    EXPECT_EQ(m[k].ItsFields(), c.segments[k - 1]) << "segment " << k;
    EXPECT_EQ(m[k].encoding(), c.encoding) << "segment " << k;
  }
}

const std::string kTwo = "MSH|^~\\&|A\rPID|1\r";
// Every segment gets an empty last field, because segment parsing turns "PID|1" into {"PID", "1",
// ""}; so "MSH|^~\\&|A" gives four fields.
const std::vector<Fields> kTwoSegments = {{"MSH", "^~\\&", "A", ""}, {"PID", "1", ""}};

// A single start block at the very front is accepted and stripped. A line feed before it, or a
// second start block, makes the buffer invalid. CR, CR LF and a lone LF each end exactly one
// segment, while two CRs in a row give an empty segment between them.
INSTANTIATE_TEST_SUITE_P(
    Buffers, MessageParse,
    testing::Values(
        MessageCase{"Framed", "\x0b" + kTwo + "\x1c\x0d", kTwoSegments},
        MessageCase{"Unframed", kTwo, kTwoSegments},
        MessageCase{"NoFinalCr", "MSH|^~\\&|A\rPID|1", kTwoSegments},
        MessageCase{"DoubleCrGivesEmptySegment", "MSH|^~\\&|A\r\rPID|1\r",
                    {{"MSH", "^~\\&", "A", ""}, {"", ""}, {"PID", "1", ""}}},
        MessageCase{"CrLfEndsOneSegment", "MSH|^~\\&|A\r\nPID|1\r\n", kTwoSegments},
        MessageCase{"LoneLfEndsASegment", "MSH|^~\\&|A\nPID|1\n", kTwoSegments},
        MessageCase{"MixedEnds", "MSH|^~\\&|A\nPID|1\r\n", kTwoSegments},
        MessageCase{"ZeroByteIsData", std::string("\x0bMSH|^~\\&|A") + '\0' + "B\rPID|1\r\x1c\x0d",
                    {{"MSH", "^~\\&", std::string("A") + '\0' + "B", ""}, {"PID", "1", ""}}},
        MessageCase{"OwnFieldSeparatorForEverySegment", "MSH#^~\\&#A|B\rPID#1|2\r",
                    {{"MSH", "^~\\&", "A|B", ""}, {"PID", "1|2", ""}}, "#^~\\&"},
        MessageCase{"OnlyMshHasBlankEncoding", "MSH", {{"MSH", ""}}, "     "},
        MessageCase{"ShortEncodingPaddedWithBlanks", "MSH|^", {{"MSH", "^", ""}}, "|^   "},
        MessageCase{"LineFeedBeforeStartBlock", "\n\x0b" + kTwo + "\x1c\x0d", {}},
        MessageCase{"TwoStartBlocks", "\x0b\x0b" + kTwo, {}},
        MessageCase{"NotMsh", "PID|1\r", {}},
        MessageCase{"LowerCaseMsh", "msh|^~\\&|A\r", {}},
        MessageCase{"Empty", "", {}},
        MessageCase{"OnlyFraming", "\x0b\x1c\x0d", {}}),
    [](const testing::TestParamInfo<MessageCase>& theInfo) { return std::string(theInfo.param.name); });

// AsString writes the given delimiter after every segment, the last one included, and an empty
// message gives "".
TEST(Message, AsStringPutsTheDelimiterAfterEverySegment) {
  HL7Message m;
  m.AppendSegment(HL7Segment(std::string_view("MSH|^~\\&|A|"), HL7DefaultEncoding));
  m.AppendSegment(HL7Segment(std::string_view("MSA|AA|1|"), HL7DefaultEncoding));
  EXPECT_EQ(m.AsString("\r"), "MSH|^~\\&|A|\rMSA|AA|1|\r");
  EXPECT_EQ(m.AsString("\n"), "MSH|^~\\&|A|\nMSA|AA|1|\n");
  EXPECT_EQ(HL7Message().AsString("\r"), "");
}

// The framing is dropped, and the empty trailing field adds a separator after each segment's last
// field. The segment name counts as field 1: after "LAB" come five empty fields (4 to 8), so
// m[1][9] is "ACK" and m[1][10] is "900".
TEST(Message, ParsedTextSerialisesWithTrailingSeparators) {
  const HL7Message m(std::string_view("\x0bMSH|^~\\&|LAB||||||ACK|900|P|2.1\rMSA|AA|S97-104 DX\r\x1c\x0d"));
  EXPECT_EQ(m.AsString("\r"), "MSH|^~\\&|LAB||||||ACK|900|P|2.1|\rMSA|AA|S97-104 DX|\r");
  EXPECT_EQ(m[1][9], "ACK");
  EXPECT_EQ(m[1][10], "900");
  EXPECT_EQ(m[2][3], "S97-104 DX");
}

// The later SetField on s does not reach the message, and a copied message keeps the segment.
// "MSA|" is the two fields "MSA" and "" joined by one separator.
TEST(Message, AppendSegmentStoresACopy) {
  HL7Message m;
  HL7Segment s(2, HL7DefaultEncoding);
  s.SetField(1, "MSA", true);
  m.AppendSegment(s);
  s.SetField(2, "changed", true);
  EXPECT_EQ(m[1].AsString(), "MSA|");
  const HL7Message copy = m;
  EXPECT_EQ(copy.AsString("\r"), "MSA|\r");
}

// Only positions 1 to ItsSegmentCount() are accepted. Both 0 and count + 1 throw, with the
// position appended directly after "invalid segment number", with no space.
TEST(Message, SegmentAccessOutsideTheMessageIsRefused) {
  const HL7Message m(std::string_view("MSH|^~\\&|A\rPID|1\r"));
  EXPECT_EQ(m.GetSegment(2)[1], "PID");
  for (unsigned long position : {0ul, 3ul}) {
    try {
      m.GetSegment(position);
      ADD_FAILURE() << "returned segment " << position;
    } catch (const AgentException& e) {
      EXPECT_EQ(std::string(e.text()), "invalid segment number" + std::to_string(position));
    }
  }
  EXPECT_THROW(m[3], AgentException);
}

}  // namespace
