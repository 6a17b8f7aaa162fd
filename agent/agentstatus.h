#pragma once
// AgentStatus: the one-line summary an operator sees in `systemctl status` (sd_notify STATUS=).
// The links report their events here; the line is rebuilt and pushed only when something changed,
// never on a timer. Without a sink (foreground mode, tests) nothing is sent.

#include <ctime>
#include <functional>
#include <string>

class AgentStatus {
 public:
  using Sink = std::function<void(const std::string& theStatusLine)>;

  static AgentStatus& instance();

  void setSink(Sink theSink);
  void setOutboundState(const char* theState);  // "disconnected", "connecting", "connected", "waiting for ack"
  void setInboundClient(bool theConnected);
  void orderStored();                          // stamps the time of the last stored order
  void resultAcknowledged();                   // stamps the time of the last acknowledged result
  void setResultsWaiting(long theCount);       // negative: not known

  std::string line() const;  // the current STATUS= text
  const std::string& outboundState() const noexcept { return itsOutboundState; }

  // The status file `agent status` reads (agent.status beside agent.ini): its path, and how to
  // ask for a write soon (a timer of the event loop). Empty path: no file. Changes only mark the
  // file stale, so no event waits for a file write.
  void setFile(std::string thePath, std::function<void()> theWake);
  // Rewrites the file (write a new one, rename it over the old) when the line changed.
  void writeFile();

 private:
  void push();

  Sink itsSink;
  std::string itsFile;
  std::function<void()> itsWake;
  std::string itsWritten;  // the line in the file
  bool itsFileStale = false;
  std::string itsOutboundState = "disconnected";
  bool itsInboundClient = false;
  std::time_t itsLastOrder = 0;
  std::time_t itsLastResult = 0;
  long itsResultsWaiting = -1;
};
