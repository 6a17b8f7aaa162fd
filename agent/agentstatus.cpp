#include "agent/agentstatus.h"

AgentStatus& AgentStatus::instance() {
  static AgentStatus status;
  return status;
}

void AgentStatus::setSink(Sink theSink) {
  itsSink = std::move(theSink);
  push();
}

void AgentStatus::setOutboundState(const char* theState) {
  if (itsOutboundState == theState) return;
  itsOutboundState = theState;
  push();
}

void AgentStatus::setInboundClient(bool theConnected) {
  if (itsInboundClient == theConnected) return;
  itsInboundClient = theConnected;
  push();
}

void AgentStatus::orderStored() {
  itsLastOrder = std::time(nullptr);
  push();
}

void AgentStatus::resultAcknowledged() {
  itsLastResult = std::time(nullptr);
  push();
}

void AgentStatus::setResultsWaiting(long theCount) {
  if (itsResultsWaiting == theCount) return;
  itsResultsWaiting = theCount;
  push();
}

static std::string clock(std::time_t theTime) {
  if (theTime == 0) return "never";
  std::tm local{};
  localtime_r(&theTime, &local);
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%m/%d %H:%M:%S", &local));
}

std::string AgentStatus::line() const {
  std::string text = "IS link " + itsOutboundState;
  text += itsInboundClient ? "; IS client connected" : "; no IS client";
  text += "; last order " + clock(itsLastOrder);
  text += "; last result " + clock(itsLastResult);
  if (itsResultsWaiting >= 0) text += "; " + std::to_string(itsResultsWaiting) + " results waiting";
  return text;
}

void AgentStatus::push() {
  if (itsSink) itsSink(line());
}
