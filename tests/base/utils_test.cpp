/*
 * Checks small string and date helpers: splitting at the first separator, trimming, lenient
 * integer parsing, space-padded substrings and hex escaping of control bytes. It also checks that
 * the date and timestamp types refuse impossible calendar values.
 */
#include "base/utils.h"

#include <gtest/gtest.h>

#include "base/tqtimedate.h"

TEST(Utils, SplitStripAtoi) {
  EXPECT_EQ(splitFirst("a=b=c", '='), (std::pair<std::string, std::string>{"a", "b=c"}));
  EXPECT_EQ(splitFirst("abc", '='), (std::pair<std::string, std::string>{"abc", ""}));
  EXPECT_EQ(strip(" \t x y \r\n"), "x y");
  EXPECT_EQ(atoiRules("  42abc"), 42);
  EXPECT_EQ(atoiRules("-7"), -7);
  EXPECT_EQ(atoiRules("x"), 0);
  // The start is one-based and the result is padded with spaces to the asked length: start 3 of
  // "1997" gives "97", then two spaces.
  EXPECT_EQ(subString1("1997", 3, 4), "97  ");
}

TEST(Utils, EscapeControlsWritesControlBytesAsHexAndKeepsTheRest) {
  using namespace std::string_literals;
  // Bytes below 0x20 and 0x7F become uppercase \xNN, while bytes 0x80 and above pass through
  // unchanged, invalid UTF-8 included.
  EXPECT_EQ(escapeControls("a\0b\r\n\x1b[2J\x7f \xc3\xa9\x80~"s), "a\\x00b\\x0D\\x0A\\x1B[2J\\x7F \xc3\xa9\x80~");
  EXPECT_EQ(escapeControls(""), "");
}

TEST(Utils, DateRefusesImpossibleDates) {
  EXPECT_THROW(IDate(2, 31, 1997), IException);
  EXPECT_THROW(IDate(0, 0, 0), IException);
  EXPECT_NO_THROW(IDate(2, 29, 2000));
  EXPECT_THROW(IDate(2, 29, 1900), IException);
  EXPECT_EQ(IDate(3, 15, 1997).asString("%Y%m%d"), "19970315");
  // An hour of 25 wraps to 01:00:00.
  EXPECT_EQ(ITime(25, 0, 0).asString("%H%M%S"), "010000");
}

TEST(TqTimeDate, RoundTripsColumnText) {
  TqTimeDate t(ITime(14, 30, 5), IDate(3, 15, 1997));
  EXPECT_EQ(t.asSQLTimeStamp(), "1997-03-15 14:30:05");
  EXPECT_EQ(TqTimeDate(t.asSQLTimeStamp()), t);
  EXPECT_TRUE(TqTimeDate("").isNotSpecified());
  EXPECT_EQ(TqTimeDate().asSQLTimeStamp(), "");
  // Reading column text refuses February 31 just as IDate does.
  EXPECT_THROW(TqTimeDate("1997-02-31 00:00:00"), IException);
}
