#pragma once
// AgentEventProc: hands the event loop's events to their owners. A socket event goes to the link
// that owns the descriptor's registry entry (looked up afresh for every event; an event for a
// descriptor no longer registered is dropped), a timer to theAgent's DoTimer. Signals stay with the
// service control. Borrows theAgent.

#include "platform/eventloop.h"

class AgentEventProc : public EventHandler {
 public:
  void SocketEvent(int theDescriptor, int theEvent, int theError) override;
  void TimerEvent(unsigned int theTimerId) override;
};
