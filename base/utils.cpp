/*
 * Small text helpers, a clamped integer reader, and the calendar date and time-of-day types. IDate
 * checks its fields when it is built, ITime keeps only the seconds since midnight wrapped into one
 * day, and both print through strftime.
 */
#include "base/utils.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

std::pair<std::string, std::string> splitFirst(std::string_view theText, char theChar) {
  const auto at = theText.find(theChar);
  // Without the character, the whole text is the first part and the second part is empty.
  if (at == std::string_view::npos) return {std::string(theText), std::string()};
  return {std::string(theText.substr(0, at)), std::string(theText.substr(at + 1))};
}

std::string strip(std::string_view theText) {
  std::size_t b = 0, e = theText.size();
  while (b < e && isBlank(theText[b])) ++b;
  while (e > b && isBlank(theText[e - 1])) --e;
  return std::string(theText.substr(b, e - b));
}

std::string lowerCase(std::string_view theText) {
  std::string out(theText);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string escapeControls(std::string_view theText) {
  std::string out;
  out.reserve(theText.size());
  for (unsigned char c : theText) {
    // Each control byte and DEL becomes a four-character hex escape, so a tab (0x09) becomes \x09.
    // Bytes 0x80 and above pass through unchanged.
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

bool isAllDigits(std::string_view theText) {
  if (theText.empty()) return false;
  for (char c : theText)
    if (c < '0' || c > '9') return false;
  return true;
}

long atoiRules(std::string_view theText) {
  std::size_t i = 0;
  while (i < theText.size() && isBlank(theText[i])) ++i;
  bool negative = false;
  if (i < theText.size() && (theText[i] == '+' || theText[i] == '-')) negative = theText[i++] == '-';
  long value = 0;
  for (; i < theText.size() && theText[i] >= '0' && theText[i] <= '9'; ++i) {
    const int digit = theText[i] - '0';
    // Stops before value*10+digit would exceed LONG_MAX and returns the bound for the sign. With a
    // 64-bit long, value 922337203685477580 and digit 8, (LONG_MAX-8)/10 is 922337203685477579,
    // which is below value, so the result clamps.
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string subString1(std::string_view theText, std::size_t thePosition, std::size_t theLength) {
  // Positions count from 1, and 0 is read as 1. The result always has theLength characters, padded
  // with blanks past the text's end, so 'AB' at position 2 with length 3 gives 'B  '.
  std::string out(theLength, ' ');
  if (thePosition == 0) thePosition = 1;
  for (std::size_t k = 0; k < theLength; ++k) {
    const std::size_t at = thePosition - 1 + k;
    if (at < theText.size()) out[k] = theText[at];
  }
  return out;
}

static bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

IDate::IDate(int theMonth, int theDay, int theYear) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets a 29th day only in a leap year.
  if (theMonth < 1 || theMonth > 12 || theYear < 1 || theYear > 9999 || theDay < 1 ||
      theDay > days[theMonth - 1] + (theMonth == 2 && isLeap(theYear) ? 1 : 0))
    throw IException("invalid date: month " + std::to_string(theMonth) + ", day " + std::to_string(theDay) +
                     ", year " + std::to_string(theYear));
  iYear = theYear;
  iMonth = theMonth;
  iDay = theDay;
}

static std::string formatTm(const std::tm& t, const char* thePattern) {
  char buffer[128];
  const std::size_t n = std::strftime(buffer, sizeof buffer, thePattern, &t);
  return std::string(buffer, n);
}

std::string IDate::asString(const char* thePattern) const {
  std::tm t{};
  t.tm_year = iYear - 1900;
  t.tm_mon = iMonth - 1;
  t.tm_mday = iDay;
  return formatTm(t, thePattern);
}

// The value wraps into 0..86399 even for negative input, so -1 becomes 86399.
ITime::ITime(long long theSeconds) : iSeconds(long(((theSeconds % 86400) + 86400) % 86400)) {}
ITime::ITime(int theHours, int theMinutes, int theSeconds)
    : ITime(static_cast<long long>(theHours) * 3600 + static_cast<long long>(theMinutes) * 60 + theSeconds) {}

std::string ITime::asString(const char* thePattern) const {
  std::tm t{};
  t.tm_hour = hours();
  t.tm_min = minutes();
  t.tm_sec = seconds();
  t.tm_mday = 1;
  return formatTm(t, thePattern);
}
