#pragma once
// AgentException: failures inside the agent's own classes. Adds no data to IException;
// order conversion refuses an order with error id ISServerRejectCode.

#include "base/iexception.h"

constexpr unsigned long ISServerRejectCode = 10000;

class AgentException : public IException {
 public:
  AgentException(const char* theText, const IExceptionLocation& theLocation, unsigned long theErrorId,
                 Severity theSeverity);
  AgentException(const char* theText, unsigned long theErrorId = 0, Severity theSeverity = unrecoverable);
  AgentException(const std::string& theText, unsigned long theErrorId = 0, Severity theSeverity = unrecoverable)
      : AgentException(theText.c_str(), theErrorId, theSeverity) {}
  ~AgentException() override = default;

  const char* name() const noexcept override { return "AgentException"; }

  // Writes "Exception encoutered:" and the text with its error id to agent.err.
  void Log() const;
};
