#pragma once
// AppServer: requests from the reporting application. Placeholder until the request server lands.

#include <cstdint>

class ipcSocket;

constexpr unsigned long AppServerMaxConnections = 1000;

class AppServer {
 public:
  AppServer(uint16_t thePort, unsigned long theNumConnections)
      : itsPort(thePort), itsMaxConnections(theNumConnections) {}
  virtual ~AppServer() = default;
  virtual void Setup();
  void HandleSockEvent(ipcSocket* theSocket, int theEvent, int theError);

 private:
  uint16_t itsPort;
  unsigned long itsMaxConnections;
};
