#pragma once
// ISServer: the inbound link (orders in). Placeholder interface until the inbound link lands.

#include <cstdint>

class ipcSocket;

class ISServer {
 public:
  explicit ISServer(uint16_t thePort) : itsPort(thePort) {}
  virtual ~ISServer() = default;
  virtual void Setup();
  void HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError);

 protected:
  uint16_t itsPort;
};
