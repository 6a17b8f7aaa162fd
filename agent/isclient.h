#pragma once
// ISClient: the outbound link (results out). Placeholder interface until the outbound link lands.

#include <cstdint>
#include <string>

class ipcSocket;

class ISClient {
 public:
  ISClient(const char* theServer, uint16_t thePort) : itsServer(theServer ? theServer : ""), itsPort(thePort) {}
  virtual ~ISClient() = default;
  virtual int Connect();
  virtual void Disconnect();
  virtual bool SendPending();
  void HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError);

 protected:
  std::string itsServer;
  uint16_t itsPort;
};
