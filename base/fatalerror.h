#pragma once
// FatalError: a failure after which the process must end (status 8 unless told otherwise). Its line has already been
// written where it happened; the one top-level handler ends the process, so destructors still run
// (a transaction rolls back, sockets close, logs flush) instead of an exit deep in the code.

#include "base/iexception.h"

constexpr int FatalExitStatus = 8;

class FatalError : public IException {
 public:
  explicit FatalError(std::string theText, int theExitStatus = FatalExitStatus)
      : IException(std::move(theText), 0, unrecoverable), itsExitStatus(theExitStatus) {}
  const char* name() const noexcept override { return "FatalError"; }
  int exitStatus() const noexcept { return itsExitStatus; }

 private:
  int itsExitStatus;
};
