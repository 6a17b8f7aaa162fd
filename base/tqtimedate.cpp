/*
 * Parses and prints the database's date-time values. setTimeDate reads column text into the date,
 * the time and the specified flag, and asSQLTimeStamp writes the same six fields back in the same
 * order.
 */
#include "base/tqtimedate.h"

#include <cstdio>

TqTimeDate::TqTimeDate(const IDate& theDate) : iDate(theDate), iSpecified(true) {}
TqTimeDate::TqTimeDate(const ITime& theTime, const IDate& theDate) : iDate(theDate), iTime(theTime), iSpecified(true) {}
TqTimeDate::TqTimeDate(std::string_view theText) { setTimeDate(theText); }

std::string TqTimeDate::asSQLTimeStamp() const {
  if (!iSpecified) return std::string();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", iDate.year(), iDate.month(), iDate.day(),
                iTime.hours(), iTime.minutes(), iTime.seconds());
  return buffer;
}

void TqTimeDate::setTimeDate(std::string_view theText) {
  const std::string text = strip(theText);
  if (text.empty()) {
    *this = TqTimeDate();
    return;
  }
  // Accepts 'YYYY-MM-DD', 'YYYY-MM-DD HH:MM:SS' and PostgreSQL's 'T' separator or fractions.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // sscanf returns the number of fields it read: 3 for a date alone, 6 with a time. The %*[ T]
  // skips the blank or 'T', and any fraction after the seconds is left unread.
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  if (n != 3 && n != 6) throw IException("invalid date-time text: '" + text + "'");
  if (h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    throw IException("invalid date-time text: '" + text + "'");
  iDate = IDate(mo, d, y);
  iTime = ITime(h, mi, s);
  iSpecified = true;
}
