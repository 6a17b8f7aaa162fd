#pragma once
// IDAException: a failure of the report database. errorCode() is negative: -803 for a
// duplicate key (the code the reporting system's code base has always tested for), -1 for
// a missing connection, -30081 for a connection that broke, otherwise an engine-specific negative code; text() holds the
// engine's message. IDADataObjectNotFound (reportdb/idadataobjectnotfound.h) derives from it.

#include <string>

#include "base/iexception.h"

class IDAException : public IException {
 public:
  static constexpr long duplicateKey = -803;
  static constexpr long notConnected = -1;
  // A statement that failed because the connection to the database server broke.
  static constexpr long connectionLost = -30081;

  IDAException(std::string theText, long theErrorCode) : IException(std::move(theText)), iErrorCode(theErrorCode) {}
  ~IDAException() override = default;

  long errorCode() const noexcept { return iErrorCode; }
  const char* name() const noexcept override { return "IDAException"; }

 private:
  long iErrorCode;
};
