#include "hl7/hl7framer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Messages = std::vector<std::string>;

// Feeds theStream in the given chunk sizes (the last chunk takes the rest) and collects every message.
Messages frameInChunks(const std::string& theStream, const std::vector<std::size_t>& theChunks,
                       std::size_t theCapacity = HL7MessageMaxLen) {
  HL7Framer framer(theCapacity);
  Messages out;
  std::size_t at = 0;
  auto drain = [&] {
    std::string_view m;
    while (framer.Next(m)) out.emplace_back(m);
  };
  for (std::size_t chunk : theChunks) {
    chunk = std::min(chunk, theStream.size() - at);
    framer.Feed(theStream.data() + at, chunk);
    at += chunk;
    drain();
  }
  framer.Feed(theStream.data() + at, theStream.size() - at);
  drain();
  return out;
}

const std::string kFirst = "\x0bMSH|^~\\&|A|1\rPID|1\r\x1c\x0d";
const std::string kSecond = std::string("\x0bMSH|^~\\&|B") + '\0' + "|2\rOBX|1|TX|||a\x1c" "b\r\x1c\x0d";
const std::string kThird = "\n\x0bMSH|^~\\&|C|3\r\x1c\x0d";  // stray line feed stays in the message
const std::string kStream = kFirst + kSecond + kThird + "\x0bMSH|partial\x1c";

TEST(Framer, WholeStreamInOneFeed) {
  EXPECT_EQ(frameInChunks(kStream, {}), (Messages{kFirst, kSecond, kThird}));
}

// Every split into two reads, and byte-by-byte, gives the same messages as one read.
TEST(Framer, EveryChunkingGivesTheSameMessages) {
  const Messages expected{kFirst, kSecond, kThird};
  for (std::size_t split = 0; split <= kStream.size(); ++split)
    EXPECT_EQ(frameInChunks(kStream, {split}), expected) << "split at " << split;
  EXPECT_EQ(frameInChunks(kStream, std::vector<std::size_t>(kStream.size(), 1)), expected);

  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> chunks;
    for (std::size_t total = 0; total < kStream.size();) chunks.push_back(1 + random() % 9), total += chunks.back();
    EXPECT_EQ(frameInChunks(kStream, chunks), expected) << "round " << round;
  }
}

TEST(Framer, SplitEndBlock) {
  HL7Framer framer;
  std::string_view m;
  framer.Feed(kFirst.data(), kFirst.size() - 1);  // ends with 0x1C
  EXPECT_FALSE(framer.Next(m));
  EXPECT_EQ(framer.Pending(), kFirst.size() - 1);
  framer.Feed("\x0d", 1);
  ASSERT_TRUE(framer.Next(m));
  EXPECT_EQ(m, kFirst);
  EXPECT_EQ(framer.Pending(), 0u);
  EXPECT_FALSE(framer.Next(m));
}

TEST(Framer, TwoMessagesInOneFeedThenTheRemainder) {
  HL7Framer framer;
  const std::string bytes = kFirst + kFirst + "\x0bMSH";
  framer.Feed(bytes);
  std::string_view m;
  ASSERT_TRUE(framer.Next(m));
  EXPECT_EQ(m, kFirst);
  ASSERT_TRUE(framer.Next(m));
  EXPECT_EQ(m, kFirst);
  EXPECT_FALSE(framer.Next(m));
  EXPECT_EQ(framer.Pending(), 4u);
  EXPECT_EQ(framer.DiscardOverflow(), 0u);
  framer.Feed("|A\r\x1c\x0d");
  ASSERT_TRUE(framer.Next(m));
  EXPECT_EQ(m, "\x0bMSH|A\r\x1c\x0d");
}

// A peer that never sends an end block must not grow the buffer without bound.
TEST(Framer, OverflowWithoutEndBlockIsDiscarded) {
  HL7Framer framer;
  const std::string flood(70000, 'x');
  framer.Feed(flood);
  std::string_view m;
  EXPECT_FALSE(framer.Next(m));
  EXPECT_EQ(framer.DiscardOverflow(), 70000u);
  EXPECT_EQ(framer.Pending(), 0u);

  // In socket-sized reads the first full read already overflows.
  framer.Feed(flood.data(), HL7MessageMaxLen);
  EXPECT_FALSE(framer.Next(m));
  EXPECT_EQ(framer.DiscardOverflow(), HL7MessageMaxLen);

  // The framer is usable again afterwards.
  framer.Feed(kFirst);
  ASSERT_TRUE(framer.Next(m));
  EXPECT_EQ(m, kFirst);
}

// The limit is the same whether a long message arrives in one read or several.
TEST(Framer, LengthLimitDoesNotDependOnChunking) {
  const std::size_t capacity = 16;
  const std::string fits = "\x0b" + std::string(12, 'M') + "\x1c\x0d";     // capacity - 1 bytes
  const std::string tooLong = "\x0b" + std::string(13, 'M') + "\x1c\x0d";  // capacity bytes
  for (std::size_t split : {std::size_t(0), std::size_t(5), fits.size()}) {
    EXPECT_EQ(frameInChunks(fits, {split}, capacity), Messages{fits}) << split;
    EXPECT_EQ(frameInChunks(tooLong, {split}, capacity), Messages{}) << split;
  }
  HL7Framer framer(capacity);
  framer.Feed(tooLong);
  std::string_view m;
  EXPECT_FALSE(framer.Next(m));
  EXPECT_EQ(framer.DiscardOverflow(), tooLong.size());
}

TEST(Framer, PendingBelowCapacityIsKept) {
  HL7Framer framer(16);
  framer.Feed(std::string(15, 'x'));
  std::string_view m;
  EXPECT_FALSE(framer.Next(m));
  EXPECT_EQ(framer.DiscardOverflow(), 0u);
  EXPECT_EQ(framer.Pending(), 15u);
  framer.Clear();
  EXPECT_EQ(framer.Pending(), 0u);
}

TEST(Framer, FrameWrapsTheWireText) {
  HL7Message ack;
  ack.AppendSegment(HL7Segment(std::string_view("MSH|^~\\&|||||||ACK|42|P|2.1|"), HL7DefaultEncoding));
  ack.AppendSegment(HL7Segment(std::string_view("MSA|AA|42|"), HL7DefaultEncoding));
  EXPECT_EQ(HL7Framer::Frame(ack), "\x0bMSH|^~\\&|||||||ACK|42|P|2.1|\rMSA|AA|42|\r\x1c\x0d");
}

}  // namespace
