#include "base/agentexception.h"

#include "base/logs.h"

AgentException::AgentException(const char* theText, const IExceptionLocation& theLocation,
                               unsigned long theErrorId, Severity theSeverity)
    : IException(theText ? theText : "", theErrorId, theSeverity) {
  addLocation(theLocation);
}

AgentException::AgentException(const char* theText, unsigned long theErrorId, Severity theSeverity)
    : IException(theText ? theText : "", theErrorId, theSeverity) {}

void AgentException::Log() const {
  // The misspelling is part of the log format that operators' scripts search for.
  osError << ts() << "Exception encoutered:\n"
          << "   " << text() << "\terror id=" << errorId() << std::endl;
}
