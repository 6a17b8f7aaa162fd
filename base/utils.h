#pragma once
// Small text, date and time helpers shared by every layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/iexception.h"

// Splits at the first occurrence of theChar: {before, after}. Without it: {whole, ""}.
std::pair<std::string, std::string> splitFirst(std::string_view theText, char theChar);

// Blank, tab, CR, LF, VT or FF: the white space of C's isspace in the "C" locale.
constexpr bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Removes leading and trailing blanks, tabs, CR, LF, VT and FF.
std::string strip(std::string_view theText);
std::string lowerCase(std::string_view theText);
bool isAllDigits(std::string_view theText);  // false for the empty text

// theText with every control byte (below 0x20, and DEL) written as \xNN (hex, upper case), so a
// peer's text cannot start a line of its own or steer a terminal. Other bytes are kept as they are.
std::string escapeControls(std::string_view theText);

// C atoi rules: leading white space, optional sign, digits up to the first other character.
// No digits gives 0. Saturates instead of overflowing.
long atoiRules(std::string_view theText);

// 1-based substring of theLength characters, padded with blanks where it passes the end.
std::string subString1(std::string_view theText, std::size_t thePosition, std::size_t theLength);

// A calendar date; construction refuses an impossible date with an IException.
class IDate {
 public:
  IDate() = default;  // 1 January 1900; used only as a placeholder
  IDate(int theMonth, int theDay, int theYear);
  int year() const noexcept { return iYear; }
  int month() const noexcept { return iMonth; }
  int day() const noexcept { return iDay; }
  std::string asString(const char* thePattern) const;  // strftime pattern
  bool operator==(const IDate&) const = default;

 private:
  int iYear = 1900, iMonth = 1, iDay = 1;
};

// A time of day in seconds, reduced modulo 24 hours.
class ITime {
 public:
  ITime() = default;
  explicit ITime(long long theSeconds);
  ITime(int theHours, int theMinutes, int theSeconds = 0);
  int hours() const noexcept { return int(iSeconds / 3600); }
  int minutes() const noexcept { return int(iSeconds / 60 % 60); }
  int seconds() const noexcept { return int(iSeconds % 60); }
  long asSeconds() const noexcept { return iSeconds; }
  std::string asString(const char* thePattern) const;  // strftime pattern
  bool operator==(const ITime&) const = default;

 private:
  long iSeconds = 0;
};
