/*
 * Routes event-loop callbacks to the agent. The socket filters each socket event first, and it may
 * take the event for its own TLS handshake. Any handshake outcome it reports is logged, and
 * whatever event is left goes to the owning link's HandleSockEvent, chosen by owner type. Both
 * entries hold an EventScope, so sockets removed inside a handler are destroyed only after it
 * returns.
 */
#include "agent/agenteventproc.h"

#include "agent/acceptclient.h"
#include "agent/appserver.h"
#include "agent/isagent.h"
#include "agent/isclient.h"
#include "agent/isserver.h"
#include "agent/settings.h"

void AgentEventProc::SocketEvent(int theDescriptor, int theEvent, int theError) {
  if (theAgent == nullptr) return;
  WSocket* entry = theAgent->GetWSocket(theDescriptor);
  if (entry == nullptr) return;
  // A handler may remove sockets, its own included; they are destroyed once it has returned.
  ISAgent::EventScope scope(*theAgent);
  // A TLS socket handshakes on its own events; the link sees only what follows.
  ipcSocket* socket = entry->ItsSocket();
  theEvent = socket->Filter(theEvent, theError);
  if (const int outcome = socket->TakeTlsOutcome()) {
    // Indexed by the entry's owner type, so this order has to follow the owner-type values.
    static const char* const kLinks[] = {"appserver", "isclient", "isserver"};
    RecordTlsOutcome(*socket, outcome, kLinks[entry->ItsOwnerType()]);
  }
  // Zero means Filter consumed the event, for example handshake traffic, so no link hears of it.
  if (theEvent == 0) return;
  switch (entry->ItsOwnerType()) {
    case APP_SERVER:
      osLog << ts() << "agentmain: sending appserver event=" << theEvent << ", error = " << theError << "."
            << std::endl;
      // The cast relies on the owner type registered with the entry matching the object stored
      // beside it.
      static_cast<AppServer*>(entry->ItsOwningObject())->HandleSockEvent(entry->ItsSocket(), theEvent, theError);
      break;
    case RIS_CLIENT:
      osLog << ts() << "agentmain: sending risclient event=" << theEvent << ", error = " << theError << "."
            << std::endl;
      static_cast<ISClient*>(entry->ItsOwningObject())->HandleSockEvent(entry->ItsSocket(), theEvent, theError);
      break;
    case RIS_SERVER:
      osLog << ts() << "agentmain: sending risserver event=" << theEvent << ", error = " << theError << "."
            << std::endl;
      static_cast<ISServer*>(entry->ItsOwningObject())->HandleSockEvent(entry->ItsSocket(), theEvent, theError);
      break;
  }
}

void AgentEventProc::TimerEvent(unsigned int theTimerId) {
  if (theAgent == nullptr) return;
  ISAgent::EventScope scope(*theAgent);
  theAgent->DoTimer(theTimerId);
}
