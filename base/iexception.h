#pragma once
// IException: the base of every exception the agent and its report database raise.
// It carries a text, an unsigned error id and a severity, as the class library's did.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

struct IExceptionLocation {
  const char* fileName = "";
  const char* functionName = "";
  unsigned long lineNumber = 0;
};

class IException : public std::exception {
 public:
  enum Severity { unrecoverable = 0, recoverable = 1 };

  IException(std::string theText, unsigned long theErrorId = 0, Severity theSeverity = unrecoverable)
      : iText(std::move(theText)), iErrorId(theErrorId), iSeverity(theSeverity) {}
  ~IException() override = default;

  const char* text() const noexcept { return iText.c_str(); }
  const char* what() const noexcept override { return iText.c_str(); }
  unsigned long errorId() const noexcept { return iErrorId; }
  Severity severity() const noexcept { return iSeverity; }
  virtual bool isRecoverable() const noexcept { return iSeverity == recoverable; }
  virtual IException& addLocation(const IExceptionLocation& theLocation) {
    iLocations.push_back(theLocation);
    return *this;
  }
  virtual const char* name() const noexcept { return "IException"; }
  const std::vector<IExceptionLocation>& locations() const noexcept { return iLocations; }

 private:
  std::string iText;
  unsigned long iErrorId;
  Severity iSeverity;
  std::vector<IExceptionLocation> iLocations;
};
