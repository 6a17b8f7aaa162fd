/*
 * Defines the socket registry entry's constructor and its defaulted destructor.
 */
#include "agent/wsocket.h"

// A null socket gets key 0 instead of calling ID().
WSocket::WSocket(ipcSocket* theSocket, OwnerType theType, void* theOwningObject)
    : itsKey(theSocket != nullptr ? uint32_t(theSocket->ID()) : 0),
      itsSocket(theSocket),
      itsOwnerType(theType),
      itsOwningObject(theOwningObject) {}

// The unique_ptr member deletes the owned socket.
WSocket::~WSocket() = default;
