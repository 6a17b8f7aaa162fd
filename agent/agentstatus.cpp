/*
 * Keeps the agent's status summary in one process-wide instance. Each setter skips a change that
 * changes nothing, and otherwise calls push. Push rebuilds the line, hands it to the sink and
 * marks the status file stale. The file is written later by writeFile, which the wake callback
 * arranges.
 */
#include "agent/agentstatus.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "agent/settings.h"

namespace {

// The ports the agent serves, so a reader can tell which agent the file belongs to.
std::string StatusFilePorts() { return "app_listen_port " + app_listen_port + "\n"; }

}  // namespace

AgentStatus& AgentStatus::instance() {
  static AgentStatus status;
  return status;
}

void AgentStatus::setSink(Sink theSink) {
  itsSink = std::move(theSink);
  push();
}

void AgentStatus::setOutboundState(const char* theState) {
  // Compares text, since the std::string member is compared with the pointer's characters, so the
  // same state passed again is no change.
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
  // strftime returns the number of characters written, so the string takes exactly those, for
  // example 14 for "%m/%d %H:%M:%S".
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%m/%d %H:%M:%S", &local));
}

// For example: "results to IS: connected; orders from IS: client connected; last order stored
// 03/12 09:15:02; last result acknowledged never; 2 results waiting".
std::string AgentStatus::line() const {
  std::string text = "results to IS: " + itsOutboundState;
  text += itsInboundClient ? "; orders from IS: client connected" : "; orders from IS: no client";
  text += "; last order stored " + clock(itsLastOrder);
  text += "; last result acknowledged " + clock(itsLastResult);
  // A negative count, such as the start value -1, leaves this part out.
  if (itsResultsWaiting >= 0) text += "; " + std::to_string(itsResultsWaiting) + " results waiting";
  return text;
}

void AgentStatus::push() {
  if (itsSink) itsSink(line());
  // Only the first change after a write asks for a wake; later ones find the flag set until
  // writeFile clears it.
  if (!itsFile.empty() && !itsFileStale) {
    itsFileStale = true;
    if (itsWake) itsWake();
  }
}

void AgentStatus::setFile(std::string thePath, std::function<void()> theWake) {
  itsFile = std::move(thePath);
  itsWake = std::move(theWake);
  itsWritten.clear();
  itsFileStale = false;
  if (!itsFile.empty()) writeFile();
}

void AgentStatus::writeFile() {
  itsFileStale = false;
  if (itsFile.empty()) return;
  const std::string text = line();
  if (text == itsWritten) return;
  const std::string temporary = itsFile + ".new";
  {
    std::ofstream out(temporary, std::ios::out | std::ios::trunc);
    out << "pid " << ::getpid() << "\n" << StatusFilePorts() << text << "\n";
    if (!out) return;  // a status that cannot be written is not worth a line every change
  }
  // The rename replaces the file in one step. itsWritten moves only when the rename succeeds, so a
  // failed write or rename is tried again on the next call.
  if (std::rename(temporary.c_str(), itsFile.c_str()) == 0) itsWritten = text;
}
