#pragma once
// TqTimeDate: the date-time value of the report database. Text form 'YYYY-MM-DD HH:MM:SS'.

#include <string>
#include <string_view>

#include "base/utils.h"

class TqTimeDate {
 public:
  TqTimeDate() = default;  // not specified
  explicit TqTimeDate(const IDate& theDate);
  TqTimeDate(const ITime& theTime, const IDate& theDate);
  // Parses a date-time column; an empty text gives an unspecified value. Raises IException
  // for text that is not a valid date-time.
  explicit TqTimeDate(std::string_view theText);

  IDate date() const noexcept { return iDate; }
  ITime time() const noexcept { return iTime; }
  bool isNotSpecified() const noexcept { return !iSpecified; }
  std::string asSQLTimeStamp() const;  // empty text when not specified
  void setTimeDate(std::string_view theText);
  bool operator==(const TqTimeDate&) const = default;

 private:
  IDate iDate;
  ITime iTime;
  bool iSpecified = false;
};
