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

 private:
  void push();

  Sink itsSink;
  std::string itsOutboundState = "disconnected";
  bool itsInboundClient = false;
  std::time_t itsLastOrder = 0;
  std::time_t itsLastResult = 0;
  long itsResultsWaiting = -1;
};
