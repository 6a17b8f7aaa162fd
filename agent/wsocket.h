#pragma once
// WSocket: one entry of the agent's socket registry. It owns its socket (destroying the entry
// closes the descriptor) and borrows the link object that handles the socket's events.

#include <cstdint>
#include <memory>

#include "ipc/ipcsock.h"

enum OwnerType : uint8_t { APP_SERVER = 0, RIS_CLIENT = 1, RIS_SERVER = 2 };

class WSocket {
 public:
  // Takes ownership of theSocket. The key is the socket's descriptor now.
  WSocket(ipcSocket* theSocket, OwnerType theType, void* theOwningObject);
  ~WSocket();
  WSocket(const WSocket&) = delete;
  WSocket& operator=(const WSocket&) = delete;

  ipcSocket* ItsSocket() const noexcept { return itsSocket.get(); }
  OwnerType ItsOwnerType() const noexcept { return itsOwnerType; }
  void* ItsOwningObject() const noexcept { return itsOwningObject; }
  uint32_t ItsKey() const noexcept { return itsKey; }

 private:
  uint32_t itsKey;
  std::unique_ptr<ipcSocket> itsSocket;
  OwnerType itsOwnerType;
  void* itsOwningObject;
};
